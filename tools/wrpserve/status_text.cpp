#include "status_text.h"

#include <fmt/format.h>

#include "driver/host/port_driver.h"

namespace wrpserve {

namespace {

constexpr const char* kSenseKeyNames[16] = {
    "NO SENSE",        "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",    "HARDWARE ERROR",  "ILLEGAL REQUEST",
    "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
    "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",      "RESERVED"};

struct AdditionalSense {
  std::uint8_t asc, ascq;
  const char* text;
};

// The conditions the disk emulation and the CD-ROM and disk models report, and a few more a
// real drive commonly does.
constexpr AdditionalSense kAdditionalSense[] = {
    {0x00, 0x00, "no additional sense information"},
    {0x04, 0x01, "becoming ready"},
    {0x04, 0x02, "initializing command required"},
    {0x11, 0x00, "unrecovered read error"},
    {0x20, 0x00, "invalid command operation code"},
    {0x21, 0x00, "logical block address out of range"},
    {0x24, 0x00, "invalid field in CDB"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in parameter list"},
    {0x27, 0x00, "write protected"},
    {0x28, 0x00, "medium may have changed"},
    {0x29, 0x00, "power on, reset or bus device reset occurred"},
    {0x3A, 0x00, "medium not present"},
    {0x3A, 0x01, "medium not present, tray closed"},
    {0x3A, 0x02, "medium not present, tray open"},
    {0x53, 0x02, "medium removal prevented"},
    {0x64, 0x00, "illegal mode for this track"},
};

constexpr std::size_t kFixedSenseBytes = 14;  // through the qualifier, byte 13

bool Usable(const std::vector<std::uint8_t>& sense) {
  return sense.size() >= kFixedSenseBytes && ((sense[0] & 0x7E) == 0x70);
}

}  // namespace

std::string SrbStatusText(std::uint8_t srb_status) {
  if (srb_status == 0xFF) return "no completion";
  const char* name = "unknown";
  switch (srb_status & 0x3F) {
    case SRB_STATUS_PENDING: name = "PENDING"; break;
    case SRB_STATUS_SUCCESS: name = "SUCCESS"; break;
    case SRB_STATUS_ABORTED: name = "ABORTED"; break;
    case SRB_STATUS_ABORT_FAILED: name = "ABORT_FAILED"; break;
    case SRB_STATUS_ERROR: name = "ERROR"; break;
    case SRB_STATUS_BUSY: name = "BUSY"; break;
    case SRB_STATUS_INVALID_REQUEST: name = "INVALID_REQUEST"; break;
    case SRB_STATUS_NO_DEVICE: name = "NO_DEVICE"; break;
    case SRB_STATUS_TIMEOUT: name = "TIMEOUT"; break;
    case SRB_STATUS_SELECTION_TIMEOUT: name = "SELECTION_TIMEOUT"; break;
    case SRB_STATUS_BUS_RESET: name = "BUS_RESET"; break;
    case SRB_STATUS_BAD_FUNCTION: name = "BAD_FUNCTION"; break;
  }
  return fmt::format("{}{} (0x{:02X})", name, (srb_status & SRB_STATUS_AUTOSENSE_VALID) ? "+AUTOSENSE" : "",
                     srb_status);
}

std::uint8_t SenseKey(const std::vector<std::uint8_t>& sense) { return Usable(sense) ? sense[2] & 0x0F : 0; }
std::uint8_t SenseAsc(const std::vector<std::uint8_t>& sense) { return Usable(sense) ? sense[12] : 0; }

std::string SenseText(const std::vector<std::uint8_t>& sense) {
  if (!Usable(sense)) return "no usable sense data";
  const std::uint8_t key = sense[2] & 0x0F, asc = sense[12], ascq = sense[13];
  std::string text = fmt::format("sense key {}, ASC/ASCQ {:02X}/{:02X}", kSenseKeyNames[key], asc, ascq);
  for (const AdditionalSense& a : kAdditionalSense) {
    if (a.asc == asc && a.ascq == ascq) return text + fmt::format(" ({})", a.text);
  }
  return text;
}

}  // namespace wrpserve
