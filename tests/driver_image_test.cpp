// The shipped image (build/win9x/WRP2718.MPD) on the simulated PC: the main job's outcome and port
// trace equal the native build's access for access; a file the loader must refuse is refused with
// a message that says why, by the image checker too; a fault planted in the image's platform layer
// ends the run with a message that names it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/host/socket_services.h"
#include "sim/image/loaded_driver.h"
#include "sim/machine/machine.h"
#include "sim/machine/tuned_pc.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kImage = WRP_DRIVER_IMAGE_FILE;

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string ReadText(const fs::path& p) {
  const Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

fs::path TempPath(const std::string& name) {
  return fs::temp_directory_path() / ("driver_image_test_" + std::to_string(::getpid()) + "_" + name);
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Where the optional header and the section table of the image lie in the file.
std::size_t OptionalHeader(const Bytes& b) { return U32(b, 0x3C) + 24; }
std::size_t SectionHeader(const Bytes& b, unsigned i) {
  const std::size_t coff = U32(b, 0x3C) + 4;
  return coff + 20 + (b[coff + 16] | b[coff + 17] << 8) + 40 * i;
}
// Data directory i: its address word in the optional header (the size follows it).
std::size_t Directory(const Bytes& b, unsigned i) { return OptionalHeader(b) + 96 + 8 * i; }

// The file offset of an image-relative address.
std::size_t FileOffset(const Bytes& b, std::uint32_t rva) {
  const std::size_t coff = U32(b, 0x3C) + 4;
  const unsigned sections = b[coff + 2] | b[coff + 3] << 8;
  const std::size_t table = coff + 20 + (b[coff + 16] | b[coff + 17] << 8);
  for (unsigned i = 0; i < sections; ++i) {
    const std::size_t h = table + 40 * i;
    const std::uint32_t va = U32(b, h + 12), raw = U32(b, h + 16), at = U32(b, h + 20);
    if (rva >= va && rva - va < raw) return at + (rva - va);
  }
  ADD_FAILURE() << "address " << std::hex << rva << " lies in no section's file data";
  return 0;
}

// Replaces the first occurrence of from (at or after start); fails the test when there is none.
void Patch(Bytes& b, const Bytes& from, const Bytes& to, std::size_t start = 0) {
  auto at = std::search(b.begin() + static_cast<std::ptrdiff_t>(start), b.end(), from.begin(), from.end());
  ASSERT_NE(at, b.end()) << "the image no longer holds the bytes this case patches";
  std::copy(to.begin(), to.end(), at);
}
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// The default tuned PC with a CD-ROM, running the image in file; returns what ended the run.
std::string RunImage(const fs::path& file) {
  sim::MachineConfig config = sim::tuned_pc();
  config.driver_file = file.string();
  try {
    sim::Machine m(config);
    auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}});
    m.insert(std::make_unique<sim::CdromDrive>(m.platform.clock, sim::CdromConfig{}, std::move(disc)));
    auto guard = m.install();
    if (m.load_driver() != 0) return "DriverEntry failed";
    return m.port_driver.faults.empty() ? "" : m.port_driver.faults.front();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string RunPatched(const Bytes& image, const std::string& name) {
  const fs::path file = TempPath(name);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  const std::string outcome = RunImage(file);
  fs::remove(file);
  return outcome;
}

// The image address of the registered HwInitialize (CardInitialize), from a run of the image.
std::uint32_t HwInitializeRva() {
  sim::MachineConfig config = sim::tuned_pc();
  config.driver_file = kImage;
  sim::Machine m(config);
  auto guard = m.install();
  m.load_driver();
  const auto routine = reinterpret_cast<std::uintptr_t>(m.port_driver.registration().HwInitialize);
  return static_cast<std::uint32_t>(routine) - dynamic_cast<sim::LoadedDriver&>(m.driver_code()).image().base();
}

// An outcome document without its real-time figures, which differ from run to run; everything
// else is the same on both builds.
nlohmann::json Outcome(const fs::path& p) {
  nlohmann::json j = nlohmann::json::parse(ReadText(p));
  std::function<void(nlohmann::json&)> drop = [&](nlohmann::json& v) {
    if (!v.is_object() && !v.is_array()) return;
    if (v.is_object())
      for (auto it = v.begin(); it != v.end();) it = it.key().find("real") != std::string::npos ? v.erase(it) : ++it;
    for (auto& x : v) drop(x);
  };
  drop(j);
  return j;
}

// One image, two adapter records and the statics they share inside it: each card's job ends as
// on the native build.
TEST(DriverImage, RunsEachAdapterOfATwoCardMachineAsTheNativeBuildDoes) {
  const fs::path native_json = TempPath("native2.json"), image_json = TempPath("image2.json");
  const std::string machine = std::string(WRP_SOURCE_DIR) + "/machines/two-cards.json";
  const std::vector<std::vector<std::string>> jobs = {
      {"--adapter", "0", "--count", "2000"},
      {"--adapter", "1", "write", "--lba", "4096", "--count", "300"},
      {"--adapter", "1", "--noint", "--count", "2000"},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job[0] + " " + job[1] + " " + job[2]);
    for (const auto& [json_file, driver] : {std::pair{native_json, std::string()}, std::pair{image_json, kImage}}) {
      std::vector<std::string> args = {"-q", "--force", "--machine", machine, "--json-file", json_file.string()};
      if (!driver.empty()) args.insert(args.end(), {"--driver", driver});
      args.insert(args.end(), job.begin(), job.end());
      const test::ProgramResult r = test::RunProgram(WRPSIM_TOOL, args, 280);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const nlohmann::json native = Outcome(native_json), image = Outcome(image_json);
    EXPECT_EQ(native["outcome"], "pass");
    EXPECT_EQ(native["discovery"]["adapters"].size(), 2u);
    EXPECT_EQ(native, image) << nlohmann::json::diff(native, image).dump(1);
  }
  for (const fs::path& p : {native_json, image_json}) fs::remove(p);
}

TEST(DriverImage, RunsTheMainJobAsTheNativeBuildDoesAccessForAccess) {
  const fs::path native_json = TempPath("native.json"), image_json = TempPath("image.json");
  const fs::path native_trace = TempPath("native.trace"), image_trace = TempPath("image.trace");
  // Started with an argument vector; --force, as the second pair of runs writes the same files.
  auto wrpsim = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-q", "--force"});
    const test::ProgramResult r = test::RunProgram(WRPSIM_TOOL, args, 280);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
  };
  ASSERT_TRUE(wrpsim({"--json-file", native_json.string(), "--trace", native_trace.string()}));
  ASSERT_TRUE(wrpsim({"--driver", kImage, "--json-file", image_json.string(), "--trace", image_trace.string()}));
  const nlohmann::json native = Outcome(native_json), image = Outcome(image_json);
  EXPECT_EQ(native["outcome"], "pass");
  EXPECT_EQ(native, image) << nlohmann::json::diff(native, image).dump(1);

  std::ifstream a(native_trace), b(image_trace);
  std::string la, lb;
  unsigned line = 0, lines = 0;
  bool same = true;
  while (std::getline(a, la)) {
    ++line;
    if (!std::getline(b, lb) || la != lb) {
      same = false;
      ADD_FAILURE() << "the traces part at line " << line << ":\n  native: " << la << "\n  image:  " << lb;
      break;
    }
    ++lines;
  }
  EXPECT_TRUE(same && !std::getline(b, lb)) << "the image's trace is longer";
  EXPECT_GT(lines, 1000u);

  // Untraced, the buses move runs at once (the window copy is the image's rep movsd): the outcome,
  // virtual times included, is still the same on both.
  ASSERT_TRUE(wrpsim({"--json-file", native_json.string()}));
  ASSERT_TRUE(wrpsim({"--driver", kImage, "--json-file", image_json.string()}));
  const nlohmann::json native_runs = Outcome(native_json), image_runs = Outcome(image_json);
  EXPECT_EQ(native_runs["outcome"], "pass");
  EXPECT_EQ(native_runs, image_runs) << nlohmann::json::diff(native_runs, image_runs).dump(1);
  for (const fs::path& p : {native_json, image_json, native_trace, image_trace}) fs::remove(p);
}

// Layout faults of the file, planted in the image as built.
// .data laid over .text: its bytes would run as code.
void OverlapDataWithText(Bytes& b) { PutU32(b, SectionHeader(b, 1) + 12, U32(b, SectionHeader(b, 0) + 12)); }
// A page that wraps past 2^32 would patch the start of the image.
void WrapARelocationPage(Bytes& b) { PutU32(b, FileOffset(b, U32(b, Directory(b, 5))), 0xFFFFFFFF); }
// A second descriptor naming the first one's tables, in the place of the null one.
void ShareTheLookupTable(Bytes& b) {
  const std::size_t at = FileOffset(b, U32(b, Directory(b, 1)));
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 20, b.begin() + static_cast<std::ptrdiff_t>(at + 20));
}

// Files the loader refuses, each with the reason in its message.
TEST(DriverImage, TheLoaderRefusesWhatAMiniportCannotBe) {
  const Bytes image = ReadFile(kImage);
  ASSERT_GT(image.size(), 4096u) << kImage << " is missing: build the win9x preset first";
  struct Case {
    const char* name;
    std::function<void(Bytes&)> plant;
    const char* message;
  } const cases[] = {
      {"an import from another module", [](Bytes& b) { Patch(b, Text("SCSIPORT.SYS"), Text("SCSIPORX.SYS")); },
       "from SCSIPORX.SYS: a miniport imports from SCSIPORT.SYS only"},
      {"an import the port layer lacks", [](Bytes& b) { Patch(b, Text("ScsiPortLogError"), Text("ScsiPortLogErrox")); },
       "imports ScsiPortLogErrox from SCSIPORT.SYS, which the port layer does not offer"},
      {"no base relocations", [](Bytes& b) { PutU32(b, OptionalHeader(b) + 96 + 8 * 5, 0); }, "no base relocations"},
      {"no entry point", [](Bytes& b) { PutU32(b, OptionalHeader(b) + 16, 0); }, "no entry point"},
      {"a truncated file", [](Bytes& b) { b.resize(0x100); }, "truncated"},
      {"not a PE file", [](Bytes& b) { b[0] = 'X'; }, "not a PE image"},
      {"overlapping sections", OverlapDataWithText,
       "section .data overlaps section .text (its VirtualAddress 0x1000"},
      {"a section over the headers", [](Bytes& b) { PutU32(b, SectionHeader(b, 0) + 12, 0); },
       "section .text overlaps the headers (its VirtualAddress 0x0"},
      {"a relocation page that wraps", WrapARelocationPage,
       "(VirtualAddress 0xffffffff, offset"},
      {"two modules sharing one lookup table", ShareTheLookupTable,
       "import descriptor 1 (SCSIPORT.SYS) shares its lookup table (OriginalFirstThunk)"},
      {"descriptors past the directory's size", [](Bytes& b) { PutU32(b, Directory(b, 1) + 4, 20); },
       "the import directory ends without its null descriptor (0x14 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = image;
    c.plant(b);
    const std::string outcome = RunPatched(b, "refused.mpd");
    EXPECT_NE(outcome.find(c.message), std::string::npos) << outcome;
    if (std::string(c.name).rfind("an import", 0) != 0) {  // the layout's refusals
      EXPECT_NE(outcome.find("refused.mpd: "), std::string::npos) << "the message names the file: " << outcome;
    }
  }
}

// The image checker reads the file with the loader's reader: a file the loader refuses for its
// layout, wrpimage refuses too, in the same words and naming the file.
TEST(DriverImage, TheImageCheckerRefusesAMalformedFileAsTheLoaderDoes) {
  const Bytes image = ReadFile(kImage);
  ASSERT_GT(image.size(), 4096u) << kImage << " is missing: build the win9x preset first";
  struct Case {
    const char* name;
    void (*plant)(Bytes&);
    const char* message;
  } const cases[] = {
      {"overlapping sections", OverlapDataWithText, "section .data overlaps section .text (its VirtualAddress 0x1000"},
      {"a relocation page that wraps", WrapARelocationPage, "(VirtualAddress 0xffffffff, offset"},
      {"two modules sharing one lookup table", ShareTheLookupTable,
       "import descriptor 1 (SCSIPORT.SYS) shares its lookup table (OriginalFirstThunk)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = image;
    c.plant(b);
    const fs::path file = TempPath("malformed.mpd");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    const test::ProgramResult r = test::RunProgram(WRPIMAGE_TOOL, {"check", file.string()});
    fs::remove(file);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(file.string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(RunPatched(b, "malformed.mpd").find(c.message), std::string::npos);
  }
}

// The process's mapped memory in bytes.
std::uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A refused image leaves nothing mapped: twenty refusals of a 64 MB image keep no memory.
TEST(DriverImage, ARefusedImageLeavesNothingMapped) {
  Bytes b = ReadFile(kImage);
  ASSERT_GT(b.size(), 4096u) << kImage << " is missing: build the win9x preset first";
  PutU32(b, OptionalHeader(b) + 56, 64u << 20);  // SizeOfImage: the most the loader takes
  PutU32(b, OptionalHeader(b) + 16, 0);          // and no entry point, found after the mapping
  const std::uint64_t before = MappedBytes();
  for (int i = 0; i < 20; ++i) {
    try {
      sim::PeImage image(b, "big.mpd");
      ADD_FAILURE() << "the image was taken";
    } catch (const sim::ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("big.mpd: the image has no entry point"), std::string::npos) << e.what();
    }
  }
  EXPECT_LT(static_cast<std::int64_t>(MappedBytes()) - static_cast<std::int64_t>(before), std::int64_t{64} << 20);
}

// Faults planted in the image's platform layer: each ends the run, and the message names it.
TEST(DriverImage, APlantedPlatformFaultEndsTheRunWithAMessageThatNamesIt) {
  const Bytes image = ReadFile(kImage);
  ASSERT_GT(image.size(), 4096u) << kImage << " is missing: build the win9x preset first";
  EXPECT_EQ(RunImage(kImage), "") << "the image as built runs cleanly";
  const std::uint32_t initialize = HwInitializeRva();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> plant;
    std::vector<std::string> message;
  } const cases[] = {
      // CallCardServices loads EBX from the image's ECX slot and ECX from its EBX slot.
      {"swapped registers in the Card Services stub",
       [](Bytes& b) { Patch(b, {0x8b, 0x5d, 0x04, 0x8b, 0x4d, 0x08}, {0x8b, 0x5d, 0x08, 0x8b, 0x4d, 0x04}); },
       {"Card Services: argument EBX = 0x2", "in HwFindAdapter"}},
      // _RegOpenKey's stub asks for service 0x8147 instead of 0x8148.
      {"a wrong service identifier",
       [](Bytes& b) { Patch(b, {0xcd, 0x20, 0x48, 0x81, 0x01, 0x00}, {0xcd, 0x20, 0x47, 0x81, 0x01, 0x00}); },
       {"unknown host service 0x00018147", "in .vxdcall", "instruction bytes [cd 20 47 81 01 00"}},
      // CardInitialize returns as a cdecl routine would, leaving its argument to the port layer.
      {"a registered routine returning as cdecl",
       [&](Bytes& b) { Patch(b, {0xc2, 0x04, 0x00}, {0xc3, 0x90, 0x90}, FileOffset(b, initialize)); },
       {"HwInitialize returned with the stack pointer short by 4 bytes", "calling convention"}},
      // CardInitialize loops on itself for ever: the call's bound ends it, naming the place.
      {"a registered routine that never returns",
       [&](Bytes& b) {
         const std::size_t at = FileOffset(b, initialize);
         b[at] = 0xEB;  // jmp to itself
         b[at + 1] = 0xFE;
       },
       {"HwInitialize does not return", "spinning", fmt::format("planted.mpd {:#x} in .text)", 0x10000 + initialize)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = image;
    c.plant(b);
    const std::string outcome = RunPatched(b, "planted.mpd");
    for (const std::string& part : c.message) EXPECT_NE(outcome.find(part), std::string::npos) << outcome;
  }
}

// The Socket Services entry's page stays reserved once a machine took it: in a process that
// builds machine after machine, nothing else can take the page in between (here the test itself
// tries, as the allocator would), and every machine gets its entry.
TEST(DriverImage, MachineAfterMachineGetsTheServiceEntry) {
  ASSERT_GT(ReadFile(kImage).size(), 4096u) << kImage << " is missing: build the win9x preset first";
  const std::uintptr_t page = sim::SocketServicesConfig{}.entry_point & ~std::uintptr_t{0xFFF};
  std::vector<void*> taken;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RunImage(kImage), "");
    void* p = mmap(reinterpret_cast<void*>(page), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED) taken.push_back(p);
    EXPECT_TRUE(p == MAP_FAILED || reinterpret_cast<std::uintptr_t>(p) != page) << "the page was free between machines";
  }
  for (void* p : taken) munmap(p, 4096);
}

// As Windows' VMM, the host patches each service call on its first execution: the six bytes
// int 20h + identifier become a call (FF 15) or, in the jump form, a jump (FF 25) through the host's
// service table, and only the first execution of each site traps. Unpatched, every call traps and
// the stubs keep their bytes. The driver's outcome is the same either way.
TEST(DriverImage, HostServiceCallsArePatchedOnTheirFirstExecution) {
  struct Run {
    unsigned traps = 0;
    Bytes stubs;
    std::optional<sim::RegistryValue> status;
  };
  auto run = [](bool patch) {
    sim::MachineConfig config = sim::tuned_pc();
    config.driver_file = kImage;
    config.patch_service_calls = patch;
    sim::Machine m(config);
    auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}});
    m.insert(std::make_unique<sim::CdromDrive>(m.platform.clock, sim::CdromConfig{}, std::move(disc)));
    auto& image = dynamic_cast<sim::LoadedDriver&>(m.driver_code());
    Run r;
    auto serve = image.cpu().on_service_call;
    image.cpu().on_service_call = [&](std::uint32_t id) { ++r.traps, serve(id); };
    auto guard = m.install();
    EXPECT_EQ(m.load_driver(), 0u);
    for (const sim::ImageSection& s : image.image().sections())
      if (s.name == ".vxdcall") r.stubs.assign(reinterpret_cast<const std::uint8_t*>(std::uintptr_t{s.start}),
                                               reinterpret_cast<const std::uint8_t*>(std::uintptr_t{s.start}) + 0x47);
    r.status = m.host.registry.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", "Status");
    EXPECT_EQ(m.port_driver.faults, std::vector<std::string>{});
    return r;
  };
  const Run patched = run(true), trapping = run(false);
  ASSERT_EQ(patched.stubs.size(), 0x47u);
  // The registry stubs discovery used (_RegCreateKey at 0x10, _RegSetValueEx at 0x30), and
  // Get_System_Time at 0x40 in the call form.
  for (unsigned at : {0x10u, 0x30u}) EXPECT_EQ(Bytes(&patched.stubs[at], &patched.stubs[at + 2]), (Bytes{0xFF, 0x25})) << at;
  EXPECT_EQ(Bytes(&patched.stubs[0x40], &patched.stubs[0x42]), (Bytes{0xFF, 0x15}));
  for (unsigned at = 0; at <= 0x40; at += 8) EXPECT_EQ(Bytes(&trapping.stubs[at], &trapping.stubs[at + 2]), (Bytes{0xCD, 0x20})) << at;
  // Each site trapped once: at most the ten call sites of the image.
  EXPECT_LE(patched.traps, 10u);
  EXPECT_GT(trapping.traps, 2 * patched.traps);
  ASSERT_TRUE(patched.status.has_value());
  EXPECT_EQ(patched.status, trapping.status);
}

}  // namespace
