// The wrpsim tool as its users run it: bad arguments and unusable files end with exit 2 and one
// line naming the problem (nothing hangs, nothing partial is left); every shipped machine
// passes; a read saves the image byte for byte; a write changes exactly the sectors written;
// docs/outcome.md and the JSON outcome name the same fields.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTool = WRPSIM_BINARY;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
const fs::path kSource = WRP_SOURCE_DIR;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class WrpsimTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wrpsim_cli_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  test::ProgramResult Run(std::vector<std::string> args) { return test::RunProgram(kTool, args, 240, dir_.string()); }

  // A small ISO 9660 image made by a real mastering tool.
  fs::path MakeIso(const std::string& name) {
    fs::create_directories(dir_ / "iso_content");
    Write(dir_ / "iso_content" / "readme.txt", std::string(5000, 'r'));
    const fs::path iso = dir_ / name;
    const test::ProgramResult r = test::RunProgram(
        "xorriso", {"-as", "mkisofs", "-quiet", "-V", "WRPTEST", "-o", iso.string(), (dir_ / "iso_content").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return iso;
  }

  fs::path dir_;
};

TEST_F(WrpsimTool, BadArgumentsAndUnusableFilesExitTwoWithOneLineAndNoOutput) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  Write(dir_ / "empty.iso", "");
  Write(dir_ / "short.iso", std::string(2047, 's'));
  Write(dir_ / "existing.iso", "keep");
  Write(dir_ / "track.json", R"({"device": {"medium": {"tracks": [{"kind": "data", "sectors": 4294967295}]}}})");
  Write(dir_ / "huge.json", R"({"device": {"timing": {"reset_us": 1e400}}})");
  Write(dir_ / "tape.json", R"({"device": {"kind": "tape", "contents": [6]}})");
  Write(dir_ / "disk.json", R"({"device": {"kind": "disk", "cylinders": 10, "heads": 2, "sectors": 8}})");
  Write(dir_ / "file-disk.json", R"({"device": {"kind": "disk", "medium": {"kind": "file", "path": "disk.img"}}})");
  Write(dir_ / "disk.img", std::string(64 * 512, 'd'));
  fs::create_symlink("existing.iso", dir_ / "link.iso");
  MakeIso("plain.iso");
  fs::remove_all(dir_ / "iso_content");
  fs::create_symlink("nowhere/at/all", dir_ / "dangling");
  const std::string two_cards = (kSource / "machines" / "two-cards.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--request-kb", "66"}, "--request-kb: Value 66 not in range 2 to 64"},
      {{"--request-kb", "3"}, "--request-kb 3: a CD-ROM request holds whole 2048-byte blocks"},
      {{"--image", "missing.iso"}, "missing.iso: No such file or directory"},
      {{"--image", "folder"}, "folder: a folder, not an image file"},
      {{"--image", "fifo"}, "fifo: not a regular file or a block device"},
      {{"--image", "empty.iso"}, "empty.iso: 0 bytes, less than one 2048-byte block: the image is empty"},
      {{"--image", "short.iso"}, "short.iso: 2047 bytes, less than one 2048-byte block"},
      {{"--image", "short.iso", "--blocks", "10"}, "--blocks sets the size of a generated medium"},
      {{"--format", "raw2352"}, "--format applies to an image given with --image"},
      {{"--machine", "track.json"}, "track.json: machine.device.medium.tracks[].sectors: 4294967295 is out of range"},
      {{"--machine", "huge.json"}, "huge.json: "},
      {{"--machine", "fifo"}, "fifo: not a regular file"},
      {{"--machine", "tape.json", "--image", "short.iso"}, "--image does not apply to tape.json"},
      {{"--machine", "tape.json", "read", "--lba", "1"}, "--lba and --count do not apply to a tape"},
      {{"--json-file", "nowhere/outcome.json"}, "--json-file nowhere/outcome.json: the folder nowhere does not exist"},
      {{"--json-file", "folder"}, "--json-file folder: is a folder"},
      {{"read", "--output", "existing.iso"}, "--output existing.iso: already exists (give --force to replace it)"},
      // No output names an input, by whatever name, not even with --force; nor another output.
      {{"--image", "existing.iso", "--trace", "existing.iso", "-f"}, "--trace existing.iso: is the same file as --image existing.iso"},
      {{"--image", "existing.iso", "--json-file", "link.iso", "-f"}, "--json-file link.iso: is the same file as --image"},
      {{"--machine", "disk.json", "--timeline", "disk.json", "-f"}, "is the same file as --machine disk.json"},
      {{"--machine", "file-disk.json", "-o", "./disk.img", "-f"}, "--output ./disk.img: is the same file as the machine's medium"},
      {{"--json-file", "existing.iso"}, "--json-file existing.iso: already exists (give --force to replace it)"},
      {{"--tuning-svg", "dangling"}, "--tuning-svg dangling: already exists"},
      {{"--trace", "run.txt", "--timeline", "./run.txt"}, "--timeline ./run.txt: also named by --trace"},
      {{"read", "--output", "-", "--json"}, "only one of --json, --json-file - and --output - can have standard output"},
      {{"--timeline", "nowhere/run.vcd"}, "--timeline nowhere/run.vcd: the folder nowhere does not exist"},
      {{"--tuning-svg", "folder"}, "--tuning-svg folder: is a folder"},
      {{"inquiry", "--trace", "-"}, "--trace -: standard output has the report; name a file"},
      {{"read", "--lba", "8190", "--count", "5", "--output", "part.iso"},
       "the range of 5 blocks at LBA 8190 is not on the medium: the medium has 8192 blocks (LBA 0 to 8191)"},
      {{"read", "--lba", "9000", "--count", "1"}, "the range of 1 block at LBA 9000"},
      {{"write", "--machine", "disk.json", "--input", "missing.bin"}, "--input missing.bin: no such file"},
      {{"--machine", "short.iso"}, "--machine short.iso: not a machine description: it is not JSON"},
      {{"--machine", "no-such-machine"}, "--machine no-such-machine: no such file, nor a shipped machine of that name"},
      {{"--driver", "short.iso"}, "--driver short.iso: not a driver image"},
      {{"--image", "plain.iso", "--format", "raw2352"}, "--format raw2352 expects raw 2352-byte sectors, and "},
      {{"write", "--count", "1"}, "write needs a disk machine; the default machine holds a cdrom"},
      {{"write", "--machine", "disk.json"}, "write needs --input FILE or --count N"},
      {{"write", "--machine", "disk.json", "--input", "short.iso"}, "2047 bytes is not a whole number of 512-byte blocks"},
      {{"toc", "--machine", "disk.json"}, "toc applies to a CD-ROM; disk.json holds a disk"},
      {{"cdb", "12 zz"}, "command block \"12 zz\": 'z' is not a hex digit"},
      {{"cdb", "120"}, "expected 1 to 16 bytes as pairs of hex digits"},
      {{"cdb", "12", "00", "00", "00", "24", "00"}, "command block \"12\": 1 of the 6 bytes operation 0x12 takes; each "
                                                  "argument is one whole block: quote it"},
      {{"cdb", "12 00 00 00 24"}, "command block \"12 00 00 00 24\": 5 of the 6 bytes"},
      {{"mode-sense", "0x40"}, "mode page \"0x40\": expected a decimal number (or 0x and hexadecimal digits) from 0 to 63"},
      // Sizes are decimal or 0x-prefixed hexadecimal; the message names the argument.
      {{"cdb", "12 00 00 00 24 00:0x"}, "data-in length of \"12 00 00 00 24 00:0x\" \"0x\": expected a decimal number"},
      {{"cdb", "12 00 00 00 24 00:+36"}, "\"+36\": expected a decimal number"},
      {{"frobnicate"}, "frobnicate"},
      // The adapter a job runs on must be one of the machine's cards.
      {{"--adapter", "1"}, "--adapter 1: the default machine has one card, adapter 0"},
      {{"--machine", two_cards, "--adapter", "2"}, "--adapter 2: " + two_cards + " has adapters 0 to 1"},
      {{"--machine", two_cards, "--adapter", "8"}, "--adapter: Value 8 not in range 0 to 7"},
      {{"write", "--machine", two_cards, "--count", "1"}, "write needs a disk machine; " + two_cards + " holds a cdrom"},
      // An option of `wrpsim` alone, given before a subcommand that does not take it, is refused
      // rather than dropped (an empty --output file left behind).
      {{"-o", "copy.bin", "inquiry"}, "--output does not apply to inquiry"},
      {{"--lba", "4", "toc"}, "--lba does not apply to toc"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    const test::ProgramResult r = Run(c.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("wrpsim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before) << "a file was left";
  }
  EXPECT_EQ(Slurp(dir_ / "existing.iso"), "keep");
  EXPECT_EQ(Slurp(dir_ / "disk.img"), std::string(64 * 512, 'd'));
  // A range off the medium is said alone, before any report.
  const test::ProgramResult off = Run({"read", "--lba", "9000", "--count", "1"});
  EXPECT_EQ(off.out, "");
  // --machine finds a shipped machine by its name; the Machine: line names the medium read.
  for (const char* name : {"tape", "machines/tape.json"}) {
    const test::ProgramResult named = Run({"--machine", name, "-q"});
    EXPECT_EQ(named.exit_code, 0) << named.err;
  }
  const test::ProgramResult replaced = Run({"--image", "plain.iso", "-q"});
  EXPECT_NE(replaced.out.find("; medium replaced by --image plain.iso\n"), std::string::npos) << replaced.out;
  // A block device is written only with --force, like any existing file.
  for (const auto& e : fs::directory_iterator("/dev")) {
    std::error_code ec;
    if (!fs::is_block_file(e.path(), ec)) continue;
    fs::create_symlink(e.path(), dir_ / "device-link");
    for (const std::string& target : {e.path().string(), std::string("device-link")}) {
      const test::ProgramResult r = Run({"read", "--blocks", "16", "-o", target});
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_NE(r.err.find(target + ": is a block device (give --force to write it)"), std::string::npos) << r.err;
    }
    break;
  }
}

// wrpbench's bad arguments: one line, exit 2, and an existing chart is not replaced (checked
// before the runs).
TEST_F(WrpsimTool, WrpbenchBadArgumentsExitTwoWithOneLine) {
  Write(dir_ / "chart.svg", "keep");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--mb", "0"}, "--mb: Value 0 not in range 1 to 512"},
      {{"--svg", "chart.svg"}, "--svg chart.svg: already exists (give --force to replace it)"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args[0]);
    const test::ProgramResult r = test::RunProgram(WRPBENCH_BINARY, args, 60, dir_.string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("wrpbench: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(dir_ / "chart.svg"), "keep");

  // The real-time spread says how many runs it has and how far they scatter; wrpsim shows the
  // same unit (MB/s) beside MiB/s.
  const test::ProgramResult bench =
      test::RunProgram(WRPBENCH_BINARY, {"--mb", "1", "--runs", "2", "--modes", "pio16", "--json"}, 120, dir_.string());
  ASSERT_EQ(bench.exit_code, 0) << bench.err;
  const json rate = json::parse(bench.out)["modes"][0]["real_bytes_per_s"];
  EXPECT_EQ(rate["runs"], 2);
  EXPECT_GE(rate["stddev"].get<double>(), 0.0);
  EXPECT_NE(Run({"--blocks", "64", "-q"}).out.find(" MB/s ("), std::string::npos);
}

// Outputs that fail while being written: reported with exit 1, never a crash.
TEST_F(WrpsimTool, WriteFailuresAreReportedWithExitOne) {
  for (const char* option : {"--json-file", "--export-registry", "--trace", "--timeline", "--tuning-svg"}) {
    SCOPED_TRACE(option);
    const test::ProgramResult r = Run({"--blocks", "64", "-q", option, "/dev/full"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("wrpsim: writing /dev/full (") + option + "): "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Outcome:        PASS"), std::string::npos) << "the job itself went on";
  }
  EXPECT_FALSE(fs::exists("/dev/full.gtkw")) << "a device gets no GTKWave layout beside it";
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Outputs get the mode the umask gives; --force replaces a file keeping its mode, and replaces a
// planted symlink itself, never what it points to.
TEST_F(WrpsimTool, OutputsTakeTheUmaskAndNeverWriteThroughASymlink) {
  const mode_t saved = ::umask(027);
  Write(dir_ / "old.json", "old");
  fs::permissions(dir_ / "old.json", fs::perms::owner_read | fs::perms::owner_write);
  Write(dir_ / "victim.txt", "victim");
  fs::create_symlink("victim.txt", dir_ / "planted.json");
  const test::ProgramResult r = Run({"--blocks", "16", "-q", "--json-file", "new.json", "--export-registry", "old.json",
                                     "--tuning-svg", "planted.json", "-f"});
  ::umask(saved);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto mode = [&](const char* name) { return fs::status(dir_ / name).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode("new.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(mode("old.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Slurp(dir_ / "old.json").find("REGEDIT4"), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(dir_ / "planted.json"));
  EXPECT_NE(Slurp(dir_ / "planted.json").find("</svg>"), std::string::npos);
  EXPECT_EQ(Slurp(dir_ / "victim.txt"), "victim");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"new.json", "old.json", "planted.json", "victim.txt"}));
}

// A file that appears at an output's path while the job runs is not replaced: the job says so
// and fails. The trace goes into a FIFO, so that the test knows the job is past its checks.
TEST_F(WrpsimTool, AnOutputThatAppearedDuringTheJobIsNotReplaced) {
  ASSERT_EQ(::mkfifo((dir_ / "trace.fifo").c_str(), 0600), 0);
  const int fifo = ::open((dir_ / "trace.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  auto job = std::async(std::launch::async, [&] {
    return Run({"read", "--blocks", "2000", "-q", "-o", "copy.iso", "--trace", "trace.fifo"});
  });
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fifo, buffer, sizeof buffer)) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Write(dir_ / "copy.iso", "mine");
  ::fcntl(fifo, F_SETFL, 0);
  while (::read(fifo, buffer, sizeof buffer) > 0) {
  }
  ::close(fifo);
  const test::ProgramResult r = job.get();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("wrpsim: writing copy.iso (--output): copy.iso appeared while the job ran; not replaced "
                       "without --force"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir_ / "copy.iso"), "mine");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"copy.iso", "trace.fifo"}));
}

// Ctrl-C or SIGTERM: one line says how far the job got and what is where; nothing hidden stays.
TEST_F(WrpsimTool, AnInterruptedJobSaysHowFarItGotAndLeavesNoTemporary) {
  test::ProgramResult r = test::RunProgram(kTool, {"read", "--blocks", "400000", "-q", "-o", "copy.iso", "--trace", "run.txt"},
                                           240, dir_.string(), SIGINT, 1000);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out, "") << "the line says it all";
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^wrpsim: interrupted after [0-9]+ of 400000 blocks; copy.iso was "
                                                  "not written; the trace so far is in run.txt.partial\n$"))) << r.err;
  EXPECT_EQ(Names(dir_), std::set<std::string>{"run.txt.partial"});
  fs::remove(dir_ / "run.txt.partial");

  Write(dir_ / "disk.json", R"({"device": {"kind": "disk", "cylinders": 200, "heads": 16, "sectors": 63,
          "medium": {"kind": "file", "path": "disk.img", "create_blocks": 201600}}})");
  r = test::RunProgram(kTool, {"write", "--machine", "disk.json", "--count", "201600", "-q", "--trace", "run.txt"}, 240,
                       dir_.string(), SIGTERM, 1000);
  EXPECT_EQ(r.exit_code, 143) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^wrpsim: interrupted after ([0-9]+) of 201600 blocks; .*disk.img "
                                                     "holds the blocks written so far \\(LBA 0 to ([0-9]+)\\), the rest "
                                                     "of the range is as it was; the trace so far is in run.txt.partial\n$")))
      << r.err;
  const std::size_t done = std::stoul(m[1]);
  const std::string image = Slurp(dir_ / "disk.img");
  EXPECT_EQ(image.substr((done - 1) * 512, 22), fmt::format("WRPSIM LBA {:010} ", done - 1));
  EXPECT_EQ(image.substr(done * 512, 512), std::string(512, '\0'));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"disk.img", "disk.json", "run.txt.partial"}));
}

// The pictures and the trace come from any job that boots the machine, each naming that job's
// requests; the timeline in a regular file gets its GTKWave layout beside it.
TEST_F(WrpsimTool, EveryMachineJobWritesTheTraceTimelineAndTuningChart) {
  Write(dir_ / "disk.json", R"({"device": {"kind": "disk", "cylinders": 10, "heads": 2, "sectors": 8}})");
  struct Case {
    std::vector<std::string> args;
    const char* request;  // a request marker the trace must hold
  };
  const Case cases[] = {
      {{"read", "--blocks", "16"}, "==== request READ(10) LBA 0 x 16"},
      {{"write", "--machine", "disk.json", "--count", "16"}, "==== request WRITE(10) LBA 0 x 16"},
      {{"inquiry"}, "==== request INQUIRY"},
      {{"cdb", "25 00 00 00 00 00 00 00 00 00:8"},
       "==== request READ CAPACITY, CDB 25 00 00 00 00 00 00 00 00 00, 8 bytes in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "--trace", "run.txt", "--timeline", "run.vcd", "--tuning-svg", "run.svg"});
    const test::ProgramResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string trace = Slurp(dir_ / "run.txt"), vcd = Slurp(dir_ / "run.vcd"), svg = Slurp(dir_ / "run.svg");
    EXPECT_NE(trace.find("==== discovery (HwFindAdapter) ===="), std::string::npos);
    EXPECT_NE(trace.find(c.request), std::string::npos) << trace.substr(0, 2000);
    EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos);
    EXPECT_NE(vcd.find(" request_op[7] $end"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    if (c.args[0] == "read") {
      EXPECT_NE(r.out.find("Tuning chart:   run.svg"), std::string::npos) << r.out;
    }
    EXPECT_NE(Slurp(dir_ / "run.vcd.gtkw").find("[dumpfile] \"run.vcd\""), std::string::npos);
    EXPECT_NE(Slurp(dir_ / "run.vcd.gtkw.names").find("28 READ(10)"), std::string::npos);
    for (const char* f : {"run.txt", "run.vcd", "run.svg", "run.vcd.gtkw", "run.vcd.gtkw.names"}) fs::remove(dir_ / f);
  }
}

TEST_F(WrpsimTool, EveryShippedMachinePasses) {
  // The machines are run from a copy, so a disk image they create stays out of the source tree.
  for (const auto& e : fs::directory_iterator(kSource / "machines")) {
    if (e.path().extension() == ".json") fs::copy_file(e.path(), dir_ / e.path().filename());
  }
  fs::rename(MakeIso("disc.iso"), dir_ / "disc.iso");  // machines/cdrom-iso.json reads it
  int machines = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() != ".json") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++machines;
    std::vector<std::string> args = {"--machine", e.path().string(), "-q"};
    if (kSanitized && Slurp(e.path()).find(R"("kind": "disk")") != std::string::npos) {
      // Hundreds of MB through the sanitized build take minutes; the same paths run on a part
      // (the whole disk is read in the plain build).
      args.insert(args.begin(), {"read", "--count", "4096"});
    }
    const test::ProgramResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Outcome:        PASS"), std::string::npos) << r.out;
    // The effective machine, printed, is a description the tool takes back unchanged.
    const test::ProgramResult printed = Run({"--machine", e.path().string(), "--print-machine"});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    Write(dir_ / "printed.machine", printed.out);
    EXPECT_EQ(json::parse(Run({"--machine", "printed.machine", "--print-machine"}).out), json::parse(printed.out));
  }
  EXPECT_GE(machines, 10);
}

// --mode mmio where discovery mapped no window: the tool maps the card's window as discovery
// would; a card that has none keeps the tuning's mode and says so (the data path never points
// at a window that is not there).
TEST_F(WrpsimTool, MemoryWindowModeWithoutAMappedWindow) {
  Write(dir_ / "plain.json", R"({"device": {"medium": {"tracks": [{"kind": "data", "sectors": 64}]}}})");
  Write(dir_ / "no-window.json", R"({"card_window": null, "device": {"medium": {"tracks": [{"kind": "data", "sectors": 64}]}}})");
  struct Case {
    const char* machine;
    bool mapped_by_tool;
    const char* used;
  };
  for (const Case& c : {Case{"plain.json", true, "MMIO"}, Case{"no-window.json", false, "PIO32"}}) {
    SCOPED_TRACE(c.machine);
    const test::ProgramResult r = Run({"--machine", c.machine, "--mode", "mmio", "--json", "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["discovery"]["window_mapped_by_tool"], c.mapped_by_tool);
    EXPECT_EQ(j["discovery"]["transfer_mode_used"], c.used);
    EXPECT_EQ(j["medium"]["mismatched_blocks"], 0);
    const std::string notes = j["notes"].dump();
    EXPECT_EQ(notes.find("no memory window") != std::string::npos, !c.mapped_by_tool) << notes;
  }
}

// --blocks makes the generated medium that size on a disk as on a CD-ROM: the disk's geometry is
// fitted to the blocks, not kept from the description (which would reach past them).
TEST_F(WrpsimTool, BlocksSizeTheGeneratedMediumOfEveryDevice) {
  Write(dir_ / "big-disk.json", R"({"device": {"kind": "disk", "cylinders": 1000, "heads": 16, "sectors": 63}})");
  for (const char* machine : {"", "disk.json", "big-disk.json"}) {
    SCOPED_TRACE(machine);
    std::vector<std::string> args = {"--blocks", "100", "-q"};
    if (*machine) args.insert(args.end(), {"--machine", machine});
    const test::ProgramResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("READ CAPACITY:  100 blocks of "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Outcome:        PASS"), std::string::npos) << r.out;
  }
}

TEST_F(WrpsimTool, ReadSavesTheImageByteForByteAndRecognisesIso9660) {
  const fs::path iso = MakeIso("in.iso");
  test::ProgramResult r = Run({"read", "--image", iso.string(), "--output", "out.iso", "--json", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ / "out.iso"), Slurp(iso));
  const json j = json::parse(r.out);
  EXPECT_EQ(j["image"]["iso9660"], true);
  EXPECT_EQ(j["image"]["volume_label"], "WRPTEST");

  // A range, and a file that is no ISO 9660 image and not whole sectors: warned about, still read.
  Write(dir_ / "raw.bin", std::string(3 * 2048 + 100, 'x'));
  r = Run({"read", "--image", "raw.bin", "--lba", "1", "--count", "2", "-o", "part.bin", "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ / "part.bin"), std::string(2 * 2048, 'x'));
  EXPECT_NE(r.err.find("raw.bin is not an ISO 9660 image"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the last 100 bytes are not part of the medium"), std::string::npos) << r.err;

  // A disk image given to a disk machine: the disk takes its size, the copy equals it.
  Write(dir_ / "disk.json", R"({"device": {"kind": "disk"}})");
  std::string disk(2048 * 512, '\0');
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>(i % 251);
  Write(dir_ / "disk.img", disk);
  r = Run({"read", "--machine", "disk.json", "--image", "disk.img", "-o", "copy.img", "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Slurp(dir_ / "copy.img"), disk);

  // Option words the driver does not know are warned about; the job still runs.
  r = Run({"--blocks", "64", "-q", "--options", "pio32 turbo mult=4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("the driver does not know the word \"turbo\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"mult=4\""), std::string::npos) << r.err;
}

TEST_F(WrpsimTool, WriteChangesExactlyTheSectorsWritten) {
  Write(dir_ / "disk.json", R"({"device": {"kind": "disk", "cylinders": 16, "heads": 4, "sectors": 32,
          "medium": {"kind": "file", "path": "disk.img", "create_blocks": 2048}}})");
  std::string image(2048 * 512, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 / 512);
  Write(dir_ / "disk.img", image);
  std::string input(3 * 512, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(0xA0 + i % 13);
  Write(dir_ / "in.bin", input);

  test::ProgramResult r = Run({"write", "--machine", "disk.json", "--lba", "100", "--input", "in.bin", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  image.replace(100 * 512, input.size(), input);
  EXPECT_EQ(Slurp(dir_ / "disk.img"), image);

  // The generated pattern: each block names its own address.
  r = Run({"write", "--machine", "disk.json", "--lba", "2000", "--count", "48", "--request-kb", "8", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string after = Slurp(dir_ / "disk.img");
  EXPECT_EQ(after.substr(0, 2000 * 512), image.substr(0, 2000 * 512));
  EXPECT_EQ(after.substr(2047 * 512, 22), "WRPSIM LBA 0000002047 ");
}

TEST_F(WrpsimTool, CommandsInSequenceShowStatusSenseInWordsAndData) {
  // The power-on unit attention is expected; the second TEST UNIT READY then succeeds.
  test::ProgramResult r = Run({"cdb", "00 00 00 00 00 00", "000000000000", "12 00 00 00 24 00:36"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("UNIT ATTENTION, 29/00 power on, reset, or bus device reset occurred (expected"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Data in: 36 of 36 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TERAVOLK"), std::string::npos) << r.out;
  // sg_raw's sizes, a command's own time-out, and the second unit of a two-unit drive.
  r = Run({"cdb", "-r", "1k", "--timeout", "5", "12 00 00 00 24 00"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Data in: "), std::string::npos) << r.out;
  r = Run({"toc", "--machine", "changer", "--lun", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("track  1  audio  starts at LBA 0, 3000 blocks"), std::string::npos) << r.out;
  // A leading zero is no octal: 036 is 36 bytes, 08 is 8, 0x24 is 36 again.
  for (const char* length : {"036", "0x24"}) {
    r = Run({"cdb", "00 00 00 00 00 00", std::string("12 00 00 00 24 00:") + length});
    EXPECT_NE(r.out.find("Data in: 36 of 36 bytes"), std::string::npos) << length << ": " << r.out;
  }
  r = Run({"cdb", "00 00 00 00 00 00", "12 00 00 00 08 00:08"});
  EXPECT_NE(r.out.find("Data in: 8 of 8 bytes"), std::string::npos) << r.out;
  // The count is what the drive handed over, by every path the data can take: INQUIRY with room
  // for 255 gets the drive's 36, a full READ(10) all of its 2048 (the driver leaves the request's
  // length as given, so that field alone says 255 of 255). A disk's INQUIRY the driver answers.
  struct DataInCase {
    std::vector<std::string> args;
    const char* shown;
    std::uint32_t received;
  };
  const std::string read16 = "28 00 00 00 00 10 00 00 01 00:2048";  // one 2048-byte block at LBA 16
  const char* driver_inquiry = "Data in: answered by the driver, none from the device (255 bytes)";
  const DataInCase data_in[] = {
      {{"--mode", "mmio", "12 00 00 00 ff 00:255"}, "Data in: 36 of 255 bytes", 36},
      {{"--mode", "pio16", "12 00 00 00 ff 00:255"}, "Data in: 36 of 255 bytes", 36},
      {{"--mode", "pio32", "12 00 00 00 ff 00:255"}, "Data in: 36 of 255 bytes", 36},
      {{"--mode", "mmio", "00 00 00 00 00 00", read16}, "Data in: 2048 of 2048 bytes", 2048},
      {{"--mode", "pio32", "00 00 00 00 00 00", read16}, "Data in: 2048 of 2048 bytes", 2048},
      {{"--machine", "disk", "28 00 00 00 00 10 00 00 02 00:1024"}, "Data in: 1024 of 1024 bytes", 1024},
      {{"--machine", "disk", "12 00 00 00 ff 00:255"}, driver_inquiry, 0},
  };
  for (const DataInCase& c : data_in) {
    std::vector<std::string> args = {"cdb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.shown << ": " << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.args.back() << ": " << r.out;
    args.push_back("--json");
    r = Run(args);
    const json out = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(out.is_object() && !out["requests"].empty()) << r.out;
    const json& q = out["requests"].back();
    EXPECT_EQ(q["received"], c.received) << c.shown;
    EXPECT_EQ(q["transferred"], q["data_length"]) << c.shown;
  }
  // An operation the drive does not know: the job ran and found a failure.
  r = Run({"cdb", "--json", "000000000000", "ff 00 00 00 00 00"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const json j = json::parse(r.out);
  const json& last = j["requests"][2];  // [1] is the REQUEST SENSE after the unit attention
  EXPECT_EQ(last["cdb"], "FF 00 00 00 00 00");
  EXPECT_EQ(last["sense_key"], 5);
  EXPECT_EQ(last["asc"], 0x20);
  EXPECT_EQ(last["ascq"], 0);
  EXPECT_EQ(j["failure"].get<std::string>().find("1 of 2 commands did not succeed"), 0u);

  // A question that fails, or finds no device to ask, says so: status, sense in words, outcome.
  const std::string faulty = (kSource / "machines" / "faulty.json").string();
  const std::string empty = (kSource / "machines" / "empty-slot.json").string();
  const std::pair<std::vector<std::string>, const char*> failing[] = {
      {{"mode-sense", "0x05"}, "Sense: ILLEGAL REQUEST, 24/00 invalid field in CDB"},
      {{"toc", "--machine", faulty}, "Sense: MEDIUM ERROR, 11/00 unrecovered read error"},
      {{"inquiry", "--machine", empty}, "Outcome: FAIL: the card's slot is empty"},
      {{"capacity", "--machine", empty}, "Outcome: FAIL: the card's slot is empty"},
      {{"cdb", "--machine", empty, "00 00 00 00 00 00"}, "Outcome: FAIL: the card's slot is empty"},
  };
  for (const auto& [args, says] : failing) {
    SCOPED_TRACE(args[0]);
    r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Outcome: FAIL: "), std::string::npos) << r.out;
  }
}

// Every field of the outcome as dotted paths ("requests[].lba"); the tuning's trial times are a
// map of the driver's value names.
void Paths(const json& j, const std::string& at, std::set<std::string>& out) {
  if (at == "tuning.trial_ms" || !(j.is_object() || (j.is_array() && !j.empty() && j[0].is_object()))) {
    out.insert(at);
    return;
  }
  if (j.is_array()) {
    for (const json& item : j) Paths(item, at + "[]", out);
    return;
  }
  for (auto it = j.begin(); it != j.end(); ++it) Paths(it.value(), at.empty() ? it.key() : at + "." + it.key(), out);
}

TEST_F(WrpsimTool, OutcomeDocumentAndJsonNameTheSameFields) {
  std::set<std::string> present;
  const fs::path iso = MakeIso("in.iso");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "--blocks", "64"},
                                               std::vector<std::string>{"--json", "--image", iso.string()}}) {
    const test::ProgramResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Paths(json::parse(r.out), "", present);
  }
  // Parents of documented paths are objects, not leaves: the document lists leaves and objects.
  std::set<std::string> documented;
  const std::regex row(R"(^\| `([a-z0-9_.\[\]]+)` \|)");
  std::istringstream doc(Slurp(kSource / "docs" / "outcome.md"));
  for (std::string line; std::getline(doc, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) documented.insert(m[1]);
  }
  for (const std::string& p : present) EXPECT_TRUE(documented.count(p)) << "not documented: " << p;
  for (const std::string& d : documented) {
    bool seen = present.count(d) != 0;
    for (const std::string& p : present) seen = seen || p.rfind(d + ".", 0) == 0 || p.rfind(d + "[].", 0) == 0;
    EXPECT_TRUE(seen) << "documented but absent: " << d;
  }
}

}  // namespace
