// Writing a range of a disk through the driver (WRITE(10)), reading it back (READ(10)) and
// comparing; and sending raw command blocks in sequence.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "session.h"
#include "sim/devices/ata_disk.h"
#include "tools/common/scsi_names.h"

namespace wrpsim {

namespace {

// The two commands share one block layout and differ in the operation code, which is why Read10Cdb
// builds the writes as well.
constexpr std::uint8_t kOpRead10 = 0x28, kOpWrite10 = 0x2A;

// A block of the generated pattern: its own address in readable text, so a block written to
// the wrong place, or a stale one, is seen in a dump.
void PatternBlock(std::uint64_t lba, std::uint32_t size, std::uint8_t* out) {
  // Ten digits hold the largest 32-bit address, so the text is 22 characters for each block this
  // job writes. A 512-byte block holds 23 whole copies and then the six letters "WRPSIM".
  const std::string text = fmt::format("WRPSIM LBA {:010} ", lba);
  for (std::uint32_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(text[i % text.size()]);
}

// The driver sees only the device's fault; why the disk's image file failed is said beside it.
std::string Failed(Runner& run, const char* what, std::uint32_t count, std::uint32_t lba, const RequestRecord& rec) {
  // Sense data is added when it can be parsed; otherwise the message ends with the request status.
  const auto sense = scsi::ParseSense(rec.sense);
  std::string text = fmt::format("{} of {} at LBA {} failed: {}{}", what, Count(count, "block"), lba,
                                 scsi::SrbStatusName(rec.srb_status), sense ? ", " + scsi::DescribeSense(*sense) : "");
  if (auto* disk = run.machine().card.device_as<sim::AtaDisk>(); disk && disk->image()) {
    if (const std::string why = disk->image()->failure(); !why.empty()) text += ": " + why;
  }
  return text;
}

}  // namespace

// Works one request at a time: write, read the same range back, compare. A failed command ends the
// job, while a mismatch is counted and the job goes on, so the result tells how many blocks
// differ. The medium's block length and block count must be filled in beforehand, and the block
// length must not be zero because it is used as a divisor.
void WriteBlocks(Runner& run) {
  const JobOptions& options = run.options();
  JobResult& result = run.result();
  MediumInfo& medium = result.medium;
  const std::uint32_t block = medium.block_length;
  if (!options.write_data.empty() && options.write_data.size() % block != 0) {
    result.failure = fmt::format("the data to write is {} bytes, not a whole number of the medium's {}-byte blocks",
                                 options.write_data.size(), block);
    result.bad_argument = true;
    return;
  }
  const std::uint64_t first = options.lba.value_or(0);
  // Supplied data decides the length and options.count is then ignored: 1536 bytes on 512-byte
  // blocks make 3 blocks. Without data, the count option says how many pattern blocks to write.
  const std::uint64_t count = options.write_data.empty() ? options.count.value_or(0) : options.write_data.size() / block;
  // Checked before the first command goes out, so a refused range leaves the disk unchanged. An
  // empty range is refused as well.
  if (count == 0 || first + count > medium.blocks) {
    result.failure = RangeOffTheMedium(first, count, medium.blocks);
    result.bad_argument = true;
    return;
  }
  medium.first_lba = static_cast<std::uint32_t>(first);
  medium.range_blocks = count;
  // The 10-byte commands carry a 16-bit block count, hence the upper limit. A request size below
  // one block divides to 0 and is raised to 1, without which the loop would never advance. For
  // example, 65536 bytes on 512-byte blocks give 128 per request.
  const std::uint32_t per_request = std::clamp<std::uint32_t>(options.request_bytes / block, 1, 0xFFFF);
  Sha256 whole;
  ProgressBar bar(options.progress, "Writing");
  const sim::Nanos start = run.machine().platform.clock.now();
  const auto real_start = std::chrono::steady_clock::now();
  auto real_elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count(); };
  std::vector<std::uint8_t> data;
  for (std::uint64_t done = 0; done < count && result.failure.empty();) {
    if (Interrupted(run)) break;
    // The last request takes what is left: 300 blocks at 128 per request go out as 128, 128 and
    // 44.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, count - done));
    const auto lba = static_cast<std::uint32_t>(first + done);
    const std::uint32_t bytes = n * block;
    if (options.write_data.empty()) {
      data.resize(bytes);
      for (std::uint32_t b = 0; b < n; ++b) PatternBlock(lba + b, block, data.data() + std::size_t{b} * block);
    } else {
      data.assign(options.write_data.begin() + static_cast<std::ptrdiff_t>(done * block),
                  options.write_data.begin() + static_cast<std::ptrdiff_t>(done * block + bytes));
    }
    // Counted before sending, so failed requests are part of the total; the read below does the
    // same.
    ++medium.transfer_requests;
    RequestRecord& w = run.send(fmt::format("WRITE(10) LBA {} x {}", lba, n), Read10Cdb(kOpWrite10, lba, n),
                                sim::DataDirection::Out, bytes, nullptr, false, &data);
    w.lba = lba;
    w.blocks = n;
    if (!w.ok()) {
      ++medium.failed_requests;
      result.failure = Failed(run, "WRITE(10)", n, lba, w);
      break;
    }
    // The hash covers the data of writes that succeeded, taken from the buffer sent and not from
    // what was read back.
    whole.update(data.data(), bytes);
    medium.bytes_written += bytes;
    run.settle(w);
    // Read it back through the driver: what the disk holds now must be what was written.
    std::unique_ptr<sim::Request> r;
    ++medium.transfer_requests;
    RequestRecord& back = run.send(fmt::format("READ(10) LBA {} x {}", lba, n), Read10Cdb(kOpRead10, lba, n),
                                   sim::DataDirection::In, bytes, &r, false);
    back.lba = lba;
    back.blocks = n;
    if (!back.ok()) {
      ++medium.failed_requests;
      result.failure = Failed(run, "READ(10) after the write", n, lba, back);
      break;
    }
    medium.bytes_read += bytes;
    // Compared block by block, not as one buffer, so that each differing block is counted and the
    // first can be named by its address.
    for (std::uint32_t b = 0; b < n; ++b) {
      const std::size_t at = std::size_t{b} * block;
      if (!std::equal(r->data() + at, r->data() + at + block, data.data() + at)) {
        ++medium.mismatched_blocks;
        if (!medium.first_mismatch) medium.first_mismatch = lba + b;
      }
    }
    medium.bytes_verified += bytes;
    run.settle(back);
    // Advances after both the write and the read back have succeeded. If the read fails,
    // bytes_written already includes this request but done_blocks does not.
    done += n;
    medium.done_blocks = done;
    bar.show(done * block, count * block, real_elapsed());
  }
  // Reached after a break too, so an interrupted or failed job still reports the hash and times of
  // the part it did.
  medium.sha256 = whole.hex();
  medium.virtual_ns = run.machine().platform.clock.now() - start;
  medium.real_seconds = real_elapsed();
  // An earlier failure keeps its message; mismatches become the failure only when nothing else was
  // reported. A nonzero count implies first_mismatch is set, so the dereference holds.
  if (result.failure.empty() && medium.mismatched_blocks != 0) {
    result.failure = fmt::format("{} read back differ from what was written, the first at LBA {}",
                                 Count(medium.mismatched_blocks, "block"), *medium.first_mismatch);
  }
}

// Sends the whole list in order even when a command fails, and sums up the failures at the end. A
// command without a name must have at least one byte in its block, because the name is then taken
// from the operation code.
void SendCommands(Runner& run) {
  JobResult& result = run.result();
  unsigned failed = 0;
  std::string first_failure;
  for (const CommandSpec& c : run.options().commands) {
    const std::string name = c.name.empty() ? OperationName(c.cdb[0]) : c.name;
    // For outgoing data the length is that of the supplied bytes; otherwise it is the requested
    // input length.
    const std::uint32_t length =
        c.direction == sim::DataDirection::Out ? static_cast<std::uint32_t>(c.data_out.size()) : c.data_in_length;
    std::unique_ptr<sim::Request> r;
    RequestRecord& rec = run.send(name, c.cdb, c.direction, length, &r, true, &c.data_out);
    if (c.direction == sim::DataDirection::In) {
      std::vector<std::uint8_t> bytes = r->data_bytes();
      // Keeps only what was transferred: 36 bytes arriving in a 255-byte buffer leave 36. The
      // minimum stops resize from padding with zeros if the reported count exceeds the buffer.
      bytes.resize(std::min<std::size_t>(bytes.size(), rec.transferred));
      rec.data = std::move(bytes);
    }
    // A command whose record is marked as an expected condition does not count as failed, even
    // though its status is not good.
    if (!rec.ok() && !rec.expected_condition) {
      // True for the first failure only, so later ones raise the count but leave the recorded text
      // alone.
      if (!failed++) {
        const auto sense = scsi::ParseSense(rec.sense);
        first_failure = fmt::format("{}: {}{}", name, scsi::SrbStatusName(rec.srb_status), sense ? ", " + scsi::DescribeSense(*sense) : "");
      }
    }
  }
  if (failed) {
    result.failure = fmt::format("{} of {} did not succeed; the first: {}", failed,
                                 Count(run.options().commands.size(), "command"), first_failure);
  }
}

}  // namespace wrpsim
