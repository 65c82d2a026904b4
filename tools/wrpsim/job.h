// The main job of the tool: boot the machine, load the driver, then do what a CD-ROM class
// driver does first — INQUIRY, TEST UNIT READY, READ CAPACITY — and read the whole medium with
// READ(10) in requests of 64 KB, checking every byte against what the medium holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus_text.h"  // SrbStatusName
#include "sim/machine.h"

namespace wrpsim {

// What the medium holds: fills out with `count` blocks from `lba` on; false when it cannot say.
using MediumOracle = std::function<bool(std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t>& out)>;

struct JobOptions {
  std::optional<std::uint32_t> transfer_mode;  // set after discovery: 0 PIO16, 1 PIO32, 2 MMIO
  std::uint32_t request_bytes = 64 * 1024;
  bool progress = false;  // a progress bar on stderr while reading
  sim::Nanos request_timeout = 120 * sim::kSecond;  // virtual time allowed per request
  // Called once discovery has returned, before the first request (the tuning report).
  std::function<void(sim::Machine&)> after_discovery;
};

struct RequestRecord {
  std::string name;
  std::vector<std::uint8_t> cdb;
  std::uint32_t data_length = 0;
  std::uint8_t srb_status = 0;  // 0xFF: the port layer never got it back
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;  // autosense, or the reply of the REQUEST SENSE that followed
  std::string data_sha256;          // of the request's data buffer as it came back
  sim::Nanos virtual_ns = 0;
  bool ok() const { return (srb_status & 0x3F) == SRB_STATUS_SUCCESS; }
};

struct DiscoveryInfo {
  std::uint32_t entry_status = 0;
  bool adapter_found = false;
  bool device_present = false;
  bool packet_device = false;
  bool cdb_by_interrupt = false;
  bool no_interrupt = false;
  std::string model;
  std::uint32_t transfer_mode = 0;           // as discovery chose it
  std::uint32_t transfer_mode_used = 0;      // after --mode, and at the end of the run
  std::uint32_t block_size = 0;
  std::uint32_t multiple_block_sectors = 0;
  bool window_mapped_by_tool = false;  // --mode mmio on a machine whose window discovery did not map
};

struct InquiryInfo {
  std::uint8_t device_type = 0;
  bool removable = false;
  std::string vendor, product, revision;
};

struct MediumInfo {
  std::uint32_t blocks = 0;  // last LBA + 1
  std::uint32_t block_length = 0;
  std::uint32_t audio_blocks = 0;  // on audio tracks, which READ(10) does not read
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_verified = 0;  // compared with the oracle
  std::uint64_t mismatched_blocks = 0;
  std::optional<std::uint32_t> first_mismatch;
  std::string sha256;  // of the whole medium as read
  std::uint32_t read_requests = 0;
  std::uint32_t failed_requests = 0;
  sim::Nanos virtual_ns = 0;  // of the read phase
  double real_seconds = 0;
};

struct JobResult {
  DiscoveryInfo discovery;
  std::optional<InquiryInfo> inquiry;
  MediumInfo medium;
  std::vector<RequestRecord> requests;
  std::vector<std::string> faults;  // protocol faults the port driver and the card recorded
  std::string failure;              // empty when the job passed
  bool passed() const { return failure.empty(); }
};

// Runs the job on m (which must not be installed yet). oracle may be empty: nothing is compared.
JobResult RunJob(sim::Machine& m, const JobOptions& options, const MediumOracle& oracle);

const char* ModeName(std::uint32_t mode);

}  // namespace wrpsim
