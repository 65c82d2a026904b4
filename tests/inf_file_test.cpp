// The INF reader and installer: what the installer of Windows leaves in the registry for the
// project's WRP2718.INF, and the files it refuses, each with its file and line.
#include <gtest/gtest.h>

#include <string>

#include "sim/host/inf_file.h"

namespace {

// WRP_SOURCE_DIR must be a string literal, since the path is joined to it at compile time.
constexpr const char* kInfFile = WRP_SOURCE_DIR "/platform/win9x/WRP2718.INF";
constexpr const char* kHardwareKey = "Enum\\PCMCIA\\RVQ-WRP2718\\1";

// Returns a marker instead of failing when the value is absent or not a string, so a mismatch
// shows which it was. The last byte, the terminating NUL, is cut off, so the stored data must hold
// at least that byte.
std::string Text(const sim::Registry& r, const std::string& key, const char* name) {
  auto v = r.get(sim::kRegLocalMachine, key, name);
  if (!v) return "<absent>";
  if (v->type != sim::kRegString) return "<type " + std::to_string(v->type) + ">";
  return std::string(v->data.begin(), v->data.end() - 1);
}

TEST(InfInstall, TheShippedInfLeavesTheDriverKeyAndTheDeviceKey) {
  sim::Registry r;
  const sim::InfFile inf = sim::InfFile::read_file(kInfFile);
  // The ID is given in lower case here and in upper case for the second card; both must find the
  // same models line.
  const auto first = sim::install_inf(r, inf, "pcmcia\\rvq-wrp2718", kHardwareKey);
  EXPECT_EQ(first.install_section, "WRP2718.Install");
  EXPECT_EQ(first.files, std::vector<std::string>{"WRP2718.MPD"});
  const std::string soft = std::string(sim::kClassBranch) + "\\SCSIAdapter\\0000";
  EXPECT_EQ(first.software_key, soft);
  EXPECT_EQ(Text(r, soft, "DevLoader"), "*IOS");
  EXPECT_EQ(Text(r, soft, "PortDriver"), "WRP2718.MPD");
  EXPECT_EQ(Text(r, soft, "DontLoadIfConflict"), "Y");
  EXPECT_EQ(Text(r, soft, "DriverDesc"), "WRP2718 ATA/ATAPI PC Card adapter");
  // The port layer looks in this software key first, so a value here, even an empty one, would
  // hide the options stored in the hardware key.
  EXPECT_EQ(Text(r, soft, "AdapterSettings"), "<absent>");
  // The device key points to its driver key by the path below the class branch, not by the full
  // key name.
  EXPECT_EQ(Text(r, kHardwareKey, "Driver"), "SCSIAdapter\\0000");
  EXPECT_EQ(Text(r, kHardwareKey, "Class"), "SCSIAdapter");
  // A second card gets the next driver key.
  EXPECT_EQ(sim::install_inf(r, inf, "PCMCIA\\RVQ-WRP2718", "Enum\\PCMCIA\\RVQ-WRP2718\\2").software_key,
            std::string(sim::kClassBranch) + "\\SCSIAdapter\\0001");
}

// The strings are used before [Strings] defines them, so they cannot be resolved line by line. An
// empty second field in an HKR line means the driver key itself, and Sub a key below it.
TEST(InfInstall, ReadsQuotesCommentsStringsAndValueTypes) {
  const sim::InfFile inf = sim::InfFile::parse(R"([Version]
Signature="$Chicago$"   ; any case
Class=SCSIAdapter
[Manufacturer]
%M%=Models
[Models]
%D%=Go,PCMCIA\X-Y
[Go]
AddReg=Reg
[Reg]
HKR,,Text,,"a, ""quoted"" ;text"
HKR,,Number,0x10001,0x2A
HKR,,Bytes,1,de,ad
HKR,,Text,2,"not written: the value exists"
HKR,Sub,Percent,,100%%
[Strings]
M="Maker"
D="A ""device"""
)",
                                               "t.inf");
  sim::Registry r;
  const auto done = sim::install_inf(r, inf, "PCMCIA\\X-Y", "Enum\\X");
  // Checks two things: the semicolon and commas inside quotes are kept with "" read as one quote,
  // and the later line with flag 2 has not replaced the value.
  EXPECT_EQ(Text(r, done.software_key, "Text"), "a, \"quoted\" ;text");
  // 0x2A is 42, stored as a number because of the flags 0x10001; flag 1 below takes the remaining
  // fields as hex bytes.
  EXPECT_EQ(r.get(sim::kRegLocalMachine, done.software_key, "Number"), sim::RegistryValue::number(42));
  EXPECT_EQ(r.get(sim::kRegLocalMachine, done.software_key, "Bytes"), sim::RegistryValue::binary({0xDE, 0xAD}));
  EXPECT_EQ(Text(r, done.software_key + "\\Sub", "Percent"), "100%");
  // The description comes from the left side of the models line and Mfg from the left side of the
  // [Manufacturer] line, both after string substitution.
  EXPECT_EQ(Text(r, "Enum\\X", "DeviceDesc"), "A \"device\"");
  EXPECT_EQ(Text(r, "Enum\\X", "Mfg"), "Maker");
}

// Holds bare pointers and owns nothing, so the texts must outlive the tests. The name becomes part
// of the test's name and must be unique, with no spaces or punctuation.
struct Refusal {
  const char* name;
  const char* text;
  const char* message;  // what the error must say, file and line first
};
// GoogleTest finds this through the namespace of Refusal, so it has to stay beside the struct;
// without it a failure would print the raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

constexpr const char* kHead = "[Version]\nSignature=$CHICAGO$\nClass=SCSIAdapter\n[Manufacturer]\nM=Models\n";

class InfRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(InfRefusal, NamesTheFileAndLine) {
  const Refusal& c = GetParam();
  // Stays in place if neither step throws, so a text that is wrongly accepted fails the comparison
  // with a readable message.
  std::string message = "(nothing thrown)";
  try {
    sim::Registry r;
    // Parsing and installing share the try block, because a refusal may come from either.
    sim::install_inf(r, sim::InfFile::parse(c.text, "bad.inf"), "PCMCIA\\X-Y", "Enum\\X");
  } catch (const sim::InfError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, c.message);
}

// Static strings keep the c_str() pointers in the parameters valid. Rows are picked by index, so a
// new one belongs at the end.
const std::string kRows[] = {
    std::string(kHead) + "[Models]\nD=Go,PCMCIA\\X-Y\n[Go]\nAddReg=Nope\n",
    std::string(kHead) + "[Models]\nD=Go,PCMCIA\\X-Y\nPCMCIA\\X-Z\n[Go]\n",
    std::string(kHead) + "[Models]\nD=Go,PCMCIA\\X-Y\n[Go]\nCopyFiles=Files\n[Files]\nA.MPD\n[DestinationDirs]\nDefaultDestDir=12\n"
                         "[SourceDisksNames]\n1=Disk\n[SourceDisksFiles]\nB.MPD=1\n",
    std::string(kHead) + "[Models]\nD=Go,PCMCIA\\X-Y\n[Go]\nAddReg=R\n[R]\nHKCU,,V,,x\n",
    std::string(kHead) + "[Models]\nD=Go,PCMCIA\\OTHER\n",
    std::string(kHead) + "[Models]\nD=Go,PCMCIA\\X-Y\n[Go]\nAddReg=R\n[R]\nHKLM,,V,,x\n",
};

INSTANTIATE_TEST_SUITE_P(
    Files, InfRefusal,
    testing::Values(
        Refusal{"MissingSection", kRows[0].c_str(), "bad.inf:9: no section [Nope]"},
        Refusal{"LineWithoutEquals", kRows[1].c_str(), "bad.inf:8: a line without '=' in [Models]"},
        Refusal{"FileNotOnTheDisk", kRows[2].c_str(), "bad.inf:11: A.MPD is not listed in [SourceDisksFiles]"},
        Refusal{"UnknownRoot", kRows[3].c_str(), "bad.inf:11: root key 'HKCU' is not one this installer writes"},
        Refusal{"NotWindows95", "[Version]\nSignature=\"$Windows NT$\"\n", "bad.inf:2: not a Windows 95 INF (Signature is not \"$CHICAGO$\")"},
        Refusal{"NoVersion", "[Strings]\n", "bad.inf: no section [Version]"},
        Refusal{"OpenQuote", "[Version]\nSignature=\"$CHICAGO$\n", "bad.inf:2: a quoted field without its closing quote"},
        Refusal{"OpenHeader", "[Version\n", "bad.inf:1: a section header without ']'"},
        Refusal{"LineBeforeSections", "Signature=$CHICAGO$\n", "bad.inf:1: a line before the first [section]"},
        Refusal{"UnknownDevice", kRows[4].c_str(), "bad.inf: no models line names the hardware ID PCMCIA\\X-Y"},
        Refusal{"NoKeyUnderTheRoot", kRows[5].c_str(), "bad.inf:11: '' is no key this installer can create"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
