/*
 * Records the throughput trials of discovery and draws them as a bar chart beside what the driver
 * left in the registry. TrialLog keeps each trial's times, size and bus ceiling as it runs.
 * TuningChart() then works out each rate, finds the registry value that holds the trial's time,
 * and marks the method and mode the driver chose.
 */
#include "tuning_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "sim/machine/trial_namer.h"

namespace wrpsim {

namespace {

using sim::tuning::kIo, sim::tuning::kIoCirrus, sim::tuning::kIoNoWait, sim::tuning::kMtIo, sim::tuning::kMtMm;

constexpr std::uint32_t kNoTime = 0xFFFFFFFF;  // a trial not run, or failed

// Gives nothing for a name that is absent, has no value or holds kNoTime, so callers need no check
// of their own.
std::optional<std::uint32_t> Measured(const TuningReport& r, std::string_view name) {
  for (const auto& [n, v] : r.times)
    if (n == name && v && *v != kNoTime) return v;
  return std::nullopt;
}

// True once a trial has started, whether or not it completed.
bool Ran(const std::vector<TrialLog::Trial>& trials, std::string_view name) {
  return std::any_of(trials.begin(), trials.end(), [&](const TrialLog::Trial& t) { return t.name == name; });
}

// The registry value that holds a trial's own time. The I/O path as found goes to "MtIO" first and
// is copied to "IO" when the wait-state trial runs; a later trial may replace "MtIO".
std::optional<std::pair<std::string, std::uint32_t>> RegistryValueOf(const std::vector<TrialLog::Trial>& trials,
                                                                      const TuningReport& r, const std::string& name) {
  std::string value = name;
  if (name == kIo.name && !Measured(r, kIo.name)) {
    // Once one of these later trials has run, "MtIO" may hold its time instead, so no value is
    // claimed for the path as found.
    if (Ran(trials, kIoNoWait.name) || Ran(trials, kIoCirrus.name)) return std::nullopt;
    value = kMtIo.name;
  }
  if (auto v = Measured(r, value)) return std::pair{value, *v};
  return std::nullopt;
}

bool PortWidthTrial(std::string_view name) {
  return name == sim::tuning::kTime32.name || name == sim::tuning::kTime16.name;
}

}  // namespace

void TrialLog::trial_started(sim::Nanos t, const sim::TrialInfo& trial) {
  // The settings for the trial are in place when its bracket opens.
  const double ceiling = trial.window ? timing_.memory_ceiling() : timing_.io_ceiling();
  // The end equals the start until trial_ended() fills it in, so a trial that never ends has no
  // duration and counts as not completed.
  trials_.push_back(
      Trial{std::string(trial.name), std::string(trial.what), trial.bytes, trial.window, t, t, false, ceiling});
}

void TrialLog::trial_ended(sim::Nanos t, const sim::TrialInfo&, bool completed) {
  // An end without a start is ignored; otherwise it belongs to the trial started last.
  if (trials_.empty()) return;
  trials_.back().end = t;
  trials_.back().completed = completed;
}

charts::BarChart TuningChart(const std::vector<TrialLog::Trial>& trials, const TuningReport& report) {
  charts::BarChart chart;
  chart.title = "Tuning at discovery: the driver's throughput trials";
  chart.unit = "MB/s on the virtual clock (10^6 bytes per second)";
  const std::uint32_t status = report.status.value_or(0);
  // One byte each, from the lowest: 0x00000203 is method 3, mode 2, error 0. A missing status
  // reads as all zeros.
  const std::uint32_t method = status & 0xFF, mode = (status >> 8) & 0xFF, error = (status >> 16) & 0xFF;
  chart.subtitle = report.key_written
                       ? fmt::format("Registry: Mode \"{}\", Status 0x{:08X} (method {}, mode {}, error {})",
                                     report.mode_text, status, MethodName(method), TuningModeName(mode), error)
                       : "No registry record: the driver's key could not be created";

  charts::BarGroup width{"Port-width trials: 32-bit and 16-bit reads of the data register", {}};
  charts::BarGroup path{"I/O path trials: the data register in 128-byte blocks", {}};
  charts::BarGroup window{"Memory-window trials: 128-byte copies from the card's window", {}};
  const auto mt_io = Measured(report, kMtIo.name);
  // The method number comes from the registry, so it is checked against the table before it is
  // used as an index.
  const std::string method_value =
      method < std::size(sim::tuning::kSpeedMethods) ? std::string(sim::tuning::kSpeedMethods[method].trial.name) : "";
  // The I/O trial that won "MtIO": the last one whose own time it holds.
  std::string io_winner;
  // A pass of its own, because the winner is known only after the last trial. If two trials share
  // the time in "MtIO", the later one is taken.
  for (const TrialLog::Trial& t : trials) {
    auto reg = RegistryValueOf(trials, report, t.name);
    if (!t.window && !PortWidthTrial(t.name) && reg && mt_io && reg->second == *mt_io) io_winner = t.name;
  }

  for (const TrialLog::Trial& t : trials) {
    charts::Bar bar;
    bar.label = t.name;
    const double seconds = static_cast<double>(t.end - t.start) / sim::kSecond;
    // A broken trial or one without duration gets no rate, which also avoids dividing by zero.
    // 1000000 bytes in half a second give 2 MB/s.
    if (t.completed && seconds > 0) bar.value = t.bytes / seconds / 1e6;
    // The ceiling was recorded in bytes per second when the trial started, and is scaled to the
    // unit of the bars.
    bar.reference = t.ceiling / 1e6;
    const auto reg = RegistryValueOf(trials, report, t.name);
    bar.note = reg ? fmt::format("{} = {} ms", reg->first, reg->second) : "(its time is kept in no registry value)";
    // The rate is added only for a completed trial; a broken one keeps its registry time behind
    // the warning.
    if (!t.completed) bar.note = "pattern broken: path not usable, " + bar.note;
    else bar.note += fmt::format(", {:.2f} of {:.2f} MB/s", bar.value, bar.reference);
    if (t.window && t.name == method_value) bar.mark = "◀ chosen method: " + MethodName(method);
    // A bar has one mark, so on a bar that is both the chosen method and the chosen mode, this
    // text replaces the method's.
    if (mode == 2 && t.name == kMtMm.name) bar.mark = "◀ chosen mode: MMIO";
    if (mode < 2 && t.name == io_winner) bar.mark = "◀ chosen mode: " + TuningModeName(mode);
    (t.window ? window : PortWidthTrial(t.name) ? width : path).bars.push_back(bar);
  }
  // Groups keep this order, and those without a trial are left out. They can be moved because they
  // are not used again.
  for (charts::BarGroup* g : {&width, &path, &window})
    if (!g->bars.empty()) chart.groups.push_back(std::move(*g));
  if (trials.empty()) chart.footnotes.push_back("No trial ran.");
  chart.footnotes.push_back("Bars: the bytes a trial reads over its time on the virtual clock, BeginTrial to EndTrial; "
                            "beside them the value the driver wrote to the registry (whole ms).");
  chart.footnotes.push_back("Red ticks: the bus ceiling of the trial's path under the settings it ran with (two bytes "
                            "per card cycle, no processor time); \"of\" in the note.");
  return chart;
}

}  // namespace wrpsim
