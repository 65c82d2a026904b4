// Adapter discovery through the port-driver model: result codes, what the port driver is told,
// the interrupt settings, power-up, the firmware probe and detection of the device models.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/miniport/miniport.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "support/clean_run.h"

namespace {

constexpr u32 kTaskFile = 0x320, kControl = 0x32E;

// An access range read out of its byte-packed element.
struct Range {
  u32 low, high, length;
  u8 inMemory;
};
Range Read(const ACCESS_RANGE& r) {
  return {static_cast<u32>(r.RangeStart.LowPart), static_cast<u32>(r.RangeStart.HighPart),
          static_cast<u32>(r.RangeLength), static_cast<u8>(r.RangeInMemory)};
}

class Discovery : public testing::Test {
 protected:
  sim::MachineConfig config;
  std::unique_ptr<sim::Machine> machine;

  void SetUp() override { ForcedGeometry = 0; }
  void TearDown() override {
    ForcedGeometry = 0;
    if (!machine) return;
    test::ExpectCleanRun(*machine);
  }

  sim::Machine& Build() {
    machine = std::make_unique<sim::Machine>(config);
    return *machine;
  }
  sim::AtaDisk* InsertDisk(sim::AtaDiskConfig disk = {}) {
    return machine->insert(std::make_unique<sim::AtaDisk>(machine->platform.clock, disk));
  }
  sim::Adapter& Load() {
    machine->load_driver();
    return machine->adapter(0);
  }
  AdapterExtension& Ext(std::size_t i = 0) { return *machine->adapter(i).extension_as<AdapterExtension>(); }

  // io writes to one port, in order.
  std::vector<u8> WritesTo(u32 port) const {
    std::vector<u8> values;
    for (const sim::Access& a : machine->platform.recorder.accesses())
      if (a.space == sim::Space::Io && a.write && a.address == port) values.push_back(static_cast<u8>(a.value));
    return values;
  }
  // Index in the access record of the first write of value to port (or of any value if nullopt).
  std::optional<std::size_t> FirstWrite(u32 port, std::optional<u8> value = std::nullopt) const {
    const auto& all = machine->platform.recorder.accesses();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const sim::Access& a = all[i];
      if (a.space == sim::Space::Io && a.write && a.address == port && (!value || a.value == *value)) return i;
    }
    return std::nullopt;
  }
  std::vector<sim::DeviceBaseCall> MemoryMappings(u32 physical) const {
    std::vector<sim::DeviceBaseCall> calls;
    for (const auto& c : machine->port_driver.device_base_calls)
      if (!c.in_io_space && c.address.LowPart == physical) calls.push_back(c);
    return calls;
  }
};

TEST_F(Discovery, FindsAnAtaDiskAndDescribesTheAdapter) {
  config.adapters[0].command_block.length = 16;  // the task file range is written back as 8 ports
  Build();
  InsertDisk();
  sim::Adapter& a = Load();
  ASSERT_EQ(a.find_result, SP_RETURN_FOUND);
  EXPECT_EQ(a.again, kFalse);
  const AdapterExtension& ext = Ext();
  EXPECT_EQ(ext.CommandBlock, kTaskFile);
  EXPECT_EQ(ext.ControlBlock, kControl);
  EXPECT_EQ(ext.DevicePresent[0], 1);
  EXPECT_EQ(ext.PacketDevice[0], 0);
  EXPECT_EQ(ext.MultipleLimit, 8u);
  EXPECT_EQ(ext.MultipleBlockSectors[0], 8);

  const PORT_CONFIGURATION_INFORMATION& c = a.port_config();
  EXPECT_EQ(c.NumberOfBuses, 1);
  EXPECT_EQ(c.MaximumNumberOfTargets, 1);
  EXPECT_EQ(c.MaximumTransferLength, 0x10000u);
  EXPECT_EQ(c.BufferAccessScsiPortControlled, kTrue);
  EXPECT_EQ(c.NumberOfPhysicalBreaks, 0xFFFFFFFFu);
  EXPECT_EQ(c.RealModeInitialized, kFalse);
  EXPECT_EQ(c.InterruptMode, kLatched);
  EXPECT_EQ(c.BusInterruptLevel, 11u);

  const Range r0 = Read(a.access_range(0));
  EXPECT_EQ(r0.low, kTaskFile);
  EXPECT_EQ(r0.high, 0u);
  EXPECT_EQ(r0.length, 8u);
  EXPECT_EQ(r0.inMemory, kFalse);
  const Range r1 = Read(a.access_range(1));
  EXPECT_EQ(r1.low, kControl);
  EXPECT_EQ(r1.length, 2u);  // as the port driver gave it
  const Range r2 = Read(a.access_range(2));
  EXPECT_EQ(r2.low, 0u);
  EXPECT_EQ(r2.length, 0u);

  // The card's ports are mapped in I/O space with the adapter's bus type and number.
  const auto& calls = machine->port_driver.device_base_calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].address.LowPart, kTaskFile);
  EXPECT_EQ(calls[0].length, 8u);
  EXPECT_TRUE(calls[0].in_io_space);
  EXPECT_EQ(calls[1].address.LowPart, kControl);
  EXPECT_EQ(calls[1].length, 2u);
  EXPECT_TRUE(calls[1].in_io_space);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].bus_type, c.AdapterInterfaceType);
    EXPECT_EQ(calls[i].bus_number, c.SystemIoBusNumber);
  }
}

TEST_F(Discovery, TheFirstDriveHeadWriteOfThePowerUpReachesTheTaskFile) {
  Build();
  InsertDisk();
  Load();
  // Power-up ends by selecting the device; that write must land on the card, not on port 6.
  const auto powered = FirstWrite(kControl + 1, 0x81);
  const auto select = FirstWrite(kTaskFile + 6, 0xA0);
  ASSERT_TRUE(powered && select);
  EXPECT_GT(*select, *powered);
  EXPECT_FALSE(FirstWrite(6).has_value());
}

struct InterruptCase {
  const char* name;
  std::optional<std::string> options;
  u32 levelOnEntry;
  u32 level, vector, mode;
  bool deviceControlOff;  // 0x0A written before detection
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptSetting : public Discovery, public testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptSetting, FollowsTheNointOption) {
  const InterruptCase& c = GetParam();
  config.adapters[0].options = c.options;
  config.adapters[0].interrupt_level = c.levelOnEntry;
  Build();
  InsertDisk();
  sim::Adapter& a = Load();
  ASSERT_EQ(a.find_result, SP_RETURN_FOUND);
  EXPECT_EQ(a.port_config().BusInterruptLevel, c.level);
  EXPECT_EQ(a.port_config().BusInterruptVector, c.vector);
  EXPECT_EQ(a.port_config().InterruptMode, c.mode);
  EXPECT_EQ(Ext().NoInterrupt, c.deviceControlOff ? 1 : 0);
  const auto off = FirstWrite(kControl, 0x0A);
  const auto identify = FirstWrite(kTaskFile + 7, 0xEC);
  ASSERT_TRUE(identify.has_value());
  if (c.deviceControlOff) {
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(FirstWrite(kControl), off) << "the first Device Control write";
    EXPECT_LT(*off, *identify);
    EXPECT_FALSE(FirstWrite(kControl, 0x08).has_value()) << "interrupts stay off";
  } else {
    EXPECT_LT(*FirstWrite(kControl, 0x0A), *FirstWrite(kTaskFile + 7, 0xC6)) << "only the multiple-block probe";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptSetting,
    testing::Values(InterruptCase{"interrupt", std::nullopt, 11, 11, 11, kLatched, false},
                    InterruptCase{"interrupt_level5", "mult=4", 5, 5, 5, kLatched, false},
                    InterruptCase{"noint", "noint", 11, 0, 0, kLevelSensitive, true},
                    InterruptCase{"noint_upper_case", "NoInt Burst", 9, 0, 0, kLevelSensitive, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Discovery, TheOptionStringIsFoldedToLowerCaseInPlace) {
  config.adapters[0].options = "MULT=16 NoMult";
  Build();
  InsertDisk();
  Load();
  EXPECT_EQ(machine->adapter(0).options_after(), std::optional<std::string>("mult=16 nomult"));
  EXPECT_EQ(Ext().MultipleLimit, 16u);
  EXPECT_EQ(Ext().NoMultiple, 1u);
  EXPECT_EQ(Ext().MultipleBlockSectors[0], 0);
}

struct CdromCase {
  const char* model;
  u16 word0;
  u8 pageInCdb, multiUnit, cdbByInterrupt;
};
void PrintTo(const CdromCase& c, std::ostream* os) { *os << c.model << " word0 " << std::hex << c.word0; }

class CdromDiscovery : public Discovery, public testing::WithParamInterface<CdromCase> {};

TEST_P(CdromDiscovery, ShowsItsSignatureAtOnceAndIsIdentifiedAsAPacketDevice) {
  const CdromCase& c = GetParam();
  Build();
  sim::CdromConfig cd;
  cd.model = c.model;
  cd.word0 = c.word0;
  machine->insert(std::make_unique<sim::CdromDrive>(machine->platform.clock, cd));
  sim::Adapter& a = Load();
  ASSERT_EQ(a.find_result, SP_RETURN_FOUND);
  const std::vector<u8> commands = WritesTo(kTaskFile + 7);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(std::vector<u8>(commands.begin(), commands.begin() + 2), (std::vector<u8>{0x08, 0xA1}));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xEC), 0) << "never sent IDENTIFY DEVICE";
  const AdapterExtension& ext = Ext();
  EXPECT_EQ(ext.DevicePresent[0], 1);
  EXPECT_EQ(ext.PacketDevice[0], 1);
  EXPECT_EQ(ext.BlockSize[0], 2048u);
  EXPECT_EQ(ext.ExtendTimeout[0], 1);
  EXPECT_EQ(ext.SequentialDevice[0], 0);
  EXPECT_EQ(ext.PageInCdbDrive[0], c.pageInCdb);
  EXPECT_EQ(ext.MultiUnitDrive[0], c.multiUnit);
  EXPECT_EQ(ext.CdbByInterrupt[0], c.cdbByInterrupt);
  EXPECT_EQ(IdentifyWord(&ext, 0, 0), c.word0);
  EXPECT_EQ(ext.MultipleBlockSectors[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Drives, CdromDiscovery,
                         testing::Values(CdromCase{"TERAVOLK CDR-24", 0x8580, 0, 0, 0},
                                         CdromCase{"YGT-CD 8X", 0x85A0, 1, 0, 1},
                                         CdromCase{"RVQ CD-ROM", 0x85C0, 1, 0, 0},
                                         CdromCase{"QJ-2 CHANGER", 0x8580, 0, 1, 0}));

struct HiddenSignatureCase {
  const char* name;
  bool readyBefore;  // a finished command left DRDY set
  std::vector<u8> commands;  // up to IDENTIFY PACKET DEVICE
};
void PrintTo(const HiddenSignatureCase& c, std::ostream* os) { *os << c.name; }

class HiddenSignature : public Discovery, public testing::WithParamInterface<HiddenSignatureCase> {};

// Someone used the drive before and left other values in the cylinder (byte count) registers:
// the signature is not there at first, and only a failed IDENTIFY DEVICE and a reset show it.
TEST_P(HiddenSignature, APacketDeviceIsFoundAfterIdentifyDeviceFails) {
  const HiddenSignatureCase& c = GetParam();
  Build();
  machine->insert(std::make_unique<sim::CdromDrive>(machine->platform.clock));
  sim::Bus& io = machine->platform.io;
  machine->platform.clock.advance(200 * sim::kMilli);  // past the drive's power-on
  io.write(kTaskFile + 6, 1, 0xA0);
  if (c.readyBefore) {
    io.write(kTaskFile + 1, 1, 0x03);  // SET FEATURES, set transfer mode
    io.write(kTaskFile + 7, 1, 0xEF);
    machine->platform.clock.advance(10 * sim::kMilli);
    io.read(kTaskFile + 7, 1);
  }
  io.write(kTaskFile + 4, 1, 0x00);
  io.write(kTaskFile + 5, 1, 0x02);
  ASSERT_NE(io.read(kTaskFile + 5, 1), 0xEBu);
  machine->platform.recorder.clear();

  sim::Adapter& a = Load();
  ASSERT_EQ(a.find_result, SP_RETURN_FOUND);
  std::vector<u8> commands = WritesTo(kTaskFile + 7);
  const auto packetIdentify = std::find(commands.begin(), commands.end(), 0xA1);
  ASSERT_NE(packetIdentify, commands.end());
  EXPECT_EQ(std::vector<u8>(commands.begin(), packetIdentify + 1), c.commands);
  EXPECT_EQ(Ext().DevicePresent[0], 1);
  EXPECT_EQ(Ext().PacketDevice[0], 1);
  EXPECT_EQ(Ext().BlockSize[0], 2048u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HiddenSignature,
                         testing::Values(HiddenSignatureCase{"identify_aborted", true, {0xEC, 0x08, 0xA1}},
                                         HiddenSignatureCase{"recovery_finds_it", false, {0x08, 0x08, 0xA1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Discovery, ADiskRefusingItsGeometryIsReportedButAbsent) {
  Build();
  sim::AtaDiskConfig disk;
  disk.refused_geometries = {{16, 63}};
  InsertDisk(disk);
  sim::Adapter& a = Load();
  EXPECT_EQ(a.find_result, SP_RETURN_FOUND);
  EXPECT_EQ(Ext().DevicePresent[0], 0);
  EXPECT_EQ(Ext().MultipleBlockSectors[0], 0);
}

TEST_F(Discovery, NoDeviceReleasesTheCardAndReportsNotFound) {
  Build();  // the card's slot stays empty: the task file floats
  sim::Adapter& a = Load();
  EXPECT_EQ(a.find_result, SP_RETURN_NOT_FOUND);
  EXPECT_EQ(a.again, kFalse);
  const std::vector<u8> card = machine->card.card_control_bytes();
  ASSERT_GE(card.size(), 2u);
  EXPECT_EQ(std::vector<u8>(card.end() - 2, card.end()), (std::vector<u8>{0x80, 0x00}));
  EXPECT_EQ(card[card.size() - 3], 0x81) << "nothing between the power-up and the release";
  EXPECT_EQ(WritesTo(kControl), (std::vector<u8>{0x0E, 0x08}));
  // The fields written before detection stay written.
  EXPECT_EQ(a.port_config().MaximumTransferLength, 0x10000u);
  EXPECT_EQ(a.port_config().InterruptMode, kLatched);
}

TEST_F(Discovery, ACardThatNeverPowersUpIsNotFoundAfterThreeSeconds) {
  config.card.power_up_delay = std::nullopt;
  config.adapters[0].command_block.length = 16;
  Build();
  InsertDisk();
  const sim::Nanos start = machine->platform.clock.now();
  sim::Adapter& a = Load();
  const sim::Nanos spent = machine->platform.clock.now() - start;
  EXPECT_EQ(a.find_result, SP_RETURN_NOT_FOUND);
  EXPECT_EQ(a.again, 0xCC) << "Again is left as the port driver set it";
  EXPECT_GE(spent, 3 * sim::kSecond);
  EXPECT_LT(spent, 3 * sim::kSecond + 200 * sim::kMilli);
  EXPECT_EQ(machine->card.card_control_bytes(), (std::vector<u8>{0x80, 0x51, 0x40, 0x10})) << "nothing released";
  EXPECT_TRUE(MemoryMappings(0xFFFF0).empty());
  EXPECT_FALSE(FirstWrite(kTaskFile + 7).has_value());
  const PORT_CONFIGURATION_INFORMATION& c = a.port_config();
  EXPECT_EQ(c.InterruptMode, kLevelSensitive);
  EXPECT_NE(c.MaximumTransferLength, 0x10000u);
  EXPECT_EQ(Read(a.access_range(0)).length, 16u);
}

// Range 0 is written back whole; range 1 is only read and range 2 is not touched at all, whatever
// the port driver left in them. A later discovery of the same adapter finds ranges with odd
// contents already in place.
TEST_F(Discovery, WritesBackRangeZeroOnlyReadsRangeOneAndLeavesRangeTwoAlone) {
  Build();  // the slot is empty at first
  Load();
  sim::Adapter& a = machine->adapter(0);
  ASSERT_GE(a.access_range_count(), 3u);
  const auto bytesOf = [](ACCESS_RANGE& r) {
    const u8* p = reinterpret_cast<const u8*>(&r);
    return std::vector<u8>(p, p + sizeof(ACCESS_RANGE));
  };
  for (const bool withDevice : {false, true}) {
    SCOPED_TRACE(withDevice ? "device found" : "no device");
    ACCESS_RANGE& r0 = a.access_range(0);
    r0.RangeStart.HighPart = 0x12345678, r0.RangeLength = 16, r0.RangeInMemory = 0xCC;
    ACCESS_RANGE& r1 = a.access_range(1);
    r1.RangeStart.HighPart = 0x9ABCDEF0, r1.RangeLength = 0x77, r1.RangeInMemory = 0xCC;
    u8* r2 = reinterpret_cast<u8*>(&a.access_range(2));
    for (std::size_t i = 0; i < sizeof(ACCESS_RANGE); ++i) r2[i] = static_cast<u8>(0xA0 + i);
    const std::vector<u8> range1 = bytesOf(r1), range2 = bytesOf(a.access_range(2));

    if (withDevice) InsertDisk();
    {
      auto guard = machine->install();
      EXPECT_EQ(a.call_find_adapter(), withDevice ? SP_RETURN_FOUND : SP_RETURN_NOT_FOUND);
    }
    const Range written = Read(a.access_range(0));
    EXPECT_EQ(written.low, kTaskFile);
    EXPECT_EQ(written.high, 0u);
    EXPECT_EQ(written.length, 8u);
    EXPECT_EQ(written.inMemory, kFalse);
    EXPECT_EQ(bytesOf(a.access_range(1)), range1);
    EXPECT_EQ(bytesOf(a.access_range(2)), range2);
  }
}

TEST(DiscoveryRecord, ANullRecordIsAnErrorAndTouchesNothing) {
  sim::Machine machine;
  auto guard = machine.install();
  PORT_CONFIGURATION_INFORMATION config{};
  BOOLEAN again = 0xCC;
  char options[] = "MMIO";
  EXPECT_EQ(CardFindAdapter(nullptr, nullptr, nullptr, options, &config, &again), SP_RETURN_ERROR);
  EXPECT_EQ(again, 0xCC);
  EXPECT_STREQ(options, "MMIO");
  EXPECT_TRUE(machine.platform.recorder.accesses().empty());
  EXPECT_TRUE(machine.port_driver.device_base_calls.empty());
}

struct FirmwareCase {
  const char* name;
  u8 byte3, byte4;
  bool mappingFails;
  u8 before, after;
};
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class FirmwareProbe : public Discovery, public testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareProbe, SetsForcedGeometryFromBytesThreeAndFour) {
  const FirmwareCase& c = GetParam();
  config.firmware[3] = c.byte3;
  config.firmware[4] = c.byte4;
  Build();
  if (c.mappingFails) machine->port_driver.failing_mappings.insert(0xFFFF0);
  ForcedGeometry = c.before;
  Load();  // no device: discovery ends after the probe
  EXPECT_EQ(ForcedGeometry, c.after);
  const auto mappings = MemoryMappings(0xFFFF0);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].length, 16u);
  const auto& freed = machine->port_driver.free_device_base_calls;
  if (c.mappingFails) {
    EXPECT_TRUE(freed.empty());
  } else {
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].base, mappings[0].result);
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, FirmwareProbe,
                         testing::Values(FirmwareCase{"byte3_80", 0x80, 0x00, false, 0, 1},
                                         FirmwareCase{"byte4_FD", 0x12, 0xFD, false, 0, 1},
                                         FirmwareCase{"both", 0x80, 0xFD, false, 0, 1},
                                         FirmwareCase{"neither_clears", 0x7F, 0xFC, false, 1, 0},
                                         FirmwareCase{"swapped_bytes", 0xFD, 0x80, false, 0, 0},
                                         FirmwareCase{"ordinary_machine", 0x00, 0xF0, false, 1, 0},
                                         FirmwareCase{"mapping_fails_keeps_0", 0x80, 0xFD, true, 0, 0},
                                         FirmwareCase{"mapping_fails_keeps_1", 0x00, 0x00, true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Discovery, EverySecondAdapterRecomputesForcedGeometryFromTheSameFirmware) {
  sim::AdapterConfig second;  // nothing behind it
  second.command_block = {0x1E0, 8}, second.control_block = {0x1EE, 2}, second.interrupt_level = 10;
  config.adapters.push_back(second);
  config.firmware[3] = 0x80;
  Build();
  InsertDisk();
  machine->load_driver();
  ASSERT_EQ(machine->port_driver.adapter_count(), 2u);
  EXPECT_EQ(machine->adapter(0).find_result, SP_RETURN_FOUND);
  EXPECT_EQ(machine->adapter(1).find_result, SP_RETURN_NOT_FOUND);
  EXPECT_EQ(ForcedGeometry, 1);
  const auto mappings = MemoryMappings(0xFFFF0);
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(mappings[0].adapter, 0u);
  EXPECT_EQ(mappings[1].adapter, 1u);
  EXPECT_EQ(machine->port_driver.free_device_base_calls.size(), 2u);
  // The disk on the first adapter was set up with the forced geometry.
  EXPECT_EQ(IdentifyWord(&Ext(0), 0, 3), 8);
  EXPECT_EQ(IdentifyWord(&Ext(0), 0, 6), 17);

  // A later discovery on a machine whose firmware lacks the quirk clears it again.
  machine->firmware()[3] = 0x00;
  {
    auto guard = machine->install();
    machine->adapter(1).call_find_adapter();
  }
  EXPECT_EQ(ForcedGeometry, 0);
}

}  // namespace
