// The ATAPI packet protocol: packet, data and status phases.
#include "sim/devices/atapi.h"

#include <algorithm>
#include <utility>

namespace sim {

using namespace ata;
using namespace command;

namespace {
constexpr std::uint8_t kPacket = 0xA0, kIdentifyPacket = 0xA1, kIdentifyDevice = 0xEC, kSetFeatures = 0xEF,
                       kStandbyImmediate = 0xE0, kIdleImmediate = 0xE1;
constexpr std::uint8_t kSetTransferMode = 0x03;
}  // namespace

// Packs the sense into 18 big-endian bytes. The flags share byte 2 with the key, so key 3 with ili
// gives 0x23. Bit 7 of byte 0 is set when information holds a value, even a value of 0.
std::vector<std::uint8_t> Sense::fixed_format() const {
  std::vector<std::uint8_t> s(18, 0);
  s[0] = static_cast<std::uint8_t>(0x70 | (information ? 0x80 : 0));
  s[2] = static_cast<std::uint8_t>((key & 0x0F) | (filemark ? 0x80 : 0) | (eom ? 0x40 : 0) | (ili ? 0x20 : 0));
  if (information) {
    for (int i = 0; i < 4; ++i) s[3 + i] = static_cast<std::uint8_t>(*information >> (24 - 8 * i));
  }
  // Counts the bytes that follow byte 7: 18 - 8 = 10.
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// At least one unit exists even when units is 0, so unit 0 can be addressed. commands_ is only a
// view, so the kind's table must outlive the device.
AtapiDevice::AtapiDevice(Clock& c, unsigned units, std::span<const PacketCommand> commands)
    : AtaDevice(c, true), units_(std::max(1u, units)), commands_(commands) {}

// A unit number out of range is ignored. A new attention replaces one still pending, so a unit
// reports only the latest.
void AtapiDevice::set_unit_attention(unsigned lun, std::uint8_t asc, std::uint8_t ascq) {
  if (lun < units_.size()) units_[lun].attention = Sense{scsi::kUnitAttention, asc, ascq};
}

// Only power-on raises the attention. On other resets this handler leaves each unit's kept sense
// and pending attention alone.
void AtapiDevice::on_reset(bool power_on) {
  if (power_on && power_on_attention_)
    for (unsigned lun = 0; lun < units_.size(); ++lun) set_unit_attention(lun, 0x29, 0x00);
}

std::vector<std::uint8_t> AtapiDevice::standard_inquiry(std::uint8_t device_type, const std::string& vendor,
                                                        const std::string& product, const std::string& revision) {
  std::vector<std::uint8_t> d(36, ' ');
  d[0] = device_type;
  d[1] = 0x80;  // removable
  d[2] = 0x00;
  d[3] = 0x21;  // ATAPI version 2, response data format 1
  // Counts the bytes after byte 4: 36 - 5 = 31.
  d[4] = 31;
  d[5] = d[6] = d[7] = 0;
  // Text longer than its field is cut, shorter text is padded: a revision of "1.00A" is stored as
  // "1.00".
  auto put = [&](unsigned at, unsigned n, const std::string& text) {
    for (unsigned i = 0; i < n; ++i) d[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
  };
  put(8, 8, vendor);
  put(16, 16, product);
  put(32, 4, revision);
  return d;
}

// The configured words go in last so that they win over the computed ones, and an index past the
// end is skipped. Word 0 is more than data for the host: packet_drq_time and execute read the DRQ
// type and the packet size from it, so overriding it changes the protocol too.
void AtapiDevice::build_packet_identify(std::uint16_t word0, const std::string& serial, const std::string& firmware,
                                        const std::string& model, const std::map<unsigned, std::uint16_t>& words) {
  auto& w = identify.words;
  w.fill(0);
  w[0] = word0;
  identify.set_string(10, 10, serial);
  identify.set_firmware(firmware);
  identify.set_model(model);
  w[49] = 0x0200;  // LBA
  w[53] = 0x0002;  // words 64-70 valid
  w[64] = 0x0003;  // PIO modes 3 and 4
  w[80] = 0x001E;  // ATA/ATAPI-1 to -4
  for (auto [word, value] : words)
    if (word < w.size()) w[word] = value;
}

Nanos AtapiDevice::packet_drq_time() const {
  if (timing.packet_drq) return *timing.packet_drq;
  // Bits 6-5 of word 0: 0x20 there gives type 1, 0x40 gives type 2. Types 0 and 3 both take the
  // default.
  switch ((identify.words[0] >> 5) & 3) {
    case 1: return 2 * kMilli;   // interrupt DRQ: within 10 ms
    case 2: return 30 * kMicro;  // accelerated DRQ: within 50 us
    default: return 500 * kMicro;  // microprocessor DRQ: within 3 ms
  }
}

bool AtapiDevice::execute(std::uint8_t command) {
  switch (command) {
    case kPacket: {
      if (features_ & 0x03) return false;  // no DMA, no overlap
      // The limit is saved now because next_chunk and next_out_chunk overwrite the cylinder
      // registers with each chunk's size. High 0x08 and low 0x00 give 2048.
      byte_limit_ = static_cast<std::uint16_t>(cylinder_high_ << 8 | cylinder_low_);
      if (active_.busy_at(FaultPhase::Packet)) {
        stick_busy();
        return true;
      }
      if (active_.error_at(FaultPhase::Packet)) {
        on_fault_error(active_);
        // Copied so that the delayed finish uses this command's error, whatever active_ holds by
        // then.
        std::uint8_t e = active_.error;
        busy_then(timing.command, [this, e] { finish(e); });
        return true;
      }
      busy_then(packet_drq_time(), [this] {
        // CoD set with IO clear tells the host that the device is waiting for a packet.
        sector_count_ = kReasonCoD;
        bool by_interrupt = ((identify.words[0] >> 5) & 3) == 1;
        // A size code of 1 asks for 16 bytes, any other for 12. take_packet keeps the first 12
        // either way, the size of a Cdb.
        std::size_t size = (identify.words[0] & 3) == 1 ? 16 : 12;
        request_data(size, by_interrupt, [this](const std::vector<std::uint8_t>& b) { take_packet(b); }, false);
      });
      return true;
    }
    case kIdentifyPacket:
      if (active_.refused) return false;
      busy_then(timing.identify, [this] { offer_data(identify.bytes(), true, [this] { finish(0, false); }); });
      return true;
    case kIdentifyDevice:
      busy_then(timing.command, [this] {
        put_signature();
        abort_command();
      });
      return true;
    case kSetFeatures:
      // Set transfer mode is the one subcommand accepted. The requested mode is not examined here.
      if (features_ != kSetTransferMode) return false;
      busy_then(timing.command, [this] { finish(); });
      return true;
    case kStandbyImmediate:
    case kIdleImmediate:
      busy_then(timing.command, [this] { finish(); });
      return true;
    default:
      return false;
  }
}

// The packet layer's own commands, answered for every kind, whatever the unit attention.
const PacketCommand AtapiDevice::kPacketCommands[] = {
    {scsi::kRequestSense, "REQUEST SENSE", kAllowsUnitAttention | kAnyUnit, &AtapiDevice::request_sense},
    {scsi::kInquiry, "INQUIRY", kAllowsUnitAttention | kAnyUnit, &AtapiDevice::inquiry},
};

// Decides who answers a packet. The order matters: faults come first, then the missing-unit check,
// then unit attention, and only then the handler. A command stopped at one step never reaches the
// later ones.
void AtapiDevice::take_packet(const std::vector<std::uint8_t>& bytes) {
  std::copy_n(bytes.begin(), cdb_.size(), cdb_.begin());
  // The unit is the top three bits of byte 1: 0x20 selects unit 1. It may be a unit the drive
  // lacks, so uses of lun_ as an index need a range check.
  lun_ = cdb_[1] >> 5;
  const std::uint8_t op = cdb_[0];
  faults.strike(op, true, true, active_);
  if (active_.busy_at(FaultPhase::Command)) {
    stick_busy();
    return;
  }
  Unit* unit = current_unit();
  // A new command drops the previous command's sense, except REQUEST SENSE, which has to return
  // it. This precedes the fault check because on_fault_error stores fresh sense that must survive.
  if (unit && op != scsi::kRequestSense) unit->sense = {};
  if (active_.error_at(FaultPhase::Command)) {
    on_fault_error(active_);
    std::uint8_t e = active_.error;
    busy_then(timing.command, [this, e] { finish(e); });
    return;
  }
  // The layer's own table is searched first, so a row for the same opcode in the kind's table is
  // not used.
  const PacketCommand* own = find_command(std::span{kPacketCommands}, op);
  const PacketCommand* row = own ? own : find_command(commands_, op);
  if (!unit && !(row && row->has(kAnyUnit))) {  // a logical unit this drive does not have
    // There is no unit to keep this sense in, so it only shapes the Error register. request_sense
    // builds the same 0x25 sense itself for a missing unit.
    Sense s{scsi::kIllegalRequest, 0x25, 0};
    busy_then(timing.command, [this, s] { finish(error_for(s), true, true); });
    return;
  }
  // The command is not run, and the attention is used up by reporting it. An opcode found in
  // neither table is stopped here too. complete_check then keeps the sense for a following REQUEST
  // SENSE.
  if (unit && unit->attention && !(row && row->has(kAllowsUnitAttention))) {
    Sense s = *unit->attention;
    unit->attention.reset();
    complete_check(s, timing.command);
    return;
  }
  // Own commands bypass execute_packet, so they neither wait for the medium to settle nor need one
  // to be ready.
  if (own) (this->*own->run)(cdb_);
  else execute_packet(cdb_, lun_);
}

void AtapiDevice::execute_packet(const Cdb& cdb, unsigned lun) {
  if (Nanos wait = settle_time()) {  // the medium is still moving: the command waits for it
    // The packet is captured by value and the whole function runs again after the wait, so
    // settle_time is asked once more and the medium check sees the state at that moment.
    busy_then(wait, [this, cdb, lun] { execute_packet(cdb, lun); });
    return;
  }
  const PacketCommand* row = find_command(commands_, cdb[0]);
  if (!row) {
    complete_check(scsi::kIllegalRequest, 0x20, 0x00, timing.command);  // invalid command operation code
    return;
  }
  Sense why;
  if (row->has(kNeedsMedium) && medium_not_ready(why)) {
    complete_check(why, timing.command);
    return;
  }
  (this->*row->run)(cdb);
}

// Kept sense goes out before a pending attention, which then stays pending for later. Whatever is
// returned is cleared, so a second REQUEST SENSE does not repeat it. A missing unit is reported
// inside the data, not by failing the command.
void AtapiDevice::request_sense(const Cdb& cdb) {
  Unit* unit = current_unit();
  Sense s{scsi::kIllegalRequest, 0x25, 0};  // no such logical unit
  if (unit) {
    s = unit->sense;
    if (!s.any() && unit->attention) {
      s = *unit->attention;
      unit->attention.reset();
    }
    unit->sense = {};
  }
  reply(s.fixed_format(), cdb[4], timing.command);
}

void AtapiDevice::inquiry(const Cdb& cdb) {
  if (current_unit()) {
    reply(inquiry_data(lun_), cdb[4], timing.command);
    return;
  }
  // A missing unit still gets a full 36-byte reply, with 0x7F in byte 0 and zeros after it.
  std::vector<std::uint8_t> none(36, 0);
  none[0] = 0x7F;  // no device at this logical unit
  reply(std::move(none), cdb[4], timing.command);
}

// Reverses error_for: the key is taken back from bits 7-4, so a fault error of 0x54 leaves key 5
// for REQUEST SENSE.
void AtapiDevice::on_fault_error(const ActiveFaults& f) {
  if (lun_ < units_.size()) units_[lun_].sense = Sense{static_cast<std::uint8_t>(f.error >> 4), f.asc, f.ascq};
}

std::uint8_t AtapiDevice::error_for(const Sense& s) const {
  std::uint8_t e = static_cast<std::uint8_t>(s.key << 4);
  // These two keys also raise the abort bit: key 5 gives 0x50 with kAbrt added.
  if (s.key == scsi::kIllegalRequest || s.key == scsi::kAbortedCommand) e |= kAbrt;
  if (s.eom) e |= 0x02;
  if (s.ili) e |= 0x01;
  return e;
}

void AtapiDevice::complete_good(Nanos delay) {
  busy_then(delay, [this] { finish(); });
}

void AtapiDevice::complete_check(Sense s, Nanos delay) {
  // Stored before the delay starts. The unit check covers packets addressed to a unit that does
  // not exist.
  if (lun_ < units_.size()) units_[lun_].sense = s;
  std::uint8_t e = error_for(s);
  busy_then(delay, [this, e] { finish(e, true, true); });
}

void AtapiDevice::reply(std::vector<std::uint8_t> data, std::uint32_t allocation, Nanos delay) {
  // The bytes move into a member because fill runs later, once per chunk, after this call has
  // returned.
  reply_ = std::move(data);
  DataIn in;
  // An allocation of 0 leaves no data, and send_data then completes the command without a data
  // phase.
  in.length = std::min<std::uint32_t>(allocation, static_cast<std::uint32_t>(reply_.size()));
  in.fill = [this](std::uint32_t offset, std::uint32_t length, std::uint8_t* out) {
    std::copy_n(reply_.begin() + offset, length, out);
    return true;
  };
  in.first_delay = delay;
  send_data(std::move(in));
}

// A limit of 0, or of 1 with more than one byte to move (an odd limit is used as the even count
// below it, and a chunk is never empty), leaves no chunk to offer.
bool AtapiDevice::limit_usable(std::uint32_t length) const {
  // Under this fault chunk_size ignores the host's limit, so even a limit of 0 leaves a chunk to
  // offer.
  if (active_.byte_count == FaultKind::LargeByteCount) return true;
  return byte_limit_ > 1 || (byte_limit_ == 1 && length == 1);
}

// With a limit of 2049, 4096 bytes remaining give a chunk of 2048, while exactly 2049 remaining go
// out whole, odd count included.
std::uint32_t AtapiDevice::chunk_size(std::uint32_t remaining) const {
  std::uint32_t limit = byte_limit_;
  if (active_.byte_count == FaultKind::LargeByteCount)
    limit = active_.byte_count_value ? active_.byte_count_value : 0xFFFE;
  else if (remaining > limit && (limit & 1))
    limit -= 1;  // an odd limit is used as the even count below it
  return std::min(remaining, limit);
}

void AtapiDevice::send_data(DataIn data) {
  if (active_.byte_count == FaultKind::ExtraData) {
    std::uint32_t real = data.length;
    std::uint32_t extra = active_.byte_count_value ? active_.byte_count_value : 512;
    auto fill = std::move(data.fill);
    data.fill = [real, fill](std::uint32_t offset, std::uint32_t length, std::uint8_t* out) {
      // Splits the range at the end of the real data. For a 36-byte reply with 512 extra, a chunk
      // of 548 at offset 0 takes 36 bytes from fill and 512 zeros. Past the real end the original
      // fill is not called.
      std::uint32_t own = offset < real ? std::min(length, real - offset) : 0;
      if (own && !fill(offset, own, out)) return false;
      std::fill_n(out + own, length - own, std::uint8_t{0});
      return true;
    };
    data.length += extra;
  }
  // Tested after the extra bytes are added, so that fault gives even an empty reply a data phase.
  if (data.length == 0) {
    if (data.ending) complete_check(*data.ending, data.first_delay);
    else complete_good(data.first_delay);
    return;
  }
  if (!limit_usable(data.length)) {
    // No chunk can be offered under this limit: the command is aborted.
    complete_check(scsi::kAbortedCommand, 0x00, 0x00, data.first_delay);
    return;
  }
  data_in_ = std::move(data);
  // May lie in the past when the medium was reading ahead, in which case the first blocks can
  // already be due.
  data_in_.stream_start = data_in_.streaming_since.value_or(clock.now() + data_in_.first_delay);
  busy_then(std::max(chunk_wait(data_in_, 0), data_in_.first_delay), [this] { next_chunk(0); });
}

Nanos AtapiDevice::chunk_wait(const DataIn& data, std::uint32_t offset) const {
  std::uint64_t end = std::uint64_t{offset} + chunk_size(data.length - offset);
  std::uint32_t unit = data.block_bytes ? data.block_bytes : 1;
  // Rounds up, since a chunk ending inside a block needs all of that block: an end of 3000 with
  // 2048-byte blocks waits for two. Blocks already due still cost the chunk turnaround.
  Nanos ready = data.stream_start + data.per_block * ((end + unit - 1) / unit);
  return std::max(ready > clock.now() ? ready - clock.now() : 0, timing.chunk_turnaround);
}

void AtapiDevice::next_chunk(std::uint32_t offset) {
  std::uint32_t n = chunk_size(data_in_.length - offset);
  std::vector<std::uint8_t> out = spare_buffer(n);
  // Filled before anything is offered, so a medium error ends the command in place of this chunk,
  // while earlier chunks have already reached the host.
  if (!data_in_.fill(offset, n, out.data())) {
    complete_check(scsi::kMediumError, 0x11, 0x00, timing.command);  // unrecovered read error
    return;
  }
  // Only the count shown to the host is altered by these faults. For an odd count the buffer gets
  // a padding byte to match, 2048 becoming 2049.
  std::uint32_t reported = n;
  if (active_.byte_count == FaultKind::ZeroByteCount) reported = 0;
  if (active_.byte_count == FaultKind::OddByteCount && (n & 1) == 0) {
    reported = n + 1;
    out.push_back(0);
  }
  cylinder_low_ = static_cast<std::uint8_t>(reported & 0xFF);
  cylinder_high_ = static_cast<std::uint8_t>(reported >> 8);
  sector_count_ = kReasonIo;
  // Advances by n, not by the reported count, so a faulted count does not shift the data that
  // follows.
  std::uint32_t next = offset + n;
  offer_data(std::move(out), true, [this, next] {
    if (next >= data_in_.length) {
      if (data_in_.ending) complete_check(*data_in_.ending, timing.command);
      else complete_good(timing.command);
      return;
    }
    busy_then(chunk_wait(data_in_, next), [this, next] { next_chunk(next); });
  });
}

// With a length of 0, done runs at once, inside this call and without the delay. Otherwise it runs
// after the last chunk, and it is then up to done to end the command.
void AtapiDevice::receive_data(std::uint32_t length, Nanos delay, std::function<void(std::vector<std::uint8_t>)> done) {
  if (length == 0) {
    done({});
    return;
  }
  if (!limit_usable(length)) {
    complete_check(scsi::kAbortedCommand, 0x00, 0x00, delay);
    return;
  }
  // Shared because each chunk's closures are separate objects that must append to the same buffer.
  auto got = std::make_shared<std::vector<std::uint8_t>>();
  busy_then(delay, [this, length, got, done = std::move(done)] { next_out_chunk(length, 0, got, done); });
}

// Asks for one chunk, then schedules itself for the next; progress travels in the arguments, not
// in members. A length of 5000 under a limit of 2048 comes in as 2048, 2048 and 904.
void AtapiDevice::next_out_chunk(std::uint32_t length, std::uint32_t offset,
                                 std::shared_ptr<std::vector<std::uint8_t>> got,
                                 std::function<void(std::vector<std::uint8_t>)> done) {
  std::uint32_t n = chunk_size(length - offset);
  cylinder_low_ = static_cast<std::uint8_t>(n & 0xFF);
  cylinder_high_ = static_cast<std::uint8_t>(n >> 8);
  sector_count_ = 0;  // IO clear: data from the host
  request_data(n, true, [this, length, offset, n, got, done](const std::vector<std::uint8_t>& bytes) {
    got->insert(got->end(), bytes.begin(), bytes.end());
    if (offset + n >= length) {
      done(std::move(*got));
      return;
    }
    busy_then(timing.command, [this, length, offset, n, got, done] { next_out_chunk(length, offset + n, got, done); });
  });
}

}  // namespace sim
