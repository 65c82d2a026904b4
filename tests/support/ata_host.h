// A bare ATA host for register-level tests of the device models: it reads and writes the task
// file, runs the virtual clock until the device leaves BSY, moves PIO blocks and runs whole
// packet commands phase by phase, recording what the device showed on the way.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/platform/clock.h"
#include "sim/card/task_file_device.h"

namespace test {

using Cdb = std::array<std::uint8_t, 12>;

class AtaHost {
 public:
  AtaHost(sim::Clock& clock, sim::TaskFileDevice& device);

  std::uint8_t read(unsigned reg) { return dev.read_register(reg); }
  void write(unsigned reg, std::uint8_t v) { dev.write_register(reg, v); }
  std::uint8_t status() { return dev.read_register(sim::task_file::kStatus); }
  std::uint8_t alt_status() { return dev.read_alt_status(); }
  std::uint8_t error() { return dev.read_register(sim::task_file::kError); }
  void device_control(std::uint8_t v) { dev.write_device_control(v); }

  // Runs the clock until BSY reads clear (true) or `limit` of virtual time passes (false).
  bool wait_not_busy(sim::Nanos limit = 10 * sim::kSecond);
  std::vector<std::uint8_t> read_data(std::size_t bytes);
  void write_data(const std::vector<std::uint8_t>& bytes);

  struct Regs {
    std::uint8_t features = 0, count = 0, sector = 0, cyl_low = 0, cyl_high = 0, drive_head = 0xA0;
  };
  void issue(std::uint8_t command, const Regs& r);

  struct Result {
    std::uint8_t status = 0, error = 0;
    std::vector<std::uint8_t> data;
    unsigned blocks = 0;
    unsigned interrupts = 0;  // INTRQ rising edges during the command
    bool timed_out = false;
  };
  // PIO data in / out / no data, as an ATA host runs them (polled on Alternate Status).
  Result ata_in(std::uint8_t command, const Regs& r, std::size_t block_bytes);
  Result ata_out(std::uint8_t command, const Regs& r, const std::vector<std::uint8_t>& data, std::size_t block_bytes);
  Result ata_none(std::uint8_t command, const Regs& r);

  struct PacketResult : Result {
    std::uint8_t packet_reason = 0;         // interrupt reason when the device asked for the packet
    bool packet_interrupt = false;          // INTRQ was raised for the packet
    std::vector<std::uint16_t> chunks;      // byte counts of the data chunks
    std::vector<std::uint8_t> reasons;      // interrupt reason of each chunk, then of the status
  };
  PacketResult packet(const Cdb& cdb, std::uint16_t limit, const std::vector<std::uint8_t>& out = {});
  // REQUEST SENSE: {key, asc, ascq}.
  std::array<std::uint8_t, 3> request_sense();

  sim::Clock& clock;
  sim::TaskFileDevice& dev;
  unsigned interrupts = 0;  // INTRQ rising edges so far
  bool line = false;
};

}  // namespace test
