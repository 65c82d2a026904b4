// The tools' SCSI words: request status names, the sense key and ASC/ASCQ tables, sense parsing.
#include "tools/common/scsi_names.h"

#include <fmt/format.h>

#include <iterator>

#include "driver/host/port_driver.h"

namespace scsi {

namespace {

// One exact ASC/ASCQ pair and its wording. No entry stands for a whole ASC, so each qualifier
// needs a row of its own.
struct AscEntry {
  std::uint8_t asc, ascq;
  const char* text;
};

// The codes block, CD and tape devices and their emulation answer with, as the standard words them.
constexpr AscEntry kAscTable[] = {
    {0x00, 0x00, "no additional sense information"},
    {0x00, 0x01, "filemark detected"},
    {0x00, 0x02, "end-of-partition/medium detected"},
    {0x00, 0x04, "beginning-of-partition/medium detected"},
    {0x00, 0x05, "end-of-data detected"},
    {0x00, 0x11, "audio play operation in progress"},
    {0x00, 0x12, "audio play operation paused"},
    {0x00, 0x13, "audio play operation successfully completed"},
    {0x00, 0x14, "audio play operation stopped due to error"},
    {0x00, 0x15, "no current audio status to return"},
    {0x02, 0x00, "no seek complete"},
    {0x03, 0x00, "peripheral device write fault"},
    {0x04, 0x00, "logical unit not ready, cause not reportable"},
    {0x04, 0x01, "logical unit is in process of becoming ready"},
    {0x04, 0x02, "logical unit not ready, initializing command required"},
    {0x04, 0x03, "logical unit not ready, manual intervention required"},
    {0x04, 0x04, "logical unit not ready, format in progress"},
    {0x04, 0x07, "logical unit not ready, operation in progress"},
    {0x05, 0x00, "logical unit does not respond to selection"},
    {0x06, 0x00, "no reference position found"},
    {0x08, 0x00, "logical unit communication failure"},
    {0x08, 0x01, "logical unit communication time-out"},
    {0x08, 0x02, "logical unit communication parity error"},
    {0x0C, 0x00, "write error"},
    {0x0C, 0x02, "write error - auto reallocation failed"},
    {0x10, 0x00, "id CRC or ECC error"},
    {0x11, 0x00, "unrecovered read error"},
    {0x11, 0x01, "read retries exhausted"},
    {0x11, 0x05, "L-EC uncorrectable error"},
    {0x11, 0x06, "CIRC unrecovered error"},
    {0x12, 0x00, "address mark not found for id field"},
    {0x14, 0x00, "recorded entity not found"},
    {0x14, 0x01, "record not found"},
    {0x15, 0x00, "random positioning error"},
    {0x15, 0x01, "mechanical positioning error"},
    {0x15, 0x02, "positioning error detected by read of medium"},
    {0x17, 0x00, "recovered data with no error correction applied"},
    {0x18, 0x00, "recovered data with error correction applied"},
    {0x1A, 0x00, "parameter list length error"},
    {0x20, 0x00, "invalid command operation code"},
    {0x21, 0x00, "logical block address out of range"},
    {0x21, 0x01, "invalid element address"},
    {0x24, 0x00, "invalid field in CDB"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in parameter list"},
    {0x26, 0x01, "parameter not supported"},
    {0x26, 0x02, "parameter value invalid"},
    {0x27, 0x00, "write protected"},
    {0x28, 0x00, "not ready to ready change, medium may have changed"},
    {0x29, 0x00, "power on, reset, or bus device reset occurred"},
    {0x29, 0x01, "power on occurred"},
    {0x29, 0x02, "SCSI bus reset occurred"},
    {0x29, 0x03, "bus device reset function occurred"},
    {0x29, 0x04, "device internal reset"},
    {0x2A, 0x00, "parameters changed"},
    {0x2A, 0x01, "mode parameters changed"},
    {0x2C, 0x00, "command sequence error"},
    {0x30, 0x00, "incompatible medium installed"},
    {0x30, 0x01, "cannot read medium - unknown format"},
    {0x30, 0x02, "cannot read medium - incompatible format"},
    {0x31, 0x00, "medium format corrupted"},
    {0x31, 0x01, "format command failed"},
    {0x39, 0x00, "saving parameters not supported"},
    {0x3A, 0x00, "medium not present"},
    {0x3A, 0x01, "medium not present - tray closed"},
    {0x3A, 0x02, "medium not present - tray open"},
    {0x3B, 0x00, "sequential positioning error"},
    {0x3B, 0x01, "tape position error at beginning-of-medium"},
    {0x3B, 0x02, "tape position error at end-of-medium"},
    {0x3E, 0x00, "logical unit has not self-configured yet"},
    {0x3F, 0x00, "target operating conditions have changed"},
    {0x44, 0x00, "internal target failure"},
    {0x47, 0x00, "SCSI parity error"},
    {0x48, 0x00, "initiator detected error message received"},
    {0x4E, 0x00, "overlapped commands attempted"},
    {0x50, 0x00, "write append error"},
    {0x51, 0x00, "erase failure"},
    {0x53, 0x00, "media load or eject failed"},
    {0x53, 0x02, "medium removal prevented"},
    {0x57, 0x00, "unable to recover table-of-contents"},
    {0x5A, 0x01, "operator medium removal request"},
    {0x5D, 0x00, "failure prediction threshold exceeded"},
    {0x63, 0x00, "end of user area encountered on this track"},
    {0x64, 0x00, "illegal mode for this track"},
    {0x64, 0x01, "invalid packet size"},
    {0x6F, 0x00, "copy protection key exchange failure - authentication failure"},
};

// Indexed directly by the four-bit sense key, so the position of a name is its meaning and all 16
// places must stay filled.
constexpr const char* kSenseKeys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
    "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",      "RESERVED (0xF)"};

}  // namespace

// Takes the first byte of INQUIRY data as it comes: the low five bits are the device type and the
// upper three, the peripheral qualifier, are masked off. So 0x25 is named as a CD/DVD device just
// like 0x05, and 0x7F as no device type. A type without a case is shown by its masked number, 0x26
// as "device type 0x06".
std::string DeviceTypeName(std::uint8_t type) {
  switch (type & 0x1F) {
    case 0x00: return "direct-access block device (disk)";
    case 0x01: return "sequential-access device (tape)";
    case 0x02: return "printer";
    case 0x03: return "processor";
    case 0x04: return "write-once device";
    case 0x05: return "CD/DVD device";
    case 0x07: return "optical memory device";
    case 0x08: return "medium changer";
    case 0x1F: return "no device type (unknown or absent)";
    default: return fmt::format("device type 0x{:02X}", type & 0x1F);
  }
}

// Splits the status byte into a code in the low six bits and flags above it, names the code from
// the table and appends the raw byte in hex. With the usual Windows values, 0x84 becomes
// "ERROR+AUTOSENSE (0x84)".
std::string SrbStatusName(std::uint8_t status) {
  struct Name {
    std::uint8_t status;
    const char* name;
  };
  // Entries are compared with the status after its two top bits are cleared, so a code listed here
  // with a flag bit set would never match.
  static constexpr Name kNames[] = {
      {SRB_STATUS_PENDING, "PENDING"},
      {SRB_STATUS_SUCCESS, "SUCCESS"},
      {SRB_STATUS_ABORTED, "ABORTED"},
      {SRB_STATUS_ABORT_FAILED, "ABORT_FAILED"},
      {SRB_STATUS_ERROR, "ERROR"},
      {SRB_STATUS_BUSY, "BUSY"},
      {SRB_STATUS_INVALID_REQUEST, "INVALID_REQUEST"},
      {SRB_STATUS_NO_DEVICE, "NO_DEVICE"},
      {SRB_STATUS_TIMEOUT, "TIMEOUT"},
      {SRB_STATUS_SELECTION_TIMEOUT, "SELECTION_TIMEOUT"},
      {SRB_STATUS_BUS_RESET, "BUS_RESET"},
      {SRB_STATUS_BAD_FUNCTION, "BAD_FUNCTION"},
  };
  // Must come before the masking, which would reduce 0xFF to 0x3F and report it as an ordinary
  // code with flags.
  if (status == 0xFF) return "no completion";  // the request never came back
  const char* name = "unknown";
  // The scan does not stop at a match, so if two entries had the same code the later name would
  // win; with no match the name stays "unknown".
  for (const Name& n : kNames) {
    if (n.status == (status & 0x3F)) name = n.name;
  }
  // The hex shows the unmasked byte, so a flag without a word of its own, such as bit 0x40, can
  // still be read from the output.
  return fmt::format("{}{} (0x{:02X})", name, (status & SRB_STATUS_AUTOSENSE_VALID) ? "+AUTOSENSE" : "", status);
}

// The mask keeps the index inside the 16 names whatever is passed, so a whole sense byte 2 with
// its flag bits works too: 0x23 gives MEDIUM ERROR.
std::string SenseKeyName(std::uint8_t key) { return kSenseKeys[key & 0x0F]; }

// Null means that the exact pair is not listed, which lets a caller choose its own wording;
// AdditionalSenseText is the variant that always yields text. The result points to a string
// literal, so it stays valid and must not be freed.
const char* FindAdditionalSense(std::uint8_t asc, std::uint8_t ascq) {
  for (const AscEntry& e : kAscTable) {
    if (e.asc == asc && e.ascq == ascq) return e.text;
  }
  return nullptr;
}

std::string AdditionalSenseText(std::uint8_t asc, std::uint8_t ascq) {
  if (const char* text = FindAdditionalSense(asc, ascq)) return text;
  // The SCSI standards leave codes from 0x80 up, in either byte, to the vendor. The table is asked
  // first, so an entry added for such a pair would take precedence: today 29/80 gives "vendor
  // specific" and 29/05 "not in the table".
  if (asc >= 0x80 || ascq >= 0x80) return "vendor specific";
  return "not in the table";
}

// Reads fixed-format sense data, whose fields sit at set offsets, and takes only what the buffer
// is long enough to hold. An empty optional means that the bytes are not such data, which differs
// from a parsed NO SENSE.
std::optional<Sense> ParseSense(const std::vector<std::uint8_t>& b) {
  // Bit 7 is the valid flag of the information field and is masked out of the response code. 0x70
  // is a current error and 0x71 a deferred one, both parsed alike; the descriptor formats 0x72 and
  // 0x73 have another layout and are turned away. Three bytes are the least that reach the key in
  // byte 2.
  if (b.size() < 3 || ((b[0] & 0x7F) != 0x70 && (b[0] & 0x7F) != 0x71)) return std::nullopt;
  Sense s;
  s.key = b[2] & 0x0F;
  s.filemark = (b[2] & 0x80) != 0;
  s.end_of_medium = (b[2] & 0x40) != 0;
  s.incorrect_length = (b[2] & 0x20) != 0;
  // Without the valid bit the four bytes carry no defined meaning, so information stays unset
  // instead of becoming a misleading number.
  if ((b[0] & 0x80) && b.size() >= 7) {
    // Big-endian: 00 00 10 00 gives 4096. The cast matters for the top byte, since a byte promotes
    // to int and 0x80 shifted by 24 would not fit a signed 32-bit value.
    s.information = static_cast<std::uint32_t>(b[3]) << 24 | b[4] << 16 | b[5] << 8 | b[6];
  }
  // Shorter sense data is still accepted for its key and flags; asc and ascq then keep the values
  // Sense starts with.
  if (b.size() >= 14) {
    s.asc = b[12];
    s.ascq = b[13];
  }
  return s;
}

// Builds one line from the key, the code pair in hex and its text, then whatever flags are set:
// key 2 with 3A/00 reads "NOT READY, 3A/00 medium not present".
std::string DescribeSense(const Sense& s) {
  std::string out = fmt::format("{}, {:02X}/{:02X} {}", SenseKeyName(s.key), s.asc, s.ascq,
                                AdditionalSenseText(s.asc, s.ascq));
  if (s.filemark) out += ", FILEMARK";
  if (s.end_of_medium) out += ", EOM";
  if (s.incorrect_length) out += ", ILI";
  // Tests whether the field was given, not its value, so an information field of 0 is still
  // printed.
  if (s.information) out += fmt::format(", information {}", *s.information);
  return out;
}

// The qualifier is left out on purpose of the test: 29/00 to 29/04 in the table all report a
// power-on or some kind of reset. The key must be UNIT ATTENTION as well, so the same code under
// another key does not count.
bool IsPowerOnAttention(const Sense& s) { return s.key == 0x6 && s.asc == 0x29; }

}  // namespace scsi
