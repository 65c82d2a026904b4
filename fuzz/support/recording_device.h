// A well-behaved model in the card's slot whose answers are written down as the chaos device's
// input: every register and data read in the chaos device's encoding, and at each point where
// the chaos device decides on INTRQ, whether and how soon the model raised it. Replaying the
// recorded input drives the chaos device the way the model behaved, which gives the fuzzer seeds
// that reach past discovery into real requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/platform/clock.h"
#include "sim/card/task_file_device.h"

namespace fuzz {

class RecordingDevice : public sim::TaskFileDevice {
 public:
  RecordingDevice(sim::Clock& clock, std::unique_ptr<sim::TaskFileDevice> model, std::vector<std::uint8_t>& record);

  std::uint8_t read_register(unsigned offset) override;
  void write_register(unsigned offset, std::uint8_t value) override;
  std::uint16_t read_data() override;
  void write_data(std::uint16_t value) override;
  std::uint8_t read_alt_status() override;
  void write_device_control(std::uint8_t value) override { model_->write_device_control(value); }
  bool intrq() const override { return model_->intrq(); }

 private:
  void status(std::uint8_t value);
  void decision_point();

  sim::Clock& clock_;
  std::unique_ptr<sim::TaskFileDevice> model_;
  std::vector<std::uint8_t>& record_;
  unsigned data_words_ = 0;
  std::optional<std::size_t> decision_;  // the last INTRQ decision byte not yet used
  sim::Nanos decided_at_ = 0;
};

}  // namespace fuzz
