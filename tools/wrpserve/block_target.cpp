#include "block_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "driver/miniport/adapter.h"
#include "sim/devices/ata_disk.h"
#include "status_text.h"
#include "tools/common/scsi_names.h"
#include "tools/common/text.h"

namespace wrpserve {

namespace {

constexpr std::uint8_t kOpTestUnitReady = 0x00, kOpRequestSense = 0x03, kOpInquiry = 0x12,
                       kOpReadCapacity = 0x25, kOpRead10 = 0x28, kOpWrite10 = 0x2A;
constexpr std::uint8_t kTypeDisk = 0x00, kTypeCdrom = 0x05;
constexpr std::uint32_t kTimeoutSeconds = 30;                   // the port layer's time-out per request
constexpr sim::Nanos kCompletionLimit = 120 * sim::kSecond;     // past this a request is lost
constexpr unsigned kReadyTries = 10;
constexpr sim::Nanos kNotReadyPause = 500 * sim::kMilli;
// A reset the device reports once (after a time-out reset the bus, for one) changes nothing on
// the medium: the command is sent again. A changed medium is not: the client learns of it.
constexpr unsigned kResetRetries = 2;

std::string Text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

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
                         std::uint32_t request_bytes)
    : machine_(std::move(machine)), mode_(mode), request_bytes_(request_bytes) {}

BlockTarget::~BlockTarget() {
  // A request the port driver still holds must outlive the machine's loop: leave it allocated.
  for (auto& r : stuck_) r.release();
}

Result BlockTarget::boot() {
  guard_ = machine_->install();
  machine_->load_driver();
  sim::PortDriver& port = machine_->port_driver;
  if (port.adapter_count() == 0 || !machine_->adapter().found()) {
    return Broken("no adapter found: discovery found no device behind the card");
  }
  auto* ext = machine_->adapter().extension_as<AdapterExtension>();
  packet_device_ = ext->PacketDevice[0] != 0;
  if (mode_) {
    if (*mode_ == kModeMmio && !ext->MemoryWindowAvailable) {
      return Broken("transfer mode MMIO asked for, but discovery found no memory window on this machine");
    }
    ext->TransferMode = *mode_;
  }
  info_.max_transfer =
      std::min({machine_->adapter().port_config().MaximumTransferLength, kMaxDriverRequest, request_bytes_});

  if (Result r = inquiry(); r.outcome != Outcome::Ok) return r;
  if (Result r = wait_ready(); r.outcome != Outcome::Ok) return r;
  if (Result r = read_capacity(); r.outcome != Outcome::Ok) return r;
  if (info_.device_type == kTypeDisk) {
    auto* disk = dynamic_cast<sim::AtaDisk*>(machine_->device());
    info_.writable = !write_protected_ && disk && disk->image() && disk->image()->writable() &&
                     !disk->config().write_protected;
  }
  return {};
}

Result BlockTarget::inquiry() {
  std::uint8_t reply[36] = {};
  Result r = send({kOpInquiry, 0, 0, 0, sizeof reply, 0}, sim::DataDirection::In, sizeof reply, reply, "INQUIRY");
  if (r.outcome != Outcome::Ok) return r.outcome == Outcome::Broken ? r : Broken("INQUIRY failed: " + r.text);
  info_.device_type = reply[0] & 0x1F;
  info_.removable = (reply[1] & 0x80) != 0;
  info_.vendor = Text(reply + 8, 8);
  info_.product = Text(reply + 16, 16);
  info_.revision = Text(reply + 32, 4);
  if (info_.device_type != kTypeDisk && info_.device_type != kTypeCdrom) {
    return Broken(fmt::format("target 0 is a device of type {} ({}): not a disk or a CD-ROM drive",
                              info_.device_type, tools::TrimmedText(info_.vendor) + " " + tools::TrimmedText(info_.product)));
  }
  return {};
}

// TEST UNIT READY until the unit is ready: a fresh medium reports UNIT ATTENTION first, and a
// drive still spinning up says NOT READY.
Result BlockTarget::wait_ready() {
  Result last;
  for (unsigned i = 0; i < kReadyTries; ++i) {
    last = send({kOpTestUnitReady, 0, 0, 0, 0, 0}, sim::DataDirection::None, 0, nullptr, "TEST UNIT READY");
    if (last.outcome == Outcome::Ok || last.outcome == Outcome::Broken) return last;
    const std::uint8_t key = SenseKey(last.sense);
    if (key == kKeyDataProtect) {  // a removable disk's write-protected medium: there, but read-only
      write_protected_ = true;
      return {};
    }
    if (key != kKeyUnitAttention && key != kKeyNotReady) break;
    if (key == kKeyNotReady) machine_->port_driver.run_for(kNotReadyPause);
  }
  return Broken("the unit never became ready: " + last.text);
}

Result BlockTarget::read_capacity() {
  std::uint8_t reply[8] = {};
  Result r = send({kOpReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, sim::DataDirection::In, sizeof reply, reply,
                  "READ CAPACITY");
  if (r.outcome != Outcome::Ok) return r.outcome == Outcome::Broken ? r : Broken("READ CAPACITY failed: " + r.text);
  info_.blocks = std::uint64_t{BigEndian32(reply)} + 1;
  info_.block_length = BigEndian32(reply + 4);
  if (info_.block_length == 0 || info_.block_length > info_.max_transfer) {
    return Broken(fmt::format("READ CAPACITY reports a block length of {} bytes, which no request can carry",
                              info_.block_length));
  }
  return {};
}

Result BlockTarget::read(std::uint32_t block, std::uint32_t count, std::uint8_t* data) {
  return transfers(kOpRead10, block, count, sim::DataDirection::In, data);
}

Result BlockTarget::write(std::uint32_t block, std::uint32_t count, const std::uint8_t* data) {
  // The driver only reads a write's buffer.
  return transfers(kOpWrite10, block, count, sim::DataDirection::Out, const_cast<std::uint8_t*>(data));
}

// A range as requests of at most the largest transfer, in ascending order; the first that does
// not succeed ends it and is the result. The times are those of every request sent.
Result BlockTarget::transfers(std::uint8_t opcode, std::uint32_t block, std::uint32_t count,
                              sim::DataDirection direction, std::uint8_t* data) {
  const std::uint32_t most = std::max<std::uint32_t>(1, info_.max_transfer / info_.block_length);
  std::uint64_t virtual_ns = 0, real_ns = 0;
  Result r;
  while (count > 0) {
    const std::uint32_t n = std::min(count, most);
    r = transfer(opcode, block, n, direction, data);
    virtual_ns += r.virtual_ns;
    real_ns += r.real_ns;
    if (r.outcome != Outcome::Ok) break;
    block += n;
    count -= n;
    data += std::size_t{n} * info_.block_length;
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
  auto* disk = dynamic_cast<sim::AtaDisk*>(machine_->device());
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
  machine_->adapter().submit(*request);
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
