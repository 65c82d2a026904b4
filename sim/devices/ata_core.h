// The ATA core that every device model shares: the task-file registers, the status byte, nIEN
// and the INTRQ line, software reset (SRST) and DEVICE RESET with the signature they leave,
// device selection, the PIO data blocks and command timing on the virtual clock. A device kind
// (ATA disk, ATAPI CD-ROM, ATAPI tape) adds its commands from an opcode table.
//
// The device answers as device 0. With device 1 selected (Drive/Head bit 4) and no device 1,
// Status and Alternate Status read 0x00, commands are ignored and INTRQ is released.
// While BSY is set, reads of task-file registers 1-6 return the Status byte and writes to them
// are ignored; Device Control is always taken.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/platform/clock.h"
#include "sim/devices/faults.h"
#include "sim/card/task_file_device.h"

namespace sim {

namespace ata {
constexpr std::uint8_t kBsy = 0x80, kDrdy = 0x40, kDf = 0x20, kDsc = 0x10, kDrq = 0x08, kErr = 0x01;
// Error register bits.
constexpr std::uint8_t kAmnf = 0x01, kNm = 0x02, kAbrt = 0x04, kMcr = 0x08, kIdnf = 0x10, kMc = 0x20,
                       kUnc = 0x40, kWp = 0x40, kBbk = 0x80;
// Device Control bits.
constexpr std::uint8_t kNien = 0x02, kSrst = 0x04;
// Drive/Head bits.
constexpr std::uint8_t kDev = 0x10, kLba = 0x40;
// Packet-device signature in Cylinder Low / High.
constexpr std::uint8_t kPacketSignatureLow = 0x14, kPacketSignatureHigh = 0xEB;
// Commands that the core itself serves.
constexpr std::uint8_t kDeviceReset = 0x08, kExecuteDiagnostic = 0x90;
}  // namespace ata

// The 256-word identification block. Strings sit two characters to a word, the first in the
// high byte, padded with spaces.
struct IdentifyBlock {
  std::array<std::uint16_t, 256> words{};

  void set_string(unsigned first_word, unsigned word_count, std::string_view text);
  std::string string(unsigned first_word, unsigned word_count) const;
  std::vector<std::uint8_t> bytes() const;  // little-endian words, as they leave the data port
  void set_model(std::string_view m) { set_string(27, 20, m); }
  void set_firmware(std::string_view f) { set_string(23, 4, f); }
  std::string model() const { return string(27, 20); }
};

// Virtual-time durations of a device's work (nanoseconds). Defaults for each kind are in the
// kind's file and in docs/machines.md.
struct DeviceTiming {
  Nanos power_on = 0;     // insertion / power-on until BSY clears
  Nanos reset = 0;        // SRST released, or DEVICE RESET, until BSY clears
  Nanos command = 0;      // a command that does not touch the medium
  Nanos identify = 0;     // IDENTIFY until its data block is ready
  Nanos access = 0;       // medium access before the first block (seek, rotation)
  Nanos per_sector = 0;   // medium time per sector moved
  // PACKET until DRQ for the command packet; unset: by the DRQ type of identification word 0
  // (a set 0 is really no time at all).
  std::optional<Nanos> packet_drq;
  Nanos chunk_turnaround = 0;  // packet data-in: BSY between chunks already in the buffer
  Nanos positioning = 0;  // sequential device: DSC clear while the medium moves
  Nanos spin_up = 0;      // medium inserted until the device is ready
  Nanos format = 0;       // vendor format command
  Nanos eject = 0;        // medium eject
};

class AtaDevice : public TaskFileDevice {
 public:
  AtaDevice(Clock& clock, bool packet_device);
  ~AtaDevice() override;
  AtaDevice(const AtaDevice&) = delete;
  AtaDevice& operator=(const AtaDevice&) = delete;

  // TaskFileDevice.
  std::uint8_t read_register(unsigned offset) override;
  void write_register(unsigned offset, std::uint8_t value) override;
  std::uint16_t read_data() override;
  void write_data(std::uint16_t value) override;
  std::size_t data_run_words(bool to_host) const override;
  void read_data_run(std::uint8_t* out, std::size_t words) override;
  void write_data_run(const std::uint8_t* in, std::size_t words) override;
  std::uint8_t read_alt_status() override;
  std::uint64_t data_bytes_to_host() const override { return bytes_to_host_; }
  void write_device_control(std::uint8_t value) override;
  bool intrq() const override { return line_; }

  // Restarts the device as at power-on: BSY for timing.power_on, then the signature.
  void power_on();

  bool packet_device() const { return packet_device_; }
  std::uint8_t status() const {
    if (status_ & ata::kBsy) return ata::kBsy;
    return static_cast<std::uint8_t>((ready_ ? ready_bits() : 0) | (status_ & (ata::kDrq | ata::kErr | ata::kDf)));
  }
  std::uint8_t error_register() const { return error_; }
  bool interrupt_pending() const { return intrq_pending_; }
  std::uint8_t last_command() const { return command_; }
  std::uint64_t commands_taken() const { return commands_taken_; }

  Clock& clock;
  IdentifyBlock identify;
  DeviceTiming timing;
  FaultList faults;

 protected:
  // The kind's command dispatch; false: not a command of this kind (the core aborts it).
  virtual bool execute(std::uint8_t command) = 0;
  // Called when SRST or DEVICE RESET (or power-on) ends the command in progress.
  virtual void on_reset(bool power_on) { (void)power_on; }
  // Status bits the device shows when idle and ready: DRDY and DSC (a tape drops DSC while it
  // positions).
  virtual std::uint8_t ready_bits() const { return ata::kDrdy | ata::kDsc; }
  // An Error fault struck a command: packet devices keep sense for it.
  virtual void on_fault_error(const ActiveFaults& f) { (void)f; }
  // A command ends (packet devices show the status phase in the interrupt reason).
  virtual void on_finish() {}

  // Building blocks for the commands.
  // BSY for `delay`, then `next`.
  void busy_then(Nanos delay, std::function<void()> next);
  // BSY for good (a stuck-BSY fault): only a reset ends it.
  void stick_busy();
  // Ends the command: ERR when error is not 0 (or a Status-phase Error fault), INTRQ if asked.
  // `check` sets ERR even with an Error register of 0 (a packet device's NO SENSE condition).
  void finish(std::uint8_t error = 0, bool interrupt = true, bool check = false);
  void abort_command() { finish(ata::kAbrt); }
  // Ends the command with a device fault (DF with ERR, the Error register ABRT): the medium
  // failed to take a write (its file's device is full, say). DF stays until the next command.
  void finish_with_device_fault();
  // A data-in block: DRQ with the bytes, INTRQ if asked; `done` runs when the host has read it.
  void offer_data(std::vector<std::uint8_t> block, bool interrupt, std::function<void()> done);
  // A buffer of `size` bytes to build the next data-in block in: the storage of a block offered
  // before, so that data-in phases do not allocate one per block. Its bytes are left over from
  // that block (not cleared): the caller writes all of them.
  std::vector<std::uint8_t> spare_buffer(std::size_t size) {
    std::vector<std::uint8_t> b = std::move(spare_);
    b.resize(size);
    return b;
  }
  // A data-out block of `size` bytes; `done` sees the bytes, in the device's own storage, when
  // the host has written them (it copies what it keeps: the storage serves the next block).
  // `data_phase` false: a transfer that is not the command's data (the command packet), which
  // Data-phase faults do not count.
  using DataOutDone = std::function<void(const std::vector<std::uint8_t>& bytes)>;
  void request_data(std::size_t size, bool interrupt, DataOutDone done, bool data_phase = true);
  void raise_interrupt();
  // Leaves the signature: Sector Count 1, Sector Number 1, cylinder 0/0 or 0x14/0xEB.
  void put_signature();

  // The registers as the host last wrote them (or the device set them).
  std::uint8_t features_ = 0, sector_count_ = 0, sector_number_ = 0, cylinder_low_ = 0, cylinder_high_ = 0,
               drive_head_ = 0, error_ = 0, device_control_ = 0;
  std::uint8_t status_ = 0;  // BSY, DRQ, ERR as the device drives them
  bool ready_ = false;       // DRDY / DSC shown (a packet device clears them at reset)
  ActiveFaults active_;  // faults that struck the command in progress

 private:
  bool device_fault_ = false;  // the command being finished ends with DF
  void take_command(std::uint8_t command);
  void start_block(bool to_host, bool is_data, bool interrupt);
  void block_moved();
  void start_reset(bool power_on);
  void end_reset(bool power_on);
  void cancel_pending();
  void update_intrq();
  bool selected() const { return (drive_head_ & ata::kDev) == 0; }
  std::uint8_t visible_status() const { return selected() ? status() : 0x00; }

  bool packet_device_;
  std::uint8_t command_ = 0;
  std::uint64_t commands_taken_ = 0;
  bool intrq_pending_ = false, line_ = false;
  bool in_srst_ = false;
  bool powering_on_ = false;  // the power-on sequence has not yet ended (a reset may cut it short)
  std::optional<Clock::EventId> pending_;
  std::function<void()> after_busy_;  // what the pending event runs once BSY clears

  // The PIO block in progress.
  std::vector<std::uint8_t> block_;
  std::vector<std::uint8_t> spare_;  // an earlier block's storage, for spare_buffer()
  std::size_t block_pos_ = 0;
  std::uint64_t bytes_to_host_ = 0;  // data-in bytes the host has taken, for data_bytes_to_host
  bool block_in_ = true, block_active_ = false, block_is_data_ = true, drq_stuck_ = false,
       first_block_done_ = false;
  std::function<void()> in_done_;
  DataOutDone out_done_;
};

}  // namespace sim
