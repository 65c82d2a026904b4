// Words for the sense data a failed request came back with, for the server's log (the request
// status is named by scsi::SrbStatusName): fixed-format sense data, its key, additional sense
// code and qualifier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wrpserve {

// "sense key MEDIUM ERROR, ASC/ASCQ 11/00 (unrecovered read error)"; fewer than 14 bytes or a
// response code other than 0x70/0x71: "no usable sense data".
std::string SenseText(const std::vector<std::uint8_t>& sense);

// Sense key, ASC and ASCQ of fixed-format sense (0 when the bytes are missing).
std::uint8_t SenseKey(const std::vector<std::uint8_t>& sense);
std::uint8_t SenseAsc(const std::vector<std::uint8_t>& sense);

constexpr std::uint8_t kKeyNotReady = 0x2, kKeyUnitAttention = 0x6, kKeyDataProtect = 0x7;
constexpr std::uint8_t kAscResetOccurred = 0x29, kAscMediumChanged = 0x28;

}  // namespace wrpserve
