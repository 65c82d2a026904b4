// The virtual clock and its queue of scheduled events.
#include "sim/platform/clock.h"

#include <algorithm>

namespace sim {

Clock::EventId Clock::schedule_at(Nanos at, std::function<void()> fn) {
  const EventId id = next_id_++;
  Event e{at, id, std::move(fn)};
  // Kept in reverse order of running; a new event runs after every pending one due at its time.
  const auto runs_later = [](const Event& a, const Event& b) { return b.before(a); };
  events_.insert(std::upper_bound(events_.begin(), events_.end(), e, runs_later), std::move(e));
  if (at < next_due_) next_due_ = at;
  return id;
}

void Clock::cancel(EventId id) {
  auto it = std::find_if(events_.begin(), events_.end(), [id](const Event& e) { return e.id == id; });
  if (it == events_.end()) return;
  events_.erase(it);
  update_next_due();
}

// Takes the next event off the queue, moves the clock to its time and runs it (it may schedule
// or cancel others).
void Clock::run_last() {
  Event e = std::move(events_.back());
  events_.pop_back();
  update_next_due();
  if (e.at > now_) now_ = e.at;
  e.fn();
}

void Clock::advance_through_events(Nanos delta) {
  const Nanos target = now_ + delta;
  while (!events_.empty() && events_.back().at <= target) run_last();
  now_ = target;
}

bool Clock::run_next_event() {
  if (events_.empty()) return false;
  run_last();
  return true;
}

Nanos Clock::next_event_time() const { return events_.empty() ? now_ : events_.back().at; }

}  // namespace sim
