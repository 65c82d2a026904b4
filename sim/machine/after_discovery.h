// What a tool does with a machine once the driver's discovery has run: read what discovery decided,
// put a transfer mode of its own choosing over the tuning's, and bring the device up as the class
// driver does before its first read (INQUIRY, TEST UNIT READY until the unit attention is gone,
// READ CAPACITY). The tools reach the driver's adapter record through this and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// The transfer modes, as the driver numbers them.
constexpr std::uint32_t kTransferPio16 = 0, kTransferPio32 = 1, kTransferMmio = 2;
// "PIO16", "PIO32", "MMIO"; "unknown" for any other number.
const char* transfer_mode_name(std::uint32_t mode);
// The mode a command line names ("pio16", "pio32", "mmio", in any case); none for another word.
std::optional<std::uint32_t> transfer_mode_code(std::string_view name);

// Each call takes the adapter it is about: 0, the first, where it is left out; on a machine with a
// card in each socket, card i's adapter is i.
//
// What discovery decided for an adapter, read at the time of the call (after use_transfer_mode
// the mode is the one in use; at the end of a run, the one the driver ended with). These are the
// driver's own findings for each adapter: the registry holds only the tuning's values, and only
// of the last adapter's discovery, and INQUIRY can only be asked once the unit is past its
// power-on unit attention, so a tool reads them here.
struct DiscoveryOutcome {
  bool adapter_found = false;     // the port layer got an adapter with a device behind it
  bool device_present = false;    // detection found target 0
  bool packet_device = false;     // an ATAPI device; otherwise an ATA disk
  bool cdb_by_interrupt = false;  // the packet device asks for its command packet by interrupt
  bool no_interrupt = false;      // the adapter is driven by the poll timer ("noint")
  std::string model;              // the model text of its identification, trailing blanks cut
  std::uint32_t transfer_mode = kTransferPio16;  // the tuning's choice, or the one put over it (0: no adapter)
  std::uint32_t block_size = 0;             // the block length the driver keeps for target 0
  std::uint32_t multiple_block_sectors = 0;  // sectors per READ/WRITE MULTIPLE block; 0: none
  bool window_mapped = false;  // the card's memory window is mapped (by discovery, or for a mode)
};
DiscoveryOutcome discovery_outcome(Machine& m, std::size_t adapter = 0);

// The data path of the requests that follow, over the tuning's choice. Memory-window mode on a
// machine whose discovery mapped no window gets the card's window mapped the way discovery maps
// it when it finds one (the answer says so); on a machine whose card has no window at all the mode
// is left as it was. An adapter that was not found is left alone too.
enum class ModeChoice { Used, WindowMappedForIt, NoWindow, NoAdapter };
ModeChoice use_transfer_mode(Machine& m, std::uint32_t mode, std::size_t adapter = 0);

// The class driver's bring-up of target 0: INQUIRY; TEST UNIT READY, again after a unit attention
// and, half a second of virtual time later, after NOT READY (a disc spinning up), a few times;
// READ CAPACITY. A write-protected medium (DATA PROTECT to TEST UNIT READY, as the disk emulation
// answers it) can still be read: it counts as ready. A CHECK CONDITION that came back without
// its sense is followed by REQUEST SENSE.
//
// One request as the bring-up sees it come back.
struct BringUpReply {
  bool ended = false;  // it came back within the time allowed
  std::uint8_t srb_status = 0, scsi_status = 0;
  std::vector<std::uint8_t> data;   // what came in
  std::vector<std::uint8_t> sense;  // its autosense or the REQUEST SENSE reply; empty: none
  bool ok() const { return ended && (srb_status & 0x3F) == SRB_STATUS_SUCCESS; }
};
struct BringUpOptions {
  bool inquiry = true;        // false: only TEST UNIT READY (and READ CAPACITY, if asked)
  bool read_capacity = true;  // false: a device without blocks to count (a tape)
  unsigned ready_tries = 10;
  Nanos not_ready_wait = 500 * kMilli;
  Nanos request_timeout = 60 * kSecond;
  // The tool's own way to send one request (its request records, its buffers, its hold on a
  // request that never came back), asking for the sense itself. Empty: each goes to the adapter
  // as Request::scsi gives it, waited for request_timeout, and is told to `seen`.
  std::function<BringUpReply(std::string_view name, std::vector<std::uint8_t> cdb, DataDirection direction,
                             std::uint32_t length)>
      send;
  // Without `send`: told of every request once it has ended (or run out of time: completed false).
  std::function<void(std::string_view name, Request& request)> seen;
};
struct BringUp {
  enum class Step { None, Inquiry, Ready, Capacity };
  std::string failure;  // empty: the device is ready to be read
  Step failed_at = Step::None;
  std::vector<std::uint8_t> inquiry;  // the 36 bytes of standard INQUIRY data; empty: not had
  std::uint8_t device_type = 0;
  bool removable = false;
  bool write_protected = false;
  std::uint64_t blocks = 0;  // READ CAPACITY's last block + 1
  std::uint32_t block_length = 0;
  // A request sent through the adapter that never came back: the port driver still points at it,
  // so it is kept here, and this is kept as long as the machine is.
  std::unique_ptr<Request> unfinished;
  bool ok() const { return failure.empty(); }
};
BringUp bring_up(Machine& m, const BringUpOptions& options = {}, std::size_t adapter = 0);

}  // namespace sim
