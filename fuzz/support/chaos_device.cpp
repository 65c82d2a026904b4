#include "fuzz/support/chaos_device.h"

namespace fuzz {

namespace {
constexpr unsigned kStatusOffset = 7;
constexpr unsigned kReasonOffset = 2;
constexpr std::uint8_t kReasonCoD = 0x01;
constexpr std::uint8_t kPacketCommand = 0xA0;
constexpr unsigned kPacketWords = 6;
constexpr unsigned kWordsPerBlock = 256;
constexpr std::uint32_t kLongestHold = 1u << 12;
}  // namespace

std::uint8_t ChaosDevice::status() {
  if (hold_ == 0) {
    // Two bytes per change: the new status, then how long it lasts and whether INTRQ comes with it.
    status_ = input_.byte();
    const std::uint8_t h = input_.byte();
    hold_ = (h & 0x40) ? (1u << (h & 0x0F)) : (h & 0x1F);
    if (hold_ > kLongestHold) hold_ = kLongestHold;
    if (h & 0x80) set_pending(true);
  } else {
    --hold_;
  }
  return status_;
}

std::uint8_t ChaosDevice::read_register(unsigned offset) {
  if (offset == kStatusOffset) {
    const std::uint8_t s = status();
    set_pending(false);  // reading Status acknowledges the interrupt
    return s;
  }
  const std::uint8_t v = input_.byte();
  if (offset == kReasonOffset) reason_ = v;
  return v;
}

void ChaosDevice::write_register(unsigned offset, std::uint8_t value) {
  if (offset != kStatusOffset) return;
  commands.push_back(value);
  command_at.push_back(words_in.size());
  packet_words_left_ = value == kPacketCommand ? kPacketWords : 0;
  reason_ = 0;
  hold_ = 0;  // a command starts a new status
  data_words_ = 0;
  maybe_interrupt();
}

std::uint16_t ChaosDevice::read_data() {
  const std::uint16_t w = input_.word();
  words_in.push_back(w);
  if (++data_words_ % kWordsPerBlock == 0) maybe_interrupt();
  return w;
}

void ChaosDevice::write_data(std::uint16_t) {
  if (packet_words_left_ > 0) {
    --packet_words_left_;
  } else if (!(reason_ & kReasonCoD)) {
    ++words_out;
  }
  if (++data_words_ % kWordsPerBlock == 0) maybe_interrupt();
}

void ChaosDevice::write_device_control(std::uint8_t value) {
  const bool before = intrq();
  device_control_ = value;
  if (value & 0x04) {  // software reset: a new status follows
    hold_ = 0;
    pending_ = false;
  }
  if (intrq() != before) drive_intrq(intrq());
}

// The input decides whether INTRQ rises, and after how many 10 us steps.
void ChaosDevice::maybe_interrupt() {
  const std::uint8_t b = input_.byte();
  if (!(b & 1)) return;
  const sim::Nanos delay = static_cast<sim::Nanos>(b >> 1) * 10 * sim::kMicro;
  clock_.schedule_in(delay, [this] { set_pending(true); });
}

void ChaosDevice::set_pending(bool on) {
  const bool before = intrq();
  pending_ = on;
  if (intrq() != before) drive_intrq(intrq());
}

}  // namespace fuzz
