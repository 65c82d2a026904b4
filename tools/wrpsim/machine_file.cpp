/*
 * Builds a machine from a description file with the command line's changes laid over it. For a
 * CD-ROM with a medium, the oracle gets a disc of its own from a second reading of the same
 * description.
 */
#include <fmt/format.h>

#include <filesystem>

#include "machine_setup.h"
#include "sim/machine_description.h"

namespace wrpsim {

Setup BuildDescribedMachine(const SetupOptions& o) {
  sim::MachineDescription d = sim::load_machine_description(o.machine_file);
  // An image replaces the file's medium whole, and as an ISO whatever device the file describes.
  if (!o.image.empty()) {
    d.device.medium = sim::MediumDescription{};
    d.device.medium.kind = sim::MediumDescription::Kind::Iso;
    d.device.medium.path = std::filesystem::absolute(o.image).string();
  }
  auto& options = d.machine.adapters.at(0).options;
  if (o.options) options = *o.options;
  if (o.noint) options = AddNoint(options.value_or(""));
  d.machine.record_accesses = false;
  d.machine.driver_file = o.driver_file;

  Setup s;
  s.machine = sim::build_machine(d);
  if (d.device.kind == sim::DeviceKind::Cdrom && d.device.medium.kind != sim::MediumDescription::Kind::None) {
    s.oracle = OracleFor(sim::build_disc(d.device.medium, d.base_dir));
  }
  s.name = fmt::format("{} ({})", d.name.empty() ? "machine" : d.name, o.machine_file);
  if (!o.image.empty()) s.name += fmt::format(", medium {}", o.image);
  return s;
}

}  // namespace wrpsim
