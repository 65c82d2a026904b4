// The worst case of every wait, per request: a device stuck in one state for ever (through every
// reset too), and how long a request takes to end and how it ends. Each row is one line of the
// table in docs/waits.md; the bound is the one written there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "driver/device/device.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "support/clean_run.h"
#include "support/machine_parts.h"

namespace {

using sim::kSecond;

enum class Stuck { Busy, BusyUntilReset, DrqForEver, DrqNever, IntrqNever, ByteCountZero, ReasonFixed };

// A well-behaved model behind a filter that, once armed, holds one part of what the driver sees
// fixed: BSY (status 0xD0), DRQ on or off, INTRQ low, a byte count of 0 or a fixed interrupt
// reason. Everything else is the model's own. BusyUntilReset is a device hung before the command
// that only a software reset brings back: BSY until SRST is set, then the model's own status.
class StuckDevice : public sim::TaskFileDevice {
 public:
  explicit StuckDevice(std::unique_ptr<sim::TaskFileDevice> inner) : inner_(std::move(inner)) {
    inner_->intrq_changed = [this](bool level) {
      if (!(armed_ && stuck_ == Stuck::IntrqNever)) drive_intrq(level);
    };
  }
  void arm(Stuck s, std::uint8_t reason = 0) {
    stuck_ = s;
    reason_ = reason;
    armed_ = true;
    if (s == Stuck::IntrqNever) drive_intrq(false);
  }

  std::uint8_t read_register(unsigned offset) override {
    const std::uint8_t v = inner_->read_register(offset);
    if (offset == 7) return status(v);
    if (!armed_) return v;
    if (stuck_ == Stuck::ByteCountZero && (offset == 4 || offset == 5)) return 0;
    if (stuck_ == Stuck::ReasonFixed && offset == 2) return reason_;
    return v;
  }
  void write_register(unsigned offset, std::uint8_t value) override { inner_->write_register(offset, value); }
  std::uint16_t read_data() override { return inner_->read_data(); }
  void write_data(std::uint16_t value) override { inner_->write_data(value); }
  std::uint8_t read_alt_status() override { return status(inner_->read_alt_status()); }
  void write_device_control(std::uint8_t value) override {
    if (armed_ && stuck_ == Stuck::BusyUntilReset && (value & 0x04) != 0) armed_ = false;
    inner_->write_device_control(value);
  }
  bool intrq() const override { return inner_->intrq() && !(armed_ && stuck_ == Stuck::IntrqNever); }

 private:
  std::uint8_t status(std::uint8_t v) const {
    if (!armed_) return v;
    switch (stuck_) {
      case Stuck::Busy:
      case Stuck::BusyUntilReset: return 0xD0;
      case Stuck::DrqForEver: return static_cast<std::uint8_t>((v & ~0x80) | 0x08);
      case Stuck::DrqNever: return static_cast<std::uint8_t>(v & ~0x08);
      default: return v;
    }
  }

  std::unique_ptr<sim::TaskFileDevice> inner_;
  Stuck stuck_ = Stuck::Busy;
  std::uint8_t reason_ = 0;
  bool armed_ = false;
};

enum class Kind { Disk, Cdrom };
// How the request ends: the driver ends it on its own (with the status of the row), the port
// layer's time-out resets the bus and the driver's reset ends it, or the port layer gives it up
// (a request answered BUSY too often).
enum class Ends { Driver, TimeoutReset, PortGivesUp };

struct Row {
  const char* name;
  Kind kind;
  const char* options;
  bool write;
  Stuck stuck;
  std::uint8_t reason;
  std::uint8_t status;  // SRB status (flag bits dropped)
  Ends ends;
  sim::Nanos bound;  // the documented worst case
};

// The request's time-out is 10 s in every row. A read is READ(10) of one block; a write is
// WRITE(10) of one sector on the disk and MODE SELECT(10) of a block descriptor on the drive.
// The bound is the worst time until the request has ended and the driver's routine returned.
constexpr sim::Nanos kUnknown = 1000 * kSecond;
constexpr sim::Nanos kT = 10 * kSecond;
constexpr sim::Nanos kMs = sim::kMilli;
constexpr u8 kReset = SRB_STATUS_BUS_RESET, kError = SRB_STATUS_ERROR, kGood = SRB_STATUS_SUCCESS;
// After the port layer's time-out: a disk's reset (SRST 5.05 s, INITIALIZE DEVICE PARAMETERS
// 1.31 s, SET MULTIPLE MODE 3 s), a packet device's (DEVICE RESET 1 s and a new identification).
constexpr sim::Nanos kDiskReset = 9400 * kMs, kDriveReset = 1500 * kMs;
const Row kRows[] = {
    // name                              kind         options  write  stuck                reason status  ends          bound
    {"disk read, BSY for ever",          Kind::Disk,  "",      false, Stuck::Busy,          0, SRB_STATUS_TIMEOUT, Ends::PortGivesUp, kT + 3 * kSecond + kDiskReset},
    {"disk read, BSY for ever, noint",   Kind::Disk,  "noint", false, Stuck::Busy,          0, SRB_STATUS_TIMEOUT, Ends::PortGivesUp, kT + 3 * kSecond + kDiskReset},
    // Busy before the command: after each 3 s wait the driver answers BUSY and leaves the disk
    // alone; the port layer retries until the time-out, then resets the bus itself.
    {"disk read, BSY until a reset",     Kind::Disk,  "",      false, Stuck::BusyUntilReset, 0, SRB_STATUS_TIMEOUT, Ends::PortGivesUp, kT + 3 * kSecond + kDiskReset},
    {"disk read, BSY until a reset, noint", Kind::Disk, "noint", false, Stuck::BusyUntilReset, 0, SRB_STATUS_TIMEOUT, Ends::PortGivesUp, kT + 3 * kSecond + kDiskReset},
    {"disk write, BSY until a reset",    Kind::Disk,  "",      true,  Stuck::BusyUntilReset, 0, SRB_STATUS_TIMEOUT, Ends::PortGivesUp, kT + 3 * kSecond + kDiskReset},
    {"disk read, DRQ for ever",          Kind::Disk,  "",      false, Stuck::DrqForEver,    0, kReset, Ends::TimeoutReset, kT + kDiskReset},
    {"disk write, DRQ for ever",         Kind::Disk,  "",      true,  Stuck::DrqForEver,    0, kReset, Ends::TimeoutReset, kT + kDiskReset},
    {"disk read, DRQ never",             Kind::Disk,  "",      false, Stuck::DrqNever,      0, kError, Ends::Driver, 1000 * kMs},
    {"disk write, DRQ never",            Kind::Disk,  "",      true,  Stuck::DrqNever,      0, SRB_STATUS_TIMEOUT, Ends::Driver, 6200 * kMs},
    {"disk read, INTRQ never",           Kind::Disk,  "",      false, Stuck::IntrqNever,    0, kReset, Ends::TimeoutReset, kT + kDiskReset},
    {"disk read, INTRQ never, noint",    Kind::Disk,  "noint", false, Stuck::IntrqNever,    0, kGood,  Ends::Driver, 100 * kMs},
    {"disk write, INTRQ never",          Kind::Disk,  "",      true,  Stuck::IntrqNever,    0, kReset, Ends::TimeoutReset, kT + kDiskReset},
    {"drive read, BSY for ever",         Kind::Cdrom, "",      false, Stuck::Busy,          0, kError, Ends::Driver, 12300 * kMs},
    {"drive read, BSY for ever, noint",  Kind::Cdrom, "noint", false, Stuck::Busy,          0, kError, Ends::Driver, 12300 * kMs},
    {"drive read, DRQ for ever",         Kind::Cdrom, "",      false, Stuck::DrqForEver,    0, kReset, Ends::Driver, kDriveReset},
    {"drive read, DRQ never",            Kind::Cdrom, "",      false, Stuck::DrqNever,      0, kError, Ends::Driver, 300 * kMs},
    {"drive read, INTRQ never",          Kind::Cdrom, "",      false, Stuck::IntrqNever,    0, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive read, INTRQ never, noint",   Kind::Cdrom, "noint", false, Stuck::IntrqNever,    0, kGood,  Ends::Driver, 100 * kMs},
    {"drive write, INTRQ never",         Kind::Cdrom, "",      true,  Stuck::IntrqNever,    0, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive read, byte count 0",         Kind::Cdrom, "",      false, Stuck::ByteCountZero, 0, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive read, byte count 0, noint",  Kind::Cdrom, "noint", false, Stuck::ByteCountZero, 0, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive write, byte count 0",        Kind::Cdrom, "",      true,  Stuck::ByteCountZero, 0, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive read, reason data in",       Kind::Cdrom, "",      false, Stuck::ReasonFixed,   2, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive read, reason status",        Kind::Cdrom, "",      false, Stuck::ReasonFixed,   3, kReset, Ends::TimeoutReset, kT + kDriveReset},
    {"drive read, reason packet",        Kind::Cdrom, "",      false, Stuck::ReasonFixed,   1, kReset, Ends::TimeoutReset, kT + kDriveReset},
    // A data phase against the request's direction: the driver resets the device at once.
    {"drive read, reason data out",      Kind::Cdrom, "",      false, Stuck::ReasonFixed,   0, kReset, Ends::Driver, kDriveReset},
    {"drive write, reason data in",      Kind::Cdrom, "",      true,  Stuck::ReasonFixed,   2, kReset, Ends::Driver, kDriveReset},
    {"drive read, reason status, noint", Kind::Cdrom, "noint", false, Stuck::ReasonFixed,   3, kReset, Ends::TimeoutReset, kT + kDriveReset},
};


class StuckDevices : public testing::TestWithParam<Row> {};

TEST_P(StuckDevices, EndWithinTheDocumentedBound) {
  const Row& row = GetParam();
  sim::MachineConfig config;
  config.adapters[0].options = row.options;
  config.record_accesses = false;
  sim::Machine m(config);
  std::unique_ptr<sim::TaskFileDevice> model;
  if (row.kind == Kind::Disk) {
    model = std::make_unique<sim::AtaDisk>(m.platform.clock);
  } else {
    model = test::StampedDrive(m.platform.clock, 64);
  }
  auto* device = m.insert(std::make_unique<StuckDevice>(std::move(model)));
  auto guard = m.install();
  m.load_driver();
  ASSERT_TRUE(m.adapter().found());

  device->arm(row.stuck, row.reason);
  std::unique_ptr<sim::Request> r;
  if (!row.write) {
    const u32 block = row.kind == Kind::Disk ? 512 : 2048;
    r = sim::Request::scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, block);
  } else if (row.kind == Kind::Disk) {
    r = sim::Request::scsi({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::Out, 512);
  } else {
    // A mode parameter header and one block descriptor of 2048-byte blocks.
    r = sim::Request::scsi({0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0}, sim::DataDirection::Out, 16);
    r->fill_data({0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0});
  }
  const sim::Nanos start = m.platform.clock.now();
  m.adapter().submit(*r);
  ASSERT_TRUE(m.port_driver.run_until_complete(*r, kUnknown)) << "the request never ended";
  const sim::Nanos ended = std::max(r->completed_at, m.platform.clock.now()) - start;
  EXPECT_EQ(r->status() & 0x3F, row.status);
  EXPECT_EQ(r->completed_by_port, row.ends == Ends::PortGivesUp);
  EXPECT_EQ(m.adapter().resets_for_timeout, row.ends == Ends::TimeoutReset ? 1u : 0u);
  EXPECT_LE(ended, row.bound);
  if (row.stuck == Stuck::BusyUntilReset) {
    EXPECT_EQ(m.port_driver.notifications_of(ResetDetected).size(), 0u) << "no reset of the driver's own";
  }
  test::ExpectCleanRun(m);
}

INSTANTIATE_TEST_SUITE_P(Waits, StuckDevices, testing::ValuesIn(kRows), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
