// A 32-bit PE driver image laid out in this process's memory as the loader of the real host would
// lay it out: headers and sections at their offsets from a page-aligned base, base relocations
// applied for that base, imports listed for the caller to bind. The file is read and checked by
// sim::PeFile (sim/image/pe_file.h); the loader refuses what a miniport cannot be on top (another
// machine, no entry point in code, no relocations, imports by ordinal). Every refusal names the
// file and the field that is wrong, and a refused image leaves nothing mapped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/image/pe_file.h"

namespace sim {

struct ImageImport {
  std::string module;   // as the import table names it, e.g. "SCSIPORT.SYS"
  std::string name;     // the import's name (imports by ordinal are refused)
  std::uint32_t slot;   // linear address of its import-address-table slot
};

struct ImageSection {
  std::string name;
  std::uint32_t start = 0, size = 0;  // linear address, size in memory
  bool executable = false, writable = false;
};

class PeImage {
 public:
  // Parses the file's bytes and lays the image out; throws ImageError, whose message begins with
  // the name given for the file.
  explicit PeImage(const std::vector<std::uint8_t>& file, const std::string& name = "the driver image");
  ~PeImage();
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;

  static std::vector<std::uint8_t> read_file(const std::string& path) { return PeFile::read_file(path); }

  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }  // page-rounded size of the image in memory
  std::uint32_t preferred_base() const { return preferred_base_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<ImageImport>& imports() const { return imports_; }
  const std::vector<ImageSection>& sections() const { return sections_; }
  unsigned relocations_applied() const { return relocations_; }

  bool contains(std::uint32_t address, std::uint32_t length = 1) const {
    return address >= base_ && length <= size_ && address - base_ <= size_ - length;
  }
  // Writes an import-address-table slot (the binder's target for an import).
  void bind(const ImageImport& import, std::uint32_t target);

 private:
  // The image's memory, released however the constructor ends.
  struct Mapping {
    std::uint8_t* memory = nullptr;
    std::uint32_t size = 0;
    ~Mapping();
  };

  void load(const PeFile& file);

  Mapping mapping_;
  std::uint8_t* memory_ = nullptr;
  std::uint32_t base_ = 0, size_ = 0, preferred_base_ = 0, entry_ = 0;
  unsigned relocations_ = 0;
  std::vector<ImageImport> imports_;
  std::vector<ImageSection> sections_;
};

}  // namespace sim
