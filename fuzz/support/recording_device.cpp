#include "fuzz/support/recording_device.h"

#include <algorithm>

namespace fuzz {

namespace {
constexpr unsigned kStatusOffset = 7;
constexpr unsigned kWordsPerBlock = 256;
constexpr sim::Nanos kDelayStep = 10 * sim::kMicro;
constexpr sim::Nanos kLongestDelay = 127;  // steps the decision byte can carry
}  // namespace

RecordingDevice::RecordingDevice(sim::Clock& clock, std::unique_ptr<sim::TaskFileDevice> model,
                                 std::vector<std::uint8_t>& record)
    : clock_(clock), model_(std::move(model)), record_(record) {
  model_->intrq_changed = [this](bool level) {
    // A rise is written into the last decision point, as a delay from it.
    if (level && decision_) {
      const sim::Nanos steps = std::min(kLongestDelay, (clock_.now() - decided_at_) / kDelayStep);
      record_[*decision_] = static_cast<std::uint8_t>(1 | steps << 1);
      decision_.reset();
    }
    drive_intrq(level);
  };
}

// The chaos device takes two bytes per new status: the value, and 0 (held for this read only).
void RecordingDevice::status(std::uint8_t value) {
  record_.push_back(value);
  record_.push_back(0);
}

void RecordingDevice::decision_point() {
  decision_ = record_.size();
  decided_at_ = clock_.now();
  record_.push_back(0);  // no INTRQ, unless the model raises it before the next decision
}

std::uint8_t RecordingDevice::read_register(unsigned offset) {
  const std::uint8_t v = model_->read_register(offset);
  if (offset == kStatusOffset) {
    status(v);
  } else {
    record_.push_back(v);
  }
  return v;
}

std::uint8_t RecordingDevice::read_alt_status() {
  const std::uint8_t v = model_->read_alt_status();
  status(v);
  return v;
}

void RecordingDevice::write_register(unsigned offset, std::uint8_t value) {
  if (offset == kStatusOffset) {
    data_words_ = 0;
    decision_point();  // before the model sees the command, so that its INTRQ lands here
  }
  model_->write_register(offset, value);
}

std::uint16_t RecordingDevice::read_data() {
  const std::uint16_t w = model_->read_data();
  record_.push_back(static_cast<std::uint8_t>(w));
  record_.push_back(static_cast<std::uint8_t>(w >> 8));
  if (++data_words_ % kWordsPerBlock == 0) decision_point();
  return w;
}

void RecordingDevice::write_data(std::uint16_t value) {
  model_->write_data(value);
  if (++data_words_ % kWordsPerBlock == 0) decision_point();
}

}  // namespace fuzz
