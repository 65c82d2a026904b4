// The run's observers: the trials of discovery are named from what the driver does on the bus and
// in the registry, and each name matches the registry value the driver wrote for that trial; a
// request is told at its start and its end, with INTRQ and the interrupt routine in between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/registry.h"
#include "sim/run_observer.h"
#include "support/cd_rig.h"

namespace {

// Records what a run observer is told while a simulated machine loads the driver and serves a
// request, then checks that record against what the driver itself left behind. Log is attached in
// before_load, so it sees discovery from the start; it keeps the trials in one list and the
// request and interrupt events in another. The first test compares trial names and durations with
// the registry, the second clears the events after discovery and looks at one read alone.
struct Trial {
  std::string name;
  sim::Nanos start = 0, end = 0;
  bool completed = false;
};

struct Log : sim::RunObserver {
  std::vector<Trial> trials;
  std::vector<std::string> events;  // request and interrupt events, in order
  // The end is set to the start and completed to false, so a trial that is never ended shows up as
  // unfinished.
  void trial_started(sim::Nanos t, const sim::TrialInfo& trial) override {
    trials.push_back({std::string(trial.name), t, t, false});
  }
  void trial_ended(sim::Nanos t, const sim::TrialInfo& trial, bool completed) override {
    // Without this check back() on an empty list would be undefined. The name comparison then
    // holds the observer to one trial at a time: an end must belong to the trial started last.
    ASSERT_FALSE(trials.empty());
    EXPECT_EQ(trials.back().name, trial.name);
    trials.back().end = t;
    trials.back().completed = completed;
  }
  void request_started(sim::Nanos, const SCSI_REQUEST_BLOCK& srb) override {
    // The opcode is printed in decimal, so a READ(10), 0x28, is logged as "start 40".
    events.push_back("start " + std::to_string(srb.Cdb[0]));
  }
  void request_ended(sim::Nanos, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) override {
    events.push_back("end " + std::to_string(srb.Cdb[0]) + " " + std::to_string(status));
  }
  void interrupt_line(sim::Nanos, bool level) override {
    // Only the rising level is logged, so one interrupt gives one entry and not two.
    if (level) events.push_back("INTRQ");
  }
  void driver_call(sim::Nanos, std::string_view routine, bool entered) override {
    if (routine == "HwInterrupt" && entered) events.push_back("isr");
  }
};

// Reads a stored time from its little-endian bytes. A value that is missing or not four bytes long
// gives 0xFFFFFFFF, which callers take as "no time".
std::uint32_t RegistryMs(sim::Machine& m, const std::string& name) {
  auto v = m.host.registry.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", name);
  if (!v || v->data.size() != 4) return 0xFFFFFFFF;
  return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | std::uint32_t(v->data[3]) << 24;
}

struct Case {
  const char* what;
  sim::TunedPcOptions pc;
  std::string options;
  std::optional<std::uint32_t> flags;
  std::vector<std::string> trials;
};

TEST(RunObserver, TrialsAreNamedAsTheDriverRecordsThem) {
  sim::TunedPcOptions cirrus;
  cirrus.cirrus = true;
  // The flags decide which names drop out: 0x47 has bit 0x40 and loses Time32 and Time16, 0x87 has
  // bit 0x80 and loses IONoWait, and 0x03 lacks bit 0x04 and loses the controller's trials, SpDir
  // among them.
  const Case cases[] = {
      {"default flags, 82365",
       {},
       "",
       std::nullopt,
       {"Time32", "Time16", "IO", "IONoWait", "Sp08h", "SpVdm", "Sp04h", "SpDir", "SpOrg", "MtMM"}},
      {"default flags, Cirrus controller",
       cirrus,
       "",
       std::nullopt,
       {"Time32", "Time16", "IO", "IONoWait", "IOCirrus", "Sp08h", "SpVdm", "Sp04h", "SpDir", "SpOrg", "MtMM"}},
      {"port-width trials skipped (0x40)", {}, "", 0x47, {"IO", "IONoWait", "Sp08h", "SpVdm", "Sp04h", "SpDir", "SpOrg", "MtMM"}},
      {"no wait-state trial (0x80), Cirrus", cirrus, "", 0x87,
       {"Time32", "Time16", "IO", "IOCirrus", "Sp08h", "SpVdm", "Sp04h", "SpDir", "SpOrg", "MtMM"}},
      {"no controller trials (flags 0x03)", {}, "", 0x03, {"Time32", "Time16", "IO", "Sp08h", "SpVdm", "Sp04h", "SpOrg", "MtMM"}},
      {"only the starting speed (mmspd 3)", {}, "mmspd=3", std::nullopt,
       {"Time32", "Time16", "IO", "IONoWait", "SpOrg", "MtMM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log log;
    test::CdRigConfig config;
    config.tuned = c.pc;
    config.options = c.options;
    config.before_load = [&](sim::Machine& m) {
      // Without a value in the case nothing is written, and the driver runs on its own default
      // flags.
      if (c.flags)
        m.host.registry.set(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", "Flags", sim::RegistryValue::number(*c.flags));
      m.platform.watch(log);
    };
    test::CdRig rig(config);
    ASSERT_TRUE(rig.found());
    std::vector<std::string> names;
    for (const Trial& t : log.trials) names.push_back(t.name);
    EXPECT_EQ(names, c.trials);
    const bool controller_io_trials = std::count(names.begin(), names.end(), "IONoWait") +
                                          std::count(names.begin(), names.end(), "IOCirrus") > 0;
    for (const Trial& t : log.trials) {
      SCOPED_TRACE(t.name);
      EXPECT_TRUE(t.completed);
      // The I/O path as found goes to MtIO, and to IO once the wait-state trial has run.
      std::string value = t.name;
      if (t.name == "IO" && RegistryMs(rig.machine, "IO") == 0xFFFFFFFF) {
        // With flags 0x87 on a Cirrus controller, for instance, IO has no value of its own and
        // MtIO may hold the time of IOCirrus, so there is nothing to compare.
        if (controller_io_trials) continue;  // a later trial took MtIO's place
        value = "MtIO";
      }
      const double ms = static_cast<double>(t.end - t.start) / sim::kMilli;
      // The driver counts whole milliseconds while the observer's times are finer, hence the
      // tolerance of one.
      EXPECT_NEAR(RegistryMs(rig.machine, value), ms, 1.0) << value;
    }
    // Detached while both objects are alive, before the rig is torn down.
    rig.machine.platform.unwatch(log);
  }
}

TEST(RunObserver, RequestStartAndEndBracketItsInterrupts) {
  Log log;
  test::CdRigConfig config;
  config.before_load = [&](sim::Machine& m) { m.platform.watch(log); };
  test::CdRig rig(config);
  ASSERT_TRUE(rig.found());
  // Drops what loading and discovery logged, so that the first event left is the start of this
  // request.
  log.events.clear();
  auto r = rig.run(test::Read10(0, 2), sim::DataDirection::In, 2 * 2048);
  ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS);
  ASSERT_GE(log.events.size(), 4u);
  EXPECT_EQ(log.events.front(), "start 40");
  EXPECT_EQ(log.events.back(), "end 40 1");
  // Leaves out the first and last entries. The size check above makes sure that at least two
  // events lie between them.
  for (std::size_t i = 1; i + 1 < log.events.size(); ++i) EXPECT_TRUE(log.events[i] == "INTRQ" || log.events[i] == "isr");
  rig.machine.platform.unwatch(log);
}

}  // namespace
