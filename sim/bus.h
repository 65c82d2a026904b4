// The simulated PC's I/O-port and memory buses. Each access is routed to the model that owns
// the address (an unowned address reads all ones), recorded, and charged to the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"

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

// Keeps every access for tests, and tells each one to the run's observers (sim/run_observer.h)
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
};

class Bus {
 public:
  using RegisterNamer = std::function<std::string(std::uint32_t offset, bool write)>;
  // Virtual time one access takes; none by default (a timing model sets it).
  using CostModel = std::function<Nanos(const Access&)>;

  Bus(Space space, Clock& clock, AccessRecorder& recorder) : space_(space), clock_(clock), recorder_(recorder) {}

  void map(std::uint32_t start, std::uint32_t length, BusTarget* target, std::string name, RegisterNamer namer = {});
  void unmap(BusTarget* target);
  void set_cost_model(CostModel model) { cost_ = std::move(model); }

  std::uint32_t read(std::uint32_t address, unsigned width);
  void write(std::uint32_t address, unsigned width, std::uint32_t value);

  // "name+offset" or the register's own name, for traces.
  std::string describe(std::uint32_t address, bool write) const;
  bool owned(std::uint32_t address) const { return find(address) != nullptr; }

 private:
  struct Region {
    std::uint32_t start, length;
    BusTarget* target;
    std::string name;
    RegisterNamer namer;
  };
  const Region* find(std::uint32_t address) const;
  void charge(const Access& a);

  Space space_;
  Clock& clock_;
  AccessRecorder& recorder_;
  std::vector<Region> regions_;
  CostModel cost_;
};

}  // namespace sim
