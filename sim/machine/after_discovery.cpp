// Discovery's outcome, the transfer mode over the tuning's and the class driver's bring-up. The
// only file of the simulated PC that knows the driver's adapter record: the tools read and set
// the few fields they need here, as tests/support/adapter_record.h does for the tests.
#include "sim/machine/after_discovery.h"

#include <fmt/format.h>

#include "driver/miniport/adapter.h"
#include "sim/card/card_window.h"

namespace sim {

namespace {

constexpr std::uint8_t kOpTestUnitReady = 0x00, kOpRequestSense = 0x03, kOpInquiry = 0x12, kOpReadCapacity = 0x25;
constexpr std::uint8_t kSenseNotReady = 0x2, kSenseUnitAttention = 0x6, kSenseDataProtect = 0x7;
constexpr std::uint32_t kInquiryBytes = 36, kCapacityBytes = 8, kSenseBytes = 18;

static_assert(kTransferPio16 == kModePio16 && kTransferPio32 == kModePio32 && kTransferMmio == kModeMmio);

AdapterExtension* RecordOf(Machine& m) {
  if (m.port_driver.adapter_count() == 0 || !m.adapter().found()) return nullptr;
  return m.adapter().extension_as<AdapterExtension>();
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

DiscoveryOutcome discovery_outcome(Machine& m) {
  DiscoveryOutcome d;
  const AdapterExtension* ext = RecordOf(m);
  if (!ext) return d;
  d.adapter_found = true;
  d.packet_device = ext->PacketDevice[0] != 0;
  d.transfer_mode = ext->TransferMode;
  d.window_mapped = ext->MemoryWindowAvailable != 0;
  return d;
}

ModeChoice use_transfer_mode(Machine& m, std::uint32_t mode) {
  AdapterExtension* ext = RecordOf(m);
  if (!ext) return ModeChoice::NoAdapter;
  ModeChoice choice = ModeChoice::Used;
  if (mode == kModeMmio && !ext->MemoryWindowAvailable) {
    if (!m.card_window) return ModeChoice::NoWindow;
    const std::uint32_t linear = m.platform.linear.map(m.card_window->physical_base(), kCardWindowBytes);
    if (linear == 0) return ModeChoice::NoWindow;
    ext->WindowAddress = linear;
    ext->MemoryWindowAvailable = 1;
    choice = ModeChoice::WindowMappedForIt;
  }
  ext->TransferMode = mode;
  return choice;
}

BringUp bring_up(Machine& m, const BringUpOptions& o) {
  BringUp b;
  if (!RecordOf(m)) {
    b.failure = "no adapter found: discovery found no device behind the card";
    return b;
  }
  auto send = [&](std::string_view name, std::vector<std::uint8_t> cdb, DataDirection direction,
                  std::uint32_t length) {
    auto r = Request::scsi(std::move(cdb), direction, length);
    m.adapter().submit(*r);
    m.port_driver.run_until_complete(*r, o.request_timeout);
    if (o.seen) o.seen(name, *r);
    return r;
  };
  // The sense key of a request that ended in CHECK CONDITION: from its autosense, or asked for
  // with REQUEST SENSE when the port layer brought none back; 0 when there is none.
  auto sense_key = [&](Request& r) -> std::uint8_t {
    if (!r.completed) return 0;
    if ((r.status() & SRB_STATUS_AUTOSENSE_VALID) && r.sense_length() >= 3) return r.sense()[2] & 0x0F;
    if (r.scsi_status() != SCSISTAT_CHECK_CONDITION) return 0;
    auto s = send("REQUEST SENSE", {kOpRequestSense, 0, 0, 0, kSenseBytes, 0}, DataDirection::In, kSenseBytes);
    if (!s->completed || s->status() != SRB_STATUS_SUCCESS) return 0;
    return s->data()[2] & 0x0F;
  };
  auto failed = [&](std::string_view name, const Request& r) {
    b.failure = r.completed ? fmt::format("{} failed (SRB status {:#04x})", name, r.status())
                            : fmt::format("{} never ended", name);
    return b;
  };

  auto inquiry = send("INQUIRY", {kOpInquiry, 0, 0, 0, kInquiryBytes, 0}, DataDirection::In, kInquiryBytes);
  if (!inquiry->completed || inquiry->status() != SRB_STATUS_SUCCESS) return failed("INQUIRY", *inquiry);
  b.inquiry = inquiry->data_bytes();
  b.device_type = b.inquiry[0] & 0x1F;
  b.removable = (b.inquiry[1] & 0x80) != 0;

  bool ready = false;
  for (unsigned i = 0; i < o.ready_tries && !ready; ++i) {  // ends once ready
    auto r = send("TEST UNIT READY", {kOpTestUnitReady, 0, 0, 0, 0, 0}, DataDirection::None, 0);
    if (r->completed && r->status() == SRB_STATUS_SUCCESS) {
      ready = true;
      continue;
    }
    const std::uint8_t key = sense_key(*r);
    if (key == kSenseDataProtect) {
      b.write_protected = ready = true;
    } else if (key == kSenseNotReady) {
      m.port_driver.run_for(o.not_ready_wait);
    } else if (key != kSenseUnitAttention) {
      return failed("TEST UNIT READY", *r);
    }
  }
  if (!ready) {
    b.failure = fmt::format("the device did not become ready after {} TEST UNIT READY", o.ready_tries);
    return b;
  }

  auto capacity = send("READ CAPACITY", {kOpReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, kCapacityBytes);
  if (!capacity->completed || capacity->status() != SRB_STATUS_SUCCESS) return failed("READ CAPACITY", *capacity);
  b.blocks = std::uint64_t{BigEndian32(capacity->data())} + 1;
  b.block_length = BigEndian32(capacity->data() + 4);
  if (b.block_length == 0) b.failure = "READ CAPACITY answered a block length of 0";
  return b;
}

}  // namespace sim
