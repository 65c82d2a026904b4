// The machine the tool boots: the default one (machines/default.json: an ATAPI CD-ROM with a
// generated, stamped disc on a PC whose tuning has something to find) or one loaded from a
// description file, with the command line's changes applied to the description itself, so the
// effective machine can be printed as a description that --machine takes back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_description.h"

namespace wrpsim {

// A command-line value that cannot apply: exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SetupOptions {
  std::string machine_file;             // description file; empty: the default machine
  std::string image;                    // the medium's file (ISO, raw 2352-byte sectors or disk image)
  std::string format;                   // "iso" or "raw2352" for a CD-ROM's image; empty: iso
  bool image_writable = false;          // a disk image that the job writes
  std::optional<std::uint32_t> blocks;  // a generated medium's size
  std::optional<std::string> options;   // replaces the machine's option string
  bool noint = false;                   // adds "noint" to the option string
  std::size_t adapter = 0;              // the card the job runs on: the changes above go to it
  std::string driver_file;              // a driver image to run instead of the native build
  std::uint8_t lun = 0;                 // the unit the job reads: 1 is a two-unit drive's second disc
};

struct ImageInfo {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint32_t block_length = 0;
  std::uint64_t blocks = 0;
  bool iso9660 = false;
  std::string volume_label;
};

struct Setup {
  std::unique_ptr<sim::Machine> machine;
  MediumOracle oracle;   // what the medium holds, read from a second copy of it
  std::string name;      // for the report
  std::string machine_path;  // the description file ("" for the default machine)
  nlohmann::json effective;  // the description as built
  sim::DeviceKind device = sim::DeviceKind::Cdrom;
  bool medium_writable = false;
  std::optional<ImageInfo> image;  // the medium's file, when it has one
  std::vector<std::string> warnings;
};

// The device of the card the job runs on: "device", or that card's entry of "cards".
const nlohmann::json& JobDevice(const nlohmann::json& description, std::size_t adapter);
// How many cards a description holds (those of "cards", else 1).
std::size_t CardCount(const nlohmann::json& description);

// The description with the options applied; throws UsageError for an option the machine cannot take.
nlohmann::json EffectiveDescription(const SetupOptions& options);
Setup BuildMachine(const SetupOptions& options);
// The shipped descriptions' folder (the default machine's text: tools/common/default_machine.h).
std::string MachinesFolder();

}  // namespace wrpsim
