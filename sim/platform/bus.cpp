// The I/O and memory buses: routing, recording and the cost of each access and run.
#include "sim/platform/bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim/platform/run_observer.h"

namespace sim {

namespace {

std::uint32_t all_ones(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// A cost given as a plain function: every access of a run costs what the function says.
class FunctionCost : public BusCostModel {
 public:
  explicit FunctionCost(std::function<Nanos(const Access&)> f) : fn_(std::move(f)) {}
  Nanos charge(const Access& a) override { return fn_(a); }
  Nanos run_cost(const Access& a) const override { return fn_(a); }
  void charge_run(const Access&, std::uint64_t, Nanos) override {}

 private:
  std::function<Nanos(const Access&)> fn_;
};

// One element of `width` bytes (1, 2 or 4), little-endian on a little-endian host; a copy of a
// fixed size for each width, so that no library call is made per element.
std::uint32_t load(const std::uint8_t* p, unsigned width) {
  if (width == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (width == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return *p;
}
void store(std::uint8_t* p, unsigned width, std::uint32_t v) {
  if (width == 4) {
    std::memcpy(p, &v, 4);
  } else if (width == 2) {
    const auto h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<std::uint8_t>(v);
  }
}

}  // namespace

void AccessRecorder::tell(const Access& a) { watchers_->access(a); }

void Bus::map(std::uint32_t start, std::uint32_t length, BusTarget* target, std::string name, RegisterNamer namer) {
  regions_.push_back(Region{start, length, target, std::move(name), std::move(namer), nullptr, kNoLayout});
  last_ = before_last_ = nullptr;
  ++maps_;
}

void Bus::unmap(BusTarget* target) {
  std::erase_if(regions_, [&](const Region& r) { return r.target == target; });
  last_ = before_last_ = nullptr;
  ++maps_;
}

void Bus::set_cost_function(std::function<Nanos(const Access&)> cost) {
  owned_cost_ = cost ? std::make_unique<FunctionCost>(std::move(cost)) : nullptr;
  cost_ = owned_cost_.get();
}

const Bus::Region* Bus::find_other(std::uint32_t address) const {
  for (const Region& r : regions_) {
    if (address >= r.start && address - r.start < r.length) {
      before_last_ = last_;
      return last_ = &r;
    }
  }
  return nullptr;
}

std::uint32_t Bus::read(std::uint32_t address, unsigned width) {
  const Region* r = find(address);
  std::uint32_t value = r ? r->target->bus_read(address - r->start, width) & all_ones(width) : all_ones(width);
  if (recorder_.sees_each()) recorder_.record(Access{clock_.now(), space_, address, static_cast<std::uint8_t>(width), false, value});
  charge(r, address, width, false, value);
  return value;
}

// A write is charged before it reaches its target; the events that fall due meanwhile may map
// or unmap regions, so the region is looked up again then.
void Bus::write(std::uint32_t address, unsigned width, std::uint32_t value) {
  value &= all_ones(width);
  const Region* r = find(address);
  if (recorder_.sees_each()) recorder_.record(Access{clock_.now(), space_, address, static_cast<std::uint8_t>(width), true, value});
  const std::uint32_t maps = maps_;
  charge(r, address, width, true, value);
  if (maps != maps_) r = find(address);
  if (r) r->target->bus_write(address - r->start, width, value);
}

// The region's class asked for again after the model's layout changed, or no class ready.
void Bus::charge_through_model(const Region* r, std::uint32_t address, unsigned width, bool write, std::uint32_t value) {
  ready_class(r);
  clock_.advance(cost(Access{clock_.now(), space_, address, static_cast<std::uint8_t>(width), write, value}));
}

// A run's accesses by the region's cost class when it has one ready, else through the model.
const CostClass* Bus::ready_class(const Region* r) {
  if (!r || !cost_) return nullptr;
  if (r->cost_layout != cost_->layout) {
    r->cost_class = cost_->cost_class(space_, r->start, r->length);
    r->cost_layout = cost_->layout;
  }
  const CostClass* c = r->cost_class;
  return c && c->ready ? c : nullptr;
}

Nanos Bus::run_cost(const Region* r, const Access& first) {
  if (const CostClass* c = ready_class(r)) return c->each[first.width == 4];
  return cost_ ? cost_->run_cost(first) : 0;
}

void Bus::charge_run(const Region* r, const Access& first, std::uint32_t count, Nanos each) {
  if (const CostClass* c = ready_class(r)) {
    *c->cycles += std::uint64_t{first.width == 4 ? 2u : 1u} * count;
    *c->charged += each * count;
  } else if (cost_) {
    cost_->charge_run(first, count, each);
  }
}

void Bus::single_reads(std::uint32_t address, unsigned width, std::uint32_t count, bool step, std::uint8_t* data) {
  for (std::uint32_t i = 0; i < count; ++i, data += width) {
    store(data, width, read(address, width));
    if (step) address += width;
  }
}

void Bus::single_writes(std::uint32_t address, unsigned width, std::uint32_t count, bool step,
                        const std::uint8_t* data) {
  for (std::uint32_t i = 0; i < count; ++i, data += width) {
    write(address, width, load(data, width));
    if (step) address += width;
  }
}

// A read happens at the current time and then costs its time, so accesses i = 0..n-1 of a run
// starting at t happen at t + i * each, and an event due at E runs right after the last access
// before it: a run takes at most the accesses that come before the next event (one at least).
void Bus::read_run(std::uint32_t address, unsigned width, std::uint32_t count, bool step, void* out) {
  auto* data = static_cast<std::uint8_t*>(out);
  while (count) {
    const Region* r = bulk && !recorder_.sees_each() ? find(address) : nullptr;
    if (!r) return single_reads(address, width, count, step, data);
    const std::uint32_t offset = address - r->start;
    std::uint32_t n = step ? std::min(count, (r->length - offset) / width) : count;
    const Access first{clock_.now(), space_, address, static_cast<std::uint8_t>(width), false, 0};
    const Nanos each = run_cost(r, first);
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, clock_.accesses_before_next_event(each)));
    const std::uint32_t moved = n ? r->target->bus_read_run(offset, width, n, step, data) : 0;
    if (moved == 0) {
      single_reads(address, width, 1, step, data);
      --count;
      data += width;
      if (step) address += width;
      continue;
    }
    charge_run(r, first, moved, each);
    clock_.advance(each * moved);
    count -= moved;
    data += std::size_t{moved} * width;
    if (step) address += moved * width;
  }
}

// A write costs its time first and then reaches the target, so write i of a run starting at t
// reaches it at t + (i + 1) * each, after the events due by then: the run's first write is
// charged alone, and the rest of it goes on up to the next event.
void Bus::write_run(std::uint32_t address, unsigned width, std::uint32_t count, bool step, const void* in) {
  const auto* data = static_cast<const std::uint8_t*>(in);
  while (count) {
    const Region* r = bulk && !recorder_.sees_each() ? find(address) : nullptr;
    const std::uint32_t offset = r ? address - r->start : 0;
    if (!r) return single_writes(address, width, count, step, data);
    const std::uint32_t value = load(data, width);
    const Access first{clock_.now(), space_, address, static_cast<std::uint8_t>(width), true, value};
    const Nanos each = run_cost(r, first);
    charge(r, address, width, true, value);  // the first write's own charge, exactly as a single write
    std::uint32_t n = step ? std::min(count, (r->length - offset) / width) : count;
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, clock_.accesses_before_next_event(each)));
    const std::uint32_t moved = n ? r->target->bus_write_run(offset, width, n, step, data) : 0;
    if (moved == 0) {
      r->target->bus_write(offset, width, value);  // already charged
      --count;
      data += width;
      if (step) address += width;
      continue;
    }
    if (moved > 1) charge_run(r, first, moved - 1, each);
    clock_.advance(each * (moved - 1));
    count -= moved;
    data += std::size_t{moved} * width;
    if (step) address += moved * width;
  }
}

std::string Bus::describe(std::uint32_t address, bool write) const {
  const Region* r = find(address);
  if (!r) return fmt::format("{:#x}", address);
  std::uint32_t offset = address - r->start;
  if (r->namer) {
    std::string n = r->namer(offset, write);
    if (!n.empty()) return n;
  }
  return fmt::format("{}+{:#x}", r->name, offset);
}

}  // namespace sim
