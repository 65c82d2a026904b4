// Discovery with tuning on a complete simulated PC: the tuning tail finds and maps the card's
// memory window, describes it to the port driver and lets the trials choose the mode; then whole
// media are read byte for byte in the chosen memory-window mode through scattered fragment lists,
// a CD-ROM whose INQUIRY is not TERAVOLK falls back to PIO32, and memory-window writes to a disk
// run with the controller's original timing around every block.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "driver/miniport/miniport.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "sim/machine/tuned_pc.h"
#include "support/clean_run.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kWindow = sim::kDefaultCardWindowBase;
constexpr const char* kKey = "SOFTWARE\\RVQ\\WRP2718";
// Bounds the wait in run(), so a request that never completes fails the test instead of hanging
// it.
constexpr sim::Nanos kTimeout = 60 * sim::kSecond;

// Block address and count go in most significant byte first, as SCSI wants: block 570 (0x23A)
// becomes 0, 0, 2, 0x3A, and 30 blocks become 0, 30. The count is in the device's own blocks, 2048
// bytes on the CD-ROM and 512 on the disk.
Bytes Cdb10(u8 op, u32 block, u16 blocks) {
  return {op, 0, u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block), 0, u8(blocks >> 8), u8(blocks), 0};
}

struct Range {
  u32 low, length;
  u8 in_memory;
};

// One simulated PC for one test. The order matters: construct it with the finished configuration,
// insert the device, call load(), and only then use ext(), range3() or run(), which need the
// adapter that discovery created.
class Tuned {
 public:
  explicit Tuned(sim::MachineConfig config) : machine(std::move(config)) {}

  // The device is built on this machine's clock, and the machine takes over the unique_ptr. The
  // returned pointer is for looking at the device and must not be deleted or used after the Tuned
  // is gone.
  template <class Device, class... Args>
  Device* insert(Args&&... args) {
    return machine.insert(std::make_unique<Device>(machine.platform.clock, std::forward<Args>(args)...));
  }
  // The machine is installed before the driver loads, and the guard is kept as a member so that
  // the installation lasts for the requests that follow. The result is false when there is not
  // exactly one adapter or its card was not found, so callers assert on it before touching ext().
  bool load() {
    guard = machine.install();
    machine.load_driver();
    return machine.port_driver.adapter_count() == 1 && machine.adapter().found();
  }
  AdapterExtension& ext() { return *machine.adapter().extension_as<AdapterExtension>(); }
  Range range3() {
    const ACCESS_RANGE& r = machine.adapter().access_range(3);
    return {static_cast<u32>(r.RangeStart.LowPart), static_cast<u32>(r.RangeLength), static_cast<u8>(r.RangeInMemory)};
  }
  // A value that is absent or not four bytes long gives nullopt, which the tests can tell from a
  // stored zero. The bytes are joined lowest first: 00 00 02 00 gives 0x00020000, whose byte 2 is
  // the error the tests extract with a shift by 16. The top byte is widened to u32 first, so that
  // shifting it by 24 cannot reach a sign bit.
  std::optional<u32> dword(const char* name) {
    auto v = machine.host.registry.get(sim::kRegLocalMachine, kKey, name);
    if (!v || v->data.size() != 4) return std::nullopt;
    return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | u32(v->data[3]) << 24;
  }
  std::string mode_text() {
    auto v = machine.host.registry.get(sim::kRegLocalMachine, kKey, "Mode");
    return v ? std::string(reinterpret_cast<const char*>(v->data.data())) : "<none>";
  }
  // A request through the port driver; fragments: the host's fragment list (bytes per piece).
  std::unique_ptr<sim::Request> run(Bytes cdb, sim::DataDirection dir, u32 length, std::vector<u32> fragments = {},
                                    const Bytes& data = {}) {
    sim::RequestShape shape;
    shape.cdb = std::move(cdb);
    shape.direction = dir;
    shape.data_length = length;
    shape.fragments = std::move(fragments);
    shape.host_transfer_length = length;
    auto r = std::make_unique<sim::Request>(shape);
    if (!data.empty()) r->fill_data(data);
    machine.adapter().submit(*r);
    // A timeout is recorded as a failure but the request is still returned, so callers check
    // status() themselves before they trust the data.
    EXPECT_TRUE(machine.port_driver.run_until_complete(*r, kTimeout));
    return r;
  }
  void expect_clean() {
    test::ExpectCleanRun(machine);
  }

  sim::Machine machine;
  // Declared after the machine so that it is destroyed first: the installation ends while the
  // machine still exists.
  std::unique_ptr<sim::Machine::Guard> guard;
};

// Uneven pieces, each a multiple of 512 bytes, that add up to `total`.
std::vector<u32> Scatter(u32 total) {
  // One round is 18432 bytes. A CD read of 61440 bytes takes three rounds and then 2048, 512 and a
  // last piece cut to 3584, 21 pieces in all. The 512-byte pieces make fragment boundaries fall
  // inside 2048-byte CD blocks.
  const u32 pattern[] = {2048, 512, 7168, 1024, 4608, 3072};
  std::vector<u32> pieces;
  // The last piece is cut to what is left, so the unsigned remainder reaches exactly zero and
  // cannot wrap. A total of zero gives an empty list.
  for (u32 i = 0, left = total; left; ++i) {
    const u32 p = std::min(pattern[i % 6], left);
    pieces.push_back(p);
    left -= p;
  }
  return pieces;
}

TEST(TunedDiscovery, TheDefaultPcFindsAndMapsTheWindowAndChoosesIt) {
  Tuned t(sim::tuned_pc());
  t.insert<sim::AtaDisk>();
  ASSERT_TRUE(t.load());
  EXPECT_EQ(t.ext().TransferMode, kModeMmio);
  EXPECT_EQ(t.ext().MemoryWindowAvailable, 1);
  EXPECT_NE(t.ext().WindowAddress, 0u);
  EXPECT_NE(t.ext().SocketServicesEntry, 0u);
  const Range r = t.range3();
  EXPECT_EQ(r.low, kWindow);
  EXPECT_EQ(r.length, 0x1000u);
  EXPECT_EQ(r.in_memory, 1);
  bool described = false;
  // One matching call is enough, because the driver may describe other ranges too. The call must
  // name memory space, the window's base and the full 4 KB.
  for (const auto& c : t.machine.port_driver.device_base_calls)
    described |= !c.in_io_space && c.address.LowPart == kWindow && c.length == 0x1000;
  EXPECT_TRUE(described);
  // The default table: one port-mapped controller at 0x3E0, the one that serves the card.
  EXPECT_EQ(t.ext().ControllerTable.Count, 1u);
  EXPECT_EQ(t.ext().ControllerTable.Slot[0].Base, 0x3E0u);
  EXPECT_EQ(t.ext().ControllerTable.Slot[0].Kind, kControllerPortMapped);
  auto pcic = t.machine.host.registry.get(sim::kRegLocalMachine, kKey, "PCIC");
  ASSERT_TRUE(pcic);
  // The saved value is compared with the raw bytes of the whole structure, so a change to the
  // layout of ControllerTable also changes what is stored in the registry.
  const auto* table = reinterpret_cast<const u8*>(&t.ext().ControllerTable);
  EXPECT_EQ(pcic->data, Bytes(table, table + sizeof(ControllerTable)));
  EXPECT_EQ(t.mode_text(), "direct MMIO NS");
  t.expect_clean();
}

TEST(TunedDiscovery, WhatTheTuningTailPassesOnAndKeeps) {
  struct Case {
    const char* what;
    std::function<void(sim::MachineConfig&)> build;
    u32 mode;
    u8 window_available;
    bool window_described;  // access range 3 holds the window
    // -1 skips the check of "Status", for the case in which the key cannot be created.
    int error;              // "Status" byte 2
    std::function<void(Tuned&)> check;
  };
  const Case cases[] = {
      {"a card without a memory window", [](sim::MachineConfig& m) { m.host.devnodes[0].memory.clear(); },
       kModePio32, 0, false, 2, [](Tuned& t) { EXPECT_EQ(t.ext().WindowAddress, 0u); }},
      {"a window whose mapping fails is still access range 3",
       [](sim::MachineConfig& m) { m.host.refuse_mapping.push_back(kWindow); }, kModePio32, 0, true, 11, {}},
      {"ns and mmio: no timing trial, MMIO",
       [](sim::MachineConfig& m) {
         m.adapters[0].options = "ns mmio";
         // The controller has the timing registers, so it is the "ns" option that prevents the
         // trial and not a lack of hardware. The second byte of 0x000601 is 0x06, the original
         // command timing that the write test below also looks for.
         m.controllers[0].cirrus = true;
       },
       kModeMmio, 1, true, 0,
       [](Tuned& t) {
         EXPECT_EQ(t.dword("IOCirrus"), 0xFFFFFFFFu);
         EXPECT_EQ(t.machine.controllers[0]->socket(0).timing(0), 0x000601u);
       }},
      {"pio32: TransferMode exactly 1", [](sim::MachineConfig& m) { m.adapters[0].options = "pio32"; }, kModePio32,
       1, true, 0, {}},
      {"pio16 on a machine without host services: the key cannot be created, PIO32",
       [](sim::MachineConfig& m) {
         m.adapters[0].options = "pio16";
         m.host_services = false;
       },
       kModePio32, 0, false, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh configuration and its own Tuned, so neither a changed setting
    // nor the registry of one case reaches the next.
    sim::MachineConfig config = sim::tuned_pc();
    c.build(config);
    Tuned t(config);
    t.insert<sim::AtaDisk>();
    ASSERT_TRUE(t.load());
    EXPECT_EQ(t.ext().TransferMode, c.mode);
    EXPECT_EQ(t.ext().MemoryWindowAvailable, c.window_available);
    const Range r = t.range3();
    EXPECT_EQ(r.low, c.window_described ? kWindow : 0u);
    EXPECT_EQ(r.length, c.window_described ? 0x1000u : 0u);
    if (c.error >= 0) {
      ASSERT_TRUE(t.dword("Status"));
      EXPECT_EQ((*t.dword("Status") >> 16) & 0xFF, u32(c.error));
    }
    if (c.check) c.check(t);
    t.expect_clean();
  }
}

// The tail run again on a record that holds values from before: a window whose Socket Services
// window is not found leaves no stale entry, the default controller table keeps slot 0's mapping,
// and TransferMode is the 8-bit result, nothing else.
TEST(TunedDiscovery, TheTuningTailOverwritesOnlyWhatItOwns) {
  sim::MachineConfig config = sim::tuned_pc();
  // The card keeps its memory window and only the Socket Services side is emptied. That is why
  // MemoryWindowAvailable is still 1 below while the error is 2 and the mode falls to PIO32.
  config.host.socket_services.adapters.clear();
  Tuned t(config);
  t.insert<sim::AtaDisk>();
  ASSERT_TRUE(t.load());
  AdapterExtension& ext = t.ext();
  // From here the record is filled with values that tuning would not produce, so a field the
  // second run fails to write, or should leave alone, can be recognised afterwards.
  ext.SocketServicesEntry = 0x00C0FFEE;
  ext.ControllerTable.Count = 5;
  ext.ControllerTable.Slot[0] = {0x111, 0xABCD0000, kControllerMemoryMapped};
  // With the upper bits set beforehand, storing just the low byte would leave 0xFFFFFF01 instead
  // of 1.
  ext.TransferMode = 0xFFFFFFFF;
  // No saved table either: a "PCIC" too long for the table is not read back.
  t.machine.host.registry.set(sim::kRegLocalMachine, kKey, "PCIC", sim::RegistryValue::binary(Bytes(77, 0)));
  TuneAdapter(&ext, &t.machine.adapter().port_config(), TuningRequest{kNoRequestedMode, 1, 0});
  EXPECT_EQ(ext.SocketServicesEntry, 0u);
  EXPECT_EQ(ext.MemoryWindowAvailable, 1);
  ASSERT_TRUE(t.dword("Status"));
  EXPECT_EQ((*t.dword("Status") >> 16) & 0xFF, 2u) << "no Socket Services window";
  EXPECT_EQ(ext.ControllerTable.Count, 1u);
  EXPECT_EQ(ext.ControllerTable.Slot[0].Base, 0x3E0u);
  EXPECT_EQ(ext.ControllerTable.Slot[0].Kind, kControllerPortMapped);
  // The mapping planted above survives although Base, Kind and Count around it are rewritten.
  EXPECT_EQ(ext.ControllerTable.Slot[0].Mapped, 0xABCD0000u);
  EXPECT_EQ(ext.TransferMode, kModePio32);
  t.expect_clean();
}

TEST(TunedDiscovery, AWholeDiscReadsByteForByteThroughTheWindowIntoScatteredBuffers) {
  constexpr u32 kBlocks = 600;
  Tuned t(sim::tuned_pc());
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, kBlocks}});
  sim::CdromConfig drive;
  // Without a pending unit attention the first command can succeed, so the test needs no TEST UNIT
  // READY loop.
  drive.power_on_unit_attention = false;
  t.insert<sim::CdromDrive>(drive, std::move(disc));
  ASSERT_TRUE(t.load());
  ASSERT_EQ(t.ext().TransferMode, kModeMmio);
  auto inquiry = t.run({0x12, 0, 0, 0, 36, 0}, sim::DataDirection::In, 36);
  EXPECT_EQ(inquiry->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(t.ext().TransferMode, kModeMmio) << "a TERAVOLK drive keeps the window";
  // Taken after discovery and the INQUIRY, so that portions read by those do not count as proof
  // for the reads below.
  const std::uint64_t portions_before = t.machine.card_window->portions();
  // Twenty reads of 61440 bytes cover the 600 blocks. Each block's stamp depends on its address,
  // so data from a wrong block or in a wrong place fails the comparison.
  for (u32 lba = 0; lba < kBlocks; lba += 30) {
    const u32 bytes = 30 * sim::kCdUserData;
    auto r = t.run(Cdb10(0x28, lba, 30), sim::DataDirection::In, bytes, Scatter(bytes));
    ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS) << "lba " << lba;
    Bytes want(bytes);
    for (u32 i = 0; i < 30; ++i) sim::stamp_block(lba + i, sim::kCdUserData, want.data() + i * sim::kCdUserData);
    ASSERT_EQ(r->data_bytes(), want) << "lba " << lba;
  }
  EXPECT_GT(t.machine.card_window->portions(), portions_before) << "the data came through the window";
  t.expect_clean();
}

TEST(TunedDiscovery, ACdRomThatIsNotTeravolkFallsBackToPio32AtItsInquiry) {
  constexpr u32 kBlocks = 90;
  Tuned t(sim::tuned_pc());
  sim::CdromConfig drive;
  drive.vendor = "OTHERCO";
  drive.power_on_unit_attention = false;
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, kBlocks}});
  t.insert<sim::CdromDrive>(drive, std::move(disc));
  ASSERT_TRUE(t.load());
  // Discovery still chooses the window for this drive; it is the INQUIRY answer passing through
  // the driver that changes the mode.
  ASSERT_EQ(t.ext().TransferMode, kModeMmio);
  auto inquiry = t.run({0x12, 0, 0, 0, 36, 0}, sim::DataDirection::In, 36);
  EXPECT_EQ(inquiry->status(), SRB_STATUS_SUCCESS);
  // The vendor field starts at byte 8 of the INQUIRY data and is eight bytes wide; the seven
  // letters are compared without the padding.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry->data() + 8), 7), "OTHERCO");
  EXPECT_EQ(t.ext().TransferMode, kModePio32);
  const std::uint64_t portions_before = t.machine.card_window->portions();
  const u32 bytes = kBlocks * sim::kCdUserData;
  for (u32 lba = 0; lba < kBlocks; lba += 30) {
    // A third of the 184320 bytes is 61440, exactly the length of one 30-block request, so the
    // fragments add up to the transfer.
    auto r = t.run(Cdb10(0x28, lba, 30), sim::DataDirection::In, 30 * sim::kCdUserData, Scatter(bytes / 3));
    ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS);
    Bytes want(30 * sim::kCdUserData);
    for (u32 i = 0; i < 30; ++i) sim::stamp_block(lba + i, sim::kCdUserData, want.data() + i * sim::kCdUserData);
    ASSERT_EQ(r->data_bytes(), want);
  }
  EXPECT_EQ(t.machine.card_window->portions(), portions_before) << "no window reads after the fallback";
  t.expect_clean();
}

TEST(TunedDiscovery, AWholeDiskReadsThroughTheWindowAndWritesRunAtTheOriginalTiming) {
  constexpr u32 kBlocks = 1024;
  sim::TunedPcOptions o;
  o.cirrus = true;
  sim::MachineConfig config = sim::tuned_pc(o);
  // The check of the writes below replays this record of port accesses.
  config.record_accesses = true;
  Tuned t(config);
  sim::AtaDiskConfig disk;
  disk.capacity = kBlocks;
  sim::AtaDisk* d = t.insert<sim::AtaDisk>(disk);
  ASSERT_TRUE(t.load());
  ASSERT_EQ(t.ext().TransferMode, kModeMmio);
  // Without this flag there would be no timing switch to observe, so the test stops here.
  ASSERT_TRUE(t.ext().CheckFlags & kCheckCirrusTiming);
  EXPECT_TRUE(t.mode_text().ends_with("MMIO HS")) << t.mode_text();
  const sim::ExcaSocket& socket = t.machine.controllers[0]->socket(0);
  EXPECT_EQ(socket.timing(0), 0x300u) << "the normal command timing while reading";

  for (u32 lba = 0; lba < kBlocks; lba += 64) {
    auto r = t.run(Cdb10(0x28, lba, 64), sim::DataDirection::In, 64 * 512, Scatter(64 * 512));
    ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS) << "lba " << lba;
    Bytes want(64 * 512);
    // The expected bytes come straight from the disk's image, not through the driver.
    for (u32 i = 0; i < 64; ++i) ASSERT_TRUE(d->image()->read(lba + i, want.data() + i * 512));
    ASSERT_EQ(r->data_bytes(), want) << "lba " << lba;
  }

  // Writes: every data-port write happens with the original command timing in the controller.
  t.machine.platform.recorder.clear();
  Bytes data(16 * 512);
  // The sector number is added because i * 29 alone repeats every 256 bytes, which would make the
  // sectors identical and hide a swapped one. With it, byte 0 is 0 and byte 512 is 1.
  for (u32 i = 0; i < data.size(); ++i) data[i] = u8(i * 29 + (i >> 9));
  auto w = t.run(Cdb10(0x2A, 100, 16), sim::DataDirection::Out, 16 * 512, Scatter(16 * 512), data);
  ASSERT_EQ(w->status(), SRB_STATUS_SUCCESS);
  Bytes back(16 * 512);
  for (u32 i = 0; i < 16; ++i) ASSERT_TRUE(d->image()->read(100 + i, back.data() + i * 512));
  EXPECT_EQ(back, data);

  // The loop follows the controller's index and data ports: a write to 0x3E0 selects a register,
  // and a write to 0x3E1 changes the command timing only while 0x3B is selected. Replaying them in
  // order gives the timing in force at each data write.
  u8 index = 0;
  u8 command_timing = 0x03;  // as the read path left it
  unsigned data_writes = 0, switches_to_original = 0;
  for (const sim::Access& a : t.machine.platform.recorder.accesses()) {
    if (a.space != sim::Space::Io || !a.write) continue;
    if (a.address == 0x3E0) index = u8(a.value);
    if (a.address == 0x3E1 && index == 0x3B) {
      // Counts changes to 0x06, not repeated writes of the same value.
      if (a.value == 0x06 && command_timing != 0x06) ++switches_to_original;
      command_timing = u8(a.value);
    }
    // The width test keeps byte writes to this address from being counted as data.
    if (a.address == t.machine.card.command_block() && a.width >= 2) {
      ++data_writes;
      ASSERT_EQ(command_timing, 0x06) << "a data write at the normal command timing";
    }
  }
  // Without a counted data write the assertion inside the loop would never have run, and the test
  // would pass without proving anything.
  EXPECT_GT(data_writes, 0u);
  EXPECT_GE(switches_to_original, 1u);
  EXPECT_EQ(socket.timing(0), 0x300u) << "back to the normal timing after the write";
  t.expect_clean();
}

}  // namespace
