// What the card's device slot sees of the device behind it: the ATA task file, the Alternate
// Status / Device Control register and the INTRQ line. The card model owns the ports and passes
// accesses on; device models (ATA disk, ATAPI devices) implement this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

// The task file's registers by their offset in the command block. Offsets 1, 2 and 7 are two
// registers each: one the host reads, another it writes.
namespace task_file {
constexpr unsigned kData = 0;
constexpr unsigned kError = 1;            // read
constexpr unsigned kFeatures = 1;         // write
constexpr unsigned kInterruptReason = 2;  // read, on a packet device
constexpr unsigned kSectorCount = 2;      // write (and read on a disk)
constexpr unsigned kSectorNumber = 3;
constexpr unsigned kCylinderLow = 4;      // a packet device's byte count, low byte
constexpr unsigned kCylinderHigh = 5;     // and high byte
constexpr unsigned kDriveHead = 6;
constexpr unsigned kStatus = 7;           // read: acknowledges INTRQ
constexpr unsigned kCommand = 7;          // write
constexpr unsigned kRegisters = 8;

// What a trace calls each register, by direction.
struct RegisterName {
  const char* read;
  const char* write;
};
constexpr RegisterName kNames[kRegisters] = {
    {"Data", "Data"},
    {"Error", "Features"},
    {"InterruptReason", "SectorCount"},
    {"SectorNumber", "SectorNumber"},
    {"CylinderLow", "CylinderLow"},
    {"CylinderHigh", "CylinderHigh"},
    {"DriveHead", "DriveHead"},
    {"Status", "Command"},
};
}  // namespace task_file

class TaskFileDevice {
 public:
  virtual ~TaskFileDevice() = default;

  // Task-file registers at offsets 1 to 7 (offset 7 read is Status and acknowledges INTRQ;
  // offset 7 write is Command). Offset 0, the data register, goes through the data calls.
  virtual std::uint8_t read_register(unsigned offset) = 0;
  virtual void write_register(unsigned offset, std::uint8_t value) = 0;
  virtual std::uint16_t read_data() = 0;
  virtual void write_data(std::uint16_t value) = 0;
  virtual std::uint8_t read_alt_status() = 0;
  virtual void write_device_control(std::uint8_t value) = 0;

  // Data words in bulk, for the card's runs: how many words of the block in progress can move now
  // (to the host or from it) as plain data, leaving the word that ends the block, whose effects
  // come with time, to read_data / write_data; then exactly that many words or fewer, as bytes in
  // the order they cross the data port. A device that offers none (the default) gets single calls.
  virtual std::size_t data_run_words(bool to_host) const {
    (void)to_host;
    return 0;
  }
  virtual void read_data_run(std::uint8_t* out, std::size_t words) { (void)out, (void)words; }
  virtual void write_data_run(const std::uint8_t* in, std::size_t words) { (void)in, (void)words; }

  // Data bytes the device has handed to the host in data-in blocks since it was made (a pad byte
  // of an odd-length block and reads past a block not counted): how much of a reply really
  // arrived, whatever path the host read it by (data port or memory window, 16 or 32 bits).
  virtual std::uint64_t data_bytes_to_host() const { return 0; }

  // The INTRQ line as it leaves the device (nIEN already applied).
  virtual bool intrq() const = 0;

  // Set by the card: the device calls it whenever its INTRQ line changes level.
  std::function<void(bool level)> intrq_changed;

 protected:
  void drive_intrq(bool level) {
    if (intrq_changed) intrq_changed(level);
  }
};

}  // namespace sim
