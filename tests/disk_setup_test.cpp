// Detection of an ATA disk against the disk model, checked at the register level: the geometry
// repairs and what INITIALIZE DEVICE PARAMETERS is sent, and the SET MULTIPLE MODE probe.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "driver/device/taskfile.h"
#include "sim/devices/ata_disk.h"
#include "sim/machine.h"
#include "support/clean_run.h"

namespace {

// One command as the task file saw it: the command byte with the Sector Count and Drive/Head
// values last written before it.
struct SentCommand {
  // Brace initialisers such as {0x91, 63, 0x0F} fill these in declaration order: command, Sector
  // Count, Drive/Head.
  u8 command, sectorCount, driveHead;
  bool operator==(const SentCommand&) const = default;
};
// The casts to int matter: a u8 would be streamed as a character, not as a hex number.
void PrintTo(const SentCommand& c, std::ostream* os) {
  *os << std::hex << "{cmd 0x" << int(c.command) << " sc 0x" << int(c.sectorCount) << " dh 0x" << int(c.driveHead)
      << "}";
}

// Calls the driver's PowerUpCard and DetectDevice directly on a bare adapter record, without
// loading the driver, then judges the result from that record, the disk model and the recorded
// register accesses.
class DiskSetup : public testing::Test {
 protected:
  // Must stay declared before guard, whose initialiser calls install() on it; members are
  // destroyed in reverse, so the guard goes first.
  sim::Machine machine;
  std::unique_ptr<sim::Machine::Guard> guard = machine.install();
  AdapterExtension ext{};
  // Not owned: the machine holds the disk. Null until Detect() inserts one.
  sim::AtaDisk* disk = nullptr;

  void SetUp() override {
    // A global shared by all tests in the process, so it is cleared here and again in TearDown; a
    // forced row would otherwise change the geometry of whichever test runs next.
    ForcedGeometry = 0;
    ext.CommandBlock = machine.card.command_block();
    ext.ControlBlock = machine.card.control_block();
    // The default ceiling for the multiple-mode probe, and the reason the geometry rows expect 8
    // sectors; MultipleProbe overrides it per row.
    ext.MultipleLimit = 8;
  }
  void TearDown() override {
    ForcedGeometry = 0;
    test::ExpectCleanRun(machine);
  }

  bool Detect(const sim::AtaDiskConfig& config, std::vector<sim::Fault> faults = {}) {
    disk = machine.insert(std::make_unique<sim::AtaDisk>(machine.platform.clock, config));
    // Faults go in before power-up, so they are in place for the first command detection sends.
    for (const auto& f : faults) disk->faults.add(f);
    EXPECT_TRUE(PowerUpCard(&ext));
    // Drops the power-up accesses, so that the helpers below see only what DetectDevice did.
    machine.platform.recorder.clear();
    return DetectDevice(&ext);
  }

  // Commands after IDENTIFY DEVICE, with the registers set up for each.
  std::vector<SentCommand> CommandsAfterIdentify() const {
    std::vector<SentCommand> sent;
    u8 sectorCount = 0, driveHead = 0;
    bool identified = false;
    // Replays the I/O writes in order, remembering the last Sector Count and Drive/Head; a write
    // to register 7 issues the command with whatever those two hold then.
    for (const sim::Access& a : machine.platform.recorder.accesses()) {
      if (a.space != sim::Space::Io || !a.write) continue;
      // Unsigned: an address below the command block wraps to a huge offset and matches no
      // register.
      const u32 reg = a.address - ext.CommandBlock;
      if (reg == 2) sectorCount = static_cast<u8>(a.value);
      if (reg == 6) driveHead = static_cast<u8>(a.value);
      if (reg != 7) continue;
      // Tested before the flag is set, so the IDENTIFY DEVICE that sets it is not listed itself.
      if (identified) sent.push_back({static_cast<u8>(a.value), sectorCount, driveHead});
      if (a.value == 0xEC) identified = true;
    }
    return sent;
  }
  std::vector<u8> DeviceControlWrites() const {
    std::vector<u8> values;
    for (const sim::Access& a : machine.platform.recorder.accesses())
      if (a.space == sim::Space::Io && a.write && a.address == ext.ControlBlock) values.push_back(u8(a.value));
    return values;
  }
};

// The geometry the disk reports, the ForcedGeometry setting, and the geometry expected in
// identification words 1, 3 and 6 after detection.
struct GeometryCase {
  const char* name;
  u16 cylinders, heads, sectors;
  u8 forced;
  u16 wantCylinders, wantHeads, wantSectors;
  bool initialized;  // INITIALIZE DEVICE PARAMETERS and the multiple-block probe follow
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class GeometryRepair : public DiskSetup, public testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryRepair, RewritesTheKnownGeometriesAndKeepsTheCapacity) {
  const GeometryCase& c = GetParam();
  ForcedGeometry = c.forced;
  sim::AtaDiskConfig config;
  config.cylinders = c.cylinders, config.heads = c.heads, config.sectors = c.sectors;
  ASSERT_TRUE(Detect(config));
  EXPECT_EQ(ext.DevicePresent[0], 1);
  EXPECT_EQ(IdentifyWord(&ext, 0, 1), c.wantCylinders);
  EXPECT_EQ(IdentifyWord(&ext, 0, 3), c.wantHeads);
  EXPECT_EQ(IdentifyWord(&ext, 0, 6), c.wantSectors);
  const std::vector<SentCommand> sent = CommandsAfterIdentify();
  if (c.initialized) {
    ASSERT_FALSE(sent.empty());
    // Drive/Head carries heads - 1 with bits 7 and 5 clear.
    EXPECT_EQ(sent[0], (SentCommand{0x91, static_cast<u8>(c.wantSectors), static_cast<u8>(c.wantHeads - 1)}));
    // Asks the disk model as well, so the driver's record and the disk's own translation must
    // agree.
    EXPECT_EQ(disk->current_heads(), c.wantHeads);
    EXPECT_EQ(disk->current_sectors(), c.wantSectors);
    EXPECT_EQ(ext.MultipleBlockSectors[0], 8);
  } else {
    EXPECT_EQ(sent, std::vector<SentCommand>{}) << "a remapped geometry gets no further commands";
    EXPECT_EQ(ext.MultipleBlockSectors[0], 0);
  }
}

// New cylinders are the old capacity divided by the new heads times sectors, rounded down. For
// s53_h7, 1000 * 7 * 53 = 371000 and 14 * 52 = 728, giving 509. Forcing gives 8 heads and 17
// sectors, 136 per cylinder: 1008000 / 136 = 7411. In the last row 485730 cylinders exceed the
// 16-bit word, which keeps the low bits, 26978.
INSTANTIATE_TEST_SUITE_P(
    Rows, GeometryRepair,
    testing::Values(GeometryCase{"s53_h7", 1000, 7, 53, 0, 509, 14, 52, true},  // 371000 / 728
                    GeometryCase{"s53_h15", 1000, 15, 53, 0, 1019, 15, 52, true},
                    GeometryCase{"s54_h7_remapped", 1000, 7, 54, 0, 375, 16, 63, false},
                    GeometryCase{"s54_h7_forced_still_remapped", 1000, 7, 54, 1, 2779, 8, 17, false},
                    GeometryCase{"s53_h7_forced", 1000, 7, 53, 1, 2727, 8, 17, true},
                    GeometryCase{"forced", 1000, 16, 63, 1, 7411, 8, 17, true},
                    GeometryCase{"ordinary", 1000, 16, 63, 0, 1000, 16, 63, true},
                    GeometryCase{"s53_h16_no_row", 980, 16, 53, 0, 980, 16, 53, true},
                    GeometryCase{"cylinders_past_16_bits", 65535, 16, 63, 1, u16(485730 & 0xFFFF), 8, 17, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ZeroGeometryCase {
  u16 heads, sectors;
  u8 forced;
};

class ZeroGeometry : public DiskSetup, public testing::WithParamInterface<ZeroGeometryCase> {};

// A disk without heads or sectors cannot be addressed: it is kept out of use (absent), the
// adapter is still reported, and nothing divides by zero.
TEST_P(ZeroGeometry, IsMarkedAbsentWithoutFurtherCommands) {
  const ZeroGeometryCase& c = GetParam();
  ForcedGeometry = c.forced;
  sim::AtaDiskConfig config;
  // Capacity is given separately because cylinders times heads times sectors is 0 in these rows.
  config.cylinders = 1000, config.heads = c.heads, config.sectors = c.sectors, config.capacity = 1000;
  EXPECT_TRUE(Detect(config));
  EXPECT_EQ(ext.DevicePresent[0], 0);
  EXPECT_EQ(ext.PacketDevice[0], 0);
  // The identification words stay as the disk reported them, even in the forced row, where 8 / 17
  // would otherwise be written.
  EXPECT_EQ(IdentifyWord(&ext, 0, 1), 1000);
  EXPECT_EQ(IdentifyWord(&ext, 0, 3), c.heads);
  EXPECT_EQ(IdentifyWord(&ext, 0, 6), c.sectors);
  EXPECT_EQ(CommandsAfterIdentify(), std::vector<SentCommand>{});
}

INSTANTIATE_TEST_SUITE_P(Geometries, ZeroGeometry,
                         testing::Values(ZeroGeometryCase{0, 63, 0}, ZeroGeometryCase{16, 0, 0},
                                         ZeroGeometryCase{0, 0, 0}, ZeroGeometryCase{0, 63, 1}));

TEST_F(DiskSetup, ADiskRefusingItsGeometryIsAbsentButStillFound) {
  sim::AtaDiskConfig config;
  // The geometry refused is the one the disk reports, 16 heads and 63 sectors, hence Drive/Head
  // 0x0F and Sector Count 63 below. The refusal ends detection of this disk after that one
  // command.
  config.refused_geometries = {{16, 63}};
  EXPECT_TRUE(Detect(config));
  EXPECT_EQ(ext.DevicePresent[0], 0);
  EXPECT_EQ(CommandsAfterIdentify(), (std::vector<SentCommand>{{0x91, 63, 0x0F}})) << "no multiple-block probe";
}

struct MultipleCase {
  const char* name;
  u32 limit;
  u8 maxMultiple;  // identification word 47 and the largest size the disk takes
  bool refuseAll;
  u32 noMultiple;
  // Empty when no probe is expected at all.
  std::vector<u8> sizes;  // Sector Count of each SET MULTIPLE MODE, in order
  u8 result;
};
void PrintTo(const MultipleCase& c, std::ostream* os) { *os << c.name; }

class MultipleProbe : public DiskSetup, public testing::WithParamInterface<MultipleCase> {};

TEST_P(MultipleProbe, DoublesUpToTheLimitThenConfirmsTheLastAcceptedSize) {
  const MultipleCase& c = GetParam();
  ext.MultipleLimit = c.limit;
  ext.NoMultiple = c.noMultiple;
  // A non-zero leftover, so rows expecting 0 prove that detection wrote the field.
  ext.MultipleBlockSectors[0] = 0x5A;
  sim::AtaDiskConfig config;
  config.max_multiple = c.maxMultiple;
  std::vector<sim::Fault> faults;
  if (c.refuseAll) {
    sim::Fault refuse;
    refuse.kind = sim::FaultKind::SetMultipleRefused;
    faults.push_back(refuse);
  }
  ASSERT_TRUE(Detect(config, faults));
  ASSERT_EQ(ext.DevicePresent[0], 1);

  std::vector<u8> sizes;
  for (const SentCommand& s : CommandsAfterIdentify()) {
    // Skips INITIALIZE DEVICE PARAMETERS, which comes first.
    if (s.command != 0xC6) continue;
    sizes.push_back(s.sectorCount);
    // Unlike the geometry command, this one goes out with bits 7 and 5 of Drive/Head set.
    EXPECT_EQ(s.driveHead, 0xA0);
  }
  EXPECT_EQ(sizes, c.sizes);
  EXPECT_EQ(ext.MultipleBlockSectors[0], c.result);
  EXPECT_EQ(disk->multiple(), c.result) << "the disk is left set to the size recorded";
  if (!c.sizes.empty()) {
    // The probe runs polled: interrupts off before it, back on after it.
    const std::vector<u8> control = DeviceControlWrites();
    ASSERT_GE(control.size(), 2u);
    // Bit 1 of Device Control masks the disk's interrupt: 0x0A sets it, 0x08 clears it. These must
    // be the last two such writes of detection.
    EXPECT_EQ(control[control.size() - 2], 0x0A);
    EXPECT_EQ(control.back(), 0x08);
  }
}

// Sizes double from 2 until one is refused or the next would pass the limit, then the last
// accepted size is sent again, since a refused attempt must not decide the final setting. With
// limit 16 and a disk taking 4: 2 and 4 pass, 8 fails, 4 is repeated. If 2 is refused, 1 is tried,
// and 0 is recorded if that fails too. Even with a limit of 256 or more, 128 is the largest size
// tried; 256 would not fit the 8-bit Sector Count.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipleProbe,
    testing::Values(
        MultipleCase{"limit8_takes16", 8, 16, false, 0, {2, 4, 8, 8}, 8},
        MultipleCase{"limit16_takes4", 16, 4, false, 0, {2, 4, 8, 4}, 4},
        MultipleCase{"limit6_takes16", 6, 16, false, 0, {2, 4, 4}, 4},
        MultipleCase{"takes1", 8, 1, false, 0, {2, 1}, 1},
        MultipleCase{"refuses_all", 8, 16, true, 0, {2, 1}, 0},
        MultipleCase{"limit256_takes128", 256, 128, false, 0, {2, 4, 8, 16, 32, 64, 128, 128}, 128},
        MultipleCase{"limit_huge_takes128", 0xFFFFFFFE, 128, false, 0, {2, 4, 8, 16, 32, 64, 128, 128}, 128},
        MultipleCase{"limit256_takes32", 256, 32, false, 0, {2, 4, 8, 16, 32, 64, 32}, 32},
        MultipleCase{"word47_zero", 8, 0, false, 0, {}, 0},
        MultipleCase{"nomult", 8, 16, false, 1, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
