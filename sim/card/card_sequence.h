// The card's CardControl bytes and the checker of their sequences (power-up, release, burst
// brackets, trial brackets, revival): which byte may follow which, judged with the read-backs in
// between. Freestanding and header-only: the simulated card and the QEMU test host's card
// (tests/qemu/card.cpp) both check with it.
#pragma once

namespace card_control {

using Byte = unsigned char;

constexpr Byte kIdle = 0x00;         // between sequences; ends ReleaseCard
constexpr Byte kBurstOpen = 0x10;    // opens BeginBurst; the last PowerUpCard byte before the poll
constexpr Byte kRevive = 0x30;       // the revival code
constexpr Byte kBurstClose = 0x40;   // EndBurst, PowerUpCard
constexpr Byte kBurstAssist = 0x41;  // BeginBurst, when the read-back shows burst assist
constexpr Byte kKindPio16 = 0x50;    // transfer kinds of a burst or trial
constexpr Byte kKindWindow = 0x51;
constexpr Byte kKindPio32 = 0x52;
constexpr Byte kNormal = 0x51;       // EndBurst, EndTrial, PowerUpCard
constexpr Byte kReset = 0x80;        // opens ReleaseCard and PowerUpCard
constexpr Byte kOn = 0x81;           // PowerUpCard once powered, ReviveCard
constexpr Byte kTrialClose = 0x90;   // EndTrial; ends ReviveCard
constexpr Byte kTrialOpen = 0x91;    // BeginTrial: the test pattern until kTrialClose
// Read-back bits.
constexpr Byte kPowered = 0x02;      // the card has powered up; right after kRevive: refused
constexpr Byte kAssistShown = 0x08;  // right after kBurstOpen: the card wants kBurstAssist
constexpr bool is_kind(Byte v) { return v == kKindPio16 || v == kKindWindow || v == kKindPio32; }

// Where the host stands in the card's protocol. The states that only wait for the next byte of
// their sequence are rows of a table; those that judge a read-back (Burst10, Power10, Revive30)
// and the open burst, whose closing byte depends on its kind, are code.
class SequenceChecker {
 public:
  // Called for each departure: what it is, and the byte written.
  using Report = void (*)(void* context, const char* what, Byte value);
  constexpr SequenceChecker(Report report, void* context) : report_(report), context_(context) {}

  // A read-back: the value the card answered, and whether bit 1 read set.
  void read(Byte value, bool powered_bit) {
    last_read_ = value;
    read_since_write_ = true;
    if (seq_ == Seq::Power10 && powered_bit) read_showed_powered_ = true;
  }
  void write(Byte v) {
    advance(v);
    read_since_write_ = false;
  }
  // The kind code of the open burst bracket (until its EndBurst is complete), 0 when none is open.
  Byte open_burst() const { return open_burst_; }

 private:
  enum class Seq : Byte { Idle, Burst10, Burst41, InBurst, EndBurst40, EndBurst51, After80, Power51, Power40,
                          Power10, Trial91, InTrial, Trial90, Revive30, Revive81 };
  struct Step {
    Byte byte;
    Seq to;
  };

  void violation(const char* what, Byte v) { report_(context_, what, v); }

  void advance(Byte v) {
    switch (seq_) {
      case Seq::Idle:
        break;
      case Seq::Burst10:
        if (!read_since_write_) violation("BeginBurst without the read-back after 0x10", v);
        if (v == kBurstAssist) {
          if (!(last_read_ & kAssistShown)) violation("0x41 written though bit 3 read back clear", v);
          return enter(Seq::Burst41, v);
        }
        if (is_kind(v)) {
          if (read_since_write_ && (last_read_ & kAssistShown)) violation("0x41 missing though bit 3 read back set", v);
          return enter(Seq::InBurst, v);
        }
        broken_off(v, "BeginBurst broken off after 0x10");
        break;
      case Seq::InBurst: {
        const Byte first = open_burst_ == kKindPio16 ? kBurstClose : kNormal;
        if (v == first) return enter(first == kBurstClose ? Seq::EndBurst40 : Seq::EndBurst51, v);
        violation("a burst not closed by its EndBurst", v);
        enter(Seq::Idle, v);
        break;
      }
      case Seq::Power10:
        if (v == kOn) {
          if (!read_showed_powered_) violation("0x81 written before bit 1 read back set", v);
          return enter(Seq::Idle, v);
        }
        if (read_showed_powered_) violation("the card powered up but 0x81 was not written", v);
        enter(Seq::Idle, v);  // a power-up that gave up ends after kBurstOpen
        break;
      case Seq::Revive30: {
        if (!read_since_write_) violation("ReviveCard without the read-back after 0x30", v);
        const bool refused = read_since_write_ && (last_read_ & kPowered);
        if (v == kOn) {
          if (refused) violation("ReviveCard went on after the card refused", v);
          return enter(Seq::Revive81, v);
        }
        if (!refused) violation("ReviveCard accepted but broken off", v);
        enter(Seq::Idle, v);
        break;
      }
      default:
        if (take_plain_step(v)) return;
        break;
    }
    start_sequence(v);
  }

  // The states that only wait for the next byte of their sequence: for each (by its value), the
  // bytes it takes and where they lead, and what a violation says when the byte fits none of them.
  struct PlainState {
    unsigned char steps;
    Step step[3];
    const char* broken_off;
  };
  static constexpr PlainState kNone{0, {}, nullptr};
  static constexpr PlainState kPlain[] = {
      kNone,  // Idle
      kNone,  // Burst10
      // Burst41
      {3, {{kKindPio16, Seq::InBurst}, {kKindWindow, Seq::InBurst},
           {kKindPio32, Seq::InBurst}}, "BeginBurst without its transfer kind"},
      kNone,  // InBurst
      // EndBurst40
      {1, {{kNormal, Seq::Idle}}, "EndBurst broken off"},
      // EndBurst51
      {1, {{kBurstClose, Seq::Idle}}, "EndBurst broken off"},
      // After80
      {2, {{kIdle, Seq::Idle}, {kNormal, Seq::Power51}},
       "neither ReleaseCard nor PowerUpCard after 0x80"},
      // Power51
      {1, {{kBurstClose, Seq::Power40}}, "PowerUpCard broken off after 0x51"},
      // Power40
      {1, {{kBurstOpen, Seq::Power10}}, "PowerUpCard broken off after 0x40"},
      kNone,  // Power10
      // Trial91
      {3, {{kKindPio16, Seq::InTrial}, {kKindWindow, Seq::InTrial},
           {kKindPio32, Seq::InTrial}}, "BeginTrial without its transfer kind"},
      // InTrial
      {1, {{kTrialClose, Seq::Trial90}}, "trial not closed by EndTrial"},
      // Trial90
      {1, {{kNormal, Seq::Idle}}, "EndTrial broken off after 0x90"},
      kNone,  // Revive30
      // Revive81
      {1, {{kTrialClose, Seq::Idle}}, "ReviveCard broken off after 0x81"},
  };
  static_assert(sizeof(kPlain) / sizeof(kPlain[0]) == static_cast<unsigned>(Seq::Revive81) + 1);

  bool take_plain_step(Byte v) {
    const PlainState& state = kPlain[static_cast<unsigned>(seq_)];
    for (unsigned i = 0; i < state.steps; ++i) {
      if (state.step[i].byte == v) {
        enter(state.step[i].to, v);
        return true;
      }
    }
    if (state.broken_off) broken_off(v, state.broken_off);
    return false;
  }

  // A state keeps what it needs: the open burst its kind, the power-up poll whether it saw bit 1.
  void enter(Seq next, Byte v) {
    if (next == Seq::InBurst) open_burst_ = v;
    else if (next != Seq::EndBurst40 && next != Seq::EndBurst51) open_burst_ = 0;
    if (next == Seq::Power10) read_showed_powered_ = false;
    seq_ = next;
  }

  void broken_off(Byte v, const char* what) {
    violation(what, v);
    enter(Seq::Idle, v);
  }

  // A byte that no sequence in progress takes starts a new one.
  void start_sequence(Byte v) {
    switch (v) {
      case kIdle: return enter(Seq::Idle, v);  // CardIdle
      case kBurstOpen: return enter(Seq::Burst10, v);
      case kReset: return enter(Seq::After80, v);
      case kTrialOpen: return enter(Seq::Trial91, v);
      case kRevive: return enter(Seq::Revive30, v);
      default:
        violation("a byte that starts no sequence", v);
        enter(Seq::Idle, v);
    }
  }

  Report report_;
  void* context_;
  Seq seq_ = Seq::Idle;
  bool read_since_write_ = false;
  Byte last_read_ = 0;
  bool read_showed_powered_ = false;
  Byte open_burst_ = 0;
};

}  // namespace card_control
