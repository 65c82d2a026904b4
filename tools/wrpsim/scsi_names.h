// Words for what a SCSI device answers: peripheral device types, sense keys, additional sense
// codes (ASC/ASCQ, from the standard's table of the codes these devices use), and the operation
// names the tool prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wrpsim {

std::string DeviceTypeName(std::uint8_t type);  // "CD/DVD", "direct-access block", ...
std::string SenseKeyName(std::uint8_t key);      // "UNIT ATTENTION", ...
// The ASC/ASCQ text, or "ASC xx ASCQ yy (not in the table)".
std::string AdditionalSenseText(std::uint8_t asc, std::uint8_t ascq);

// Fixed-format sense data taken apart (response codes 0x70 / 0x71).
struct Sense {
  std::uint8_t key = 0, asc = 0, ascq = 0;
  bool filemark = false, end_of_medium = false, incorrect_length = false;
  std::optional<std::uint32_t> information;  // when the Valid bit is set
};
std::optional<Sense> ParseSense(const std::vector<std::uint8_t>& bytes);
// "UNIT ATTENTION, 29/00 power on, reset, or bus device reset occurred".
std::string DescribeSense(const Sense& s);
// The unit attention a device gives once after power-on or a reset: expected, not a failure.
bool IsPowerOnAttention(const Sense& s);

}  // namespace wrpsim
