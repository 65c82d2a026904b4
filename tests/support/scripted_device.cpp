// The scripted device: registers, status script and data queue a test drives.
#include "support/scripted_device.h"

namespace sim {

namespace {
constexpr std::uint8_t kDrq = 0x08;
constexpr std::uint8_t kNien = 0x02;
}  // namespace

ScriptedDevice::ScriptedDevice(Clock* clock) : clock_(clock) {
  registers[task_file::kDriveHead] = 0xA0;
}

void ScriptedDevice::set_status(std::uint8_t status) { script_.assign(1, status); }

void ScriptedDevice::script_status(std::vector<std::uint8_t> statuses) {
  // An empty list becomes the single byte 0x50, because next_status() takes the front of the
  // script and needs at least one byte there.
  if (statuses.empty()) statuses.push_back(0x50);
  script_.assign(statuses.begin(), statuses.end());
}

// Without a clock the delay is dropped and the status changes at once. The scheduled call replaces
// the whole script as it stands at that moment, and it holds a bare this, so the device must still
// exist when the clock runs it.
void ScriptedDevice::status_after(Nanos delay, std::uint8_t status) {
  if (!clock_) return set_status(status);
  clock_->schedule_in(delay, [this, status] { set_status(status); });
}

std::uint8_t ScriptedDevice::next_status() {
  std::uint8_t s = script_.front();
  if (script_.size() > 1) script_.pop_front();
  // DRQ goes into the returned copy alone, so the script keeps its byte: with 0x50 scripted and
  // one word queued the host sees 0x58, and 0x50 again once the word is read.
  if (endless_data || (drq_follows_data && !data_in.empty())) s |= kDrq;
  return s;
}

std::uint8_t ScriptedDevice::read_register(unsigned offset) {
  if (floating) return 0xFF;
  if (offset == task_file::kStatus) {
    ++status_reads;
    // The level is taken before pending_ changes, so that update_line() can compare the two and
    // call drive_intrq() on a change only.
    const bool before = intrq();
    pending_ = false;  // reading Status acknowledges the interrupt
    update_line(before);
    return next_status();
  }
  return registers[offset % task_file::kRegisters];
}

void ScriptedDevice::write_register(unsigned offset, std::uint8_t value) {
  writes.push_back(RegisterWrite{now(), offset, value});
  if (offset == task_file::kCommand) {
    commands.push_back(value);
    if (on_command) on_command(value);
    return;
  }
  if (!ignore_register_writes) registers[offset % task_file::kRegisters] = value;
}

std::uint16_t ScriptedDevice::read_data() {
  ++data_reads;
  if (floating) return 0xFFFF;
  if (endless_data || data_in.empty()) return empty_data;
  const std::uint16_t w = data_in.front();
  data_in.pop_front();
  return w;
}

void ScriptedDevice::write_data(std::uint16_t value) { data_out.push_back(value); }

std::uint8_t ScriptedDevice::read_alt_status() {
  if (floating) return 0xFF;
  ++alt_status_reads;
  return next_status();
}

void ScriptedDevice::write_device_control(std::uint8_t value) {
  writes.push_back(RegisterWrite{now(), kDeviceControlOffset, value});
  const bool before = intrq();
  // A pending request survives nIEN: setting the bit drops the line and clearing it raises the
  // line again. The callback runs after that, so it sees the new level.
  device_control = value;
  update_line(before);
  if (on_device_control) on_device_control(value);
}

bool ScriptedDevice::intrq() const { return pending_ && !(device_control & kNien); }

void ScriptedDevice::raise_intrq() {
  const bool before = intrq();
  pending_ = true;
  update_line(before);
}

void ScriptedDevice::lower_intrq() {
  const bool before = intrq();
  pending_ = false;
  update_line(before);
}

void ScriptedDevice::intrq_after(Nanos delay) {
  if (!clock_) return raise_intrq();
  clock_->schedule_in(delay, [this] { raise_intrq(); });
}

void ScriptedDevice::update_line(bool before) {
  const bool after = intrq();
  if (after != before) drive_intrq(after);
}

}  // namespace sim
