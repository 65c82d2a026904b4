/*
 * Runs one job on a simulated machine, from loading the driver to gathering the faults. RunJob
 * installs the machine, performs discovery, brings the unit up where the job needs it, hands over
 * to the command, read or write routine and finally collects what the driver and the cards
 * recorded. Runner::send submits a request, waits for it and appends a record to the shared
 * JobResult. A failure is a non-empty text in that result, and the closing fault check leaves an
 * earlier one in place. The references send returns point into the record list, so they hold only
 * until it changes.
 */
#include "session.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "sim/machine/after_discovery.h"
#include "tools/common/scsi_names.h"
#include "tools/common/text.h"

namespace wrpsim {

namespace {

// Runner::send compares with this so that a failing REQUEST SENSE does not ask for sense again.
constexpr std::uint8_t kOpRequestSense = 0x03;

std::string DigestOf(const std::uint8_t* p, std::size_t n) {
  Sha256 h;
  h.update(p, n);
  return h.hex();
}

const char* DirectionName(sim::DataDirection d) {
  return d == sim::DataDirection::In ? "in" : d == sim::DataDirection::Out ? "out" : "none";
}

AdapterSummary SummaryOf(const sim::DiscoveryOutcome& o) {
  return o.adapter_found ? AdapterSummary{true, o.packet_device, o.model, o.transfer_mode} : AdapterSummary{};
}

void Discover(sim::Machine& m, const JobOptions& options, JobResult& result) {
  DiscoveryInfo& d = result.discovery;
  d.entry_status = m.load_driver();
  d.adapter = options.adapter;
  for (std::size_t i = 0; i < m.port_driver.adapter_count(); ++i) d.adapters.push_back(SummaryOf(sim::discovery_outcome(m, i)));
  // Assigning through the base type replaces the DiscoveryOutcome part alone; the members
  // DiscoveryInfo adds keep the values set above.
  static_cast<sim::DiscoveryOutcome&>(d) = sim::discovery_outcome(m, options.adapter);
  if (!d.adapter_found) return;
  if (options.transfer_mode) {
    const sim::ModeChoice choice = sim::use_transfer_mode(m, *options.transfer_mode, options.adapter);
    d.window_mapped_by_tool = choice == sim::ModeChoice::WindowMappedForIt;
    if (choice == sim::ModeChoice::NoWindow) {
      result.notes.push_back(fmt::format("--mode mmio: the card has no memory window, so the transfer mode stays {}, "
                                         "the one discovery chose", ModeName(d.transfer_mode)));
    }
  }
  // Asked again because the request above may have changed the mode, while d.transfer_mode keeps
  // discovery's choice.
  d.transfer_mode_used = sim::discovery_outcome(m, options.adapter).transfer_mode;
}

// The class driver's bring-up (INQUIRY when asked, TEST UNIT READY until ready, READ CAPACITY
// when asked) through the job's own requests, recorded like every other: the INQUIRY data and
// the capacity go into the result. False, with the job's failure said, when it did not get through.
bool BringUpUnit(Runner& run, bool inquiry, bool capacity) {
  JobResult& result = run.result();
  std::optional<std::size_t> last_ready;  // the record of the last TEST UNIT READY
  sim::BringUpOptions o;
  o.inquiry = inquiry;
  o.read_capacity = capacity;
  o.send = [&](std::string_view name, std::vector<std::uint8_t> cdb, sim::DataDirection direction,
               std::uint32_t length) {
    std::unique_ptr<sim::Request> r;
    const RequestRecord& rec = run.send(std::string(name), std::move(cdb), direction, length, &r);
    // Kept as an index, since a pointer would not survive the growth of the request list in later
    // sends.
    if (name == "TEST UNIT READY") last_ready = &rec - result.requests.data();
    sim::BringUpReply reply;
    // 0xFF is what send records when the wait ran out; such a request has no answer, so no data is
    // passed on.
    reply.ended = rec.srb_status != 0xFF;
    reply.srb_status = rec.srb_status;
    reply.sense = rec.sense;
    if (reply.ended) reply.data = r->data_bytes();
    return reply;
  };
  const sim::BringUp b = sim::bring_up(run.machine(), o, run.options().adapter);
  // The standard INQUIRY data has the vendor in bytes 8 to 15, the product in 16 to 31 and the
  // revision in 32 to 35, so a shorter answer leaves result.inquiry empty.
  if (b.inquiry.size() >= 36) {
    const std::uint8_t* p = b.inquiry.data();
    result.inquiry = InquiryInfo{b.device_type, b.removable, tools::TrimmedText(p + 8, 8), tools::TrimmedText(p + 16, 16),
                                 tools::TrimmedText(p + 32, 4)};
  }
  if (b.write_protected && last_ready) {
    // The disk emulation answers a write-protected removable medium this way: it can be read.
    result.requests[*last_ready].expected_condition = true;
    result.notes.push_back("the medium is write-protected (TEST UNIT READY answers DATA PROTECT): it can be "
                           "read, writes are refused");
  }
  result.medium.blocks = b.blocks;
  result.medium.block_length = b.block_length;
  switch (b.failed_at) {
    case sim::BringUp::Step::None: return true;
    case sim::BringUp::Step::Inquiry: result.failure = "INQUIRY failed"; break;
    case sim::BringUp::Step::Ready: result.failure = "the unit never became ready"; break;
    case sim::BringUp::Step::Capacity: result.failure = "READ CAPACITY failed"; break;
  }
  return false;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
// Ends the digest: it is to be called once, and no update may follow. SHA-256 gives 32 bytes, thus
// 64 digits.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  // The first byte is widened before the shift, since 0x80 or more shifted by 24 would not fit an
  // int. The bytes 00 00 01 2C give 300; p must have four readable bytes.
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The address fills bytes 2 to 5 and the count bytes 7 and 8, high byte first. LBA 0x12345 with 32
// blocks and opcode 0x28 gives 28 00 00 01 23 45 00 00 20 00. Count bits above 16 are cut off,
// which is why ReadBlocks caps its requests at 0xFFFF.
std::vector<std::uint8_t> Read10Cdb(std::uint8_t opcode, std::uint32_t lba, std::uint32_t count) {
  return {opcode,
          0,
          static_cast<std::uint8_t>(lba >> 24),
          static_cast<std::uint8_t>(lba >> 16),
          static_cast<std::uint8_t>(lba >> 8),
          static_cast<std::uint8_t>(lba),
          0,
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count),
          0};
}

// Drops a successful record so that a long transfer does not pile up one per request. Only the
// last record can go, and it is recognised by address; failed ones stay for the report. After the
// removal the caller's reference is dead.
void Runner::settle(const RequestRecord& rec) {
  if (options_.keep_every_request || !rec.ok() || result_.requests.empty()) return;
  if (&result_.requests.back() == &rec) result_.requests.pop_back();
}

RequestRecord& Runner::send(const std::string& name, std::vector<std::uint8_t> cdb, sim::DataDirection direction,
                            std::uint32_t length, std::unique_ptr<sim::Request>* keep, bool hash_data,
                            const std::vector<std::uint8_t>* data_out) {
  sim::RequestShape shape;
  shape.cdb = cdb;
  shape.direction = direction;
  shape.data_length = length;
  shape.timeout_seconds = options_.srb_timeout_seconds;
  shape.lun = options_.lun;
  auto r = std::make_unique<sim::Request>(shape);
  if (data_out) r->fill_data(*data_out);
  // What the device hands over, counted where it leaves the device: the driver leaves
  // DataTransferLength as it was given, so only the device can say how much came.
  const sim::TaskFileDevice* device = m_.device_at(options_.adapter);
  // The device's counter runs on across requests, so this request's share is the difference.
  const std::uint64_t handed_before = device ? device->data_bytes_to_host() : 0;
  const sim::Nanos start = m_.platform.clock.now();
  m_.adapter(options_.adapter).submit(*r);
  const bool done = m_.port_driver.run_until_complete(*r, options_.request_timeout);

  RequestRecord rec;
  rec.name = name;
  rec.cdb = cdb;
  rec.direction = DirectionName(direction);
  rec.data_length = length;
  rec.transferred = r->srb()->DataTransferLength;
  const sim::TaskFileDevice* device_after = m_.device_at(options_.adapter);
  if (direction == sim::DataDirection::In && device_after) {
    // A device object other than the one before the request has its own count, so nothing is
    // subtracted from it.
    const std::uint64_t handed = device_after->data_bytes_to_host() - (device_after == device ? handed_before : 0);
    rec.received = static_cast<std::uint32_t>(std::min<std::uint64_t>(handed, length));
  }
  rec.srb_status = done ? r->status() : 0xFF;
  rec.scsi_status = r->scsi_status();
  rec.virtual_ns = m_.platform.clock.now() - start;
  if (hash_data) rec.data_sha256 = DigestOf(r->data(), r->data_length());
  // A CHECK CONDITION that came without autosense is followed by a REQUEST SENSE from here.
  // Excluding that command itself ends the recursion after one level.
  const bool ask_sense = done && !(rec.srb_status & SRB_STATUS_AUTOSENSE_VALID) &&
                         rec.scsi_status == SCSISTAT_CHECK_CONDITION && cdb[0] != kOpRequestSense;
  if (done && (rec.srb_status & SRB_STATUS_AUTOSENSE_VALID)) rec.sense = r->sense_bytes();
  result_.requests.push_back(std::move(rec));
  // The nested send below appends to the same list and may move it, so the record is found again
  // by index. If that send fails, the sense stays empty.
  const std::size_t index = result_.requests.size() - 1;
  if (ask_sense) {
    std::unique_ptr<sim::Request> s;
    RequestRecord& sense = send("REQUEST SENSE", {kOpRequestSense, 0, 0, 0, 18, 0}, sim::DataDirection::In, 18, &s);
    std::vector<std::uint8_t> bytes = sense.ok() ? s->data_bytes() : std::vector<std::uint8_t>{};
    result_.requests[index].sense = std::move(bytes);
  }
  RequestRecord& out = result_.requests[index];
  const auto sense = scsi::ParseSense(out.sense);
  out.expected_condition = sense && scsi::IsPowerOnAttention(*sense);
  if (keep) *keep = std::move(r);
  return out;
}

bool Interrupted(Runner& run) {
  // Without a flag the job cannot be interrupted. The failure text set here is also what ends the
  // callers' loops. The total is named only when range_blocks is known, as in "after 64 of 1000
  // blocks".
  const volatile std::sig_atomic_t* flag = run.options().interrupted;
  if (!flag || !*flag) return false;
  JobResult& result = run.result();
  const MediumInfo& medium = result.medium;
  result.interrupted = true;
  result.failure = medium.range_blocks ? fmt::format("interrupted after {} of {} blocks", medium.done_blocks,
                                                     medium.range_blocks)
                                       : fmt::format("interrupted after {} blocks", medium.done_blocks);
  return true;
}

// An empty medium gets no range in brackets, as 0 - 1 would wrap to a huge address; 1000 blocks
// show LBA 0 to 999.
std::string RangeOffTheMedium(std::uint64_t first, std::uint64_t count, std::uint64_t medium_blocks) {
  return fmt::format("the range of {} at LBA {} is not on the medium: the medium has {}{}", Count(count, "block"), first,
                     Count(medium_blocks, "block"),
                     medium_blocks ? fmt::format(" (LBA 0 to {})", medium_blocks - 1) : std::string());
}

void ProgressBar::show(std::uint64_t done, std::uint64_t total, double real_seconds) {
  if (!on_ || total == 0) return;
  const unsigned percent = static_cast<unsigned>(done * 100 / total);
  // Redraws only when the whole percent changes, so many small requests do not flood the terminal.
  if (percent == last_) return;
  last_ = percent;
  constexpr unsigned kWidth = 30;
  const unsigned filled = percent * kWidth / 100;
  const double rate = real_seconds > 0 ? static_cast<double>(done) / real_seconds : 0;
  const std::string left = rate > 0 && done < total ? fmt::format(", {:.0f} s left", (total - done) / rate) : "";
  // The carriage return goes back over the old line, and the trailing spaces cover what is left of
  // a longer one.
  fmt::print(stderr, "\r{} [{}{}] {:3}%  {:.1f} of {:.1f} MiB, {:.1f} MiB/s{}   ", verb_, std::string(filled, '#'),
             std::string(kWidth - filled, '-'), percent, done / 1048576.0, total / 1048576.0, rate / 1048576.0, left);
  if (done == total) fmt::print(stderr, "\n");
  std::fflush(stderr);
}

const char* ModeName(std::uint32_t mode) { return sim::transfer_mode_name(mode); }

std::string OperationName(std::uint8_t op) {
  switch (op) {
    case 0x00: return "TEST UNIT READY";
    case 0x01: return "REWIND";
    case 0x03: return "REQUEST SENSE";
    case 0x08: return "READ(6)";
    case 0x0A: return "WRITE(6)";
    case 0x10: return "WRITE FILEMARKS";
    case 0x11: return "SPACE";
    case 0x12: return "INQUIRY";
    case 0x15: return "MODE SELECT(6)";
    case 0x1A: return "MODE SENSE(6)";
    case 0x1B: return "START STOP UNIT";
    case 0x1E: return "PREVENT ALLOW MEDIUM REMOVAL";
    case 0x25: return "READ CAPACITY";
    case 0x28: return "READ(10)";
    case 0x2A: return "WRITE(10)";
    case 0x2B: return "SEEK(10)";
    case 0x2F: return "VERIFY(10)";
    case 0x34: return "READ POSITION";
    case 0x42: return "READ SUB-CHANNEL";
    case 0x43: return "READ TOC";
    case 0x55: return "MODE SELECT(10)";
    case 0x5A: return "MODE SENSE(10)";
    case 0xA8: return "READ(12)";
    case 0xBE: return "READ CD";
    default: return fmt::format("operation 0x{:02X}", op);
  }
}

JobResult RunJob(sim::Machine& m, const JobOptions& options, const MediumOracle& oracle) {
  JobResult result;
  // The guard lives to the end of the function, so it covers everything from the driver load to
  // the gathering of faults.
  auto guard = m.install();
  Discover(m, options, result);
  if (options.after_discovery) options.after_discovery(m);
  Runner run(m, options, result);
  // An empty slot is a valid setup: with DeviceKind::None, finding no adapter is the right result
  // and fails only a job that has commands to send. The reverse cases, a device not found or an
  // adapter found in an empty slot, are failures.
  if (!result.discovery.adapter_found) {
    if (options.device == sim::DeviceKind::None && options.kind == JobKind::Commands) {
      result.failure = "the card's slot is empty: discovery reported no adapter, as it should, so there is no device "
                       "to send the command to";
    } else if (options.device == sim::DeviceKind::None) {
      result.notes.push_back("the card's slot is empty and discovery reported no adapter, as it should: nothing to read");
    } else {
      result.failure = "no adapter found: discovery reported no device behind the card";
    }
  } else if (options.device == sim::DeviceKind::None) {
    result.failure = "discovery reported an adapter although the card's slot is empty";
  } else if (options.kind == JobKind::Commands && !options.wait_ready) {
    SendCommands(run);  // raw commands go to the device as it is, power-on unit attention and all
  } else if (options.kind == JobKind::Commands) {
    // Only TEST UNIT READY is wanted here. When BringUpUnit returns false it has already written
    // the failure, so no else branch is needed.
    if (BringUpUnit(run, false, false)) SendCommands(run);
  } else if (BringUpUnit(run, true, options.device != sim::DeviceKind::Tape)) {
    if (options.device == sim::DeviceKind::Tape) ReadTape(run, oracle);  // the tool refuses a write on a tape machine before it boots
    else if (options.kind == JobKind::Write) WriteBlocks(run);
    else ReadBlocks(run, oracle);
  }
  if (result.discovery.adapter_found) {
    result.discovery.transfer_mode_used = sim::discovery_outcome(m, options.adapter).transfer_mode;
  }
  result.faults = m.port_driver.faults;
  // Violations noted by the cards join the driver's faults, with the card's number from the second
  // one on.
  for (std::size_t i = 0; i < m.card_count(); ++i) {
    const std::string card = i ? fmt::format("card {}: ", i) : "card: ";
    for (const std::string& v : m.card_at(i).violations()) result.faults.push_back(card + v);
  }
  // A job whose data came back right still fails if the protocol was broken; an earlier failure
  // keeps its own text.
  if (result.failure.empty() && !result.faults.empty()) {
    result.failure = fmt::format("{} protocol faults recorded, the first: {}", result.faults.size(), result.faults[0]);
  }
  return result;
}

}  // namespace wrpsim
