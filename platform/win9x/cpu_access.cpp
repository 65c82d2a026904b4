// The processor's own port I/O and memory access on the real machine: in/out instructions, and
// volatile accesses at the linear addresses the host's mapping services returned (ring 0, flat).
#include "host/cpu_access.h"

namespace {

template <typename T>
volatile T* At(u32 linear) {
  return reinterpret_cast<volatile T*>(static_cast<uptr>(linear));
}

// A string move at the element's width. The window and the controller registers are uncached
// memory, where the processor makes each element's read and write in turn, at that width and in
// ascending order (direction flag clear), as they expect; a compiler's copy could merge or split
// the accesses.
template <typename T>
void CopyFrom(void* destination, u32 linear, u32 count) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  void* out = destination;
  u32 in = linear;
  if constexpr (sizeof(T) == 4) {
    asm volatile("cld\n\trep movsl" : "+D"(out), "+S"(in), "+c"(count) : : "memory", "cc");
  } else {
    asm volatile("cld\n\trep movsw" : "+D"(out), "+S"(in), "+c"(count) : : "memory", "cc");
  }
}

}  // namespace

extern "C" {

u8 CpuInPortByte(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void CpuOutPortByte(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

u8 CpuReadMemoryByte(u32 linear) { return *At<u8>(linear); }
u16 CpuReadMemoryUshort(u32 linear) { return *At<u16>(linear); }
u32 CpuReadMemoryUlong(u32 linear) { return *At<u32>(linear); }
void CpuWriteMemoryByte(u32 linear, u8 value) { *At<u8>(linear) = value; }

void CpuCopyFromMemoryUlong(void* destination, u32 linear, u32 count) { CopyFrom<u32>(destination, linear, count); }
void CpuCopyFromMemoryUshort(void* destination, u32 linear, u32 count) { CopyFrom<u16>(destination, linear, count); }
}
