// The platform core: the installed platform, its observers, the linear space and memory access.
#include "sim/platform/platform.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/host/cpu_access.h"

namespace sim {

namespace {
// 64 MB of address space; each mapping uses up its size in whole pages plus one guard page.
constexpr std::uint32_t kLinearSpaceBytes = 64u << 20;
}  // namespace

void Platform::watch(RunObserver& o) {
  // The list ignores an observer it already has, so watching twice is the same as watching once,
  // and a single unwatch ends it.
  observers.add(&o);
  recorder.set_watchers(&observers);
}

void Platform::unwatch(RunObserver& o) {
  // Removal first hands on any access the interpreter still holds; the recorder loses its watchers
  // only when the last observer has gone.
  observers.remove(&o);
  if (observers.empty()) recorder.set_watchers(nullptr);
}

LinearSpace::LinearSpace() {
  // PROT_NONE makes a direct dereference fault, and MAP_NORESERVE claims addresses without setting
  // swap space aside.
  void* p = mmap(nullptr, kLinearSpaceBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("sim: reserving the linear space");
    std::abort();
  }
  base_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  size_ = kLinearSpaceBytes;
  next_ = base_ + 0x1000;  // keep linear address base_ itself unused
}

LinearSpace::~LinearSpace() {
  munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(base_)), size_);
}

std::uint32_t LinearSpace::map(std::uint32_t physical, std::uint32_t size) {
  // Rounds up to whole 4 KB pages: size 0x1800 takes 0x2000, and next_ then moves on by 0x3000
  // with the guard page. Size 0 gives no pages and is refused with 0.
  const std::uint32_t pages = (size + 0xFFF) & ~0xFFFu;
  if (pages == 0 || next_ + pages > base_ + size_) return 0;
  // The offset within the page is kept: physical 0xD0010 gets a linear address ending in 0x010.
  const std::uint32_t linear = next_ + (physical & 0xFFF);
  mappings_.push_back(Mapping{linear, physical, size});
  next_ += pages + 0x1000;  // a guard page between mappings
  return linear;
}

std::optional<std::uint32_t> LinearSpace::translate(std::uint32_t linear) const {
  // The test against m.linear comes first because the unsigned subtraction would wrap for a lower
  // address.
  for (const Mapping& m : mappings_)
    if (linear >= m.linear && linear - m.linear < m.size) return m.physical + (linear - m.linear);
  return std::nullopt;
}

std::optional<std::uint32_t> LinearSpace::translate_range(std::uint32_t linear, std::uint32_t size) const {
  // Compares size with the room left in the mapping, so linear + size is never formed and cannot
  // wrap. In a mapping of 0x1000 bytes, offset 0xF00 has room for 0x100 bytes but not 0x101.
  for (const Mapping& m : mappings_)
    if (linear >= m.linear && linear - m.linear < m.size && size <= m.size - (linear - m.linear))
      return m.physical + (linear - m.linear);
  return std::nullopt;
}

}  // namespace sim

// ---- The processor's own port and memory access, routed to the buses ----

namespace {
std::uint32_t memory_read(std::uint32_t linear, unsigned width) {
  sim::Platform& p = sim::Platform::current();
  if (auto phys = p.linear.translate(linear)) return p.memory.read(*phys, width);
  // Must come before the plain read below: an address in the reserved range with no mapping would
  // fault there without a message.
  if (p.linear.contains(linear)) {
    std::fprintf(stderr, "sim: read of unmapped linear address %#x\n", linear);
    std::abort();
  }
  // Ordinary memory of the host (a buffer of the driver's own).
  const auto* q = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(linear));
  std::uint32_t v = 0;
  // Puts the value together low byte first, so linear needs no alignment: bytes 34 12 give 0x1234.
  for (unsigned i = 0; i < width; ++i) v |= std::uint32_t(q[i]) << (8 * i);
  return v;
}

// A block copy out of memory: one run on the memory bus when the range lies in one mapping (the
// card's window), ordinary memory copied as it is, access by access otherwise.
void copy_from_memory(void* destination, u32 linear, u32 count, unsigned width) {
  sim::Platform& p = sim::Platform::current();
  if (count == 0) return;
  const u32 bytes = count * width;
  if (auto phys = p.linear.translate_range(linear, bytes)) return p.memory.read_run(*phys, width, count, true, destination);
  auto* d = static_cast<unsigned char*>(destination);
  // Reached when no single mapping holds the whole range; with both ends outside the reserved
  // space it is taken as host memory.
  if (!p.linear.contains(linear) && !p.linear.contains(linear + bytes - 1)) {
    std::memcpy(d, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(linear)), bytes);
    return;
  }
  // Each element is routed on its own, so a range that runs over the end of a mapping is copied up
  // to there and then aborts at the first unmapped element.
  for (u32 i = 0; i < count; ++i) {
    const u32 v = memory_read(linear + width * i, width);
    std::memcpy(d + width * i, &v, width);
  }
}
}  // namespace

extern "C" {
u8 CpuInPortByte(u16 port) { return static_cast<u8>(sim::Platform::current().io.read(port, 1)); }
void CpuOutPortByte(u16 port, u8 value) { sim::Platform::current().io.write(port, 1, value); }
u8 CpuReadMemoryByte(u32 linear) { return static_cast<u8>(memory_read(linear, 1)); }
u16 CpuReadMemoryUshort(u32 linear) { return static_cast<u16>(memory_read(linear, 2)); }
u32 CpuReadMemoryUlong(u32 linear) { return memory_read(linear, 4); }
void CpuWriteMemoryByte(u32 linear, u8 value) {
  sim::Platform& p = sim::Platform::current();
  // The same order as memory_read: a mapping goes to the bus, the rest of the reserved space
  // aborts, and anything else is host memory.
  if (auto phys = p.linear.translate(linear)) return p.memory.write(*phys, 1, value);
  if (p.linear.contains(linear)) {
    std::fprintf(stderr, "sim: write to unmapped linear address %#x\n", linear);
    std::abort();
  }
  *reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(linear)) = value;
}
void CpuCopyFromMemoryUlong(void* destination, u32 linear, u32 count) { copy_from_memory(destination, linear, count, 4); }
void CpuCopyFromMemoryUshort(void* destination, u32 linear, u32 count) { copy_from_memory(destination, linear, count, 2); }
}
