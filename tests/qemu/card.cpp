// The card's CardControl register and its sequences, over QEMU's IDE task file.
#include "card.h"

#include "cpu.h"
#include "runtime.h"

namespace qhost::card {

namespace {

// The bytes the card takes, as the simulated card names them.
constexpr u8 kIdle = 0x00, kBurstOpen = 0x10, kRevive = 0x30, kBurstClose = 0x40, kBurstAssist = 0x41;
constexpr u8 kKindPio16 = 0x50, kKindWindow = 0x51, kKindPio32 = 0x52, kNormal = 0x51;
constexpr u8 kReset = 0x80, kOn = 0x81, kTrialClose = 0x90, kTrialOpen = 0x91;
constexpr u8 kPowered = 0x02, kAssistShown = 0x08;
constexpr u32 kPattern = 0xAA5555AA;
constexpr u64 kPowerUpUs = 20000;

bool is_kind(u8 v) { return v == kKindPio16 || v == kKindWindow || v == kKindPio32; }

enum class Seq : u8 { Idle, Burst10, Burst41, InBurst, EndBurst40, EndBurst51, After80, Power51, Power40, Power10,
                      Trial91, InTrial, Trial90, Revive30, Revive81 };

struct Step {
  Seq from;
  u8 byte;
  Seq to;
};
constexpr Step kSteps[] = {
    {Seq::Burst41, kKindPio16, Seq::InBurst},  {Seq::Burst41, kKindWindow, Seq::InBurst},
    {Seq::Burst41, kKindPio32, Seq::InBurst},  {Seq::EndBurst40, kNormal, Seq::Idle},
    {Seq::EndBurst51, kBurstClose, Seq::Idle}, {Seq::After80, kIdle, Seq::Idle},
    {Seq::After80, kNormal, Seq::Power51},     {Seq::Power51, kBurstClose, Seq::Power40},
    {Seq::Power40, kBurstOpen, Seq::Power10},  {Seq::Trial91, kKindPio16, Seq::InTrial},
    {Seq::Trial91, kKindWindow, Seq::InTrial}, {Seq::Trial91, kKindPio32, Seq::InTrial},
    {Seq::InTrial, kTrialClose, Seq::Trial90}, {Seq::Trial90, kNormal, Seq::Idle},
    {Seq::Revive81, kTrialClose, Seq::Idle},
};
struct BrokenOff {
  Seq state;
  const char* what;
};
constexpr BrokenOff kBrokenOff[] = {
    {Seq::Burst41, "BeginBurst without its transfer kind"}, {Seq::EndBurst40, "EndBurst broken off"},
    {Seq::EndBurst51, "EndBurst broken off"},  {Seq::After80, "neither ReleaseCard nor PowerUpCard after 0x80"},
    {Seq::Power51, "PowerUpCard broken off after 0x51"}, {Seq::Power40, "PowerUpCard broken off after 0x40"},
    {Seq::Trial91, "BeginTrial without its transfer kind"}, {Seq::InTrial, "trial not closed by EndTrial"},
    {Seq::Trial90, "EndTrial broken off after 0x90"}, {Seq::Revive81, "ReviveCard broken off after 0x81"},
};

struct State {
  bool assist = false;
  u8 last_written = 0, last_read = 0;
  bool any_write = false, read_since_write = false, read_showed_powered = false, trial = false;
  u64 first_write_us = 0;
  u32 trial_half = 0;
  u8 open_burst = 0;  // the kind of the open burst bracket, 0 for none
  Seq seq = Seq::Idle;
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

bool powered() { return s.any_write && now_us() >= s.first_write_us + kPowerUpUs; }

void enter(Seq next, u8 v) {
  if (next == Seq::InBurst) s.open_burst = v;
  else if (next != Seq::EndBurst40 && next != Seq::EndBurst51) s.open_burst = 0;
  if (next == Seq::Power10) s.read_showed_powered = false;
  s.seq = next;
}

void broken_off(u8 v, const char* what) {
  violation(what, v);
  enter(Seq::Idle, v);
}

void start_sequence(u8 v) {
  switch (v) {
    case kIdle: return enter(Seq::Idle, v);
    case kBurstOpen: return enter(Seq::Burst10, v);
    case kReset: return enter(Seq::After80, v);
    case kTrialOpen: return enter(Seq::Trial91, v);
    case kRevive: return enter(Seq::Revive30, v);
    default: violation("a byte that starts no sequence", v); enter(Seq::Idle, v);
  }
}

bool plain_step(u8 v) {
  for (const Step& step : kSteps)
    if (step.from == s.seq && step.byte == v) return enter(step.to, v), true;
  for (const BrokenOff& b : kBrokenOff)
    if (b.state == s.seq) broken_off(v, b.what);
  return false;
}

void advance(u8 v) {
  switch (s.seq) {
    case Seq::Idle: break;
    case Seq::Burst10:
      if (!s.read_since_write) violation("BeginBurst without the read-back after 0x10", v);
      if (v == kBurstAssist) {
        if (!(s.last_read & kAssistShown)) violation("0x41 written though bit 3 read back clear", v);
        return enter(Seq::Burst41, v);
      }
      if (is_kind(v)) {
        if (s.read_since_write && (s.last_read & kAssistShown)) violation("0x41 missing though bit 3 read back set", v);
        return enter(Seq::InBurst, v);
      }
      broken_off(v, "BeginBurst broken off after 0x10");
      break;
    case Seq::InBurst: {
      const u8 first = s.open_burst == kKindPio16 ? kBurstClose : kNormal;
      if (v == first) return enter(first == kBurstClose ? Seq::EndBurst40 : Seq::EndBurst51, v);
      violation("a burst not closed by its EndBurst", v);
      enter(Seq::Idle, v);
      break;
    }
    case Seq::Power10:
      if (v == kOn) {
        if (!s.read_showed_powered) violation("0x81 written before bit 1 read back set", v);
        return enter(Seq::Idle, v);
      }
      if (s.read_showed_powered) violation("the card powered up but 0x81 was not written", v);
      enter(Seq::Idle, v);
      break;
    case Seq::Revive30: {
      if (!s.read_since_write) violation("ReviveCard without the read-back after 0x30", v);
      const bool refused = s.read_since_write && (s.last_read & kPowered);
      if (v == kOn) {
        if (refused) violation("ReviveCard went on after the card refused", v);
        return enter(Seq::Revive81, v);
      }
      if (!refused) violation("ReviveCard accepted but broken off", v);
      enter(Seq::Idle, v);
      break;
    }
    default:
      if (plain_step(v)) return;
      break;
  }
  start_sequence(v);
}

u8 read_card_control() {
  u8 v = static_cast<u8>(s.last_written & ~(kPowered | kAssistShown));
  const bool bit1 = s.last_written == kRevive ? false : powered();
  if (bit1) v |= kPowered;
  if (s.last_written == kBurstOpen && s.assist) v |= kAssistShown;
  s.last_read = v;
  s.read_since_write = true;
  if (s.seq == Seq::Power10 && bit1) s.read_showed_powered = true;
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
  advance(v);
  s.read_since_write = false;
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
  if (s.seq != Seq::InBurst || s.open_burst != wanted)
    violation(width == 4 ? "a 32-bit data block outside its 0x52 burst" : "a 16-bit data block outside its 0x50 burst",
              s.open_burst);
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
