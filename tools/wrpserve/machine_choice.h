// The machine wrpserve boots: a machine description file, or the default machine of every tool
// (machines/default.json, built in: the card's memory window known to the host, an 82365
// controller serving the card, a CD-ROM drive), whose drive a disk image replaces with an ATA
// disk; either way with the user's ISO or disk image as the medium when given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/machine/machine_description.h"

namespace wrpserve {

struct MachineChoice {
  std::string machine_file;  // a description (docs/machines.md); empty: the default machine
  std::string iso;           // the CD-ROM drive's disc: an ISO image (2048-byte sectors)
  std::string disk;          // the ATA disk's medium: a raw image of 512-byte blocks
  bool read_only = false;    // the disk image is not written
  std::optional<std::string> options;  // replaces the driver's option string
  bool noint = false;                  // adds "noint" to it
  std::size_t adapter = 0;  // the card served, on a machine with a card in each socket; the above change it
};

// Throws std::invalid_argument for a contradiction (an ISO for a disk machine, ...). warning,
// when given, is set when part of the user's disk image cannot be reached.
sim::MachineDescription DescribeMachine(const MachineChoice& choice, std::string* warning = nullptr);

// A disk geometry for an image of `blocks` 512-byte blocks: the cylinders x heads x sectors
// product the driver reports as the capacity, as close to the image's size as the limits
// (65535 cylinders, 16 heads, 63 sectors) allow, exact whenever some geometry is.
struct Geometry {
  std::uint16_t cylinders = 0, heads = 0, sectors = 0;
  std::uint64_t blocks() const { return std::uint64_t{cylinders} * heads * sectors; }
};
Geometry GeometryFor(std::uint64_t blocks);

}  // namespace wrpserve
