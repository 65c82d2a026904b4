// The controller register layer against the 82365 models: index/data port addressing with the
// socket offset, the Cirrus Logic chip-information toggle, identification tests, wait-state
// bits, and timing set 0 in both the port form and the memory-mapped form.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "driver/controller/controller.h"
#include "driver/host/host_services.h"
#include "sim/controllers/exca.h"
#include "sim/platform/platform.h"

namespace {

constexpr u16 kIndexPort = 0x3E0;

// The two sockets hold different values in the registers set here, so a routine that reaches the
// wrong socket returns a value the tests can tell apart.
sim::PcicConfig CirrusConfig() {
  sim::PcicConfig c;
  c.cirrus = true;
  c.socket[0].timing0 = 0x030201;
  c.socket[0].timing1 = 0xEEDDCC;  // 0x3D-0x3F: a 32-bit read from 0x3A must not leak 0x3D
  c.socket[0].memory0_end_high = 0xC5;
  c.socket[0].registers[sim::exca::kIoControl] = 0x99;
  c.socket[1].timing0 = 0x131211;
  c.socket[1].timing1 = 0xAAAAAA;
  c.socket[1].memory0_end_high = 0xD7;
  c.socket[1].registers[sim::exca::kIoControl] = 0x8F;
  return c;
}

// `platform` is declared first because `guard` is built from it. Members are destroyed in reverse
// order, so the guard ends before the platform does.
struct PortForm : ::testing::Test {
  sim::Platform platform;
  sim::PlatformGuard guard{platform};
  sim::Pcic82365 pcic{CirrusConfig()};
  ControllerEntry entry{kIndexPort, 0, kControllerPortMapped};

  void SetUp() override {
    pcic.attach(platform.io);
    // Clearing after the attach starts the log empty, which the tests that count accesses exactly
    // (2 and 9) rely on.
    platform.recorder.clear();
  }
  // The indexes written to the index port, in order.
  std::vector<u8> Indexes() const {
    std::vector<u8> out;
    // Index reads and data-port accesses are skipped. A register selected twice in a row appears
    // twice, so the list also shows when a routine writes the index again.
    for (const sim::Access& a : platform.recorder.accesses())
      if (a.space == sim::Space::Io && a.write && a.address == kIndexPort) out.push_back(u8(a.value));
    return out;
  }
};

TEST_F(PortForm, ReadIndexedWritesTheIndexThenReadsTheDataPort) {
  // Index 0x53 is register 0x13 plus socket 1's offset of 0x40, hence the 0xD7 configured for that
  // socket and not socket 0's 0xC5.
  EXPECT_EQ(ReadIndexed(kIndexPort, 0x53), 0xD7);
  const auto& a = platform.recorder.accesses();
  // Fatal on a mismatch, because the lines below index the first two entries.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].write);
  EXPECT_EQ(a[0].address, kIndexPort);
  EXPECT_EQ(a[0].value, 0x53u);
  EXPECT_FALSE(a[1].write);
  EXPECT_EQ(a[1].address, kIndexPort + 1u);
}

// Each routine reaches the socket's own registers (socket 1 at + 0x40), while the identification
// and chip-information reads always use socket 0's indexes.
TEST_F(PortForm, RoutinesUseTheSocketsIndexes) {
  struct Case {
    const char* routine;
    u8 socket;
    std::function<void(const ControllerEntry&, u8)> call;
    std::vector<u8> indexes;
  };
  u8 saved = 0;
  const std::vector<Case> cases = {
      {"ReadTiming", 0, [](auto& c, u8 s) { ReadTiming(c, s); }, {0x3A, 0x3B, 0x3C}},
      {"ReadTiming", 1, [](auto& c, u8 s) { ReadTiming(c, s); }, {0x7A, 0x7B, 0x7C}},
      {"ExchangeTiming", 1, [](auto& c, u8 s) { ExchangeTiming(c, s, 0); }, {0x7A, 0x7B, 0x7C}},
      {"ClearMemoryWait", 1, [&](auto& c, u8 s) { ClearMemoryWait(c, s, &saved); }, {0x00, 0x53, 0x53}},
      {"RestoreMemoryWait", 1, [](auto& c, u8 s) { RestoreMemoryWait(c, s, 0xD7); }, {0x53}},
      {"ClearIoWait", 1, [](auto& c, u8 s) { ClearIoWait(c, s); }, {0x47, 0x47}},
      {"RestoreIoWait", 1, [](auto& c, u8 s) { RestoreIoWait(c, s, 0x8F); }, {0x47}},
      {"IsCirrusController", 1, [](auto& c, u8) { IsCirrusController(c); }, {0x1F, 0x1F}},
  };
  for (const Case& c : cases) {
    // Indexes() walks the whole log, so without this a case would also see the indexes of the
    // cases before it. The chip itself is not reset: register changes carry over, which is
    // harmless while only indexes are compared.
    platform.recorder.clear();
    c.call(entry, c.socket);
    EXPECT_EQ(Indexes(), c.indexes) << c.routine << " socket " << int(c.socket);
  }
}

TEST_F(PortForm, WaitStatesAreClearedAndRestoredInTheSocketsRegistersOnly) {
  u8 saved = 0;
  ASSERT_EQ(ClearMemoryWait(entry, 1, &saved), kControllerDone);
  EXPECT_EQ(saved, 0xD7);
  // Bits 6 and 7 are cleared and the rest is kept: 0xD7 & 0x3F = 0x17.
  EXPECT_EQ(pcic.socket(1).reg(sim::exca::kMemory0EndHigh), 0x17);
  // Socket 0's value has the same two bits set, so a clear that strayed to it would show as 0x05.
  EXPECT_EQ(pcic.socket(0).reg(sim::exca::kMemory0EndHigh), 0xC5);

  // The old value is the return value here, while ClearMemoryWait returns a status and hands the
  // old value back through a pointer, since it can refuse.
  EXPECT_EQ(ClearIoWait(entry, 1), 0x8F);
  EXPECT_EQ(pcic.socket(1).reg(sim::exca::kIoControl), 0x07);  // bits 3 and 7 cleared only
  EXPECT_EQ(pcic.socket(0).reg(sim::exca::kIoControl), 0x99);

  RestoreMemoryWait(entry, 1, saved);
  RestoreIoWait(entry, 1, 0x8F);
  EXPECT_EQ(pcic.socket(1).reg(sim::exca::kMemory0EndHigh), 0xD7);
  EXPECT_EQ(pcic.socket(1).reg(sim::exca::kIoControl), 0x8F);
}

TEST_F(PortForm, ClearMemoryWaitAcceptsOnly82365Identifications) {
  // The range covers all sixteen accepted values, 0x80 to 0x8F, and two rejected neighbours on
  // either side.
  for (unsigned id = 0x7E; id <= 0x91; ++id) {
    // A new platform and chip per identification. The fixture's `entry` still works because it
    // holds just the port address, which reaches `chip` while `g` is in scope.
    sim::Platform p;
    sim::PlatformGuard g{p};
    sim::PcicConfig c;
    c.identification = u8(id);
    c.socket[0].memory0_end_high = 0xC3;
    sim::Pcic82365 chip{c};
    chip.attach(p.io);
    // A marker different from the register's 0xC3, so a refusal that still stored something would
    // be noticed.
    u8 saved = 0x5A;
    const bool accepted = (id & 0xF0) == 0x80;
    EXPECT_EQ(ClearMemoryWait(entry, 0, &saved), accepted ? kControllerDone : kControllerRefused) << std::hex << id;
    EXPECT_EQ(saved, accepted ? 0xC3 : 0x5A) << std::hex << id;
    EXPECT_EQ(chip.socket(0).reg(sim::exca::kMemory0EndHigh), accepted ? 0x03 : 0xC3) << std::hex << id;
  }
}

TEST_F(PortForm, CirrusIsRecognisedByBitsThatFlipBetweenTwoReads) {
  struct Case {
    u8 first, second;
    u8 cirrus;
  };
  // Bits 6 and 7 must both change between the reads. 0xC0 then 0x40 differs in bit 7 alone and
  // gives 0, while 0xFF then 0x3F differs in both and gives 1.
  const Case cases[] = {{0xC0, 0x00, 1}, {0x00, 0xC0, 1}, {0x40, 0x80, 1}, {0x80, 0x40, 1},
                        {0xC0, 0xC0, 0}, {0x00, 0x00, 0}, {0xC0, 0x40, 0}, {0xFF, 0x3F, 1}};
  for (const Case& c : cases) {
    pcic.chip_info_reads = {c.first, c.second};
    EXPECT_EQ(IsCirrusController(entry), c.cirrus) << std::hex << int(c.first) << "," << int(c.second);
  }
  // The chip itself, without a script, flips on every read; a plain 82365SL does not.
  EXPECT_EQ(IsCirrusController(entry), 1);
  // Asked twice because a call makes two reads of a toggling register: the answer must not depend
  // on earlier reads.
  EXPECT_EQ(IsCirrusController(entry), 1);
  sim::Platform p;
  sim::PlatformGuard g{p};
  sim::Pcic82365 intel{sim::PcicConfig{}};
  intel.attach(p.io);
  EXPECT_EQ(IsCirrusController(entry), 0);
}

TEST_F(PortForm, TimingValuesCarryThreeRegistersAndByteThreeIsZero) {
  EXPECT_EQ(ReadTiming(entry, 0), 0x030201u);
  EXPECT_EQ(ReadTiming(entry, 1), 0x131211u);
  // Byte 3 of the new value is ignored; the old value comes back with byte 3 zero.
  EXPECT_EQ(ExchangeTiming(entry, 1, 0xFF232221), 0x131211u);
  EXPECT_EQ(pcic.socket(1).timing(0), 0x232221u);
  // Timing set 1 starts at the register right after set 0, so storing the ignored 0xFF byte would
  // have changed it.
  EXPECT_EQ(pcic.socket(1).timing(1), 0xAAAAAAu);
  EXPECT_EQ(pcic.socket(0).timing(0), 0x030201u);
}

TEST_F(PortForm, ExchangeTimingReadsOldAndWritesNewPerRegisterAndRoundTrips) {
  const u32 old = ExchangeTiming(entry, 0, 0x0A0B0C);
  const auto& a = platform.recorder.accesses();
  // Three registers at three accesses apiece: index write, data read, data write. One index write
  // serves both data accesses.
  ASSERT_EQ(a.size(), 9u);
  for (unsigned r = 0; r < 3; ++r) {
    EXPECT_TRUE(a[3 * r].write && a[3 * r].address == kIndexPort && a[3 * r].value == 0x3Au + r) << r;
    EXPECT_TRUE(!a[3 * r + 1].write && a[3 * r + 1].address == kIndexPort + 1u) << r;
    EXPECT_TRUE(a[3 * r + 2].write && a[3 * r + 2].address == kIndexPort + 1u) << r;
  }
  EXPECT_EQ(ExchangeTiming(entry, 0, old), 0x0A0B0Cu);
  EXPECT_EQ(pcic.socket(0).timing(0), 0x030201u);
}

// ---- The memory-mapped form ----

constexpr u32 kBlock = 0xD8000;

struct MemoryForm : ::testing::Test {
  sim::Platform platform;
  sim::PlatformGuard guard{platform};
  sim::MappedController block{Config(0x40)};
  ControllerEntry entry{kBlock, 0, kControllerMemoryMapped};

  // The first byte of timing set 1 sits directly after set 0, so a 32-bit read at 0x83A yields
  // 0x99262524 and the 0x99 has to be masked off.
  static sim::MappedControllerConfig Config(u8 id) {
    sim::MappedControllerConfig c;
    c.physical = kBlock;
    c.identification_byte = id;
    c.socket.timing0 = 0x262524;
    c.socket.timing1 = 0x99;  // 0x83D
    c.socket.memory0_end_high = 0xC9;
    c.socket.registers[sim::exca::kIoControl] = 0x88;
    return c;
  }
  void SetUp() override {
    block.attach(platform.memory);
    entry.Mapped = _MapPhysToLinear(kBlock, 4096, 0);
    // A fatal failure in SetUp keeps the test body from running with an unusable mapping.
    ASSERT_NE(entry.Mapped, kMapFailed);
  }
};

TEST_F(MemoryForm, EveryRoutineIgnoresTheSocket) {
  // The routines change the timing registers, so both passes build their own block and expect
  // identical results from the same starting values.
  for (u8 socket : {0, 1}) {
    sim::Platform p;
    sim::PlatformGuard g{p};
    sim::MappedController b{Config(0x40)};
    b.attach(p.memory);
    const ControllerEntry e{kBlock, _MapPhysToLinear(kBlock, 4096, 0), kControllerMemoryMapped};
    EXPECT_EQ(IsCirrusController(e), 1);
    EXPECT_EQ(ReadTiming(e, socket), 0x262524u) << int(socket);  // byte 3 (0x83D) masked off
    EXPECT_EQ(ExchangeTiming(e, socket, 0xFF010203), 0x262524u);
    EXPECT_EQ(b.socket().timing(0), 0x010203u);
    EXPECT_EQ(b.socket().timing(1), 0x99u);
    u8 saved = 0;
    EXPECT_EQ(ClearMemoryWait(e, socket, &saved), kControllerDone);
    EXPECT_EQ(saved, 0xC9);
    EXPECT_EQ(b.socket().reg(sim::exca::kMemory0EndHigh), 0x09);
    EXPECT_EQ(ClearIoWait(e, socket), 0x88);
    EXPECT_EQ(b.socket().reg(sim::exca::kIoControl), 0x00);
    RestoreMemoryWait(e, socket, 0xC9);
    RestoreIoWait(e, socket, 0x88);
    EXPECT_EQ(b.socket().reg(sim::exca::kMemory0EndHigh), 0xC9);
    EXPECT_EQ(b.socket().reg(sim::exca::kIoControl), 0x88);
  }
}

// The block's timing set is read in one 32-bit access and written back one byte at a time.
TEST_F(MemoryForm, TimingIsOne32BitReadThenThreeByteWritesInOrder) {
  platform.recorder.clear();
  ReadTiming(entry, 1);
  ExchangeTiming(entry, 1, 0x414243);
  struct Seen {
    u32 address;
    u8 width;
    bool write;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const sim::Access& a : platform.recorder.accesses())
    if (a.space == sim::Space::Memory) seen.push_back({a.address - kBlock, a.width, a.write});
  const std::vector<Seen> expected = {
      {0x83A, 4, false}, {0x83A, 4, false}, {0x83A, 1, true}, {0x83B, 1, true}, {0x83C, 1, true}};
  // The first read belongs to ReadTiming and the other four accesses to ExchangeTiming. Byte
  // writes stop at 0x83C, so 0x83D, part of timing set 1, stays untouched.
  EXPECT_EQ(seen, expected);
}

TEST_F(MemoryForm, ExchangeTimingRoundTripsExactly) {
  const u32 old = ExchangeTiming(entry, 0, 0x414243);
  EXPECT_EQ(ExchangeTiming(entry, 0, old), 0x414243u);
  EXPECT_EQ(block.socket().timing(0), 0x262524u);
}

TEST_F(MemoryForm, ABlockWithoutTheIdentificationByteRefusesMemoryWaitButNotIoWait) {
  sim::Platform p;
  sim::PlatformGuard g{p};
  sim::MappedController other{Config(0x41)};
  other.attach(p.memory);
  const ControllerEntry e{kBlock, _MapPhysToLinear(kBlock, 4096, 0), kControllerMemoryMapped};
  EXPECT_EQ(IsCirrusController(e), 0);
  u8 saved = 0x5A;
  EXPECT_EQ(ClearMemoryWait(e, 0, &saved), kControllerRefused);
  EXPECT_EQ(saved, 0x5A);
  // The restore is refused as well: 0xC9 survives although 0x00 was passed. The I/O restore below
  // has no such check, and its 0x00 replaces 0x88.
  RestoreMemoryWait(e, 0, 0x00);
  EXPECT_EQ(other.socket().reg(sim::exca::kMemory0EndHigh), 0xC9);
  RestoreIoWait(e, 0, 0x00);
  EXPECT_EQ(other.socket().reg(sim::exca::kIoControl), 0x00);
}

}  // namespace
