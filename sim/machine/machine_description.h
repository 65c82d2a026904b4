// A whole simulated machine described as data: the machine's configuration (adapters and option
// string, card, firmware, bus timing, host services, controllers), the device in the card's slot
// with its medium, identification, timing and faults. Tests fill the structure in C++; the
// command-line tool loads it from a JSON file (docs/machines.md lists every field and default).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/devices/ata_disk.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/devices/faults.h"
#include "sim/devices/tape.h"
#include "sim/machine/machine.h"

namespace sim {

enum class DeviceKind : std::uint8_t { None, Disk, Cdrom, Tape };

struct MediumDescription {
  enum class Kind : std::uint8_t { Generated, File, Iso, Bin, None };
  Kind kind = Kind::Generated;
  std::string path;                  // File, Iso, Bin (relative to the description's folder)
  bool writable = false;             // File: writes reach the file
  std::uint64_t create_blocks = 0;   // File: create or extend it (sparse) to this many blocks
  CdTrackKind bin_track = CdTrackKind::Mode1;  // Bin: what the raw sectors are
  // Generated disc: its tracks (default: one data track of 8192 sectors). A generated disk
  // image takes the disk's capacity.
  std::vector<CdTrack> tracks;
  std::string catalog, isrc;  // discs: media catalog number, ISRC of the audio tracks
};

inline MediumDescription no_medium() {
  MediumDescription m;
  m.kind = MediumDescription::Kind::None;
  return m;
}

struct DeviceDescription {
  DeviceKind kind = DeviceKind::Cdrom;
  AtaDiskConfig disk;
  CdromConfig cdrom;
  TapeConfig tape;
  MediumDescription medium;
  MediumDescription second_medium = no_medium();  // unit 1 of a two-unit drive
  std::vector<Fault> faults;
};

// The driver installed from an INF as Windows' installer leaves it (sim/host/inf_file.h), for
// the first adapter: its hardware key gets the installer's values (and, when given, what the user
// typed in Device Manager's Adapter settings), and the port layer reads the option string from it.
struct InstallDescription {
  std::filesystem::path inf;  // relative to the description's folder
  std::string hardware_id = "PCMCIA\\RVQ-WRP2718";
  std::string hardware_key = "Enum\\PCMCIA\\RVQ-WRP2718\\1";
  std::optional<std::string> adapter_settings;
};

struct MachineDescription {
  std::string name;
  MachineConfig machine;
  DeviceDescription device;
  std::optional<InstallDescription> install;
  std::filesystem::path base_dir;  // relative medium paths are taken from here
};

// Parsing refuses unknown keys and malformed values with std::invalid_argument.
MachineDescription parse_machine_description(const nlohmann::json& j, const std::filesystem::path& base_dir = {});
MachineDescription load_machine_description(const std::filesystem::path& file);

// A disk geometry for an image of `blocks` 512-byte blocks. A fixed disk reports its capacity as
// cylinders x heads x sectors, so this is the product closest to the image's size that the
// limits (65535 cylinders, 16 heads, 63 sectors) allow, exact whenever some geometry is.
struct DiskGeometry {
  std::uint16_t cylinders = 0, heads = 0, sectors = 0;
  std::uint64_t blocks() const { return std::uint64_t{cylinders} * heads * sectors; }
};
DiskGeometry disk_geometry_for(std::uint64_t blocks);

// The device of a description on the given clock (nullptr for DeviceKind::None). Opening a
// medium file that is missing throws std::runtime_error.
std::unique_ptr<TaskFileDevice> build_device(const DeviceDescription& d, Clock& clock,
                                             const std::filesystem::path& base_dir = {});
std::shared_ptr<CdImage> build_disc(const MediumDescription& m, const std::filesystem::path& base_dir = {});
// The machine with its device in the card's slot.
std::unique_ptr<Machine> build_machine(const MachineDescription& d);

}  // namespace sim
