// The simulated PC's virtual clock. Time is counted in nanoseconds from power-on; nothing in the
// simulation sleeps. Models schedule their state changes as events; stalls and bus accesses
// advance the clock, and every event that falls due runs in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;
constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

class Clock {
 public:
  using EventId = std::uint64_t;

  Nanos now() const { return now_; }

  // Runs fn when the clock reaches at (at once on the next advance when at is not in the future).
  EventId schedule_at(Nanos at, std::function<void()> fn);
  EventId schedule_in(Nanos delay, std::function<void()> fn) { return schedule_at(now_ + delay, std::move(fn)); }
  void cancel(EventId id);

  // Moves time on by delta, running every event that falls due on the way, in order.
  void advance(Nanos delta) {
    if (now_ + delta < next_due_) {
      now_ += delta;  // nothing falls due: the common case of a bus access
      return;
    }
    advance_through_events(delta);
  }
  // Moves time to the next pending event and runs it; false when nothing is pending.
  bool run_next_event();
  bool has_events() const { return !events_.empty(); }
  Nanos next_event_time() const;

  // How many accesses of `each` ns, the first now, can be made before the next event must run
  // (an event due at E runs after the access whose cost reaches E): at least one, unbounded when
  // nothing is pending or the accesses are free.
  std::uint64_t accesses_before_next_event(Nanos each) const {
    if (next_due_ == kNever) return kNever;
    if (next_due_ <= now_) return 1;
    if (each == 0) return kNever;
    return (next_due_ - now_ + each - 1) / each;
  }

 private:
  static constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
  struct Event {
    Nanos at;
    EventId id;
    std::function<void()> fn;
    // Runs before `other`: the earlier time, and of two at one time the one scheduled first.
    bool before(const Event& other) const { return at != other.at ? at < other.at : id < other.id; }
  };
  void advance_through_events(Nanos delta);
  void run_last();
  void update_next_due() { next_due_ = events_.empty() ? kNever : events_.back().at; }

  Nanos now_ = 0;
  Nanos next_due_ = kNever;  // time of the earliest pending event
  EventId next_id_ = 1;
  // Pending events, the next to run last: a handful are pending at a time, so a sorted vector
  // costs no allocation per event and little moving.
  std::vector<Event> events_;
};

}  // namespace sim
