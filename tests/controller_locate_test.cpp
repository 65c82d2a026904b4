// Finding the controller and socket that map the card: the walk of HKEY_LOCAL_MACHINE\Enum for
// "PCMCIA" devices, their resources from HKEY_DYN_DATA\Config Manager\Enum, the live window
// registers, the saved "PCIC" table, and registry data that does not fit its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/controller/controller.h"
#include "driver/host/cpu_access.h"
#include "driver/host/host_services.h"
#include "sim/controllers/exca.h"
#include "sim/host/host.h"
#include "sim/platform/platform.h"

namespace {

constexpr u32 kCard = 0x320;  // the card's task-file base (CommandBlock)
constexpr const char* kDynEnum = "Config Manager\\Enum";
constexpr const char* kTuningKey = "SOFTWARE\\RVQ\\WRP2718";

using Bytes = std::vector<std::uint8_t>;

// Appends the value low byte first, so 0x3E0 is stored as E0 03 00 00.
void Put32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
// One "Allocation" resource record: length, type, 4 bytes of flags, then the base.
Bytes Record(u32 type, u32 base, u32 length = 16) {
  Bytes r;
  Put32(r, length);
  Put32(r, type);
  Put32(r, 0);
  Put32(r, base);
  // The record always occupies at least 16 bytes, even when its length field claims fewer.
  // Record(2, 0x3E0, 12) thus has a base in memory that its stated length does not cover.
  r.resize(std::max<u32>(length, 16), 0);
  return r;
}
// Type 2 is an I/O port range and type 1 a memory range; the search reports the same numbers as
// the controller kind.
Bytes Io(u32 base) { return Record(2, base); }
Bytes Mem(u32 base) { return Record(1, base); }
// A zero length field alone ends a list.
Bytes End() { return Bytes(4, 0); }
Bytes Allocation(std::initializer_list<Bytes> records) {
  // The records start after an eight-byte header, left zero here.
  Bytes a(8, 0);
  for (const Bytes& r : records) a.insert(a.end(), r.begin(), r.end());
  return a;
}

// Opens one I/O window on 0x320 to 0x327, the card's eight task-file ports. With enabled false the
// addresses stay right, so a test can show that the enable bit alone decides.
sim::ExcaSocketConfig MapsCard(unsigned window, bool enabled = true) {
  sim::ExcaSocketConfig s;
  s.io[window] = {enabled, u16(kCard), u16(kCard + 7), true};
  return s;
}

// Simulated hardware and registry for each test. The routines under test take neither as an
// argument; the guards tie them to these objects. Many cases put in a Host and guard of their own
// to start from an empty registry, while the controllers stay on the fixture's platform.
// Controllers are declared last, so they are destroyed before the platform they are attached to.
struct Locate : ::testing::Test {
  sim::Platform platform;
  sim::PlatformGuard platform_guard{platform};
  sim::Host host;
  sim::HostGuard host_guard{host};
  std::vector<std::unique_ptr<sim::Pcic82365>> port_controllers;
  std::vector<std::unique_ptr<sim::MappedController>> blocks;
  // Gives each configuration entry a key name of its own: C291000, then C291001 and so on.
  unsigned next_node = 0;

  sim::Pcic82365& AddPort(u16 port, sim::ExcaSocketConfig s0 = {}, sim::ExcaSocketConfig s1 = {}, bool cirrus = false) {
    sim::PcicConfig c;
    c.index_port = port;
    c.cirrus = cirrus;
    c.socket = {s0, s1};
    // Held by pointer so that a controller keeps its address, and the returned reference stays
    // valid, when the vector grows.
    port_controllers.push_back(std::make_unique<sim::Pcic82365>(c));
    port_controllers.back()->attach(platform.io);
    return *port_controllers.back();
  }
  // The default identification byte is one the search accepts. A test passes another value to make
  // a block that has to be passed over.
  void AddBlock(u32 physical, sim::ExcaSocketConfig s = {}, u8 id = 0x40) {
    sim::MappedControllerConfig c;
    c.physical = physical;
    c.identification_byte = id;
    c.socket = s;
    blocks.push_back(std::make_unique<sim::MappedController>(c));
    blocks.back()->attach(platform.memory);
  }
  // A device under HKEY_LOCAL_MACHINE\Enum and, when given, its dynamic configuration entry.
  void AddDevice(const std::string& path, const std::string& cls, const Bytes* allocation = nullptr,
                 std::string hardware_key = "") {
    host.registry.set(sim::kRegLocalMachine, "Enum\\" + path, "Class", sim::RegistryValue::string(cls));
    if (!allocation) return;
    // Unless a key is given, the device gets its own path in upper case, the form in which the
    // walk compares it.
    if (hardware_key.empty()) {
      hardware_key = path;
      for (char& ch : hardware_key) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    }
    AddConfig(hardware_key, *allocation);
  }
  void AddConfig(const std::string& hardware_key, const Bytes& allocation) {
    const std::string node = std::string(kDynEnum) + "\\C29" + std::to_string(1000 + next_node++);
    host.registry.set(sim::kRegDynData, node, "HardWareKey", sim::RegistryValue::string(hardware_key));
    host.registry.set(sim::kRegDynData, node, "Allocation", sim::RegistryValue::binary(allocation));
  }
  // Creates the tree without entries. Its presence alone decides that the table comes from the
  // walk and not from the saved "PCIC" value.
  void DynamicTreePresent() { host.registry.create(sim::kRegDynData, kDynEnum); }
};

// ---- The table from the host's configuration ----

TEST_F(Locate, SixOfSevenPcmciaDevicesEnterTheTableInWalkOrder) {
  // Of these keys just the last becomes a slot. Ignored lies below a key that already has a class,
  // "pcmcia" differs in case, and the 20-character class merely begins with the right name.
  host.registry.import_reg(R"(REGEDIT4

[HKEY_LOCAL_MACHINE\Enum\Root\*PNP0A03\0000]
"Class"="System"

[HKEY_LOCAL_MACHINE\Enum\Root\*PNP0A03\0000\Ignored]
"Class"="PCMCIA"

[HKEY_LOCAL_MACHINE\Enum\Root\*PNP0E00\0000]
"Class"="pcmcia"

[HKEY_LOCAL_MACHINE\Enum\Root\*PNP0E00\0001]
"Class"="PCMCIAPCMCIAPCMCIAPC"

[HKEY_LOCAL_MACHINE\Enum\Root\*PNP0E00\0002]
"Class"="PCMCIA"
)");
  AddConfig("ROOT\\*PNP0E00\\0002", Allocation({Io(0x3E0), End()}));
  // Six more devices with ports 0x3E2 to 0x3EC make seven in all, one more than the table holds.
  for (int i = 0; i < 6; ++i) {
    const Bytes a = Allocation({Io(0x3E2 + 2 * u32(i)), End()});
    AddDevice("PCI\\VEN_104C\\" + std::to_string(i), "PCMCIA", &a);
  }
  AddBlock(0xD8000);
  ControllerTable table{};
  // A device too many is dropped; the build still succeeds.
  ASSERT_TRUE(BuildControllerTable(&table, kControllerSlots, kCard));
  ASSERT_EQ(table.Count, 6u);
  const u32 expected[] = {0x3E0, 0x3E2, 0x3E4, 0x3E6, 0x3E8, 0x3EA};  // 0x3EC, the seventh, is left out
  for (u32 i = 0; i < 6; ++i) {
    EXPECT_EQ(table.Slot[i].Base, expected[i]) << i;
    EXPECT_EQ(table.Slot[i].Kind, kControllerPortMapped) << i;
    EXPECT_EQ(table.Slot[i].Mapped, 0u) << i;
  }
  // Each registry key opened during the walk has been closed again.
  EXPECT_EQ(host.registry.open_handles(), 0u);
}

TEST_F(Locate, DevicePathsMatchHardwareKeysOnlyInUpperCase) {
  struct Case {
    const char* hardware_key;
    bool matches;
  };
  // The walk turns the device path to upper case but compares the hardware key as stored. So
  // "Pcmcia\\Ctlr\\0000" fails although it equals the path under Enum letter for letter, and a key
  // that is just the start of the path fails too.
  const Case cases[] = {{"PCMCIA\\CTLR\\0000", true}, {"Pcmcia\\Ctlr\\0000", false}, {"PCMCIA\\CTLR", false}};
  for (const Case& c : cases) {
    sim::Host h;
    sim::HostGuard g{h};
    h.registry.set(sim::kRegLocalMachine, "Enum\\Pcmcia\\Ctlr\\0000", "Class", sim::RegistryValue::string("PCMCIA"));
    h.registry.set(sim::kRegDynData, std::string(kDynEnum) + "\\C001", "HardWareKey",
                   sim::RegistryValue::string(c.hardware_key));
    h.registry.set(sim::kRegDynData, std::string(kDynEnum) + "\\C001", "Allocation",
                   sim::RegistryValue::binary(Allocation({Io(0x3E0), End()})));
    ControllerTable table{};
    ASSERT_TRUE(BuildControllerTable(&table, kControllerSlots, kCard)) << c.hardware_key;
    // A device without a matching entry still takes a slot, with base and kind zero.
    ASSERT_EQ(table.Count, 1u);
    EXPECT_EQ(table.Slot[0].Base, c.matches ? 0x3E0u : 0u) << c.hardware_key;
    EXPECT_EQ(table.Slot[0].Kind, c.matches ? kControllerPortMapped : 0u) << c.hardware_key;
  }
}

// Enum itself carrying a "Class" value is the only class key: its sub-keys are never visited, and
// the walk ends after it instead of answering the same key for ever. Its path is empty, which
// matches an empty "HardWareKey" like any other path.
TEST_F(Locate, AClassOnEnumItselfIsTheOnlyClassKey) {
  struct Case {
    const char* cls;
    bool found;
    u32 count;
  };
  const Case cases[] = {{"System", false, 0}, {"PCMCIA", true, 1}};
  // Attached to the fixture's platform, so one controller serves both cases while each has its own
  // registry.
  AddPort(0x3E0, MapsCard(0));
  for (const Case& c : cases) {
    sim::Host h;
    sim::HostGuard g{h};
    h.registry.set(sim::kRegLocalMachine, "Enum", "Class", sim::RegistryValue::string(c.cls));
    h.registry.set(sim::kRegLocalMachine, "Enum\\PCMCIA\\CTLR\\0000", "Class", sim::RegistryValue::string("PCMCIA"));
    const std::string node = std::string(kDynEnum) + "\\C1";
    h.registry.set(sim::kRegDynData, node, "HardWareKey", sim::RegistryValue::string(""));
    h.registry.set(sim::kRegDynData, node, "Allocation", sim::RegistryValue::binary(Allocation({Io(0x3E0), End()})));
    ControllerTable table{};
    EXPECT_EQ(BuildControllerTable(&table, kControllerSlots, kCard), c.found) << c.cls;
    ASSERT_EQ(table.Count, c.count) << c.cls;
    if (c.count) {
      EXPECT_EQ(table.Slot[0].Base, 0x3E0u);
      EXPECT_EQ(table.Slot[0].Kind, kControllerPortMapped);
    }
    EXPECT_EQ(h.registry.open_handles(), 0u) << c.cls;
  }
}

TEST_F(Locate, MemoryMappedSlotsAreMappedAndAFailedMappingLeavesZero) {
  AddBlock(0xD8000, MapsCard(1));
  AddBlock(0xD9000);
  const Bytes a0 = Allocation({Mem(0xD8000), End()});
  const Bytes a1 = Allocation({Mem(0xD9000), End()});
  AddDevice("PCMCIA\\A\\0", "PCMCIA", &a0);
  AddDevice("PCMCIA\\B\\0", "PCMCIA", &a1);
  // The second block exists but the host will not map it. Its slot must keep the physical base and
  // show the failure as a zero Mapped.
  host.refuse_mapping = {0xD9000};
  ControllerTable table{};
  ASSERT_TRUE(BuildControllerTable(&table, kControllerSlots, kCard));
  ASSERT_EQ(table.Count, 2u);
  EXPECT_EQ(table.Slot[0].Kind, kControllerMemoryMapped);
  ASSERT_NE(table.Slot[0].Mapped, 0u);
  // Reading the identification byte at offset 0x935 proves that Mapped is a usable address of the
  // right block.
  EXPECT_EQ(CpuReadMemoryByte(table.Slot[0].Mapped + 0x935), 0x40);
  EXPECT_EQ(table.Slot[1].Base, 0xD9000u);
  EXPECT_EQ(table.Slot[1].Mapped, 0u);
}

TEST_F(Locate, WithoutTheDynamicTreeTheSavedTableIsUsed) {
  AddBlock(0xD8000, MapsCard(0));
  struct Case {
    const char* what;
    Bytes value;  // empty: no "PCIC" value
    bool found;
    u32 count;
  };
  // The saved value is the table's raw bytes. Slot 1 holds a linear address from an earlier
  // session, which must be replaced by a new mapping.
  ControllerTable saved{};
  saved.Count = 2;
  saved.Slot[0] = {0x3E0, 0x1234, kControllerPortMapped};
  saved.Slot[1] = {0xD8000, 0xDEAD0000, kControllerMemoryMapped};
  const Bytes full(reinterpret_cast<const u8*>(&saved), reinterpret_cast<const u8*>(&saved) + sizeof saved);
  Bytes count9 = full;
  // The first byte is the low byte of Count. Nine is above the six slots, so it has to be cut to 6
  // and not used as a loop bound.
  count9[0] = 9;
  Bytes longer = full;
  longer.push_back(0);
  // Four bytes hold Count alone.
  const Bytes shorter(full.begin(), full.begin() + 4);
  const Case cases[] = {{"saved", full, true, 2},     {"count above six", count9, true, 6},
                        {"longer", longer, false, 0}, {"shorter", shorter, true, 2},
                        {"no value", {}, false, 0}};
  for (const Case& c : cases) {
    sim::Host h;
    sim::HostGuard g{h};
    // The key exists in every case, so "no value" tests a missing value and not a missing key.
    h.registry.create(sim::kRegLocalMachine, kTuningKey);
    if (!c.value.empty()) h.registry.set(sim::kRegLocalMachine, kTuningKey, "PCIC", sim::RegistryValue::binary(c.value));
    ControllerTable table{};
    EXPECT_EQ(BuildControllerTable(&table, kControllerSlots, kCard), c.found) << c.what;
    EXPECT_EQ(table.Count, c.count) << c.what;
    EXPECT_EQ(h.registry.open_handles(), 0u) << c.what;
    // The checks of the slots apply just to values that hold a whole table.
    if (c.value.size() != sizeof saved) continue;
    EXPECT_EQ(table.Slot[0].Base, 0x3E0u) << c.what;
    EXPECT_EQ(table.Slot[0].Mapped, 0x1234u) << c.what;  // a port slot is used as saved
    ASSERT_NE(table.Slot[1].Mapped, 0xDEAD0000u) << c.what;
    EXPECT_EQ(CpuReadMemoryByte(table.Slot[1].Mapped + 0x935), 0x40) << c.what;
  }
  // A shorter value replaces only the bytes it holds.
  sim::Host h;
  sim::HostGuard g{h};
  h.registry.set(sim::kRegLocalMachine, kTuningKey, "PCIC", sim::RegistryValue::binary(shorter));
  ControllerTable table{};
  // Filled beforehand to show that these slot contents outlast a saved value of four bytes.
  table.Slot[0] = {0x3E4, 7, kControllerPortMapped};
  ASSERT_TRUE(BuildControllerTable(&table, kControllerSlots, kCard));
  EXPECT_EQ(table.Count, 2u);
  EXPECT_EQ(table.Slot[0].Base, 0x3E4u);
  EXPECT_EQ(table.Slot[0].Mapped, 7u);
  // Neither tree nor key: not filled.
  sim::Host empty;
  sim::HostGuard ge{empty};
  EXPECT_FALSE(BuildControllerTable(&table, kControllerSlots, kCard));
}

// ---- The resources of one device ----

TEST_F(Locate, AllocationRecordsAreWalkedWithinTheBytesReturned) {
  AddPort(0x3E0, MapsCard(0));
  AddPort(0x3E2);
  AddBlock(0xD8000, MapsCard(1));
  AddBlock(0xD9000, MapsCard(0), 0x41);
  AddBlock(0xDA000, MapsCard(0));
  host.refuse_mapping = {0xDA000};
  // The header, eleven records that do not map the card and one that does: 8 + 11 * 16 + 16 = 200
  // bytes, the largest value accepted. With the match in the last record, a walk that stopped
  // early would answer 0x3E2.
  Bytes full200(8, 0);
  for (int i = 0; i < 11; ++i) {
    const Bytes r = Io(0x3E2);
    full200.insert(full200.end(), r.begin(), r.end());
  }
  const Bytes last = Io(0x3E0);
  full200.insert(full200.end(), last.begin(), last.end());
  ASSERT_EQ(full200.size(), 200u);
  Bytes truncated = Allocation({Io(0x3E2), Io(0x3E0)});
  // Cuts into the base of the second record, so that record must not be used although its first
  // bytes are there.
  truncated.resize(truncated.size() - 3);
  Bytes past_end = Allocation({Io(0x3E2), Io(0x3E0)});
  past_end[8 + 16] = 64;  // the second record claims 64 bytes; 16 are there
  // One byte above the limit makes the whole value unused, even though a matching record lies
  // within the first 200 bytes.
  Bytes too_long = full200;
  too_long.push_back(0);

  struct Case {
    const char* what;
    Bytes allocation;
    u32 base, kind;
  };
  // The walk ends at the first controller whose window maps the card. Without one, the answer is
  // what the last usable record left behind. Kind follows every record walked, base just the I/O
  // and memory ones: after a type 4 record the base is still 0x3E2 but the kind is 4.
  const Case cases[] = {
      {"stops at the window that maps the card", Allocation({Io(0x3E2), Io(0x3E0), Io(0x3E4), End()}), 0x3E0, 2},
      {"last record walked when nothing maps", Allocation({Io(0x3E2), Record(4, 11), End()}), 0x3E2, 4},
      {"a block without its identification byte", Allocation({Mem(0xD9000), Mem(0xD8000), End()}), 0xD8000, 1},
      {"a block that cannot be mapped", Allocation({Mem(0xDA000), Io(0x3E2), End()}), 0x3E2, 2},
      {"zero length ends the list", Allocation({Io(0x3E2), End(), Io(0x3E0)}), 0x3E2, 2},
      {"a record running past the data", past_end, 0x3E2, 2},
      {"a truncated value", truncated, 0x3E2, 2},
      {"a record too short for its base", Allocation({Io(0x3E2), Record(2, 0x3E0, 12)}), 0x3E2, 2},
      {"no terminator within 200 bytes", full200, 0x3E0, 2},
      {"longer than 200 bytes", too_long, 0, 0},
      {"header only", Bytes(8, 0), 0, 0},
      {"shorter than the header", Bytes(3, 0), 0, 0},
  };
  for (const Case& c : cases) {
    sim::Host h;
    sim::HostGuard g{h};
    // The refusal belongs to the host, so it has to be repeated for the one made for this case.
    h.refuse_mapping = {0xDA000};
    h.registry.set(sim::kRegDynData, std::string(kDynEnum) + "\\C1", "HardWareKey", sim::RegistryValue::string("X\\Y"));
    h.registry.set(sim::kRegDynData, std::string(kDynEnum) + "\\C1", "Allocation", sim::RegistryValue::binary(c.allocation));
    // Must start at zero, since values without a usable record leave no kind.
    u32 kind = 0;
    EXPECT_EQ(FindControllerBase("X\\Y", &kind, kCard), c.base) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_EQ(h.registry.open_handles(), 0u) << c.what;
  }
}

// Strings that do not end within their buffers and paths that do not fit are never used, and
// the device still takes its slot.
TEST_F(Locate, RegistryStringsThatDoNotFitTheirBuffersAreNotUsed) {
  AddPort(0x3E0, MapsCard(0));
  const Bytes alloc = Allocation({Io(0x3E0), End()});
  // Device 0: its path is 306 characters, too long for the 256-byte path.
  const std::string long_a(200, 'A'), long_b(100, 'B');
  AddDevice("PCMCIA\\" + long_a + "\\" + long_b, "PCMCIA", &alloc);
  AddConfig(long_b, alloc);  // what a path cut to fit might have matched
  // Device 1: exactly 255 characters fits.
  const std::string fit_a(150, 'C'), fit_b(99, 'D');
  // 150 + 1 + 99 + 5 = 255 characters, which fill the 256-byte path together with the terminator.
  AddDevice(fit_a + "\\" + fit_b + "\\0000", "PCMCIA", &alloc);
  // Device 2: its hardware key is 256 characters without a terminator.
  host.registry.set(sim::kRegLocalMachine, "Enum\\E\\0", "Class", sim::RegistryValue::string("PCMCIA"));
  {
    Bytes key(256, 'E');
    const std::string node = std::string(kDynEnum) + "\\Z";
    // The value is given as raw bytes, since the test needs a string stored without a terminator.
    host.registry.set(sim::kRegDynData, node, "HardWareKey", {sim::kRegString, key});
    host.registry.set(sim::kRegDynData, node, "Allocation", sim::RegistryValue::binary(alloc));
  }
  // Not a device: a class of 20 bytes without a terminator names no class, but F is still a class
  // key, so its sub-key is not visited.
  host.registry.set(sim::kRegLocalMachine, "Enum\\F", "Class",
                    {sim::kRegString, Bytes{'P', 'C', 'M', 'C', 'I', 'A', 0x01, 'x', 'x', 'x', 'x', 'x', 'x', 'x',
                                            'x', 'x', 'x', 'x', 'x', 'x'}});
  // If the walk went below F, this would be a fifth device and the count below would be wrong.
  AddDevice("F\\0", "PCMCIA", &alloc);
  // Device 3: a string stored without a terminator still reads as a string.
  host.registry.set(sim::kRegLocalMachine, "Enum\\G\\0", "Class", {sim::kRegString, Bytes{'P', 'C', 'M', 'C', 'I', 'A'}});
  AddConfig("G\\0", alloc);
  // Keys deeper than the walk goes are not visited.
  std::string deep = "H";
  // Puts the class 21 levels below Enum.
  for (int i = 0; i < 20; ++i) deep += "\\L";
  host.registry.set(sim::kRegLocalMachine, "Enum\\" + deep, "Class", sim::RegistryValue::string("PCMCIA"));
  DynamicTreePresent();

  ControllerTable table{};
  ASSERT_TRUE(BuildControllerTable(&table, kControllerSlots, kCard));
  ASSERT_EQ(table.Count, 4u);
  // Devices 0 and 2 keep their slots but have no base, so the order of the others does not shift.
  const u32 bases[] = {0, 0x3E0, 0, 0x3E0};
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(table.Slot[i].Base, bases[i]) << i;
  EXPECT_EQ(table.Slot[0].Kind, 0u);
  EXPECT_EQ(host.registry.open_handles(), 0u);
}

// ---- The socket whose window maps the card ----

TEST_F(Locate, FindCardSocketTakesTheFirstSlotAndWindowThatMapTheCard) {
  AddPort(0x3E0, MapsCard(0, /*enabled=*/false), MapsCard(1));  // only socket 1 window 1 is on
  AddPort(0x3E2, MapsCard(1), MapsCard(0));                      // socket 0 window 1 comes first
  AddPort(0x3E4, MapsCard(0, false), MapsCard(1, false));        // right address, disabled
  sim::PcicConfig other;
  other.index_port = 0x3E6;
  other.identification = 0x90;  // not an 82365
  other.socket[0] = MapsCard(0);
  sim::Pcic82365 foreign{other};
  foreign.attach(platform.io);
  AddBlock(0xD8000, MapsCard(1));
  AddBlock(0xD9000, MapsCard(0, false));  // a controller's block, its window to the card off
  // A memory-mapped slot is read through the linear address in its Mapped field, so both blocks
  // are mapped by hand here.
  const u32 block = _MapPhysToLinear(0xD8000, 4096, 0);
  const u32 off_block = _MapPhysToLinear(0xD9000, 4096, 0);

  struct Case {
    const char* what;
    std::vector<ControllerEntry> slots;
    bool found;
    u8 index, socket;
  };
  // The fields are base, mapped address and kind. An entry of kind 1 with no mapping and an entry
  // of unknown kind 3 both have to be passed over.
  const ControllerEntry s1w1{0x3E0, 0, 2}, s0w1{0x3E2, 0, 2}, disabled{0x3E4, 0, 2}, notid{0x3E6, 0, 2},
      mem{0xD8000, block, 1}, unmapped{0xD8000, 0, 1}, unusable{0x3E2, 0, 3}, mem_off{0xD9000, off_block, 1};
  // Slots are tried first, then sockets, then windows. In "lower slot wins" the entry at index 1
  // is taken for its socket 1, although the one at index 2 would match on socket 0.
  const Case cases[] = {
      {"socket 1 window 1", {s1w1}, true, 0, 1},
      {"socket 0 before socket 1", {s0w1}, true, 0, 0},
      {"lower slot wins", {disabled, s1w1, s0w1}, true, 1, 1},
      {"disabled window", {disabled}, false, 9, 9},
      {"identification refused", {notid}, false, 9, 9},
      {"memory-mapped is socket 0", {unusable, unmapped, mem}, true, 2, 0},
      {"memory-mapped, window off", {mem_off}, false, 9, 9},
  };
  for (const Case& c : cases) {
    ControllerTable t{};
    t.Count = u32(c.slots.size());
    for (std::size_t i = 0; i < c.slots.size(); ++i) t.Slot[i] = c.slots[i];
    // Nine is neither a slot nor a socket, so it shows that a failed search leaves both outputs
    // alone.
    u8 index = 9, socket = 9;
    EXPECT_EQ(FindCardSocket(&t, kCard, &index, &socket), c.found) << c.what;
    EXPECT_EQ(index, c.index) << c.what;
    EXPECT_EQ(socket, c.socket) << c.what;
  }
  // A count above six is taken as six.
  ControllerTable t{};
  t.Count = 0xFFFFFFFF;
  u8 index = 9, socket = 9;
  // The six slots are all zero, so nothing is found, and the search must stop there whatever Count
  // says.
  EXPECT_FALSE(FindCardSocket(&t, kCard, &index, &socket));
}

TEST_F(Locate, LocateControllerSetsCheckFlagsFromFlagsAndTheController) {
  AddPort(0x3E0, {}, MapsCard(1), /*cirrus=*/true);
  struct Case {
    u32 flags;
    u8 result;
    u32 check;
  };
  // Bit 0x004 turns the search on; without it the result is 0xFF and nothing is changed. Bits
  // 0x080 and 0x100 each hold back the check flag of the same value: 0x084 leaves 0x100, and 0x184
  // leaves neither.
  const Case cases[] = {{0x004, 0, 0x180}, {0x084, 0, 0x100}, {0x104, 0, 0x080}, {0x184, 0, 0}, {0x180, 0xFF, 0x5}};
  for (const Case& c : cases) {
    AdapterExtension ext{};
    ext.CommandBlock = kCard;
    // Bits set beforehand must survive, since the new flags are added to them.
    ext.CheckFlags = 0x5;
    ext.ControllerTable.Count = 1;
    ext.ControllerTable.Slot[0] = {0x3E0, 0, kControllerPortMapped};
    // A value no search returns, to show that a failure does not touch the field.
    ext.CardSocket = 7;
    EXPECT_EQ(LocateController(&ext, c.flags), c.result) << std::hex << c.flags;
    EXPECT_EQ(ext.CheckFlags, c.check | 0x5) << std::hex << c.flags;
    EXPECT_EQ(ext.CardSocket, c.result == 0 ? 1 : 7) << std::hex << c.flags;
    if (c.result == 0) {
      EXPECT_EQ(ext.Controller.Base, 0x3E0u);
    }
  }
  // Not Cirrus: no timing bit.
  sim::Platform p;
  sim::PlatformGuard g{p};
  // The index port keeps its default, which must be 0x3E0 for the slot below to reach this
  // controller.
  sim::PcicConfig plain;
  plain.socket[1] = MapsCard(1);
  sim::Pcic82365 intel{plain};
  intel.attach(p.io);
  AdapterExtension ext{};
  ext.CommandBlock = kCard;
  ext.ControllerTable.Count = 1;
  ext.ControllerTable.Slot[0] = {0x3E0, 0, kControllerPortMapped};
  EXPECT_EQ(LocateController(&ext, 0x4), 0);
  // The same flags gave 0x180 on the Cirrus controller; 0x100 depends on that type.
  EXPECT_EQ(ext.CheckFlags, 0x80u);
}

// ---- The string routines ----

TEST(Text, CompareCopyAppendAndUpperCase) {
  EXPECT_EQ(TextCompare("PCMCIA", "PCMCIA"), 0);
  // Capitals sort before small letters, so the comparison does not ignore case.
  EXPECT_LT(TextCompare("PCMCIA", "pcmcia"), 0);
  EXPECT_GT(TextCompare("PCMCIAX", "PCMCIA"), 0);
  // The result is the difference of the first unequal bytes and not just its sign: -128 - 65 =
  // -193.
  EXPECT_EQ(TextCompare("\x80", "A"), -128 - 'A');  // bytes compare as signed
  char buffer[32];
  TextCopy(buffer, "Enum");
  TextAppend(buffer, "\\");
  TextAppend(buffer, "pcmcia\\x{z}\xe1");
  TextToUpper(buffer);
  // Only a to z change. The braces lie just after z in ASCII, and 0xE1 is outside it, so they come
  // through as they were.
  EXPECT_STREQ(buffer, "ENUM\\PCMCIA\\X{Z}\xe1");
}

}  // namespace
