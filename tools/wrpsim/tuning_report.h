// What the driver measured and chose at discovery, read back from the registry key it wrote
// (HKEY_LOCAL_MACHINE\SOFTWARE\RVQ\WRP2718), and that key as a REGEDIT4 file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"

namespace wrpsim {

struct TuningReport {
  bool key_written = false;
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> times;  // trial values, in order
  std::optional<std::uint32_t> status, check_list;
  std::string mode_text;
  double discovery_real_seconds = 0;  // real time of the whole discovery call, tuning included
  sim::Nanos discovery_virtual_ns = 0;
  // On a machine with several adapters: the one whose discovery this is (every discovery writes
  // the one key, so the key itself ends with the last one's values).
  std::optional<std::size_t> adapter;
};

// The speed method and transfer mode of "Status" bytes 0 and 1 by name ("direct", "MMIO"); "#n"
// for a number out of range.
std::string MethodName(std::uint32_t method);
std::string TuningModeName(std::uint32_t mode);

// Reads the report from the machine's registry after discovery, or from a registry that holds
// the driver's key as one discovery left it.
TuningReport ReadTuningReport(const sim::Machine& m);
TuningReport ReadTuningReport(const sim::Registry& registry);
// Copies the driver's key (only) from one registry into another.
void CopyDriverKey(const sim::Registry& from, sim::Registry& to);
void PrintTuningReport(std::FILE* out, const TuningReport& r);
nlohmann::json TuningJson(const TuningReport& r);

// The driver's registry key, and nothing else of the registry, as REGEDIT4 text.
std::string DriverKeyText(const sim::Machine& m);

}  // namespace wrpsim
