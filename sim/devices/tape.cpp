// The ATAPI tape model and its command table.
#include "sim/devices/tape.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

using namespace scsi;
using namespace command;

namespace {
// Transfer length from CDB bytes 2-4, high byte first: 00 01 00 gives 256. Used by the commands
// whose count cannot be negative.
std::uint32_t count24(const Cdb& c) { return std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 8 | c[4]; }
// Copies bit 23 into the top byte, so a negative 24-bit count stays negative in 32 bits: FF FF FE
// becomes 0xFFFFFFFE, which is -2, while 00 00 02 stays 2.
std::int32_t signed24(const Cdb& c) {
  std::uint32_t v = count24(c);
  return (v & 0x800000) ? static_cast<std::int32_t>(v | 0xFF000000u) : static_cast<std::int32_t>(v);
}
// The information field carries the residue: the part of the requested count that was not done.
Sense with_info(Sense s, std::uint32_t residue) {
  s.information = residue;
  return s;
}
}  // namespace

DeviceTiming TapeConfig::default_timing() {
  DeviceTiming t;
  t.chunk_turnaround = 20 * kMicro;  // BSY between two chunks whose data is already in the buffer
  t.power_on = 50 * kMilli;
  t.reset = 1 * kMilli;
  t.command = 500 * kMicro;
  t.identify = 100 * kMicro;
  t.access = 0;
  t.per_sector = 2 * kMilli;         // about 250 KB/s streaming
  t.positioning = 2 * kSecond;       // rewind / space / locate of a minicartridge
  return t;
}

// LOAD UNLOAD needs a cartridge but not a loaded one: it checks for the cartridge itself.
const PacketCommand TapeDrive::kCommands[] = {
    {0x00, "TEST UNIT READY", kNeedsMedium, handler(&TapeDrive::test_unit_ready)},
    {0x01, "REWIND", kNeedsMedium, handler(&TapeDrive::rewind)},
    {0x08, "READ(6)", kNeedsMedium, handler(&TapeDrive::read6)},
    {0x0A, "WRITE(6)", kNeedsMedium, handler(&TapeDrive::write6)},
    {0x10, "WRITE FILEMARKS", kNeedsMedium, handler(&TapeDrive::write_filemarks)},
    {0x11, "SPACE", kNeedsMedium, handler(&TapeDrive::space)},
    {0x19, "ERASE", kNeedsMedium, handler(&TapeDrive::erase)},
    {0x1B, "LOAD UNLOAD", 0, handler(&TapeDrive::load_unload)},
    {0x2B, "LOCATE", kNeedsMedium, handler(&TapeDrive::locate)},
    {0x34, "READ POSITION", kNeedsMedium, handler(&TapeDrive::read_position)},
};

// Expands the contents list into one record per block or filemark. The default {100, -1, 50, -1}
// makes 152 records, with filemarks at indexes 100 and 151. An entry below zero adds a single
// filemark whatever its size, and 0 adds nothing. Blocks are stored without data, so a large
// cartridge costs little until it is written.
TapeDrive::TapeDrive(Clock& c, TapeConfig config) : AtapiDevice(c, 1, kCommands), config_(std::move(config)) {
  timing = config_.timing;
  power_on_attention_ = config_.power_on_unit_attention;
  present_ = config_.medium_present;
  for (int n : config_.contents) {
    if (n < 0) records_.push_back(TapeRecord{true, {}});
    for (int i = 0; i < n; ++i) records_.push_back(TapeRecord{});
  }
  build_identify();
  power_on();
}

void TapeDrive::build_identify() {
  build_packet_identify(config_.word0, config_.serial, config_.firmware, config_.model, config_.identify_words);
}

std::vector<std::uint8_t> TapeDrive::inquiry_data(unsigned) const {
  return standard_inquiry(0x01, config_.vendor, config_.product, config_.revision);  // sequential access
}

// DSC is derived from the clock on every read, so it comes back by itself once moving_until_ is
// reached; no event has to set it.
std::uint8_t TapeDrive::ready_bits() const { return positioning() ? ata::kDrdy : ata::kDrdy | ata::kDsc; }

// The new cartridge comes in loaded and at its beginning. Unit attention 28/00 (medium may have
// changed) tells the host that what it knew of the tape no longer holds.
void TapeDrive::insert_cartridge(std::vector<TapeRecord> records) {
  records_ = std::move(records);
  position_ = 0;
  present_ = loaded_ = true;
  set_unit_attention(0, 0x28, 0x00);
}

// loaded_ is left as it was: medium_not_ready tests present_ first, and insert_cartridge sets both
// again.
void TapeDrive::remove_cartridge() {
  present_ = false;
  records_.clear();
  position_ = 0;
}

// Time left until the medium stops; the positioning() test keeps the difference from going
// negative once the movement is over.
Nanos TapeDrive::settle_time() const { return positioning() ? moving_until_ - clock.now() : 0; }

// Fills `why` only when it returns true. A missing cartridge is tested before an unloaded one, so
// an empty drive reports 3A/00 (medium not present) whatever loaded_ says.
bool TapeDrive::medium_not_ready(Sense& why) const {
  if (!present_) why = Sense{kNotReady, 0x3A, 0x00};
  else if (!loaded_) why = Sense{kNotReady, 0x04, 0x02};  // a LOAD is needed
  else return false;
  return true;
}

// Callers set position_ first, so the new position counts at once and only the time is still to
// pass. The movement is timed from the end of the command: with the default timing, status comes
// after 500 us and DSC stays clear for 2 s more. A check condition moves the tape just as long as
// a good ending, and so does a command that leaves the position unchanged.
void TapeDrive::end_moving(std::optional<Sense> check) {
  moving_until_ = clock.now() + timing.command + timing.positioning;
  if (check) complete_check(*check, timing.command);
  else complete_good(timing.command);
}

void TapeDrive::rewind(const Cdb&) {
  position_ = 0;
  end_moving();
}

void TapeDrive::read6(const Cdb& cdb) {
  if (!(cdb[1] & 0x01)) {  // fixed-block mode only
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  const std::uint32_t want = count24(cdb);
  // Finds how many blocks can be read in one run: it stops at the requested count, at a filemark
  // or at the end of the records, whichever comes first.
  std::uint32_t n = 0;
  while (n < want && position_ + n < records_.size() && !records_[position_ + n].filemark) ++n;
  std::optional<Sense> ending;
  // Kept because position_ moves on before any data is sent; the fill callback still needs the
  // record the transfer began at.
  std::size_t first = position_;
  position_ += n;
  // A short read still delivers the n blocks found and puts the sense at the end of the transfer.
  // Reading 120 blocks from the start of the default tape sends 100, passes the filemark to
  // position 101 and reports a residue of 20. At end of data the position stays at
  // records_.size(), so a repeated read gets the same answer with no blocks.
  if (n < want) {
    if (position_ < records_.size()) {  // stopped at a filemark, which is passed
      ending = with_info(Sense{kNoSense, 0x00, 0x01}, want - n);
      ending->filemark = true;
      ++position_;
    } else {
      ending = with_info(Sense{kBlankCheck, 0x00, 0x05}, want - n);  // end of data
      ending->eom = true;
    }
  }
  DataIn in;
  in.length = n * kBlock;
  // May be asked for any byte range, not just whole blocks. Offset 700 with length 400 takes 324
  // bytes from byte 188 of the second block, then 76 from the start of the third. A record with
  // data must hold a full kBlock bytes, since the copy runs up to the block's end.
  in.fill = [this, first](std::uint32_t offset, std::uint32_t length, std::uint8_t* out) {
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint32_t pos = offset; pos < offset + length;) {
      std::uint32_t b = pos / kBlock, within = pos % kBlock;
      const TapeRecord& r = records_[first + b];
      if (r.data.empty()) stamp_block(first + b, kBlock, block.data());
      else block = r.data;
      std::uint32_t take = std::min(kBlock - within, offset + length - pos);
      out = std::copy_n(block.begin() + within, take, out);
      pos += take;
    }
    return true;
  };
  in.first_delay = timing.command;
  in.per_block = timing.per_sector;
  in.block_bytes = kBlock;
  in.ending = ending;
  send_data(std::move(in));
}

void TapeDrive::write6(const Cdb& cdb) {
  if (!(cdb[1] & 0x01)) {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  std::uint32_t n = count24(cdb);
  // The tape changes only once the data has arrived; until then the old records and the position
  // stand. Each block becomes a record of its own, and the writing time is charged after the
  // transfer, before the status.
  receive_data(n * kBlock, timing.command, [this, n](std::vector<std::uint8_t> data) {
    records_.resize(position_);  // writing ends the recorded data here
    for (std::uint32_t i = 0; i < n; ++i)
      records_.push_back(TapeRecord{false, std::vector<std::uint8_t>(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock)});
    position_ += n;
    complete_good(timing.per_sector * n);
  });
}

void TapeDrive::write_filemarks(const Cdb& cdb) {
  // As in write6, everything from the position on is dropped first, so the marks become the last
  // records and the position lands behind them.
  records_.resize(position_);
  for (std::uint32_t i = 0; i < count24(cdb); ++i) records_.push_back(TapeRecord{true, {}});
  position_ = records_.size();
  end_moving();
}

// Moves by blocks (code 0) or filemarks (code 1), backwards when the count is negative, or to end
// of data (code 3, count ignored). A count of 0 moves nothing but still ends as a positioning
// command.
void TapeDrive::space(const Cdb& cdb) {
  const unsigned code = cdb[1] & 0x07;
  std::int32_t count = signed24(cdb);
  if (code == 3) {  // end of data
    position_ = records_.size();
    end_moving();
    return;
  }
  if (code > 1) {
    complete_check(kIllegalRequest, 0x24, 0x00, timing.command);
    return;
  }
  const bool marks = code == 1;
  std::int32_t done = 0;
  std::optional<Sense> check;
  // Walks one record at a time and counts only the wanted kind. When spacing over marks, the
  // blocks between them are passed uncounted: one mark forward from 0 on the default tape ends at
  // 101. std::abs cannot overflow here, as the count has only 24 bits.
  while (done < std::abs(count)) {
    if (count > 0) {
      if (position_ >= records_.size()) {
        check = Sense{kBlankCheck, 0x00, 0x05};
        break;
      }
      bool fm = records_[position_++].filemark;
      if (marks ? fm : !fm) ++done;
      else if (!marks) {  // a filemark ends a block space, past the mark
        check = Sense{kNoSense, 0x00, 0x01};
        check->filemark = true;
        break;
      }
    } else {
      if (position_ == 0) {
        check = Sense{kNoSense, 0x00, 0x04};  // beginning of partition
        check->eom = true;
        break;
      }
      // Steps back before looking, because position_ names the next record. From 101 on the
      // default tape, one block back meets the mark at 100, stays at 100 with a residue of 1, and
      // a read from there meets the same mark again.
      bool fm = records_[--position_].filemark;
      if (marks ? fm : !fm) ++done;
      else if (!marks) {  // stops on the near side of the mark
        check = Sense{kNoSense, 0x00, 0x01};
        check->filemark = true;
        break;
      }
    }
  }
  // The residue is a magnitude, also for backward spacing: -5 stopped after 2 blocks reports 3.
  if (check) check->information = static_cast<std::uint32_t>(std::abs(count) - done);
  end_moving(check);
}

// The address in bytes 3-6 is an index into records_, so filemarks count as well as blocks. An
// address equal to the record count is valid and means end of data; beyond it the tape still moves
// to the end, but the command ends in a blank check.
void TapeDrive::locate(const Cdb& cdb) {
  std::uint32_t block = std::uint32_t{cdb[3]} << 24 | std::uint32_t{cdb[4]} << 16 | std::uint32_t{cdb[5]} << 8 | cdb[6];
  if (block > records_.size()) {
    position_ = records_.size();
    end_moving(Sense{kBlankCheck, 0x00, 0x05});
    return;
  }
  position_ = block;
  end_moving();
}

// Erases from the current position to the end; records before it stay.
void TapeDrive::erase(const Cdb&) {
  records_.resize(position_);
  end_moving();
}

void TapeDrive::load_unload(const Cdb& cdb) {
  if (!present_) {
    complete_check(kNotReady, 0x3A, 0x00, timing.command);
    return;
  }
  // Bit 0 asks for a load, otherwise the tape is unloaded; both rewind. After an unload, the
  // commands that need a medium report 04/02 until a load, which gets through because its table
  // entry has no such need.
  loaded_ = cdb[4] & 0x01;
  position_ = 0;
  end_moving();
}

void TapeDrive::read_position(const Cdb&) {
  std::vector<std::uint8_t> r(20, 0);
  if (position_ == 0) r[0] |= 0x80;  // beginning of partition
  // The first and last block location are both the position, since the model holds no blocks in a
  // buffer. Position 101 gives 00 00 00 65 in bytes 4-7 and again in 8-11.
  for (unsigned i = 0; i < 4; ++i) {
    r[4 + i] = static_cast<std::uint8_t>(position_ >> (24 - 8 * i));
    r[8 + i] = r[4 + i];
  }
  reply(std::move(r), 20, timing.command);
}

}  // namespace sim
