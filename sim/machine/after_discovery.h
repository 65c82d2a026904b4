// What a tool does with a machine once the driver's discovery has run: read what discovery decided,
// put a transfer mode of its own choosing over the tuning's, and bring the device up as the class
// driver does before its first read (INQUIRY, TEST UNIT READY until the unit attention is gone,
// READ CAPACITY). The tools reach the driver's adapter record through this and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// The transfer modes, as the driver numbers them.
constexpr std::uint32_t kTransferPio16 = 0, kTransferPio32 = 1, kTransferMmio = 2;

// What discovery decided for the machine's first adapter.
struct DiscoveryOutcome {
  bool adapter_found = false;  // the port layer got an adapter with a device behind it
  bool packet_device = false;  // an ATAPI device; otherwise an ATA disk
  std::uint32_t transfer_mode = kTransferPio32;  // the tuning's choice
  bool window_mapped = false;  // discovery found the card's memory window and mapped it
};
DiscoveryOutcome discovery_outcome(Machine& m);

// The data path of the requests that follow, over the tuning's choice. Memory-window mode on a
// machine whose discovery mapped no window gets the card's window mapped the way discovery maps
// it when it finds one (the answer says so); on a machine whose card has no window at all the mode
// is left as it was. An adapter that was not found is left alone too.
enum class ModeChoice { Used, WindowMappedForIt, NoWindow, NoAdapter };
ModeChoice use_transfer_mode(Machine& m, std::uint32_t mode);

// The class driver's bring-up of target 0: INQUIRY; TEST UNIT READY, again after a unit attention
// and, half a second of virtual time later, after NOT READY (a disc spinning up), a few times;
// READ CAPACITY. A write-protected medium (DATA PROTECT to TEST UNIT READY, as the disk emulation
// answers it) can still be read: it counts as ready. A CHECK CONDITION that came back without
// its sense is followed by REQUEST SENSE.
struct BringUpOptions {
  unsigned ready_tries = 10;
  Nanos not_ready_wait = 500 * kMilli;
  Nanos request_timeout = 60 * kSecond;
  // Told of every request once it has ended (or run out of time: completed false).
  std::function<void(std::string_view name, Request& request)> seen;
};
struct BringUp {
  std::string failure;  // empty: the device is ready to be read
  std::vector<std::uint8_t> inquiry;  // the 36 bytes of standard INQUIRY data
  std::uint8_t device_type = 0;
  bool removable = false;
  bool write_protected = false;
  std::uint64_t blocks = 0;  // READ CAPACITY's last block + 1
  std::uint32_t block_length = 0;
  bool ok() const { return failure.empty(); }
};
BringUp bring_up(Machine& m, const BringUpOptions& options = {});

}  // namespace sim
