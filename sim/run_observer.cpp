/*
 * Passes bus accesses, interrupt levels, host calls, driver calls and requests to the registered
 * observers, and marks in that stream where the driver's timing trials start and end. A trial
 * opens with two adjacent accesses, so RunObservers holds back the first until the next event
 * decides whether it was a start. Any other kind of event releases the held access first, which
 * keeps the observers' order true. TrialNamer works out each name from the trials already seen,
 * the "Flags" value and the SetWindow calls in between.
 */
#include "sim/run_observer.h"

#include <algorithm>

#include "driver/host/pccard_services.h"

namespace sim {

namespace {

// "Flags" bits that decide which port trials run.
constexpr std::uint32_t kFlagPreferWord = 0x20, kFlagSkipPortWidth = 0x40, kFlagNoIoWaitTrial = 0x80;

constexpr std::uint32_t kPortWidthBytes32 = 1000 * 256;
constexpr std::uint32_t kPortWidthBytes16 = 1000 * 512;
constexpr std::uint32_t kPathBytes = 2000 * 128;

// The last field is true for the window trials. Names also serve as keys in name_window_trial, so
// they must stay distinct.
constexpr TrialInfo kTime32{"Time32", "32-bit port reads, 1000 x 256 bytes", kPortWidthBytes32, false};
constexpr TrialInfo kTime16{"Time16", "16-bit port reads, 1000 x 512 bytes", kPortWidthBytes16, false};
constexpr TrialInfo kIo{"IO", "I/O path as found, 2000 x 128 bytes", kPathBytes, false};
constexpr TrialInfo kIoNoWait{"IONoWait", "I/O path, I/O wait states cleared", kPathBytes, false};
constexpr TrialInfo kIoCirrus{"IOCirrus", "I/O path, Cirrus timing", kPathBytes, false};
constexpr TrialInfo kSp08h{"Sp08h", "window at speed 0x08 (osr2)", kPathBytes, true};
constexpr TrialInfo kSpVdm{"SpVdm", "window at speed 0x52 (vadem)", kPathBytes, true};
constexpr TrialInfo kSp04h{"Sp04h", "window at speed 0x04 (100ns)", kPathBytes, true};
constexpr TrialInfo kSpDir{"SpDir", "window, memory wait states cleared (direct)", kPathBytes, true};
constexpr TrialInfo kSpOrg{"SpOrg", "window at its starting speed (original)", kPathBytes, true};
constexpr TrialInfo kMtMm{"MtMM", "window, chosen speed method applied", kPathBytes, true};

// The first byte is the lowest: 20 01 gives 0x120. Missing bytes count as zero and those past the
// fourth are ignored.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) v |= std::uint32_t(bytes[i]) << (8 * i);
  return v;
}

// Setting bit 0x20 folds ASCII letter case, so 'F' (0x46) and 'f' (0x66) compare equal.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

}  // namespace

// ---- TrialNamer ----------------------------------------------------------------------------

void TrialNamer::host_call(const HostCall& c) {
  // A failed read falls back to 7, which has none of the three trial bits set, so every port trial
  // is expected.
  if (c.service == "_RegQueryValueEx" && same_name(c.name, "Flags")) {
    // A new selection begins: the driver reads its tuning flags before any trial.
    flags_ = c.result == 0 ? little_endian(c.data) : 7;
    port_trials_ = 0;
    last_window_trial_ = {};
    set_window_calls_ = 0;
  } else if (c.service == "SocketServices" && c.in && std::uint8_t(c.in->Eax >> 8) == kSocketSetWindow) {
    ++set_window_calls_;
  }
}

// Port trials come in a fixed order: the two port-width trials unless "Flags" skips them, the I/O
// path as found, then the controller trials — the wait-state trial unless "Flags" rules it out,
// and the Cirrus timing trial.
TrialInfo TrialNamer::name_port_trial() {
  // Either bit drops both width trials. Flags 7 gives Time32, Time16, IO, IONoWait, IOCirrus;
  // flags 0xA0 gives IO, then IOCirrus.
  const bool width_trials = (flags_ & (kFlagPreferWord | kFlagSkipPortWidth)) == 0;
  unsigned i = port_trials_++;
  if (width_trials) {
    if (i == 0) return kTime32;
    if (i == 1) return kTime16;
    i -= 2;
  }
  if (i == 0) return kIo;
  if (i == 1 && (flags_ & kFlagNoIoWaitTrial) == 0) return kIoNoWait;
  return kIoCirrus;
}

// Window trials: osr2, vadem and 100ns each after a SetWindow; direct follows 100ns without one;
// original after the SetWindow back to the starting speed (or first of all, without one, when
// only the starting speed is measured); the chosen method's trial last.
TrialInfo TrialNamer::name_window_trial() {
  // Only whether a SetWindow came since the last trial opened matters, not how many. A full run
  // reads: set Sp08h, set SpVdm, set Sp04h, SpDir without one, set SpOrg, then MtMM.
  const bool speed_set = set_window_calls_ > 0;
  const std::string_view last = last_window_trial_;
  // Stays in force after SpOrg and after MtMM itself, so further window trials keep this name.
  TrialInfo t = kMtMm;
  if (last.empty())
    t = speed_set ? kSp08h : kSpOrg;
  else if (last == kSp08h.name)
    t = kSpVdm;
  else if (last == kSpVdm.name)
    t = kSp04h;
  else if (last == kSp04h.name)
    t = speed_set ? kSpOrg : kSpDir;
  else if (last == kSpDir.name)
    t = kSpOrg;
  last_window_trial_ = t.name;
  return t;
}

// Naming advances the sequence, so it happens only once both accesses have matched. The result
// points at current_, which the next trial overwrites.
const TrialInfo* TrialNamer::open(const Access& begin, const Access& kind) {
  if (!begins_trial(begin) || !is_card_control_write(kind)) return nullptr;
  current_ = kind.value == kWindowKind ? name_window_trial() : name_port_trial();
  // Cleared only after naming, because name_window_trial reads it.
  set_window_calls_ = 0;
  open_ = true;
  after_end_ = false;
  bytes_read_ = 0;
  return &current_;
}

// A trial closes on the control write that follows the kEndTrial write, whatever its value. Until
// then other reads add their width to the byte count, and other writes do not.
bool TrialNamer::close_by(const Access& a) {
  if (!open_) return false;
  if (!is_card_control_write(a)) {
    if (!a.write) bytes_read_ += a.width;
    return false;
  }
  if (after_end_) {
    open_ = false;
    return true;
  }
  after_end_ = a.value == kEndTrial;
  return false;
}

// ---- RunObservers -------------------------------------------------------------------------

void RunObservers::add(RunObserver* o) {
  // Null and repeated observers are ignored. The list stores bare pointers, so an observer must be
  // removed before it is destroyed.
  if (o && std::find(list_.begin(), list_.end(), o) == list_.end()) list_.push_back(o);
}

void RunObservers::remove(RunObserver* o) {
  // Released before the erase, so the departing observer still gets the access that happened while
  // it was registered.
  release_held();
  std::erase(list_, o);
}

void RunObservers::release_held() {
  if (!held_) return;
  const Access a = *held_;
  // Cleared before the callbacks, so an event raised from inside one does not deliver the same
  // access again.
  held_.reset();
  for (RunObserver* o : list_) o->access(a);
}

void RunObservers::access(const Access& a) {
  if (list_.empty()) return;
  if (held_) {
    const Access begin = *held_;
    held_.reset();
    // The start is announced ahead of the held access and with that access's time, so observers
    // see both opening accesses inside the trial.
    if (const TrialInfo* t = namer_.open(begin, a)) trial_started(begin.time, *t);
    for (RunObserver* o : list_) o->access(begin);
  } else if (namer_.begins_trial(a)) {
    held_ = a;
    return;
  }
  // Tested before delivery but announced after it, so the closing access still belongs to the
  // trial.
  const bool closed = namer_.close_by(a);
  for (RunObserver* o : list_) o->access(a);
  if (closed) trial_ended(a.time, namer_.last(), namer_.completed());
}

void RunObservers::interrupt_line(Nanos t, bool level) {
  // An interrupt between the two opening accesses separates them, and no trial is opened.
  release_held();
  for (RunObserver* o : list_) o->interrupt_line(t, level);
}

void RunObservers::host_call(const HostCall& c) {
  // With no observers the namer is not told either, so one added after the "Flags" read gets names
  // based on older state.
  if (list_.empty()) return;
  release_held();
  namer_.host_call(c);
  for (RunObserver* o : list_) o->host_call(c);
}

void RunObservers::driver_call(Nanos t, std::string_view routine, bool entered) {
  release_held();
  for (RunObserver* o : list_) o->driver_call(t, routine, entered);
}

void RunObservers::request_started(Nanos t, const SCSI_REQUEST_BLOCK& srb) {
  release_held();
  for (RunObserver* o : list_) o->request_started(t, srb);
}

void RunObservers::request_ended(Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) {
  release_held();
  for (RunObserver* o : list_) o->request_ended(t, srb, status);
}

// Needs no release_held: access() has already emptied held_ when it calls this.
void RunObservers::trial_started(Nanos t, const TrialInfo& trial) {
  for (RunObserver* o : list_) o->trial_started(t, trial);
}

void RunObservers::trial_ended(Nanos t, const TrialInfo& trial, bool completed) {
  for (RunObserver* o : list_) o->trial_ended(t, trial, completed);
}

}  // namespace sim
