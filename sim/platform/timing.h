// The bus timing model: what each access of the simulated PC costs in virtual time. It is plugged
// into the I/O and memory buses through their cost-model hook and charges
//   - card I/O cycles (task file and control ports): a 16-bit PC Card I/O cycle, two of them for a
//     32-bit access (the card is a 16-bit card), lengthened by the socket's I/O wait-state bit or
//     replaced by the Cirrus Logic timing set 0 when the controller has one;
//   - card memory-window cycles: a 16-bit memory cycle whose length follows the window's Socket
//     Services speed code and the memory window's wait-state bits (and timing set 0 on Cirrus);
//   - other ports (the controller's index/data ports) and other memory (a controller register
//     block, the firmware) at a flat cost;
//   - a fixed processor cost per access instruction and per port-driver port service call.
// The figures, their sources and the formulas are described in docs/timing.md. Every figure is a
// field of TimingFigures, so a machine description can build machines where a chosen path wins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/platform/bus.h"
#include "sim/platform/clock.h"
#include "sim/platform/platform.h"

namespace sim {

struct TimingFigures {
  Nanos bus_clock = 120;                 // ISA BCLK at 8.33 MHz
  unsigned io_cycle_clocks = 3;          // 16-bit I/O cycle: 2 clocks + the standard wait state
  unsigned io_wait_clocks = 1;           // added by the socket's I/O wait-state bit
  unsigned io_split_clocks = 0;          // added when a 32-bit port access is split in two cycles
  unsigned memory_setup_clocks = 1;      // memory cycle clocks besides the access time
  unsigned memory_wait_clocks = 1;       // per memory-window wait state (0 to 3)
  unsigned min_cycle_clocks = 2;         // no ISA cycle is shorter
  Nanos cirrus_clock = 120;              // unit of the Cirrus timing counts
  Nanos access_overhead = 30;            // processor time per port or memory access instruction
  Nanos service_call = 400;              // processor time of one port-driver port service call
  Nanos other_io_access = 720;           // 8-bit ISA I/O cycle (controller index and data ports)
  Nanos other_memory_access = 360;       // a controller register block, the firmware
  // Access time of a window speed code; codes not listed are decoded as PC Card device speeds.
  std::map<std::uint8_t, Nanos> speed_times;
};

// The settings of the card's path as they are at the moment of an access; read from the
// controller and Socket Services models.
struct CardPathState {
  bool io_wait_state = false;                  // wait-state bit of the I/O window mapping the card
  std::optional<std::uint32_t> cirrus_timing;  // timing set 0 (setup, command, recovery bytes)
  std::uint8_t window_speed = 0;               // speed code of the card's memory window (0: none)
  unsigned memory_wait_states = 0;             // bits 7 and 6 of the window's end-address high byte
};

// Access time in ns of a PC Card device speed code: mantissa 0 is one of the short codes
// (1 250 ns, 2 200 ns, 3 150 ns, 4 100 ns, anything else 250 ns); otherwise the code is the
// extended form, mantissa (bits 6-3) times the power of ten of the exponent (bits 2-0) in ns.
Nanos device_speed_nanos(std::uint8_t code);

class BusTiming : public BusCostModel {
 public:
  BusTiming(Platform& platform, TimingFigures figures = {});
  ~BusTiming() override;
  BusTiming(const BusTiming&) = delete;
  BusTiming& operator=(const BusTiming&) = delete;

  TimingFigures figures;

  // A machine with several cards has one path per card, each with its own ports, window and
  // settings; `path` names it (0, the first card, where a call leaves it out).
  //
  // Reads the path's settings (the default: a plain 82365 with no wait states and no window). The
  // settings are read again after any bus write that is not to a card itself — the driver
  // changes wait states and timings by writing the controller — and after invalidate(), which a
  // model that changes them behind the bus (Socket Services' SetWindow) or a test must call, also
  // after changing `figures`.
  void set_probe(std::function<CardPathState()> probe, std::size_t path = 0);
  void invalidate() {
    for (Path& p : paths_) {
      p.cached.reset();
      p.port_class.ready = p.window_class.ready = false;
    }
  }

  // Where the card answers: its two I/O ranges and its 4 KB memory window (physical).
  void set_card_ports(std::uint32_t command_block, std::uint32_t control_block, std::size_t path = 0);
  void set_window(std::uint32_t physical_base, std::size_t path = 0);

  // Sets both buses' cost models and the platform's service-call cost; remove() takes them off.
  void install();
  void remove();

  // The cost of one access as the buses are charged.
  Nanos cost(const Access& access) const;

  // BusCostModel: one access, or a run of like accesses, charged to the totals.
  Nanos charge(const Access& access) override;
  Nanos run_cost(const Access& first) const override { return cost(first); }
  void charge_run(const Access& first, std::uint64_t count, Nanos each) override;
  // A region within one of a card's port blocks or its window has the class of that path's
  // ports or window: the buses charge it as charge() would, ready while the settings last read
  // hold.
  const CostClass* cost_class(Space space, std::uint32_t start, std::uint32_t length) const override;

  // One 16-bit card cycle now, without the processor's overhead.
  Nanos io_cycle(std::size_t path = 0) const;
  Nanos memory_cycle(std::size_t path = 0) const;

  // Throughput ceiling of each transfer path in bytes per second: what the card bus alone
  // allows, two bytes per card cycle, with no processor time at all.
  double io_ceiling(std::size_t path = 0) const { return 2.0e9 / static_cast<double>(io_cycle(path)); }
  double memory_ceiling(std::size_t path = 0) const { return 2.0e9 / static_cast<double>(memory_cycle(path)); }
  // What one access of the card's data port or window costs now, processor time included: the
  // ceiling of a driver that did nothing but such accesses is width bytes per that time.
  Nanos card_port_access(unsigned width, std::size_t path = 0) const { return cycles(path).io_access[width == 4]; }
  Nanos card_window_access(unsigned width, std::size_t path = 0) const {
    return cycles(path).memory_access[width == 4];
  }

  // Totals since the last reset, for benchmarks: card cycles and virtual time charged.
  struct Totals {
    std::uint64_t io_cycles = 0, memory_cycles = 0, other_accesses = 0;
    Nanos charged = 0;
  };
  const Totals& totals() const { return totals_; }
  void reset_totals() { totals_ = {}; }

 private:
  // Card cycle times under the settings last read, and what one access costs with them.
  struct Cycles {
    Nanos io, memory;
    Nanos io_access[2], memory_access[2];  // 8/16-bit and 32-bit, processor time included
  };
  // An address range the model knows; span 0 until it is set.
  struct Range {
    std::uint32_t base = 0, span = 0;
    bool holds(std::uint32_t address) const { return address - base < span; }
    bool overlaps(std::uint32_t start, std::uint32_t length) const {
      return span && length && (start - base < span || base - start < length);
    }
    bool holds_all(std::uint32_t start, std::uint32_t length) const {
      return holds(start) && length <= span - (start - base);
    }
  };
  // One card's ports, window and settings.
  struct Path {
    std::function<CardPathState()> probe;
    mutable std::optional<Cycles> cached;
    Range command_block, control_block, window;
    // The buses' classes of the card's ports and window, ready while `cached` is.
    mutable CostClass port_class, window_class;
  };
  Path& path(std::size_t i);
  void wire(Path& p);
  const Cycles& cycles(std::size_t i = 0) const {
    const Path& p = paths_[i < paths_.size() ? i : 0];
    if (!p.cached) refresh_cycles(p);
    return *p.cached;
  }
  void refresh_cycles(const Path& p) const;
  Nanos compute_io_cycle(const CardPathState& s) const;
  Nanos compute_memory_cycle(const CardPathState& s) const;
  Nanos cirrus_nanos(std::uint32_t timing) const;
  Nanos speed_nanos(std::uint8_t code) const;
  enum class Kind : std::uint8_t { CardPort, Window, Other };
  struct Target {
    Kind kind = Kind::Other;
    std::uint8_t path = 0;  // the card's, for a card port or window
  };
  // What an access is to the model: a card's port, a card's window, or anything else.
  Target classify(const Access& a) const {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const Path& p = paths_[i];
      if (a.space == Space::Io ? p.command_block.holds(a.address) || p.control_block.holds(a.address)
                               : p.window.holds(a.address))
        return {a.space == Space::Io ? Kind::CardPort : Kind::Window, static_cast<std::uint8_t>(i)};
    }
    return {};
  }
  Nanos cost_of(const Access& access, Target target) const;
  void account(const Access& access, Target target, std::uint64_t count, Nanos each);

  Platform& platform_;
  std::vector<Path> paths_ = std::vector<Path>(1);
  bool installed_ = false;
  Totals totals_;
};

}  // namespace sim
