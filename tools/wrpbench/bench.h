// What wrpbench measures and reports: for each transfer mode, the modelled throughput of reading
// a medium through the driver (bytes over virtual time), the bus's ceilings for that mode, the
// share of data moved by 16-bit accesses, per-request latency in virtual time, and the real time
// the simulation took over repeated runs, beside a memcpy measured in the same run.
//
// The report is plain data so that every writer (text, JSON, and any other form such as a chart)
// takes the same BenchReport.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/clock.h"
#include "tools/charts/svg_chart.h"

namespace wrpbench {

struct BenchOptions {
  std::uint32_t megabytes = 64;   // size of the generated medium (and the most read of a machine's)
  std::uint32_t request_kb = 32;  // size of each READ(10)
  std::vector<std::string> modes = {"pio16", "pio32", "mmio"};
  bool drive_timing = false;     // the generated drive keeps its own seek and per-sector times
  bool verify = true;            // compare every byte read with the medium
  unsigned runs = 1;             // each mode is run this many times, on a fresh machine each
  std::string machine_file;      // a machine description instead of the default tuned PC
  std::string driver_file;       // a driver image: every mode also runs on it, beside the native build
};

// Order statistics of a set of samples, their number and their (sample) standard deviation.
struct Spread {
  double min = 0, median = 0, max = 0;
  unsigned runs = 0;
  double stddev = 0;
};
Spread spread_of(std::vector<double> samples);

// Virtual per-request completion latency in nanoseconds, with fio's percentiles.
struct Latency {
  double min = 0, mean = 0, max = 0;
  std::vector<std::pair<double, double>> percentiles;  // (percent, nanoseconds)
};
Latency latency_of(const std::vector<sim::Nanos>& samples);

struct ModeResult {
  std::string mode;
  std::string driver = "native";  // "native" (the sources built in) or "image" (the driver file)
  std::string error;  // the mode could not run (the rest is empty)
  std::uint64_t bytes = 0;
  std::uint64_t requests = 0;
  bool verified = true;
  sim::Nanos virtual_ns = 0;            // read phase, the same in every run
  bool virtual_same_in_every_run = true;
  double bus_rate = 0;                  // bytes over the virtual time
  double ceiling = 0;                   // two bytes per card cycle, no processor time
  double processor_ceiling = 0;         // with the modelled processor cost of each access
  double narrow_share = 0;              // share of data bytes moved by 16-bit (or byte) accesses
  Latency latency;
  double iops = 0;                      // requests per virtual second
  std::vector<double> real_seconds;     // one per run
  Spread real_rate;                     // bytes per real second over the runs
  double image_over_native = 0;         // an image's median real time over the native build's (0: not run)
};

struct BenchReport {
  BenchOptions options;
  std::string machine;        // what was read: the default tuned PC, or the machine's name
  std::string drive;          // "instant", "timed" or "as described"
  std::uint64_t medium_bytes = 0;
  std::uint32_t block_bytes = 0;
  std::string chosen_at_discovery;
  // The references of the simulation's own speed, measured in the same run: memcpy in bytes per
  // second of one request's size (memcpy_bytes) between two buffers that stay in the cache, and of
  // the medium's size (at least 64 MB) between two buffers of streaming_bytes that cannot.
  double memcpy_rate = 0;
  std::uint32_t memcpy_bytes = 0;
  double streaming_memcpy_rate = 0;
  std::uint64_t streaming_bytes = 0;
  std::vector<ModeResult> modes;
  // A driver image's deepest stack use per registered routine, in bytes below the stack pointer the
  // port layer called it with, over every run and the stack probe (stack_probe.cpp).
  std::map<std::string, unsigned> stack_use;
};

// The image's deepest stack use on paths the reads do not take: discovery walking the host's
// configuration tree, "noint" reads, a bus reset, the hand-back to real mode, an ATA disk's
// emulated commands. Merged into stack_use.
void probe_stack(const std::string& driver_file, std::map<std::string, unsigned>& stack_use);

// Runs every mode of the options (throws std::runtime_error when the machine cannot be used).
BenchReport run_bench(const BenchOptions& options);

void write_text(const BenchReport& report, std::FILE* out);
std::string to_json(const BenchReport& report);
// A bar chart of the modes against their ceilings, and the same as SVG (chart.cpp).
charts::BarChart bench_chart(const BenchReport& report);
std::string to_svg(const BenchReport& report);

}  // namespace wrpbench
