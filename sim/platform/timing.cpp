// The bus timing model: the virtual-time cost of each access.
#include "sim/platform/timing.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t kWindowSpan = 4096;  // the card's memory window

// Mantissas of the extended device speed code, in tenths.
constexpr unsigned kSpeedMantissaTenths[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
constexpr unsigned kCirrusPrescale[4] = {1, 16, 256, 4096};

Nanos ceil_div(Nanos a, Nanos b) { return b == 0 ? 0 : (a + b - 1) / b; }

}  // namespace

Nanos device_speed_nanos(std::uint8_t code) {
  const unsigned mantissa = (code >> 3) & 0x0F;
  const unsigned exponent = code & 0x07;
  if (mantissa == 0) {
    switch (exponent) {
      case 2: return 200;
      case 3: return 150;
      case 4: return 100;
      default: return 250;
    }
  }
  Nanos scale = 1;
  for (unsigned i = 0; i < exponent; ++i) scale *= 10;
  return ceil_div(Nanos{kSpeedMantissaTenths[mantissa]} * scale, 10);
}

BusTiming::BusTiming(Platform& platform, TimingFigures f) : figures(std::move(f)), platform_(platform) {
  wire(paths_[0]);
}

BusTiming::~BusTiming() { remove(); }

void BusTiming::wire(Path& p) {
  p.port_class.cycles = &totals_.io_cycles;
  p.window_class.cycles = &totals_.memory_cycles;
  p.port_class.charged = p.window_class.charged = &totals_.charged;
}

// A new path moves the others (and the classes the buses point at).
BusTiming::Path& BusTiming::path(std::size_t i) {
  if (i >= paths_.size()) {
    paths_.resize(i + 1);
    for (Path& p : paths_) wire(p);
    ++layout;
  }
  return paths_[i];
}

void BusTiming::set_card_ports(std::uint32_t command_block, std::uint32_t control_block, std::size_t i) {
  path(i).command_block = Range{command_block, 8};
  path(i).control_block = Range{control_block, 2};
  ++layout;
}

void BusTiming::set_window(std::uint32_t physical_base, std::size_t i) {
  path(i).window = Range{physical_base, kWindowSpan};
  ++layout;
}

// The path that classify() finds for every address of the region, when that is one path's port
// block or window and the region lies within it.
const CostClass* BusTiming::cost_class(Space space, std::uint32_t start, std::uint32_t length) const {
  for (const Path& p : paths_) {
    if (space == Space::Io) {
      for (const Range* r : {&p.command_block, &p.control_block})
        if (r->overlaps(start, length)) return r->holds_all(start, length) ? &p.port_class : nullptr;
    } else if (p.window.overlaps(start, length)) {
      return p.window.holds_all(start, length) ? &p.window_class : nullptr;
    }
  }
  return nullptr;
}

void BusTiming::install() {
  platform_.io.set_cost_model(this);
  platform_.memory.set_cost_model(this);
  platform_.port_service_cost = figures.service_call;
  installed_ = true;
}

void BusTiming::remove() {
  if (!installed_) return;
  platform_.io.set_cost_model(nullptr);
  platform_.memory.set_cost_model(nullptr);
  platform_.port_service_cost = 0;
  installed_ = false;
}

void BusTiming::set_probe(std::function<CardPathState()> probe, std::size_t i) {
  path(i).probe = std::move(probe);
  path(i).cached.reset();
}

void BusTiming::refresh_cycles(const Path& p) const {
  const CardPathState s = p.probe ? p.probe() : CardPathState{};
  const Nanos io = compute_io_cycle(s), memory = compute_memory_cycle(s);
  const Nanos split = figures.io_split_clocks * figures.bus_clock;
  p.cached = Cycles{io, memory, {figures.access_overhead + io, figures.access_overhead + 2 * io + split},
                   {figures.access_overhead + memory, figures.access_overhead + 2 * memory}};
  p.port_class.each[0] = p.cached->io_access[0];
  p.port_class.each[1] = p.cached->io_access[1];
  p.window_class.each[0] = p.cached->memory_access[0];
  p.window_class.each[1] = p.cached->memory_access[1];
  p.port_class.ready = p.window_class.ready = true;
  // What charge() sets on every access; the buses' classes leave it to this refresh.
  if (installed_) platform_.port_service_cost = figures.service_call;
}

Nanos BusTiming::cirrus_nanos(std::uint32_t timing) const {
  Nanos clocks = 0;
  for (unsigned phase = 0; phase < 3; ++phase) {
    const unsigned byte = (timing >> (8 * phase)) & 0xFF;
    clocks += Nanos{kCirrusPrescale[byte >> 6]} * (byte & 0x3F);
  }
  return clocks * figures.cirrus_clock;
}

Nanos BusTiming::speed_nanos(std::uint8_t code) const {
  if (auto it = figures.speed_times.find(code); it != figures.speed_times.end()) return it->second;
  return device_speed_nanos(code);
}

Nanos BusTiming::io_cycle(std::size_t path) const { return cycles(path).io; }
Nanos BusTiming::memory_cycle(std::size_t path) const { return cycles(path).memory; }

Nanos BusTiming::compute_io_cycle(const CardPathState& s) const {
  const Nanos clock = figures.bus_clock;
  Nanos cycle = s.cirrus_timing ? cirrus_nanos(*s.cirrus_timing) : figures.io_cycle_clocks * clock;
  cycle = std::max<Nanos>(cycle, figures.min_cycle_clocks * clock);
  if (s.io_wait_state) cycle += figures.io_wait_clocks * clock;
  return cycle;
}

Nanos BusTiming::compute_memory_cycle(const CardPathState& s) const {
  const Nanos clock = figures.bus_clock;
  Nanos cycle = (figures.memory_setup_clocks + ceil_div(speed_nanos(s.window_speed), clock)) * clock;
  if (s.cirrus_timing) cycle = std::max(cycle, cirrus_nanos(*s.cirrus_timing));
  cycle = std::max<Nanos>(cycle, figures.min_cycle_clocks * clock);
  return cycle + Nanos{std::min(s.memory_wait_states, 3u)} * figures.memory_wait_clocks * clock;
}


Nanos BusTiming::cost_of(const Access& a, Target t) const {
  // A 32-bit access to the 16-bit card is split into two card cycles.
  const bool dword = a.width == 4;
  switch (t.kind) {
    case Kind::CardPort: return cycles(t.path).io_access[dword];
    case Kind::Window: return cycles(t.path).memory_access[dword];
    default:
      if (a.space == Space::Io) return figures.access_overhead + (dword ? 2 : 1) * figures.other_io_access;
      return figures.access_overhead + figures.other_memory_access;
  }
}

Nanos BusTiming::cost(const Access& a) const { return cost_of(a, classify(a)); }

void BusTiming::account(const Access& a, Target t, std::uint64_t count, Nanos each) {
  const unsigned cycles = a.width == 4 ? 2 : 1;
  switch (t.kind) {
    case Kind::CardPort: totals_.io_cycles += cycles * count; break;
    case Kind::Window: totals_.memory_cycles += cycles * count; break;
    default:
      totals_.other_accesses += count;
      if (a.write) invalidate();  // perhaps a controller register: read the settings again
  }
  totals_.charged += each * count;
  platform_.port_service_cost = figures.service_call;
}

// The one call per single access, on the path of every register access: a card's port or
// window is costed and counted here without a call; anything else goes the general way.
Nanos BusTiming::charge(const Access& a) {
  const Target t = classify(a);
  const bool dword = a.width == 4;  // two card cycles
  Nanos c;
  switch (t.kind) {
    case Kind::CardPort:
      c = cycles(t.path).io_access[dword];
      totals_.io_cycles += 1u + dword;
      break;
    case Kind::Window:
      c = cycles(t.path).memory_access[dword];
      totals_.memory_cycles += 1u + dword;
      break;
    default:
      c = cost_of(a, t);
      account(a, t, 1, c);
      return c;
  }
  totals_.charged += c;
  platform_.port_service_cost = figures.service_call;
  return c;
}

void BusTiming::charge_run(const Access& first, std::uint64_t count, Nanos each) {
  account(first, classify(first), count, each);
}

}  // namespace sim
