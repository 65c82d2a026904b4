// The machine the tool boots: the default one (an ATAPI CD-ROM with a generated, stamped medium),
// one loaded from a description file, or either with a user's ISO image as the medium.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "job.h"
#include "sim/devices/cd_image.h"
#include "sim/machine.h"

namespace wrpsim {

constexpr std::uint32_t kDefaultBlocks = 8192;  // 16 MB of 2048-byte blocks

struct SetupOptions {
  std::string image;         // ISO file; empty: a generated medium
  std::string machine_file;  // description file; empty: the default machine
  std::uint32_t blocks = kDefaultBlocks;
  std::optional<std::string> options;  // replaces the machine's option string
  bool noint = false;                  // adds "noint" to the option string
  std::string driver_file;             // a driver image to run instead of the native build
};

struct Setup {
  std::unique_ptr<sim::Machine> machine;
  MediumOracle oracle;  // what the medium holds, read from a second copy of it
  std::string name;     // for the report
};

Setup BuildMachine(const SetupOptions& options);

// Shared by both ways of building a machine.
MediumOracle OracleFor(std::shared_ptr<sim::CdImage> reference);
std::string AddNoint(std::string options);
// The machine of options.machine_file (with options.image as its medium when given).
Setup BuildDescribedMachine(const SetupOptions& options);

}  // namespace wrpsim
