// Intel 82365SL-compatible PC Card controllers: the register set of one socket (the "ExCA"
// registers), the port-mapped controller with two sockets behind an index port and a data port,
// and the memory-mapped form, a 4 KB register block whose socket registers lie at 0x800 + n.
// Optional Cirrus Logic behaviour: chip information 0x1F whose bits 7 and 6 flip on every read,
// and the timing sets at 0x3A-0x3F. Wait-state bits and timings are state that the card's I/O and
// memory timing read.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "sim/platform/bus.h"

namespace sim {

namespace exca {
constexpr std::uint8_t kIdentification = 0x00;
constexpr std::uint8_t kInterfaceStatus = 0x01;
constexpr std::uint8_t kWindowEnable = 0x06;
constexpr std::uint8_t kIoControl = 0x07;
constexpr std::uint8_t kIoWindow0Start = 0x08;  // low, high; end at 0x0A, 0x0B; window 1 at + 4
constexpr std::uint8_t kMemory0EndHigh = 0x13;   // bits 7 and 6: the window's wait states
constexpr std::uint8_t kCirrusChipInfo = 0x1F;
constexpr std::uint8_t kCirrusTiming0 = 0x3A;    // setup, command, recovery; set 1 at 0x3D
constexpr std::uint8_t kRegisters = 0x40;        // per socket
}  // namespace exca

struct ExcaIoWindow {
  bool enabled = false;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool wait_states = false;  // I/O control bit 3 (window 0) or bit 7 (window 1)
};

struct ExcaSocketConfig {
  std::array<ExcaIoWindow, 2> io{};
  std::uint8_t memory0_end_high = 0xC0;  // wait-state bits 7 and 6 set
  std::uint32_t timing0 = 0;             // bytes: setup, command, recovery (Cirrus)
  std::uint32_t timing1 = 0;
  std::map<std::uint8_t, std::uint8_t> registers;  // any other register, by index, applied last
};

// One socket's register file. Registers a part does not implement read 0 and ignore writes.
class ExcaSocket {
 public:
  ExcaSocket(bool cirrus, std::uint8_t identification, const ExcaSocketConfig& c);

  std::uint8_t read(std::uint8_t index) const;
  void write(std::uint8_t index, std::uint8_t value);

  std::uint8_t reg(std::uint8_t index) const { return regs_[index & 0x3F]; }
  ExcaIoWindow io_window(unsigned window) const;
  // The enabled I/O window whose range holds port.
  std::optional<unsigned> io_window_for(std::uint16_t port) const;
  unsigned memory0_wait_states() const { return regs_[exca::kMemory0EndHigh] >> 6; }
  // Timing set 0 or 1 as a value: byte 0 setup, byte 1 command, byte 2 recovery.
  std::uint32_t timing(unsigned set) const;

 private:
  bool implemented(std::uint8_t index) const;
  bool cirrus_;
  std::array<std::uint8_t, exca::kRegisters> regs_{};
};

struct PcicConfig {
  std::uint16_t index_port = 0x3E0;     // data port at index_port + 1
  std::uint8_t identification = 0x83;   // register 0x00: 82365SL, revision in the low nibble
  bool cirrus = false;
  std::uint8_t cirrus_revision = 0x02;  // chip information bits 4-1
  std::array<ExcaSocketConfig, 2> socket{};
};

// The port-mapped controller: write an index to the index port, then read or write the data port.
// Index bit 6 selects the socket; indexes 0x80 and above belong to a second chip and read 0xFF.
class Pcic82365 : public BusTarget {
 public:
  explicit Pcic82365(const PcicConfig& c = {});
  void attach(Bus& io);

  const PcicConfig& config() const { return config_; }
  ExcaSocket& socket(unsigned s) { return sockets_[s & 1]; }
  const ExcaSocket& socket(unsigned s) const { return sockets_[s & 1]; }

  // Fault switch: the next reads of the chip information register answer these bytes.
  std::deque<std::uint8_t> chip_info_reads;

  std::uint32_t bus_read(std::uint32_t offset, unsigned width) override;
  void bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

 private:
  std::uint8_t read_byte(std::uint32_t offset);
  void write_byte(std::uint32_t offset, std::uint8_t value);
  std::string name_register(std::uint32_t offset, bool write) const;

  PcicConfig config_;
  std::array<ExcaSocket, 2> sockets_;
  std::uint8_t index_ = 0;
  bool chip_info_high_ = true;  // bits 7 and 6 read as 11 on the next read
};

struct MappedControllerConfig {
  std::uint32_t physical = 0xD8000;      // 4 KB-aligned block
  std::uint8_t identification_byte = 0x40;  // the byte at 0x935
  std::uint8_t identification = 0x83;       // register 0x00 of the socket
  ExcaSocketConfig socket{};
};

// The memory-mapped form: one socket's registers at 0x800 + n in a 4 KB block; the rest of the
// block is plain storage but for the identification byte at 0x935, which is read-only.
class MappedController : public BusTarget {
 public:
  static constexpr std::uint32_t kBlockBytes = 0x1000;
  static constexpr std::uint32_t kRegistersAt = 0x800;
  static constexpr std::uint32_t kIdentificationAt = 0x935;

  explicit MappedController(const MappedControllerConfig& c = {});
  void attach(Bus& memory);

  const MappedControllerConfig& config() const { return config_; }
  ExcaSocket& socket() { return socket_; }
  const ExcaSocket& socket() const { return socket_; }

  std::uint32_t bus_read(std::uint32_t offset, unsigned width) override;
  void bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

 private:
  MappedControllerConfig config_;
  ExcaSocket socket_;
  std::array<std::uint8_t, kBlockBytes> block_{};
};

}  // namespace sim
