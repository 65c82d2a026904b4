// The core of the simulated PC that everything else plugs into: the virtual clock, the I/O and
// memory buses with their access recorder, and the linear address space through which mapped
// physical memory is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/platform/bus.h"
#include "sim/platform/clock.h"
#include "sim/platform/install_guard.h"
#include "sim/platform/run_observer.h"

namespace sim {

// Linear addresses handed out for mapped physical memory. They lie in a reserved, inaccessible
// range of the process, so a driver that dereferences one directly instead of going through the
// processor access routines faults at once, and no real buffer ever shares an address with one.
class LinearSpace {
 public:
  LinearSpace();
  ~LinearSpace();
  LinearSpace(const LinearSpace&) = delete;
  LinearSpace& operator=(const LinearSpace&) = delete;

  // A linear address for size bytes of physical memory at physical; 0 when the space is full.
  std::uint32_t map(std::uint32_t physical, std::uint32_t size);
  // The physical address behind a linear one, if it lies in a mapping.
  std::optional<std::uint32_t> translate(std::uint32_t linear) const;
  // The physical address behind [linear, linear + size) when it lies in one mapping.
  std::optional<std::uint32_t> translate_range(std::uint32_t linear, std::uint32_t size) const;
  bool contains(std::uint32_t linear) const { return linear >= base_ && linear - base_ < size_; }

 private:
  struct Mapping {
    std::uint32_t linear, physical, size;
  };
  std::uint32_t base_ = 0, size_ = 0, next_ = 0;
  std::vector<Mapping> mappings_;
};

// The machine the driver's platform calls reach (Platform::current()). Tests make one and install it.
struct Platform : Current<Platform> {
  static constexpr const char* kCurrentName = "simulated machine";

  Clock clock;
  AccessRecorder recorder;
  // Whoever watches the run as it happens (traces, timelines); every hook of the simulator tells them.
  RunObservers observers;
  Bus io{Space::Io, clock, recorder};
  Bus memory{Space::Memory, clock, recorder};
  LinearSpace linear;
  // Processor time of one port-driver port service call beyond its bus accesses; the port-driver
  // model charges it on each call, the bus timing model (sim/platform/timing.h) sets it. 0: free.
  Nanos port_service_cost = 0;

  Platform() = default;

  // While anyone watches, the buses make runs as single accesses so each one is told.
  void watch(RunObserver& o);
  void unwatch(RunObserver& o);
  // Runs on both buses in bulk (the default) or as single accesses.
  void set_bulk_transfers(bool on) { io.bulk = memory.bulk = on; }

  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
};

// Installs a platform for the lifetime of the guard.
using PlatformGuard = InstallGuard<Platform>;

}  // namespace sim
