// Transfer-mode selection on machines built to make each outcome happen: the registry record it
// leaves, the mode it returns and the state it leaves the controller and the window in.
#include <gtest/gtest.h>

#include <functional>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "driver/host/host_services.h"
#include "driver/tuning/tuning.h"
#include "support/clean_run.h"
#include "support/tuning_rig.h"

namespace {

using wrp_test::ControllerKind;
using wrp_test::kNoMode;
using wrp_test::TuningRig;
using wrp_test::TuningRigConfig;

// Builds a simulated machine from a TuningRigConfig, runs the transfer-mode selection on it and
// checks every trace it leaves: the returned mode, the packed status, the registry values, the
// window speeds asked for and the state of controller and card. Most outcomes are rows of the
// Scenarios table, where a build step bends the default machine and a check step looks at the
// details. Separate tests cover the speed methods, errors and the record's layout. The last tests
// call the timing trials directly, without the selection around them.
constexpr int kAny = -1;
// Stands in the record for a trial that gave no time, whether it failed or was not run, and is
// also what a trial function returns on failure. As an unsigned number it is larger than any
// measured time.
constexpr u32 kFailed = 0xFFFFFFFF;
constexpr u8 kSlowest = 0x01;  // the window's starting speed in these machines

// The four bytes of the "Status" value, lowest first. Methods run from 0 to 4; modes are 0 for
// PIO16, 1 for PIO32 and 2 for MMIO; an error of 0 means every step was run.
struct Status {
  int method, mode, error, word_io;
};

// For example, 0x020B0000 gives method 0, mode 0 (PIO16), error 11 and word-I/O byte 2.
Status status_of(u32 s) { return {int(s & 0xFF), int((s >> 8) & 0xFF), int((s >> 16) & 0xFF), int(s >> 24)}; }

// Compares field by field and skips those given as kAny, so a scenario can leave open what depends
// on the exact timing.
void expect_status(u32 got, Status want) {
  const Status s = status_of(got);
  if (want.method != kAny) {
    EXPECT_EQ(s.method, want.method) << "method";
  }
  if (want.mode != kAny) {
    EXPECT_EQ(s.mode, want.mode) << "mode";
  }
  if (want.error != kAny) {
    EXPECT_EQ(s.error, want.error) << "error";
  }
  if (want.word_io != kAny) {
    EXPECT_EQ(s.word_io, want.word_io) << "word-I/O byte";
  }
}

// A machine whose I/O and memory paths cost the same per byte: MtIO equals MtMM.
TuningRigConfig balanced() {
  TuningRigConfig c;
  c.timing.service_call = 0;
  c.io_wait_states = false;
  c.memory0_end_high = 0;
  // All the speed codes get the same time, so the window costs the same whichever method wins and
  // the tie does not depend on that choice.
  for (u8 code : {0x01, 0x04, 0x08, 0x52}) c.timing.speed_times[code] = 240;  // 1 + 2 clocks = 3 clocks
  return c;
}

// One row of the table. The build step changes a default configuration before the machine exists;
// the three numbers after it are the arguments of the selection; the rest is what must be found
// afterwards. An empty check means there is nothing more to look at.
struct Scenario {
  const char* what;
  std::function<void(TuningRigConfig&)> build;
  u32 timing_allowed, requested, window_option;
  int mode;  // kAny: not checked
  Status status;
  const char* mode_text;  // nullptr: not checked
  std::function<void(TuningRig&)> check;
};

// gtest finds this by argument-dependent lookup and prints the description in place of the
// object's raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.what; }

// A test name from a case's description: its words joined by underscores.
std::string CaseName(std::size_t index, const char* what) {
  // gtest wants unique names made of letters, digits and underscores. The index keeps two names
  // apart even when the descriptions are cut to the same text.
  std::string name = "case" + std::to_string(index);
  // Starting with a gap puts an underscore between the index and the first word. A run of other
  // characters counts as one gap: "MtIO equal to MtMM: PIO32" at index 9 becomes
  // case9_MtIO_equal_to_MtMM_PIO32.
  bool gap = true;
  for (const char* p = what; *p && name.size() < 72; ++p) {
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      if (gap) name += '_';
      name += *p;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// The rows start from the default machine and change only what leads to their outcome. Trial kinds
// in the checks are 0x52 for 32-bit port reads, 0x50 for 16-bit port reads and 0x51 for reads
// through the window. Speeds are the codes passed to SetWindow, in call order.
std::vector<Scenario> Scenarios() {
  return {
      {"pio16 with every step run: 16-bit I/O trials and PIO16",
       [](TuningRigConfig&) {}, 1, 0, 0, 0, {kAny, 0, 0, 2}, nullptr,
       [](TuningRig& r) {
         // Asking for pio16 sets this preference even though the flags do not, and the status
         // shows it as 2 in its top byte.
         EXPECT_EQ(r.ext->PreferWordIo, 1);
         // TimePio32, TimePio16, then every I/O-path trial at 16 bits.
         const auto kinds = r.trial_kinds();
         // Fatal, because the lines below index the first four entries.
         ASSERT_GE(kinds.size(), 4u);
         EXPECT_EQ(kinds[0], 0x52);
         EXPECT_EQ(kinds[1], 0x50);
         EXPECT_EQ(kinds[2], 0x50);
         EXPECT_EQ(kinds[3], 0x50);
       }},
      {"pio16 stopped early (no Socket Services window): still PIO16",
       [](TuningRigConfig& c) { c.socket_services = false; }, 1, 0, 0, 0, {0, 0, 2, 2}, "vadem PIO16 NS", {}},
      {"mmio with every step run: MMIO even though the window trial failed",
       [](TuningRigConfig& c) { c.window_trials_broken = true; }, 1, 2, 0, 2, {0, 2, 0, 0}, "vadem MMIO NS",
       [](TuningRig& r) { EXPECT_EQ(r.dword("MtMM"), kFailed); }},
      {"mmio with an error (window not mapped): PIO32",
       [](TuningRigConfig& c) { c.window_mapped = false; }, 1, 2, 0, 1, {0, 1, 11, 0}, "vadem PIO32 NS", {}},
      {"mmio with an error and pio16 preferred by Flags 0x20: PIO16",
       [](TuningRigConfig& c) { c.window_mapped = false; c.flags = 0x27; }, 1, 2, 0, 0, {0, 0, 11, 2}, nullptr,
       [](TuningRig& r) { EXPECT_EQ(r.dword("Time32"), kFailed); }},
      {"Flags 0x12: only MMIO competes and wins when measured",
       [](TuningRigConfig& c) { c.flags = 0x12; }, 1, kNoMode, 0, 2, {kAny, 2, 0, 0}, nullptr, {}},
      {"Flags 0x12 with the window trial failed: PIO16",
       [](TuningRigConfig& c) { c.flags = 0x12; c.window_trials_broken = true; }, 1, kNoMode, 0, 0, {0, 0, 0, 0},
       "vadem PIO16 NS", {}},
      {"Flags 0x40: no port-width trial; the I/O path, its wait-state trial, five speeds, MtMM",
       [](TuningRigConfig& c) { c.flags = 0x47; }, 1, kNoMode, 0, kAny, {kAny, kAny, 0, 0}, nullptr,
       [](TuningRig& r) {
         // Both widths are recorded as failed although neither was tried, and with no result to
         // compare the preference stays at 32-bit reads.
         EXPECT_EQ(r.dword("Time32"), kFailed);
         EXPECT_EQ(r.dword("Time16"), kFailed);
         EXPECT_EQ(r.ext->PreferWordIo, 0);
         // Two port trials, the path as found and the one without wait states, then six window
         // trials: five speeds and the final MtMM.
         EXPECT_EQ(r.trial_kinds(), (std::vector<u8>{0x52, 0x52, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51}));
       }},
      {"Flags 0x02 clear: error 1, no window trial",
       [](TuningRigConfig& c) { c.flags = 0x05; }, 1, kNoMode, 0, 1, {0, 1, 1, 0}, nullptr,
       [](TuningRig& r) { EXPECT_TRUE(r.set_window_speeds().empty()); }},
      {"MtIO equal to MtMM: PIO32",
       [](TuningRigConfig& c) { c = balanced(); }, 1, kNoMode, 0, 1, {kAny, 1, 0, 0}, nullptr,
       [](TuningRig& r) {
         // Rules out that the two are equal only because both failed. On a real tie the port path
         // is kept, so MMIO has to be strictly faster to win.
         ASSERT_NE(r.dword("MtIO"), kFailed);
         EXPECT_EQ(r.dword("MtIO"), r.dword("MtMM"));
       }},
      {"all five speed trials failed: method 0 applied",
       [](TuningRigConfig& c) { c.window_trials_broken = true; }, 1, kNoMode, 0, 1, {0, 1, 0, 0}, "vadem PIO32 NS",
       [](TuningRig& r) {
         for (const char* v : {"SpVdm", "Sp04h", "SpDir", "SpOrg", "Sp08h"}) EXPECT_EQ(r.dword(v), kFailed) << v;
         ASSERT_FALSE(r.set_window_speeds().empty());
         // With no time to go by, the selection falls back to method 0 and still applies its
         // speed, 0x52, as the last SetWindow call.
         EXPECT_EQ(r.set_window_speeds().back(), 0x52);
       }},
      {"window-speed option 3: only SpOrg, method 3, no SetWindow at all",
       [](TuningRigConfig&) {}, 1, kNoMode, 3, kAny, {3, kAny, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_NE(r.dword("SpOrg"), kFailed);
         for (const char* v : {"SpVdm", "Sp04h", "SpDir", "Sp08h"}) EXPECT_EQ(r.dword(v), kFailed) << v;
         // The window already runs at its original speed, so this option has nothing to set or
         // restore.
         EXPECT_TRUE(r.set_window_speeds().empty());
       }},
      {"window-speed option 3 with the trial failed: method 0 applied",
       [](TuningRigConfig& c) { c.window_trials_broken = true; }, 1, kNoMode, 3, 1, {0, 1, 0, 0}, nullptr,
       [](TuningRig& r) { EXPECT_EQ(r.set_window_speeds(), (std::vector<u8>{0x52})); }},
      {"SetWindow answering 0x17 during the trials: they run at the present speed",
       [](TuningRigConfig& c) { c.accepted_speeds = {kSlowest}; }, 1, kNoMode, 0, kAny, {kAny, kAny, 0, 0}, nullptr,
       [](TuningRig& r) {
         // The answer 0x17 does not end the trials: each one is still timed, at the speed the
         // window has. That is why SpVdm and SpOrg come out equal.
         for (const char* v : {"SpVdm", "Sp04h", "SpDir", "SpOrg", "Sp08h"}) EXPECT_NE(r.dword(v), kFailed) << v;
         EXPECT_EQ(r.dword("SpVdm"), r.dword("SpOrg"));
         EXPECT_EQ(r.host->socket_services.speed_at(sim::kDefaultCardWindowBase), kSlowest);
       }},
      {"SetWindow answering 0x17 when the starting speed is restored: error 7",
       [](TuningRigConfig& c) { c.accepted_speeds = {0x08, 0x52, 0x04}; }, 1, kNoMode, 0, 1, {0, 1, 7, 0}, nullptr,
       [](TuningRig& r) {
         // The starting speed 0x01 is missing from the accepted codes, so the trials before the
         // restore have their times, while SpOrg and MtMM, which come after it, are not reached.
         EXPECT_NE(r.dword("Sp04h"), kFailed);
         EXPECT_EQ(r.dword("SpOrg"), kFailed);
         EXPECT_EQ(r.dword("MtMM"), kFailed);
         EXPECT_EQ(r.set_window_speeds().back(), kSlowest);
       }},
      {"SetWindow failing during the trials: error 7 at once",
       [](TuningRigConfig& c) { c.set_window_fails = 0x0A; }, 1, kNoMode, 0, 1, {0, 1, 7, 0}, "vadem PIO32 NS",
       [](TuningRig& r) {
         // One call and no more: the first speed tried is 0x08, and its failure ends the selection
         // before any window trial.
         EXPECT_EQ(r.set_window_speeds(), (std::vector<u8>{0x08}));
         for (const char* v : {"SpVdm", "Sp04h", "SpDir", "SpOrg", "Sp08h", "MtMM"}) EXPECT_EQ(r.dword(v), kFailed) << v;
       }},
      {"Flags 0x04 clear: no controller trial",
       [](TuningRigConfig& c) { c.flags = 0x03; c.controller = ControllerKind::Cirrus; }, 1, kNoMode, 0, kAny,
       {kAny, kAny, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_EQ(r.dword("SpDir"), kFailed);
         // IO stays without a time because the path as found is entered there only once the
         // wait-state trial has run; until then its time is in MtIO alone.
         EXPECT_EQ(r.dword("IO"), kFailed);
         EXPECT_EQ(r.dword("IONoWait"), kFailed);
         EXPECT_EQ(r.dword("IOCirrus"), kFailed);
         EXPECT_EQ(r.ext->CheckFlags, 0u);
         EXPECT_EQ(r.dword("CheckList"), 0u);
         EXPECT_TRUE(r.mode_text().ends_with("NS"));
       }},
      {"Cirrus controller in MMIO: HS, normal command timing left in place",
       [](TuningRigConfig& c) { c.controller = ControllerKind::Cirrus; }, 1, 2, 0, 2, {kAny, 2, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_TRUE(r.mode_text().ends_with("MMIO HS")) << r.mode_text();
         // The wait states won their own trial, but the Cirrus trial did not beat that time: it
         // drops the wait-state bit and keeps its own.
         EXPECT_LT(*r.dword("IONoWait"), *r.dword("IO"));
         // A tie would count as not beaten too, hence "greater or equal". CheckList then holds
         // 0x100 for the timing kept, without 0x80 for the wait states.
         EXPECT_GE(*r.dword("IOCirrus"), *r.dword("MtIO"));
         EXPECT_EQ(r.dword("CheckList"), 0x100u);
         // The controller runs on the new timing while the extension keeps the one found,
         // 0x000601, which the PIO scenarios below expect to see put back.
         EXPECT_EQ(r.controller_socket()->timing(0), 0x300u);
         EXPECT_EQ(r.ext->OriginalTiming, 0x000601u);
         EXPECT_NE(r.dword("IOCirrus"), kFailed);
       }},
      {"Cirrus controller in PIO32: the timing found is back, NS",
       [](TuningRigConfig& c) { c.controller = ControllerKind::Cirrus; }, 1, 1, 0, 1, {kAny, 1, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_TRUE(r.mode_text().ends_with("PIO32 NS")) << r.mode_text();
         // Bit 0x100 must be clear whenever the found timing is back in the controller; the other
         // bits may depend on the trials.
         EXPECT_FALSE(*r.dword("CheckList") & 0x100);
         EXPECT_EQ(r.controller_socket()->timing(0), 0x000601u);
       }},
      {"Cirrus controller with pio16: the final timing step still sees PIO32 and puts the timing found back",
       [](TuningRigConfig& c) { c.controller = ControllerKind::Cirrus; }, 1, 0, 0, 0, {kAny, 0, 0, 2}, nullptr,
       [](TuningRig& r) {
         EXPECT_TRUE(r.mode_text().ends_with("PIO16 NS")) << r.mode_text();
         // Both bits are clear here, so neither the timing nor the wait states are recorded as
         // changed.
         EXPECT_EQ(r.dword("CheckList"), 0u);
         EXPECT_EQ(r.controller_socket()->timing(0), 0x000601u);
       }},
      {"a memory-mapped controller in MMIO with a CmdT of its own",
       [](TuningRigConfig& c) { c.controller = ControllerKind::Mapped; c.cmdt = 0x010200; }, 1, 2, 0, 2,
       {kAny, 2, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_TRUE(r.mode_text().ends_with("HS")) << r.mode_text();
         // A CmdT value in the configuration takes the place of the driver's own normal timing and
         // is what the controller holds at the end.
         EXPECT_EQ(r.ext->NormalCommandTiming, 0x010200u);
         EXPECT_EQ(r.controller_socket()->timing(0), 0x010200u);
       }},
      {"option ns on a Cirrus controller: no timing trial and no timing change",
       [](TuningRigConfig& c) { c.controller = ControllerKind::Cirrus; }, 0, 2, 0, 2, {kAny, 2, 0, 0}, nullptr,
       [](TuningRig& r) {
         // The first argument of 0 forbids timing changes, so even MMIO on a controller that could
         // be sped up ends in NS with its registers as found.
         EXPECT_EQ(r.dword("IOCirrus"), kFailed);
         EXPECT_TRUE(r.mode_text().ends_with("NS"));
         EXPECT_EQ(r.controller_socket()->timing(0), 0x000601u);
       }},
      {"I/O wait states cleared faster: kept in CheckList, restored in the controller",
       [](TuningRigConfig&) {}, 1, kNoMode, 0, kAny, {kAny, kAny, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_LT(*r.dword("IONoWait"), *r.dword("IO"));
         // MtIO takes the better of the two times. Bit 0x80 only notes that clearing helped; the
         // controller itself has its wait states back when the selection ends.
         EXPECT_EQ(r.dword("MtIO"), r.dword("IONoWait"));
         EXPECT_EQ(r.dword("CheckList"), 0x80u);
         EXPECT_TRUE(r.controller_socket()->io_window(0).wait_states);
       }},
      {"a slow window: the port path wins, PIO32",
       [](TuningRigConfig& c) {
         // 1000 ns for every code, so no speed method can rescue the window.
         for (u8 code : {0x01, 0x04, 0x08, 0x52}) c.timing.speed_times[code] = 1000;
       },
       1, kNoMode, 0, 1, {kAny, 1, 0, 0}, nullptr,
       [](TuningRig& r) { EXPECT_LT(*r.dword("MtIO"), *r.dword("MtMM")); }},
      {"a bridge that stalls between the halves of a 32-bit read: 16-bit reads win, PIO16",
       [](TuningRigConfig& c) {
         // The stall hits only 32-bit reads, which the bridge splits in two. The window is slowed
         // as well, or MMIO could win and hide the choice between the port widths.
         c.timing.io_split_clocks = 12;
         for (u8 code : {0x01, 0x04, 0x08, 0x52}) c.timing.speed_times[code] = 1000;
       },
       1, kNoMode, 0, 0, {kAny, 0, 0, 2}, nullptr,
       [](TuningRig& r) {
         EXPECT_GT(*r.dword("Time32"), *r.dword("Time16"));
         // Index 2 is the first trial after the two width trials, so it shows that their result is
         // already in use.
         EXPECT_EQ(r.trial_kinds()[2], 0x50) << "the I/O path is timed with 16-bit reads";
       }},
      {"a failed 32-bit trial prefers 16-bit reads: a PIO32 choice becomes PIO16",
       [](TuningRigConfig& c) { c.card.trial_dword_port_reads_broken = true; c.window_trials_broken = true; },
       1, kNoMode, 0, 0, {0, 0, 0, 2}, nullptr,
       [](TuningRig& r) {
         EXPECT_EQ(r.dword("Time32"), kFailed);
         EXPECT_NE(r.dword("Time16"), kFailed);
         // The I/O path still gets a time because it is measured with 16-bit reads; with 32-bit
         // reads it would have met the same broken data.
         EXPECT_NE(r.dword("MtIO"), kFailed);
       }},
      {"a TimePio16 pass whose second 256 bytes break the pattern still counts",
       [](TuningRigConfig& c) { c.card.pattern_breaks_in_blocks = sim::CardConfig::PatternBlocks{256, 128}; },
       1, kNoMode, 0, kAny, {kAny, kAny, 0, kAny}, nullptr,
       [](TuningRig& r) { EXPECT_NE(r.dword("Time16"), kFailed); }},
      {"no controller located although Flags allow it: the direct method counts as refused",
       [](TuningRigConfig& c) {
         c.controller_in_table = false;
         // The check below goes through every recorded access, so recording has to be on before
         // the machine runs.
         c.record_accesses = true;
       },
       1, kNoMode, 0, kAny, {kAny, kAny, 0, 0}, nullptr,
       [](TuningRig& r) {
         EXPECT_EQ(r.dword("SpDir"), kFailed);
         EXPECT_EQ(r.dword("CheckList"), 0u);
         for (const sim::Access& a : r.machine.platform.recorder.accesses())
           if (a.space == sim::Space::Io) {
             // If the missing controller were addressed as base zero, its accesses would land on
             // the lowest ports; none may appear there.
             EXPECT_GE(a.address, 0x100u) << "port " << a.address;
           }
         // The memory wait states are still the ones found, so the refused direct method changed
         // nothing.
         EXPECT_EQ(r.controller_socket()->memory0_wait_states(), 3u);
       }},
  };
}

// One machine per scenario, each its own test so that they run in parallel.
class SelectTransferModeScenario : public testing::TestWithParam<Scenario> {};

// The configuration has to be complete before the rig is built from it. Every scenario, whatever
// its outcome, must also leave no rule of the card broken and its control byte at 0x51.
TEST_P(SelectTransferModeScenario, EndsAsTheMachineMakesIt) {
  const Scenario& s = GetParam();
  TuningRigConfig c;
  s.build(c);
  TuningRig rig(c);
  const u8 mode = rig.select(s.timing_allowed, s.requested, s.window_option);
  if (s.mode != kAny) {
    EXPECT_EQ(mode, s.mode);
  }
  expect_status(rig.status(), s.status);
  if (s.mode_text) {
    EXPECT_EQ(rig.mode_text(), s.mode_text);
  }
  // A scenario without details holds an empty function, and calling that would throw.
  if (s.check) s.check(rig);
  EXPECT_EQ(test::Listed(rig.machine.card.violations()), "");
  EXPECT_EQ(rig.machine.card.card_control(), 0x51) << "the card is left out of the pattern state";
}

INSTANTIATE_TEST_SUITE_P(Machines, SelectTransferModeScenario, testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return CaseName(info.index, info.param.what); });

// Machines built so that each window-speed method is the fastest: it is chosen and applied.
TEST(SelectTransferMode, EachWindowSpeedMethodWinsOnItsMachine) {
  // A machine on which one method is fastest, and the SetWindow calls that applying it should add.
  // Methods 2 and 3 add none: one works on the controller's wait states, the other keeps the speed
  // already restored.
  struct MethodCase {
    const char* word;
    int method;
    u8 fastest_code;      // given a 100 ns access time, every other code 600 ns
    u8 memory0_end_high;  // wait states of the memory window
    std::vector<u8> applied_after_restore;  // SetWindow calls after the restore of the starting speed
  };
  const MethodCase cases[] = {
      {"vadem ", 0, 0x52, 0x00, {0x52}},
      {"100ns ", 1, 0x04, 0x00, {0x04}},  // the direct method ties with 0x04 and loses to the lower index
      {"direct ", 2, 0x04, 0xC0, {}},
      {"original ", 3, kSlowest, 0x00, {}},
      {"osr2 ", 4, 0x08, 0x00, {0x08}},
  };
  for (const MethodCase& m : cases) {
    SCOPED_TRACE(m.word);
    TuningRigConfig c;
    for (u8 code : {0x01, 0x04, 0x08, 0x52}) c.timing.speed_times[code] = code == m.fastest_code ? 100 : 600;
    // The top two bits are the wait states: 0xC0 gives 3. With them, code 0x04 alone is slowed
    // down and the direct method, which clears them, wins; with 0x00 the two are equal.
    c.memory0_end_high = m.memory0_end_high;
    TuningRig rig(c);
    rig.select(1, 2, 0);
    expect_status(rig.status(), {m.method, 2, 0, 0});
    EXPECT_TRUE(rig.mode_text().starts_with(m.word)) << rig.mode_text();
    const auto speeds = rig.set_window_speeds();
    // Needed before the iterators below step four entries into the list.
    ASSERT_GE(speeds.size(), 4u);
    // The same on every machine: three speeds are tried, then the starting speed is restored. The
    // direct trial needs no call of its own, so it does not show here.
    EXPECT_EQ((std::vector<u8>(speeds.begin(), speeds.begin() + 4)), (std::vector<u8>{0x08, 0x52, 0x04, kSlowest}));
    EXPECT_EQ(std::vector<u8>(speeds.begin() + 4, speeds.end()), m.applied_after_restore);
    // The direct method leaves the memory wait states cleared; the others leave them as found.
    EXPECT_EQ(rig.controller_socket()->memory0_wait_states(), m.method == 2 ? 0u : m.memory0_end_high >> 6);
  }
}

TEST(SelectTransferMode, TheDirectMethodFailingWhenAppliedIsError8) {
  // The controller stops answering once the starting speed is back: the direct method won its
  // trial, but clearing the wait states for good is refused.
  TuningRig rig;
  rig.host->socket_services.window_changed = [&](std::uint8_t, std::uint8_t) {
    rig.machine.timing.invalidate();
    // The fourth call is the restore, after 0x08, 0x52 and 0x04. Unmapping the controller any
    // earlier would spoil the direct trial, which has to succeed and win first.
    if (rig.host->socket_services.speed_at(sim::kDefaultCardWindowBase) == kSlowest && rig.set_window_speeds().size() == 4)
      rig.machine.platform.io.unmap(rig.pcic);
  };
  EXPECT_EQ(rig.select(1, 2, 0), 1);  // mmio requested, but an error ends the selection
  // The winning method 2 stays in the status although it could not be applied, and the mode falls
  // back to PIO32.
  expect_status(rig.status(), {2, 1, 8, 0});
  EXPECT_EQ(rig.mode_text(), "direct PIO32 NS");
  EXPECT_NE(rig.dword("SpDir"), kFailed);
  // The error ends the selection before the final window trial, so MtMM has no time.
  EXPECT_EQ(rig.dword("MtMM"), kFailed);
}

TEST(SelectTransferMode, WithoutTheRegistryKeyNothingRunsAndPio32IsTheAnswer) {
  TuningRigConfig c;
  c.host = false;
  TuningRig rig(c);
  // Set to leftovers from an earlier run, so that the zeros checked below prove the selection
  // clears them before it gives up.
  rig.ext->PreferWordIo = 1;
  rig.ext->CheckFlags = 0x180;
  EXPECT_EQ(rig.select(1, 0, 0), 1);  // even with pio16 requested
  // Each trial writes to the card control register, so an empty log means that none was started.
  EXPECT_TRUE(rig.machine.card.card_control_bytes().empty());
  EXPECT_EQ(rig.ext->PreferWordIo, 0);
  EXPECT_EQ(rig.ext->CheckFlags, 0u);
  EXPECT_EQ(rig.ext->NormalCommandTiming, 0u);
  EXPECT_TRUE(rig.value_names().empty());
}

TEST(SelectTransferMode, WritesSixteenValuesInOrderWithTheirTypesAndSizes) {
  TuningRigConfig c;
  c.controller = ControllerKind::Cirrus;
  TuningRig rig(c);
  rig.select(1, kNoMode, 0);
  const std::vector<std::string> names = {"SpVdm", "Sp04h", "SpDir",    "SpOrg",  "Sp08h",  "IO",
                                          "IONoWait", "IOCirrus", "MtIO", "MtMM", "CheckList", "Status",
                                          "Time32", "Time16", "PCIC", "Mode"};
  EXPECT_EQ(rig.value_names(), names);
  // The first fourteen names are all 32-bit numbers; PCIC and Mode, the last two, are checked on
  // their own.
  for (std::size_t i = 0; i < 14; ++i) {
    auto v = rig.value(names[i].c_str());
    EXPECT_EQ(v->type, sim::kRegNumber) << names[i];
    EXPECT_EQ(v->data.size(), 4u) << names[i];
  }
  auto pcic = rig.value("PCIC");
  EXPECT_EQ(pcic->type, sim::kRegBinary);
  const auto* table = reinterpret_cast<const u8*>(&rig.ext->ControllerTable);
  // The binary value is a byte-for-byte copy of the first 76 bytes of the controller table in the
  // extension.
  EXPECT_EQ(pcic->data, std::vector<u8>(table, table + 76));
  auto mode = rig.value("Mode");
  EXPECT_EQ(mode->type, sim::kRegString);
  EXPECT_EQ(mode->data.size(), 18u);
  const std::string text = rig.mode_text();
  // The text is shorter than its fixed size, and the rest must be zeros and not leftover memory.
  for (std::size_t i = text.size(); i < mode->data.size(); ++i) EXPECT_EQ(mode->data[i], 0) << "byte " << i;
  // "Status" and "Mode" tell the same method and mode.
  const u32 s = rig.status();
  const char* method_words[] = {"vadem ", "100ns ", "direct ", "original ", "osr2 "};
  const char* mode_words[] = {"PIO16 ", "PIO32 ", "MMIO "};
  // Fatal, because both numbers index the word tables below.
  ASSERT_LT(s & 0xFF, 5u);
  ASSERT_LT((s >> 8) & 0xFF, 3u);
  EXPECT_EQ(rig.mode_text(), std::string(method_words[s & 0xFF]) + mode_words[(s >> 8) & 0xFF] + "HS");
  EXPECT_EQ((s >> 8) & 0xFF, *rig.mode);
}

TEST(SelectTransferMode, TheLongestModeTextFitsItsEighteenBytes) {
  TuningRigConfig c;
  c.flags = 0x27;  // prefer 16-bit port reads
  TuningRig rig(c);
  rig.select(1, 0, 3);  // pio16 and window-speed option 3: method 3, PIO16
  // Eight letters, a space, five letters, a space and two letters make 17 characters, which leaves
  // exactly one byte for the terminator.
  EXPECT_EQ(rig.mode_text(), "original PIO16 NS");
  EXPECT_EQ(rig.value("Mode")->data.size(), 18u);
  EXPECT_EQ(rig.value("Mode")->data[17], 0);
}

// Every trial: its kind code, a fixed number of passes of one block each, the block tested as far
// as the trial tests it, and the first broken block ending the trial at once.
struct TrialCase {
  // What one trial function is expected to do. A plain function pointer is enough, since the
  // lambdas in the table capture nothing and convert to it.
  const char* what;
  u32 (*run)(AdapterExtension*);
  u8 prefer_word_io;
  u8 kind;
  std::uint8_t width;  // bytes per data read
  // Reads are counted in units of the width. TimePio16 reads 256 times 2 bytes per pass, 512 in
  // all, but tests only 128 reads, or 256 bytes.
  u32 passes, reads_per_pass, tested_reads;
};
void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.what; }

// The width changes the number of reads and not the block: TimeTransfer moves 128 bytes per pass
// as 32 reads of 4 or 64 reads of 2.
const TrialCase kTrialCases[] = {
    {"TimePio32", TimePio32, 0, 0x52, 4, 1000, 64, 64},
    {"TimePio16", TimePio16, 0, 0x50, 2, 1000, 256, 128},  // only the first 256 bytes are tested
    {"TimeTransfer port, 32-bit", [](AdapterExtension* e) { return TimeTransfer(e, 1); }, 0, 0x52, 4, 2000, 32, 32},
    {"TimeTransfer port, 16-bit", [](AdapterExtension* e) { return TimeTransfer(e, 1); }, 1, 0x50, 2, 2000, 64, 64},
    {"TimeTransfer window", [](AdapterExtension* e) { return TimeTransfer(e, 2); }, 0, 0x51, 4, 2000, 32, 32},
    {"TimeTransfer, any path but 1 is the window", [](AdapterExtension* e) { return TimeTransfer(e, 0); }, 0, 0x51, 4,
     2000, 32, 32},
};

// Each trial, its own test so that they run in parallel.
class SelectTransferModeTrial : public testing::TestWithParam<TrialCase> {};

TEST_P(SelectTransferModeTrial, ReadsFixedBlocksAndStopsAtTheFirstBrokenOne) {
  struct Run {
    const char* what;
    std::optional<std::uint64_t> good_reads;  // trial reads that answer the pattern
    bool intact;
    u32 passes_read;  // kAllPasses: every pass
  };
  // Zero can mark "every pass" because a trial always reads at least one block.
  constexpr u32 kAllPasses = 0;
  const TrialCase& c = GetParam();
  // The reads done before the last pass begins: 999 times 64, or 63936, for TimePio32.
  const u64 last_pass = u64{c.passes - 1} * c.reads_per_pass;
  // The second and third runs sit on either side of the tested part. For TimePio16 the last pass
  // starts after 255744 reads: a break after 128 more goes unnoticed, a break after 127 more fails
  // the trial. The last run allows ten whole passes and breaks the eleventh.
  const Run runs[] = {
      {"clean", std::nullopt, true, kAllPasses},
      {"the last pass broken just past its tested part", last_pass + c.tested_reads, true, kAllPasses},
      {"the last tested read of the last pass broken", last_pass + c.tested_reads - 1, false, kAllPasses},
      {"pass 11 broken", u64{10} * c.reads_per_pass, false, 11},
  };
  TuningRigConfig config;
  config.record_accesses = true;
  TuningRig rig(config);
  rig.ext->PreferWordIo = c.prefer_word_io;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    rig.machine.card.config.pattern_breaks_after = run.good_reads;
    // All four runs share one machine, so both logs are emptied to count this run alone.
    rig.machine.card.clear_card_control_log();
    rig.machine.platform.recorder.clear();
    const u32 time = c.run(rig.ext.get());
    EXPECT_EQ(time != kFailed, run.intact) << time;
    u32 reads = 0;
    for (const sim::Access& a : rig.machine.platform.recorder.accesses()) {
      const bool data_port = a.space == sim::Space::Io && a.address == rig.ext->CommandBlock;
      // Keeps only data reads, from the data port or the window; writes and the card's other ports
      // would spoil the count.
      if (a.write || !(data_port || a.space == sim::Space::Memory)) continue;
      EXPECT_EQ(a.width, c.width);
      ++reads;
    }
    // A broken block is still read to its end before the trial stops: with pass 11 broken,
    // TimePio32 makes 11 times 64, or 704 reads.
    EXPECT_EQ(reads, (run.passes_read == kAllPasses ? c.passes : run.passes_read) * c.reads_per_pass);
    // The same four writes are expected of a failed trial, so leaving early must not skip the last
    // ones, which take the card out of the pattern state.
    EXPECT_EQ(rig.machine.card.card_control_bytes(), (std::vector<u8>{0x91, c.kind, 0x90, 0x51}));
  }
}

INSTANTIATE_TEST_SUITE_P(Trials, SelectTransferModeTrial, testing::ValuesIn(kTrialCases),
                         [](const auto& info) { return CaseName(info.index, info.param.what); });

// The trial time is the clock's difference taken modulo 2^32: a trial across the wrap of the
// millisecond count times as long as anywhere else.
TEST(SelectTransferMode, TrialTimeIsAnUnsignedDifferenceAcrossTheClockWrap) {
  TuningRig rig;
  const u32 plain = TimePio32(rig.ext.get());
  ASSERT_NE(plain, kFailed);
  const u64 now_ms = rig.machine.platform.clock.now() / sim::kMilli;
  // Moves the clock to half a trial before the wrap. If a trial takes 100 ms, the count then
  // stands at 2^32 - 50, and the trial ends near 50.
  rig.machine.platform.clock.advance(((u64{1} << 32) - (now_ms % (u64{1} << 32)) - plain / 2) * sim::kMilli);
  const u32 start = Get_System_Time();
  const u32 across = TimePio32(rig.ext.get());
  // Proves that the wrap happened during the trial; without it the comparison below would say
  // nothing.
  ASSERT_GT(start, Get_System_Time()) << "the trial crossed the wrap";
  // A trial may start at any point within a millisecond, so two equal ones can differ by one
  // count.
  EXPECT_NEAR(across, plain, 1);
}

}  // namespace
