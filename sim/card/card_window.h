// The card's 4 KB memory window on the memory bus. During a memory-window burst (CardControl's
// open bracket is 0x51) reads deliver the device's data stream: 16-bit reads one data word, 32-bit
// reads two (low word first), byte reads one byte. The card streams from the window's base: a read
// at offset 0 starts a new portion, and every other read must continue where the previous one
// ended; a read that does not, or any read outside a burst, floats (all ones) and is recorded in
// `violations`. During a throughput trial every read answers the test pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/bus.h"
#include "sim/card/card.h"
#include "sim/platform/platform.h"

namespace sim {

constexpr std::uint32_t kCardWindowBytes = 4096;
constexpr std::uint32_t kDefaultCardWindowBase = 0xD0000;

class CardWindow : public BusTarget {
 public:
  CardWindow(Platform& platform, Card& card, std::uint32_t physical_base = kDefaultCardWindowBase);
  ~CardWindow() override;
  CardWindow(const CardWindow&) = delete;
  CardWindow& operator=(const CardWindow&) = delete;

  std::uint32_t physical_base() const { return base_; }

  // Fault switch: trial reads through the window answer a broken pattern.
  bool trial_reads_broken = false;
  const std::vector<std::string>& violations() const { return violations_; }
  std::uint64_t data_reads() const { return data_reads_; }   // reads that delivered stream data
  std::uint64_t portions() const { return portions_; }       // reads at offset 0 in a burst

  std::uint32_t bus_read(std::uint32_t offset, unsigned width) override;
  void bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  // A block copy out of the window: the stream (or the trial's pattern) in bulk, 16 or 32 bits.
  std::uint32_t bus_read_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                             void* data) override;
  // Reads that delivered stream data, by width (16-bit ones include byte reads).
  std::uint64_t narrow_data_reads() const { return narrow_reads_; }

 private:
  std::uint32_t stream_read(std::uint32_t offset, unsigned width);
  void violation(std::string what);

  Platform& platform_;
  Card& card_;
  std::uint32_t base_;
  std::uint32_t next_offset_ = 0;
  std::optional<std::uint8_t> pending_byte_;  // high byte of a word split by byte reads
  std::uint64_t data_reads_ = 0, portions_ = 0, narrow_reads_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace sim
