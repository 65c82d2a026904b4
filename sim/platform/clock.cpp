// The virtual clock and its queue of scheduled events.
#include "sim/platform/clock.h"

namespace sim {

Clock::EventId Clock::schedule_at(Nanos at, std::function<void()> fn) {
  EventId id = next_id_++;
  events_.emplace(Key{at, id}, std::move(fn));
  when_.emplace(id, at);
  if (at < next_due_) next_due_ = at;
  return id;
}

void Clock::cancel(EventId id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  events_.erase(Key{it->second, id});
  when_.erase(it);
  update_next_due();
}

void Clock::advance_through_events(Nanos delta) {
  const Nanos target = now_ + delta;
  while (!events_.empty() && events_.begin()->first.at <= target) {
    auto node = events_.extract(events_.begin());
    when_.erase(node.key().id);
    update_next_due();
    if (node.key().at > now_) now_ = node.key().at;
    node.mapped()();
  }
  now_ = target;
}

bool Clock::run_next_event() {
  if (events_.empty()) return false;
  auto node = events_.extract(events_.begin());
  when_.erase(node.key().id);
  update_next_due();
  if (node.key().at > now_) now_ = node.key().at;
  node.mapped()();
  return true;
}

Nanos Clock::next_event_time() const { return events_.empty() ? now_ : events_.begin()->first.at; }

}  // namespace sim
