// A reader of the PE32 headers the checks need: file header, optional header, sections, the
// import directory, the base relocations and the COFF symbol table. Every offset read from the
// file is checked against its size; a malformed image gives a clear error, never a stray read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wrpimage {

struct Section {
  std::string name;
  std::uint32_t virtual_address = 0;  // RVA
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t characteristics = 0;
  bool executable() const { return (characteristics & 0x20000000u) || (characteristics & 0x20u); }
  bool writable() const { return (characteristics & 0x80000000u) != 0; }
  bool uninitialized() const { return (characteristics & 0x80u) != 0; }
};

struct Import {
  std::string dll;
  std::string name;         // empty for an import by ordinal
  std::uint32_t ordinal = 0;
  bool by_ordinal = false;
};

struct Symbol {
  std::string name;
  std::uint32_t value = 0;
  std::int16_t section = 0;  // 1-based; 0 undefined, -1 absolute, -2 debug
  std::uint8_t storage_class = 0;
};

struct PeImage {
  std::uint16_t machine = 0;
  std::uint16_t file_characteristics = 0;
  std::uint32_t time_stamp = 0;
  std::uint32_t symbol_table = 0;  // file offset of the COFF symbol table (0: none)
  std::uint16_t magic = 0;
  std::uint32_t entry_rva = 0;
  std::uint32_t image_base = 0;
  std::uint16_t subsystem = 0;
  std::uint32_t reloc_rva = 0;
  std::uint32_t reloc_size = 0;
  std::vector<Section> sections;
  std::vector<Import> imports;
  std::uint32_t relocations = 0;  // HIGHLOW fixups in the relocation directory
  std::vector<Symbol> symbols;
  std::vector<std::uint8_t> bytes;

  // The section holding rva, if any.
  const Section* section_at(std::uint32_t rva) const;
  // n bytes at rva when they lie in the file data of one section.
  std::optional<std::vector<std::uint8_t>> read(std::uint32_t rva, std::uint32_t n) const;
};

// Reads the image at path. On failure returns nothing and sets error.
std::optional<PeImage> read_pe_image(const std::string& path, std::string& error);

}  // namespace wrpimage
