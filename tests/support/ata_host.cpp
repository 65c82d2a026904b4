/*
 * Commands run as polled loops: issue loads the task file, wait_not_busy moves the virtual clock
 * while it polls Alternate Status, and a Status read then acknowledges the interrupt and shows by
 * DRQ whether another block is due. The interrupt count runs on across commands, so a result holds
 * the difference from a snapshot taken before issue. The packet path adds a phase for the command
 * bytes and lets the device set the size of its chunks.
 */
#include "support/ata_host.h"

namespace test {

namespace reg = sim::task_file;

namespace {
constexpr unsigned kMaxBlocks = 4096;  // more blocks than any command here moves
}  // namespace

AtaHost::AtaHost(sim::Clock& c, sim::TaskFileDevice& d) : clock(c), dev(d) {
  // The callback holds this object's address, so the host must stay in place for as long as the
  // device can change INTRQ. Only a low to high change counts; a repeated high level adds nothing.
  dev.intrq_changed = [this](bool level) {
    if (level && !line) ++interrupts;
    line = level;
  };
}

bool AtaHost::wait_not_busy(sim::Nanos limit) {
  const sim::Nanos until = clock.now() + limit;
  while (alt_status() & 0x80) {
    // An event due exactly at the limit still runs. With a limit of 10 s and the next event due 12
    // s from now, the clock moves just the 10 s and BSY gets one last look.
    if (!clock.has_events() || clock.next_event_time() > until) {
      if (clock.now() < until) clock.advance(until - clock.now());
      return !(alt_status() & 0x80);
    }
    clock.run_next_event();
  }
  return true;
}

std::vector<std::uint8_t> AtaHost::read_data(std::size_t bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes + 1);
  for (std::size_t i = 0; i < bytes; i += 2) {
    std::uint16_t w = dev.read_data();
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    // Data moves in words, low byte first: an odd count of 5 reads three words and drops the last
    // high byte.
    if (i + 1 < bytes) out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}

void AtaHost::write_data(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint16_t hi = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    dev.write_data(static_cast<std::uint16_t>(bytes[i] | hi << 8));
  }
}

void AtaHost::issue(std::uint8_t command, const Regs& r) {
  // Drive/Head goes first because it selects the device the other registers are meant for, and the
  // command last because writing it starts execution with whatever the registers hold.
  write(reg::kDriveHead, r.drive_head);
  write(reg::kFeatures, r.features);
  write(reg::kSectorCount, r.count);
  write(reg::kSectorNumber, r.sector);
  write(reg::kCylinderLow, r.cyl_low);
  write(reg::kCylinderHigh, r.cyl_high);
  write(reg::kCommand, command);
}

AtaHost::Result AtaHost::ata_in(std::uint8_t command, const Regs& r, std::size_t block_bytes) {
  Result res;
  unsigned before = interrupts;
  issue(command, r);
  for (;;) {
    if (!wait_not_busy()) {
      res.timed_out = true;
      break;
    }
    std::uint8_t st = status();  // acknowledges the block's interrupt, as a handler would
    if (!(st & 0x08)) break;
    if (res.blocks == kMaxBlocks) {  // DRQ that never lets go
      res.timed_out = true;
      break;
    }
    auto block = read_data(block_bytes);
    res.data.insert(res.data.end(), block.begin(), block.end());
    ++res.blocks;
  }
  res.status = status();
  res.error = error();
  res.interrupts = interrupts - before;
  return res;
}

AtaHost::Result AtaHost::ata_out(std::uint8_t command, const Regs& r, const std::vector<std::uint8_t>& data,
                                 std::size_t block_bytes) {
  Result res;
  unsigned before = interrupts;
  issue(command, r);
  std::size_t at = 0;
  for (;;) {
    if (!wait_not_busy()) {
      res.timed_out = true;
      break;
    }
    std::uint8_t st = status();
    if (!(st & 0x08)) break;
    if (res.blocks == kMaxBlocks) {
      res.timed_out = true;
      break;
    }
    std::vector<std::uint8_t> block(block_bytes, 0);
    // The device decides how many blocks it takes, and missing data goes out as zeros: 700 bytes
    // in blocks of 512 give a second block of 188 data bytes and 324 zeros.
    for (std::size_t i = 0; i < block_bytes && at + i < data.size(); ++i) block[i] = data[at + i];
    at += block_bytes;
    write_data(block);
    ++res.blocks;
  }
  res.status = status();
  res.error = error();
  res.interrupts = interrupts - before;
  return res;
}

// Zero-length blocks move no words, so a device that holds DRQ here runs into the block cap and is
// reported as timed out.
AtaHost::Result AtaHost::ata_none(std::uint8_t command, const Regs& r) { return ata_in(command, r, 0); }

AtaHost::PacketResult AtaHost::packet(const Cdb& cdb, std::uint16_t limit, const std::vector<std::uint8_t>& out) {
  PacketResult res;
  unsigned before = interrupts;
  issue(0xA0, Regs{0, 0, 0, static_cast<std::uint8_t>(limit & 0xFF), static_cast<std::uint8_t>(limit >> 8), 0xA0});
  if (!wait_not_busy()) {
    res.timed_out = true;
    return res;
  }
  res.packet_interrupt = interrupts != before;
  res.packet_reason = read(reg::kInterruptReason);
  if (!(alt_status() & 0x08)) {  // refused before the packet
    res.status = status();
    res.error = error();
    res.interrupts = interrupts - before;
    return res;
  }
  // Until this read the checks used Alternate Status, which leaves INTRQ pending. A line still
  // high would hide the next rising edge from the count.
  status();  // acknowledges the packet interrupt, if any
  write_data(std::vector<std::uint8_t>(cdb.begin(), cdb.end()));
  std::size_t at = 0;
  for (;;) {
    if (!wait_not_busy(60 * sim::kSecond)) {
      res.timed_out = true;
      break;
    }
    std::uint8_t st = status();
    std::uint8_t reason = read(reg::kInterruptReason);
    res.reasons.push_back(reason);
    if (!(st & 0x08)) {
      res.status = st;
      res.error = error();
      break;
    }
    if (res.chunks.size() == kMaxBlocks) {
      res.timed_out = true;
      break;
    }
    // The device's own count rules here, not the limit passed in: high 0x08 and low 0x00 make a
    // chunk of 2048 bytes.
    std::uint16_t count = static_cast<std::uint16_t>(read(reg::kCylinderHigh) << 8 | read(reg::kCylinderLow));
    res.chunks.push_back(count);
    if (reason & 0x02) {
      auto chunk = read_data(count);
      res.data.insert(res.data.end(), chunk.begin(), chunk.end());
    } else {
      std::vector<std::uint8_t> chunk(count, 0);
      for (std::size_t i = 0; i < count && at + i < out.size(); ++i) chunk[i] = out[at + i];
      at += count;
      write_data(chunk);
    }
    if (count == 0) {  // nothing to move by the count: the host gives up on the chunk
      res.status = alt_status();
      res.error = error();
      break;
    }
  }
  res.interrupts = interrupts - before;
  return res;
}

std::array<std::uint8_t, 3> AtaHost::request_sense() {
  auto r = packet(Cdb{0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}, 18);
  // Fixed-format sense has ASC and ASCQ in bytes 12 and 13, hence at least 14 bytes. The key is
  // masked to four bits, so 0xFF cannot be a real one.
  if (r.data.size() < 14) return {0xFF, 0xFF, 0xFF};
  return {static_cast<std::uint8_t>(r.data[2] & 0x0F), r.data[12], r.data[13]};
}

}  // namespace test
