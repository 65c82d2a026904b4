// The benchmark's writers: a table for people, and JSON for scripts (schema 1, every figure a
// number in the unit its name says; per mode "iops", "bw_bytes" and "clat_ns" as fio names them,
// in virtual time).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/wrpbench/bench.h"

namespace wrpbench {

namespace {
// Formats a finished BenchReport in two independent ways, as a table written straight to a stream
// and as a JSON string. Both walk the modes in report order and take the rates as already
// computed, deriving only ratios and unit changes. A mode with an error has no figures, so both
// writers test the error before any division. The table scales to MB, microseconds and percent for
// reading, while the JSON keeps bytes, nanoseconds and fractions.
double Mb(double bytes) { return bytes / 1e6; }
}  // namespace

// "PIO16", or "PIO16 image" beside the native build when a driver image runs too.
std::string Label(const BenchReport& r, const ModeResult& m) {
  // The option decides, not the result's own driver, so with an image given the native rows are
  // marked too, as "PIO16 native".
  return r.options.driver_file.empty() ? m.mode : m.mode + " " + m.driver;
}

// The rows come first, then the simulation's speed, then notes that appear only when they apply,
// and last the legend. The notes begin with their line breaks instead of ending with them, so a
// new one must do the same to keep the spacing.
void write_text(const BenchReport& r, std::FILE* out) {
  const BenchOptions& o = r.options;
  // Wide enough for the longest label: "PIO16" fits in 6, "PIO16 native" takes exactly 12.
  const int w = o.driver_file.empty() ? 6 : 12;
  // The block size stays 0 until a run has prepared its machine and set its mode, so here every
  // mode failed earlier and a header would show only zeros.
  if (r.block_bytes == 0) {  // nothing could be read at all
    for (const ModeResult& m : r.modes) fmt::print(out, "{:<{}} could not run: {}\n", Label(r, m), w, m.error);
    return;
  }
  // MB is decimal: 67,108,864 bytes in blocks of 2048 print as 67.1 MB and 32768 blocks.
  fmt::print(out, "Reading {:.1f} MB ({} blocks of {} bytes) in {} KB READ(10) requests on {}, {} drive, {} run{}\n\n",
             Mb(static_cast<double>(r.medium_bytes)), r.block_bytes ? r.medium_bytes / r.block_bytes : 0,
             r.block_bytes, o.request_kb, r.machine, r.drive, o.runs, o.runs == 1 ? "" : "s");
  fmt::print(out, "{:<{}} {:>9} {:>9} {:>6} {:>9} {:>6} {:>7} {:>9} {:>8} {:>9} {:>9} {:>7} {:>8}\n", "mode", w, "bus MB/s",
             "ceil MB/s", "ratio", "cpu MB/s", "ratio", "16-bit", "virtual s", "req/s", "p50 us", "p99 us",
             "real MB/s", "verified");
  for (const ModeResult& m : r.modes) {
    if (!m.error.empty()) {
      fmt::print(out, "{:<{}} could not run: {}\n", Label(r, m), w, m.error);
      continue;
    }
    // Looks a percentile up by exact comparison, which holds because latency_of stores the same
    // literals 50.0 and 99.0. A percent not in the list gives 0.
    auto pct = [&](double p) {  // in microseconds
      for (auto [q, ns] : m.latency.percentiles)
        if (q == p) return ns / 1e3;
      return 0.0;
    };
    // With verification off, verified keeps its initial true, so the option is tested first and
    // the column shows "-" instead of "yes".
    fmt::print(out, "{:<{}} {:>9.3f} {:>9.3f} {:>6.3f} {:>9.3f} {:>6.3f} {:>6.1f}% {:>9.3f} {:>8.1f} {:>9.1f} {:>9.1f} {:>7.0f} {:>8}\n",
               Label(r, m), w, Mb(m.bus_rate), Mb(m.ceiling), m.bus_rate / m.ceiling, Mb(m.processor_ceiling),
               m.bus_rate / m.processor_ceiling, 100 * m.narrow_share, static_cast<double>(m.virtual_ns) / 1e9,
               m.iops, pct(50), pct(99), Mb(m.real_rate.median), !o.verify ? "-" : m.verified ? "yes" : "NO");
  }
  fmt::print(out,
             "\nSimulation speed (real time of the read phase) against two memcpy references measured in this run:\n"
             "  hot:    a copy of one request ({} bytes) between buffers that stay in the cache, {:.0f} MB/s\n"
             "  stream: the medium's size copied between {:.1f} MB buffers, beyond any cache, {:.0f} MB/s\n",
             r.memcpy_bytes, Mb(r.memcpy_rate),
             Mb(static_cast<double>(r.streaming_bytes)), Mb(r.streaming_memcpy_rate));
  for (const ModeResult& m : r.modes) {
    if (!m.error.empty()) continue;
    // Both ratios use the median run, so one slow run among several does not shift them.
    fmt::print(out, "  {:<{}} min {:>7.0f}  median {:>7.0f}  max {:>7.0f} MB/s  = {:.4f} of hot, {:.3f} of stream{}\n",
               Label(r, m), w, Mb(m.real_rate.min), Mb(m.real_rate.median), Mb(m.real_rate.max),
               m.real_rate.median / r.memcpy_rate, m.real_rate.median / r.streaming_memcpy_rate,
               m.virtual_same_in_every_run ? "" : "  (virtual times differed between runs!)");
  }
  // PIO16 is left out because narrow accesses are its normal width. For the other modes a share
  // above 0 needs explaining: 65534 bytes are 32767 words, which 4-byte accesses cannot divide
  // evenly.
  for (const ModeResult& m : r.modes)
    if (m.error.empty() && m.mode != "PIO16" && m.narrow_share > 0)
      fmt::print(out, "\n{}: {:.1f}% of the data moved by 16-bit accesses: chunks with an odd word count (a byte\n"
                      "count limit of 0xFFFF gives 65534-byte chunks) are read 16 bits wide whatever the mode.",
                 m.mode, 100 * m.narrow_share);
  // Keeps the heading to one printing, and to none when no mode has a ratio.
  bool image_line = false;
  for (const ModeResult& m : r.modes) {
    // The ratio stays 0 for native results and for an image where either build failed. A printed
    // 2.00 means that the image's median run took twice the real time of the native one.
    if (m.image_over_native <= 0) continue;
    if (!image_line) fmt::print(out, "\nThe image's real time over the native build's for the same read:");
    image_line = true;
    fmt::print(out, "\n  {:<6} {:.2f}", m.mode, m.image_over_native);
  }
  if (!r.stack_use.empty()) {
    fmt::print(out, "\n\nDeepest stack use of the image's routines, measured in the emulator (bytes below the stack\n"
                    "pointer the port layer called it with, over every run above and a probe of discovery with the\n"
                    "configuration tree, \"noint\" reads, a bus reset, the hand-back and an ATA disk's commands):");
    for (const auto& [routine, bytes] : r.stack_use) fmt::print(out, "\n  {:<16} {:>6}", routine, bytes);
  }
  // Empty when no run reached its end, since the choice is recorded only after a whole run.
  if (!r.chosen_at_discovery.empty()) fmt::print(out, "\nDiscovery's own choice on this machine: {}.", r.chosen_at_discovery);
  fmt::print(out, "\n\nbus: bytes read over the virtual time of the read phase; ceil: two bytes per card cycle at the\n"
                  "settings the tuning left, no processor time; cpu: the same with the modelled processor cost of\n"
                  "each access, the most any driver could reach on this bus; 16-bit: share of the data moved by\n"
                  "16-bit accesses; req/s and p50/p99: requests per virtual second and their completion latency\n"
                  "(one request at a time); real: throughput of the simulation itself, median of the runs.\n"
                  "MB/s: 10^6 bytes per second (wrpsim shows MB/s and MiB/s, 2^20 bytes).\n");
}

// Keys are written in the order they are assigned, because ordered_json keeps insertion order.
// Optional keys are left out rather than written empty, so a reader must test for them.
std::string to_json(const BenchReport& r) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["machine"] = r.machine;
  if (!r.options.machine_file.empty()) j["machine_file"] = r.options.machine_file;
  j["drive"] = r.drive;
  j["medium_bytes"] = r.medium_bytes;
  j["block_bytes"] = r.block_bytes;
  // The size asked for, so 32 gives 32768; the reads themselves are cut down to whole blocks, with
  // at least one block each.
  j["request_bytes"] = r.options.request_kb * 1024;
  j["runs"] = r.options.runs;
  j["verify"] = r.options.verify;
  j["chosen_at_discovery"] = r.chosen_at_discovery;
  j["memcpy_bytes_per_s"] = r.memcpy_rate;  // one request's size, cache-hot
  j["streaming_memcpy_bytes_per_s"] = r.streaming_memcpy_rate;
  j["streaming_memcpy_bytes"] = r.streaming_bytes;
  // Depends on the option alone, so stack_use_bytes is present, if perhaps an empty object,
  // whenever an image was given.
  if (!r.options.driver_file.empty()) {
    j["driver_file"] = r.options.driver_file;
    j["stack_use_bytes"] = r.stack_use;
  }
  // Set as an array up front, so that the key exists even with no modes to add.
  j["modes"] = nlohmann::ordered_json::array();
  for (const ModeResult& m : r.modes) {
    nlohmann::ordered_json e;
    e["mode"] = m.mode;
    e["driver"] = m.driver;
    // A failed mode's entry ends after mode, driver and error, so scripts should look for "error"
    // before reading any figure.
    if (!m.error.empty()) {
      e["error"] = m.error;
      j["modes"].push_back(e);
      continue;
    }
    e["bytes"] = m.bytes;
    e["requests"] = m.requests;
    e["verified"] = m.verified;
    e["virtual_s"] = static_cast<double>(m.virtual_ns) / 1e9;
    e["virtual_same_in_every_run"] = m.virtual_same_in_every_run;
    e["bus_bytes_per_s"] = m.bus_rate;
    e["ceiling_bytes_per_s"] = m.ceiling;
    e["ratio"] = m.bus_rate / m.ceiling;
    e["processor_ceiling_bytes_per_s"] = m.processor_ceiling;
    e["processor_ratio"] = m.bus_rate / m.processor_ceiling;
    e["narrow_share"] = m.narrow_share;
    e["iops"] = m.iops;
    // The same value as bus_bytes_per_s, under fio's key.
    e["bw_bytes"] = m.bus_rate;
    // Completion latency as fio writes it: nanoseconds, percentiles keyed "99.900000".
    nlohmann::ordered_json lat;
    lat["min"] = m.latency.min;
    lat["max"] = m.latency.max;
    lat["mean"] = m.latency.mean;
    // Insertion order matters here too: sorted as strings, "10.000000" would come before
    // "5.000000". With no samples nothing is added and the value is written as null.
    nlohmann::ordered_json pct;
    for (auto [p, ns] : m.latency.percentiles) pct[fmt::format("{:.6f}", p)] = ns;
    lat["percentile"] = pct;
    e["clat_ns"] = lat;
    // One number per run in run order, from which the spread below can be recomputed with bytes.
    e["real_s"] = m.real_seconds;
    // A list of pairs that each start with a string becomes a JSON object, not an array of arrays.
    e["real_bytes_per_s"] = {{"min", m.real_rate.min},   {"median", m.real_rate.median}, {"max", m.real_rate.max},
                             {"runs", m.real_rate.runs}, {"stddev", m.real_rate.stddev}};
    e["real_vs_memcpy"] = m.real_rate.median / r.memcpy_rate;
    e["real_vs_streaming_memcpy"] = m.real_rate.median / r.streaming_memcpy_rate;
    if (m.image_over_native > 0) e["image_over_native"] = m.image_over_native;
    j["modes"].push_back(e);
  }
  // Indented by two spaces; dump adds no final line break itself.
  return j.dump(2) + "\n";
}

}  // namespace wrpbench
