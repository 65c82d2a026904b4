// The driver image's stack on the paths a benchmark read does not take: discovery that walks the
// host's configuration tree for the controller (the deepest path), reads driven by the poll timer
// ("noint"), then a bus reset and the hand-back to real mode as the port layer makes them (after a
// time-out, at shutdown); and an ATA disk's emulated commands.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "driver/host/port_driver.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "sim/machine/tuned_pc.h"
#include "tools/wrpbench/bench.h"

namespace wrpbench {

namespace {

constexpr sim::Nanos kRequestTimeout = 60 * sim::kSecond;

std::vector<std::uint8_t> Cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
          0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

void Run(sim::Machine& m, std::vector<std::uint8_t> cdb, sim::DataDirection dir, std::uint32_t length) {
  auto req = sim::Request::scsi(std::move(cdb), dir, length);
  m.adapter().submit(*req);
  if (!m.port_driver.run_until_complete(*req, kRequestTimeout)) throw std::runtime_error("a stack-probe request never ended");
}

void Merge(const sim::Machine& m, std::map<std::string, unsigned>& into) {
  for (const auto& [routine, bytes] : const_cast<sim::Machine&>(m).driver_code().stack_use())
    into[routine] = std::max(into[routine], bytes);
}

}  // namespace

void probe_stack(const std::string& driver_file, std::map<std::string, unsigned>& stack_use) {
  sim::MachineConfig config = sim::tuned_pc();
  config.driver_file = driver_file;
  config.adapters[0].options = "noint";
  config.host.registry = "REGEDIT4\n\n" + sim::controller_configuration_tree(0x3E0);
  sim::Machine m(config);
  sim::CdromConfig drive;
  drive.power_on_unit_attention = false;
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}});
  m.insert(std::make_unique<sim::CdromDrive>(m.platform.clock, drive, std::move(disc)));
  auto guard = m.install();
  m.load_driver();
  if (m.port_driver.adapter_count() != 1 || !m.adapter().found()) throw std::runtime_error("stack probe: no adapter found");
  for (std::uint32_t lba = 0; lba < 64; lba += 16) Run(m, Cdb10(0x28, lba, 16), sim::DataDirection::In, 16 * sim::kCdUserData);
  m.adapter().call_reset_bus(0);
  m.adapter().call_adapter_state(kFalse);
  Merge(m, stack_use);

  sim::MachineConfig disk_config = sim::tuned_pc();
  disk_config.driver_file = driver_file;
  sim::Machine d(disk_config);
  d.insert(std::make_unique<sim::AtaDisk>(d.platform.clock, sim::AtaDiskConfig{}));
  auto disk_guard = d.install();
  d.load_driver();
  if (d.port_driver.adapter_count() != 1 || !d.adapter().found()) throw std::runtime_error("stack probe: no disk found");
  Run(d, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, sim::DataDirection::In, 8);
  Run(d, Cdb10(0x2A, 8, 16), sim::DataDirection::Out, 16 * 512);
  Run(d, Cdb10(0x28, 8, 16), sim::DataDirection::In, 16 * 512);
  d.adapter().call_adapter_state(kFalse);
  Merge(d, stack_use);
}

}  // namespace wrpbench
