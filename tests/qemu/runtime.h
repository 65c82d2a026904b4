// The test host's runtime: port I/O, the serial console, a small formatter, the exit code, the
// clock (the time-stamp counter, calibrated against the PIT) and the memory routines the compiler
// may call. Freestanding: no C library.
#pragma once

#include "host/types.h"

namespace qhost {

inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline u16 inw(u16 port) {
  u16 v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline u32 inl(u16 port) {
  u32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline void outw(u16 port, u16 v) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
inline void outl(u16 port, u32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

// Formatted output to the serial port: %s %c %u %d %x, with a width and 0 fill (%08x).
void say(const char* format, ...);
// One check: "PASS name" or "FAIL name: why"; a failure is counted for the exit code.
void check(bool ok, const char* name, const char* why_format = nullptr, ...);
unsigned failures();
// Ends the boot through QEMU's isa-debug-exit device: "PASS"/"FAIL" summary first.
[[noreturn]] void finish();
[[noreturn]] void fatal(const char* format, ...);

void init_clock();
u64 now_us();
void stall_us(u32 us);

u32 text_length(const char* s);
bool text_equal(const char* a, const char* b);
bool text_equal_ignoring_case(const char* a, const char* b);  // ASCII letters only
bool text_starts(const char* s, const char* prefix);
u32 parse_number(const char* s);  // decimal or 0x hex; stops at the first other character

}  // namespace qhost

extern "C" {
void* memcpy(void* d, const void* s, __SIZE_TYPE__ n);
void* memset(void* d, int c, __SIZE_TYPE__ n);
void* memmove(void* d, const void* s, __SIZE_TYPE__ n);
int memcmp(const void* a, const void* b, __SIZE_TYPE__ n);
}
