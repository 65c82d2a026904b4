// The ATA core every device model shares.
#include "sim/devices/ata_core.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

using namespace ata;

// Text past its end reads as spaces, so short strings are padded and an odd length still fills a
// word: "ABC" over two words gives 0x4142, 0x4320. Text longer than the field is cut, and a field
// running past word 255 stops there.
void IdentifyBlock::set_string(unsigned first_word, unsigned word_count, std::string_view text) {
  for (unsigned i = 0; i < word_count && first_word + i < words.size(); ++i) {
    auto ch = [&](std::size_t at) -> std::uint16_t {
      return at < text.size() ? static_cast<std::uint8_t>(text[at]) : static_cast<std::uint8_t>(' ');
    };
    words[first_word + i] = static_cast<std::uint16_t>(ch(2 * i) << 8 | ch(2 * i + 1));
  }
}

// Trailing spaces are treated as padding and dropped, so text that itself ended in a space comes
// back shorter than set_string received it.
std::string IdentifyBlock::string(unsigned first_word, unsigned word_count) const {
  std::string s;
  for (unsigned i = 0; i < word_count && first_word + i < words.size(); ++i) {
    s.push_back(static_cast<char>(words[first_word + i] >> 8));
    s.push_back(static_cast<char>(words[first_word + i] & 0xFF));
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The low byte goes first, so a string word 0x4142 ("AB") leaves as 'B', 'A'.
std::vector<std::uint8_t> IdentifyBlock::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(512);
  for (auto w : words) {
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}

// Leaves the device idle with BSY clear and no event scheduled. The power-on sequence starts when
// power_on() is called, as a kind's constructor can do.
AtaDevice::AtaDevice(Clock& c, bool packet_device) : clock(c), packet_device_(packet_device) {
  put_signature();
  error_ = 0x01;
}

// The scheduled event captures `this`, so it must not outlive the device.
AtaDevice::~AtaDevice() { cancel_pending(); }

std::uint8_t AtaDevice::read_register(unsigned offset) {
  namespace reg = task_file;
  if (offset == reg::kStatus) {
    std::uint8_t v = visible_status();
    // Reading Status acknowledges the interrupt, but only for the selected device.
    // read_alt_status() returns the same byte and leaves the interrupt pending.
    if (selected()) {
      intrq_pending_ = false;
      update_intrq();
    }
    return v;
  }
  if ((status_ & kBsy) && offset >= reg::kError && offset <= reg::kDriveHead) return visible_status();
  switch (offset) {
    case reg::kError: return error_;
    case reg::kSectorCount: return sector_count_;  // a packet device's interrupt reason
    case reg::kSectorNumber: return sector_number_;
    case reg::kCylinderLow: return cylinder_low_;
    case reg::kCylinderHigh: return cylinder_high_;
    case reg::kDriveHead: return drive_head_;
    default: return 0xFF;
  }
}

void AtaDevice::write_register(unsigned offset, std::uint8_t value) {
  namespace reg = task_file;
  if (offset == reg::kCommand) {
    take_command(value);
    return;
  }
  if (status_ & kBsy) return;
  switch (offset) {
    case reg::kFeatures: features_ = value; break;
    case reg::kSectorCount: sector_count_ = value; break;
    case reg::kSectorNumber: sector_number_ = value; break;
    case reg::kCylinderLow: cylinder_low_ = value; break;
    case reg::kCylinderHigh: cylinder_high_ = value; break;
    case reg::kDriveHead:
      drive_head_ = value;
      // Selection gates the INTRQ line. The pending flag survives a switch to device 1, so
      // selecting device 0 again raises the line once more.
      update_intrq();
      break;
    default: break;
  }
}

std::uint8_t AtaDevice::read_alt_status() { return visible_status(); }

void AtaDevice::write_device_control(std::uint8_t value) {
  bool was_reset = in_srst_;
  device_control_ = value;
  bool srst = value & kSrst;
  // Only the edges of SRST act. Setting it holds BSY with no end scheduled; clearing it starts the
  // timing.reset delay. Writing the same SRST value again changes nothing but nIEN.
  if (srst && !was_reset) {
    in_srst_ = true;
    start_reset(false);
  } else if (!srst && was_reset) {
    in_srst_ = false;
    pending_ = clock.schedule_in(timing.reset, [this] {
      // The event has fired, so its id is forgotten before cancel_pending() could try to cancel
      // it.
      pending_.reset();
      end_reset(false);
    });
  }
  update_intrq();
}

std::uint16_t AtaDevice::read_data() {
  if (!selected()) return 0xFFFF;
  if (drq_stuck_) return 0x0000;
  if (!block_active_ || !block_in_) return 0xFFFF;
  std::uint16_t lo = block_pos_ < block_.size() ? block_[block_pos_] : 0;
  std::uint16_t hi = block_pos_ + 1 < block_.size() ? block_[block_pos_ + 1] : 0;
  // Counted before the position moves, so the last word of an odd-sized block adds one byte, not
  // two.
  bytes_to_host_ += std::min<std::size_t>(2, block_.size() - block_pos_);
  block_pos_ += 2;
  // Must come after lo and hi are fetched: the completion callback may put another block in
  // block_.
  if (block_pos_ >= block_.size()) block_moved();
  return static_cast<std::uint16_t>(lo | hi << 8);
}

void AtaDevice::write_data(std::uint16_t value) {
  if (!selected() || drq_stuck_ || !block_active_ || block_in_) return;
  if (block_pos_ < block_.size()) block_[block_pos_] = static_cast<std::uint8_t>(value & 0xFF);
  if (block_pos_ + 1 < block_.size()) block_[block_pos_ + 1] = static_cast<std::uint8_t>(value >> 8);
  block_pos_ += 2;
  // The last word hands the block on. In an odd-sized block the high byte of that word is dropped.
  if (block_pos_ >= block_.size()) block_moved();
}

// Words whose move has no effect but the data: every whole word short of the one that ends the block.
std::size_t AtaDevice::data_run_words(bool to_host) const {
  if (!selected() || drq_stuck_ || !block_active_ || block_in_ != to_host) return 0;
  const std::size_t left = block_.size() - block_pos_;
  // The last word is left to read_data() or write_data(), which end the block: 512 bytes left give
  // 255 words, 5 bytes left give 2.
  return left ? (left - 1) / 2 : 0;
}

// The caller must keep `words` within data_run_words(true). Nothing is checked here, and
// block_moved() is not called because at least one byte remains.
void AtaDevice::read_data_run(std::uint8_t* out, std::size_t words) {
  std::memcpy(out, block_.data() + block_pos_, 2 * words);
  block_pos_ += 2 * words;
  bytes_to_host_ += 2 * words;
}

void AtaDevice::write_data_run(const std::uint8_t* in, std::size_t words) {
  std::memcpy(block_.data() + block_pos_, in, 2 * words);
  block_pos_ += 2 * words;
}

void AtaDevice::power_on() { start_reset(true); }

void AtaDevice::take_command(std::uint8_t command) {
  // EXECUTE DEVICE DIAGNOSTIC is taken even with device 1 selected.
  if (!selected() && command != kExecuteDiagnostic) return;
  // A block waiting for the host counts as busy although BSY is clear then. Only DEVICE RESET on a
  // packet device gets through.
  bool busy = (status_ & kBsy) || block_active_ || drq_stuck_;
  if (busy && !(packet_device_ && command == kDeviceReset)) return;  // not taken while busy
  intrq_pending_ = false;
  update_intrq();
  command_ = command;
  ++commands_taken_;
  error_ = 0;
  status_ = 0;
  first_block_done_ = false;
  active_ = {};
  if (command == kDeviceReset && packet_device_) {
    start_reset(false);
    pending_ = clock.schedule_in(timing.reset, [this] {
      pending_.reset();
      end_reset(false);
    });
    return;
  }
  if (command == kExecuteDiagnostic) {
    busy_then(timing.reset, [this] {
      put_signature();
      error_ = 0x01;
      status_ = 0;
      ready_ = !packet_device_;
      raise_interrupt();
    });
    return;
  }
  // Faults are settled before dispatch, so a Command-phase fault keeps execute() from running at
  // all. Stuck BSY wins over an error.
  faults.strike(command, packet_device_, false, active_);
  if (active_.busy_at(FaultPhase::Command)) {
    stick_busy();
    return;
  }
  if (active_.error_at(FaultPhase::Command)) {
    on_fault_error(active_);
    std::uint8_t e = active_.error;
    busy_then(timing.command, [this, e] { finish(e); });
    return;
  }
  // execute() must return false only if it has scheduled nothing, since the abort is scheduled
  // here in its place.
  if (!execute(command)) busy_then(timing.command, [this] { abort_command(); });
}

// One step can be pending at a time: a new call replaces the earlier one. Assigning kBsy also
// drops DRQ, ERR and DF.
void AtaDevice::busy_then(Nanos delay, std::function<void()> next) {
  cancel_pending();
  status_ = kBsy;
  // The step waits in the device, so that the event holds only `this` (no allocation).
  after_busy_ = std::move(next);
  pending_ = clock.schedule_in(delay, [this] {
    pending_.reset();
    status_ &= static_cast<std::uint8_t>(~kBsy);
    // Moved to a local before the call, because the step often calls busy_then() again and would
    // overwrite the function while it runs.
    std::function<void()> next = std::move(after_busy_);
    after_busy_ = nullptr;
    next();
  });
}

// No event is scheduled, so no step of the command can clear BSY later.
void AtaDevice::stick_busy() {
  cancel_pending();
  block_active_ = false;
  status_ = kBsy;
}

void AtaDevice::finish(std::uint8_t error, bool interrupt, bool check) {
  // A Status-phase error applies only to a command that would otherwise succeed; an error already
  // found is kept.
  if (error == 0 && active_.error_at(FaultPhase::Status)) {
    on_fault_error(active_);
    error = active_.error;
  }
  // Stuck BSY leaves before on_finish(), the register updates and the interrupt, so the host sees
  // no completion.
  if (active_.busy_at(FaultPhase::Status)) {
    stick_busy();
    return;
  }
  block_active_ = false;
  on_finish();
  error_ = error;
  status_ = (error || check) ? kErr : 0;
  if (device_fault_) status_ |= kDf;
  // From its first finished command, a packet device shows its ready bits, which reset had hidden.
  ready_ = true;
  // DRQ is shown with no block behind it: data reads return 0, and drq_stuck_ makes take_command()
  // treat the device as busy until a reset.
  if (active_.stuck_drq) {
    status_ |= kDrq;
    drq_stuck_ = true;
  }
  if (interrupt) raise_interrupt();
}

void AtaDevice::finish_with_device_fault() {
  device_fault_ = true;  // shown with the ending status, before the interrupt
  finish(ata::kAbrt);
  device_fault_ = false;
}

void AtaDevice::offer_data(std::vector<std::uint8_t> block, bool interrupt, std::function<void()> done) {
  // After the swap, `block` holds the previous block's storage, which becomes the spare if it is
  // larger than the current one.
  block_.swap(block);
  if (block.capacity() > spare_.capacity()) spare_ = std::move(block);
  // The callback is stored before start_block(), which runs it at once for an empty block.
  in_done_ = std::move(done);
  start_block(true, true, interrupt);
}

void AtaDevice::request_data(std::size_t size, bool interrupt, DataOutDone done, bool data_phase) {
  // Keep the larger storage (a data-in block's) for spare_buffer, the smaller for this block.
  if (block_.capacity() > spare_.capacity()) spare_.swap(block_);
  block_.assign(size, 0);
  out_done_ = std::move(done);
  start_block(false, data_phase, interrupt);
}

// DRQ for the block now in block_: the host moves it word by word (an empty one is done at once).
void AtaDevice::start_block(bool to_host, bool is_data, bool interrupt) {
  block_pos_ = 0;
  block_in_ = to_host;
  block_is_data_ = is_data;
  block_active_ = true;
  status_ = kDrq;
  ready_ = true;
  if (block_.empty()) {
    block_moved();
    return;
  }
  if (interrupt) raise_interrupt();
}

// BSY is set before the callback runs. The callback has to move the command on with busy_then(),
// finish() or another block, or BSY stays set.
void AtaDevice::block_moved() {
  block_active_ = false;
  status_ = kBsy;
  // Data-phase faults strike after the first data block only. A command packet is not data, so it
  // does not use up that chance.
  bool first_data = block_is_data_ && !first_block_done_;
  if (block_is_data_) first_block_done_ = true;
  if (first_data && active_.busy_at(FaultPhase::Data)) {
    stick_busy();
    return;
  }
  if (first_data && active_.error_at(FaultPhase::Data)) {
    on_fault_error(active_);
    std::uint8_t e = active_.error;
    busy_then(timing.command, [this, e] { finish(e); });
    return;
  }
  if (block_in_) {
    // Taken out of the member first, since the callback may offer another block and set in_done_
    // again.
    auto done = std::move(in_done_);
    in_done_ = nullptr;
    if (done) done();
  } else {
    auto done = std::move(out_done_);
    out_done_ = nullptr;
    // The callback sees block_ itself, so it must be done with the bytes before it calls
    // request_data(), which refills that storage.
    if (done) done(block_);
  }
}

void AtaDevice::raise_interrupt() {
  intrq_pending_ = true;
  update_intrq();
}

void AtaDevice::put_signature() {
  sector_count_ = 1;
  sector_number_ = 1;
  cylinder_low_ = packet_device_ ? kPacketSignatureLow : 0;
  cylinder_high_ = packet_device_ ? kPacketSignatureHigh : 0;
}

// Drops the command in progress along with its block and faults. Only a power-on schedules its own
// end here; for other resets the caller does.
void AtaDevice::start_reset(bool power) {
  cancel_pending();
  block_active_ = false;
  drq_stuck_ = false;
  intrq_pending_ = false;
  status_ = kBsy;
  active_ = {};
  update_intrq();
  if (power) {
    powering_on_ = true;
    pending_ = clock.schedule_in(timing.power_on, [this] {
      pending_.reset();
      end_reset(true);
    });
  }
}

void AtaDevice::end_reset(bool power) {
  // A reset taken during the power-on sequence still ends a power-on: what the device keeps for
  // its first commands after power-on (defaults, a power-on unit attention) is not lost.
  power = power || powering_on_;
  powering_on_ = false;
  put_signature();
  drive_head_ = 0;
  error_ = 0x01;  // diagnostic code: device passed
  status_ = 0;
  ready_ = !packet_device_;
  // Runs after the registers hold their reset values, so a kind's override can still change them.
  on_reset(power);
  update_intrq();
}

void AtaDevice::cancel_pending() {
  if (pending_) clock.cancel(*pending_);
  pending_.reset();
  after_busy_ = nullptr;
}

// drive_intrq() is called only when the level changes. nIEN masks the line without clearing
// intrq_pending_, so clearing nIEN later lets a waiting interrupt through.
void AtaDevice::update_intrq() {
  bool level = intrq_pending_ && !(device_control_ & kNien) && selected();
  if (level == line_) return;
  line_ = level;
  drive_intrq(level);
}

}  // namespace sim
