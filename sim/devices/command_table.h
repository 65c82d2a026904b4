// The one shape of a device model's command table: a row per command with its opcode, its name,
// the checks that come before it and its handler. The device kind's dispatcher makes the checks
// once for every row (the ATA disk in ata_disk.cpp, every packet device in atapi.cpp), so a new
// command is one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

namespace command {
// A removable medium that is missing, changed or not ready ends the command first.
constexpr std::uint8_t kNeedsMedium = 0x01;
// A write-protected medium ends the command first.
constexpr std::uint8_t kWrites = 0x02;
// Aborted on a fixed device.
constexpr std::uint8_t kRemovableOnly = 0x04;
// Served while a unit attention is pending, which it leaves (or reports as sense) itself.
constexpr std::uint8_t kAllowsUnitAttention = 0x08;
// Answered for a logical unit the drive does not have, the handler saying how (the packet
// layer's own INQUIRY and REQUEST SENSE).
constexpr std::uint8_t kAnyUnit = 0x10;
}  // namespace command

template <class HandlerType>
struct CommandRow {
  using Handler = HandlerType;
  std::uint8_t opcode;
  const char* name;
  std::uint8_t flags;
  Handler run;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// The row of opcode, or null when the table has none.
template <class Row, std::size_t Extent>
const Row* find_command(std::span<const Row, Extent> table, std::uint8_t opcode) {
  for (const Row& row : table)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

}  // namespace sim
