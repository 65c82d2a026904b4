// A device in the card's slot that answers every read from the fuzzer's input: status (each value
// held for a number of reads the input chooses, at most 4096, so BSY can last: a wait of 20000
// reads takes five changes, and no two bytes of input buy a whole bus reset's million), error, interrupt reason, byte
// count, sector registers (the packet signature among them), identification and data words. It
// raises INTRQ when the input says so after a command, after a data block and when its status
// changes. Writes are only recorded: the oracles look at the commands and data the driver sent.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "sim/platform/clock.h"
#include "sim/card/task_file_device.h"

namespace fuzz {

class ChaosDevice : public sim::TaskFileDevice {
 public:
  ChaosDevice(sim::Clock& clock, Input& input) : clock_(clock), input_(input) {}

  std::uint8_t read_register(unsigned offset) override;
  void write_register(unsigned offset, std::uint8_t value) override;
  std::uint16_t read_data() override;
  void write_data(std::uint16_t value) override;
  std::uint8_t read_alt_status() override { return status(); }
  void write_device_control(std::uint8_t value) override;
  bool intrq() const override { return pending_ && !(device_control_ & 0x02); }

  // What the driver did, since the last clear_record().
  std::vector<std::uint8_t> commands;    // Command register writes
  std::vector<std::size_t> command_at;   // for each, the number of words_in before it
  std::vector<std::uint16_t> words_in;   // data words the device delivered
  // Data words the driver wrote outside a command packet: not the first six words after PACKET,
  // nor while the last interrupt reason read asked for the packet (CoD set).
  unsigned words_out = 0;
  void clear_record() {
    commands.clear();
    command_at.clear();
    words_in.clear();
    words_out = 0;
  }

 private:
  std::uint8_t status();
  void maybe_interrupt();
  void set_pending(bool on);

  sim::Clock& clock_;
  Input& input_;
  std::uint8_t status_ = 0x50;
  std::uint32_t hold_ = 0;  // further reads that answer status_
  std::uint8_t device_control_ = 0x08;
  bool pending_ = false;
  unsigned data_words_ = 0;
  unsigned packet_words_left_ = 0;
  std::uint8_t reason_ = 0;  // the interrupt reason last read
};

}  // namespace fuzz
