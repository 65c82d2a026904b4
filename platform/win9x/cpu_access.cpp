// The processor's own port I/O and memory access on the real machine: in/out instructions, and
// volatile accesses at the linear addresses the host's mapping services returned (ring 0, flat).
#include "host/cpu_access.h"

namespace {

template <typename T>
volatile T* At(u32 linear) {
  return reinterpret_cast<volatile T*>(static_cast<uptr>(linear));
}

// Word-by-word copy: every element is read once, at its own width, in ascending order, as the
// window and the controller registers expect; a string move could be split or merged.
template <typename T>
void CopyFrom(void* destination, u32 linear, u32 count) {
  T* out = static_cast<T*>(destination);
  volatile T* in = At<T>(linear);
  for (u32 i = 0; i < count; ++i) out[i] = in[i];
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
