// Discovery's outcome, the transfer mode over the tuning's and the class driver's bring-up. The
// only file of the simulated PC that knows the driver's adapter record: the tools read and set
// the few fields they need here, as tests/support/adapter_record.h does for the tests.
#include "sim/machine/after_discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "driver/miniport/adapter.h"
#include "sim/card/card_window.h"

namespace sim {

namespace {

constexpr std::uint8_t kOpTestUnitReady = 0x00, kOpRequestSense = 0x03, kOpInquiry = 0x12, kOpReadCapacity = 0x25;
constexpr std::uint8_t kSenseNotReady = 0x2, kSenseUnitAttention = 0x6, kSenseDataProtect = 0x7;
constexpr std::uint32_t kInquiryBytes = 36, kCapacityBytes = 8, kSenseBytes = 18;
constexpr u32 kWordModelFirst = 27, kWordModelLast = 46;

// use_transfer_mode stores the caller's number in the driver's record untranslated, so the two
// numberings must agree.
static_assert(kTransferPio16 == kModePio16 && kTransferPio32 == kModePio32 && kTransferMmio == kModeMmio);

// The driver's own record for an adapter, or null when there is none or discovery did not find it.
// The count is tested first, so m.adapter is never asked for an index past the end. Callers test
// for null before touching a field.
AdapterExtension* RecordOf(Machine& m, std::size_t adapter) {
  if (m.port_driver.adapter_count() <= adapter || !m.adapter(adapter).found()) return nullptr;
  return m.adapter(adapter).extension_as<AdapterExtension>();
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The model text of the identification the driver kept: words 27-46, first character high.
std::string ModelOf(const AdapterExtension* ext) {
  std::string s;
  for (u32 w = kWordModelFirst; w <= kWordModelLast; ++w) {
    // Each word holds two characters: 0x5344 gives 'S' and then 'D'. The twenty words make 40
    // characters before the trailing blanks and zero bytes are cut.
    const u16 v = IdentifyWord(ext, 0, w);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// One request straight to the adapter, told to `seen`. One that never ends stays with the port
// driver, which still points at it: b keeps it.
BringUpReply SendOne(Machine& m, std::size_t adapter, const BringUpOptions& o, std::string_view name,
                     std::vector<std::uint8_t> cdb, DataDirection direction, std::uint32_t length, BringUp& b) {
  auto r = Request::scsi(std::move(cdb), direction, length);
  m.adapter(adapter).submit(*r);
  m.port_driver.run_until_complete(*r, o.request_timeout);
  // Told before the completion test, so a request that ran out of time is seen as well, and while
  // r still owns it.
  if (o.seen) o.seen(name, *r);
  BringUpReply reply;
  reply.ended = r->completed;
  reply.srb_status = r->status();
  reply.scsi_status = r->scsi_status();
  if (!r->completed) {
    // Ownership moves to b, because destroying the request here would leave the port driver with a
    // dangling pointer. The reply goes back with ended false and no data.
    b.unfinished = std::move(r);
    return reply;
  }
  reply.data = r->data_bytes();
  // The sense bytes count only when the status flags them as valid. An empty sense is what makes
  // bring_up ask with REQUEST SENSE.
  if (r->status() & SRB_STATUS_AUTOSENSE_VALID) reply.sense = r->sense_bytes();
  return reply;
}

}  // namespace

const char* transfer_mode_name(std::uint32_t mode) {
  switch (mode) {
    case kTransferPio16: return "PIO16";
    case kTransferPio32: return "PIO32";
    case kTransferMmio: return "MMIO";
    default: return "unknown";
  }
}

std::optional<std::uint32_t> transfer_mode_code(std::string_view name) {
  for (const std::uint32_t mode : {kTransferPio16, kTransferPio32, kTransferMmio}) {
    const std::string_view known = transfer_mode_name(mode);
    // The lengths are compared first because this form of std::equal does not check the end of the
    // second range. Only the typed name is upper-cased, the known names being in capitals already:
    // "mmio" matches "MMIO", while "mmi" fails on length.
    if (name.size() == known.size() &&
        std::equal(name.begin(), name.end(), known.begin(), [](char a, char b) { return std::toupper(a) == b; }))
      return mode;
  }
  return std::nullopt;
}

DiscoveryOutcome discovery_outcome(Machine& m, std::size_t adapter) {
  DiscoveryOutcome d;
  const AdapterExtension* ext = RecordOf(m, adapter);
  // Without a record the defaults go back, with adapter_found false.
  if (!ext) return d;
  d.adapter_found = true;
  d.device_present = ext->DevicePresent[0] != 0;
  d.packet_device = ext->PacketDevice[0] != 0;
  d.cdb_by_interrupt = ext->CdbByInterrupt[0] != 0;
  d.no_interrupt = ext->NoInterrupt != 0;
  d.model = ModelOf(ext);
  d.transfer_mode = ext->TransferMode;
  d.block_size = ext->BlockSize[0];
  d.multiple_block_sectors = ext->MultipleBlockSectors[0];
  d.window_mapped = ext->MemoryWindowAvailable != 0;
  return d;
}

// The mode is written last, after the window is secured, so both NoWindow returns leave the record
// as it was. Asking for MMIO when a window is already mapped answers Used and maps nothing.
ModeChoice use_transfer_mode(Machine& m, std::uint32_t mode, std::size_t adapter) {
  AdapterExtension* ext = RecordOf(m, adapter);
  if (!ext) return ModeChoice::NoAdapter;
  ModeChoice choice = ModeChoice::Used;
  if (mode == kModeMmio && !ext->MemoryWindowAvailable) {
    const CardWindow* window = adapter < m.card_count() ? m.window_at(adapter) : nullptr;
    if (!window) return ModeChoice::NoWindow;
    const std::uint32_t linear = m.platform.linear.map(window->physical_base(), kCardWindowBytes);
    if (linear == 0) return ModeChoice::NoWindow;
    // The address and the flag are set together: the flag marks the window as mapped for later
    // calls here and for discovery_outcome.
    ext->WindowAddress = linear;
    ext->MemoryWindowAvailable = 1;
    choice = ModeChoice::WindowMappedForIt;
  }
  ext->TransferMode = mode;
  return choice;
}

// Runs the steps in order and returns at the first failure, with failure describing it; what
// earlier steps learned stays in b.
BringUp bring_up(Machine& m, const BringUpOptions& o, std::size_t adapter) {
  BringUp b;
  if (!RecordOf(m, adapter)) {
    b.failure = "no adapter found: discovery found no device behind the card";
    return b;
  }
  // Through the adapter, the sense of a CHECK CONDITION asked for when the port layer brought
  // none back (a plain request has no autosense).
  auto through_adapter = [&](std::string_view name, std::vector<std::uint8_t> cdb, DataDirection direction,
                             std::uint32_t length) {
    // REQUEST SENSE goes out through SendOne directly, so a CHECK CONDITION to it does not set off
    // another one. A request that never ended gets no follow-up.
    BringUpReply reply = SendOne(m, adapter, o, name, std::move(cdb), direction, length, b);
    if (reply.ended && reply.sense.empty() && reply.scsi_status == SCSISTAT_CHECK_CONDITION) {
      BringUpReply sense = SendOne(m, adapter, o, "REQUEST SENSE", {kOpRequestSense, 0, 0, 0, kSenseBytes, 0},
                                   DataDirection::In, kSenseBytes, b);
      // The sense asked for arrives as the data of that second request, and becomes the sense of
      // the first.
      if (sense.ok()) reply.sense = std::move(sense.data);
    }
    return reply;
  };
  // The steps below use only this. A caller's own o.send bypasses through_adapter, and with it the
  // REQUEST SENSE follow-up.
  auto send = [&](std::string_view name, std::vector<std::uint8_t> cdb, DataDirection direction, std::uint32_t length) {
    return o.send ? o.send(name, std::move(cdb), direction, length)
                  : through_adapter(name, std::move(cdb), direction, length);
  };
  auto failed = [&](BringUp::Step step, std::string_view name, const BringUpReply& r) {
    b.failed_at = step;
    b.failure = r.ended ? fmt::format("{} failed (SRB status {:#04x})", name, r.srb_status)
                        : fmt::format("{} never ended", name);
  };

  if (o.inquiry) {
    const BringUpReply inquiry =
        send("INQUIRY", {kOpInquiry, 0, 0, 0, kInquiryBytes, 0}, DataDirection::In, kInquiryBytes);
    // A reply shorter than 36 bytes fails the step even when its status is good, so the bytes read
    // below are present.
    if (!inquiry.ok() || inquiry.data.size() < kInquiryBytes) {
      failed(BringUp::Step::Inquiry, "INQUIRY", inquiry);
      return b;
    }
    b.inquiry = inquiry.data;
    // The low five bits of byte 0 are the device type and the top bit of byte 1 marks removable
    // media: bytes 0x05 0x80 give type 5, removable.
    b.device_type = b.inquiry[0] & 0x1F;
    b.removable = (b.inquiry[1] & 0x80) != 0;
  }

  bool ready = false;
  BringUpReply last;
  // With ready_tries at 0 nothing is sent and the device is reported as not ready.
  for (unsigned i = 0; i < o.ready_tries && !ready; ++i) {  // ends once ready
    last = send("TEST UNIT READY", {kOpTestUnitReady, 0, 0, 0, 0, 0}, DataDirection::None, 0);
    if (last.ok()) {
      ready = true;
      continue;
    }
    // The sense key is the low half of byte 2. Sense too short to hold it gives 0, which ends in
    // the failure branch below, as does a request that never ended.
    const std::uint8_t key = last.sense.size() > 2 ? last.sense[2] & 0x0F : 0;
    if (key == kSenseDataProtect) {
      b.write_protected = ready = true;
    } else if (key == kSenseNotReady) {
      // Lets virtual time pass before the next try. A unit attention matches no branch, so it is
      // retried at once.
      m.port_driver.run_for(o.not_ready_wait);
    } else if (key != kSenseUnitAttention) {
      failed(BringUp::Step::Ready, "TEST UNIT READY", last);
      return b;
    }
  }
  if (!ready) {
    b.failed_at = BringUp::Step::Ready;
    b.failure = fmt::format("the device did not become ready after {} TEST UNIT READY", o.ready_tries);
    return b;
  }
  // Success for a device without blocks to count: blocks and block_length stay 0.
  if (!o.read_capacity) return b;

  const BringUpReply capacity =
      send("READ CAPACITY", {kOpReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, kCapacityBytes);
  if (!capacity.ok() || capacity.data.size() < kCapacityBytes) {
    failed(BringUp::Step::Capacity, "READ CAPACITY", capacity);
    return b;
  }
  // Widened before the addition, since a last block of 0xFFFFFFFF would wrap to 0 in 32 bits; it
  // gives 0x100000000 blocks.
  b.blocks = std::uint64_t{BigEndian32(capacity.data.data())} + 1;
  b.block_length = BigEndian32(capacity.data.data() + 4);
  // A zero length is a failure although the command succeeded, so ok() turns false while blocks
  // keeps its value.
  if (b.block_length == 0) {
    b.failed_at = BringUp::Step::Capacity;
    b.failure = "READ CAPACITY answered a block length of 0";
  }
  return b;
}

}  // namespace sim
