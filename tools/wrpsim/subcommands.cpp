/*
 * Turns a parsed command line into what a run needs: a SetupOptions for the machine and a
 * JobOptions for the job, refusing bad input with a UsageError along the way. Two constant tables
 * drive it: kSubcommands says what each subcommand takes and how it runs, and kRules holds the
 * argument checks that depend on its option groups and on the device. SetupFor comes first,
 * because JobFor takes its result, and the effective machine description, to learn the device and
 * to name the machine in messages. JobFor then tests the device, the rules, and the arguments that
 * need parsing or a file read, in that order. Command blocks reach the job through a row's
 * function pointer, either ParseCdbs for raw blocks or Ask for a fixed question.
 */
#include "subcommands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "sim/machine/after_discovery.h"

namespace wrpsim {

namespace {

// A number is decimal, or hexadecimal after 0x: a leading 0 means nothing (036 is thirty-six, as a
// user counting bytes means it), and signs and spaces are no part of it.
std::uint32_t ParseNumber(const std::string& text, const std::string& what, std::uint32_t max) {
  // The size test leaves a bare "0x" to the decimal branch, where the 'x' is refused as a digit.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  std::uint64_t v = 0;
  // Sixteen digits are the most that cannot overflow v: sixteen hex digits fill 64 bits exactly,
  // and sixteen decimal digits stay below 10^16. A longer text is refused even when it is only
  // padded with zeros.
  bool ok = !digits.empty() && digits.size() <= 16;
  for (char c : digits) {
    const bool digit = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    if (!digit) {
      ok = false;
      break;
    }
    // Setting bit 0x20 folds a hex letter to lower case: 'B' (0x42) becomes 'b' (0x62), and 'b' -
    // 'a' + 10 is 11. So "0x1B" goes 1, then 1 * 16 + 11 = 27.
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  // max is a 32-bit value, so whatever passes this test survives the narrowing cast below
  // unchanged.
  if (!ok || v > max)
    throw UsageError(fmt::format("{} \"{}\": expected a decimal number (or 0x and hexadecimal digits) from 0 to {}",
                                 what, text, max));
  return static_cast<std::uint32_t>(v);
}

// Returns the file's bytes, or throws a UsageError that starts with the option's name so the user
// sees which argument is at fault. An empty file is no error here and gives an empty vector; a
// caller that needs data has to test for that, as JobFor does for --input.
std::vector<std::uint8_t> ReadWholeFile(const std::string& option, const std::string& path, std::size_t limit) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw UsageError(fmt::format("{} {}: no such file", option, path));
  if (!std::filesystem::is_regular_file(path, ec)) throw UsageError(fmt::format("{} {}: not a regular file", option, path));
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before the vector is allocated, so an oversized file costs no memory. A
  // file of exactly limit bytes is accepted.
  if (ec || size > limit) throw UsageError(fmt::format("{} {}: {} bytes, more than {}", option, path, size, limit));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data(size);
  // A failed open is caught here too: the stream is then already in a failed state and read()
  // reports it. So is a file that has become shorter since its size was taken.
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size)))
    throw UsageError(fmt::format("{} {}: cannot be read", option, path));
  return data;
}

// Builds one CommandSpec per command argument, in the order given. The --data-out file is read
// once, before the loop, and copied into each command that has no :N suffix of its own. The first
// bad argument throws, so no partial list is returned.
std::vector<CommandSpec> ParseCdbs(const Args& a) {
  std::vector<std::uint8_t> out;
  if (!a.data_out.empty()) out = ReadWholeFile("--data-out", a.data_out, 65536);
  std::vector<CommandSpec> specs;
  for (const std::string& arg : a.cdbs) {
    CommandSpec c;
    // Without a colon find() gives npos, and substr then takes the whole argument.
    std::string hex = arg.substr(0, arg.find(':'));
    std::string digits;
    for (char ch : hex) {
      // Separators are dropped before the digits are paired, so "12 00", "12,00" and "1200" give
      // the same two bytes, and so does "1 2 0 0".
      if (ch == ' ' || ch == ',' || ch == '\t') continue;
      if (!std::isxdigit(static_cast<unsigned char>(ch)))
        throw UsageError(fmt::format("command block \"{}\": '{}' is not a hex digit", arg, ch));
      digits += ch;
    }
    // At least one byte is guaranteed from here on, which the reads of c.cdb[0] below depend on.
    if (digits.size() % 2 || digits.size() < 2 || digits.size() > 32)
      throw UsageError(fmt::format("command block \"{}\": expected 1 to 16 bytes as pairs of hex digits", arg));
    for (std::size_t i = 0; i < digits.size(); i += 2) c.cdb.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    // sg_raw's habit (each byte an argument) gives one-byte blocks: the operation code's group
    // says how long its block is.
    static constexpr std::uint8_t kGroupLength[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    // The top three bits of the operation code are its group: 0x12 >> 5 is 0, so 6 bytes; 0x28 >>
    // 5 is 1, so 10; 0xA8 >> 5 is 5, so 12. A group whose entry is 0 has no length to hold the
    // block to, so any length from 1 to 16 passes. Only shorter blocks are refused; a longer one
    // goes through as typed.
    const std::uint8_t wanted = kGroupLength[c.cdb[0] >> 5];
    if (c.cdb.size() < wanted) {
      throw UsageError(fmt::format("command block \"{}\": {} of the {} bytes operation 0x{:02X} takes; each "
                                   "argument is one whole block: quote it (\"12 00 00 00 24 00\")",
                                   arg, c.cdb.size(), wanted, c.cdb[0]));
    }
    // A :N suffix wins over both --data-in and --data-out for its command. "12 00 00 00 24 00:36"
    // reads 36 bytes, and ":0" makes the command one without data even when --data-out is given. A
    // colon with nothing after it is refused by ParseNumber as having no digits.
    if (arg.find(':') != std::string::npos) {
      c.data_in_length = ParseNumber(arg.substr(arg.find(':') + 1), "data-in length of \"" + arg + "\"", 65536);
      c.direction = c.data_in_length ? sim::DataDirection::In : sim::DataDirection::None;
    } else if (!out.empty()) {
      c.direction = sim::DataDirection::Out;
      c.data_out = out;
    } else if (a.data_in.value_or(0)) {
      c.direction = sim::DataDirection::In;
      c.data_in_length = *a.data_in;
    }
    specs.push_back(std::move(c));
  }
  return specs;
}

// The command blocks of a single question: every question takes the page, which only mode-sense
// lets the user set.
template <Question kQuestion>
std::vector<CommandSpec> Ask(const Args& a) {
  // The maximum of 0x3F keeps the number within a byte, so the cast loses nothing. The question is
  // a template parameter so that each instance is a plain function that fits the commands pointer
  // of a Subcommand row.
  return QuestionCommands(kQuestion, static_cast<std::uint8_t>(ParseNumber(a.page, "mode page", 0x3F)));
}

// Prints one line per .json file in the folder. A description that fails to load does not end the
// list: its line shows "?" as the kind and the reason in place of the name, and the result is
// still 0.
int ListMachines(const Args& a) {
  const std::string folder = a.machines_folder.empty() ? MachinesFolder() : a.machines_folder;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw UsageError(fmt::format("{}: not a folder", folder));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // directory_iterator promises no order, so sorting is what keeps the listing the same from run
  // to run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string kind = "?", name;
    try {
      const sim::MachineDescription d = sim::load_machine_description(f);
      kind = d.device.kind == sim::DeviceKind::Disk    ? "disk"
             : d.device.kind == sim::DeviceKind::Cdrom ? "cdrom"
             : d.device.kind == sim::DeviceKind::Tape  ? "tape"
                                                       : "none";
      name = d.name;
    } catch (const std::exception& e) {
      name = fmt::format("(cannot be loaded: {})", e.what());
    }
    fmt::print("{:<22} {:<6} {}\n", f.filename().string(), kind, name);
  }
  return 0;
}

constexpr unsigned kMachineJob = kMachineOptions | kOutcomeOptions;
// The first row has to stay "read", because DefaultSubcommand() returns row 0. A row whose devices
// are narrower than kOnAnyDevice needs a wrong_device text, since JobFor formats it when the
// device does not match; the nullptr entries are on rows that match any device. Those texts are
// fmt format strings, so a literal brace in one would have to be doubled.
const Subcommand kSubcommands[] = {
    {.name = "read", .help = "read the whole medium, or --lba/--count of it, and check every block",
     .groups = kMachineJob | kTransferOptions | kRangeOptions | kReadOptions, .flags = 0, .kind = JobKind::Read,
     .answer = Answer::Report, .question = {}, .devices = kOnAnyDevice, .wrong_device = nullptr,
     .commands = nullptr, .alone = nullptr},
    {.name = "write", .help = "write a range of a disk through the driver, read it back and verify",
     .groups = kMachineJob | kTransferOptions | kRangeOptions | kWriteOptions, .flags = kWritesMedium,
     .kind = JobKind::Write, .answer = Answer::Report, .question = {}, .devices = kOnDisk,
     .wrong_device = "write needs a disk machine; {where} holds a {device}", .commands = nullptr, .alone = nullptr},
    {.name = "cdb", .help = "send raw command blocks in sequence and show status, sense and data",
     .groups = kMachineJob | kCdbOptions, .flags = 0, .kind = JobKind::Commands, .answer = Answer::Commands,
     .question = {}, .devices = kOnAnyDevice, .wrong_device = nullptr, .commands = ParseCdbs, .alone = nullptr},
    {.name = "inquiry", .help = "INQUIRY: device type, vendor, product, revision", .groups = kMachineJob,
     .flags = 0, .kind = JobKind::Commands, .answer = Answer::Question, .question = Question::Inquiry,
     .devices = kOnAnyDevice, .wrong_device = nullptr, .commands = Ask<Question::Inquiry>, .alone = nullptr},
    {.name = "capacity", .help = "READ CAPACITY: blocks and bytes", .groups = kMachineJob, .flags = kWaitsReady,
     .kind = JobKind::Commands, .answer = Answer::Question, .question = Question::Capacity,
     .devices = kOnAnyDevice & ~kOnTape,
     .wrong_device = "capacity does not apply to a tape ({where}): a tape has no READ CAPACITY",
     .commands = Ask<Question::Capacity>, .alone = nullptr},
    {.name = "toc", .help = "READ TOC of a CD-ROM: its tracks", .groups = kMachineJob, .flags = kWaitsReady,
     .kind = JobKind::Commands, .answer = Answer::Question, .question = Question::Toc, .devices = kOnCdrom,
     .wrong_device = "toc applies to a CD-ROM; {where} holds a {device}", .commands = Ask<Question::Toc>,
     .alone = nullptr},
    {.name = "mode-sense", .help = "MODE SENSE of a page (default 0x3F: every page)",
     .groups = kMachineJob | kPageOptions, .flags = kWaitsReady, .kind = JobKind::Commands,
     .answer = Answer::Question, .question = Question::ModeSense, .devices = kOnAnyDevice, .wrong_device = nullptr,
     .commands = Ask<Question::ModeSense>, .alone = nullptr},
    {.name = "machines", .help = "list the shipped machine descriptions", .groups = kFolderOptions,
     .flags = kNoMachine, .kind = JobKind::Commands, .answer = Answer::Report, .question = {},
     .devices = kOnAnyDevice, .wrong_device = nullptr, .commands = nullptr, .alone = ListMachines},
};

// A check of the command line: it applies to every subcommand that takes one of `groups`, on the
// devices `devices`, and refuses the command line when `refused` says so. The message's {where}
// is the machine, {device} its device's kind, {request_kb} the --request-kb value.
struct ArgumentRule {
  // One bit in common with the subcommand's groups is enough for the rule to apply.
  unsigned groups;
  unsigned devices;
  // Called only once both masks match. It is a plain function pointer, so a rule's lambda cannot
  // capture and must decide from the arguments alone.
  bool (*refused)(const Args& a);
  const char* message;
};
// Checked from top to bottom, and the first refusal is the one the user sees. Optional arguments
// are tested for being given, not for their value, so --count 0 on a tape is refused as well. The
// standard output rule adds up its claimants: --json with --output - makes 2, which is more than
// 1.
const ArgumentRule kRules[] = {
    {kRangeOptions, kOnTape, [](const Args& a) { return a.lba || a.count; },
     "--lba and --count do not apply to a tape, which is read from its beginning to the end of data"},
    {kTransferOptions, kOnCdrom, [](const Args& a) { return a.request_kb % 2 != 0; },
     "--request-kb {request_kb}: a CD-ROM request holds whole 2048-byte blocks: give an even number from 2 to 64"},
    {kWriteOptions, kOnAnyDevice, [](const Args& a) { return !a.input.empty() && a.count.has_value(); },
     "--count follows from the size of --input; give one of them"},
    {kWriteOptions, kOnAnyDevice, [](const Args& a) { return a.input.empty() && !a.count; },
     "write needs --input FILE or --count N"},
    {kCdbOptions, kOnAnyDevice, [](const Args& a) { return a.data_in && !a.data_out.empty(); },
     "--data-in and --data-out cannot both apply: give :N per command"},
    {kOutcomeOptions, kOnAnyDevice,
     [](const Args& a) { return (a.json ? 1 : 0) + (a.json_file == "-" ? 1 : 0) + (a.output == "-" ? 1 : 0) > 1; },
     "only one of --json, --json-file - and --output - can have standard output"},
    {kOutcomeOptions, kOnAnyDevice, [](const Args& a) { return a.trace == "-"; },
     "--trace -: standard output has the report; name a file"},
    {kOutcomeOptions, kOnAnyDevice, [](const Args& a) { return a.timeline == "-"; },
     "--timeline -: standard output has the report; name a file"},
    {kOutcomeOptions, kOnAnyDevice, [](const Args& a) { return a.tuning_svg == "-"; },
     "--tuning-svg -: standard output has the report; name a file"},
};

// Maps a device kind to its bit in the devices masks. A kind without a case of its own counts as a
// CD-ROM, in line with JobFor, which falls back to Cdrom for an unknown kind string.
unsigned DeviceBit(sim::DeviceKind kind) {
  switch (kind) {
    case sim::DeviceKind::Disk: return kOnDisk;
    case sim::DeviceKind::Tape: return kOnTape;
    case sim::DeviceKind::None: return kOnNone;
    default: return kOnCdrom;
  }
}

// --machine NAME: a file by that name, else a shipped description: by its name (cdrom,
// cdrom.json) or by its path in the project (machines/cdrom.json, as the README writes it).
std::string FindMachine(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path given(name);
  // An empty name is passed on as it is, and JobFor later calls it "the default machine". An
  // absolute path is passed on even if nothing is there, as the shipped folder is searched for
  // relative names only.
  if (name.empty() || std::filesystem::exists(given, ec) || given.is_absolute()) return name;
  const std::filesystem::path folder(MachinesFolder());
  // Tried in this order, first match wins. "cdrom" is found by the second candidate, as cdrom.json
  // in the folder; "machines/cdrom.json" by the third, which starts from the folder's parent. Only
  // regular files count, so a directory of the same name does not match.
  for (const std::filesystem::path& shipped : {folder / given, folder / (name + ".json"), folder.parent_path() / given}) {
    if (std::filesystem::is_regular_file(shipped, ec)) return shipped.string();
  }
  throw UsageError(fmt::format("--machine {}: no such file, nor a shipped machine of that name (wrpsim machines "
                               "lists them)", name));
}

// A driver image is a PE file: anything else is named for what it is not before the machine boots.
void CheckDriverImage(const std::string& path) {
  // No --driver was given, so there is no file to look at.
  if (path.empty()) return;
  char magic[2] = {};
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened or is shorter than two bytes fails the read and gets the same
  // message as one with other contents. Only the two signature bytes are looked at, not the rest
  // of the PE format.
  if (!in.read(magic, 2) || magic[0] != 'M' || magic[1] != 'Z')
    throw UsageError(fmt::format("--driver {}: not a driver image: a driver image is a PE file such as "
                                 "build/win9x/WRP2718.MPD, and this file has no MZ header", path));
}

}  // namespace

// The table has static storage, so the span and the reference returned below stay valid for the
// whole run.
std::span<const Subcommand> Subcommands() { return kSubcommands; }
const Subcommand& DefaultSubcommand() { return kSubcommands[0]; }

SetupOptions SetupFor(const Subcommand& sub, const Args& a) {
  // Checked ahead of the machine lookup, so when both arguments are wrong the user hears about the
  // driver first.
  CheckDriverImage(a.driver_file);
  SetupOptions setup;
  // Holds the resolved path from here on, which is the name JobFor puts in its messages.
  setup.machine_file = FindMachine(a.machine_file);
  setup.image = a.image;
  setup.format = a.format;
  setup.blocks = a.blocks;
  setup.options = a.options;
  setup.noint = a.noint;
  setup.adapter = a.adapter;
  setup.driver_file = a.driver_file;
  setup.lun = a.lun;
  setup.image_writable = (sub.flags & kWritesMedium) != 0;
  return setup;
}

// The driver's option words (docs/options.md); anything else is ignored by the driver.
void WarnAboutOptionWords(const std::string& text) {
  std::size_t at = 0;
  // Skips the blanks before a word. After the last word at is npos, a search from there finds
  // nothing, and the loop ends; an empty or blank string never enters it.
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    std::size_t end = text.find_first_of(" \t", at);
    std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    // ASCII lower-casing, so "MMIO" is recognised as "mmio". The warning shows the word in its
    // lower-case form.
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::string key = word.substr(0, word.find('='));
    const bool takes_value = key == "mult" || key == "mmspd";
    const bool known = key == "mmio" || key == "pio16" || key == "pio32" || key == "nomult" || key == "noint" ||
                       key == "burst" || key == "ns" || takes_value;
    // "mult=4" and a bare "mult" both pass; "burst=8" draws the warning although "burst" is known,
    // because only mult and mmspd take a value.
    if (!known || (word.find('=') != std::string::npos && !takes_value)) {
      fmt::print(stderr, "wrpsim: warning: --options: the driver does not know the word \"{}\" and ignores it "
                         "(docs/options.md lists its words)\n", word);
    }
  }
}

JobOptions JobFor(const Subcommand& sub, const Args& a, const SetupOptions& setup, const nlohmann::json& effective) {
  const nlohmann::json& job_device = JobDevice(effective, a.adapter);
  // A device entry without a kind is taken as a CD-ROM.
  const std::string device = job_device.contains("kind") ? job_device["kind"].get<std::string>() : "cdrom";
  const std::string where = setup.machine_file.empty() ? "the default machine" : setup.machine_file;
  JobOptions o;
  o.adapter = a.adapter;
  o.device = device == "disk" ? sim::DeviceKind::Disk : device == "tape" ? sim::DeviceKind::Tape
             : device == "none" ? sim::DeviceKind::None : sim::DeviceKind::Cdrom;
  // Builds the error and leaves the throw to the caller. The message comes from a table at run
  // time, hence fmt::runtime, and a text may use any of the three named arguments or none.
  const auto refuse = [&](const char* message) {
    return UsageError(fmt::format(fmt::runtime(message), fmt::arg("where", where), fmt::arg("device", device),
                                  fmt::arg("request_kb", a.request_kb)));
  };
  const unsigned on = DeviceBit(o.device);
  // The device is tested before the rules, so the wrong device is reported ahead of any complaint
  // about single options.
  if (!(sub.devices & on)) throw refuse(sub.wrong_device);
  for (const ArgumentRule& rule : kRules) {
    if ((rule.groups & sub.groups) && (rule.devices & on) && rule.refused(a)) throw refuse(rule.message);
  }

  o.kind = sub.kind;
  o.lba = a.lba;
  o.count = a.count;
  o.request_bytes = a.request_kb * 1024;
  o.lun = a.lun;
  if (a.timeout) {
    o.srb_timeout_seconds = *a.timeout;
    // The wait for a request is kept at least 30 seconds longer than the SRB timeout, so the
    // request's own timeout can run out first. --timeout 60 asks for 90 seconds; max() means a
    // short timeout never lowers the default wait.
    o.request_timeout = std::max<sim::Nanos>(o.request_timeout, sim::Nanos{*a.timeout + 30} * sim::kSecond);
  }
  o.transfer_mode = sim::transfer_mode_code(a.mode);
  if (!a.input.empty()) {
    // The limit is 256 MiB, or 524288 blocks of 512 bytes.
    o.write_data = ReadWholeFile("--input", a.input, std::size_t{256} << 20);
    // An empty file needs its own test, since 0 % 512 is 0 and would pass as whole blocks.
    if (o.write_data.empty() || o.write_data.size() % 512)
      throw UsageError(fmt::format("--input {}: {} bytes is not a whole number of 512-byte blocks", a.input,
                                   o.write_data.size()));
  }
  // Null for rows that send no command blocks, such as read and write. Parsing can throw and may
  // read the --data-out file, and it happens only after the device and the rules have been
  // accepted.
  if (sub.commands) o.commands = sub.commands(a);
  o.wait_ready = (sub.flags & kWaitsReady) != 0;
  return o;
}

}  // namespace wrpsim
