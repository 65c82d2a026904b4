// The tool's jobs on a booted machine: discovery, then what a class driver does first (INQUIRY,
// TEST UNIT READY until the power-on unit attention is cleared, READ CAPACITY), then the job:
// read the medium or a range of it, write a range of a disk, or send raw command blocks. Every
// block read is checked against an independent copy of the medium.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/after_discovery.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_description.h"
#include "tools/common/scsi_names.h"

namespace wrpsim {

// What the medium holds: fills out with `count` blocks from `lba` on; false when it cannot say.
using MediumOracle = std::function<bool(std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t>& out)>;
// Takes the bytes read, in medium order; false when they could not be written (the job fails).
using OutputSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

enum class JobKind : std::uint8_t { Read, Write, Commands };

// One command block of a `cdb` job: the bytes, and the data it moves.
struct CommandSpec {
  std::string name;  // empty: named from its operation code
  std::vector<std::uint8_t> cdb;
  sim::DataDirection direction = sim::DataDirection::None;
  std::uint32_t data_in_length = 0;
  std::vector<std::uint8_t> data_out;
};

struct JobOptions {
  JobKind kind = JobKind::Read;
  std::size_t adapter = 0;  // the adapter (card) the job runs on
  sim::DeviceKind device = sim::DeviceKind::Cdrom;  // what the machine holds in its slot
  std::optional<std::uint32_t> transfer_mode;       // set after discovery: 0 PIO16, 1 PIO32, 2 MMIO
  std::uint32_t request_bytes = 64 * 1024;
  std::optional<std::uint32_t> lba, count;  // the range of a read or write (blocks)
  OutputSink output;                        // read: where the bytes go (empty: nowhere)
  std::vector<std::uint8_t> write_data;     // write: whole blocks; empty: an address-stamped pattern
  std::vector<CommandSpec> commands;        // cdb and the single questions
  bool wait_ready = false;                  // commands: TEST UNIT READY until ready first
  bool progress = false;  // a progress bar on stderr while reading or writing
  // Every request is kept for the outcome document; without one, a medium transfer that succeeded
  // is only counted, so that a long job's memory stays flat in the medium's size.
  bool keep_every_request = true;
  sim::Nanos request_timeout = 120 * sim::kSecond;  // virtual time allowed per request
  std::uint32_t srb_timeout_seconds = 30;           // the request's own time-out, which the port layer keeps
  std::uint8_t lun = 0;                             // the logical unit every request goes to
  // Set (by a signal handler) to stop a read or write between requests: the job ends as
  // interrupted, with what was done so far.
  const volatile std::sig_atomic_t* interrupted = nullptr;
  // Called once discovery has returned, before the first request (the tuning report).
  std::function<void(sim::Machine&)> after_discovery;
};

struct RequestRecord {
  std::string name;
  std::vector<std::uint8_t> cdb;
  std::string direction = "none";  // "in", "out" or "none"
  std::uint32_t data_length = 0;
  std::uint32_t transferred = 0;            // DataTransferLength as the request came back
  std::uint32_t received = 0;               // data-in bytes the device handed to the host
  std::optional<std::uint32_t> lba, blocks;  // reads and writes of the medium
  std::uint8_t srb_status = 0;  // 0xFF: the port layer never got it back
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;  // autosense, or the reply of the REQUEST SENSE that followed
  // The power-on unit attention, or a filemark / the end of data on a tape read: not a failure.
  bool expected_condition = false;
  std::optional<std::string> data_sha256;  // of the data buffer; none for the medium's own blocks
  std::vector<std::uint8_t> data;          // commands and questions only: the data that came back
  sim::Nanos virtual_ns = 0;
  bool ok() const { return (srb_status & 0x3F) == SRB_STATUS_SUCCESS; }
};

// One adapter the port layer offered, as its discovery left it.
struct AdapterSummary {
  bool found = false;
  bool packet_device = false;
  std::string model;
  std::uint32_t transfer_mode = 0;
};

// What discovery decided for the adapter the job runs on (sim::DiscoveryOutcome, as it was right
// after discovery), with what the job made of it.
struct DiscoveryInfo : sim::DiscoveryOutcome {
  std::uint32_t entry_status = 0;
  std::size_t adapter = 0;              // the one the job runs on; the outcome is its
  std::vector<AdapterSummary> adapters;  // every adapter offered, in order
  std::uint32_t transfer_mode_used = 0;  // after --mode, and at the end of the run
  bool window_mapped_by_tool = false;  // --mode mmio on a machine whose window discovery did not map
};

struct InquiryInfo {
  std::uint8_t device_type = 0;
  bool removable = false;
  std::string vendor, product, revision;
};

struct MediumInfo {
  std::uint64_t blocks = 0;  // last LBA + 1 (a tape: the blocks read)
  std::uint32_t block_length = 0;
  std::uint32_t audio_blocks = 0;  // on audio tracks, which READ(10) does not read
  std::uint32_t filemarks = 0;     // a tape's filemarks passed
  std::uint32_t first_lba = 0;     // the range read or written
  std::uint64_t range_blocks = 0;
  std::uint64_t done_blocks = 0;  // of the range, read or written (and read back) so far
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_verified = 0;  // compared with the oracle (or, after a write, with what was written)
  std::uint64_t mismatched_blocks = 0;
  std::optional<std::uint64_t> first_mismatch;
  std::string sha256;  // of the bytes read (a write: of the bytes written)
  std::uint32_t transfer_requests = 0;
  std::uint32_t failed_requests = 0;
  sim::Nanos virtual_ns = 0;  // of the read or write phase
  double real_seconds = 0;
};

struct JobResult {
  DiscoveryInfo discovery;
  std::optional<InquiryInfo> inquiry;
  MediumInfo medium;
  std::vector<RequestRecord> requests;
  std::vector<std::string> faults;  // protocol faults the port driver and the card recorded
  std::vector<std::string> notes;   // what the job could not do on this device, said plainly
  std::string failure;              // empty when the job passed
  bool bad_argument = false;        // the failure is the user's range, found once the medium was known
  bool interrupted = false;         // stopped between requests; medium.done_blocks says how far
  bool passed() const { return failure.empty(); }
};

// Runs the job on m (which must not be installed yet). oracle may be empty: nothing is compared.
JobResult RunJob(sim::Machine& m, const JobOptions& options, const MediumOracle& oracle);

const char* ModeName(std::uint32_t mode);
// "1 block", "2 blocks".
inline std::string Count(std::uint64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}
std::string OperationName(std::uint8_t opcode);

}  // namespace wrpsim
