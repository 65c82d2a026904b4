// The 82365-compatible controllers: socket registers, index/data ports, the memory-mapped block.
#include "sim/controllers/exca.h"

#include <fmt/format.h>

namespace sim {

using namespace exca;

// Builds the power-on register image by storing straight into regs_, so it can fill registers that
// write() refuses. The order matters: the fixed values and window fields come first, and the
// free-form register list goes last so that it can override them.
ExcaSocket::ExcaSocket(bool cirrus, std::uint8_t identification, const ExcaSocketConfig& c) : cirrus_(cirrus) {
  regs_[kIdentification] = identification;
  regs_[kInterfaceStatus] = 0x6C;  // card detected (bits 2, 3), ready (5), powered (6)
  for (unsigned w = 0; w < 2; ++w) {
    const ExcaIoWindow& io = c.io[w];
    const unsigned at = kIoWindow0Start + 4 * w;
    regs_[at] = std::uint8_t(io.start);
    regs_[at + 1] = std::uint8_t(io.start >> 8);
    regs_[at + 2] = std::uint8_t(io.end);
    regs_[at + 3] = std::uint8_t(io.end >> 8);
    // Window 0 is enabled by bit 6 and window 1 by bit 7; the wait-state bits below lie four
    // apart, 0x08 and 0x80. io_window() decodes with the same shifts, so both must change
    // together.
    if (io.enabled) regs_[kWindowEnable] |= std::uint8_t(0x40 << w);
    if (io.wait_states) regs_[kIoControl] |= std::uint8_t(0x08 << (4 * w));
  }
  regs_[kMemory0EndHigh] = c.memory0_end_high;
  if (cirrus_) {
    for (unsigned i = 0; i < 3; ++i) {
      // The low byte goes to the lowest register: a timing0 of 0x030201 puts 0x01 at 0x3A, 0x02 at
      // 0x3B and 0x03 at 0x3C, and timing1 follows from 0x3D.
      regs_[kCirrusTiming0 + i] = std::uint8_t(c.timing0 >> (8 * i));
      regs_[kCirrusTiming0 + 3 + i] = std::uint8_t(c.timing1 >> (8 * i));
    }
  }
  for (const auto& [index, value] : c.registers)
    if (index < kRegisters) regs_[index] = value;
}

// An 82365SL implements the control registers and five memory windows; the gaps between them are
// reserved. Cirrus Logic parts use the gaps for their extensions.
bool ExcaSocket::implemented(std::uint8_t index) const {
  if (cirrus_) return true;
  const unsigned r = index & 0x3F;
  // The five memory windows start at 0x10, 0x18, 0x20, 0x28 and 0x30 and take six registers each,
  // so the last ends at 0x35. Without this test 0x38 would pass as the start of a sixth window;
  // the test on the low three bits rejects gaps such as 0x16.
  if (r >= 0x36) return false;
  const unsigned in_window = r & 0x07;
  return r < 0x10 || in_window < 6;
}

std::uint8_t ExcaSocket::read(std::uint8_t index) const { return implemented(index) ? regs_[index & 0x3F] : 0x00; }

void ExcaSocket::write(std::uint8_t index, std::uint8_t value) {
  const unsigned r = index & 0x3F;
  // The host cannot change identification or interface status; they keep what the constructor
  // stored.
  if (r == kIdentification || r == kInterfaceStatus || !implemented(index)) return;
  regs_[r] = value;
}

ExcaIoWindow ExcaSocket::io_window(unsigned window) const {
  const unsigned at = kIoWindow0Start + 4 * (window & 1);
  ExcaIoWindow w;
  w.enabled = regs_[kWindowEnable] & (0x40 << (window & 1));
  w.start = std::uint16_t(regs_[at] | regs_[at + 1] << 8);
  w.end = std::uint16_t(regs_[at + 2] | regs_[at + 3] << 8);
  w.wait_states = regs_[kIoControl] & (0x08 << (4 * (window & 1)));
  return w;
}

std::optional<unsigned> ExcaSocket::io_window_for(std::uint16_t port) const {
  for (unsigned w = 0; w < 2; ++w) {
    const ExcaIoWindow io = io_window(w);
    // Both ends are inclusive, so a window whose start equals its end covers one port. Where the
    // windows overlap, window 0 wins.
    if (io.enabled && port >= io.start && port <= io.end) return w;
  }
  return std::nullopt;
}

std::uint32_t ExcaSocket::timing(unsigned set) const {
  if (!cirrus_) return 0;
  const unsigned at = kCirrusTiming0 + 3 * (set & 1);
  return regs_[at] | regs_[at + 1] << 8 | std::uint32_t(regs_[at + 2]) << 16;
}

// ---- Port-mapped controller ----

Pcic82365::Pcic82365(const PcicConfig& c)
    : config_(c),
      sockets_{ExcaSocket(c.cirrus, c.identification, c.socket[0]), ExcaSocket(c.cirrus, c.identification, c.socket[1])} {}

void Pcic82365::attach(Bus& io) {
  // The name is worked out from index_ when the callback runs, so a data access is named after the
  // register selected at that moment.
  io.map(config_.index_port, 2, this, "pcic",
         [this](std::uint32_t offset, bool write) { return name_register(offset, write); });
}

std::string Pcic82365::name_register(std::uint32_t offset, bool) const {
  if (offset == 0) return "pcic.index";
  return fmt::format("pcic.data[{:#04x}]", index_);
}

std::uint8_t Pcic82365::read_byte(std::uint32_t offset) {
  if (offset == 0) return index_;
  if (index_ >= 0x80) return 0xFF;
  const std::uint8_t r = index_ & 0x3F;
  if (config_.cirrus && r == kCirrusChipInfo) {
    // Queued answers come first and leave the toggle as it was, so the normal sequence resumes
    // where it stopped.
    if (!chip_info_reads.empty()) {
      const std::uint8_t v = chip_info_reads.front();
      chip_info_reads.pop_front();
      return v;
    }
    // Bits 7 and 6 flip on every read; bit 5: two sockets; bits 4-1: revision.
    const std::uint8_t v = std::uint8_t((chip_info_high_ ? 0xC0 : 0x00) | 0x20 | ((config_.cirrus_revision & 0x0F) << 1));
    // With revision 2 and the toggle high the answers run 0xE4, 0x24, 0xE4. Both sockets' indexes,
    // 0x1F and 0x5F, share this one toggle.
    chip_info_high_ = !chip_info_high_;
    return v;
  }
  // Without Cirrus behaviour the queue still answers at 0x1F; once it is empty, the read falls
  // through to the socket, where that register is reserved and gives 0.
  if (!chip_info_reads.empty() && r == kCirrusChipInfo) {
    const std::uint8_t v = chip_info_reads.front();
    chip_info_reads.pop_front();
    return v;
  }
  // Index 0x46, for example, reaches register 0x06 of socket 1.
  return sockets_[(index_ >> 6) & 1].read(r);
}

void Pcic82365::write_byte(std::uint32_t offset, std::uint8_t value) {
  if (offset == 0) {
    index_ = value;
    return;
  }
  if (index_ >= 0x80) return;
  const std::uint8_t r = index_ & 0x3F;
  if (config_.cirrus && r == kCirrusChipInfo) {
    chip_info_high_ = true;  // a write restarts the toggle sequence
    return;
  }
  sockets_[(index_ >> 6) & 1].write(r, value);
}

// Byte-wide ports: a wider access is taken as consecutive byte accesses.
std::uint32_t Pcic82365::bus_read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint32_t(offset + i < 2 ? read_byte(offset + i) : 0xFF) << (8 * i);
  return v;
}

void Pcic82365::bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  // The ascending order lets one 16-bit write select and store: 0x8706 at offset 0 first sets the
  // index to 0x06, then writes 0x87 to that register.
  for (unsigned i = 0; i < width; ++i)
    if (offset + i < 2) write_byte(offset + i, std::uint8_t(value >> (8 * i)));
}

// ---- Memory-mapped controller ----

MappedController::MappedController(const MappedControllerConfig& c)
    : config_(c), socket_(/*cirrus=*/true, c.identification, c.socket) {}

void MappedController::attach(Bus& memory) { memory.map(config_.physical, kBlockBytes, this, "exca-block"); }

// Each byte is routed on its own, so a wide read may straddle the socket registers and plain
// storage. Register 0x1F is ordinary storage here, without the port-mapped controller's toggle.
std::uint32_t MappedController::bus_read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t at = offset + i;
    std::uint8_t b = 0xFF;
    if (at == kIdentificationAt)
      b = config_.identification_byte;
    else if (at >= kRegistersAt && at < kRegistersAt + exca::kRegisters)
      b = socket_.read(std::uint8_t(at - kRegistersAt));
    else if (at < kBlockBytes)
      b = block_[at];
    v |= std::uint32_t(b) << (8 * i);
  }
  return v;
}

void MappedController::bus_write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t at = offset + i;
    const std::uint8_t b = std::uint8_t(value >> (8 * i));
    // Only this byte of a wider write is dropped; its neighbours are still stored.
    if (at == kIdentificationAt) continue;
    if (at >= kRegistersAt && at < kRegistersAt + exca::kRegisters)
      socket_.write(std::uint8_t(at - kRegistersAt), b);
    else if (at < kBlockBytes)
      block_[at] = b;
  }
}

}  // namespace sim
