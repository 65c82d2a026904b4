// The test host's runtime: serial console, formatter, exit code, clock and memory routines.
#include "runtime.h"

namespace qhost {

namespace {
constexpr u16 kSerial = 0x3F8;
constexpr u16 kDebugExit = 0xF4;  // isa-debug-exit: QEMU exits with (value << 1) | 1
constexpr u8 kExitPass = 0x10;    // exit status 33
constexpr u8 kExitFail = 0x11;    // exit status 35

// Raised by check alone; finish turns it into the summary line and the exit code.
unsigned failure_count = 0;
// Zero until init_clock has run, and now_us divides by it, so calibration has to come before the
// first clock reading.
u64 tsc_per_ms = 0;
u64 tsc_start = 0;
bool serial_ready = false;

void serial_init() {
  outb(kSerial + 1, 0x00);  // no interrupts
  // While this bit is set, offsets 0 and 1 hold the divisor's low and high bytes, so the second
  // write to offset 1 is part of the baud rate, not the interrupt mask. The 8N1 write clears the
  // bit and makes offset 0 the data register again.
  outb(kSerial + 3, 0x80);  // divisor latch
  outb(kSerial + 0, 0x01);  // 115200 baud
  outb(kSerial + 1, 0x00);
  outb(kSerial + 3, 0x03);  // 8N1
  outb(kSerial + 2, 0xC7);  // FIFO on
  serial_ready = true;
}

void put(char c) {
  // The port is set up on the first character, so output needs no earlier init call.
  if (!serial_ready) serial_init();
  // Bit 5 of the line status register means the transmitter can take another byte; writing sooner
  // could lose output.
  while ((inb(kSerial + 5) & 0x20) == 0) {
  }
  outb(kSerial, static_cast<u8>(c));
}

void put_number(u32 v, unsigned base, unsigned width, char fill, bool negative) {
  // Ten decimal digits of a u32 and a sign need 11 places; a base below 10 could need more.
  char digits[12];
  unsigned n = 0;
  // Digits come out lowest first and are printed backwards. The body runs once even for 0, which
  // prints "0". With v = 0x2a, base 16, width 8 and fill '0', n is 2, so six zeros precede "2a".
  do {
    const u32 d = v % base;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v != 0);
  if (negative) digits[n++] = '-';
  for (unsigned i = n; i < width; ++i) put(fill);
  while (n > 0) put(digits[--n]);
}

void format(const char* f, __builtin_va_list args) {
  for (; *f; ++f) {
    if (*f != '%') {
      if (*f == '\n') put('\r');
      put(*f);
      continue;
    }
    ++f;
    char fill = ' ';
    // A leading 0 picks the fill and is not part of the width: %08x gives fill '0' and width 8.
    if (*f == '0') {
      fill = '0';
      ++f;
    }
    unsigned width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<unsigned>(*f++ - '0');
    switch (*f) {
      case 's': {
        const char* s = __builtin_va_arg(args, const char*);
        for (const char* p = s ? s : "(null)"; *p; ++p) put(*p);
        break;
      }
      case 'c': put(static_cast<char>(__builtin_va_arg(args, int))); break;
      case 'u': put_number(__builtin_va_arg(args, u32), 10, width, fill, false); break;
      case 'd': {
        const s32 v = __builtin_va_arg(args, s32);
        put_number(v < 0 ? static_cast<u32>(-v) : static_cast<u32>(v), 10, width, fill, v < 0);
        break;
      }
      case 'x': put_number(__builtin_va_arg(args, u32), 16, width, fill, false); break;
      case '%': put('%'); break;
      default: put('?'); break;
    }
  }
}

u64 rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64{hi} << 32) | lo;
}

[[noreturn]] void exit_with(u8 code) {
  outb(kDebugExit, code);
  // The halt loop keeps the promise not to return if the write to the exit port does not end the
  // machine.
  for (;;) asm volatile("cli; hlt");
}
}  // namespace

void say(const char* f, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, f);
  format(f, args);
  __builtin_va_end(args);
}

void check(bool ok, const char* name, const char* why, ...) {
  say(ok ? "PASS %s" : "FAIL %s", name);
  if (!ok) {
    ++failure_count;
    if (why) {
      say(": ");
      __builtin_va_list args;
      __builtin_va_start(args, why);
      format(why, args);
      __builtin_va_end(args);
    }
  }
  say("\n");
}

unsigned failures() { return failure_count; }

void finish() {
  say(failure_count == 0 ? "BOOT PASS\n" : "BOOT FAIL: %u checks failed\n", failure_count);
  exit_with(failure_count == 0 ? kExitPass : kExitFail);
}

void fatal(const char* f, ...) {
  say("FATAL ");
  __builtin_va_list args;
  __builtin_va_start(args, f);
  format(f, args);
  __builtin_va_end(args);
  say("\nBOOT FAIL\n");
  exit_with(kExitFail);
}

// The PIT's channel 2, gated through port 0x61, counts 11932 ticks of 1.193182 MHz: 10 ms.
void init_clock() {
  outb(0x61, static_cast<u8>((inb(0x61) & 0xFC) | 0x01));  // gate on, speaker off
  outb(0x43, 0xB0);                                        // channel 2, mode 0, binary
  // The low byte goes first, then the high byte: 11932 is 0x2E9C, so 0x9C and then 0x2E. Counting
  // begins once both are loaded.
  outb(0x42, 11932 & 0xFF);
  outb(0x42, 11932 >> 8);
  const u64 start = rdtsc();
  // In mode 0 the channel's output, read back as bit 5, goes high when the count runs out.
  while ((inb(0x61) & 0x20) == 0) {
  }
  tsc_per_ms = (rdtsc() - start) / 10;
  // Keeps the divisor in now_us from being zero.
  if (tsc_per_ms == 0) tsc_per_ms = 1;
  tsc_start = rdtsc();
}

u64 now_us() { return (rdtsc() - tsc_start) * 1000 / tsc_per_ms; }

void stall_us(u32 us) {
  // At 2,000,000 ticks per ms, a stall of 50 us waits 100,000 ticks.
  const u64 until = rdtsc() + u64{us} * tsc_per_ms / 1000;
  while (rdtsc() < until) asm volatile("pause");
}

u32 text_length(const char* s) {
  u32 n = 0;
  while (s[n]) ++n;
  return n;
}

bool text_equal(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at the end of a, so equal characters here mean both
  // strings ended together.
  return *a == *b;
}

bool text_equal_ignoring_case(const char* a, const char* b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  while (*a && upper(*a) == upper(*b)) ++a, ++b;
  return *a == 0 && *b == 0;
}

bool text_starts(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

u32 parse_number(const char* s) {
  u32 v = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2;; ++s) {
      const char c = *s;
      if (c >= '0' && c <= '9') v = v * 16 + static_cast<u32>(c - '0');
      else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<u32>(c - 'a' + 10);
      else return v;
    }
  }
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<u32>(*s - '0');
  return v;
}

}  // namespace qhost

extern "C" {
void* memcpy(void* d, const void* s, __SIZE_TYPE__ n) {
  auto* dp = static_cast<u8*>(d);
  const auto* sp = static_cast<const u8*>(s);
  while (n--) *dp++ = *sp++;
  return d;
}
void* memmove(void* d, const void* s, __SIZE_TYPE__ n) {
  auto* dp = static_cast<u8*>(d);
  const auto* sp = static_cast<const u8*>(s);
  // Relies on memcpy above copying upwards, which reads each overlapping source byte before it is
  // overwritten; a destination at or above the source is copied from the end down.
  if (dp < sp) return memcpy(d, s, n);
  while (n--) dp[n] = sp[n];
  return d;
}
void* memset(void* d, int c, __SIZE_TYPE__ n) {
  auto* dp = static_cast<u8*>(d);
  while (n--) *dp++ = static_cast<u8>(c);
  return d;
}
int memcmp(const void* a, const void* b, __SIZE_TYPE__ n) {
  const auto* x = static_cast<const u8*>(a);
  const auto* y = static_cast<const u8*>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}
}
