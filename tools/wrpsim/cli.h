// The command line: every option in one table (each row says which subcommands take it), so a
// new option is one row. Subcommands follow qemu-img / sg3_utils habits; `wrpsim` alone reads
// the whole medium.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wrpsim {

struct Args {
  // The machine.
  std::string machine_file, image, format, mode;
  std::optional<std::uint32_t> blocks;
  std::optional<std::string> options;
  bool noint = false;
  bool print_machine = false;
  std::string driver_file;  // a driver image run on the emulated processor instead of the native build
  // The job.
  std::uint32_t request_kb = 64;
  std::optional<std::uint32_t> lba, count;
  std::string output, input, data_out;
  bool force = false;
  std::optional<std::uint32_t> data_in;
  std::optional<std::uint32_t> timeout;  // seconds a command may take (the request's time-out)
  std::uint8_t lun = 0;
  std::vector<std::string> cdbs;
  std::string page = "0x3f";
  std::string machines_folder;
  // The outcome.
  bool json = false, quiet = false;
  std::string json_file, trace, export_registry, timeline, tuning_svg;
};

// Which rows a subcommand takes.
enum OptionGroup : unsigned {
  kMachineOptions = 1u << 0,  // --machine, --image, --format, --blocks, --mode, --noint, --options, --print-machine, --driver, --lun
  kOutcomeOptions = 1u << 1,  // --json, --json-file, --trace, --timeline, --tuning-svg, -q, --export-registry, --force
  kTransferOptions = 1u << 2, // --request-kb
  kRangeOptions = 1u << 3,    // --lba, --count
  kReadOptions = 1u << 4,     // --output, --force
  kWriteOptions = 1u << 5,    // --input
  kCdbOptions = 1u << 6,      // CDB..., --data-in, --data-out, --timeout, --output, --force
  kPageOptions = 1u << 7,     // PAGE
  kFolderOptions = 1u << 8,   // FOLDER
};

struct OptionRow {
  unsigned groups;
  void (*add)(CLI::App& app, Args& args);
};

const std::vector<OptionRow>& OptionTable();
void AddOptions(CLI::App& app, Args& args, unsigned groups);

}  // namespace wrpsim
