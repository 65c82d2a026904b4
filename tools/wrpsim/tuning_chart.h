// The tuning of discovery as a chart: one bar per trial the driver ran (throughput over the
// trial's time on the virtual clock), the registry value it wrote beside each bar, the chosen
// speed method and transfer mode marked, and the bus ceiling of the trial's path as a reference.
#pragma once

#include <string>
#include <vector>

#include "sim/run_observer.h"
#include "sim/timing.h"
#include "tools/charts/svg_chart.h"
#include "tuning_report.h"

namespace wrpsim {

// Keeps the trials as they are run (a dozen small records per discovery), each with the bus
// ceiling of its path under the settings it ran with.
class TrialLog : public sim::RunObserver {
 public:
  explicit TrialLog(const sim::BusTiming& timing) : timing_(timing) {}
  struct Trial {
    std::string name, what;
    std::uint32_t bytes = 0;
    bool window = false;
    sim::Nanos start = 0, end = 0;
    bool completed = false;
    double ceiling = 0;  // bytes per second: two bytes per card cycle, no processor time
  };
  void trial_started(sim::Nanos t, const sim::TrialInfo& trial) override;
  void trial_ended(sim::Nanos t, const sim::TrialInfo& trial, bool completed) override;
  const std::vector<Trial>& trials() const { return trials_; }

 private:
  const sim::BusTiming& timing_;
  std::vector<Trial> trials_;
};

charts::BarChart TuningChart(const std::vector<TrialLog::Trial>& trials, const TuningReport& report);

}  // namespace wrpsim
