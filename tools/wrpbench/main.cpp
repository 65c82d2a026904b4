// wrpbench (./dev bench): reads a medium through the driver in each transfer mode and reports the
// modelled throughput against the bus's ceilings, per-request latency, and the simulation's own
// speed against a memcpy (tools/wrpbench/bench.h). The default machine is the tuned PC with a
// generated CD-ROM whose drive answers instantly, so the figures are those of the transfer path.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "tools/common/output_file.h"
#include "tools/wrpbench/bench.h"

int main(int argc, char** argv) {
  CLI::App app{"Throughput of each transfer mode on the modelled bus, and of the simulation itself"};
  wrpbench::BenchOptions o;
  bool json = false, no_verify = false;
  bool force = false;
  std::string svg_path;
  app.add_option("--mb", o.megabytes, "size of the generated medium, or the most read of a machine's, in MB")
      ->check(CLI::Range(1u, 512u));
  app.add_option("--modes", o.modes, "modes to measure")->check(CLI::IsMember({"pio16", "pio32", "mmio"}));
  app.add_option("--request-kb", o.request_kb,
                 "size of each READ(10) in KB; 64 KB requests reach the drive's 65534-byte chunk limit, an odd "
                 "word count that every mode reads 16 bits wide")
      ->check(CLI::IsMember({2u, 4u, 8u, 16u, 32u, 64u}));
  app.add_flag("--drive-timing", o.drive_timing, "keep the generated drive's own seek and per-sector times");
  app.add_flag("--no-verify", no_verify, "do not compare the data read with the medium");
  app.add_option("--runs", o.runs, "runs of each mode, each on a fresh machine (min/median/max of the real time)")
      ->check(CLI::Range(1u, 100u));
  app.add_option("--machine", o.machine_file, "a machine description (docs/machines.md) to read instead")
      ->check(CLI::ExistingFile);
  app.add_option("--driver", o.driver_file,
                 "also run every mode on this driver image (build/win9x/WRP2718.MPD) on the emulated processor, beside "
                 "the native build, and print the image's deepest stack use per routine")
      ->check(CLI::ExistingFile);
  app.add_flag("--json", json, "print the report as JSON");
  app.add_option("--svg", svg_path, "also draw each mode's throughput against its bus ceiling as an SVG chart");
  app.add_flag("-f,--force", force, "let --svg replace an existing file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    fmt::print(stderr, "wrpbench: {} (wrpbench --help lists the options)\n", e.what());
    return 2;
  }
  o.verify = !no_verify;

  try {
    // The chart is checked before the runs, which take a while.
    wrptools::InputFiles inputs;
    inputs.add("--machine", o.machine_file);
    inputs.add("--driver", o.driver_file);
    wrptools::OutputFile svg;
    if (!svg_path.empty()) svg = wrptools::OutputFile("--svg", svg_path, force, inputs);
    const wrpbench::BenchReport report = wrpbench::run_bench(o);
    if (json) {
      std::fputs(wrpbench::to_json(report).c_str(), stdout);
    } else {
      wrpbench::write_text(report, stdout);
    }
    int status = 0;
    if (svg.is_open() && !(svg.write(wrpbench::to_svg(report)) && svg.commit())) {
      fmt::print(stderr, "wrpbench: {}\n", svg.error());
      status = 1;
    }
    for (const auto& m : report.modes) {
      if (!m.error.empty()) {
        fmt::print(stderr, "wrpbench: {} ({}): {}\n", m.mode, m.driver, m.error);
        status = 2;
      } else if (!m.verified && status == 0) {
        status = 1;
      }
    }
    return status;
  } catch (const std::exception& e) {
    fmt::print(stderr, "wrpbench: {}\n", e.what());
    return 2;
  }
}
