// Laying out a PE driver image in memory: sections, relocations, imports.
#include "sim/image/pe_image.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <cstring>

namespace sim {

namespace {
// Unit of the guard areas and of the offset from the mapping's start to the image.
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kRelocsStripped = 0x0001;
}  // namespace

// Errors raised by load get the file's name put in front here. PeFile is constructed outside the
// try because its own errors already carry the name, which would otherwise appear twice.
PeImage::PeImage(const std::vector<std::uint8_t>& file, const std::string& name) {
  const PeFile pe(file, name);  // throws for a malformed file, naming it
  try {
    load(pe);
  } catch (const ImageError& e) {
    throw ImageError(fmt::format("{}: {}", name, e.what()));
  }
}

// When the constructor throws, ~PeImage does not run, but this member is already built and so is
// destroyed. A null memory means nothing was mapped.
PeImage::Mapping::~Mapping() {
  if (memory) munmap(memory, size);
}

PeImage::~PeImage() = default;

// Everything that can be refused from the parsed file alone is refused before any memory is
// mapped. The order after that matters: base_ must be known before section addresses, relocations
// and import slots can be computed.
void PeImage::load(const PeFile& pe) {
  if (pe.machine() != kMachineI386) throw ImageError(fmt::format("the image is for machine {:#x}, not i386", pe.machine()));
  if (pe.entry_rva() == 0) throw ImageError("the image has no entry point");
  const PeSection* entry_section = pe.section_at(pe.entry_rva());
  if (entry_section == nullptr || !entry_section->executable())
    throw ImageError(fmt::format("the entry point {:#x} lies in no code section", pe.entry_rva()));
  for (const PeImport& import : pe.imports())
    if (import.by_ordinal)
      throw ImageError(fmt::format("the image imports ordinal {} from {}; only imports by name are bound", import.ordinal,
                                   import.module));

  // The image between two inaccessible guard pages: a stray access just past either end faults
  // at once instead of reaching whatever else the process has mapped there.
  size_ = pe.mapped_size();
  // Reserved wholly inaccessible, then only the middle is opened. For a size_ of 0x5000 this maps
  // 0x7000 bytes and the image starts 0x1000 in.
  void* p = mmap(nullptr, size_ + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw ImageError("no memory for the image");
  // Recorded before mprotect, so that a throw from there on still unmaps the pages.
  mapping_.memory = static_cast<std::uint8_t*>(p);
  mapping_.size = size_ + 2 * kPage;
  memory_ = mapping_.memory + kPage;
  if (mprotect(memory_, size_, PROT_READ | PROT_WRITE) != 0) throw ImageError("no memory for the image");
  p = memory_;
  base_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  preferred_base_ = pe.image_base();
  entry_ = base_ + pe.entry_rva();

  const std::vector<std::uint8_t>& file = pe.bytes();
  std::memcpy(memory_, file.data(), pe.header_size());
  for (const PeSection& s : pe.sections()) {
    // Anonymous pages start zeroed, so whatever part of a section the file does not fill reads as
    // zero.
    if (s.raw_size) std::memcpy(memory_ + s.rva, file.data() + s.raw_offset, s.raw_size);
    sections_.push_back(ImageSection{s.name, base_ + s.rva, s.extent(), s.executable(), s.writable()});
  }

  if (base_ != preferred_base_) {
    if (!pe.relocation_directory().present() || (pe.file_characteristics() & kRelocsStripped))
      throw ImageError(fmt::format(
          "the image has no base relocations: it could only run at {:#x}, and the loader places a driver where "
          "there is room",
          preferred_base_));
    // Unsigned wraparound makes a move downwards work too: from 0x10000 to 0x8000 delta is
    // 0xFFFF8000, and a stored 0x10400 becomes 0x8400.
    const std::uint32_t delta = base_ - preferred_base_;
    for (const std::uint32_t at : pe.relocations()) {
      std::uint32_t v;
      // Copied through memcpy because a relocated field may lie at an unaligned address.
      std::memcpy(&v, memory_ + at, 4);
      v += delta;
      std::memcpy(memory_ + at, &v, 4);
    }
    relocations_ = static_cast<unsigned>(pe.relocations().size());
  }
  for (const PeImport& import : pe.imports()) imports_.push_back(ImageImport{import.module, import.name, base_ + import.slot});
}

// The import must come from this image's imports(): its slot is turned back into an offset from
// base_ with no range check.
void PeImage::bind(const ImageImport& import, std::uint32_t target) {
  std::memcpy(memory_ + (import.slot - base_), &target, 4);
}

}  // namespace sim
