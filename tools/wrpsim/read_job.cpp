// Reading the medium: a CD-ROM's data tracks or a disk's blocks with READ(10), a tape's blocks
// with READ(6) from its beginning. Every block is compared with the oracle and hashed once.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "session.h"
#include "tools/common/scsi_names.h"

namespace wrpsim {

namespace {

constexpr std::uint8_t kOpRead10 = 0x28, kOpReadToc = 0x43, kOpRewind = 0x01, kOpRead6 = 0x08;
constexpr unsigned kReadTries = 3;  // a class driver retries a failed read
constexpr std::uint32_t kTapeBlock = 512;

using Extents = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // [first, end)

// The data tracks of the disc from its table of contents: READ(10) reads user data only, so
// audio tracks are left out. Without a usable TOC the whole capacity counts as data.
Extents DataExtents(Runner& run, MediumInfo& medium) {
  // The allocation length travels in CDB bytes 7 and 8, so 804 (0x324) is sent as 0x03 and 0x24.
  constexpr std::uint32_t kTocBytes = 804;  // 4-byte header and up to 100 descriptors
  std::unique_ptr<sim::Request> r;
  RequestRecord& rec = run.send("READ TOC", {kOpReadToc, 0, 0, 0, 0, 0, 0, kTocBytes >> 8, kTocBytes & 0xFF, 0},
                                sim::DataDirection::In, kTocBytes, &r);
  const Extents whole = {{0, static_cast<std::uint32_t>(medium.blocks)}};
  if (!rec.ok()) return whole;
  const std::uint8_t* p = r->data();
  // The length field does not count its own two bytes, hence + 2. Two tracks and the lead-out give
  // 2 + 3 * 8 = 26 in the field and 28 bytes in all. The cap keeps the loop inside the buffer when
  // the drive reports more than was asked for.
  const std::uint32_t length = std::min<std::uint32_t>(kTocBytes, (p[0] << 8 | p[1]) + 2u);
  Extents extents;
  // A track ends where the next descriptor starts, so each step needs two descriptors, 16 bytes,
  // within length. With 28 bytes the loop runs at 4 and 12 and stops at 20: the lead-out serves
  // only as the end of the last track.
  for (std::uint32_t at = 4; at + 16 <= length; at += 8) {
    const bool data = (p[at + 1] & 0x04) != 0;
    const std::uint32_t start = BigEndian32(p + at + 4), next = BigEndian32(p + at + 12);
    // A data track that is empty, runs backwards or ends past the capacity is dropped whole, not
    // shortened.
    if (data && start < next && next <= medium.blocks) extents.emplace_back(start, next);
    if (!data) medium.audio_blocks += next > start ? next - start : 0;
  }
  return extents.empty() ? whole : extents;
}

// Compares count blocks read at lba with the oracle.
void Verify(const MediumOracle& oracle, std::uint64_t lba, std::uint32_t count, const std::uint8_t* got,
            MediumInfo& medium, std::vector<std::uint8_t>& expected) {
  const std::uint32_t bytes = count * medium.block_length;
  // Without an oracle, or when it declines or returns another size, the blocks count neither as
  // verified nor as differing.
  if (!oracle || !oracle(static_cast<std::uint32_t>(lba), count, expected) || expected.size() != bytes) return;
  for (std::uint32_t b = 0; b < count; ++b) {
    const std::uint8_t* block = got + std::size_t{b} * medium.block_length;
    // Compared block by block so that the count is in blocks and the first difference gets its own
    // address: index 3 of a read at LBA 100 is recorded as 103.
    if (!std::equal(block, block + medium.block_length, expected.data() + std::size_t{b} * medium.block_length)) {
      ++medium.mismatched_blocks;
      if (!medium.first_mismatch) medium.first_mismatch = lba + b;
    }
  }
  medium.bytes_verified += bytes;
}

// Shared end of both readers. hex() closes the digest, so this runs once, after the last update.
// An earlier failure keeps its message; only a read that otherwise succeeded fails for its
// mismatches, and then Verify has set first_mismatch.
void Finish(JobResult& result, sim::Nanos virtual_ns, double real_seconds, Sha256& whole) {
  MediumInfo& medium = result.medium;
  medium.sha256 = whole.hex();
  medium.virtual_ns = virtual_ns;
  medium.real_seconds = real_seconds;
  if (result.failure.empty() && medium.mismatched_blocks != 0) {
    result.failure = fmt::format("{} differ from the medium, the first at LBA {}", Count(medium.mismatched_blocks, "block"),
                                 *medium.first_mismatch);
  }
}

}  // namespace

void ReadBlocks(Runner& run, const MediumOracle& oracle) {
  const JobOptions& options = run.options();
  JobResult& result = run.result();
  MediumInfo& medium = result.medium;
  Extents extents;
  // Either option is enough: a count alone starts at LBA 0, an LBA alone reads to the end. On 1000
  // blocks, LBA 900 gives a count of 100, while LBA 1000 gives 0 and is turned down below.
  if (options.lba || options.count) {
    const std::uint64_t first = options.lba.value_or(0);
    const std::uint64_t count = options.count.value_or(first < medium.blocks ? medium.blocks - first : 0);
    if (count == 0 || first + count > medium.blocks) {
      result.failure = RangeOffTheMedium(first, count, medium.blocks);
      result.bad_argument = true;
      return;
    }
    extents.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + count));
  } else if (options.device == sim::DeviceKind::Cdrom) {
    extents = DataExtents(run, medium);
  } else {
    extents.emplace_back(0, static_cast<std::uint32_t>(medium.blocks));
  }
  // READ(10) holds its block count in 16 bits, hence the upper limit; the lower one still moves a
  // block when request_bytes is smaller than one. 65536 bytes over 2048-byte blocks make 32 per
  // request.
  const std::uint32_t per_request =
      std::clamp<std::uint32_t>(options.request_bytes / medium.block_length, 1, 0xFFFF);
  std::uint64_t total = 0;
  for (const auto& [first, end] : extents) total += std::uint64_t{end - first} * medium.block_length;
  medium.first_lba = extents.front().first;
  medium.range_blocks = total / medium.block_length;
  Sha256 whole;
  ProgressBar bar(options.progress, "Reading");
  std::vector<std::uint8_t> expected;
  const sim::Nanos start = run.machine().platform.clock.now();
  const auto real_start = std::chrono::steady_clock::now();
  auto real_elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count(); };

  for (const auto& [first, end] : extents) {
    // A break leaves only this extent, but each one comes with result.failure set, which keeps the
    // loops of later extents from starting.
    for (std::uint32_t lba = first; lba < end && result.failure.empty();) {
      if (Interrupted(run)) break;
      const std::uint32_t count = std::min(per_request, end - lba);
      const std::uint32_t bytes = count * medium.block_length;
      std::unique_ptr<sim::Request> r;
      RequestRecord* rec = nullptr;
      // Each try sends a new request, which replaces r and rec and leaves its own record. A read
      // that succeeds on the third try adds 3 to transfer_requests and 2 to failed_requests.
      for (unsigned attempt = 0; attempt < kReadTries && !(rec && rec->ok()); ++attempt) {
        ++medium.transfer_requests;
        rec = &run.send(fmt::format("READ(10) LBA {} x {}", lba, count), Read10Cdb(kOpRead10, lba, count),
                        sim::DataDirection::In, bytes, &r, false);
        rec->lba = lba;
        rec->blocks = count;
        if (!rec->ok()) ++medium.failed_requests;
      }
      if (!rec->ok()) {
        const auto sense = scsi::ParseSense(rec->sense);
        result.failure = fmt::format("READ(10) of {} at LBA {} failed: {}{}", Count(count, "block"), lba,
                                     scsi::SrbStatusName(rec->srb_status), sense ? ", " + scsi::DescribeSense(*sense) : "");
        break;
      }
      // The digest takes the bytes as they arrived, and a mismatch does not stop the read: Finish
      // turns it into a failure at the end.
      whole.update(r->data(), bytes);
      medium.bytes_read += bytes;
      Verify(oracle, lba, count, r->data(), medium, expected);
      if (options.output && !options.output(r->data(), bytes)) {
        result.failure = "the output file could not be written";
        break;
      }
      lba += count;
      medium.done_blocks += count;
      // This may remove the record rec points to, so rec is not to be used afterwards.
      run.settle(*rec);
      bar.show(medium.bytes_read, total, real_elapsed());
    }
  }
  Finish(result, run.machine().platform.clock.now() - start, real_elapsed(), whole);
}

// A tape is read from its beginning: REWIND, then READ(6) of fixed 512-byte blocks until the
// end of data, passing each filemark (the drive stops after one and reports the residue).
void ReadTape(Runner& run, const MediumOracle& oracle) {
  const JobOptions& options = run.options();
  JobResult& result = run.result();
  MediumInfo& medium = result.medium;
  // RunJob brings a tape up without READ CAPACITY, so the block length is set here; Verify needs
  // it.
  medium.block_length = kTapeBlock;
  RequestRecord& rewind = run.send("REWIND", {kOpRewind, 0, 0, 0, 0, 0}, sim::DataDirection::None, 0);
  if (!rewind.ok()) {
    result.failure = "REWIND failed: " + scsi::SrbStatusName(rewind.srb_status);
    return;
  }
  const std::uint32_t per_request = std::max<std::uint32_t>(1, options.request_bytes / kTapeBlock);
  Sha256 whole;
  std::vector<std::uint8_t> expected;
  std::uint64_t position = 0;  // the record at the head: blocks and filemarks count alike
  const sim::Nanos start = run.machine().platform.clock.now();
  const auto real_start = std::chrono::steady_clock::now();
  for (bool end = false; !end && result.failure.empty();) {
    if (Interrupted(run)) break;
    std::unique_ptr<sim::Request> r;
    // The 0x01 is the Fixed bit: the three length bytes then count blocks, not bytes.
    const std::vector<std::uint8_t> cdb = {kOpRead6, 0x01, static_cast<std::uint8_t>(per_request >> 16),
                                           static_cast<std::uint8_t>(per_request >> 8),
                                           static_cast<std::uint8_t>(per_request), 0};
    ++medium.transfer_requests;
    RequestRecord& rec = run.send(fmt::format("READ(6) at block {} x {}", position, per_request), cdb,
                                  sim::DataDirection::In, per_request * kTapeBlock, &r, false);
    rec.lba = static_cast<std::uint32_t>(position);
    std::uint32_t got = per_request;
    bool filemark = false;
    if (!rec.ok()) {
      const auto sense = scsi::ParseSense(rec.sense);
      // The information field holds the blocks not read. With 128 asked for and a filemark after
      // 100 it is 28, so got becomes 100. Without the field the whole request counts as unread. A
      // residue above the request matches neither the filemark nor the end-of-data case, which
      // keeps the subtraction below from wrapping.
      const std::uint32_t residue = sense && sense->information ? *sense->information : per_request;
      if (sense && sense->filemark && residue <= per_request) {
        filemark = true;
      } else if (sense && sense->key == 0x8 && sense->asc == 0x00 && sense->ascq == 0x05 && residue <= per_request) {
        end = true;  // BLANK CHECK, end of data
      } else if (sense && sense->key == 0x5 && sense->asc == 0x20 && position == 0) {
        // The driver hands a packet device's READ(6) on as READ(10), which a tape drive does not
        // know: on this driver a tape offers INQUIRY, TEST UNIT READY and REWIND, not its blocks.
        rec.expected_condition = true;
        // This leaves result.failure empty, so the refusal by itself does not fail the job.
        result.notes.push_back("reading a tape's blocks is not offered: the driver sends READ(6) to a packet device "
                               "as READ(10), which the tape drive refuses (ILLEGAL REQUEST 20/00)");
        break;
      } else {
        ++medium.failed_requests;
        result.failure = fmt::format("READ(6) at block {} failed: {}{}", position, scsi::SrbStatusName(rec.srb_status),
                                     sense ? ", " + scsi::DescribeSense(*sense) : "");
        break;
      }
      rec.expected_condition = true;
      got = per_request - residue;
    }
    rec.blocks = got;
    const std::uint32_t bytes = got * kTapeBlock;
    // A filemark or the end of data can come with blocks before it, so a short read is still
    // hashed, compared and written out.
    whole.update(r->data(), bytes);
    medium.bytes_read += bytes;
    medium.blocks += got;
    Verify(oracle, position, got, r->data(), medium, expected);
    if (got && options.output && !options.output(r->data(), bytes)) {
      result.failure = "the output file could not be written";
      break;
    }
    position += got;
    medium.done_blocks += got;
    // The filemark takes up a position of its own: 100 blocks from position 0 and then a filemark
    // put the next read at 101, the number the oracle is asked for.
    if (filemark) {
      ++position;
      ++medium.filemarks;
    }
  }
  // Set only now, as the length is not known before the end; an interruption message on a tape
  // therefore gives no total.
  medium.range_blocks = medium.blocks;
  Finish(result, run.machine().platform.clock.now() - start,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count(), whole);
}

}  // namespace wrpsim
