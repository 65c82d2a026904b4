#include "machine_setup.h"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/tuned_pc.h"

namespace wrpsim {

namespace {

// The medium and a second, independent copy of it that answers what each block must hold.
struct Medium {
  std::shared_ptr<sim::CdImage> disc;
  std::shared_ptr<sim::CdImage> reference;
  std::string description;
};

Medium MakeMedium(const SetupOptions& o) {
  if (!o.image.empty()) {
    return Medium{sim::open_iso_image(o.image), sim::open_iso_image(o.image),
                  fmt::format("ISO image {} ({} bytes)", o.image, std::filesystem::file_size(o.image))};
  }
  const std::vector<sim::CdTrack> tracks = {sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, o.blocks}};
  return Medium{sim::make_stamped_cd(tracks), sim::make_stamped_cd(tracks),
                fmt::format("generated disc of {} stamped sectors", o.blocks)};
}

}  // namespace

MediumOracle OracleFor(std::shared_ptr<sim::CdImage> reference) {
  return [reference](std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{count} * sim::kCdUserData);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!reference->read_user(lba + i, out.data() + std::size_t{i} * sim::kCdUserData)) return false;
    }
    return true;
  };
}

std::string AddNoint(std::string options) {
  if (options.find("noint") != std::string::npos) return options;
  return options.empty() ? "noint" : options + " noint";
}

Setup BuildMachine(const SetupOptions& o) {
  if (!o.machine_file.empty()) return BuildDescribedMachine(o);

  Setup s;
  // A PC on which the driver's tuning has something to find: the card's memory window known to
  // the host and an 82365 controller serving the card's socket.
  sim::MachineConfig config = sim::tuned_pc();
  config.record_accesses = false;
  config.adapters[0].options = o.options.value_or("");
  if (o.noint) config.adapters[0].options = AddNoint(config.adapters[0].options.value_or(""));
  config.driver_file = o.driver_file;
  s.machine = std::make_unique<sim::Machine>(config);

  Medium medium = MakeMedium(o);
  s.machine->insert(std::make_unique<sim::CdromDrive>(s.machine->platform.clock, sim::CdromConfig{}, medium.disc));
  s.oracle = OracleFor(medium.reference);
  s.name = fmt::format("default machine: 82365 controller, card memory window, ATAPI CD-ROM drive, {}",
                       medium.description);
  return s;
}

}  // namespace wrpsim
