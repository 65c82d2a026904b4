/*
 * Turns the values the driver left under its registry key into a TuningReport, and renders that
 * report as console text or as JSON. Reading fills in just what the registry holds; the discovery
 * times and the adapter number keep their defaults until a caller sets them. Both renderers take
 * the same "Status" word apart byte by byte, so a change to its layout has to be made in both. Two
 * further helpers work on the key itself, copying it into another registry and exporting it as
 * text.
 */
#include "tuning_report.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "sim/host/registry.h"
#include "sim/machine/trial_namer.h"

namespace wrpsim {

namespace {

constexpr const char* kDriverKey = "SOFTWARE\\RVQ\\WRP2718";
// A time that holds this value was written but carries no measurement: it prints as "-" and
// becomes null in JSON, whereas a value that is not in the registry prints as "absent".
constexpr std::uint32_t kNotMeasured = 0xFFFFFFFF;

// Indexed by byte 1 of "Status", so the order matters. The callers of Name pass the length as a
// literal 3, which must follow any change here.
constexpr const char* kModes[] = {"PIO16", "PIO32", "MMIO"};

// Gives nullopt both for a value that does not exist and for one whose data is not exactly four
// bytes; the registered type is not looked at.
std::optional<std::uint32_t> Dword(const sim::Registry& reg, const char* name) {
  auto v = reg.get(sim::kRegLocalMachine, kDriverKey, name);
  if (!v || v->data.size() != 4) return std::nullopt;
  // Little-endian: the bytes 02 01 00 00 give 0x102. The top byte is widened to unsigned before
  // the shift, since shifting a promoted int by 24 could reach its sign bit.
  return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | std::uint32_t(v->data[3]) << 24;
}

std::string ErrorText(std::uint32_t code) {
  switch (code) {
    case 0: return "every step ran";
    case 1: return fmt::format("Flags bit 0x{:02X} clear: no window trial", sim::tuning::kFlagWindowTrials);
    case 2: return "no Socket Services window: no controller or window trial";
    case 7: return "a window speed could not be set";
    case 8: return "the direct method could not clear the memory wait states";
    case 11: return "the memory window is not mapped";
    default: return "unknown";
  }
}

// The index comes straight from a registry byte, so it may lie past the table: index 5 of three
// names gives "#5" instead of a read beyond the end.
std::string Name(const char* const* names, std::size_t count, std::uint32_t i) {
  return i < count ? names[i] : fmt::format("#{}", i);
}

}  // namespace

std::string MethodName(std::uint32_t method) {
  if (method < std::size(sim::tuning::kSpeedMethods)) return std::string(sim::tuning::kSpeedMethods[method].word);
  return fmt::format("#{}", method);
}
std::string TuningModeName(std::uint32_t mode) { return Name(kModes, 3, mode); }

TuningReport ReadTuningReport(const sim::Machine& m) { return ReadTuningReport(m.host.registry); }

TuningReport ReadTuningReport(const sim::Registry& reg) {
  TuningReport r;
  // Judged by a readable "Status" value, not by the key's existence. This keeps key_written and
  // status in step, which PrintTuningReport relies on when it dereferences status.
  r.key_written = Dword(reg, "Status").has_value();
  for (const sim::tuning::TimeValue& t : sim::tuning::kTimeValues) {
    const std::string name(t.name);
    // Absent values get an entry too, so that times[i] stays paired with kTimeValues[i]; the
    // printer looks up each meaning by that index.
    r.times.emplace_back(name, Dword(reg, name.c_str()));
  }
  r.status = Dword(reg, "Status");
  r.check_list = Dword(reg, "CheckList");
  if (auto v = reg.get(sim::kRegLocalMachine, kDriverKey, "Mode")) {
    for (std::uint8_t b : v->data) {
      // Stops at the first zero byte, so the string's terminator stays out of mode_text. Without a
      // "Mode" value the text stays empty.
      if (b == 0) break;
      r.mode_text.push_back(static_cast<char>(b));
    }
  }
  return r;
}

void PrintTuningReport(std::FILE* out, const TuningReport& r) {
  fmt::print(out, "Tuning:         discovery took {:.1f} ms of real time ({:.3f} s virtual)\n",
             r.discovery_real_seconds * 1e3, static_cast<double>(r.discovery_virtual_ns) / sim::kSecond);
  if (r.adapter) {
    fmt::print(out, "                values as adapter {}'s discovery wrote them (the key ends with the last "
                    "discovery's)\n", *r.adapter);
  }
  if (!r.key_written) {
    fmt::print(out, "                no registry record: the driver's key could not be created (PIO32)\n");
    return;
  }
  for (std::size_t i = 0; i < r.times.size(); ++i) {
    const auto& [name, value] = r.times[i];
    const std::string shown = !value ? "absent" : *value == kNotMeasured ? "-" : fmt::format("{} ms", *value);
    fmt::print(out, "  {:<9} {:>9}   {}\n", name, shown, sim::tuning::kTimeValues[i].meaning);
  }
  // As an example, 0x02000201 reads as method 1, mode 2 (MMIO), error 0 and, from bit 1 of the top
  // byte, 16-bit port reads preferred.
  const std::uint32_t s = *r.status;
  fmt::print(out, "  Status    0x{:08X}: method {}, mode {}, error {} ({}){}\n", s,
             MethodName(s & 0xFF), Name(kModes, 3, (s >> 8) & 0xFF), (s >> 16) & 0xFF,
             ErrorText((s >> 16) & 0xFF), (s >> 24) & 0x02 ? ", 16-bit port reads preferred" : "");
  if (r.check_list) {
    fmt::print(out, "  CheckList 0x{:X}{}{}\n", *r.check_list, *r.check_list & 0x80 ? ": I/O wait states off" : "",
               *r.check_list & 0x100 ? ", Cirrus timing switched around writes" : "");
  }
  fmt::print(out, "  Mode      \"{}\"\n", r.mode_text);
}

// Every key is always there (null when the driver wrote no key), so programs need no guessing.
nlohmann::json TuningJson(const TuningReport& r) {
  nlohmann::json j;
  j["discovery_real_seconds"] = r.discovery_real_seconds;
  j["discovery_virtual_seconds"] = static_cast<double>(r.discovery_virtual_ns) / sim::kSecond;
  j["adapter"] = r.adapter ? nlohmann::json(*r.adapter) : nlohmann::json();
  j["registry_written"] = r.key_written;
  nlohmann::json times = nlohmann::json::object();
  for (const auto& [name, value] : r.times) {
    if (value) times[name] = *value == kNotMeasured ? nlohmann::json() : nlohmann::json(*value);
  }
  j["trial_ms"] = times;
  // Set to null before the early return below, so a report without a registry record has the same
  // top-level members as a full one.
  for (const char* k : {"status", "method", "mode", "error", "prefer_word_io", "check_list", "mode_text"}) j[k] = nullptr;
  if (!r.key_written || !r.status) return j;
  const std::uint32_t s = *r.status;
  j["status"] = s;
  j["method"] = MethodName(s & 0xFF);
  j["mode"] = Name(kModes, 3, (s >> 8) & 0xFF);
  j["error"] = (s >> 16) & 0xFF;
  j["prefer_word_io"] = ((s >> 24) & 0x02) != 0;
  if (r.check_list) j["check_list"] = *r.check_list;
  j["mode_text"] = r.mode_text;
  return j;
}

// Copies the values directly under the key, not any subkeys. When the source has no such key, the
// destination is left untouched and no empty key is created in it.
void CopyDriverKey(const sim::Registry& from, sim::Registry& to) {
  if (const sim::RegistryKey* key = from.find(sim::kRegLocalMachine, kDriverKey)) {
    sim::RegistryKey& dest = to.create(sim::kRegLocalMachine, kDriverKey);
    for (const auto& [name, value] : key->values) dest.set_value(name, value);
  }
}

// The export takes no key to select, so the driver's key is first copied into an empty scratch
// registry; exporting the machine's own would bring its other keys along.
std::string DriverKeyText(const sim::Machine& m) {
  sim::Registry copy;
  CopyDriverKey(m.host.registry, copy);
  return copy.export_reg();
}

}  // namespace wrpsim
