// The ATA disk model and its command table.
#include "sim/devices/ata_disk.h"

#include <algorithm>

namespace sim {

using namespace ata;
using namespace command;

namespace {
constexpr std::uint32_t kSector = 512;
// The handlers shared with the single-sector commands compare last_command() with these to choose
// the block size.
constexpr std::uint8_t kReadMultiple = 0xC4, kWriteMultiple = 0xC5;
}  // namespace

// Fields not set here stay at zero. At 100 us per 512-byte sector the medium delivers 5.12 MB/s.
DeviceTiming AtaDiskConfig::default_timing() {
  DeviceTiming t;
  t.power_on = 400 * kMilli;  // spin-up of a small PC Card disk
  t.reset = 5 * kMilli;
  t.command = 20 * kMicro;
  t.identify = 100 * kMicro;
  t.access = 15 * kMilli;     // average seek plus half a rotation
  t.per_sector = 100 * kMicro;  // about 5 MB/s off the medium
  t.format = 2 * kSecond;
  t.eject = 500 * kMilli;
  return t;
}

// The flags are tested in execute() before the handler runs, so handlers need not repeat those
// tests. An opcode missing here is aborted by the core.
const AtaDisk::Command AtaDisk::kCommands[] = {
    {0x10, "RECALIBRATE", 0, &AtaDisk::no_data_success},
    {0x20, "READ SECTORS", kNeedsMedium, &AtaDisk::read_sectors},
    {0x21, "READ SECTORS (no retry)", kNeedsMedium, &AtaDisk::read_sectors},
    {0x30, "WRITE SECTORS", kNeedsMedium | kWrites, &AtaDisk::write_sectors},
    {0x31, "WRITE SECTORS (no retry)", kNeedsMedium | kWrites, &AtaDisk::write_sectors},
    {0x40, "READ VERIFY SECTORS", kNeedsMedium, &AtaDisk::verify_sectors},
    {0x41, "READ VERIFY SECTORS (no retry)", kNeedsMedium, &AtaDisk::verify_sectors},
    {0x70, "SEEK", 0, &AtaDisk::no_data_success},
    {0x91, "INITIALIZE DEVICE PARAMETERS", 0, &AtaDisk::initialize_parameters},
    {0xC2, "vendor FORMAT", kRemovableOnly | kNeedsMedium | kWrites, &AtaDisk::vendor_format},
    {0xC4, "READ MULTIPLE", kNeedsMedium, &AtaDisk::read_sectors},
    {0xC5, "WRITE MULTIPLE", kNeedsMedium | kWrites, &AtaDisk::write_sectors},
    {0xC6, "SET MULTIPLE MODE", 0, &AtaDisk::set_multiple},
    {0xDA, "GET MEDIA STATUS", kRemovableOnly, &AtaDisk::get_media_status},
    {0xDE, "MEDIA LOCK", kRemovableOnly | kNeedsMedium, &AtaDisk::media_lock},
    {0xDF, "MEDIA UNLOCK", kRemovableOnly, &AtaDisk::media_unlock},
    {0xE0, "STANDBY IMMEDIATE", 0, &AtaDisk::no_data_success},
    {0xE1, "IDLE IMMEDIATE", 0, &AtaDisk::no_data_success},
    {0xE5, "CHECK POWER MODE", 0, &AtaDisk::check_power_mode},
    {0xEC, "IDENTIFY DEVICE", 0, &AtaDisk::identify_device},
    {0xED, "MEDIA EJECT", kRemovableOnly, &AtaDisk::media_eject},
    {0xEF, "SET FEATURES", 0, &AtaDisk::set_features},
};

// The body and later initializers read config_, because the parameter has been moved from. The
// fallback image needs capacity(), so config_ must be set first. power_on() only schedules the end
// of the sequence, so on_reset() runs from the clock, not from this constructor.
AtaDisk::AtaDisk(Clock& c, AtaDiskConfig config, std::shared_ptr<BlockImage> image)
    : AtaDevice(c, false), config_(std::move(config)), image_(std::move(image)),
      cur_heads_(config_.heads), cur_sectors_(config_.sectors) {
  timing = config_.timing;
  if (!image_) image_ = std::make_shared<StampedImage>(capacity(), kSector);
  build_identify();
  power_on();
}

// An explicit capacity overrides the geometry. The first factor is widened so that the product is
// computed in 64 bits.
std::uint64_t AtaDisk::capacity() const {
  if (config_.capacity) return config_.capacity;
  return std::uint64_t{config_.cylinders} * config_.heads * config_.sectors;
}

// Spreads the same capacity over the translation the host chose. With 128000 blocks, 4 heads and
// 32 sectors give 1000 cylinders, and 8 heads give 500. A remainder is dropped, so those last
// blocks have no cylinder address. The cap keeps the result within one identification word.
std::uint16_t AtaDisk::current_cylinders() const {
  if (cur_heads_ == config_.heads && cur_sectors_ == config_.sectors) return config_.cylinders;
  std::uint64_t c = capacity() / (std::uint64_t{cur_heads_} * cur_sectors_);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(c, 0xFFFF));
}

// Called again for each accepted IDENTIFY, because words 54-59 follow the current translation and
// multiple setting.
void AtaDisk::build_identify() {
  auto& w = identify.words;
  w.fill(0);
  w[0] = config_.removable ? 0x0080 : 0x0040;
  w[1] = config_.cylinders;
  w[3] = config_.heads;
  w[6] = config_.sectors;
  identify.set_string(10, 10, config_.serial);
  identify.set_firmware(config_.firmware);
  identify.set_model(config_.model);
  w[47] = config_.max_multiple ? static_cast<std::uint16_t>(0x8000 | config_.max_multiple) : 0;
  w[49] = config_.lba ? 0x0200 : 0x0000;
  w[51] = 0x0200;  // PIO timing mode 2
  w[53] = 0x0003;  // words 54-58 and 64-70 valid
  std::uint32_t current = std::uint32_t{current_cylinders()} * cur_heads_ * cur_sectors_;
  w[54] = current_cylinders();
  w[55] = cur_heads_;
  w[56] = cur_sectors_;
  // The low half comes first: 128000 (0x1F400) is stored as 0xF400, 0x0001.
  w[57] = static_cast<std::uint16_t>(current & 0xFFFF);
  w[58] = static_cast<std::uint16_t>(current >> 16);
  w[59] = multiple_ ? static_cast<std::uint16_t>(0x0100 | multiple_) : 0;
  if (config_.lba) {
    // LBA addresses have 28 bits, so a larger capacity is reported as the highest value they hold.
    std::uint64_t total = std::min<std::uint64_t>(capacity(), 0x0FFFFFFF);
    w[60] = static_cast<std::uint16_t>(total & 0xFFFF);
    w[61] = static_cast<std::uint16_t>(total >> 16);
  }
  w[64] = 0x0003;  // PIO modes 3 and 4
  w[80] = 0x001E;  // ATA-1 to ATA-4
  // Applied last so that configured words override the computed ones. Indexes beyond the block are
  // ignored.
  for (auto [word, value] : config_.identify_words)
    if (word < w.size()) w[word] = value;
}

// Returning true means a later event will end the command; false leaves the abort to the core. The
// medium is checked only on removable drives. That check can clear the medium-changed flag, so it
// must run once per command.
bool AtaDisk::execute(std::uint8_t command) {
  const Command* entry = find_command(std::span{kCommands}, command);
  if (!entry) return false;
  if (entry->has(kRemovableOnly) && !config_.removable) return false;
  if (entry->has(kNeedsMedium) && config_.removable) {
    if (std::uint8_t e = medium_error_for_access(entry->has(kWrites))) {
      busy_then(timing.command, [this, e] { finish(e); });
      return true;
    }
  }
  (this->*entry->run)();
  return true;
}

// The configured translation returns only at power-on. Multiple mode is also dropped by other
// resets if the configuration says so.
void AtaDisk::on_reset(bool power_on) {
  if (power_on) {  // software reset keeps the translation
    cur_heads_ = config_.heads;
    cur_sectors_ = config_.sectors;
  }
  if (power_on || config_.reset_reverts_multiple) multiple_ = 0;
}

// The order decides which error the host sees: no medium, then a change, then write protection. A
// change is reported once: after an insert the first READ SECTORS fails with kMc and a repeat goes
// ahead.
std::uint8_t AtaDisk::medium_error_for_access(bool write) {
  if (!image_) return kNm;
  if (medium_changed_) {
    medium_changed_ = false;
    return kMc;
  }
  if (write && config_.write_protected) return kWp;
  return 0;
}

// The lock and any eject request belong to the medium that leaves, so they do not carry over to
// the next one.
void AtaDisk::eject_medium() {
  image_.reset();
  locked_ = false;
  change_requested_ = false;
}

// Replacing a medium without an eject in between is flagged as a change too.
void AtaDisk::insert_medium(std::shared_ptr<BlockImage> image) {
  image_ = std::move(image);
  medium_changed_ = true;
}

// Turns the address registers into a block number. `error` is set whenever the result is empty and
// left alone otherwise, so callers can test `error` before they dereference. An LBA is not checked
// against the capacity here; the transfer and verify code checks it.
std::optional<std::uint64_t> AtaDisk::start_block(std::uint8_t& error) const {
  if (drive_head_ & kLba) {
    if (!config_.lba) {
      error = kAbrt;
      return std::nullopt;
    }
    return std::uint64_t{drive_head_ & 0x0Fu} << 24 | std::uint64_t{cylinder_high_} << 16 |
           std::uint64_t{cylinder_low_} << 8 | sector_number_;
  }
  std::uint32_t cylinder = std::uint32_t{cylinder_high_} << 8 | cylinder_low_;
  std::uint32_t head = drive_head_ & 0x0F;
  // Sectors count from 1, heads and cylinders from 0.
  if (sector_number_ == 0 || sector_number_ > cur_sectors_ || head >= cur_heads_ || cylinder >= current_cylinders()) {
    error = kIdnf;
    return std::nullopt;
  }
  // With 4 heads and 32 sectors, cylinder 2, head 1, sector 5 is (2 * 4 + 1) * 32 + 4 = block 292.
  return (std::uint64_t{cylinder} * cur_heads_ + head) * cur_sectors_ + (sector_number_ - 1u);
}

// The inverse of start_block(), in the same addressing mode: block 292 with 4 heads and 32 sectors
// gives cylinder 2, head 1, sector 5. The upper half of drive_head_ is kept, so the mode and
// device selection do not change.
void AtaDisk::put_address(std::uint64_t block) {
  if (drive_head_ & kLba) {
    sector_number_ = static_cast<std::uint8_t>(block);
    cylinder_low_ = static_cast<std::uint8_t>(block >> 8);
    cylinder_high_ = static_cast<std::uint8_t>(block >> 16);
    drive_head_ = static_cast<std::uint8_t>((drive_head_ & 0xF0) | ((block >> 24) & 0x0F));
    return;
  }
  std::uint64_t per_cylinder = std::uint64_t{cur_heads_} * cur_sectors_;
  std::uint64_t cylinder = block / per_cylinder;
  sector_number_ = static_cast<std::uint8_t>(block % cur_sectors_ + 1);
  cylinder_low_ = static_cast<std::uint8_t>(cylinder);
  cylinder_high_ = static_cast<std::uint8_t>(cylinder >> 8);
  drive_head_ = static_cast<std::uint8_t>((drive_head_ & 0xF0) | ((block / cur_sectors_) % cur_heads_));
}

// head_at_ is the block after the last one reached, so a command that continues there pays no
// access time.
Nanos AtaDisk::access_time(std::uint64_t block) const { return block == head_at_ ? 0 : timing.access; }

// Waits until the medium has streamed every sector before `end`. With 100 us per sector, a block
// ending 3 sectors into the stream is ready 300 us after stream_start_. If the host took longer
// than that over earlier blocks, only the turnaround remains. Comparing before subtracting keeps
// the wait from going below zero.
Nanos AtaDisk::block_wait(std::uint64_t end) const {
  Nanos ready = stream_start_ + timing.per_sector * (end - stream_first_);
  constexpr Nanos kTurnaround = 20 * kMicro;  // BSY between blocks already in the buffer
  return std::max(ready > clock.now() ? ready - clock.now() : 0, kTurnaround);
}

void AtaDisk::identify_device() {
  if (active_.refused) {
    busy_then(timing.command, [this] { abort_command(); });
    return;
  }
  build_identify();
  // The interrupt comes with the data block, so finish() raises no second one after the host has
  // read it.
  busy_then(timing.identify, [this] { offer_data(identify.bytes(), true, [this] { finish(0, false); }); });
}

void AtaDisk::initialize_parameters() {
  // The register holds the highest head number: 0x0F means 16 heads.
  std::uint16_t heads = static_cast<std::uint16_t>((drive_head_ & 0x0F) + 1);
  std::uint16_t sectors = sector_count_;
  bool refused = active_.refused || sectors == 0 ||
                 std::find(config_.refused_geometries.begin(), config_.refused_geometries.end(),
                           std::pair{heads, sectors}) != config_.refused_geometries.end();
  // The translation changes only when the command succeeds; a refused one leaves the old values in
  // force. Zero sectors are refused, which also keeps the address divisions valid.
  busy_then(timing.command, [this, refused, heads, sectors] {
    if (refused) {
      abort_command();
      return;
    }
    cur_heads_ = heads;
    cur_sectors_ = sectors;
    finish();
  });
}

void AtaDisk::set_multiple() {
  unsigned n = sector_count_;
  // A power of two shares no bits with the number below it: 8 & 7 is 0, but 6 & 5 is 4, so 6 is
  // refused.
  bool power_of_two = n != 0 && (n & (n - 1)) == 0;
  bool ok = !active_.refused && config_.max_multiple != 0 && (n == 0 || (power_of_two && n <= config_.max_multiple));
  busy_then(timing.command, [this, ok, n] {
    if (!ok) {
      abort_command();
      return;
    }
    multiple_ = static_cast<std::uint8_t>(n);  // 0 turns multiple mode off
    finish();
  });
}

void AtaDisk::read_sectors() {
  std::uint8_t error = 0;
  auto start = start_block(error);
  bool multiple = last_command() == kReadMultiple;
  // Without a block size set by SET MULTIPLE MODE the command is aborted, and this replaces any
  // address error.
  if (multiple && multiple_ == 0) error = kAbrt;
  if (error) {
    busy_then(timing.command, [this, error] { finish(error); });
    return;
  }
  transfer_per_ = multiple ? multiple_ : 1u;
  transfer_left_ = count();
  // `start` holds a value here, because an empty one would have set `error`.
  transfer_block_ = *start;
  // The medium streams the sectors into the drive's buffer from here on while the host reads
  // earlier blocks; a block is offered once all its sectors are in.
  stream_start_ = clock.now() + timing.command + access_time(*start);
  stream_first_ = *start;
  // The last block may be short: 10 sectors at 4 per block go as 4, 4 and 2.
  busy_then(block_wait(transfer_block_ + std::min(transfer_per_, transfer_left_)), [this] { read_next(); });
}

// The DRQ block at transfer_block_: its sectors read with one call where the medium allows, up to
// the first that is outside the medium or bad (the block's first bad sector ends the command).
void AtaDisk::read_next() {
  const std::uint64_t block = transfer_block_;
  const unsigned n = std::min(transfer_per_, transfer_left_);
  std::vector<std::uint8_t> data = spare_buffer(std::size_t{n} * kSector);
  unsigned good = 0;
  std::uint8_t error = 0;
  // Counts the sectors before the first one out of range or listed as bad. With a block of 8 at
  // 100 and block 103 bad, `good` ends at 3 and the error is kUnc.
  for (; good < n; ++good) {
    const std::uint64_t b = block + good;
    if (!image_ || b >= image_->block_count()) {
      error = kIdnf;
      break;
    }
    if (!config_.bad_blocks.empty() && config_.bad_blocks.count(b)) {
      error = kUnc;
      break;
    }
  }
  // `good` is above zero only if the loop saw an image, so image_ is not null here. The sectors
  // before a listed bad one are still read, since one of them may fail earlier.
  if (good && !image_->read_blocks(block, good, data.data())) {
    // One of them failed: read them one by one to find the first that does.
    for (unsigned i = 0; i < good; ++i) {
      if (!image_->read(block + i, data.data() + std::size_t{i} * kSector)) {
        good = i;
        error = kUnc;
        break;
      }
    }
  }
  // The registers name the failing sector. The good sectors before it in this block are not
  // offered to the host; blocks already delivered stand.
  if (error) {
    put_address(block + good);
    head_at_ = block + good;
    finish(error);
    return;
  }
  // The registers name the last sector of the block while the host reads it, and head_at_ moves
  // one past it.
  put_address(block + n - 1);
  head_at_ = block + n;
  offer_data(std::move(data), true, [this] {
    // The transfer members have not changed since the block was offered, so this gives the same
    // size again.
    const unsigned n = std::min(transfer_per_, transfer_left_);
    if (transfer_left_ == n) {
      sector_count_ = 0;
      finish(0, false);  // the last block is followed by no interrupt
      return;
    }
    transfer_block_ += n;
    transfer_left_ -= n;
    sector_count_ = static_cast<std::uint8_t>(transfer_left_);
    busy_then(block_wait(transfer_block_ + std::min(transfer_per_, transfer_left_)), [this] { read_next(); });
  });
}

void AtaDisk::write_sectors() {
  std::uint8_t error = 0;
  auto start = start_block(error);
  bool multiple = last_command() == kWriteMultiple;
  if (multiple && multiple_ == 0) error = kAbrt;
  if (error) {
    busy_then(timing.command, [this, error] { finish(error); });
    return;
  }
  transfer_per_ = multiple ? multiple_ : 1u;
  transfer_left_ = count();
  transfer_block_ = *start;
  // The first block is requested after the command time alone. The medium's access time is charged
  // later, once its data has arrived.
  busy_then(timing.command, [this] { write_next(true); });
}

// DRQ for the block at transfer_block_; its sectors are written with one call where the medium
// allows, else one by one up to the first that fails.
void AtaDisk::write_next(bool first) {
  const std::uint64_t block = transfer_block_;
  const unsigned n = std::min(transfer_per_, transfer_left_);
  // The whole block is checked before DRQ, so no part of a block that crosses the end is written.
  // With 1000 blocks, 8 sectors at 996 fail with address 1000, the first sector outside.
  if (!image_ || block + n > image_->block_count()) {
    put_address(image_ && block < image_->block_count() ? image_->block_count() : block);
    finish(kIdnf);
    return;
  }
  // The first block is requested without an interrupt; later ones raise it to tell the host that
  // the previous block is done.
  request_data(std::size_t{n} * kSector, !first, [this, first](const std::vector<std::uint8_t>& data) {
    const std::uint64_t block = transfer_block_;
    const unsigned n = std::min(transfer_per_, transfer_left_);
    // The data reaches the image before the BSY time below, so a reset during that time does not
    // undo the write.
    if (!image_ || !image_->write_blocks(block, n, data.data())) {
      // Not all at once (or the medium has gone): one by one, to find the first that fails.
      for (unsigned i = 0; i < n; ++i) {
        if (!image_ || !image_->write(block + i, data.data() + std::size_t{i} * kSector)) {
          put_address(block + i);
          // A read-only medium refuses the command; a writable one that failed to take the data
          // (its file's device full, an I/O error) is a device fault, the drive's write fault.
          if (image_ && image_->writable()) {
            finish_with_device_fault();
          } else {
            finish(kAbrt);
          }
          return;
        }
      }
    }
    put_address(block + n - 1);
    // Computed before head_at_ moves, because access_time() compares against the old position.
    // Only the first block pays for access.
    Nanos t = (first ? access_time(block) : 0) + timing.per_sector * n;
    head_at_ = block + n;
    sector_count_ = static_cast<std::uint8_t>(transfer_left_ - n);
    busy_then(t, [this] {
      const unsigned n = std::min(transfer_per_, transfer_left_);
      if (transfer_left_ == n) {
        // Unlike a read, a write ends with an interrupt, raised once the last block's medium time
        // has passed.
        finish();
        return;
      }
      transfer_block_ += n;
      transfer_left_ -= n;
      write_next(false);
    });
  });
}

// Works out the result at once and then holds BSY for as long as the medium would take. Only the
// range and the bad-block list are consulted; the image's data is not read.
void AtaDisk::verify_sectors() {
  std::uint8_t error = 0;
  auto start = start_block(error);
  if (error) {
    busy_then(timing.command, [this, error] { finish(error); });
    return;
  }
  std::uint64_t b = *start;
  unsigned n = count();
  // Starts one past the end, so a clean run is charged for all its sectors. If the fault is at 103
  // in a run from 100, three sectors are charged.
  std::uint64_t failed = b + n;
  for (std::uint64_t i = b; i < b + n; ++i) {
    if (!image_ || i >= image_->block_count()) {
      failed = i;
      error = kIdnf;
      break;
    }
    if (config_.bad_blocks.count(i)) {
      failed = i;
      error = kUnc;
      break;
    }
  }
  // Has to precede the head_at_ update, which would otherwise change the access time.
  Nanos t = timing.command + access_time(b) + timing.per_sector * (failed - b);
  head_at_ = failed;
  busy_then(t, [this, b, n, failed, error] {
    put_address(error ? failed : b + n - 1);
    sector_count_ = 0;
    finish(error);
  });
}

// Several conditions can be reported together: a changed, write-protected medium gives 0x20 | 0x40
// = 0x60, and any nonzero value ends the command with ERR. Change and eject request are cleared by
// being reported, while write protection stays. The table does not mark this command as needing a
// medium, so execute() does not use up the change flag first.
void AtaDisk::get_media_status() {
  std::uint8_t e = 0;
  if (!image_) {
    e = kNm;
  } else {
    if (medium_changed_) e |= kMc;
    if (change_requested_) e |= kMcr;
    if (config_.write_protected) e |= kWp;
    medium_changed_ = false;
    change_requested_ = false;
  }
  busy_then(timing.command, [this, e] { finish(e); });
}

// The lock holds from the moment the command is taken, not from its completion.
void AtaDisk::media_lock() {
  locked_ = true;
  busy_then(timing.command, [this] { finish(); });
}

void AtaDisk::media_unlock() {
  locked_ = false;
  busy_then(timing.command, [this] { finish(); });
}

// The lock is tested when the command arrives, but the medium leaves only after timing.eject. A
// reset during that time cancels the step and the medium stays in.
void AtaDisk::media_eject() {
  if (locked_) {
    busy_then(timing.command, [this] { abort_command(); });
    return;
  }
  busy_then(timing.eject, [this] {
    eject_medium();
    finish();
  });
}

void AtaDisk::vendor_format() {
  // The drive's own quick format: rewrites its servo and defect lists, leaves the data alone.
  busy_then(timing.format, [this] { finish(); });
}

// Leaves head_at_ alone, so a SEEK does not shorten the access time of the read that follows.
void AtaDisk::no_data_success() {
  busy_then(timing.command, [this] { finish(); });
}

void AtaDisk::check_power_mode() {
  busy_then(timing.command, [this] {
    // Set before finish(), so the host finds the answer in Sector Count when the interrupt
    // arrives.
    sector_count_ = 0xFF;  // active or idle
    finish();
  });
}

void AtaDisk::set_features() {
  std::uint8_t f = features_;
  // The accepted subcommands only report success; no setting of the drive changes. Other values
  // are aborted.
  bool known = f == 0x03 || f == 0x02 || f == 0x82 || f == 0x66 || f == 0xCC;
  busy_then(timing.command, [this, known] { known ? finish() : abort_command(); });
}

}  // namespace sim
