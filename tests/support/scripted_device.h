// A small scriptable device for tests of the task-file layer: registers that hold what a test
// puts in them, a status script, a queue of data words, an INTRQ line, and a few fault knobs.
// It knows nothing of ATA commands; a test reacts to commands through on_command.
//
// Status: every read of Status or Alternate Status takes the next byte of the status script; the
// last byte stays once the script is down to one. DRQ (0x08) is OR'ed in while data words are
// queued when drq_follows_data is set. Reading Status (not Alternate Status) acknowledges INTRQ.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "sim/platform/clock.h"
#include "sim/card/task_file_device.h"

namespace sim {

struct RegisterWrite {
  Nanos time = 0;
  unsigned offset = 0;  // 1..7 task file, 8 Device Control
  std::uint8_t value = 0;
};
constexpr unsigned kDeviceControlOffset = 8;

class ScriptedDevice : public TaskFileDevice {
 public:
  // clock: for time stamps and scheduled status changes; may be null (times read 0).
  explicit ScriptedDevice(Clock* clock = nullptr);

  // Status script.
  void set_status(std::uint8_t status);                   // the script becomes this one byte
  void script_status(std::vector<std::uint8_t> statuses);  // replaces the script
  void status_after(Nanos delay, std::uint8_t status);     // set_status when the clock gets there
  unsigned status_reads = 0;
  unsigned alt_status_reads = 0;

  // Registers 1..7 as read (Error, Interrupt Reason, ..., Drive/Head). Writes of 1..6 store the
  // value, so Drive/Head reads back what was selected, unless ignore_register_writes is set.
  std::array<std::uint8_t, 8> registers{};
  std::vector<RegisterWrite> writes;
  std::vector<std::uint8_t> commands;  // bytes written to the Command register
  std::function<void(std::uint8_t command)> on_command;
  std::function<void(std::uint8_t value)> on_device_control;
  std::uint8_t device_control = 0x08;

  // Data.
  std::deque<std::uint16_t> data_in;     // words the host reads
  std::vector<std::uint16_t> data_out;   // words the host wrote
  bool drq_follows_data = true;
  std::uint16_t empty_data = 0xFFFF;  // read when data_in is empty
  unsigned data_reads = 0;

  // INTRQ (gated by nIEN, bit 1 of Device Control).
  void raise_intrq();
  void lower_intrq();
  void intrq_after(Nanos delay);

  // Fault knobs.
  bool floating = false;                // every read answers 0xFF (0xFFFF data)
  bool ignore_register_writes = false;  // writes of registers 1..6 do not stick
  bool endless_data = false;            // DRQ never clears; data reads answer empty_data

  // TaskFileDevice.
  std::uint8_t read_register(unsigned offset) override;
  void write_register(unsigned offset, std::uint8_t value) override;
  std::uint16_t read_data() override;
  void write_data(std::uint16_t value) override;
  std::uint8_t read_alt_status() override;
  void write_device_control(std::uint8_t value) override;
  bool intrq() const override;

 private:
  std::uint8_t next_status();
  Nanos now() const { return clock_ ? clock_->now() : 0; }
  void update_line(bool before);

  Clock* clock_;
  std::deque<std::uint8_t> script_{0x50};
  bool pending_ = false;  // the device's interrupt request, before nIEN
};

}  // namespace sim
