/*
 * Reads a CD-ROM through the driver on a simulated PC and reports what happened. RunJob loads the
 * driver, copies what discovery found, identifies the unit, waits until it is ready, asks its
 * capacity and then reads the data tracks, hashing the data and comparing them with an oracle if
 * there is one. The SCSI commands go through Runner::send, which adds a record of each to the
 * shared JobResult. The first step that fails sets the failure text and ends the sequence;
 * protocol faults are collected last and fail a job that otherwise succeeded.
 */
#include "job.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "driver/miniport/adapter.h"
#include "sim/card_window.h"

namespace wrpsim {

namespace {

constexpr std::uint8_t kOpTestUnitReady = 0x00, kOpRequestSense = 0x03, kOpInquiry = 0x12,
                       kOpReadCapacity = 0x25, kOpRead10 = 0x28, kOpReadToc = 0x43;
constexpr std::uint8_t kSenseUnitAttention = 0x6, kSenseNotReady = 0x2;
// Bounds WaitReady. With half a second of simulated time after each NOT READY, a drive gets about
// five seconds to spin up.
constexpr unsigned kReadyTries = 10;
constexpr unsigned kReadTries = 3;  // a class driver retries a failed read

// Owns one OpenSSL digest context, hence no copying: two owners would free it twice. Feed it with
// update() in data order, then call hex() once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalizes the context, so no update() or second hex() may follow on the same object.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string DigestOf(const std::uint8_t* p, std::size_t n) {
  Sha256 h;
  h.update(p, n);
  return h.hex();
}

// Removes the padding at the end only; spaces inside or in front stay. Eight bytes "CD-ROM  "
// become "CD-ROM".
std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  // The first byte is widened to unsigned because its shift can reach the sign bit of an int. 00
  // 05 7E 3F gives 359999.
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The model text of the identify data the driver kept: words 27-46, first character high.
std::string ModelOf(const AdapterExtension* ext) {
  std::string s;
  // Twenty words of two characters each make the 40-character model field. The high byte goes
  // first, so 0x4344 reads "CD".
  for (u32 w = 27; w <= 46; ++w) {
    const u16 v = IdentifyWord(ext, 0, w);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Draws on standard error, which leaves standard output free for data or JSON, and redraws only
// when the whole percentage changes, however small the requests are.
class ProgressBar {
 public:
  explicit ProgressBar(bool on) : on_(on) {}
  void show(std::uint64_t done, std::uint64_t total) {
    if (!on_ || total == 0) return;
    const unsigned percent = static_cast<unsigned>(done * 100 / total);
    if (percent == last_) return;
    last_ = percent;
    constexpr unsigned kWidth = 40;
    // Rounds down: 37 percent fills 37 * 40 / 100 = 14 cells, and the remaining 26 are dashes, so
    // the bar keeps its width.
    const unsigned filled = percent * kWidth / 100;
    fmt::print(stderr, "\rReading [{}{}] {:3}%  {:.1f} of {:.1f} MB", std::string(filled, '#'),
               std::string(kWidth - filled, '-'), percent, done / 1048576.0, total / 1048576.0);
    if (done == total) fmt::print(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  bool on_;
  // A percentage that cannot occur in normal progress, so that the first call draws even at 0.
  unsigned last_ = 101;
};

// Holds references only; the machine, options and result must outlive it.
class Runner {
 public:
  Runner(sim::Machine& m, const JobOptions& options, JobResult& result) : m_(m), options_(options), result_(result) {}

  // Sends one request and waits for it; CHECK CONDITION without autosense is followed by a
  // REQUEST SENSE, as the class driver would do.
  RequestRecord& send(const std::string& name, std::vector<std::uint8_t> cdb, sim::DataDirection direction,
                      std::uint32_t length, std::unique_ptr<sim::Request>* keep = nullptr) {
    sim::RequestShape shape;
    shape.cdb = cdb;
    shape.direction = direction;
    shape.data_length = length;
    shape.timeout_seconds = 30;
    auto r = std::make_unique<sim::Request>(shape);
    const sim::Nanos start = m_.platform.clock.now();
    m_.adapter().submit(*r);
    // The limit on this wait comes from the job's options and is separate from the 30 seconds
    // written into the request. If the wait ends without completion, the record gets status 0xFF.
    const bool done = m_.port_driver.run_until_complete(*r, options_.request_timeout);

    RequestRecord rec;
    rec.name = name;
    rec.cdb = cdb;
    rec.data_length = length;
    rec.srb_status = done ? r->status() : 0xFF;
    rec.scsi_status = r->scsi_status();
    // Taken before any REQUEST SENSE is sent, so the time covers this command alone.
    rec.virtual_ns = m_.platform.clock.now() - start;
    rec.data_sha256 = DigestOf(r->data(), r->data_length());
    // Sense is fetched only for a completed command with CHECK CONDITION and no autosense.
    // Excluding REQUEST SENSE itself ends the recursion: request_sense() calls send() again, and a
    // failure there must not ask for sense once more.
    const bool ask_sense = done && !(rec.srb_status & SRB_STATUS_AUTOSENSE_VALID) &&
                           rec.scsi_status == SCSISTAT_CHECK_CONDITION && cdb[0] != kOpRequestSense;
    if (done && (rec.srb_status & SRB_STATUS_AUTOSENSE_VALID)) rec.sense = r->sense_bytes();
    result_.requests.push_back(std::move(rec));
    // The nested send() appends its own record, which may move the stored ones, so this record is
    // remembered by index. Pushing it first also keeps the records in the order in which the
    // commands were sent.
    const std::size_t index = result_.requests.size() - 1;
    if (ask_sense) {
      std::vector<std::uint8_t> sense = request_sense();
      result_.requests[index].sense = std::move(sense);
    }
    // Hands the request and its data buffer to the caller; without keep they are destroyed on
    // return. A caller that passes the same pointer again loses the earlier request.
    if (keep) *keep = std::move(r);
    // Use the returned reference before the next send(), because another append may invalidate it.
    return result_.requests[index];
  }

 private:
  std::vector<std::uint8_t> request_sense() {
    std::unique_ptr<sim::Request> r;
    RequestRecord& rec = send("REQUEST SENSE", {kOpRequestSense, 0, 0, 0, 18, 0}, sim::DataDirection::In, 18, &r);
    // A failed REQUEST SENSE yields an empty vector, which SenseKey then reads as key 0.
    if (!rec.ok()) return {};
    return r->data_bytes();
  }

  sim::Machine& m_;
  const JobOptions& options_;
  JobResult& result_;
};

// The key is the low half of byte 2 in fixed-format sense: 70 00 06 gives 6, UNIT ATTENTION. Fewer
// than three bytes give 0, which WaitReady does not retry.
std::uint8_t SenseKey(const std::vector<std::uint8_t>& sense) { return sense.size() > 2 ? sense[2] & 0x0F : 0; }

// Copies the driver's findings for device 0 out of its adapter extension and then applies the
// requested transfer mode. An early return leaves adapter_found for RunJob to test before it sends
// anything.
void Discover(sim::Machine& m, const JobOptions& options, JobResult& result) {
  DiscoveryInfo& d = result.discovery;
  d.entry_status = m.load_driver();
  if (m.port_driver.adapter_count() == 0) return;
  sim::Adapter& a = m.adapter();
  d.adapter_found = a.found();
  if (!d.adapter_found) return;
  auto* ext = a.extension_as<AdapterExtension>();
  d.device_present = ext->DevicePresent[0];
  d.packet_device = ext->PacketDevice[0];
  d.cdb_by_interrupt = ext->CdbByInterrupt[0];
  d.no_interrupt = ext->NoInterrupt;
  d.model = ModelOf(ext);
  d.transfer_mode = ext->TransferMode;
  d.block_size = ext->BlockSize[0];
  d.multiple_block_sectors = ext->MultipleBlockSectors[0];
  // An empty optional never equals a mode, so this runs only when MMIO was asked for explicitly.
  // It must precede the override below, so that the driver has a window address before it is
  // switched to MMIO.
  if (options.transfer_mode == kModeMmio && !ext->MemoryWindowAvailable) {
    // Discovery found no memory window on this machine: map the card's window the way the
    // tuning at discovery maps it when it finds one.
    ext->WindowAddress = m.platform.linear.map(sim::kDefaultCardWindowBase, sim::kCardWindowBytes);
    ext->MemoryWindowAvailable = 1;
    // Lets a reader of the outcome tell this window from one the driver found itself.
    d.window_mapped_by_tool = true;
  }
  if (options.transfer_mode) ext->TransferMode = *options.transfer_mode;
  d.transfer_mode_used = ext->TransferMode;
}

// Asks for the 36 bytes of standard INQUIRY data. The low five bits of byte 0 are the device type,
// so 0x05 is a CD-ROM, and the top bit of byte 1 marks a removable medium. Vendor, product and
// revision are padded fields at offsets 8, 16 and 32.
bool Identify(Runner& run, JobResult& result) {
  std::unique_ptr<sim::Request> r;
  RequestRecord& rec = run.send("INQUIRY", {kOpInquiry, 0, 0, 0, 36, 0}, sim::DataDirection::In, 36, &r);
  if (!rec.ok()) return false;
  const std::uint8_t* p = r->data();
  result.inquiry = InquiryInfo{static_cast<std::uint8_t>(p[0] & 0x1F), (p[1] & 0x80) != 0, Trimmed(p + 8, 8),
                               Trimmed(p + 16, 16), Trimmed(p + 32, 4)};
  return true;
}

// TEST UNIT READY until the unit is ready: a fresh medium reports UNIT ATTENTION first, and a
// drive still spinning up says NOT READY.
bool WaitReady(sim::Machine& m, Runner& run) {
  for (unsigned i = 0; i < kReadyTries; ++i) {
    RequestRecord& rec = run.send("TEST UNIT READY", {kOpTestUnitReady, 0, 0, 0, 0, 0}, sim::DataDirection::None, 0);
    if (rec.ok()) return true;
    const std::uint8_t key = SenseKey(rec.sense);
    // Any other key means waiting will not help. That includes 0, the result when no sense could
    // be fetched.
    if (key != kSenseUnitAttention && key != kSenseNotReady) return false;
    // Only NOT READY needs time to pass. UNIT ATTENTION is normally cleared by being reported, so
    // the next try follows at once.
    if (key == kSenseNotReady) m.port_driver.run_for(500 * sim::kMilli);
  }
  return false;
}

bool ReadCapacity(Runner& run, MediumInfo& medium) {
  std::unique_ptr<sim::Request> r;
  RequestRecord& rec = run.send("READ CAPACITY", {kOpReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, sim::DataDirection::In,
                                8, &r);
  if (!rec.ok()) return false;
  // The device returns the address of the last block, hence the added one: 359999 means 360000
  // blocks.
  medium.blocks = BigEndian32(r->data()) + 1;
  medium.block_length = BigEndian32(r->data() + 4);
  // A zero block length counts as failure because ReadMedium divides by it.
  return medium.block_length != 0;
}

// The data tracks of the disc from its table of contents: READ(10) reads user data only, so
// audio tracks are left out. Without a usable TOC the whole capacity counts as data.
std::vector<std::pair<std::uint32_t, std::uint32_t>> DataExtents(Runner& run, MediumInfo& medium) {
  constexpr std::uint32_t kTocBytes = 804;  // 4-byte header and up to 100 descriptors
  std::unique_ptr<sim::Request> r;
  // The allocation length is split big-endian over two CDB bytes: 804 is 0x03 and 0x24, 3 * 256 +
  // 36.
  RequestRecord& rec = run.send("READ TOC", {kOpReadToc, 0, 0, 0, 0, 0, 0, kTocBytes >> 8, kTocBytes & 0xFF, 0},
                                sim::DataDirection::In, kTocBytes, &r);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> whole = {{0, medium.blocks}};
  if (!rec.ok()) return whole;
  const std::uint8_t* p = r->data();
  // The length field does not count its own two bytes, hence the + 2, and the cap keeps the walk
  // inside the buffer. A disc with one track reports 18, which makes 20 bytes: the header, the
  // track and the lead-out.
  const std::uint32_t length = std::min<std::uint32_t>(kTocBytes, (p[0] << 8 | p[1]) + 2u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
  // A track ends where the next descriptor starts, so each pass needs two descriptors, 16 bytes.
  // With 20 bytes only offset 4 qualifies, and the lead-out serves purely as the end of the last
  // track.
  for (std::uint32_t at = 4; at + 16 <= length; at += 8) {
    // Bit 2 of the control field marks a data track.
    const bool data = (p[at + 1] & 0x04) != 0;
    const std::uint32_t start = BigEndian32(p + at + 4), next = BigEndian32(p + at + 12);
    // Empty, reversed or out-of-capacity ranges are skipped; if no extent remains, the function
    // returns the whole capacity instead.
    if (data && start < next && next <= medium.blocks) extents.emplace_back(start, next);
    // The comparison keeps a reversed pair from wrapping the unsigned subtraction into a huge
    // count.
    if (!data) medium.audio_blocks += next > start ? next - start : 0;
  }
  return extents.empty() ? whole : extents;
}

void ReadMedium(sim::Machine& m, const JobOptions& options, const MediumOracle& oracle, Runner& run,
                JobResult& result) {
  MediumInfo& medium = result.medium;
  // 65536 bytes of 2048-byte blocks make 32 per request. The minimum of 1 keeps the loop advancing
  // when a block is larger than the request size.
  const std::uint32_t per_request = std::max<std::uint32_t>(1, options.request_bytes / medium.block_length);
  const auto extents = DataExtents(run, medium);
  std::uint64_t total = 0;
  for (const auto& [first, end] : extents) total += std::uint64_t{end - first} * medium.block_length;
  Sha256 whole;
  ProgressBar bar(options.progress);
  std::vector<std::uint8_t> expected;
  const sim::Nanos start = m.platform.clock.now();
  const auto real_start = std::chrono::steady_clock::now();

  for (const auto& [first, end] : extents) {
    // Once a failure is set, this condition also skips the extents that remain.
    for (std::uint32_t lba = first; lba < end && result.failure.empty();) {
      // The last request of an extent may be short: with 32 per request, LBA 96 of an extent
      // ending at 100 reads 4 blocks, never the track behind it.
      const std::uint32_t count = std::min(per_request, end - lba);
      const std::uint32_t bytes = count * medium.block_length;
      const std::vector<std::uint8_t> cdb = {kOpRead10,
                                             0,
                                             static_cast<std::uint8_t>(lba >> 24),
                                             static_cast<std::uint8_t>(lba >> 16),
                                             static_cast<std::uint8_t>(lba >> 8),
                                             static_cast<std::uint8_t>(lba),
                                             0,
                                             static_cast<std::uint8_t>(count >> 8),
                                             static_cast<std::uint8_t>(count),
                                             0};
      std::unique_ptr<sim::Request> r;
      bool ok = false;
      std::uint8_t status = 0;
      // Each attempt is counted, so a read that succeeds on the second try adds 2 to read_requests
      // and 1 to failed_requests. The job fails only when all tries are used up.
      for (unsigned attempt = 0; attempt < kReadTries && !ok; ++attempt) {
        ++medium.read_requests;
        RequestRecord& rec =
            run.send(fmt::format("READ(10) LBA {} x {}", lba, count), cdb, sim::DataDirection::In, bytes, &r);
        ok = rec.ok();
        status = rec.srb_status;
        if (!ok) ++medium.failed_requests;
      }
      if (!ok) {
        result.failure = fmt::format("READ(10) of {} blocks at LBA {} failed: {}", count, lba, SrbStatusName(status));
        break;
      }
      // Only the successful attempt reaches the hash, once and in ascending block order, so
      // retries do not alter the digest.
      whole.update(r->data(), bytes);
      medium.bytes_read += bytes;
      // When the oracle is absent, declines or returns the wrong size, these blocks count neither
      // as verified nor as mismatched.
      if (oracle && oracle(lba, count, expected) && expected.size() == bytes) {
        for (std::uint32_t b = 0; b < count; ++b) {
          const std::uint8_t* got = r->data() + b * medium.block_length;
          if (!std::equal(got, got + medium.block_length, expected.data() + b * medium.block_length)) {
            ++medium.mismatched_blocks;
            if (!medium.first_mismatch) medium.first_mismatch = lba + b;
          }
        }
        // Counts the bytes compared, including those of blocks that differed.
        medium.bytes_verified += bytes;
      }
      lba += count;
      bar.show(medium.bytes_read, total);
    }
  }
  medium.sha256 = whole.hex();
  medium.virtual_ns = m.platform.clock.now() - start;
  medium.real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  // A read failure keeps its own message. The dereference below is valid because first_mismatch is
  // set together with the first counted mismatch.
  if (result.failure.empty() && medium.mismatched_blocks != 0) {
    result.failure = fmt::format("{} blocks differ from the medium, the first at LBA {}", medium.mismatched_blocks,
                                 *medium.first_mismatch);
  }
}

}  // namespace

const char* ModeName(std::uint32_t mode) {
  switch (mode) {
    case kModePio16: return "PIO16";
    case kModePio32: return "PIO32";
    case kModeMmio: return "MMIO";
    default: return "unknown";
  }
}

JobResult RunJob(sim::Machine& m, const JobOptions& options, const MediumOracle& oracle) {
  JobResult result;
  auto guard = m.install();
  Discover(m, options, result);
  // Runs before this job sends any request, and also when discovery found no adapter, so the hook
  // must cope with that.
  if (options.after_discovery) options.after_discovery(m);
  Runner run(m, options, result);
  // Each later condition carries out its step, so the order of the chain is the order of the
  // commands, and the first that fails stops the rest. Capacity must come last, since ReadMedium
  // relies on its block length.
  if (!result.discovery.adapter_found) {
    result.failure = "no adapter found: discovery reported no device behind the card";
  } else if (!result.discovery.packet_device) {
    result.failure = "the device is not a packet device: this job reads a CD-ROM";
  } else if (!Identify(run, result)) {
    result.failure = "INQUIRY failed";
  } else if (!WaitReady(m, run)) {
    result.failure = "the unit never became ready";
  } else if (!ReadCapacity(run, result.medium)) {
    result.failure = "READ CAPACITY failed";
  } else {
    ReadMedium(m, options, oracle, run, result);
  }
  // Reads the mode again because the driver may have changed it during the transfers. The tests
  // keep the extension from being touched when no adapter was found.
  if (m.port_driver.adapter_count() != 0 && result.discovery.adapter_found) {
    result.discovery.transfer_mode_used = m.adapter().extension_as<AdapterExtension>()->TransferMode;
  }
  result.faults = m.port_driver.faults;
  for (const std::string& v : m.card.violations()) result.faults.push_back("card: " + v);
  // Faults never replace an earlier failure, but a run that read everything still fails if the
  // port driver or the card recorded one.
  if (result.failure.empty() && !result.faults.empty()) {
    result.failure = fmt::format("{} protocol faults recorded, the first: {}", result.faults.size(), result.faults[0]);
  }
  return result;
}

}  // namespace wrpsim
