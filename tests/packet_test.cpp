// Starting PACKET commands: the logical unit in the command block, the packet as the drive
// receives it, the byte count limit, the poll timer with "noint", the host time-out, the busy
// rule of tape drives, a data request that never lets go, and the driver's own internal
// commands through the adapter's bounce buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/taskfile.h"
#include "sim/devices/tape.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"
#include "support/bytes.h"
#include "support/cd_rig.h"
#include "support/clean_run.h"
#include "support/driver_under_test.h"

namespace {

using test::Bytes;
using test::CdRig;
using test::CdRigConfig;

constexpr u8 kInquiry = 0x12;

std::unique_ptr<sim::Request> Inquiry(u32 length, u8 lun = 0) {
  sim::RequestShape shape;
  shape.cdb = {kInquiry, 0, 0, 0, 36, 0};
  shape.direction = sim::DataDirection::In;
  shape.data_length = length;
  shape.lun = lun;
  return std::make_unique<sim::Request>(shape);
}

TEST(PacketCommand, LogicalUnitGoesIntoTheCommandBlockOnlyOnMultiUnitDrives) {
  for (const char* model : {"QJ-2 CHANGER", "TERAVOLK CDR-24"}) {
    SCOPED_TRACE(model);
    CdRigConfig config;
    config.model = model;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    const bool multi = rig.ext().MultiUnitDrive[0];
    const u64 before = rig.drive->commands_taken();
    auto r = Inquiry(36, 1);
    ASSERT_TRUE(rig.run(*r));
    if (multi) {
      EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(r->srb()->Cdb[1] >> 5, 1) << "the request's own CDB carries the unit";
      EXPECT_EQ(rig.drive->last_packet()[1] >> 5, 1);
    } else {
      EXPECT_EQ(r->status(), SRB_STATUS_SELECTION_TIMEOUT);
      EXPECT_EQ(rig.drive->commands_taken(), before) << "nothing reached the drive";
    }
  }
}

TEST(PacketCommand, PacketIsTheCdbPaddedWithZerosAndLongerCdbsAreRefused) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  auto r = Inquiry(36);
  for (u32 i = 6; i < 16; ++i) r->srb()->Cdb[i] = 0xEE;  // beyond CdbLength 6
  ASSERT_TRUE(rig.run(*r));
  EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
  const auto& packet = rig.drive->last_packet();
  EXPECT_TRUE(test::SameBytes(Bytes(packet.begin(), packet.begin() + 6), (Bytes{kInquiry, 0, 0, 0, 36, 0})));
  EXPECT_TRUE(test::SameBytes(Bytes(packet.begin() + 6, packet.end()), Bytes(6, 0)));

  // Longer than the packet holds, or shorter than the operation code's group says: refused
  // before the drive sees anything (a cut READ(10) would go out zero-filled and move nothing).
  struct Case {
    const char* name;
    Bytes cdb;
    u8 length;
  } const refused[] = {
      {"INQUIRY of 16 bytes", {kInquiry, 0, 0, 0, 36, 0}, 16},
      {"READ(10) of 6 bytes", test::Read10(0, 1), 6},
      {"MODE SENSE(6) of 4 bytes", {0x1A, 0, 0x3F, 0, 36, 0}, 4},
      {"READ CD of 10 bytes", {0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0}, 10},
      {"vendor CD-DA read of 6 bytes", {0xD8, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 6},
      {"no command block", {kInquiry, 0, 0, 0, 36, 0}, 0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    sim::RequestShape shape;
    shape.cdb = c.cdb;
    shape.direction = sim::DataDirection::In;
    shape.data_length = 2048;
    sim::Request cut(shape);
    cut.srb()->CdbLength = c.length;
    const u64 before = rig.drive->commands_taken();
    ASSERT_TRUE(rig.run(cut));
    EXPECT_EQ(cut.status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(rig.drive->commands_taken(), before);
    EXPECT_TRUE(test::SameBytes(cut.data_bytes(), Bytes(2048, 0)));
  }
  EXPECT_EQ(rig.faults(), "");
}

// An odd length asks for the word that holds its last byte (a drive takes an odd limit as the
// even count below it, and 1 as none at all). The request always completes with what fits: as a
// success when the reply fits, as an overrun failure when it does not. The drive's byte count
// is exact, so only an odd count ends in a pad byte: the 36-byte reply in a 35-byte buffer has
// lost its last byte.
TEST(PacketCommand, ByteCountLimitFollowsTheTransferLength) {
  struct Case {
    u32 length;
    u16 limit;
    u8 status;
  } const cases[] = {
      {65536, 0xFFFF, SRB_STATUS_SUCCESS}, {70000, 0xFFFF, SRB_STATUS_SUCCESS}, {65535, 0xFFFF, SRB_STATUS_SUCCESS},
      {65534, 0xFFFE, SRB_STATUS_SUCCESS}, {2048, 0x0800, SRB_STATUS_SUCCESS},  {36, 0x0024, SRB_STATUS_SUCCESS},
      {35, 0x0024, SRB_STATUS_ERROR},      {2, 0x0002, SRB_STATUS_ERROR},       {1, 0x0002, SRB_STATUS_ERROR},
  };
  CdRig rig;
  ASSERT_TRUE(rig.found());
  auto whole = Inquiry(36);
  ASSERT_TRUE(rig.run(*whole));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto r = Inquiry(c.length);
    ASSERT_TRUE(rig.run(*r));
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(rig.drive->byte_count_limit(), c.limit);
    const u32 kept = std::min(c.length, 36u);
    EXPECT_TRUE(test::SameBytes(Bytes(r->data(), r->data() + kept), Bytes(whole->data(), whole->data() + kept)));
    auto next = Inquiry(36);
    ASSERT_TRUE(rig.run(*next));
    EXPECT_EQ(next->status(), SRB_STATUS_SUCCESS) << "the drive is served again";
  }
  EXPECT_EQ(rig.faults(), "");
}

TEST(PacketCommand, EachCommandStartedWithNointArmsOnePollTimer) {
  for (bool noint : {false, true}) {
    for (bool by_interrupt : {false, true}) {
      SCOPED_TRACE(testing::Message() << (noint ? "noint" : "interrupts") << (by_interrupt ? ", packet by interrupt" : ""));
      CdRigConfig config;
      config.options = noint ? "noint" : "";
      config.packet_by_interrupt = by_interrupt;
      CdRig rig(config);
      ASSERT_TRUE(rig.found());
      auto r = Inquiry(36);
      ASSERT_EQ(rig.machine.adapter().call_start_io(*r), kTrue);
      const auto timers = rig.port().notifications_of(RequestTimerCall);
      ASSERT_EQ(timers.size(), noint ? 1u : 0u);
      if (noint) {
        EXPECT_EQ(timers[0].micros, 1000u);
        if (!test::RunsImage()) {
          EXPECT_EQ(timers[0].timer, &CardPollTimer);
        }
      }
      rig.port().run_for(sim::kSecond);
      EXPECT_TRUE(r->completed);
      EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
    }
  }
}

// CardControl writes (hex) and data-port writes (D) of one INQUIRY in PIO16 mode: the packet
// sent at once goes inside a 16-bit bracket, the packet the drive asks for by interrupt without
// one; the data phase has its own bracket and the completion leaves the card idle.
TEST(PacketCommand, ThePacketIsBracketedOnlyWhenSentAtOnce) {
  for (bool by_interrupt : {false, true}) {
    SCOPED_TRACE(by_interrupt ? "packet by interrupt" : "packet at once");
    CdRigConfig config;
    config.packet_by_interrupt = by_interrupt;
    config.record_accesses = true;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    rig.set_mode(kModePio16);
    rig.machine.platform.recorder.clear();
    auto r = Inquiry(36);
    ASSERT_TRUE(rig.run(*r));
    EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
    std::string trace;
    for (const sim::Access& a : rig.machine.platform.recorder.accesses()) {
      if (!a.write || a.space != sim::Space::Io) continue;
      char token[4] = "D";
      if (a.address == rig.ext().ControlBlock + 1) {
        std::snprintf(token, sizeof token, "%02X", a.value);
      } else if (a.address != rig.ext().CommandBlock + kRegData) {
        continue;
      }
      trace += (trace.empty() ? "" : " ") + std::string(token);
    }
    const std::string packet = by_interrupt ? "D D D D D D" : "10 50 D D D D D D 40 51";
    EXPECT_EQ(trace, packet + " 10 50 40 51 00");
  }
}

TEST(PacketCommand, PacketDevicesGetLongerHostTimeouts) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  sim::RequestShape shape;
  shape.cdb = {0x00, 0, 0, 0, 0, 0};
  shape.host_timeout1 = 4;
  shape.host_timeout2 = 12;
  sim::Request r(shape);
  ASSERT_TRUE(rig.run(r));
  EXPECT_EQ(r.host_request()->Timeout1, 30);
  EXPECT_EQ(r.host_request()->Timeout2, 30);
}

TEST(PacketCommand, TapeStillPositioningItsMediumIsAnsweredBusyUntilItStops) {
  sim::MachineConfig config;
  config.record_accesses = false;
  sim::Machine machine(config);
  sim::TapeConfig tape;
  tape.power_on_unit_attention = false;
  machine.insert(std::make_unique<sim::TapeDrive>(machine.platform.clock, tape));
  auto guard = machine.install();
  machine.load_driver();
  ASSERT_TRUE(machine.adapter().found());
  ASSERT_EQ(machine.adapter().extension_as<AdapterExtension>()->SequentialDevice[0], 1);

  auto run = [&](Bytes cdb) {
    auto r = sim::Request::scsi(std::move(cdb));
    machine.adapter().submit(*r);
    EXPECT_TRUE(machine.port_driver.run_until_complete(*r, 60 * sim::kSecond));
    return r;
  };
  const Bytes kRewind = {0x01, 1, 0, 0, 0, 0};  // immediate: the drive goes on rewinding
  const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
  const Bytes kSpace = {0x11, 1, 0, 0, 1, 0};  // one filemark, immediate

  auto rewind = run(kRewind);
  EXPECT_EQ(rewind->status(), SRB_STATUS_SUCCESS);
  auto after_rewind = run(kTestUnitReady);
  EXPECT_EQ(after_rewind->status(), SRB_STATUS_SUCCESS);
  EXPECT_GT(after_rewind->busy_retries, 0u) << "answered BUSY while the tape rewound";
  auto after_tur = run(kSpace);
  EXPECT_EQ(after_tur->busy_retries, 0u) << "TEST UNIT READY does not move the medium";
  auto after_space = run(kTestUnitReady);
  EXPECT_GT(after_space->busy_retries, 0u) << "SPACE moves it";
  test::ExpectCleanRun(machine);
}

TEST(PacketCommand, ADataRequestThatNeverLetsGoResetsAndReidentifiesTheDrive) {
  sim::Machine machine;
  auto* device = machine.insert(std::make_unique<sim::ScriptedDevice>(&machine.platform.clock));
  device->floating = true;
  auto guard = machine.install();
  machine.load_driver();
  device->floating = false;
  auto* ext = machine.adapter().extension_as<AdapterExtension>();
  test::SetDevice(*ext, true, true);
  device->set_status(0x58);  // ready, DRQ
  device->endless_data = true;

  auto r = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  ASSERT_EQ(machine.adapter().call_start_io(*r), kTrue);
  EXPECT_EQ(r->status(), SRB_STATUS_BUS_RESET);
  EXPECT_GE(device->data_reads, 65536u);
  EXPECT_EQ(device->commands, (std::vector<u8>{kCmdDeviceReset, kCmdIdentifyPacket}));
  EXPECT_EQ(machine.port_driver.notifications_of(ResetDetected).size(), 1u);
  EXPECT_EQ(ext->InterruptExpected, 0);
  EXPECT_EQ(ext->CurrentRequest, nullptr);
  test::ExpectCleanRun(machine);
}

// The driver's own packet commands, run by polling with the drive's interrupt masked.
class InternalPacket : public ::testing::Test {
 protected:
  u32 issue(Bytes packet, u16 allocation) {
    for (u32 i = 0; i < kPacketBytes; ++i) ext().Packet[i] = i < packet.size() ? packet[i] : 0;
    return IssueInternalPacket(&ext(), allocation);
  }
  AdapterExtension& ext() { return rig.ext(); }
  u8 last_device_control() {
    u8 last = 0;
    for (const sim::Access& a : rig.machine.platform.recorder.accesses())
      if (a.write && a.space == sim::Space::Io && a.address == ext().ControlBlock) last = static_cast<u8>(a.value);
    return last;
  }
  Bytes bounce(u32 n) { return Bytes(ext().BounceBuffer, ext().BounceBuffer + n); }

  CdRig rig{[] {
    CdRigConfig c;
    c.record_accesses = true;
    c.blocks = 100;
    return c;
  }()};
};

TEST_F(InternalPacket, ReadCapacityLandsInTheBounceBuffer) {
  ASSERT_TRUE(rig.found());
  ext().WordsLeft = 4;
  EXPECT_EQ(issue({0x25}, 8), 8u);
  EXPECT_TRUE(test::SameBytes(bounce(8), (Bytes{0, 0, 0, 99, 0, 0, 0x08, 0})));
  EXPECT_EQ(ext().WordsLeft, 0u);
  EXPECT_EQ(last_device_control(), IdleDeviceControl(&ext()));
}

TEST_F(InternalPacket, OddByteCountIsReadAsWholeWords) {
  ASSERT_TRUE(rig.found());
  EXPECT_EQ(issue({kInquiry, 0, 0, 0, 7, 0}, 7), 8u);
  EXPECT_EQ(bounce(8)[0], 0x05) << "peripheral device type";
}

TEST_F(InternalPacket, FailuresAnswerZeroAndUnmaskTheInterrupt) {
  ASSERT_TRUE(rig.found());
  sim::Fault f;
  f.kind = sim::FaultKind::Error;
  f.phase = sim::FaultPhase::Status;
  f.command = 0x25;
  f.error = 0x24;
  f.times = 1;
  rig.drive->faults.add(f);
  EXPECT_EQ(issue({0x25}, 8), 0u) << "ERR after the data";
  EXPECT_EQ(last_device_control(), IdleDeviceControl(&ext()));
  EXPECT_EQ(issue({0x00}, 0), 0u) << "no data phase";
  EXPECT_EQ(last_device_control(), IdleDeviceControl(&ext()));
}

// The byte count registers are read once each, low first, and only when the drive offers data.
TEST_F(InternalPacket, ByteCountIsReadOnlyForADataPhase) {
  ASSERT_TRUE(rig.found());
  auto byte_count_reads = [&] {
    std::vector<u32> regs;
    for (const sim::Access& a : rig.machine.platform.recorder.accesses())
      if (!a.write && a.space == sim::Space::Io &&
          (a.address == ext().CommandBlock + kRegByteCountLow || a.address == ext().CommandBlock + kRegByteCountHigh))
        regs.push_back(a.address - ext().CommandBlock);
    return regs;
  };
  rig.machine.platform.recorder.clear();
  EXPECT_EQ(issue({0x00}, 0), 0u);
  EXPECT_EQ(byte_count_reads(), std::vector<u32>{}) << "TEST UNIT READY has no data phase";
  rig.machine.platform.recorder.clear();
  ext().WordsLeft = 4;
  EXPECT_EQ(issue({0x25}, 8), 8u);
  EXPECT_EQ(byte_count_reads(), (std::vector<u32>{kRegByteCountLow, kRegByteCountHigh}));
}

TEST_F(InternalPacket, NeverMovesMoreThanTheBounceBufferHolds) {
  ASSERT_TRUE(rig.found());
  sim::Fault f;
  f.kind = sim::FaultKind::LargeByteCount;
  f.phase = sim::FaultPhase::Data;
  f.command = 0x28;
  f.byte_count = 2048;  // the whole sector in one chunk, whatever the limit
  f.times = 1;
  rig.drive->faults.add(f);
  ext().WordsLeft = 4;
  EXPECT_EQ(issue(test::Read10(7, 1), 8), 512u);
  const Bytes sector = rig.sectors(7, 1);
  EXPECT_TRUE(test::SameBytes(bounce(512), Bytes(sector.begin(), sector.begin() + 512)));
  EXPECT_EQ(ext().WordsLeft, 0u) << "never below zero";
}

}  // namespace

namespace {

// Data to the drive goes through the data port in every mode (the window only reads).
TEST(PacketWrite, ModeSelectParametersReachTheDriveInEveryMode) {
  for (u32 mode : {kModePio16, kModePio32, kModeMmio}) {
    SCOPED_TRACE(mode);
    CdRig rig;
    ASSERT_TRUE(rig.found());
    rig.set_mode(mode);
    // Header, then the CD audio control page with new volumes for ports 0 and 1.
    Bytes parameters = {0, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0, 0x01, 0x80, 0x02, 0x40, 0, 0, 0, 0};
    auto select = sim::Request::scsi({0x55, 0x10, 0, 0, 0, 0, 0, 0, 24, 0}, sim::DataDirection::Out, 24);
    select->fill_data(parameters);
    ASSERT_TRUE(rig.run(*select));
    EXPECT_EQ(select->status(), SRB_STATUS_SUCCESS);
    auto sense = rig.run({0x5A, 0, 0x0E, 0, 0, 0, 0, 0, 24, 0}, sim::DataDirection::In, 24);
    ASSERT_EQ(sense->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(Bytes(sense->data() + 8, sense->data() + 24), Bytes(parameters.begin() + 8, parameters.end())));
    EXPECT_EQ(rig.faults(), "");
  }
}

}  // namespace
