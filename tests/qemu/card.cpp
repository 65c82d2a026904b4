// The card's CardControl register and its sequences, over QEMU's IDE task file.
#include "card.h"

#include "sim/card/card_sequence.h"

#include "cpu.h"
#include "runtime.h"

namespace qhost::card {

namespace {

using namespace card_control;

constexpr u32 kPattern = 0xAA5555AA;
constexpr u64 kPowerUpUs = 20000;

struct State {
  bool assist = false;
  u8 last_written = 0;
  bool any_write = false, trial = false;
  u64 first_write_us = 0;
  u32 trial_half = 0;
  unsigned violations = 0;
  u32 writes = 0;
  bool nien = false, pending_unread = false;
  u32 presented = 0;
  u32 blocks[2] = {};
} s;

constexpr u8 kNien = 0x02;
constexpr u8 kBusy = 0x80;

// Device Control clears nIEN: an interrupt that came while it was set reaches the pin now.
void device_control(u8 v) {
  const bool was_masked = s.nien;
  s.nien = (v & kNien) != 0;
  if (!was_masked || s.nien || !s.pending_unread) return;
  for (u32 i = 0; i < 100000 && (inb(static_cast<u16>(kControlBlock)) & kBusy); ++i) stall_us(10);
  ++s.presented;
  raise_irq14();
}

void violation(const char* what, u32 value = 0) {
  ++s.violations;
  if (s.violations <= 20) check(false, "card sequence", "%s (CardControl %02x)", what, value);
}

constinit SequenceChecker sequence([](void*, const char* what, Byte value) { violation(what, value); }, nullptr);

bool powered() { return s.any_write && now_us() >= s.first_write_us + kPowerUpUs; }

u8 read_card_control() {
  u8 v = static_cast<u8>(s.last_written & ~(kPowered | kAssistShown));
  const bool bit1 = s.last_written == kRevive ? false : powered();
  if (bit1) v |= kPowered;
  if (s.last_written == kBurstOpen && s.assist) v |= kAssistShown;
  sequence.read(v, bit1);
  return v;
}

void write_card_control(u8 v) {
  if (!s.any_write) s.first_write_us = now_us();
  s.any_write = true;
  ++s.writes;
  s.last_written = v;
  if (v == kTrialOpen) {
    s.trial = true;
    s.trial_half = 0;
  } else if (v == kTrialClose) {
    s.trial = false;
  }
  sequence.write(v);
}

u32 trial_word(unsigned width) {
  if (width == 4) return kPattern;
  return (s.trial_half++ & 1) ? (kPattern >> 16) : (kPattern & 0xFFFF);
}

// A block move of the data port outside the trial must sit inside the burst of its width. The
// 12-byte packet the interrupt routine sends when the device asks for it goes without one.
void check_bracket(unsigned width, u32 count) {
  ++s.blocks[width == 4];
  if (width == 2 && count <= 6) return;
  const u8 wanted = width == 4 ? kKindPio32 : kKindPio16;
  if (sequence.open_burst() != wanted)
    violation(width == 4 ? "a 32-bit data block outside its 0x52 burst" : "a 16-bit data block outside its 0x50 burst",
              sequence.open_burst());
}

}  // namespace

void configure(bool burst_assist) { s.assist = burst_assist; }
unsigned violations() { return s.violations; }
u32 interrupts_presented() { return s.presented; }
u32 blocks_moved(unsigned width) { return s.blocks[width == 4]; }
u32 card_control_writes() { return s.writes; }

bool is_card_port(u32 port, u32 length) {
  return (port >= kCommandBlock && port + length <= kCommandBlock + 8) ||
         (port >= kControlBlock && port + length <= kControlBlock + 2);
}

u32 read_port(u32 port, unsigned width) {
  if (port == kControlBlock + 1) return read_card_control();
  if (port == kCommandBlock + 7) s.pending_unread = false;
  if (port == kCommandBlock && s.trial) return trial_word(width);
  const u16 p = static_cast<u16>(port);
  return width == 1 ? inb(p) : width == 2 ? inw(p) : inl(p);
}

void write_port(u32 port, unsigned width, u32 value) {
  if (port == kControlBlock + 1) return write_card_control(static_cast<u8>(value));
  if (port == kCommandBlock + 7) s.pending_unread = true;
  const u16 p = static_cast<u16>(port);
  if (width == 1) outb(p, static_cast<u8>(value));
  else if (width == 2) outw(p, static_cast<u16>(value));
  else outl(p, value);
  if (port == kControlBlock) device_control(static_cast<u8>(value));
}

void read_data(unsigned width, void* buffer, u32 count) {
  if (s.trial) {
    for (u32 i = 0; i < count; ++i) {
      const u32 w = trial_word(width);
      memcpy(static_cast<u8*>(buffer) + i * width, &w, width);
    }
    return;
  }
  check_bracket(width, count);
  if (width == 4) asm volatile("cld; rep insl" : "+D"(buffer), "+c"(count) : "d"(kCommandBlock) : "memory");
  else asm volatile("cld; rep insw" : "+D"(buffer), "+c"(count) : "d"(kCommandBlock) : "memory");
}

void write_data(unsigned width, const void* buffer, u32 count) {
  check_bracket(width, count);
  s.pending_unread = true;
  if (width == 4) asm volatile("cld; rep outsl" : "+S"(buffer), "+c"(count) : "d"(kCommandBlock) : "memory");
  else asm volatile("cld; rep outsw" : "+S"(buffer), "+c"(count) : "d"(kCommandBlock) : "memory");
}

}  // namespace qhost::card
