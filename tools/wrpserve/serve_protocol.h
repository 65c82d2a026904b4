// The frames wrpserve and the nbdkit plugin exchange over a pair of pipes (docs/nbd.md).
// The plugin is a 64-bit program and wrpserve a 32-bit one, so every record is made of
// fixed-width fields at offsets that are the same in both (a 64-bit field on an 8-byte
// boundary: the 32-bit ABI would align it to 4 only), little-endian, and its layout is checked.
//
// One request at a time: the plugin writes a request frame (and, for a write, the data), then
// reads the reply before it sends the next request. A read or write frame may ask for more than
// the driver takes in one request: wrpserve splits it. A read's data come as each of those
// requests ends, in Data frames (a reply frame with outcome Data and its piece of the data), so
// the plugin takes one piece out of the pipe while the simulator runs the next; the reply frame
// that ends the exchange follows them, with no data of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wrpserve {

constexpr std::uint32_t kRequestMagic = 0x51505257;  // "WRPQ"
constexpr std::uint32_t kReplyMagic = 0x41505257;    // "WRPA"

enum class Op : std::uint16_t {
  Info = 1,   // what the target is: InfoPayload (and a text) in reply
  Read = 2,   // count blocks from block on
  Write = 3,  // count blocks from block on; the data follows the request
  Flush = 4,  // the medium's writes reach its file
};

enum class Outcome : std::uint8_t {
  Ok = 0,
  Failed = 1,   // the driver failed the request: SRB status, SCSI status and sense are set
  Refused = 2,  // never sent to the driver (out of range, not writable, too large)
  Broken = 3,   // the simulated PC cannot go on (no completion, boot failed); it exits
  Data = 4,     // the next piece of a read's data, in order; the exchange goes on
};

struct RequestFrame {
  std::uint32_t magic;
  std::uint16_t op;
  std::uint16_t reserved;
  std::uint32_t sequence;  // echoed in the reply
  std::uint32_t block;     // first logical block
  std::uint32_t count;     // blocks
  std::uint32_t length;    // data bytes after the frame: count x block length for a write, else 0
};
static_assert(sizeof(RequestFrame) == 24);
static_assert(offsetof(RequestFrame, length) == 20);

constexpr std::size_t kSenseBytes = 32;

struct ReplyFrame {
  std::uint32_t magic;
  std::uint16_t op;
  std::uint8_t outcome;     // Outcome
  std::uint8_t srb_status;  // as the request came back (0xFF: it never did)
  std::uint32_t sequence;
  std::uint32_t length;  // bytes after the frame: read data, InfoPayload, or a UTF-8 text
  std::uint8_t scsi_status;
  std::uint8_t sense_length;  // valid bytes in sense
  std::uint8_t reserved[6];  // the 64-bit fields start on an 8-byte boundary in both programs
  std::uint64_t virtual_ns;  // simulated time the request took
  std::uint64_t real_ns;     // real time the simulator spent on it
  std::uint8_t sense[kSenseBytes];
};
static_assert(sizeof(ReplyFrame) == 72);
static_assert(offsetof(ReplyFrame, virtual_ns) == 24);
static_assert(offsetof(ReplyFrame, sense) == 40);

// The reply to Info when the outcome is Ok; a text naming the machine (at most kMaxText bytes)
// follows it.
struct InfoPayload {
  std::uint64_t blocks;             // from READ CAPACITY: last block + 1
  std::uint32_t block_length;       // bytes per block, from READ CAPACITY
  std::uint32_t max_transfer;       // largest request in bytes the driver accepts (one exchange: kMaxData)
  std::uint8_t device_type;         // INQUIRY peripheral device type (0 disk, 5 CD-ROM)
  std::uint8_t writable;            // 1: writes reach the medium
  std::uint8_t removable;           // INQUIRY RMB
  std::uint8_t reserved;
  char vendor[8], product[16], revision[4];  // INQUIRY identification, space padded
};
static_assert(sizeof(InfoPayload) == 48);

// Failed and Refused replies carry a text of at most this many bytes; a frame's data at most
// kMaxData bytes. One exchange carries a client's whole request up to kMaxData; wrpserve splits
// it into the driver's requests of at most kMaxDriverRequest bytes (the driver's largest
// transfer), in ascending order, and stops at the first that fails.
constexpr std::uint32_t kMaxText = 1024;
constexpr std::uint32_t kMaxData = 1024 * 1024;
constexpr std::uint32_t kMaxDriverRequest = 64 * 1024;

}  // namespace wrpserve
