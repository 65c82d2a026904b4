/*
 * Finds the first mapped region holding an address and passes its target the offset from the
 * region's start. A read asks the target first, then records and charges the masked value; a write
 * is recorded and charged before the target sees it. Either way the record carries the time before
 * the cost is added. Targets are borrowed, so they must be unmapped before they are destroyed.
 */
#include "sim/bus.h"

#include <fmt/format.h>

#include "sim/run_observer.h"

namespace sim {

void AccessRecorder::tell(const Access& a) { watchers_->access(a); }

void Bus::map(std::uint32_t start, std::uint32_t length, BusTarget* target, std::string name, RegisterNamer namer) {
  regions_.push_back(Region{start, length, target, std::move(name), std::move(namer)});
}

void Bus::unmap(BusTarget* target) {
  std::erase_if(regions_, [&](const Region& r) { return r.target == target; });
}

const Bus::Region* Bus::find(std::uint32_t address) const {
  // Subtracting after the lower-bound test avoids the overflow that start + length could have.
  for (const Region& r : regions_)
    if (address >= r.start && address - r.start < r.length) return &r;
  return nullptr;
}

void Bus::charge(const Access& a) {
  recorder_.record(a);
  if (cost_) clock_.advance(cost_(a));
}

// Width 4 is separate because shifting 32 bits by 32 is undefined.
static std::uint32_t all_ones(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

std::uint32_t Bus::read(std::uint32_t address, unsigned width) {
  const Region* r = find(address);
  std::uint32_t value = r ? r->target->bus_read(address - r->start, width) & all_ones(width) : all_ones(width);
  charge(Access{clock_.now(), space_, address, static_cast<std::uint8_t>(width), false, value});
  return value;
}

void Bus::write(std::uint32_t address, unsigned width, std::uint32_t value) {
  value &= all_ones(width);
  charge(Access{clock_.now(), space_, address, static_cast<std::uint8_t>(width), true, value});
  if (const Region* r = find(address)) r->target->bus_write(address - r->start, width, value);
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
