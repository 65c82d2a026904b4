// The INF reader and the installer's registry work (inf_file.h).
#include "sim/host/inf_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace sim {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
bool blank(char c) { return c == ' ' || c == '\t'; }

// A field as read: pieces of text, each quoted or not; %strings% are replaced in unquoted ones.
struct RawField {
  std::vector<std::pair<std::string, bool>> pieces;
  void trim() {
    if (!pieces.empty() && !pieces.front().second) {
      std::string& s = pieces.front().first;
      s.erase(0, std::min(s.size(), s.find_first_not_of(" \t")));
    }
    if (!pieces.empty() && !pieces.back().second) {
      std::string& s = pieces.back().first;
      s.erase(s.find_last_not_of(" \t") + 1);
    }
  }
};
struct RawLine {
  bool keyed = false;
  RawField key;
  std::vector<RawField> fields;
  unsigned number = 0;
};

// One line of a section: "key = f1, f2" or "f1, f2", up to a ';' outside quotes.
RawLine split_line(const InfFile& inf, std::string_view text, unsigned number) {
  RawLine line;
  line.number = number;
  RawField field;
  bool quoted = false;
  auto add = [&](char c, bool in_quotes) {
    if (field.pieces.empty() || field.pieces.back().second != in_quotes) field.pieces.emplace_back("", in_quotes);
    field.pieces.back().first += c;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') add(c, true);
      else if (i + 1 < text.size() && text[i + 1] == '"') add('"', true), ++i;
      else quoted = false;
    } else if (c == '"') {
      quoted = true;
      if (field.pieces.empty() || !field.pieces.back().second) field.pieces.emplace_back("", true);
    } else if (c == ';') {
      break;
    } else if (c == '=' && !line.keyed && line.fields.empty()) {
      field.trim();
      line.key = std::move(field);
      line.keyed = true;
      field = {};
    } else if (c == ',') {
      field.trim();
      line.fields.push_back(std::move(field));
      field = {};
    } else {
      add(c, false);
    }
  }
  if (quoted) inf.refuse(number, "a quoted field without its closing quote");
  field.trim();
  line.fields.push_back(std::move(field));
  return line;
}

std::string unquoted_text(const RawField& f) {
  std::string s;
  for (const auto& [text, q] : f.pieces) s += text;
  return s;
}
}  // namespace

void InfFile::refuse(unsigned line, const std::string& what) const {
  if (line) throw InfError(fmt::format("{}:{}: {}", file_, line, what));
  throw InfError(fmt::format("{}: {}", file_, what));
}

InfFile InfFile::parse(std::string_view text, std::string file_name) {
  InfFile inf;
  inf.file_ = std::move(file_name);
  struct RawSection {
    std::string name;
    unsigned number;
    std::vector<RawLine> lines;
  };
  std::vector<RawSection> raw;
  unsigned number = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) inf.refuse(number, "a section header without ']'");
      raw.push_back({std::string(line.substr(1, close - 1)), number, {}});
      continue;
    }
    if (raw.empty()) inf.refuse(number, "a line before the first [section]");
    raw.back().lines.push_back(split_line(inf, line, number));
  }

  // [Strings] first, for the %name% of every other section.
  std::vector<std::pair<std::string, std::string>> strings;
  for (const RawSection& s : raw)
    if (same(s.name, "Strings"))
      for (const RawLine& l : s.lines)
        if (l.keyed) strings.emplace_back(unquoted_text(l.key), unquoted_text(l.fields.front()));
  auto replaced = [&](const RawField& f) {
    std::string out;
    for (const auto& [piece, quoted] : f.pieces) {
      if (quoted) {
        out += piece;
        continue;
      }
      for (std::size_t i = 0; i < piece.size(); ++i) {
        const std::size_t close = piece[i] == '%' ? piece.find('%', i + 1) : std::string::npos;
        if (close == std::string::npos) {
          out += piece[i];
          continue;
        }
        const std::string name = piece.substr(i + 1, close - i - 1);
        auto it = std::find_if(strings.begin(), strings.end(), [&](const auto& s) { return same(s.first, name); });
        if (name.empty()) out += '%';                       // %% is one %
        else if (it != strings.end()) out += it->second;
        else out += piece.substr(i, close - i + 1);         // not a string key: kept as written
        i = close;
      }
    }
    return out;
  };
  for (RawSection& s : raw) {
    InfSection section{s.name, {}, s.number};
    for (RawLine& l : s.lines) {
      InfLine line{l.keyed ? replaced(l.key) : std::string(), l.keyed, {}, l.number};
      for (const RawField& f : l.fields) line.fields.push_back(replaced(f));
      section.lines.push_back(std::move(line));
    }
    // A section named twice reads as one, as in the installer.
    auto it = std::find_if(inf.sections_.begin(), inf.sections_.end(), [&](const auto& x) { return same(x.name, s.name); });
    if (it == inf.sections_.end()) inf.sections_.push_back(std::move(section));
    else it->lines.insert(it->lines.end(), section.lines.begin(), section.lines.end());
  }
  return inf;
}

InfFile InfFile::read_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw InfError(fmt::format("{}: no such file", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InfError(fmt::format("{}: cannot be read", path));
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), path);
}

const InfSection* InfFile::find(std::string_view section) const {
  for (const InfSection& s : sections_)
    if (same(s.name, section)) return &s;
  return nullptr;
}

const InfSection& InfFile::required(std::string_view section, unsigned referred_at) const {
  if (const InfSection* s = find(section)) return *s;
  refuse(referred_at, fmt::format("no section [{}]", section));
}

const std::vector<InfLine>& InfFile::keyed(const InfSection& section) const {
  for (const InfLine& l : section.lines)
    if (!l.keyed) refuse(l.number, fmt::format("a line without '=' in [{}]", section.name));
  return section.lines;
}

const InfLine* InfFile::entry(const InfSection& section, std::string_view key) const {
  for (const InfLine& l : keyed(section))
    if (same(l.key, key)) return &l;
  return nullptr;
}

// ---- The installer ------------------------------------------------------------------------------

namespace {
std::uint32_t number_field(const InfFile& inf, const InfLine& line, const std::string& text, const char* what) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFul) inf.refuse(line.number, fmt::format("{} '{}' is not a number", what, text));
  return static_cast<std::uint32_t>(v);
}

// The registry flags of an AddReg line that this installer knows.
constexpr std::uint32_t kAddRegBinary = 0x00000001;
constexpr std::uint32_t kAddRegNoClobber = 0x00000002;
constexpr std::uint32_t kAddRegNumber = 0x00010001;

// root, sub-key, value name, flags, value...
void add_reg_line(Registry& registry, const InfFile& inf, const InfLine& line, const std::string& software_key) {
  const auto& f = line.fields;
  std::string key;
  if (same(f[0], "HKR")) key = software_key;
  else if (!same(f[0], "HKLM")) inf.refuse(line.number, fmt::format("root key '{}' is not one this installer writes", f[0]));
  if (f.size() > 1 && !f[1].empty()) key += (key.empty() ? "" : "\\") + f[1];
  RegistryKey* made = nullptr;
  try {
    if (!key.empty()) made = &registry.create(kRegLocalMachine, key);
  } catch (const std::runtime_error&) {
  }
  if (!made) inf.refuse(line.number, fmt::format("'{}' is no key this installer can create", key));
  RegistryKey& k = *made;
  if (f.size() < 3) return;
  const std::uint32_t flags = f.size() > 3 ? number_field(inf, line, f[3], "flags") : 0;
  if ((flags & kAddRegNoClobber) && k.value(f[2])) return;
  if ((flags & kAddRegNumber) == kAddRegNumber) {
    k.set_value(f[2], RegistryValue::number(f.size() > 4 ? number_field(inf, line, f[4], "number") : 0));
  } else if (flags & kAddRegBinary) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 4; i < f.size(); ++i) {
      char* end = nullptr;
      const unsigned long b = std::strtoul(f[i].c_str(), &end, 16);
      if (f[i].empty() || *end || b > 0xFF) inf.refuse(line.number, fmt::format("'{}' is not a byte", f[i]));
      bytes.push_back(static_cast<std::uint8_t>(b));
    }
    k.set_value(f[2], RegistryValue::binary(std::move(bytes)));
  } else {
    k.set_value(f[2], RegistryValue::string(f.size() > 4 ? f[4] : ""));
  }
}

// The install section's values for key: comma lists of section names, over every line of key.
std::vector<std::pair<std::string, unsigned>> named_sections(const InfFile& inf, const InfSection& install,
                                                             std::string_view key) {
  std::vector<std::pair<std::string, unsigned>> out;
  for (const InfLine& l : inf.keyed(install))
    if (same(l.key, key))
      for (const std::string& name : l.fields)
        if (!name.empty()) out.emplace_back(name, l.number);
  return out;
}

void check_copy_files(const InfFile& inf, const InfSection& copy, unsigned referred_at, InfInstalled& out) {
  const InfSection& dirs = inf.required("DestinationDirs", referred_at);
  if (!inf.entry(dirs, copy.name) && !inf.entry(dirs, "DefaultDestDir"))
    inf.refuse(referred_at, fmt::format("[DestinationDirs] names no folder for [{}]", copy.name));
  const InfSection& files = inf.required("SourceDisksFiles", referred_at);
  const InfSection& disks = inf.required("SourceDisksNames", referred_at);
  for (const InfLine& l : copy.lines) {
    const std::string& name = l.fields.size() > 1 && !l.fields[1].empty() ? l.fields[1] : l.fields[0];
    const InfLine* source = inf.entry(files, name);
    if (!source) inf.refuse(l.number, fmt::format("{} is not listed in [SourceDisksFiles]", name));
    if (!inf.entry(disks, source->fields[0]))
      inf.refuse(source->number, fmt::format("disk '{}' is not listed in [SourceDisksNames]", source->fields[0]));
    out.files.push_back(l.fields[0]);
  }
}
}  // namespace

InfInstalled install_inf(Registry& registry, const InfFile& inf, std::string_view hardware_id,
                         std::string_view hardware_key) {
  const InfSection& version = inf.required("Version", 0);
  const InfLine* signature = inf.entry(version, "Signature");
  if (!signature || !(same(signature->fields[0], "$CHICAGO$") || same(signature->fields[0], "$Windows 95$")))
    inf.refuse(signature ? signature->number : version.number, "not a Windows 95 INF (Signature is not \"$CHICAGO$\")");
  const InfLine* device_class = inf.entry(version, "Class");
  if (!device_class || device_class->fields[0].empty()) inf.refuse(version.number, "[Version] names no Class");
  const InfLine* provider = inf.entry(version, "Provider");

  // The models line that names the hardware ID: description = install section, ID, compatible IDs.
  const InfLine* model = nullptr;
  const InfLine* maker = nullptr;
  for (const InfLine& m : inf.keyed(inf.required("Manufacturer", 0))) {
    for (const InfLine& l : inf.keyed(inf.required(m.fields[0], m.number)))
      for (std::size_t i = 1; i < l.fields.size() && !model; ++i)
        if (same(l.fields[i], hardware_id)) model = &l, maker = &m;
    if (model) break;
  }
  if (!model) inf.refuse(0, fmt::format("no models line names the hardware ID {}", hardware_id));

  InfInstalled out;
  out.install_section = model->fields[0];
  const InfSection& install = inf.required(out.install_section, model->number);
  for (const auto& [name, line] : named_sections(inf, install, "CopyFiles")) {
    if (name.front() == '@') out.files.push_back(name.substr(1));
    else check_copy_files(inf, inf.required(name, line), line, out);
  }
  for (const auto& [name, line] : named_sections(inf, install, "LogConfig")) inf.keyed(inf.required(name, line));
  std::vector<const InfSection*> add_reg;
  for (const auto& [name, line] : named_sections(inf, install, "AddReg")) add_reg.push_back(&inf.required(name, line));

  // The driver's software key: the next free number below the class.
  const std::string class_key = fmt::format("{}\\{}", kClassBranch, device_class->fields[0]);
  std::string instance;
  for (unsigned n = 0; n < 10000 && instance.empty(); ++n)
    if (!registry.find(kRegLocalMachine, fmt::format("{}\\{:04}", class_key, n))) instance = fmt::format("{:04}", n);
  out.software_key = class_key + "\\" + instance;
  RegistryKey& software = registry.create(kRegLocalMachine, out.software_key);
  software.set_value("DriverDesc", RegistryValue::string(model->key));
  software.set_value("InfSection", RegistryValue::string(out.install_section));
  software.set_value("MatchingDeviceId", RegistryValue::string(hardware_id));
  if (provider) software.set_value("ProviderName", RegistryValue::string(provider->fields[0]));
  for (const InfSection* s : add_reg)
    for (const InfLine& l : s->lines) add_reg_line(registry, inf, l, out.software_key);

  RegistryKey& hardware = registry.create(kRegLocalMachine, hardware_key);
  hardware.set_value("Class", RegistryValue::string(device_class->fields[0]));
  hardware.set_value("HardwareID", RegistryValue::string(hardware_id));
  hardware.set_value("DeviceDesc", RegistryValue::string(model->key));
  hardware.set_value("Mfg", RegistryValue::string(maker->key));
  hardware.set_value("Driver", RegistryValue::string(device_class->fields[0] + "\\" + instance));
  return out;
}

}  // namespace sim
