// Naming the throughput trials of discovery from the run.
#include "sim/machine/trial_namer.h"

#include <algorithm>

#include "driver/host/pccard_services.h"

namespace sim {

using namespace tuning;

namespace {

std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) v |= std::uint32_t(bytes[i]) << (8 * i);
  return v;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

}  // namespace

void TrialNamer::host_call(const HostCall& c) {
  if (c.service == "_RegQueryValueEx" && same_name(c.name, "Flags")) {
    // A new selection begins: the driver reads its tuning flags before any trial.
    flags_ = c.result == 0 ? little_endian(c.data) : kDefaultFlags;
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
  const bool speed_set = set_window_calls_ > 0;
  const std::string_view last = last_window_trial_;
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

const TrialInfo* TrialNamer::open(const Access& begin, const Access& kind) {
  if (!begins_trial(begin) || !is_card_control_write(kind)) return nullptr;
  current_ = kind.value == kWindowKind ? name_window_trial() : name_port_trial();
  set_window_calls_ = 0;
  open_ = true;
  after_end_ = false;
  bytes_read_ = 0;
  return &current_;
}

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

void TrialNamer::access(const Access& a, RunObserver& to) {
  if (held_) {
    const Access begin = *held_;
    held_.reset();
    if (const TrialInfo* t = open(begin, a)) to.trial_started(begin.time, *t);
    to.access(begin);
  } else if (begins_trial(a)) {
    held_ = a;
    return;
  }
  const bool closed = close_by(a);
  to.access(a);
  if (closed) to.trial_ended(a.time, current_, completed());
}

void TrialNamer::release(RunObserver& to) {
  if (!held_) return;
  const Access a = *held_;
  held_.reset();
  to.access(a);
}

}  // namespace sim
