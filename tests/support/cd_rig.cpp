/*
 * The constructor builds the whole machine in order: configuration, drive, guard, the caller's
 * hook, and the driver last, so the driver loads with the drive already in place. Requests then go
 * through the adapter, and the destructor checks for recorded faults.
 */
#include "support/cd_rig.h"

#include <gtest/gtest.h>

#include "support/machine_parts.h"
#include "sim/devices/block_image.h"
#include "support/clean_run.h"

namespace test {

namespace {

sim::MachineConfig MachineFor(const CdRigConfig& c) {
  sim::MachineConfig m = c.tuned ? sim::tuned_pc(*c.tuned) : sim::MachineConfig{};
  // These assignments follow the choice of base, so they replace what the tuned configuration
  // holds in the same fields.
  m.adapters[0].options = c.options;
  m.card = c.card;
  m.record_accesses = c.record_accesses;
  return m;
}

}  // namespace

CdRig::CdRig(CdRigConfig c) : machine(MachineFor(c)) {
  sim::CdromConfig drive_config;
  drive_config.model = c.model;
  drive_config.vendor = c.vendor;
  // A nonzero word0 wins over packet_by_interrupt; the two defaults differ only in bit 5.
  drive_config.word0 = c.word0 ? c.word0 : static_cast<u16>(c.packet_by_interrupt ? 0x85A0 : 0x8580);
  drive_config.power_on_unit_attention = c.unit_attention;
  drive_config.read_ahead = c.read_ahead;
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, c.blocks}});
  drive = machine.insert(std::make_unique<sim::CdromDrive>(machine.platform.clock, drive_config, std::move(disc)));
  guard = machine.install();
  if (c.before_load) c.before_load(machine);
  machine.load_driver();
}

// The body runs before the members are destroyed, so the machine can still be examined.
CdRig::~CdRig() { ExpectCleanRun(machine); }

void CdRig::set_mode(u32 mode) { UseTransferMode(machine, mode); }

bool CdRig::run(sim::Request& r, sim::Nanos timeout) {
  machine.adapter().submit(r);
  return machine.port_driver.run_until_complete(r, timeout);
}

std::unique_ptr<sim::Request> CdRig::run(Bytes cdb, sim::DataDirection direction, u32 length) {
  auto r = sim::Request::scsi(std::move(cdb), direction, length);
  // A timeout fails the test without ending it, and the caller still receives the unfinished
  // request.
  EXPECT_TRUE(run(*r)) << "the request never completed";
  return r;
}

Bytes CdRig::sectors(u32 lba, u32 count) const {
  Bytes out(count * sim::kCdUserData);
  for (u32 i = 0; i < count; ++i) sim::stamp_block(lba + i, sim::kCdUserData, out.data() + i * sim::kCdUserData);
  return out;
}

std::string CdRig::faults() const { return MachineFaults(machine); }

Bytes Read10(u32 lba, u16 count) {
  // SCSI fields are big-endian: lba 0x00012345 goes out as 00 01 23 45.
  return {0x28, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
          static_cast<u8>(lba), 0, static_cast<u8>(count >> 8), static_cast<u8>(count), 0};
}

}  // namespace test
