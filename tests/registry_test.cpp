// The simulated host's services: the registry behind the VMM calls, its REGEDIT4 text, the system
// time, physical-to-linear mapping and the configuration manager's allocated configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/host/cpu_access.h"
#include "driver/host/host_services.h"
#include "sim/host/host.h"
#include "sim/platform/platform.h"

namespace {

// Drives the host's services through the calls the driver itself makes and compares the answers
// with simulator state that the tests set up directly. The registry calls run against a host put
// in force by a guard, while the REGEDIT4 tests work on sim::Registry objects alone. The service
// calls take no host or platform argument, so a test that uses them sets up its guard first. Each
// guard is declared after the object it refers to and is therefore destroyed before it.
struct Registry : ::testing::Test {
  sim::Host host;
  sim::HostGuard guard{host};
  // Uses EXPECT because gtest's fatal assertions need a void function; a failed open is reported
  // with its path and the caller carries on.
  u32 Open(u32 root, const char* path) {
    u32 h = 0;
    EXPECT_EQ(_RegOpenKey(root, path, &h), ERROR_SUCCESS) << path;
    return h;
  }
};

TEST_F(Registry, KeysAreCreatedOpenedAndEnumeratedInCreationOrder) {
  u32 h = 0;
  // A key that does not exist yet gives error 2, and the failed open must leave no handle behind,
  // since the count of open handles is checked at the end.
  EXPECT_EQ(_RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RVQ", &h), 2u);
  ASSERT_EQ(_RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RVQ\\WRP2718", &h), ERROR_SUCCESS);
  EXPECT_EQ(_RegCloseKey(h), ERROR_SUCCESS);
  for (const char* name : {"Zeta", "alpha", "Mid"}) host.registry.create(HKEY_DYN_DATA, std::string("Config Manager\\Enum\\") + name);

  const u32 e = Open(HKEY_DYN_DATA, "config manager\\ENUM");  // names ignore case
  char name[256];
  std::vector<std::string> seen;
  u32 i = 0;
  // The index is the only cursor: it goes up until the call fails, so i ends at 3 here and the
  // next line can ask for that same index again to see which error ended the loop.
  for (; _RegEnumKey(e, i, name, sizeof name) == ERROR_SUCCESS; ++i) seen.emplace_back(name);
  EXPECT_EQ(seen, (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
  EXPECT_EQ(_RegEnumKey(e, i, name, sizeof name), ERROR_NO_MORE_ITEMS);
  // The fill character shows whether a refused call writes a partial name: with room for 4 bytes
  // the name and its terminator do not fit, and the first byte must still be '#'.
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(_RegEnumKey(e, 0, name, 4), sim::kRegMoreData);  // "Zeta" needs 5 bytes
  EXPECT_EQ(name[0], '#');
  EXPECT_EQ(_RegCloseKey(e), ERROR_SUCCESS);
  // Closing a handle twice is an error and must not disturb the count, which is back to zero once
  // both handles are closed.
  EXPECT_EQ(_RegCloseKey(e), sim::kRegBadHandle);
  EXPECT_EQ(host.registry.open_handles(), 0u);
  // An empty component between two separators makes the path itself invalid, which is told apart
  // from the plain "not found" code 2 above.
  EXPECT_EQ(_RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\RVQ", &h), sim::kRegBadKey);
}

TEST_F(Registry, ValuesOfTheThreeTypesRoundTripAndASmallBufferGetsNothing) {
  u32 h = 0;
  ASSERT_EQ(_RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\RVQ\\WRP2718", &h), ERROR_SUCCESS);
  const u32 number = 0x184;
  const u8 bytes[5] = {1, 0, 0xFF, 0, 7};
  ASSERT_EQ(_RegSetValueEx(h, "Flags", 0, REG_DWORD, reinterpret_cast<const u8*>(&number), 4), ERROR_SUCCESS);
  ASSERT_EQ(_RegSetValueEx(h, "PCIC", 0, REG_BINARY, bytes, 5), ERROR_SUCCESS);
  ASSERT_EQ(_RegSetValueEx(h, "Name", 0, REG_SZ, reinterpret_cast<const u8*>("abc"), 4), ERROR_SUCCESS);
  // Setting a value checks type and size together: type 7 is refused, and a REG_DWORD must bring
  // four bytes, so three are refused.
  EXPECT_EQ(_RegSetValueEx(h, "Odd", 0, 7, bytes, 5), sim::kRegBadParameter);
  EXPECT_EQ(_RegSetValueEx(h, "Short", 0, REG_DWORD, bytes, 3), sim::kRegBadParameter);

  struct Case {
    const char* name;
    u32 type;
    std::vector<u8> data;
  };
  // The queries spell two names in another case than the one they were stored under. The number
  // 0x184 comes back as its little-endian bytes 84 01 00 00.
  const Case cases[] = {{"flags", REG_DWORD, {0x84, 0x01, 0, 0}}, {"PCIC", REG_BINARY, {1, 0, 0xFF, 0, 7}},
                        {"NAME", REG_SZ, {'a', 'b', 'c', 0}}};
  for (const Case& c : cases) {
    u8 buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The size goes in as the room available and comes out as the room needed. Starting one byte
    // short, for example 3 for the DWORD, must give "more data", report 4 and leave the buffer as
    // it was.
    u32 type = 0, size = u32(c.data.size()) - 1;
    EXPECT_EQ(_RegQueryValueEx(h, c.name, nullptr, &type, buffer, &size), sim::kRegMoreData) << c.name;
    EXPECT_EQ(size, c.data.size()) << c.name;
    EXPECT_EQ(buffer[0], 0xEE) << c.name;
    size = sizeof buffer;
    ASSERT_EQ(_RegQueryValueEx(h, c.name, nullptr, &type, buffer, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::vector<u8>(buffer, buffer + size), c.data) << c.name;
    // The byte just past the data must be untouched. The index stays in bounds because the longest
    // value has 5 bytes and the buffer 8.
    EXPECT_EQ(buffer[size], 0xEE) << c.name;
  }
  u32 size = 8;
  u8 buffer[8];
  EXPECT_EQ(_RegQueryValueEx(h, "Missing", nullptr, nullptr, buffer, &size), 2u);
  _RegCloseKey(h);
}

// The text covers a key's unnamed value, escaped quotes and backslashes, a dword, a hex value
// continued on a second line, a typed hex value and an empty one.
TEST(RegistryFile, ImportsEveryValueFormAndExportsTheSameText) {
  const std::string text = R"(REGEDIT4

[HKEY_LOCAL_MACHINE\Enum\PCMCIA\CTLR\0000]
"Class"="PCMCIA"
@="Dual \"Socket\" \\ Controller"

[HKEY_LOCAL_MACHINE\SOFTWARE\RVQ\WRP2718]
"Flags"=dword:00000184
"PCIC"=hex:01,00,00,00,e0,03,00,00,00,00,00,00,02,00,00,00,00,00,00,00,00,00,00,\
  00,00,00,00,00
"Raw"=hex(1):50,43

[HKEY_DYN_DATA\Config Manager\Enum\C29A0000]
"HardWareKey"="PCMCIA\\CTLR\\0000"
"Allocation"=hex:

)";
  sim::Registry r;
  r.import_reg(text);
  EXPECT_EQ(*r.get(sim::kRegLocalMachine, "Enum\\PCMCIA\\CTLR\\0000", ""),
            sim::RegistryValue::string("Dual \"Socket\" \\ Controller"));
  EXPECT_EQ(*r.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", "Flags"), sim::RegistryValue::number(0x184));
  // The continuation joins 23 bytes from the first line and 5 from the second into one value of
  // 28.
  EXPECT_EQ(r.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", "PCIC")->data.size(), 28u);
  // hex(1) keeps the string type but takes the bytes as given, so no terminating zero is added to
  // the two characters.
  EXPECT_EQ(*r.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", "Raw"), (sim::RegistryValue{1, {'P', 'C'}}));
  EXPECT_EQ(*r.get(sim::kRegDynData, "Config Manager\\Enum\\C29A0000", "HardWareKey"),
            sim::RegistryValue::string("PCMCIA\\CTLR\\0000"));
  const std::string exported = r.export_reg();
  // Keys come out with their parents; the values as they were read.
  sim::Registry again;
  again.import_reg(exported);
  // The second export is compared with the first and not with the original text, because exporting
  // adds the parent keys, such as SOFTWARE\RVQ, that the original leaves out.
  EXPECT_EQ(again.export_reg(), exported);
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\RVQ]\n"), std::string::npos);
  EXPECT_NE(exported.find("\"Flags\"=dword:00000184\n"), std::string::npos);
  EXPECT_NE(exported.find("@=\"Dual \\\"Socket\\\" \\\\ Controller\"\n"), std::string::npos);
  EXPECT_NE(exported.find("\"Raw\"=hex(1):50,43\n"), std::string::npos);
}

TEST(RegistryFile, LongValuesWrapAndOddStringsSurviveARoundTrip) {
  sim::Registry r;
  std::vector<u8> big(76);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = u8(i * 7);
  r.set(sim::kRegLocalMachine, "K", "PCIC", sim::RegistryValue::binary(big));
  // These three do not fit the plain quoted or dword form: a string without its terminator, one
  // with a zero inside, and a number of two bytes. Type and bytes must both survive the text.
  r.set(sim::kRegLocalMachine, "K", "NoZero", {sim::kRegString, {'a', 'b'}});
  r.set(sim::kRegLocalMachine, "K", "Inner", {sim::kRegString, {'a', 0, 'b', 0}});
  r.set(sim::kRegLocalMachine, "K", "Word", {sim::kRegNumber, {1, 2}});
  const std::string text = r.export_reg();
  // Measures each line without its newline. The 76-byte value needs well over 200 characters in
  // hex, so it passes only if the export wraps it.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
  sim::Registry back;
  back.import_reg(text);
  for (const char* name : {"PCIC", "NoZero", "Inner", "Word"})
    EXPECT_EQ(back.get(sim::kRegLocalMachine, "K", name), r.get(sim::kRegLocalMachine, "K", name)) << name;
}

TEST(RegistryFile, MalformedTextNamesTheLine) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"[HKEY_LOCAL_MACHINE\\A]\n", "line 1"},
      {"REGEDIT4\n\"A\"=dword:1\n", "line 2"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n", "line 2"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex:1,zz\n", "line 3"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"A\"=dword:123456789\n", "line 3"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"A\"=\"open\n", "line 3"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex:01,\\\n  02,,03\n", "line 3"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "line 2"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex:01,\\\n  02,\\", "line 3"},  // continued past the end
  };
  for (const Case& c : cases) {
    sim::Registry r;
    try {
      r.import_reg(c.text);
      // Reached only when the import returns normally, which means the malformed text was
      // accepted.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

// ---- Time, mapping and the configuration manager ----

struct Memory : sim::BusTarget {
  // Answers with the low byte of the offset, so a value read back shows which address the access
  // reached.
  std::uint32_t bus_read(std::uint32_t offset, unsigned) override { return offset & 0xFF; }
  void bus_write(std::uint32_t, unsigned, std::uint32_t) override {}
};

TEST(HostServices, TimeFollowsTheVirtualClockInMilliseconds) {
  sim::Platform p;
  sim::PlatformGuard g{p};
  // The extra 999 microseconds must be dropped and not rounded up: 2500.999 ms reads as 2500.
  p.clock.advance(2 * sim::kSecond + 500 * sim::kMilli + 999 * sim::kMicro);
  EXPECT_EQ(Get_System_Time(), 2500u);
}

TEST(HostServices, MappingSucceedsOnlyWhereSomethingAnswersAndIsNotRefused) {
  sim::Platform p;
  sim::PlatformGuard g{p};
  sim::Host host;
  sim::HostGuard hg{host};
  Memory window;
  p.memory.map(0xD0000, 0x1000, &window, "window");
  p.memory.map(0xE0000, 0x1000, &window, "refused");
  // The refused address lies in the middle of the second window, so a request that starts at
  // 0xE0000 fails because its range covers 0xE0800.
  host.refuse_mapping = {0xE0800};
  const u32 linear = _MapPhysToLinear(0xD0010, 0x100, 0);
  ASSERT_NE(linear, kMapFailed);
  // The linear address keeps the offset of an unaligned start: 0xD0010 + 5 is offset 0x15 in the
  // window, and the window answers 0x15.
  EXPECT_EQ(CpuReadMemoryByte(linear + 5), 0x15);
  EXPECT_NE(_MapPhysToLinear(0xCF800, 4096, 0), kMapFailed);  // reaches into the window
  EXPECT_EQ(_MapPhysToLinear(0xC0000, 4096, 0), kMapFailed);  // nothing there
  EXPECT_EQ(_MapPhysToLinear(0xE0000, 4096, 0), kMapFailed);  // refused
  // A length of zero fails even at an address where the window answers.
  EXPECT_EQ(_MapPhysToLinear(0xD0000, 0, 0), kMapFailed);
}

TEST(HostServices, TheAllocatedConfigurationListsTheMemoryWindows) {
  sim::HostConfig c;
  // The second number of each node is the result its query gives: 0x100 succeeds with two windows,
  // 0x200 fails with 0x1F.
  c.devnodes = {{0x100, 0, {{0xD0000, 0x1000}, {0xD8000, 0x2000}}}, {0x200, 0x1F, {}}};
  sim::Host host{c};
  sim::HostGuard g{host};
  u8 record[kConfigBufferSize];
  ASSERT_EQ(CM_Get_Alloc_Log_Conf(record, 0x100, 0), 0u);
  // Puts a little-endian 32-bit value together from bytes, as the fields after the 16-bit count
  // start at offset 2 and are not aligned.
  auto word = [&](unsigned at) { return u32(record[at] | record[at + 1] << 8 | record[at + 2] << 16 | record[at + 3] << 24); };
  EXPECT_EQ(record[0] | record[1] << 8, 2);
  EXPECT_EQ(word(2), 0xD0000u);
  EXPECT_EQ(word(6), 0xD8000u);
  // The length of a window lies 36 bytes after its base: bases at 2 and 6, lengths at 38 and 42.
  EXPECT_EQ(word(2 + 36), 0x1000u);
  EXPECT_EQ(word(6 + 36), 0x2000u);
  std::memset(record, 0xAB, sizeof record);
  EXPECT_EQ(CM_Get_Alloc_Log_Conf(record, 0x200, 0), 0x1Fu);
  EXPECT_NE(CM_Get_Alloc_Log_Conf(record, 0x300, 0), 0u);
  // Neither the failing node nor the unknown one 0x300 may change the start of the caller's
  // record.
  EXPECT_EQ(record[0], 0xAB);
}

}  // namespace
