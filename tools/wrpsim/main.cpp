// wrpsim: boots the simulated PC with the driver loaded and, through it, reads the medium (the
// default job), writes a disk range, sends raw command blocks or asks one common question.
// See README.md, "The wrpsim tool"; the JSON outcome is described in docs/outcome.md.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "cli.h"
#include "job.h"
#include "machine_setup.h"
#include "tools/common/output_file.h"
#include "questions.h"
#include "report.h"
#include "subcommands.h"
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

// Options given before the subcommand belong to `wrpsim` alone (read): one the subcommand does not
// take would be dropped without a word (an --output left empty), so it is refused.
void RefuseOptionsNotTaken(const CLI::App& app, const CLI::App& sub) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() == 0 || sub.get_option_no_throw(option->get_name()) != nullptr) continue;
    throw UsageError(fmt::format("{} does not apply to {} (wrpsim {} --help lists its options)", option->get_name(),
                                 sub.get_name(), sub.get_name()));
  }
}

// The job's output files, opened before the machine boots (a name that cannot be written stops
// the job before it starts).
struct Outputs {
  OutputFile output, json_file, registry, trace, timeline, tuning_svg, layout, names;
  std::string layout_path, names_path;
  bool layout_beside = false;  // the timeline's GTKWave layout is written beside it
};

Outputs OpenOutputs(const Args& a, const SetupOptions& setup, const nlohmann::json& effective) {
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
  Outputs f;
  f.layout_path = a.timeline + ".gtkw";
  f.names_path = f.layout_path + ".names";
  const std::pair<const char*, std::string> named_outputs[] = {
      {"--output", a.output}, {"--json-file", a.json_file}, {"--export-registry", a.export_registry},
      {"--trace", a.trace},   {"--timeline", a.timeline},   {"--tuning-svg", a.tuning_svg}};
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& [option, path] : named_outputs) {
    if (path.empty() || path == "-") continue;
    std::error_code ec;
    const std::string canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec).string();
    for (const auto& [other, other_path] : named) {
      if (other_path == canonical) throw UsageError(fmt::format("{} {}: also named by {}", option, path, other));
    }
    named.emplace_back(option, canonical);
  }
  OutputFile* const files[] = {&f.output, &f.json_file, &f.registry, &f.trace, &f.timeline, &f.tuning_svg};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const auto& [option, path] = named_outputs[i];
    if (!path.empty()) *files[i] = OutputFile(option, path, a.force, inputs);
  }
  // A timeline in a regular file gets its GTKWave layout beside it; a device or a FIFO does not.
  f.layout_beside = f.timeline.is_open() && !f.timeline.direct();
  if (f.layout_beside) f.layout = OutputFile("--timeline", f.layout_path, a.force, inputs);
  if (f.layout_beside) f.names = OutputFile("--timeline", f.names_path, a.force, inputs);
  return f;
}

// A writer that failed during the run (a full disk) says so here; the job itself went on. The
// trace and the timeline of a job that did not pass are kept for study under FILE.partial. The
// name the file has in the end goes to `shown`.
template <typename Writer>
void FinishWriter(Writer* writer, OutputFile& file, const char* option, bool passed, std::string& shown,
                  std::vector<std::string>& write_errors) {
  if (!writer) return;
  try {
    writer->flush();
  } catch (const std::exception& e) {
    write_errors.push_back(fmt::format("writing {} ({}): {}", file.path(), option, e.what()));
    file.discard();
    return;
  }
  shown = file.path();
  if (passed || file.direct()) {
    if (!file.commit()) write_errors.push_back(file.error());
  } else {
    shown = file.keep_partial();
    if (shown.empty()) write_errors.push_back(file.error());
  }
}

// What the run wrote besides the job's own report, for the report's closing lines.
struct Written {
  std::string trace, timeline;  // the names they have in the end ("" when none)
  std::size_t trace_lines = 0, timeline_changes = 0;
  bool tuning_chart = false;
};

// The outcome as the subcommand tells it (--json aside).
void PrintOutcome(std::FILE* out, const Subcommand& sub, const Args& a, const ReportContext& context,
                  const JobResult& result, const Outputs& f, const Written& w) {
  switch (sub.answer) {
    case Answer::Question:
      if (!PrintAnswer(out, *sub.question, result)) PrintCommandResults(out, context, result, false);
      return;
    case Answer::Commands:
      PrintCommandResults(out, context, result, !f.output.is_open());
      return;
    case Answer::Report:
      break;
  }
  PrintReport(out, context, result);
  if (!w.trace.empty()) fmt::print(out, "Trace:          {} ({} lines)\n", w.trace, w.trace_lines);
  if (!w.timeline.empty()) {
    fmt::print(out, "Timeline:       {} ({} changes){}\n", w.timeline, w.timeline_changes,
               f.layout_beside && result.passed() ? "; GTKWave layout " + f.layout_path : "");
  }
  if (w.tuning_chart) fmt::print(out, "Tuning chart:   {}\n", a.tuning_svg);
  if (f.output.is_open() && result.passed()) fmt::print(out, "Output:         {}\n", a.output);
  if (f.registry.is_open()) fmt::print(out, "Registry:       {}\n", a.export_registry);
}

// The GTKWave layout beside the timeline, and its names file: for a complete timeline only.
void WriteTimelineLayout(Outputs& f, const Args& a, bool passed, std::vector<std::string>& write_errors) {
  if (!passed) {
    f.layout.discard();
    f.names.discard();
  }
  if (f.layout.is_open() && !(f.layout.write(TimelineWriter::GtkwaveLayout(a.timeline, f.names_path)) && f.layout.commit()))
    write_errors.push_back(f.layout.error());
  if (f.names.is_open() && !(f.names.write(TimelineWriter::CommandNames()) && f.names.commit()))
    write_errors.push_back(f.names.error());
}

// The registry export, the outcome document and the data read, once the report is out.
void CommitOutcomeFiles(Outputs& f, const sim::Machine& machine, const nlohmann::json& report, bool passed,
                        std::vector<std::string>& write_errors) {
  if (f.registry.is_open() && !(f.registry.write(DriverKeyText(machine)) && f.registry.commit()))
    write_errors.push_back(f.registry.error());
  if (f.json_file.is_open() && !(f.json_file.write(report.dump(2) + "\n") && f.json_file.commit()))
    write_errors.push_back(f.json_file.error());
  if (f.output.is_open()) {
    if (!passed) {
      f.output.discard();  // a failed read leaves no partial copy behind
    } else if (!f.output.commit()) {
      write_errors.push_back(f.output.error());
    }
  }
}

// The job on the machine the command line built, its outputs open.
int RunOnMachine(const Subcommand& sub, const Args& a, const SetupOptions& setup, const nlohmann::json& effective,
                 JobOptions& o, Outputs& f) {
  Setup built = BuildMachine(setup);
  for (const std::string& w : built.warnings) fmt::print(stderr, "wrpsim: warning: {}\n", w);
  std::FILE* report_out = f.output.to_stdout() ? stderr : stdout;  // the data takes standard output

  // Nothing is recorded: the writers are told each access as it happens.
  built.machine->platform.recorder.enabled = false;
  std::unique_ptr<TraceWriter> trace;
  if (f.trace.is_open()) trace = std::make_unique<TraceWriter>(f.trace.fd(), built.machine->platform);
  std::unique_ptr<TimelineWriter> timeline;
  if (f.timeline.is_open()) timeline = std::make_unique<TimelineWriter>(f.timeline.fd(), built.machine->platform);
  // The trials are watched during discovery only, so the job's runs go in bulk again after it.
  TrialLog trials(built.machine->timing);
  if (f.tuning_svg.is_open()) built.machine->platform.watch(trials);
  struct Unwatch {
    sim::Platform& platform;
    sim::RunObserver& observer;
    ~Unwatch() { platform.unwatch(observer); }
  } unwatch_trials{built.machine->platform, trials};  // also when the job ends in an exception
  o.interrupted = &stop_signal;
  o.progress = !a.quiet && !a.json && isatty(STDERR_FILENO);
  o.keep_every_request = a.json || !a.json_file.empty();
  if (f.output.is_open() && o.kind == JobKind::Read) {
    o.output = [&](const std::uint8_t* p, std::size_t n) { return f.output.write(p, n); };
  }

  TuningReport tuning;
  // Several adapters write the one key in turn: the job's adapter's values are kept as its
  // discovery left them.
  const bool several = CardCount(effective) > 1;
  sim::Registry job_key;
  if (several) {
    built.machine->port_driver.discovered = [&](sim::Adapter& adapter) {
      if (adapter.index() == a.adapter) CopyDriverKey(built.machine->host.registry, job_key);
    };
  }
  const auto started = std::chrono::steady_clock::now();
  o.after_discovery = [&](sim::Machine& m) {
    tuning = several ? ReadTuningReport(job_key) : ReadTuningReport(m);
    if (several) tuning.adapter = a.adapter;
    tuning.discovery_real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tuning.discovery_virtual_ns = m.platform.clock.now();
    if (f.tuning_svg.is_open()) m.platform.unwatch(trials);
  };

  JobResult result = RunJob(*built.machine, o, built.oracle);
  // The tuning is shown once the job is known to be one the medium allows (a range off the
  // medium is said alone).
  if (!result.bad_argument && !result.interrupted && !a.json && sub.answer == Answer::Report)
    PrintTuningReport(report_out, tuning);
  std::vector<std::string> write_errors;
  Written w;
  FinishWriter(trace.get(), f.trace, "--trace", result.passed(), w.trace, write_errors);
  FinishWriter(timeline.get(), f.timeline, "--timeline", result.passed(), w.timeline, write_errors);
  if (result.interrupted) {
    fmt::print(stderr, "wrpsim: {}\n", InterruptedLine(o, result, built, f.output, w.trace, w.timeline));
    return 128 + stop_signal;  // every other output is dropped as the objects go
  }
  WriteTimelineLayout(f, a, result.passed(), write_errors);
  if (f.tuning_svg.is_open()) {
    w.tuning_chart = f.tuning_svg.write(charts::RenderSvg(TuningChart(trials.trials(), tuning))) && f.tuning_svg.commit();
    if (!w.tuning_chart) write_errors.push_back(f.tuning_svg.error());
  }
  if (sub.answer == Answer::Commands && f.output.is_open()) {
    for (const RequestRecord& q : result.requests) f.output.write(q.data.data(), q.data.size());
  }
  if (result.bad_argument) {
    f.output.discard();
    throw UsageError(result.failure);
  }
  const ReportContext context{sub.name, &built};
  // The outcome document lists every request: built only when asked for, so that a long read's
  // memory does not grow with its number of requests.
  nlohmann::json report;
  if (a.json || f.json_file.is_open()) {
    report = ReportJson(context, result);
    report["tuning"] = TuningJson(tuning);
  }
  if (a.json) {
    fmt::print("{}\n", report.dump(2));
  } else {
    if (trace) w.trace_lines = trace->lines();
    if (timeline) w.timeline_changes = timeline->changes();
    PrintOutcome(report_out, sub, a, context, result, f, w);
  }
  CommitOutcomeFiles(f, *built.machine, report, result.passed(), write_errors);
  for (const std::string& e : write_errors) fmt::print(stderr, "wrpsim: {}\n", e);
  return result.passed() && write_errors.empty() ? 0 : 1;
}

int Run(const Subcommand& sub, const Args& a) {
  if (sub.flags & kNoMachine) return sub.alone(a);
  const SetupOptions setup = SetupFor(sub, a);
  if (a.print_machine) {
    fmt::print("{}\n", EffectiveDescription(setup).dump(2));
    return 0;
  }
  if (a.options) WarnAboutOptionWords(*a.options);
  // Everything the command line asks for is checked, and every output opened, before the machine
  // boots.
  const nlohmann::json effective = EffectiveDescription(setup);
  JobOptions o = JobFor(sub, a, setup, effective);
  Outputs f = OpenOutputs(a, setup, effective);
  return RunOnMachine(sub, a, setup, effective, o, f);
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
  AddOptions(app, args, DefaultSubcommand().groups);
  std::vector<std::pair<const Subcommand*, CLI::App*>> subcommands;
  for (const Subcommand& s : Subcommands()) {
    CLI::App* sub = app.add_subcommand(s.name, s.help);
    AddOptions(*sub, args, s.groups);
    subcommands.emplace_back(&s, sub);
  }
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    fmt::print(stderr, "wrpsim: {} (wrpsim --help lists the options)\n", e.what());
    return 2;
  }
  const Subcommand* job = &DefaultSubcommand();
  const CLI::App* parsed = nullptr;
  for (const auto& [row, sub] : subcommands) {
    if (!sub->parsed()) continue;
    job = row;
    parsed = sub;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
  try {
    if (parsed) RefuseOptionsNotTaken(app, *parsed);
    return Run(*job, args);
  } catch (const UsageError& e) {
    fmt::print(stderr, "wrpsim: {}\n", e.what());
    return 2;
  } catch (const std::exception& e) {  // an input file the machine cannot use
    fmt::print(stderr, "wrpsim: {}\n", e.what());
    return 2;
  }
}
