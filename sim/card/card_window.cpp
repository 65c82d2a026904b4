// The card's memory window: the data stream during a burst, and what may not be done.
#include "sim/card/card_window.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint8_t kWindowBurst = card_control::kKindWindow;
constexpr std::size_t kMaxViolations = 64;  // a broken loop would otherwise fill memory
}  // namespace

CardWindow::CardWindow(Platform& platform, Card& card, std::uint32_t physical_base)
    : platform_(platform), card_(card), base_(physical_base) {
  // A further card's window is "card 1 window": traces and the timeline's "window" are the first card's.
  platform_.memory.map(base_, kCardWindowBytes, this, card.name() == "card" ? "window" : card.name() + " window");
}

CardWindow::~CardWindow() { platform_.memory.unmap(this); }

void CardWindow::violation(std::string what) {
  if (violations_.size() < kMaxViolations) violations_.push_back(std::move(what));
}

std::uint32_t CardWindow::bus_read(std::uint32_t offset, unsigned width) {
  if (card_.trial_active()) {
    const std::uint32_t v = card_.trial_read(width);
    return trial_reads_broken ? v ^ 0x1u : v;
  }
  if (card_.burst_code() != kWindowBurst) {
    violation(fmt::format("window read at {:#x} outside a memory-window burst", offset));
    return 0xFFFFFFFF;
  }
  return stream_read(offset, width);
}

std::uint32_t CardWindow::stream_read(std::uint32_t offset, unsigned width) {
  if (offset == 0) {
    next_offset_ = 0;
    ++portions_;
  }
  if (offset != next_offset_) {
    violation(fmt::format("window read at {:#x}, the stream is at {:#x}", offset, next_offset_));
    return 0xFFFFFFFF;
  }
  next_offset_ = offset + width;
  ++data_reads_;
  if (width != 4) ++narrow_reads_;
  if (width == 1) {
    if (pending_byte_) {
      const std::uint8_t b = *pending_byte_;
      pending_byte_.reset();
      return b;
    }
    const std::uint16_t w = card_.window_data_read();
    pending_byte_ = static_cast<std::uint8_t>(w >> 8);
    return w & 0xFF;
  }
  pending_byte_.reset();
  std::uint32_t value = card_.window_data_read();
  if (width == 4) value |= std::uint32_t{card_.window_data_read()} << 16;
  return value;
}

// Only the plain case moves in bulk: a stepping run of 16- or 32-bit reads that continues the
// stream (or starts a portion at offset 0) within a window burst, or a trial with its pattern
// intact. The rest (fault switches, byte reads, reads that break the stream) goes singly.
std::uint32_t CardWindow::bus_read_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                                       void* data) {
  if (!step || (width != 2 && width != 4)) return 0;
  auto* out = static_cast<std::uint8_t*>(data);
  if (card_.trial_active()) {
    if (trial_reads_broken || !card_.trial_run(width, count, out)) return 0;
    return count;
  }
  if (card_.burst_code() != kWindowBurst || (offset != 0 && offset != next_offset_)) return 0;
  const std::size_t words = card_.window_data_words();
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, width == 4 ? words / 2 : words));
  if (n == 0) return 0;
  if (offset == 0) ++portions_;
  card_.window_data_run(out, std::size_t{n} * (width / 2));
  pending_byte_.reset();
  next_offset_ = offset + n * width;
  data_reads_ += n;
  if (width != 4) narrow_reads_ += n;
  return n;
}

void CardWindow::bus_write(std::uint32_t offset, unsigned, std::uint32_t) {
  violation(fmt::format("write to the window at {:#x}: the card's window is read-only", offset));
}

}  // namespace sim
