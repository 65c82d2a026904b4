#include "block_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "sim/devices/ata_disk.h"
#include "sim/machine/after_discovery.h"
#include "status_text.h"
#include "tools/common/scsi_names.h"
#include "tools/common/text.h"

namespace wrpserve {

namespace {

constexpr std::uint8_t kOpRequestSense = 0x03, kOpRead10 = 0x28, kOpWrite10 = 0x2A;
constexpr std::uint8_t kTypeDisk = 0x00, kTypeCdrom = 0x05;
constexpr std::uint32_t kTimeoutSeconds = 30;                   // the port layer's time-out per request
constexpr sim::Nanos kCompletionLimit = 120 * sim::kSecond;     // past this a request is lost
// A reset the device reports once (after a time-out reset the bus, for one) changes nothing on
// the medium: the command is sent again. A changed medium is not: the client learns of it.
constexpr unsigned kResetRetries = 2;

std::string Text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::vector<std::uint8_t> Cdb10(std::uint8_t opcode, std::uint32_t block, std::uint32_t count) {
  return {opcode, 0, static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
          static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block), 0,
          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0};
}

Result Broken(std::string text) {
  Result r;
  r.outcome = Outcome::Broken;
  r.text = std::move(text);
  return r;
}

}  // namespace

BlockTarget::BlockTarget(std::unique_ptr<sim::Machine> machine, std::optional<std::uint32_t> mode,
                         std::uint32_t request_bytes, std::size_t adapter)
    : machine_(std::move(machine)), mode_(mode), request_bytes_(request_bytes), adapter_(adapter) {}

BlockTarget::~BlockTarget() {
  // A request the port driver still holds must outlive the machine's loop: leave it allocated.
  for (auto& r : stuck_) r.release();
}

Result BlockTarget::boot() {
  guard_ = machine_->install();
  machine_->load_driver();
  const sim::DiscoveryOutcome found = sim::discovery_outcome(*machine_, adapter_);
  if (!found.adapter_found) return Broken("no adapter found: discovery found no device behind the card");
  packet_device_ = found.packet_device;
  if (mode_) {
    const sim::ModeChoice choice = sim::use_transfer_mode(*machine_, *mode_, adapter_);
    if (choice == sim::ModeChoice::WindowMappedForIt) {
      notes_.push_back("transfer mode MMIO: discovery mapped no memory window, so the card's window is mapped the way "
                       "discovery maps one");
    } else if (choice == sim::ModeChoice::NoWindow) {
      notes_.push_back(fmt::format("transfer mode MMIO asked for, but the card has no memory window: the mode "
                                   "discovery chose, {}, is kept", sim::transfer_mode_name(found.transfer_mode)));
    }
  }
  info_.max_transfer =
      std::min({machine_->adapter(adapter_).port_config().MaximumTransferLength, kMaxDriverRequest, request_bytes_});
  if (Result r = bring_up(); r.outcome != Outcome::Ok) return r;
  if (info_.device_type == kTypeDisk) {
    auto* disk = dynamic_cast<sim::AtaDisk*>(machine_->device_at(adapter_));
    info_.writable = !write_protected_ && disk && disk->image() && disk->image()->writable() &&
                     !disk->config().write_protected;
  }
  return {};
}

// The class driver's bring-up (INQUIRY, TEST UNIT READY until ready, READ CAPACITY) through this
// target's own requests; a failure says which step and how its last request ended.
Result BlockTarget::bring_up() {
  Result last;
  sim::BringUpOptions o;
  o.send = [&](std::string_view name, std::vector<std::uint8_t> cdb, sim::DataDirection direction,
               std::uint32_t length) {
    if (boot_reply_.size() < length) boot_reply_.resize(length);
    std::fill_n(boot_reply_.begin(), length, std::uint8_t{0});  // nothing of the last reply is taken for this one
    last = send(cdb, direction, length, boot_reply_.data(), std::string(name).c_str());
    sim::BringUpReply reply;
    reply.ended = last.outcome != Outcome::Broken;
    reply.srb_status = last.srb_status;
    reply.sense = last.sense;
    reply.data.assign(boot_reply_.begin(), boot_reply_.begin() + length);
    return reply;
  };
  const sim::BringUp b = sim::bring_up(*machine_, o, adapter_);
  if (!b.inquiry.empty()) {
    const std::uint8_t* reply = b.inquiry.data();
    info_.device_type = b.device_type;
    info_.removable = b.removable;
    info_.vendor = Text(reply + 8, 8);
    info_.product = Text(reply + 16, 16);
    info_.revision = Text(reply + 32, 4);
    if (info_.device_type != kTypeDisk && info_.device_type != kTypeCdrom) {
      return Broken(fmt::format("target 0 is a device of type {} ({}): not a disk or a CD-ROM drive", info_.device_type,
                                tools::TrimmedText(info_.vendor) + " " + tools::TrimmedText(info_.product)));
    }
  }
  write_protected_ = b.write_protected;  // a removable disk's write-protected medium: there, but read-only
  info_.blocks = b.blocks;
  info_.block_length = b.block_length;
  if (b.failed_at == sim::BringUp::Step::None && info_.block_length <= info_.max_transfer) return {};
  if (last.outcome == Outcome::Broken) return last;
  switch (b.failed_at) {
    case sim::BringUp::Step::Inquiry: return Broken("INQUIRY failed: " + last.text);
    case sim::BringUp::Step::Ready: return Broken("the unit never became ready: " + last.text);
    default:
      if (last.outcome != Outcome::Ok) return Broken("READ CAPACITY failed: " + last.text);
      return Broken(fmt::format("READ CAPACITY reports a block length of {} bytes, which no request can carry",
                                info_.block_length));
  }
}

Result BlockTarget::read(std::uint32_t block, std::uint32_t count, std::uint8_t* data, const Piece& piece,
                         bool* passed) {
  return transfers(kOpRead10, block, count, sim::DataDirection::In, data, piece, passed);
}

Result BlockTarget::write(std::uint32_t block, std::uint32_t count, const std::uint8_t* data) {
  // The driver only reads a write's buffer.
  return transfers(kOpWrite10, block, count, sim::DataDirection::Out, const_cast<std::uint8_t*>(data));
}

// A range as requests of at most the largest transfer, in ascending order; the first that does
// not succeed ends it and is the result. The times are those of every request sent.
Result BlockTarget::transfers(std::uint8_t opcode, std::uint32_t block, std::uint32_t count,
                              sim::DataDirection direction, std::uint8_t* data, const Piece& piece, bool* passed) {
  if (passed) *passed = true;
  const std::uint32_t most = std::max<std::uint32_t>(1, info_.max_transfer / info_.block_length);
  std::uint64_t virtual_ns = 0, real_ns = 0;
  Result r;
  while (count > 0) {
    const std::uint32_t n = std::min(count, most);
    r = transfer(opcode, block, n, direction, data);
    virtual_ns += r.virtual_ns;
    real_ns += r.real_ns;
    if (r.outcome != Outcome::Ok) break;
    const std::size_t bytes = std::size_t{n} * info_.block_length;
    if (piece && !piece(data, bytes)) {
      if (passed) *passed = false;
      break;
    }
    block += n;
    count -= n;
    data += bytes;
  }
  r.virtual_ns = virtual_ns;
  r.real_ns = real_ns;
  return r;
}

Result BlockTarget::transfer(std::uint8_t opcode, std::uint32_t block, std::uint32_t count,
                             sim::DataDirection direction, std::uint8_t* data) {
  const char* what = opcode == kOpRead10 ? "READ(10)" : "WRITE(10)";
  Result r;
  std::uint64_t virtual_ns = 0, real_ns = 0;
  if (sim::BlockImage* image = disk_image()) image->clear_failure();  // only this request's reason is told
  for (unsigned attempt = 0; attempt <= kResetRetries; ++attempt) {
    r = send(Cdb10(opcode, block, count), direction, count * info_.block_length, data, what);
    virtual_ns += r.virtual_ns;
    real_ns += r.real_ns;
    const bool reset_reported = r.outcome == Outcome::Failed && SenseKey(r.sense) == kKeyUnitAttention &&
                                SenseAsc(r.sense) == kAscResetOccurred;
    if (!reset_reported) break;
  }
  r.virtual_ns = virtual_ns;
  r.real_ns = real_ns;
  if (r.outcome != Outcome::Ok) {
    r.text = fmt::format("{} of {} block{} at block {}: {}", what, count, count == 1 ? "" : "s", block, r.text);
    // The driver only sees the device fault; why the image file failed is told beside it.
    if (sim::BlockImage* image = disk_image(); image && !image->failure().empty()) {
      r.text += "; the image file failed: " + image->failure();
    }
  }
  return r;
}

sim::BlockImage* BlockTarget::disk_image() {
  auto* disk = dynamic_cast<sim::AtaDisk*>(machine_->device_at(adapter_));
  return disk ? disk->image() : nullptr;
}

Result BlockTarget::flush() {
  // The disk model writes through to its image at once; what is left is the file's own cache.
  const auto start = std::chrono::steady_clock::now();
  Result r;
  if (sim::BlockImage* image = disk_image(); image && !image->flush()) {
    r.outcome = Outcome::Failed;
    r.text = "the image file could not be synchronised";
    if (const std::string why = image->failure(); !why.empty()) r.text += ": " + why;
  }
  r.real_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - start).count());
  return r;
}

// One request through the port-driver model. CHECK CONDITION without autosense on a packet
// device is followed by a REQUEST SENSE, as the class driver does (the disk emulation always
// returns its sense with the request).
Result BlockTarget::send(const std::vector<std::uint8_t>& cdb, sim::DataDirection direction, std::uint32_t length,
                         std::uint8_t* data, const char* what) {
  if (broken()) return Broken("an earlier request never completed");
  sim::RequestShape shape;
  shape.cdb = cdb;
  shape.direction = direction;
  shape.data_length = length;
  shape.timeout_seconds = kTimeoutSeconds;
  // The driver moves the data straight into or out of the caller's buffer; only a request that
  // may never come back (it is kept, below) needs a buffer of its own, and that cannot be known
  // before. The caller's buffer outlives the machine's loop, which ends with this process.
  shape.caller_data = length ? data : nullptr;
  auto request = std::make_unique<sim::Request>(shape);

  const sim::Nanos start = machine_->platform.clock.now();
  const auto real_start = std::chrono::steady_clock::now();
  machine_->adapter(adapter_).submit(*request);
  const bool done = machine_->port_driver.run_until_complete(*request, kCompletionLimit);
  Result r;
  r.virtual_ns = static_cast<std::uint64_t>(machine_->platform.clock.now() - start);
  r.real_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - real_start).count());
  if (!done) {
    stuck_.push_back(std::move(request));
    r.outcome = Outcome::Broken;
    r.srb_status = 0xFF;
    r.text = fmt::format("{} never completed within {} s of simulated time", what, kCompletionLimit / sim::kSecond);
    return r;
  }
  r.srb_status = request->status();
  r.scsi_status = request->scsi_status();
  if ((r.srb_status & 0x3F) == SRB_STATUS_SUCCESS) return r;
  r.outcome = Outcome::Failed;
  if (r.srb_status & SRB_STATUS_AUTOSENSE_VALID) {
    r.sense = request->sense_bytes();
  } else if (packet_device_ && r.scsi_status == SCSISTAT_CHECK_CONDITION && cdb[0] != kOpRequestSense) {
    r.sense = request_sense();
  }
  if (request->completed_by_port || (r.srb_status & 0x3F) == SRB_STATUS_BUS_RESET) {
    r.text = fmt::format("time-out: the request was ended by a bus reset after {} s ({})", kTimeoutSeconds,
                         scsi::SrbStatusName(r.srb_status));
  } else if (r.scsi_status == SCSISTAT_CHECK_CONDITION) {
    r.text = fmt::format("CHECK CONDITION, {} ({})", SenseText(r.sense), scsi::SrbStatusName(r.srb_status));
  } else {
    r.text = fmt::format("request status {}, SCSI status 0x{:02X}", scsi::SrbStatusName(r.srb_status), r.scsi_status);
  }
  return r;
}

std::vector<std::uint8_t> BlockTarget::request_sense() {
  std::vector<std::uint8_t> sense(18);
  const Result r = send({kOpRequestSense, 0, 0, 0, 18, 0}, sim::DataDirection::In, 18, sense.data(), "REQUEST SENSE");
  if (r.outcome != Outcome::Ok) return {};
  return sense;
}

}  // namespace wrpserve
