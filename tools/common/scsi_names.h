// Words for what the port layer and a SCSI device answer, shared by the tools: the request
// status, peripheral device types, sense keys, additional sense codes (ASC/ASCQ, from the
// standard's table of the codes these devices use), and fixed-format sense data taken apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scsi {

// The port layer's request status: "SUCCESS (0x01)", "ERROR+AUTOSENSE (0x84)", "no completion"
// for 0xFF (the request never came back).
std::string SrbStatusName(std::uint8_t status);

std::string DeviceTypeName(std::uint8_t type);  // "CD/DVD device", "direct-access block device (disk)", ...
std::string SenseKeyName(std::uint8_t key);      // "UNIT ATTENTION", ...
// The standard's words for an ASC/ASCQ pair; null when the table does not have it.
const char* FindAdditionalSense(std::uint8_t asc, std::uint8_t ascq);
// The same, or "vendor specific", or "not in the table".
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

}  // namespace scsi
