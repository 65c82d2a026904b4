// wrpsim: boots the simulated PC with the driver loaded and, through it, reads the medium (the
// default job), writes a disk range, sends raw command blocks or asks one common question.
// See README.md, "The wrpsim tool"; the JSON outcome is described in docs/outcome.md.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "cli.h"
#include "job.h"
#include "machine_setup.h"
#include "tools/common/output_file.h"
#include "questions.h"
#include "report.h"
#include "timeline_writer.h"
#include "trace_writer.h"
#include "tuning_chart.h"
#include "tuning_report.h"

namespace wrpsim {
namespace {

using wrptools::InputFiles;
using wrptools::OutputFile;
using wrptools::RemoveTemporariesOnSignal;

// The signal that asked the job to stop (SIGINT, SIGTERM), or 0. A second one ends the program
// at once, removing any named temporary first.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int signal) {
  if (stop_signal != 0) {
    RemoveTemporariesOnSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  stop_signal = signal;
}

// What an interrupted job did and left, said in one line.
std::string InterruptedLine(const JobOptions& o, const JobResult& result, const Setup& built, const OutputFile& output,
                            const std::string& trace, const std::string& timeline) {
  std::string line = result.failure;
  const MediumInfo& m = result.medium;
  if (o.kind == JobKind::Write) {
    const std::string medium = built.image ? built.image->path : "the disk";
    line += m.done_blocks == 0 ? fmt::format("; nothing was written to {}", medium)
                               : fmt::format("; {} holds the blocks written so far (LBA {} to {}), the rest of the "
                                             "range is as it was", medium, m.first_lba, m.first_lba + m.done_blocks - 1);
  }
  if (output.is_open() && !output.direct()) line += fmt::format("; {} was not written", output.path());
  if (!trace.empty()) line += fmt::format("; the trace so far is in {}", trace);
  if (!timeline.empty()) line += fmt::format("; the timeline so far is in {}", timeline);
  return line;
}

constexpr const char* kVersion = "wrpsim 1.0 (WRP2718 driver on the simulated PC; outcome schema 1)";

struct Subcommand {
  const char* name;
  const char* help;
  unsigned groups;
};

constexpr unsigned kMachineJob = kMachineOptions | kOutcomeOptions;
const Subcommand kSubcommands[] = {
    {"read", "read the whole medium, or --lba/--count of it, and check every block", kMachineJob | kTransferOptions | kRangeOptions | kReadOptions},
    {"write", "write a range of a disk through the driver, read it back and verify", kMachineJob | kTransferOptions | kRangeOptions | kWriteOptions},
    {"cdb", "send raw command blocks in sequence and show status, sense and data", kMachineJob | kCdbOptions},
    {"inquiry", "INQUIRY: device type, vendor, product, revision", kMachineJob},
    {"capacity", "READ CAPACITY: blocks and bytes", kMachineJob},
    {"toc", "READ TOC of a CD-ROM: its tracks", kMachineJob},
    {"mode-sense", "MODE SENSE of a page (default 0x3F: every page)", kMachineJob | kPageOptions},
    {"machines", "list the shipped machine descriptions", kFolderOptions},
};

// The driver's option words (docs/options.md); anything else is ignored by the driver.
void WarnAboutOptionWords(const std::string& text) {
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    std::size_t end = text.find_first_of(" \t", at);
    std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::string key = word.substr(0, word.find('='));
    const bool takes_value = key == "mult" || key == "mmspd";
    const bool known = key == "mmio" || key == "pio16" || key == "pio32" || key == "nomult" || key == "noint" ||
                       key == "burst" || key == "ns" || takes_value;
    if (!known || (word.find('=') != std::string::npos && !takes_value)) {
      fmt::print(stderr, "wrpsim: warning: --options: the driver does not know the word \"{}\" and ignores it "
                         "(docs/options.md lists its words)\n", word);
    }
  }
}

// A number is decimal, or hexadecimal after 0x: a leading 0 means nothing (036 is thirty-six, as a
// user counting bytes means it), and signs and spaces are no part of it.
std::uint32_t ParseNumber(const std::string& text, const std::string& what, std::uint32_t max) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  std::uint64_t v = 0;
  bool ok = !digits.empty() && digits.size() <= 16;
  for (char c : digits) {
    const bool digit = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    if (!digit) {
      ok = false;
      break;
    }
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  if (!ok || v > max)
    throw UsageError(fmt::format("{} \"{}\": expected a decimal number (or 0x and hexadecimal digits) from 0 to {}",
                                 what, text, max));
  return static_cast<std::uint32_t>(v);
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& option, const std::string& path, std::size_t limit) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw UsageError(fmt::format("{} {}: no such file", option, path));
  if (!std::filesystem::is_regular_file(path, ec)) throw UsageError(fmt::format("{} {}: not a regular file", option, path));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > limit) throw UsageError(fmt::format("{} {}: {} bytes, more than {}", option, path, size, limit));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data(size);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size)))
    throw UsageError(fmt::format("{} {}: cannot be read", option, path));
  return data;
}

std::vector<CommandSpec> ParseCdbs(const Args& a) {
  if (a.data_in && !a.data_out.empty()) throw UsageError("--data-in and --data-out cannot both apply: give :N per command");
  std::vector<std::uint8_t> out;
  if (!a.data_out.empty()) out = ReadWholeFile("--data-out", a.data_out, 65536);
  std::vector<CommandSpec> specs;
  for (const std::string& arg : a.cdbs) {
    CommandSpec c;
    std::string hex = arg.substr(0, arg.find(':'));
    std::string digits;
    for (char ch : hex) {
      if (ch == ' ' || ch == ',' || ch == '\t') continue;
      if (!std::isxdigit(static_cast<unsigned char>(ch)))
        throw UsageError(fmt::format("command block \"{}\": '{}' is not a hex digit", arg, ch));
      digits += ch;
    }
    if (digits.size() % 2 || digits.size() < 2 || digits.size() > 32)
      throw UsageError(fmt::format("command block \"{}\": expected 1 to 16 bytes as pairs of hex digits", arg));
    for (std::size_t i = 0; i < digits.size(); i += 2) c.cdb.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    // sg_raw's habit (each byte an argument) gives one-byte blocks: the operation code's group
    // says how long its block is.
    static constexpr std::uint8_t kGroupLength[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    const std::uint8_t wanted = kGroupLength[c.cdb[0] >> 5];
    if (c.cdb.size() < wanted) {
      throw UsageError(fmt::format("command block \"{}\": {} of the {} bytes operation 0x{:02X} takes; each "
                                   "argument is one whole block: quote it (\"12 00 00 00 24 00\")",
                                   arg, c.cdb.size(), wanted, c.cdb[0]));
    }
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

int ListMachines(const Args& a) {
  const std::string folder = a.machines_folder.empty() ? MachinesFolder() : a.machines_folder;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw UsageError(fmt::format("{}: not a folder", folder));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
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

// --machine NAME: a file by that name, else a shipped description: by its name (cdrom,
// cdrom.json) or by its path in the project (machines/cdrom.json, as the README writes it).
std::string FindMachine(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path given(name);
  if (name.empty() || std::filesystem::exists(given, ec) || given.is_absolute()) return name;
  const std::filesystem::path folder(MachinesFolder());
  for (const std::filesystem::path& shipped : {folder / given, folder / (name + ".json"), folder.parent_path() / given}) {
    if (std::filesystem::is_regular_file(shipped, ec)) return shipped.string();
  }
  throw UsageError(fmt::format("--machine {}: no such file, nor a shipped machine of that name (wrpsim machines "
                               "lists them)", name));
}

// A driver image is a PE file: anything else is named for what it is not before the machine boots.
void CheckDriverImage(const std::string& path) {
  if (path.empty()) return;
  char magic[2] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(magic, 2) || magic[0] != 'M' || magic[1] != 'Z')
    throw UsageError(fmt::format("--driver {}: not a driver image: a driver image is a PE file such as "
                                 "build/win9x/WRP2718.MPD, and this file has no MZ header", path));
}

int Run(const std::string& job, const Args& a) {
  if (job == "machines") return ListMachines(a);
  CheckDriverImage(a.driver_file);
  SetupOptions setup;
  setup.machine_file = FindMachine(a.machine_file);
  setup.image = a.image;
  setup.format = a.format;
  setup.blocks = a.blocks;
  setup.options = a.options;
  setup.noint = a.noint;
  setup.driver_file = a.driver_file;
  setup.lun = a.lun;
  setup.image_writable = job == "write";
  if (a.print_machine) {
    fmt::print("{}\n", EffectiveDescription(setup).dump(2));
    return 0;
  }
  if (a.options) WarnAboutOptionWords(*a.options);

  // Everything the command line asks for is checked before the machine boots.
  const nlohmann::json effective = EffectiveDescription(setup);
  const std::string device = effective.contains("device") && effective["device"].contains("kind")
                                 ? effective["device"]["kind"].get<std::string>()
                                 : "cdrom";
  const std::string where = setup.machine_file.empty() ? "the default machine" : setup.machine_file;
  JobOptions o;
  o.device = device == "disk" ? sim::DeviceKind::Disk : device == "tape" ? sim::DeviceKind::Tape
             : device == "none" ? sim::DeviceKind::None : sim::DeviceKind::Cdrom;
  if (job == "write" && o.device != sim::DeviceKind::Disk)
    throw UsageError(fmt::format("write needs a disk machine; {} holds a {}", where, device));
  if (job == "toc" && o.device != sim::DeviceKind::Cdrom)
    throw UsageError(fmt::format("toc applies to a CD-ROM; {} holds a {}", where, device));
  if (job == "capacity" && o.device == sim::DeviceKind::Tape)
    throw UsageError(fmt::format("capacity does not apply to a tape ({}): a tape has no READ CAPACITY", where));
  if (o.device == sim::DeviceKind::Tape && (a.lba || a.count))
    throw UsageError("--lba and --count do not apply to a tape, which is read from its beginning to the end of data");
  if (o.device == sim::DeviceKind::Cdrom && a.request_kb % 2)
    throw UsageError(fmt::format("--request-kb {}: a CD-ROM request holds whole 2048-byte blocks: give an even "
                                 "number from 2 to 64", a.request_kb));
  if (job == "write" && !a.input.empty() && a.count)
    throw UsageError("--count follows from the size of --input; give one of them");
  if (job == "write" && a.input.empty() && !a.count) throw UsageError("write needs --input FILE or --count N");
  o.kind = job == "write" ? JobKind::Write : job == "read" ? JobKind::Read : JobKind::Commands;
  o.lba = a.lba;
  o.count = a.count;
  o.request_bytes = a.request_kb * 1024;
  o.lun = a.lun;
  if (a.timeout) {
    o.srb_timeout_seconds = *a.timeout;
    o.request_timeout = std::max<sim::Nanos>(o.request_timeout, sim::Nanos{*a.timeout + 30} * sim::kSecond);
  }
  if (a.mode == "pio16") o.transfer_mode = 0;
  if (a.mode == "pio32") o.transfer_mode = 1;
  if (a.mode == "mmio") o.transfer_mode = 2;
  if (!a.input.empty()) {
    o.write_data = ReadWholeFile("--input", a.input, std::size_t{256} << 20);
    if (o.write_data.empty() || o.write_data.size() % 512)
      throw UsageError(fmt::format("--input {}: {} bytes is not a whole number of 512-byte blocks", a.input,
                                   o.write_data.size()));
  }
  std::optional<Question> question;
  if (job == "inquiry") question = Question::Inquiry;
  if (job == "capacity") question = Question::Capacity;
  if (job == "toc") question = Question::Toc;
  if (job == "mode-sense") question = Question::ModeSense;
  if (question) {
    const std::uint32_t page = ParseNumber(a.page, "mode page", 0x3F);
    o.commands = QuestionCommands(*question, static_cast<std::uint8_t>(page));
    o.wait_ready = *question != Question::Inquiry;
  }
  if (job == "cdb") o.commands = ParseCdbs(a);

  if ((a.json ? 1 : 0) + (a.json_file == "-" ? 1 : 0) + (a.output == "-" ? 1 : 0) > 1)
    throw UsageError("only one of --json, --json-file - and --output - can have standard output");
  for (const auto& [option, path] : {std::pair{"--trace", a.trace}, std::pair{"--timeline", a.timeline},
                                     std::pair{"--tuning-svg", a.tuning_svg}}) {
    if (path == "-") throw UsageError(fmt::format("{} -: standard output has the report; name a file", option));
  }
  // No output may name an input (whatever the spelling) or another output.
  InputFiles inputs;
  inputs.add("--machine", setup.machine_file);
  inputs.add("--image", a.image);
  inputs.add("--input", a.input);
  inputs.add("--driver", a.driver_file);
  inputs.add("--data-out", a.data_out);
  if (effective.contains("device")) {
    for (const char* m : {"medium", "second_medium"}) {
      const nlohmann::json& d = effective["device"];
      if (d.contains(m) && d[m].contains("path") && d[m]["path"].is_string())
        inputs.add(fmt::format("the machine's {}", m == std::string("medium") ? "medium" : "second medium"),
                   d[m]["path"].get<std::string>());
    }
  }
  const std::string layout_path = a.timeline + ".gtkw", names_path = layout_path + ".names";
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& [option, path] : {std::pair{"--output", a.output}, std::pair{"--json-file", a.json_file},
                                     std::pair{"--export-registry", a.export_registry}, std::pair{"--trace", a.trace},
                                     std::pair{"--timeline", a.timeline}, std::pair{"--tuning-svg", a.tuning_svg}}) {
    if (path.empty() || path == "-") continue;
    std::error_code ec;
    const std::string canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec).string();
    for (const auto& [other, other_path] : named) {
      if (other_path == canonical) throw UsageError(fmt::format("{} {}: also named by {}", option, path, other));
    }
    named.emplace_back(option, canonical);
  }
  OutputFile output, json_file, registry, trace_file, timeline_file, tuning_svg, layout, names;
  if (!a.output.empty()) output = OutputFile("--output", a.output, a.force, inputs);
  if (!a.json_file.empty()) json_file = OutputFile("--json-file", a.json_file, a.force, inputs);
  if (!a.export_registry.empty()) registry = OutputFile("--export-registry", a.export_registry, a.force, inputs);
  if (!a.trace.empty()) trace_file = OutputFile("--trace", a.trace, a.force, inputs);
  if (!a.timeline.empty()) timeline_file = OutputFile("--timeline", a.timeline, a.force, inputs);
  if (!a.tuning_svg.empty()) tuning_svg = OutputFile("--tuning-svg", a.tuning_svg, a.force, inputs);
  // A timeline in a regular file gets its GTKWave layout beside it; a device or a FIFO does not.
  const bool layout_beside = timeline_file.is_open() && !timeline_file.direct();
  if (layout_beside) layout = OutputFile("--timeline", layout_path, a.force, inputs);
  if (layout_beside) names = OutputFile("--timeline", names_path, a.force, inputs);
  Setup built = BuildMachine(setup);
  for (const std::string& w : built.warnings) fmt::print(stderr, "wrpsim: warning: {}\n", w);
  std::FILE* report_out = output.to_stdout() ? stderr : stdout;  // the data takes standard output

  // Nothing is recorded: the writers are told each access as it happens.
  built.machine->platform.recorder.enabled = false;
  std::unique_ptr<TraceWriter> trace;
  if (trace_file.is_open()) trace = std::make_unique<TraceWriter>(trace_file.fd(), built.machine->platform);
  std::unique_ptr<TimelineWriter> timeline;
  if (timeline_file.is_open()) timeline = std::make_unique<TimelineWriter>(timeline_file.fd(), built.machine->platform);
  // The trials are watched during discovery only, so the job's runs go in bulk again after it.
  TrialLog trials(built.machine->timing);
  if (tuning_svg.is_open()) built.machine->platform.watch(trials);
  struct Unwatch {
    sim::Platform& platform;
    sim::RunObserver& observer;
    ~Unwatch() { platform.unwatch(observer); }
  } unwatch_trials{built.machine->platform, trials};  // also when the job ends in an exception
  o.interrupted = &stop_signal;
  o.progress = !a.quiet && !a.json && isatty(STDERR_FILENO);
  o.keep_every_request = a.json || !a.json_file.empty();
  if (output.is_open() && o.kind == JobKind::Read) {
    o.output = [&](const std::uint8_t* p, std::size_t n) { return output.write(p, n); };
  }

  TuningReport tuning;
  const auto started = std::chrono::steady_clock::now();
  o.after_discovery = [&](sim::Machine& m) {
    tuning = ReadTuningReport(m);
    tuning.discovery_real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tuning.discovery_virtual_ns = m.platform.clock.now();
    if (tuning_svg.is_open()) m.platform.unwatch(trials);
  };

  JobResult result = RunJob(*built.machine, o, built.oracle);
  // The tuning is shown once the job is known to be one the medium allows (a range off the
  // medium is said alone).
  if (!result.bad_argument && !result.interrupted && !a.json && !question && job != "cdb")
    PrintTuningReport(report_out, tuning);
  std::vector<std::string> write_errors;
  // A writer that failed during the run (a full disk) says so here; the job itself went on. The
  // trace and the timeline of a job that did not pass are kept for study under FILE.partial.
  auto finish = [&](auto& writer, OutputFile& file, const char* option, std::string& shown) {
    if (!writer) return;
    try {
      writer->flush();
    } catch (const std::exception& e) {
      write_errors.push_back(fmt::format("writing {} ({}): {}", file.path(), option, e.what()));
      file.discard();
      return;
    }
    shown = file.path();
    if (result.passed() || file.direct()) {
      if (!file.commit()) write_errors.push_back(file.error());
    } else {
      shown = file.keep_partial();
      if (shown.empty()) write_errors.push_back(file.error());
    }
  };
  std::string trace_shown, timeline_shown;
  finish(trace, trace_file, "--trace", trace_shown);
  finish(timeline, timeline_file, "--timeline", timeline_shown);
  if (result.interrupted) {
    fmt::print(stderr, "wrpsim: {}\n", InterruptedLine(o, result, built, output, trace_shown, timeline_shown));
    return 128 + stop_signal;  // every other output is dropped as the objects go
  }
  if (!result.passed()) {  // the layout names the complete timeline only
    layout.discard();
    names.discard();
  }
  if (layout.is_open() && !(layout.write(TimelineWriter::GtkwaveLayout(a.timeline, names_path)) && layout.commit()))
    write_errors.push_back(layout.error());
  if (names.is_open() && !(names.write(TimelineWriter::CommandNames()) && names.commit()))
    write_errors.push_back(names.error());
  bool tuning_written = false;
  if (tuning_svg.is_open()) {
    tuning_written = tuning_svg.write(charts::RenderSvg(TuningChart(trials.trials(), tuning))) && tuning_svg.commit();
    if (!tuning_written) write_errors.push_back(tuning_svg.error());
  }
  if (job == "cdb" && output.is_open()) {
    for (const RequestRecord& q : result.requests) output.write(q.data.data(), q.data.size());
  }
  if (result.bad_argument) {
    output.discard();
    throw UsageError(result.failure);
  }
  const ReportContext context{job, &built};
  // The outcome document lists every request: built only when asked for, so that a long read's
  // memory does not grow with its number of requests.
  nlohmann::json report;
  if (a.json || json_file.is_open()) {
    report = ReportJson(context, result);
    report["tuning"] = TuningJson(tuning);
  }
  if (a.json) {
    fmt::print("{}\n", report.dump(2));
  } else if (question) {
    if (!PrintAnswer(report_out, *question, result)) PrintCommandResults(report_out, context, result, false);
  } else if (job == "cdb") {
    PrintCommandResults(report_out, context, result, !output.is_open());
  } else {
    PrintReport(report_out, context, result);
    if (!trace_shown.empty()) fmt::print(report_out, "Trace:          {} ({} lines)\n", trace_shown, trace->lines());
    if (!timeline_shown.empty()) {
      fmt::print(report_out, "Timeline:       {} ({} changes){}\n", timeline_shown, timeline->changes(),
                 layout_beside && result.passed() ? "; GTKWave layout " + layout_path : "");
    }
    if (tuning_written) fmt::print(report_out, "Tuning chart:   {}\n", a.tuning_svg);
    if (output.is_open() && result.passed()) fmt::print(report_out, "Output:         {}\n", a.output);
    if (registry.is_open()) fmt::print(report_out, "Registry:       {}\n", a.export_registry);
  }
  if (registry.is_open() && !(registry.write(DriverKeyText(*built.machine)) && registry.commit()))
    write_errors.push_back(registry.error());
  if (json_file.is_open() && !(json_file.write(report.dump(2) + "\n") && json_file.commit()))
    write_errors.push_back(json_file.error());
  if (output.is_open()) {
    if (!result.passed()) {
      output.discard();  // a failed read leaves no partial copy behind
    } else if (!output.commit()) {
      write_errors.push_back(output.error());
    }
  }
  for (const std::string& e : write_errors) fmt::print(stderr, "wrpsim: {}\n", e);
  return result.passed() && write_errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace wrpsim

int main(int argc, char** argv) {
  using namespace wrpsim;
  CLI::App app{"Boot the simulated PC, load the WRP2718 driver and read the medium through it (the default "
               "job), or run one of the subcommands",
               "wrpsim"};
  app.set_version_flag("--version", kVersion);
  Args args;
  AddOptions(app, args, kMachineOptions | kOutcomeOptions | kTransferOptions | kRangeOptions | kReadOptions);
  std::vector<std::pair<const char*, CLI::App*>> subcommands;
  for (const Subcommand& s : kSubcommands) {
    CLI::App* sub = app.add_subcommand(s.name, s.help);
    AddOptions(*sub, args, s.groups);
    subcommands.emplace_back(s.name, sub);
  }
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    fmt::print(stderr, "wrpsim: {} (wrpsim --help lists the options)\n", e.what());
    return 2;
  }
  std::string job = "read";
  for (const auto& [name, sub] : subcommands) {
    if (sub->parsed()) job = name;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
  try {
    return Run(job, args);
  } catch (const UsageError& e) {
    fmt::print(stderr, "wrpsim: {}\n", e.what());
    return 2;
  } catch (const std::exception& e) {  // an input file the machine cannot use
    fmt::print(stderr, "wrpsim: {}\n", e.what());
    return 2;
  }
}
