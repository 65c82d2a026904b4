// The checks of the shipped driver image: what the port layer's loader and a 486 need of it.
#pragma once

#include <string>
#include <vector>

#include "sim/image/pe_file.h"

namespace wrpimage {

// A driver file as the checks read it: the one PE reader's view, and its COFF symbols.
struct Image {
  sim::PeFile pe;
  std::vector<sim::CoffSymbol> symbols;
};
// Reads the file at path; throws sim::ImageError, whose message names it and the field.
Image read_image(const std::string& path);

struct CheckSettings {
  std::string objdump = "i686-w64-mingw32-objdump";
  std::string entry_symbol = "_DriverEntry@8";
  // The same link with its COFF symbol table (IMAGE.dbg), which the shipped file leaves out; the
  // symbol checks read it. Null: the image's own table.
  const Image* symbols = nullptr;
};

struct CheckResult {
  std::vector<std::string> faults;
  std::vector<std::string> notes;  // what was checked, for the summary
};

// Every check on the image at path; the instructions are listed by objdump.
CheckResult check_image(const std::string& path, const Image& image, const CheckSettings& settings);

// One disassembled instruction: its address and objdump's text (mnemonic and operands).
struct Instruction {
  std::uint32_t address = 0;
  std::string text;
};
// The first instruction after a possible prefix that no 486 or first Pentium executes, or empty.
std::string post_486_reason(const std::string& text);

}  // namespace wrpimage
