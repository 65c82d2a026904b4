// The PC Card adapter: an ATA task file in front of the device slot, the Alternate Status /
// Device Control register, and the card's own control register, CardControl.
//
// Ports (on the I/O bus): command block +0..+7 the task file (passed to the device in the slot;
// with no device it floats and reads 0xFF), control block +0 Alternate Status / Device Control,
// +1 CardControl. A 32-bit access of the data port is two 16-bit device accesses, low word first.
//
// CardControl: every byte written is logged. Read-back: the last byte written, with bit 1 = the
// card has powered up (bit 1 = "refused" right after 0x30, the revival code) and bit 3 = the
// configured burst-assist answer right after 0x10. Between the trial code 0x91 and 0x90 every data
// read answers the test pattern 0xAA5555AA instead of the device's data (16-bit reads: 0x55AA,
// then 0xAA55, alternately). The bytes must come in the card's sequences (power-up, release,
// burst brackets, trial brackets, revival); anything else is recorded in `violations`.
//
// The card's 4 KB memory window is modelled in its own file on top of the public hooks below
// (window_data_read, trial_read, burst_code, trial_active).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/bus.h"
#include "sim/platform/clock.h"
#include "sim/platform/platform.h"
#include "sim/card/card_sequence.h"
#include "sim/card/task_file_device.h"

namespace sim {

constexpr std::uint32_t kTrialPattern = 0xAA5555AA;

// The control block's ports by offset.
namespace control_port {
constexpr std::uint32_t kAltStatus = 0;      // read
constexpr std::uint32_t kDeviceControl = 0;  // write
constexpr std::uint32_t kCardControl = 1;
}  // namespace control_port


struct CardConfig {
  // Virtual time from the host's first CardControl write until bit 1 reads set; nullopt = never.
  std::optional<Nanos> power_up_delay = 20 * kMilli;
  bool burst_assist = false;     // bit 3 of the read-back right after 0x10
  bool refuse_revival = false;   // bit 1 of the read-back right after 0x30
  // Fault switches.
  std::optional<std::uint64_t> pattern_breaks_after;  // trial data reads that answer the pattern
  std::optional<std::uint64_t> removed_after;         // card port accesses before the card is gone
  // 32-bit trial reads of the data port answer a broken pattern (a bridge that mangles them).
  bool trial_dword_port_reads_broken = false;
  // Of every `every` trial reads since the trial began, those from the `good`-th on are broken.
  struct PatternBlocks {
    std::uint64_t every = 0, good = 0;
  };
  std::optional<PatternBlocks> pattern_breaks_in_blocks;
};

struct CardControlWrite {
  Nanos time = 0;
  std::uint8_t value = 0;
};

class Card {
 public:
  // name: what traces call its ports; a card other than the first is "card 1", "card 2", ...,
  // and its registers read "card 1 CardControl" and so on.
  Card(Platform& platform, std::uint32_t command_block, std::uint32_t control_block, CardConfig config = {},
       std::string name = "card");
  const std::string& name() const { return name_; }
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  CardConfig config;

  // The device slot. The card takes the device's INTRQ and passes it to interrupt_sink.
  void insert(std::unique_ptr<TaskFileDevice> device);
  std::unique_ptr<TaskFileDevice> eject();
  TaskFileDevice* device() { return device_.get(); }
  template <class T>
  T* device_as() {
    return dynamic_cast<T*>(device_.get());
  }
  std::function<void(bool level)> interrupt_sink;
  bool intrq() const;

  std::uint32_t command_block() const { return command_block_; }
  std::uint32_t control_block() const { return control_block_; }

  // CardControl. The log keeps every byte written while keep_log is set.
  bool keep_log = true;
  const std::vector<CardControlWrite>& card_control_log() const { return log_; }
  std::vector<std::uint8_t> card_control_bytes() const;
  void clear_card_control_log() { log_.clear(); }
  std::uint8_t card_control() const { return last_written_; }
  bool powered() const;
  bool trial_active() const { return trial_; }
  // The kind code (0x50, 0x51, 0x52) of the open burst bracket, if one is open.
  std::optional<std::uint8_t> burst_code() const;
  const std::vector<std::string>& violations() const { return violations_; }

  // Removal: every card port reads 0xFF from then on and writes are ignored.
  void remove() { removed_ = true; }
  bool removed() const { return removed_; }
  std::uint64_t port_accesses() const { return accesses_; }
  // Data-port reads that reached the device, by width (16-bit ones include byte reads).
  struct DataReads {
    std::uint64_t narrow = 0, dword = 0;
  };
  const DataReads& data_reads_by_width() const { return data_reads_by_width_; }

  // Hooks for the memory window: one 16-bit word of the device's data stream (0xFFFF with no
  // device or a removed card), and one trial read of the given width (advances the pattern).
  std::uint16_t window_data_read();
  std::uint32_t trial_read(unsigned width);
  // The same in bulk, for the window's runs: data words that can move now without ending the
  // device's block (0 when they cannot move in bulk), then that many; and `count` trial reads
  // of `width` bytes as little-endian values, false (nothing done) while a fault switch bends
  // the pattern.
  std::size_t window_data_words() const;
  void window_data_run(std::uint8_t* out, std::size_t words);
  bool trial_run(unsigned width, std::uint32_t count, std::uint8_t* out);

 private:
  template <bool kCommandBlock>
  class Ports;

  std::uint32_t read_command(std::uint32_t offset, unsigned width);
  void write_command(std::uint32_t offset, unsigned width, std::uint32_t value);
  std::uint32_t read_data_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step, void* data);
  std::uint32_t write_data_run(std::uint32_t offset, unsigned width, std::uint32_t count, bool step,
                               const void* data);
  std::uint32_t read_control(std::uint32_t offset, unsigned width);
  void write_control(std::uint32_t offset, unsigned width, std::uint32_t value);
  bool count_access();  // false once the card is gone
  // A register reached with the wrong width: recorded, out of the way of the common path.
  void width_violation(const char* what, unsigned width, std::uint32_t offset);
  std::uint8_t read_card_control();
  void write_card_control(std::uint8_t value);
  void violation(std::string what);

  Platform& platform_;
  std::uint32_t command_block_, control_block_;
  std::unique_ptr<Ports<true>> command_ports_;
  std::unique_ptr<Ports<false>> control_ports_;
  std::unique_ptr<TaskFileDevice> device_;

  std::vector<CardControlWrite> log_;
  std::uint8_t last_written_ = 0;
  std::optional<Nanos> first_write_;
  bool trial_ = false;
  std::uint64_t trial_reads_ = 0;
  std::uint64_t trial_half_ = 0;
  bool removed_ = false;
  std::uint64_t accesses_ = 0;
  DataReads data_reads_by_width_;
  std::vector<std::string> violations_;

  card_control::SequenceChecker sequence_;
  std::string name_;
};

}  // namespace sim
