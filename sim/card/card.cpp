// The PC Card adapter: task-file ports, Device Control and the CardControl sequences.
#include "sim/card/card.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

using namespace card_control;

// One of the card's two port blocks on the I/O bus, each its own bus target straight to its
// accesses (defined inline below, so that a register access is one call from the bus); only the
// command block's data port moves runs.
template <bool kCommandBlock>
class Card::Ports : public BusTarget {
 public:
  explicit Ports(Card& c) : card(c) {}
  std::uint32_t bus_read(std::uint32_t offset, unsigned width) override {
    if constexpr (kCommandBlock) return card.read_command(offset, width);
    else return card.read_control(offset, width);
  }
  void bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    if constexpr (kCommandBlock) card.write_command(offset, width, value);
    else card.write_control(offset, width, value);
  }
  std::uint32_t bus_read_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                             void* data) override {
    // A result of 0 means nothing was moved in bulk; the control block has no data port and gives
    // this answer to every run.
    return kCommandBlock ? card.read_data_run(offset, width, count, step, data) : 0;
  }
  std::uint32_t bus_write_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                              const void* data) override {
    return kCommandBlock ? card.write_data_run(offset, width, count, step, data) : 0;
  }
  Card& card;
};

Card::Card(Platform& platform, std::uint32_t command_block, std::uint32_t control_block, CardConfig cfg,
           std::string name)
    : config(cfg),
      platform_(platform),
      command_block_(command_block),
      control_block_(control_block),
      command_ports_(std::make_unique<Ports<true>>(*this)),
      control_ports_(std::make_unique<Ports<false>>(*this)),
      sequence_([](void* card, const char* what, std::uint8_t value) {
        // The checker calls back through a plain pointer to this card, which stays valid because a
        // Card cannot be copied.
        static_cast<Card*>(card)->violation(fmt::format("CardControl {:#04x}: {}", value, what));
      }, this),
      name_(std::move(name)) {
  // The default name adds nothing, while "card 1" gives "card 1 CardControl". The namers hold
  // their own copy of the prefix because they are called after the constructor has returned.
  const std::string prefix = name_ == "card" ? "" : name_ + " ";
  platform_.io.map(command_block_, 8, command_ports_.get(), name_, [prefix](std::uint32_t offset, bool write) {
    const task_file::RegisterName& n = task_file::kNames[offset % task_file::kRegisters];
    return prefix + (write ? n.write : n.read);
  });
  platform_.io.map(control_block_, 2, control_ports_.get(), name_, [prefix](std::uint32_t offset, bool write) {
    if (offset == control_port::kCardControl) return prefix + "CardControl";
    return prefix + (write ? "DeviceControl" : "AltStatus");
  });
}

// The device is detached first, so that a change of its interrupt line during destruction cannot
// call into a card that is being torn down. The bus was given raw pointers to the port blocks, so
// both are unmapped before their owners free them.
Card::~Card() {
  if (device_) device_->intrq_changed = nullptr;
  platform_.io.unmap(command_ports_.get());
  platform_.io.unmap(control_ports_.get());
}

void Card::insert(std::unique_ptr<TaskFileDevice> device) {
  // Lowers the old device's interrupt, if it was high, and destroys that device, since the
  // returned pointer is dropped. Inserting null therefore just empties the slot.
  eject();
  device_ = std::move(device);
  if (!device_) return;
  device_->intrq_changed = [this](bool level) {
    if (!removed_ && interrupt_sink) interrupt_sink(level);
  };
  // A device that arrives with its line already high makes no change to report, so the level is
  // passed on here.
  if (device_->intrq() && interrupt_sink) interrupt_sink(true);
}

std::unique_ptr<TaskFileDevice> Card::eject() {
  if (!device_) return nullptr;
  device_->intrq_changed = nullptr;
  // The level is read before the device leaves the slot and reported after it, so a sink that asks
  // intrq() already gets false.
  const bool was_high = device_->intrq();
  std::unique_ptr<TaskFileDevice> out = std::move(device_);
  if (was_high && interrupt_sink) interrupt_sink(false);
  return out;
}

bool Card::intrq() const { return device_ && !removed_ && device_->intrq(); }

// Timed from the first CardControl write, not from insertion: with the default 20 ms delay and a
// first write at 5 ms, it turns true at 25 ms. Without a write or a configured delay it stays
// false.
bool Card::powered() const {
  if (!first_write_ || !config.power_up_delay) return false;
  return platform_.clock.now() >= *first_write_ + *config.power_up_delay;
}

std::optional<std::uint8_t> Card::burst_code() const {
  const std::uint8_t kind = sequence_.open_burst();
  return kind ? std::optional<std::uint8_t>(kind) : std::nullopt;
}

std::vector<std::uint8_t> Card::card_control_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& w : log_) out.push_back(w.value);
  return out;
}

// Called once at the start of each single port access; the bulk runs add to accesses_ themselves.
// With removed_after at 3, three accesses are answered and the fourth is the first to find the
// card gone.
inline bool Card::count_access() {
  if (removed_) return false;
  ++accesses_;
  if (config.removed_after && accesses_ > *config.removed_after) removed_ = true;
  return !removed_;
}

void Card::violation(std::string what) {
  violations_.push_back(fmt::format("at {} ns: {}", platform_.clock.now(), what));
}

void Card::width_violation(const char* what, unsigned width, std::uint32_t offset) {
  violation(fmt::format("{}-byte {} {}", width, what, offset));
}

// ---- Task file ------------------------------------------------------------------------------

inline std::uint32_t Card::read_command(std::uint32_t offset, unsigned width) {
  if (!count_access()) return 0xFFFFFFFF;
  if (offset == task_file::kData) {
    // The trial pattern comes before the device check, so it is answered with an empty slot too,
    // and these reads are not counted in data_reads_by_width_.
    if (trial_) {
      const std::uint32_t v = trial_read(width);
      // Flips bit 8, turning 0xAA5555AA into 0xAA5554AA.
      return width == 4 && config.trial_dword_port_reads_broken ? v ^ 0x100u : v;
    }
    if (!device_) return 0xFFFFFFFF;
    ++(width == 4 ? data_reads_by_width_.dword : data_reads_by_width_.narrow);
    if (width == 4) {
      // Each read takes the next word from the device, so the two must stay separate statements in
      // this order: 0x2211 then 0x4433 gives 0x44332211.
      const std::uint32_t low = device_->read_data();
      const std::uint32_t high = device_->read_data();
      return low | (high << 16);
    }
    return device_->read_data();  // a byte read takes a whole word; the bus keeps the low byte
  }
  // A wrong width is only noted; the access still goes through.
  if (width != 1) [[unlikely]] width_violation("read of task-file register", width, offset);
  return device_ ? device_->read_register(offset) : 0xFF;
}

inline void Card::write_command(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!count_access()) return;
  // An open trial affects data reads only; writes go to the device as usual.
  if (offset == task_file::kData) {
    if (!device_) return;
    device_->write_data(static_cast<std::uint16_t>(value));
    if (width == 4) device_->write_data(static_cast<std::uint16_t>(value >> 16));
    return;
  }
  if (width != 1) [[unlikely]] width_violation("write of task-file register", width, offset);
  if (device_) device_->write_register(offset, static_cast<std::uint8_t>(value));
}

inline std::uint32_t Card::read_control(std::uint32_t offset, unsigned width) {
  if (!count_access()) return 0xFFFFFFFF;
  if (width != 1) [[unlikely]] width_violation("read of control port", width, offset);
  // CardControl belongs to the card itself and answers with no device in the slot.
  if (offset == control_port::kCardControl) return read_card_control();
  return device_ ? device_->read_alt_status() : 0xFF;
}

inline void Card::write_control(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!count_access()) return;
  if (width != 1) [[unlikely]] width_violation("write of control port", width, offset);
  if (offset == control_port::kCardControl) return write_card_control(static_cast<std::uint8_t>(value));
  if (device_) device_->write_device_control(static_cast<std::uint8_t>(value));
}

// ---- Data-port runs -----------------------------------------------------------------------------
// A run moves in bulk only the plain case: the data port of a card that is there (and no removal
// pending), 16 or 32 bits wide, to a device block that has the words, or the trial's pattern.
// Everything else (a fault switch, no device, a block's last word) goes access by access.

std::uint32_t Card::read_data_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step, void* data) {
  // A configured removed_after rules out bulk moves, because a run could pass the access at which
  // the card must disappear.
  if (offset != task_file::kData || step || removed_ || config.removed_after || (width != 2 && width != 4)) return 0;
  auto* out = static_cast<std::uint8_t*>(data);
  if (trial_) {
    if (width == 4 && config.trial_dword_port_reads_broken) return 0;
    if (!trial_run(width, count, out)) return 0;
    accesses_ += count;
    return count;
  }
  if (!device_) return 0;
  const std::size_t words = device_->data_run_words(true);
  // A 32-bit element uses two device words, so 5 available words and a count of 4 give 2 elements.
  // The odd word is left for a single access.
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, width == 4 ? words / 2 : words));
  if (n == 0) return 0;
  // The device counts in 16-bit words: 2 elements of 4 bytes are 4 words.
  device_->read_data_run(out, std::size_t{n} * (width / 2));
  accesses_ += n;
  (width == 4 ? data_reads_by_width_.dword : data_reads_by_width_.narrow) += n;
  return n;
}

std::uint32_t Card::write_data_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                                   const void* data) {
  // Needs a device even during a trial, since the pattern replaces reads only.
  if (offset != task_file::kData || step || removed_ || config.removed_after || (width != 2 && width != 4) || !device_) return 0;
  const std::size_t words = device_->data_run_words(false);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, width == 4 ? words / 2 : words));
  if (n == 0) return 0;
  device_->write_data_run(static_cast<const std::uint8_t*>(data), std::size_t{n} * (width / 2));
  accesses_ += n;
  return n;
}

// ---- Data hooks -------------------------------------------------------------------------------

std::uint16_t Card::window_data_read() {
  // Window reads are not port accesses, so they leave accesses_ and the removal count alone.
  if (removed_ || !device_) return 0xFFFF;
  return device_->read_data();
}

std::uint32_t Card::trial_read(unsigned width) {
  // Counted before the tests, so reads are numbered from 1: with pattern_breaks_after at 10, the
  // eleventh is the first broken one.
  ++trial_reads_;
  bool broken = config.pattern_breaks_after && trial_reads_ > *config.pattern_breaks_after;
  // With every = 4 and good = 3, reads 1 to 3 are good, read 4 is broken and read 5 starts a new
  // block. A zero every is skipped because it would divide by zero.
  if (const auto& blocks = config.pattern_breaks_in_blocks; blocks && blocks->every)
    broken = broken || (trial_reads_ - 1) % blocks->every >= blocks->good;
  std::uint32_t value;
  if (width == 4) {
    value = kTrialPattern;
  } else {
    // Even counts give the low half 0x55AA and odd ones 0xAA55. A 32-bit read leaves this counter
    // as it is.
    value = (trial_half_++ & 1) ? (kTrialPattern >> 16) : (kTrialPattern & 0xFFFF);
  }
  // The lowest bit is flipped so that the damage shows at each width, even in a single byte.
  return broken ? value ^ 1u : value;
}

std::size_t Card::window_data_words() const {
  if (removed_ || !device_) return 0;
  return device_->data_run_words(true);
}

// Uses the device unchecked: call it only after window_data_words() has returned a non-zero
// number, and for no more words than that.
void Card::window_data_run(std::uint8_t* out, std::size_t words) { device_->read_data_run(out, words); }

bool Card::trial_run(unsigned width, std::uint32_t count, std::uint8_t* out) {
  // Returns before any counter moves, so the caller can do the same reads one by one through
  // trial_read, which applies the fault to each.
  if (config.pattern_breaks_after || config.pattern_breaks_in_blocks) return false;
  trial_reads_ += count;
  if (width == 4) {
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &kTrialPattern, 4);
    return true;
  }
  const std::uint16_t halves[2] = {kTrialPattern & 0xFFFF, kTrialPattern >> 16};
  for (std::uint32_t i = 0; i < count; ++i) {
    // Shares its counter with trial_read, so bulk and single reads can be mixed without losing the
    // alternation.
    const std::uint16_t h = halves[trial_half_++ & 1];
    if (width == 2) {
      std::memcpy(out + 2 * i, &h, 2);
    } else {
      out[i] = static_cast<std::uint8_t>(h);  // a byte read keeps the low byte of the half
    }
  }
  return true;
}

// ---- CardControl -------------------------------------------------------------------------------

std::uint8_t Card::read_card_control() {
  // The two status bits are removed from the last byte written and then set from the card's state,
  // so the host never gets its own values of them back.
  std::uint8_t v = static_cast<std::uint8_t>(last_written_ & ~(kPowered | kAssistShown));
  // Right after the revival code this bit means refusal instead of power, so a successful revival
  // reads it clear.
  const bool bit1 = last_written_ == kRevive ? config.refuse_revival : powered();
  if (bit1) v |= kPowered;
  if (last_written_ == kBurstOpen && config.burst_assist) v |= kAssistShown;
  sequence_.read(v, bit1);
  return v;
}

void Card::write_card_control(std::uint8_t v) {
  const Nanos now = platform_.clock.now();
  // Set once and kept apart from the log, so clearing the log or turning it off does not disturb
  // the power-up timing.
  if (!first_write_) first_write_ = now;
  if (keep_log) log_.push_back(CardControlWrite{now, v});
  last_written_ = v;
  // A repeated open code also restarts the trial: the read count returns to 0 and the pattern to
  // its low half.
  if (v == kTrialOpen) {
    trial_ = true;
    trial_reads_ = 0;
    trial_half_ = 0;
  } else if (v == kTrialClose) {
    trial_ = false;
  }
  // The checker only judges the order of the bytes; the trial state above has already followed the
  // byte, whether or not it came in sequence.
  sequence_.write(v);
}

}  // namespace sim
