// A 32-bit PE driver file read and checked once for both of its readers, the image loader
// (sim/image/pe_image.h) and the image checker (tools/wrpimage): headers, sections, imports, base
// relocations and, on request, the COFF symbol table. Every offset and RVA taken from the file is
// checked, in 64 bits, before it is read; a malformed file is refused with an ImageError that names
// the file and the field. What a miniport may be (its machine, where its entry lies, whom it
// imports from, whether it can be moved) is for the readers to judge: the loader refuses, the
// checker reports.
//
// Self-contained (the standard library and fmt): wrpimage compiles this reader into itself, also
// where it is built on its own for the win9x build, without the rest of the simulated PC.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  std::uint32_t rva = 0;           // VirtualAddress
  std::uint32_t virtual_size = 0;  // VirtualSize
  std::uint32_t raw_offset = 0;    // PointerToRawData
  std::uint32_t raw_size = 0;      // SizeOfRawData
  std::uint32_t characteristics = 0;

  // Its bytes in memory: the file data, zero-filled up to the larger of the two sizes.
  std::uint32_t extent() const { return std::max(virtual_size, raw_size); }
  bool executable() const { return characteristics & (0x20000000u | 0x20u); }  // MEM_EXECUTE or CNT_CODE
  bool writable() const { return characteristics & 0x80000000u; }
  bool uninitialized() const { return characteristics & 0x80u; }
};

struct PeImport {
  std::string module;        // as the import table names it, e.g. "SCSIPORT.SYS"
  std::string name;          // empty for an import by ordinal
  std::uint32_t ordinal = 0;
  bool by_ordinal = false;
  std::uint32_t slot = 0;    // RVA of its import-address-table slot
};

struct PeDirectory {
  std::uint32_t rva = 0, size = 0;
  bool present() const { return rva != 0 && size != 0; }
};

struct CoffSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::int16_t section = 0;  // 1-based; 0 undefined, -1 absolute, -2 debug
  std::uint8_t storage_class = 0;
};

class PeFile {
 public:
  static constexpr std::uint32_t kMaxImageBytes = 64u << 20;
  // A miniport imports a few dozen services from one module; far more is no driver.
  static constexpr std::uint32_t kMaxImportModules = 16;
  static constexpr std::uint32_t kMaxImports = 1024;

  // Reads and checks the file's bytes; throws ImageError, whose message begins with name.
  PeFile(std::vector<std::uint8_t> bytes, std::string name);
  // The bytes of the file at path; throws ImageError naming it.
  static std::vector<std::uint8_t> read_file(const std::string& path);

  const std::string& name() const { return name_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // File header.
  std::uint16_t machine() const { return machine_; }
  std::uint16_t file_characteristics() const { return file_characteristics_; }
  std::uint32_t time_stamp() const { return time_stamp_; }
  std::uint32_t symbol_table() const { return symbol_table_; }  // file offset (0: none)
  // Optional header.
  std::uint32_t entry_rva() const { return entry_rva_; }
  std::uint32_t image_base() const { return image_base_; }
  std::uint32_t mapped_size() const { return mapped_size_; }  // SizeOfImage rounded up to pages
  std::uint32_t header_size() const { return header_size_; }
  std::uint16_t subsystem() const { return subsystem_; }
  PeDirectory relocation_directory() const { return relocation_directory_; }

  // In the order of the section table; no two overlap, none overlaps the headers, each lies
  // inside the image and its file data inside the file.
  const std::vector<PeSection>& sections() const { return sections_; }
  // Every module the import directory names, in order (one without imports too).
  const std::vector<std::string>& modules() const { return modules_; }
  const std::vector<PeImport>& imports() const { return imports_; }
  // RVAs of the 32-bit (HIGHLOW) fixups, each word inside the image.
  const std::vector<std::uint32_t>& relocations() const { return relocations_; }

  // The section holding rva, if any.
  const PeSection* section_at(std::uint32_t rva) const;
  // n bytes at rva when they lie in the file data of one section.
  std::optional<std::vector<std::uint8_t>> file_data(std::uint32_t rva, std::uint32_t n) const;
  // The COFF symbol table (an unstripped link's); throws ImageError for a malformed one.
  std::vector<CoffSymbol> symbols() const;

 private:
  // A stretch of the image as the loader lays it out: file bytes from offset on, or zeros.
  struct Stretch {
    std::uint64_t start = 0, end = 0;  // RVAs
    bool in_file = false;
    std::uint64_t offset = 0;
  };
  void read_headers();
  void read_sections(std::uint64_t table, std::uint32_t count);
  void read_relocations();
  void read_imports(PeDirectory directory);
  Stretch stretch_at(std::uint32_t rva) const;
  std::uint8_t image_byte(std::uint32_t rva) const;
  std::uint32_t image_u16(std::uint32_t rva, const char* what) const;
  std::uint32_t image_u32(std::uint32_t rva, const char* what) const;
  std::string image_string(std::uint32_t rva, const char* what) const;

  std::vector<std::uint8_t> bytes_;
  std::string name_;
  std::uint16_t machine_ = 0, file_characteristics_ = 0, subsystem_ = 0;
  std::uint32_t time_stamp_ = 0, symbol_table_ = 0, symbol_count_ = 0;
  std::uint32_t entry_rva_ = 0, image_base_ = 0, image_size_ = 0, mapped_size_ = 0, header_size_ = 0;
  PeDirectory relocation_directory_;
  std::vector<PeSection> sections_;
  std::vector<std::string> modules_;
  std::vector<PeImport> imports_;
  std::vector<std::uint32_t> relocations_;
  mutable Stretch last_;  // the stretch the last read fell in: tables are read in runs
};

}  // namespace sim
