// wrpsim: boots the simulated PC with the driver loaded, and reads a CD-ROM through it the way a
// class driver would, checking every byte. See README.md, "The wrpsim tool".
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "job.h"
#include "machine_setup.h"
#include "report.h"
#include "timeline_writer.h"
#include "trace_writer.h"
#include "tuning_chart.h"
#include "tuning_report.h"

int main(int argc, char** argv) {
  CLI::App app{"Boot the simulated PC, load the WRP2718 driver and read the whole CD-ROM medium through it"};
  std::string image, machine_file, trace_path, mode, json_path, registry_path, timeline_path, tuning_svg_path;
  bool json = false, quiet = false, noint = false;
  std::optional<std::string> options;
  std::uint32_t request_kb = 64;
  std::uint32_t blocks = wrpsim::kDefaultBlocks;
  app.add_option("--image", image, "read this ISO image (2048-byte sectors) instead of a generated medium")
      ->check(CLI::ExistingFile);
  app.add_option("--machine", machine_file, "load the machine from this description (JSON)")->check(CLI::ExistingFile);
  app.add_option("--blocks", blocks, "blocks of the generated medium")->check(CLI::Range(1u, 400000u));
  app.add_option("--mode", mode, "transfer mode to use after discovery: pio16, pio32 or mmio")
      ->check(CLI::IsMember({"pio16", "pio32", "mmio"}));
  app.add_flag("--noint", noint, "give the driver the option \"noint\": requests are driven by the poll timer");
  app.add_option("--options", options, "the driver's option string (replaces the machine's)");
  app.add_option("--request-kb", request_kb, "size of each READ(10) request in KB")->check(CLI::Range(2u, 64u));
  app.add_flag("--json", json, "print the outcome as JSON on standard output");
  app.add_option("--json-file", json_path, "also write the JSON outcome to this file");
  app.add_option("--trace", trace_path, "write a readable trace of the run to this file: accesses decoded, trials, requests, host calls");
  app.add_option("--timeline", timeline_path,
                 "write the run as a VCD timeline (GTKWave, PulseView) to this file, and FILE.gtkw, a GTKWave layout");
  app.add_option("--tuning-svg", tuning_svg_path, "draw the tuning trials as an SVG chart in this file");
  app.add_flag("-q,--quiet", quiet, "no progress bar");
  app.add_option("--export-registry", registry_path,
                 "write the registry key the driver wrote (HKLM\\SOFTWARE\\RVQ\\WRP2718) as a REGEDIT4 .reg file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // --help is not an error
  }

  try {
    wrpsim::SetupOptions setup;
    setup.image = image;
    setup.machine_file = machine_file;
    setup.blocks = blocks;
    setup.options = options;
    setup.noint = noint;
    wrpsim::Setup built = wrpsim::BuildMachine(setup);

    // The trace and the timeline are written as the run goes; nothing is recorded for them.
    built.machine->platform.recorder.enabled = false;
    std::optional<wrpsim::TraceWriter> trace;
    if (!trace_path.empty()) trace.emplace(trace_path, built.machine->platform);
    std::optional<wrpsim::TimelineWriter> timeline;
    if (!timeline_path.empty()) {
      timeline.emplace(timeline_path, built.machine->platform);
      wrpsim::TimelineWriter::WriteGtkwaveLayout(timeline_path, timeline_path + ".gtkw");
    }
    wrpsim::TrialLog trials(built.machine->timing);
    if (!tuning_svg_path.empty()) built.machine->platform.watch(trials);

    wrpsim::JobOptions job;
    if (mode == "pio16") job.transfer_mode = 0;
    if (mode == "pio32") job.transfer_mode = 1;
    if (mode == "mmio") job.transfer_mode = 2;
    job.request_bytes = request_kb * 1024;
    job.progress = !quiet && !json && isatty(STDERR_FILENO);

    // What the driver measured and chose at discovery, shown before the read.
    wrpsim::TuningReport tuning;
    const auto started = std::chrono::steady_clock::now();
    job.after_discovery = [&](sim::Machine& m) {
      tuning = wrpsim::ReadTuningReport(m);
      tuning.discovery_real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      tuning.discovery_virtual_ns = m.platform.clock.now();
      if (!tuning_svg_path.empty()) {
        m.platform.unwatch(trials);
        charts::WriteSvg(wrpsim::TuningChart(trials.trials(), tuning), tuning_svg_path);
      }
      if (!json) wrpsim::PrintTuningReport(stdout, tuning);
      std::fflush(stdout);
    };

    const wrpsim::JobResult result = wrpsim::RunJob(*built.machine, job, built.oracle);
    if (!registry_path.empty()) wrpsim::ExportDriverKey(*built.machine, registry_path);
    if (trace) trace->flush();
    if (timeline) timeline->flush();

    nlohmann::json report = wrpsim::ReportJson(built.name, result);
    report["tuning"] = wrpsim::TuningJson(tuning);
    if (json) {
      fmt::print("{}\n", report.dump(2));
    } else {
      wrpsim::PrintReport(stdout, built.name, result);
      if (trace) fmt::print("Trace:          {} ({} lines)\n", trace_path, trace->lines());
      if (timeline) {
        fmt::print("Timeline:       {} ({} changes); GTKWave layout {}.gtkw\n", timeline_path, timeline->changes(),
                   timeline_path);
      }
      if (!tuning_svg_path.empty()) fmt::print("Tuning chart:   {}\n", tuning_svg_path);
      if (!registry_path.empty()) fmt::print("Registry:       {}\n", registry_path);
    }
    if (!json_path.empty()) std::ofstream(json_path) << report.dump(2) << "\n";
    return result.passed() ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "wrpsim: {}\n", e.what());
    return 2;
  }
}
