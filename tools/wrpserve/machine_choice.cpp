/*
 * Turns the user's choices into the description that the machine is built from. A base description
 * is loaded first, then the served card's device is picked out of it and given the ISO or disk
 * image as its medium, and the driver options are changed last. Each step edits the same
 * description in place, so the order matters: the device must have its final kind before a medium
 * is checked against it. Contradictory choices throw before anything is returned.
 */
#include "machine_choice.h"

#include <filesystem>
#include <stdexcept>

#include "tools/common/default_machine.h"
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
  const bool default_machine = c.machine_file.empty();
  // The last two parse arguments make bad JSON throw and let the built-in text contain comments.
  sim::MachineDescription d =
      default_machine ? sim::parse_machine_description(nlohmann::json::parse(tools::DefaultMachineText(), nullptr, true, true))
                      : sim::load_machine_description(c.machine_file);
  // The default machine holds a CD-ROM drive; a disk image puts an ATA disk in its place.
  if (default_machine && !c.disk.empty()) {
    // Starting from a fresh device drops every setting of the CD-ROM drive. Without this swap the
    // kind check below would refuse the disk image.
    d.device = sim::DeviceDescription{};
    d.device.kind = sim::DeviceKind::Disk;
    d.name += "; device replaced by an ATA disk";
  }
  // The name describes the medium actually served.
  if (!d.name.empty() && !c.iso.empty()) d.name += "; medium replaced by --image " + c.iso;
  if (!d.name.empty() && !c.disk.empty()) d.name += "; medium replaced by --disk " + c.disk;

  // Adapter 0 is d.device and adapter n is more_devices[n - 1], so this check keeps the index
  // below in bounds. With one extra device, 0 and 1 pass and 2 throws.
  if (c.adapter >= 1 + d.more_devices.size())
    throw std::invalid_argument("no adapter " + std::to_string(c.adapter) + ": the machine has " +
                                std::to_string(1 + d.more_devices.size()) + " card(s), adapters from 0");
  // The device of the card served.
  sim::DeviceDescription& device = c.adapter == 0 ? d.device : d.more_devices[c.adapter - 1];
  if (!c.iso.empty()) {
    if (device.kind != sim::DeviceKind::Cdrom) {
      throw std::invalid_argument("an ISO image needs a CD-ROM drive, and this machine's device is not one");
    }
    device.medium = sim::MediumDescription{};
    device.medium.kind = sim::MediumDescription::Kind::Iso;
    device.medium.path = std::filesystem::absolute(c.iso).string();
  }
  if (!c.disk.empty()) {
    if (device.kind != sim::DeviceKind::Disk) {
      throw std::invalid_argument("a disk image needs an ATA disk, and this machine's device is not one");
    }
    // The division rounds down: 1300 bytes give 2 blocks with 276 bytes left over, and 511 bytes
    // give none and are refused.
    const std::uint64_t bytes = std::filesystem::file_size(c.disk), blocks = bytes / kDiskBlock;
    if (blocks == 0) throw std::invalid_argument("the disk image " + c.disk + " holds no whole 512-byte block");
    if (bytes % kDiskBlock && warning) {
      *warning = "the disk image " + c.disk + " is " + std::to_string(bytes) + " bytes: the last " +
                 std::to_string(bytes % kDiskBlock) + " bytes are not part of the medium (whole 512-byte blocks)";
    }
    // A machine file keeps the geometry it states; only the default machine's is fitted to the
    // image.
    if (default_machine) {
      const Geometry g = GeometryFor(blocks);
      device.disk.cylinders = g.cylinders;
      device.disk.heads = g.heads;
      device.disk.sectors = g.sectors;
      // Some sizes have no exact geometry: 65537 blocks is a prime above the cylinder limit, so no
      // product within the limits equals it.
      if (g.blocks() != blocks && warning) {
        // The driver reports cylinders x heads x sectors: the blocks past them are not served.
        if (!warning->empty()) *warning += "; ";
        *warning += "the disk's geometry (" + std::to_string(g.cylinders) + " cylinders, " + std::to_string(g.heads) +
                   " heads, " + std::to_string(g.sectors) + " sectors) covers " + std::to_string(g.blocks()) +
                   " of the image's " + std::to_string(blocks) + " blocks: the rest is not served";
      }
    }
    device.medium = sim::MediumDescription{};
    device.medium.kind = sim::MediumDescription::Kind::File;
    device.medium.path = std::filesystem::absolute(c.disk).string();
    device.medium.writable = !c.read_only;
  } else if (c.read_only && device.medium.kind == sim::MediumDescription::Kind::File) {
    // Reached without a disk image: read_only then covers a file medium named by the description
    // itself.
    device.medium.writable = false;
    device.medium.create_blocks = 0;
  }

  auto& options = d.machine.adapters.at(c.adapter).options;
  // Replacement comes first, so that "noint" is added to the new string and not lost with the old
  // one.
  if (c.options) options = *c.options;
  if (c.noint) options = tools::WithNoint(options.value_or(""));
  d.machine.keep_logs = false;  // a server runs for days: nothing per request may pile up
  return d;
}

}  // namespace wrpserve
