// Small text helpers the tools share (header-only: the nbdkit plugin, built apart for x86-64,
// uses them too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// Identification text as a device pads it (INQUIRY's vendor, product and revision): without
// its trailing blanks and NULs.
inline std::string TrimmedText(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return std::string(s);
}
inline std::string TrimmedText(const std::uint8_t* p, std::size_t n) {
  return TrimmedText(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The driver's option string with "noint" in it (added at the end when it is not there yet).
inline std::string WithNoint(std::string options) {
  if (options.find("noint") != std::string::npos) return options;
  return options.empty() ? "noint" : options + " noint";
}

}  // namespace tools
