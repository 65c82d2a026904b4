// REGEDIT4 text, as the registry editor of Windows 95/98 writes it:
//   REGEDIT4
//   [HKEY_LOCAL_MACHINE\SOFTWARE\RVQ\WRP2718]
//   "Flags"=dword:00000004
//   "PCIC"=hex:01,00,00,00,  (a trailing backslash continues the list on the next line)
//     e0,03,00,00
//   "Name"="text with \"quotes\" and \\ backslashes"
//   @="the key's default value"
// Other value types are written hex(n):..., and so are strings that the quoted form cannot carry
// (no terminating zero, a zero inside, line breaks), so that an export reads back byte for byte.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/host/registry.h"

namespace sim {

namespace {

// Turns REGEDIT4 text into registry values and back. Import first joins continued lines, keeping
// the number of the line where each began, then reads the joined lines in order: the header has to
// come before keys and values, and a key line selects the key that the value lines after it fill.
// Export walks both roots, parents before children, and writes a value quoted or as a dword where
// that form can carry it, otherwise as a list of hex bytes. The first bad line ends the import
// with an exception that names its number.
[[noreturn]] void fail(std::size_t line, const std::string& what) {
  throw std::runtime_error(fmt::format("registry file line {}: {}", line, what));
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Reads a quoted string starting at text[pos] == '"'; pos ends after the closing quote.
std::string read_quoted(const std::string& text, std::size_t& pos, std::size_t line) {
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    // The backslash is dropped and the character after it taken as it is, so a\\b reads as a\b and
    // an escaped quote does not end the string. A backslash at the very end leaves the loop and is
    // reported as an unterminated string.
    if (c == '\\') {
      if (++pos >= text.size()) break;
      if (text[pos] != '\\' && text[pos] != '"') fail(line, "unknown escape in a quoted string");
    }
    out.push_back(text[pos]);
  }
  fail(line, "unterminated quoted string");
}

std::vector<std::uint8_t> read_hex_bytes(std::string_view list, std::size_t line) {
  std::vector<std::uint8_t> bytes;
  std::string item;
  auto flush = [&](bool last) {
    const std::string t = trim(item);
    item.clear();
    if (t.empty()) {
      // Only a list with nothing in it may have an empty item: "hex:" gives a value of no bytes,
      // while "hex:01," and "hex:01,,02" both fail.
      if (!last || !bytes.empty()) fail(line, "empty byte in a hex list");
      return;
    }
    // Checked before std::stoul, which by itself would accept a sign, a 0x prefix or digits
    // followed by other text.
    if (t.size() > 2 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail(line, "bad byte '" + t + "' in a hex list");
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(t, nullptr, 16)));
  };
  for (char c : list) {
    if (c == ',')
      flush(false);
    else
      item.push_back(c);
  }
  flush(true);
  return bytes;
}

RegistryValue read_value(const std::string& text, std::size_t line) {
  if (!text.empty() && text[0] == '"') {
    std::size_t pos = 0;
    std::string s = read_quoted(text, pos, line);
    if (!trim(std::string_view(text).substr(pos)).empty()) fail(line, "text after a quoted value");
    return RegistryValue::string(s);
  }
  if (text.rfind("dword:", 0) == 0) {
    const std::string digits = trim(std::string_view(text).substr(6));
    // Eight digits are the most that fit 32 bits. Fewer are read as a plain number, so dword:4
    // equals dword:00000004.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail(line, "a dword value takes up to eight hex digits");
    return RegistryValue::number(static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16)));
  }
  if (text.rfind("hex:", 0) == 0) return RegistryValue::binary(read_hex_bytes(std::string_view(text).substr(4), line));
  if (text.rfind("hex(", 0) == 0) {
    const auto close = text.find("):");
    if (close == std::string::npos) fail(line, "hex(type): expected");
    const std::string type = text.substr(4, close - 4);
    if (type.empty() || type.size() > 8 || type.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail(line, "bad type in hex(type):");
    // The type in the brackets is hexadecimal, as format_value writes it: hex(10): means type 16.
    return RegistryValue{static_cast<std::uint32_t>(std::stoul(type, nullptr, 16)),
                         read_hex_bytes(std::string_view(text).substr(close + 2), line)};
  }
  fail(line, "unknown value form '" + text + "'");
}

// The quoted form leaves out the final zero, so that zero must be there and be the only one. A
// line break would split the value into two lines for import_reg. Empty data has no final zero and
// goes out as hex.
bool quotable(const RegistryValue& v) {
  if (v.type != kRegString || v.data.empty() || v.data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
    if (v.data[i] == 0 || v.data[i] == '\n' || v.data[i] == '\r') return false;
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string format_value(const std::string& name, const RegistryValue& v) {
  std::string out = (name.empty() ? std::string("@") : quote(name)) + "=";
  if (quotable(v)) return out + quote(std::string(v.data.begin(), v.data.end() - 1));
  // A number whose data is not four bytes long goes out as hex(n): instead, which keeps its real
  // length.
  if (v.type == kRegNumber && v.data.size() == 4) {
    const std::uint32_t n = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | std::uint32_t(v.data[3]) << 24;
    return out + fmt::format("dword:{:08x}", n);
  }
  out += v.type == kRegBinary ? std::string("hex:") : fmt::format("hex({:x}):", v.type);
  std::size_t column = out.size();
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    std::string item = fmt::format("{:02x}", v.data[i]);
    if (i + 1 < v.data.size()) item += ",";
    // Breaks before an item that, with its comma, would pass column 78; the last item stays on the
    // current line. After a long name the first of several bytes may already move to the next
    // line, leaving only the prefix and the backslash on this one.
    if (column + item.size() > 78 && i + 1 < v.data.size()) {
      out += "\\\n  ";
      column = 2;
    }
    out += item;
    column += item.size();
  }
  return out;
}

// The key line is written even when the key holds no values, so empty keys survive an export and
// import.
void export_key(const RegistryKey& key, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& [name, v] : key.values) out += format_value(name, v) + "\n";
  out += "\n";
  for (const auto& c : key.children) export_key(*c, path + "\\" + c->name, out);
}

}  // namespace

void Registry::import_reg(std::string_view text) {
  // Join continued lines first (a trailing backslash continues a hex list).
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::size_t number = 0;
  std::string pending;
  std::size_t pending_line = 0;
  bool continued = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further newline find gives npos, and the minimum turns that into the end of the
    // text. Text ending in a newline yields one more, empty line, which the second pass skips.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (!continued) pending_line = number;
    // A line starting with a bracket is exempt, so a key line ending in a backslash reaches the
    // check for its closing bracket instead of swallowing the line after it.
    if (!line.empty() && line.back() == '\\' && !line.starts_with('[')) {
      line.pop_back();
      pending += line;
      continued = true;
      continue;
    }
    pending += line;
    lines.emplace_back(pending_line, pending);
    pending.clear();
    continued = false;
  }
  // The last line asked for a continuation that never came: the value would be cut short.
  if (continued) fail(pending_line, "the value continues (trailing backslash) past the end of the file");

  bool header = false;
  RegistryKey* key = nullptr;
  for (const auto& [n, line] : lines) {
    // This comes before the header check, so blank lines and comments may precede REGEDIT4.
    if (line.empty() || line[0] == ';') continue;
    if (!header) {
      if (line != "REGEDIT4") fail(n, "a registry file starts with REGEDIT4");
      header = true;
      continue;
    }
    if (line[0] == '[') {
      // This also rejects a lone "[", so the line has at least two characters when the brackets
      // are cut off.
      if (line.back() != ']') fail(n, "a key line ends with ]");
      const std::string path = line.substr(1, line.size() - 2);
      if (path.starts_with('-')) fail(n, "removing keys is not supported");
      const std::size_t cut = path.find('\\');
      const std::string root_part = path.substr(0, cut);
      // Zero marks an unknown root, so both root constants must stay nonzero.
      const std::uint32_t r = root_part == "HKEY_LOCAL_MACHINE" ? kRegLocalMachine
                              : root_part == "HKEY_DYN_DATA"    ? kRegDynData
                                                                : 0;
      if (!r) fail(n, "unknown root key '" + root_part + "'");
      std::uint32_t error = 0;
      // A path without a backslash names the root itself and is passed on as an empty path.
      key = walk(root(r), cut == std::string::npos ? std::string_view{} : std::string_view(path).substr(cut + 1), true,
                 &error);
      if (!key) fail(n, "bad key path '" + path + "'");
      continue;
    }
    if (!key) fail(n, "a value before the first key");
    // With @ the name stays empty, which format_value turns back into @. A quoted empty name
    // reaches the same value.
    std::string name;
    std::size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      name = read_quoted(line, pos, n);
    } else {
      fail(n, "a value line starts with a quoted name or @");
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') fail(n, "= expected after the value name");
    const std::string rest = trim(std::string_view(line).substr(pos + 1));
    if (rest == "-") fail(n, "removing values is not supported");
    // Values are stored as they are read, so an error on a later line leaves the earlier ones in
    // the key.
    key->set_value(name, read_value(rest, n));
  }
  // Reached with no header when the text holds nothing but blank lines and comments.
  if (!header) fail(number, "a registry file starts with REGEDIT4");
}

std::string Registry::export_reg() const {
  std::string out = "REGEDIT4\n\n";
  for (const RegistryKey* r : {&local_machine_, &dyn_data_}) {
    // A root gets a key line only if it has values of its own; its children are written either
    // way.
    if (!r->values.empty()) {
      out += "[" + r->name + "]\n";
      for (const auto& [name, v] : r->values) out += format_value(name, v) + "\n";
      out += "\n";
    }
    for (const auto& c : r->children) export_key(*c, r->name + "\\" + c->name, out);
  }
  return out;
}

}  // namespace sim
