// DriverEntry's registration, and the two small registered routines CardInitialize and
// CardAdapterState.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/device/device.h"
#include "driver/miniport/miniport.h"
#include "support/card_rig.h"
#include "support/clean_run.h"

namespace {

using test::CardRig;

// Checks what the driver hands to the port driver when it loads, and what two of its registered
// routines do when called directly. The DriverEntry tests load the driver into a simulated
// machine, compare the record and status held by the port driver, and finish with the clean-run
// check. The CardInitialize and CardAdapterState tests skip loading: they call the routine on a
// CardRig's extension and judge it by the bus accesses the rig recorded.
TEST(DriverEntry, RegistersItsRoutinesAndSizesInOneCall) {
  sim::MachineConfig config;
  config.adapters.clear();  // no adapter: registration only
  sim::Machine m(config);
  const u32 status = m.load_driver();
  sim::PortDriver& port = m.port_driver;
  // Asserted rather than expected, because the field checks below mean nothing without a
  // registration.
  ASSERT_TRUE(port.registered());
  EXPECT_EQ(port.initialize_calls, 1u);
  EXPECT_EQ(status, port.initialize_status);  // passed back unchanged
  EXPECT_EQ(port.entry_argument1, m.driver_object());
  EXPECT_EQ(port.entry_argument2, m.registry_path());
  EXPECT_EQ(port.hw_context, nullptr);

  const HW_INITIALIZATION_DATA& hw = port.registration();
  EXPECT_EQ(hw.HwInitializationDataSize, 76u);
  EXPECT_EQ(hw.AdapterInterfaceType, 8u);
  EXPECT_EQ(hw.HwInitialize, &CardInitialize);
  EXPECT_EQ(hw.HwStartIo, &CardStartIo);
  EXPECT_EQ(hw.HwInterrupt, &CardInterrupt);
  EXPECT_EQ(hw.HwFindAdapter, &CardFindAdapter);
  EXPECT_EQ(hw.HwResetBus, &CardResetBus);
  EXPECT_EQ(hw.HwDmaStarted, nullptr);
  EXPECT_EQ(hw.HwAdapterState, &CardAdapterState);
  // Tied to sizeof, so this check follows a change of the record, while the literal sizes below
  // must be edited by hand.
  EXPECT_EQ(hw.DeviceExtensionSize, sizeof(AdapterExtension));
  EXPECT_EQ(hw.SpecificLuExtensionSize, 4u);
  EXPECT_EQ(hw.SrbExtensionSize, 148u);
  EXPECT_EQ(hw.NumberOfAccessRanges, 4u);
  EXPECT_EQ(hw.MapBuffers, kTrue);
  // The OR is zero only if all five flags are zero, so one comparison covers them.
  EXPECT_EQ(hw.NeedPhysicalAddresses | hw.TaggedQueuing | hw.AutoRequestSense | hw.MultipleRequestPerLu |
                hw.ReceiveEvent,
            0);
  EXPECT_EQ(hw.VendorIdLength, 0);
  EXPECT_EQ(hw.VendorId, nullptr);
  EXPECT_EQ(hw.DeviceIdLength, 0);
  EXPECT_EQ(hw.DeviceId, nullptr);
  EXPECT_EQ(hw.Reserved, nullptr);
  test::ExpectCleanRun(m);
}

TEST(DriverEntry, AFailedDiscoveryIsReportedAsTheStatusOfInitialize) {
  sim::MachineConfig config;
  config.card.power_up_delay.reset();  // the card never powers up: nothing is found
  config.bus_timing = false;
  sim::Machine m(config);
  const u32 status = m.load_driver();
  EXPECT_NE(status, sim::kStatusSuccess);
  EXPECT_EQ(status, m.port_driver.initialize_status);
  EXPECT_FALSE(m.adapter().found());
  EXPECT_FALSE(m.adapter().initialized);
  test::ExpectCleanRun(m);
}

TEST(CardInitialize, TouchesNeitherTheRecordNorTheHardware) {
  CardRig rig;
  // A non-zero fill makes even a store of zero show up as a changed byte.
  std::memset(rig.ext.get(), 0x5A, sizeof(AdapterExtension));
  EXPECT_EQ(CardInitialize(rig.ext.get()), kTrue);
  const u8* p = reinterpret_cast<const u8*>(rig.ext.get());
  // Stops at the first changed byte and prints its offset in the record.
  for (std::size_t i = 0; i < sizeof(AdapterExtension); ++i) ASSERT_EQ(p[i], 0x5A) << i;
  EXPECT_TRUE(rig.accesses().empty());
}

constexpr std::uint32_t kIndexPort = 0x3E0;

// Keeps the recorded order, which the position check in the hand-over test relies on.
std::vector<sim::Access> Writes(const std::vector<sim::Access>& accesses) {
  std::vector<sim::Access> out;
  for (const sim::Access& a : accesses)
    if (a.write) out.push_back(a);
  return out;
}

TEST(CardAdapterState, HandOverAndHandBack) {
  struct Case {
    std::string name;
    BOOLEAN save_state;
    u32 check_flags;
    bool timing_first;  // the socket's timing is written back before the card is released
    // Bytes expected at the card control port, in order; empty means that no access is allowed,
    // reads included.
    std::vector<u8> card_control;
  };
  const std::vector<Case> cases = {
      {"taking over: no access at all", kTrue, kCheckCirrusTiming, false, {}},
      {"any non-zero byte means taking over", 2, 0, false, {}},
      {"handing back", kFalse, 0, false, {0x80, 0x00}},
      {"handing back with wait states only", kFalse, kCheckIoWait, false, {0x80, 0x00}},
      {"handing back after Cirrus timing changes", kFalse, kCheckCirrusTiming, true, {0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardRig rig;
    AdapterExtension* ext = rig.ext.get();
    // The flags alone decide whether timing is written back: only the case with kCheckCirrusTiming
    // that hands back expects it.
    ext->CheckFlags = c.check_flags;
    ext->Controller = ControllerEntry{kIndexPort, 0, 2};
    ext->CardSocket = 0;
    // The lowest byte goes out first, so 0x00030201 must appear as data writes 1, 2, 3.
    ext->OriginalTiming = 0x00030201;  // setup 1, command 2, recovery 3

    for (int round = 0; round < 2; ++round) {  // a second hand-back repeats the same writes
      // Without this the second round would also count the first round's writes, four instead of
      // two in the plain case.
      rig.machine.platform.recorder.clear();
      EXPECT_EQ(CardAdapterState(ext, nullptr, c.save_state), kTrue);
      const std::vector<sim::Access> writes = Writes(rig.accesses());
      if (c.card_control.empty()) {
        EXPECT_TRUE(rig.accesses().empty());
        continue;
      }
      std::vector<u8> timing_data, control;
      for (const sim::Access& a : writes) {
        // The data port is 0x3E1; index writes to 0x3E0 are not collected here and count only in
        // the total.
        if (a.address == kIndexPort + 1) timing_data.push_back(static_cast<u8>(a.value));
        if (a.address == rig.card_control_port()) control.push_back(static_cast<u8>(a.value));
      }
      EXPECT_EQ(control, c.card_control);
      if (c.timing_first) {
        EXPECT_EQ(timing_data, (std::vector<u8>{1, 2, 3}));
        EXPECT_EQ(writes.size(), 6u + 2u);  // index and data write per timing register, then the card
        // Of eight writes this is number 6 counting from zero, right after the three index and
        // data pairs.
        EXPECT_EQ(writes[writes.size() - 2].address, rig.card_control_port());
      } else {
        EXPECT_EQ(writes.size(), 2u);
      }
    }
  }
}

}  // namespace
