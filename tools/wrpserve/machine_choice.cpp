#include "machine_choice.h"

#include <filesystem>
#include <stdexcept>

#include "sim/machine/tuned_pc.h"
#include "tools/common/text.h"

namespace wrpserve {

namespace {

constexpr std::uint32_t kDiskBlock = 512;

}  // namespace

Geometry GeometryFor(std::uint64_t blocks) {
  const sim::DiskGeometry g = sim::disk_geometry_for(blocks);
  return Geometry{g.cylinders, g.heads, g.sectors};
}

sim::MachineDescription DescribeMachine(const MachineChoice& c, std::string* warning) {
  if (!c.iso.empty() && !c.disk.empty()) throw std::invalid_argument("give an ISO image or a disk image, not both");
  sim::MachineDescription d;
  if (!c.machine_file.empty()) {
    d = sim::load_machine_description(c.machine_file);
  } else {
    d.name = "default PC: 82365 controller, card memory window";
    d.machine = sim::tuned_pc();
    d.device.kind = c.disk.empty() ? sim::DeviceKind::Cdrom : sim::DeviceKind::Disk;
  }

  if (!c.iso.empty()) {
    if (d.device.kind != sim::DeviceKind::Cdrom) {
      throw std::invalid_argument("an ISO image needs a CD-ROM drive, and this machine's device is not one");
    }
    d.device.medium = sim::MediumDescription{};
    d.device.medium.kind = sim::MediumDescription::Kind::Iso;
    d.device.medium.path = std::filesystem::absolute(c.iso).string();
  }
  if (!c.disk.empty()) {
    if (d.device.kind != sim::DeviceKind::Disk) {
      throw std::invalid_argument("a disk image needs an ATA disk, and this machine's device is not one");
    }
    const std::uint64_t bytes = std::filesystem::file_size(c.disk), blocks = bytes / kDiskBlock;
    if (blocks == 0) throw std::invalid_argument("the disk image " + c.disk + " holds no whole 512-byte block");
    if (bytes % kDiskBlock && warning) {
      *warning = "the disk image " + c.disk + " is " + std::to_string(bytes) + " bytes: the last " +
                 std::to_string(bytes % kDiskBlock) + " bytes are not part of the medium (whole 512-byte blocks)";
    }
    if (c.machine_file.empty()) {
      const Geometry g = GeometryFor(blocks);
      d.device.disk.cylinders = g.cylinders;
      d.device.disk.heads = g.heads;
      d.device.disk.sectors = g.sectors;
      d.name += ", ATA disk on " + c.disk;
      if (g.blocks() != blocks && warning) {
        // The driver reports cylinders x heads x sectors: the blocks past them are not served.
        if (!warning->empty()) *warning += "; ";
        *warning += "the disk's geometry (" + std::to_string(g.cylinders) + " cylinders, " + std::to_string(g.heads) +
                   " heads, " + std::to_string(g.sectors) + " sectors) covers " + std::to_string(g.blocks()) +
                   " of the image's " + std::to_string(blocks) + " blocks: the rest is not served";
      }
    }
    d.device.medium = sim::MediumDescription{};
    d.device.medium.kind = sim::MediumDescription::Kind::File;
    d.device.medium.path = std::filesystem::absolute(c.disk).string();
    d.device.medium.writable = !c.read_only;
  } else if (c.read_only && d.device.medium.kind == sim::MediumDescription::Kind::File) {
    d.device.medium.writable = false;
    d.device.medium.create_blocks = 0;
  }
  if (c.machine_file.empty() && c.disk.empty()) d.name += ", ATAPI CD-ROM drive";

  auto& options = d.machine.adapters.at(0).options;
  if (c.options) options = *c.options;
  if (c.noint) options = tools::WithNoint(options.value_or(""));
  d.machine.keep_logs = false;  // a server runs for days: nothing per request may pile up
  return d;
}

}  // namespace wrpserve
