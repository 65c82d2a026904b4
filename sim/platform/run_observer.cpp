// Passing a run to its observers, through the run's interpreter when it has one.
#include "sim/platform/run_observer.h"

#include <algorithm>

namespace sim {

// ---- RunObservers -------------------------------------------------------------------------

void RunObservers::add(RunObserver* o) {
  // Null and repeated observers are dropped; one listed twice would be told of each event twice.
  if (o && std::find(list_.begin(), list_.end(), o) == list_.end()) list_.push_back(o);
}

void RunObservers::remove(RunObserver* o) {
  // Comes before the erase, so the observer that leaves still gets an access that happened while
  // it was watching.
  release_held();
  std::erase(list_, o);
}

void RunObservers::release_held() {
  // everyone_ refers to list_ itself, so what is released reaches the observers listed at this
  // moment.
  if (interpreter_) interpreter_->release(everyone_);
}

void RunObservers::access(const Access& a) {
  if (list_.empty()) return;
  if (interpreter_) interpreter_->access(a, everyone_);
  else everyone_.access(a);
}

void RunObservers::tell_interrupt_line(Nanos t, bool level) {
  // An access held back is older than this event; releasing it first keeps the observers in time
  // order.
  release_held();
  for (RunObserver* o : list_) o->interrupt_line(t, level);
}

void RunObservers::host_call(const HostCall& c) {
  if (list_.empty()) return;
  release_held();
  // The interpreter learns of the call after giving up what it held and before any observer is
  // told.
  if (interpreter_) interpreter_->host_call(c);
  for (RunObserver* o : list_) o->host_call(c);
}

void RunObservers::tell_driver_call(Nanos t, std::string_view routine, bool entered) {
  release_held();
  for (RunObserver* o : list_) o->driver_call(t, routine, entered);
}

void RunObservers::tell_request_started(Nanos t, const SCSI_REQUEST_BLOCK& srb) {
  release_held();
  for (RunObserver* o : list_) o->request_started(t, srb);
}

void RunObservers::tell_request_ended(Nanos t, const SCSI_REQUEST_BLOCK& srb, std::uint8_t status) {
  release_held();
  for (RunObserver* o : list_) o->request_ended(t, srb, status);
}

void RunObservers::trial_started(Nanos t, const TrialInfo& trial) {
  release_held();
  everyone_.trial_started(t, trial);
}

void RunObservers::trial_ended(Nanos t, const TrialInfo& trial, bool completed) {
  release_held();
  everyone_.trial_ended(t, trial, completed);
}

// The interpreter is given this object and not RunObservers, whose access() would send the event
// back into the interpreter. Only accesses and trial events are passed on here; other hooks keep
// the empty defaults of RunObserver.
void RunObservers::Everyone::access(const Access& a) {
  for (RunObserver* o : list) o->access(a);
}

void RunObservers::Everyone::trial_started(Nanos t, const TrialInfo& trial) {
  for (RunObserver* o : list) o->trial_started(t, trial);
}

void RunObservers::Everyone::trial_ended(Nanos t, const TrialInfo& trial, bool completed) {
  for (RunObserver* o : list) o->trial_ended(t, trial, completed);
}

}  // namespace sim
