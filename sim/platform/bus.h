// The simulated PC's I/O-port and memory buses. Each access is routed to the model that owns
// the address (an unowned address reads all ones), recorded, and charged to the virtual clock.
//
// Runs: a string port I/O (ScsiPortReadPortBuffer*, a processor's `rep insw`) or a block copy out
// of a memory window is a run of accesses of one width, to one port or to stepping addresses.
// read_run / write_run find the region once and let the target move as much of the run as it can
// at once; the cost model charges those accesses together and the clock moves by their total, but
// never past the next pending event: the run stops where that event falls due, the event runs, and
// the run goes on. Whatever is modelled comes out exactly as with single accesses. The run falls
// back to single accesses while the recorder is on or observers watch (they must see each one at
// its own time), while `bulk` is off, and wherever the target declines (a fault switch, a protocol
// state that needs each access).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/platform/clock.h"

namespace sim {

enum class Space : std::uint8_t { Io, Memory };

struct Access {
  Nanos time = 0;
  Space space = Space::Io;
  std::uint32_t address = 0;
  std::uint8_t width = 1;  // bytes: 1, 2 or 4
  bool write = false;
  std::uint32_t value = 0;
};

class RunObservers;

// Keeps every access for tests, and tells each one to the run's observers (sim/platform/run_observer.h)
// while any are watching. Disabled and unwatched, it costs nothing.
class AccessRecorder {
 public:
  bool enabled = true;
  void record(const Access& a) {
    if (enabled) accesses_.push_back(a);
    if (watchers_) tell(a);
  }
  const std::vector<Access>& accesses() const { return accesses_; }
  void clear() { accesses_.clear(); }
  // Set by the platform while observers watch the run; null otherwise.
  void set_watchers(RunObservers* w) { watchers_ = w; }
  bool watched() const { return watchers_ != nullptr; }
  // Someone needs every access one by one: the bus then makes runs as single accesses.
  bool sees_each() const { return enabled || watchers_ != nullptr; }

 private:
  void tell(const Access& a);
  std::vector<Access> accesses_;
  RunObservers* watchers_ = nullptr;
};

// A model that owns a range of addresses. Offsets are from the start of its range.
class BusTarget {
 public:
  virtual ~BusTarget() = default;
  virtual std::uint32_t bus_read(std::uint32_t offset, unsigned width) = 0;
  virtual void bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;

  // A run of up to `count` accesses of `width` bytes at offset (stepping by the width when `step`),
  // the values as little-endian elements of `width` bytes in `data`. The target moves as many
  // leading accesses as it can and returns how many; 0 declines the next one (the bus then makes
  // it as a single access). An access whose effect depends on the clock or schedules anything
  // (the one that ends a device's data block, say) must be left to the single path: every access
  // of a run sees the time at the run's start.
  virtual std::uint32_t bus_read_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                                     void* data) {
    (void)offset, (void)width, (void)count, (void)step, (void)data;
    return 0;
  }
  virtual std::uint32_t bus_write_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                                      const void* data) {
    (void)offset, (void)width, (void)count, (void)step, (void)data;
    return 0;
  }
};

// What every access of one bus region costs while the cost model keeps it ready: the bus then
// charges such an access itself, without a call of the model or a record of the access. An
// access of 1 or 2 bytes costs each[0] and counts one cycle, of 4 bytes each[1] and two cycles.
struct CostClass {
  bool ready = false;               // false: the bus asks the model (charge())
  Nanos each[2] = {0, 0};
  std::uint64_t* cycles = nullptr;  // the model's counters
  Nanos* charged = nullptr;
};

// What accesses cost in virtual time (the bus timing model, sim/platform/timing.h).
class BusCostModel {
 public:
  virtual ~BusCostModel() = default;
  // The class of every access of [start, start + length) of `space`, when they all have one the
  // model keeps; null when they do not. Asked again whenever `layout` has changed.
  virtual const CostClass* cost_class(Space space, std::uint32_t start, std::uint32_t length) const {
    (void)space, (void)start, (void)length;
    return nullptr;
  }
  std::uint32_t layout = 0;  // changed by the model whenever its answers of cost_class() may change
  // The cost of one access as it is made (the model accounts for it).
  virtual Nanos charge(const Access& access) = 0;
  // The cost of each access of a run like `first`, without accounting for it; then the
  // accounting of `count` such accesses once they are made, as `count` charge() calls would.
  virtual Nanos run_cost(const Access& first) const = 0;
  virtual void charge_run(const Access& first, std::uint64_t count, Nanos each) = 0;
};

class Bus {
 public:
  using RegisterNamer = std::function<std::string(std::uint32_t offset, bool write)>;

  Bus(Space space, Clock& clock, AccessRecorder& recorder) : space_(space), clock_(clock), recorder_(recorder) {}

  void map(std::uint32_t start, std::uint32_t length, BusTarget* target, std::string name, RegisterNamer namer = {});
  void unmap(BusTarget* target);
  // The cost model (not owned); null: accesses are free.
  void set_cost_model(BusCostModel* model) {
    cost_ = model;
    forget_cost_classes();
  }
  // A cost given as a function (tests); kept by the bus.
  void set_cost_function(std::function<Nanos(const Access&)> cost);

  std::uint32_t read(std::uint32_t address, unsigned width);
  void write(std::uint32_t address, unsigned width, std::uint32_t value);

  // count accesses of width bytes at address (stepping by the width when `step`), the values as
  // little-endian elements of `width` bytes: the same as as many read() / write() calls.
  void read_run(std::uint32_t address, unsigned width, std::uint32_t count, bool step, void* data);
  void write_run(std::uint32_t address, unsigned width, std::uint32_t count, bool step, const void* data);
  // Off: runs are made as single accesses (to compare both ways).
  bool bulk = true;

  // "name+offset" or the register's own name, for traces.
  std::string describe(std::uint32_t address, bool write) const;
  bool owned(std::uint32_t address) const { return find(address) != nullptr; }

 private:
  struct Region {
    std::uint32_t start, length;
    BusTarget* target;
    std::string name;
    RegisterNamer namer;
    // The cost model's class of the region's accesses, as of the model's layout `cost_layout`.
    mutable const CostClass* cost_class = nullptr;
    mutable std::uint32_t cost_layout = kNoLayout;
  };
  static constexpr std::uint32_t kNoLayout = ~0u;
  // Inline for a streak and for the alternation of two regions, the common cases.
  const Region* find(std::uint32_t address) const {
    if (last_ && address - last_->start < last_->length) return last_;
    if (before_last_ && address - before_last_->start < before_last_->length) {
      std::swap(last_, before_last_);
      return last_;
    }
    return find_other(address);
  }
  const Region* find_other(std::uint32_t address) const;
  Nanos cost(const Access& a) { return cost_ ? cost_->charge(a) : 0; }
  // Charges one access of region r (null: unowned) to the clock: by its cost class when it has one
  // ready (inline: the common case of a register access), else through the model.
  void charge(const Region* r, std::uint32_t address, unsigned width, bool write, std::uint32_t value) {
    if (r && cost_ && r->cost_layout == cost_->layout) {
      if (const CostClass* c = r->cost_class; c && c->ready) {
        const bool dword = width == 4;
        const Nanos each = c->each[dword];
        *c->cycles += 1u + dword;
        *c->charged += each;
        clock_.advance(each);
        return;
      }
    }
    charge_through_model(r, address, width, write, value);
  }
  const CostClass* ready_class(const Region* r);
  Nanos run_cost(const Region* r, const Access& first);
  void charge_run(const Region* r, const Access& first, std::uint32_t count, Nanos each);
  void charge_through_model(const Region* r, std::uint32_t address, unsigned width, bool write, std::uint32_t value);
  void forget_cost_classes() {
    for (Region& r : regions_) r.cost_layout = kNoLayout;
  }
  void single_reads(std::uint32_t address, unsigned width, std::uint32_t count, bool step, std::uint8_t* data);
  void single_writes(std::uint32_t address, unsigned width, std::uint32_t count, bool step, const std::uint8_t* data);

  Space space_;
  Clock& clock_;
  AccessRecorder& recorder_;
  std::vector<Region> regions_;
  std::uint32_t maps_ = 0;  // changes of the regions (map, unmap)
  // The two regions last found: accesses come in streaks, or alternate between two blocks (a
  // card's task file and its control port).
  mutable const Region* last_ = nullptr;
  mutable const Region* before_last_ = nullptr;
  BusCostModel* cost_ = nullptr;
  std::unique_ptr<BusCostModel> owned_cost_;
};

}  // namespace sim
