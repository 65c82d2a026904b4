// Laying out a PE driver image in memory: sections, relocations, imports.
#include "sim/image/pe_image.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint16_t kRelocsStripped = 0x0001;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;
constexpr unsigned kImportDirectory = 1;
constexpr unsigned kRelocationDirectory = 5;
constexpr unsigned kRelocAbsolute = 0;
constexpr unsigned kRelocHighLow = 3;
constexpr std::uint32_t kMaxImageBytes = 64u << 20;
// A miniport imports a few dozen services from one module; far more is no driver.
constexpr std::uint32_t kMaxImportModules = 16;
constexpr std::uint32_t kMaxImports = 1024;
constexpr std::uint32_t kImportDescriptorBytes = 20;

// Little-endian reads from the file, refusing anything past its end.
struct FileView {
  const std::vector<std::uint8_t>& bytes;
  std::uint32_t u16(std::uint64_t at) const {
    need(at, 2);
    return bytes[at] | bytes[at + 1] << 8;
  }
  std::uint32_t u32(std::uint64_t at) const {
    need(at, 4);
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
  }
  void need(std::uint64_t at, std::uint64_t length) const {
    if (at + length > bytes.size()) throw ImageError("the file ends inside its headers (truncated or not a PE image)");
  }
};

std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }
}  // namespace

std::vector<std::uint8_t> PeImage::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(fmt::format("cannot open the driver image {}", path));
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

PeImage::PeImage(const std::vector<std::uint8_t>& file, const std::string& name) {
  try {
    load(file);
  } catch (const ImageError& e) {
    throw ImageError(fmt::format("{}: {}", name, e.what()));
  }
}

PeImage::Mapping::~Mapping() {
  if (memory) munmap(memory, size);
}

void PeImage::load(const std::vector<std::uint8_t>& file) {
  const FileView f{file};
  if (file.size() < 0x40 || f.u16(0) != 0x5A4D) throw ImageError("not a PE image: no MZ header");
  const std::uint32_t pe = f.u32(0x3C);
  if (f.u32(pe) != 0x00004550) throw ImageError("not a PE image: no PE signature");
  const std::uint64_t coff = std::uint64_t(pe) + 4;
  if (f.u16(coff) != kMachineI386) throw ImageError(fmt::format("the image is for machine {:#x}, not i386", f.u16(coff)));
  const std::uint32_t section_count = f.u16(coff + 2);
  const std::uint32_t optional_size = f.u16(coff + 16);
  const std::uint32_t characteristics = f.u16(coff + 18);
  const std::uint64_t opt = coff + 20;
  if (optional_size < 96 || f.u16(opt) != kOptionalMagicPe32) throw ImageError("not a PE32 image (optional header)");
  const std::uint32_t entry_rva = f.u32(opt + 16);
  preferred_base_ = f.u32(opt + 28);
  const std::uint32_t image_size = f.u32(opt + 56);
  const std::uint32_t header_size = f.u32(opt + 60);
  const std::uint32_t directories = f.u32(opt + 92);
  auto directory = [&](unsigned i, std::uint32_t* size) -> std::uint32_t {
    if (i >= directories || 96 + 8 * (i + 1) > optional_size) return *size = 0;
    *size = f.u32(opt + 96 + 8 * i + 4);
    return f.u32(opt + 96 + 8 * i);
  };
  if (image_size == 0 || image_size > kMaxImageBytes) throw ImageError(fmt::format("implausible image size {:#x}", image_size));
  if (header_size > file.size()) throw ImageError("the file ends inside its headers (truncated)");
  if (header_size > image_size) throw ImageError("the headers do not fit the image");

  // The image between two inaccessible guard pages: a stray access just past either end faults
  // at once instead of reaching whatever else the process has mapped there.
  size_ = round_up(image_size, kPage);
  void* p = mmap(nullptr, size_ + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw ImageError("no memory for the image");
  mapping_.memory = static_cast<std::uint8_t*>(p);
  mapping_.size = size_ + 2 * kPage;
  memory_ = mapping_.memory + kPage;
  if (mprotect(memory_, size_, PROT_READ | PROT_WRITE) != 0) throw ImageError("no memory for the image");
  p = memory_;
  base_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  std::memcpy(memory_, file.data(), header_size);

  const std::uint64_t table = opt + optional_size;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const std::uint64_t h = table + 40 * std::uint64_t(i);
    f.need(h, 40);
    ImageSection s;
    s.name.assign(reinterpret_cast<const char*>(&file[h]), strnlen(reinterpret_cast<const char*>(&file[h]), 8));
    const std::uint32_t virtual_size = f.u32(h + 8), rva = f.u32(h + 12);
    const std::uint32_t raw_size = f.u32(h + 16), raw_at = f.u32(h + 20), flags = f.u32(h + 36);
    const std::uint32_t in_memory = std::max(virtual_size, raw_size);
    if (std::uint64_t(rva) + in_memory > size_)
      throw ImageError(fmt::format("section {} lies outside the image", s.name));
    // Each byte of the image belongs to one part: the headers, or one section.
    if (in_memory != 0 && rva < header_size)
      throw ImageError(fmt::format("section {} overlaps the headers (its VirtualAddress {:#x}, SizeOfHeaders {:#x})",
                                   s.name, rva, header_size));
    for (const ImageSection& other : sections_) {
      const std::uint32_t other_rva = other.start - base_;
      if (in_memory != 0 && other.size != 0 && rva < other_rva + std::uint64_t(other.size) &&
          other_rva < rva + std::uint64_t(in_memory))
        throw ImageError(fmt::format("section {} overlaps section {} (its VirtualAddress {:#x}, {:#x} bytes)", s.name,
                                     other.name, rva, in_memory));
    }
    const std::uint32_t copied = std::min(raw_size, in_memory);
    if (copied && std::uint64_t(raw_at) + copied > file.size())
      throw ImageError(fmt::format("section {} runs past the end of the file", s.name));
    if (copied) std::memcpy(memory_ + rva, file.data() + raw_at, copied);
    s.start = base_ + rva;
    s.size = in_memory;
    s.executable = flags & kSectionExecute;
    s.writable = flags & kSectionWrite;
    sections_.push_back(s);
  }

  if (entry_rva == 0) throw ImageError("the image has no entry point");
  entry_ = base_ + entry_rva;
  bool entry_in_code = false;
  for (const ImageSection& s : sections_) entry_in_code |= s.executable && entry_ >= s.start && entry_ - s.start < s.size;
  if (!entry_in_code) throw ImageError(fmt::format("the entry point {:#x} lies in no code section", entry_rva));

  std::uint32_t reloc_size = 0;
  const std::uint32_t reloc_rva = directory(kRelocationDirectory, &reloc_size);
  if (base_ != preferred_base_) {
    if (reloc_rva == 0 || reloc_size == 0 || (characteristics & kRelocsStripped))
      throw ImageError(fmt::format(
          "the image has no base relocations: it could only run at {:#x}, and the loader places a driver where "
          "there is room",
          preferred_base_));
    relocate(reloc_rva, reloc_size);
  }
  std::uint32_t import_size = 0;
  const std::uint32_t import_rva = directory(kImportDirectory, &import_size);
  read_imports(import_rva, import_size);
}

PeImage::~PeImage() = default;

std::uint32_t PeImage::rva_word(std::uint32_t rva) const {
  if (std::uint64_t(rva) + 4 > size_) throw ImageError(fmt::format("a table entry at {:#x} lies outside the image", rva));
  std::uint32_t v;
  std::memcpy(&v, memory_ + rva, 4);
  return v;
}

std::string PeImage::rva_string(std::uint32_t rva) const {
  if (rva >= size_) throw ImageError(fmt::format("a name at {:#x} lies outside the image", rva));
  const char* s = reinterpret_cast<const char*>(memory_ + rva);
  const std::size_t n = strnlen(s, size_ - rva);
  if (n == size_ - rva) throw ImageError("a name runs past the end of the image");
  return std::string(s, n);
}

void PeImage::relocate(std::uint32_t directory, std::uint32_t directory_size) {
  const std::uint32_t delta = base_ - preferred_base_;
  if (std::uint64_t(directory) + directory_size > size_) throw ImageError("the relocation table lies outside the image");
  std::uint32_t at = directory;
  const std::uint32_t end = directory + directory_size;
  while (at + 8 <= end) {
    const std::uint32_t page = rva_word(at), block = rva_word(at + 4);
    if (block < 8 || block > end - at) throw ImageError(fmt::format("a relocation block at {:#x} is malformed", at));
    for (std::uint32_t e = at + 8; e + 2 <= at + block; e += 2) {
      const std::uint16_t entry = static_cast<std::uint16_t>(memory_[e] | memory_[e + 1] << 8);
      const unsigned type = entry >> 12;
      if (type == kRelocAbsolute) continue;
      // Counted in 64 bits: a page near 2^32 must not wrap to the start of the image.
      const std::uint64_t wide = std::uint64_t(page) + (entry & 0xFFF);
      if (wide + 4 > size_)
        throw ImageError(fmt::format("a relocation of the block at {:#x} (VirtualAddress {:#x}, offset {:#x}) lies outside the image",
                                     at, page, entry & 0xFFF));
      const std::uint32_t target = static_cast<std::uint32_t>(wide);
      if (type != kRelocHighLow) throw ImageError(fmt::format("relocation type {} at {:#x} is not one an i386 image uses", type, target));
      std::uint32_t v = rva_word(target) + delta;
      std::memcpy(memory_ + target, &v, 4);
      ++relocations_;
    }
    at += block;
  }
}

// The descriptors are read only within the directory's size, which must hold their null
// terminator; each module's lookup table and address table are its own, and the number of
// imports is bounded, so a small file cannot list imports without end.
void PeImage::read_imports(std::uint32_t directory, std::uint32_t directory_size) {
  if (directory == 0 || directory_size == 0) return;
  if (std::uint64_t(directory) + directory_size > size_) throw ImageError("the import directory lies outside the image");
  struct Table {
    std::uint32_t at, end;  // RVAs of a lookup or address table, its null entry included
  };
  std::vector<Table> tables;
  const std::uint64_t end = std::uint64_t(directory) + directory_size;
  for (std::uint32_t index = 0;; ++index) {
    const std::uint64_t d = directory + std::uint64_t(kImportDescriptorBytes) * index;
    if (d + kImportDescriptorBytes > end)
      throw ImageError(fmt::format("the import directory ends without its null descriptor ({:#x} bytes at {:#x})",
                                   directory_size, directory));
    if (index >= kMaxImportModules)
      throw ImageError(fmt::format("the image imports from more than {} modules", kMaxImportModules));
    const std::uint32_t at = static_cast<std::uint32_t>(d);
    const std::uint32_t lookup = rva_word(at), name = rva_word(at + 12), iat = rva_word(at + 16);
    if (lookup == 0 && name == 0 && iat == 0) break;
    const std::string module = rva_string(name);
    const std::uint32_t names = lookup ? lookup : iat;
    std::uint32_t count = 0;
    while (rva_word(names + 4 * count) != 0) {
      if (imports_.size() + count >= kMaxImports)
        throw ImageError(fmt::format("the image lists more than {} imports", kMaxImports));
      ++count;
    }
    const std::uint32_t table_bytes = 4 * (count + 1);
    rva_word(iat + 4 * count);  // the address table, its null slot too, lies inside the image
    // Without a lookup table the address table names the imports: one table, not two.
    const std::uint32_t own[] = {names, iat};
    for (unsigned k = 0; k < (iat != names ? 2u : 1u); ++k) {
      const std::uint32_t t = own[k];
      const char* field = t == lookup ? "lookup table (OriginalFirstThunk)" : "address table (FirstThunk)";
      for (const Table& other : tables)
        if (t < other.end && other.at < t + std::uint64_t(table_bytes))
          throw ImageError(fmt::format("import descriptor {} ({}) shares its {} at {:#x} with another module", index,
                                       module, field, t));
    }
    for (unsigned k = 0; k < (iat != names ? 2u : 1u); ++k) tables.push_back({own[k], own[k] + table_bytes});
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t thunk = rva_word(names + 4 * i);
      if (thunk & 0x80000000u)
        throw ImageError(fmt::format("the image imports ordinal {} from {}; only imports by name are bound", thunk & 0xFFFF, module));
      imports_.push_back(ImageImport{module, rva_string(thunk + 2), base_ + iat + 4 * i});
    }
  }
}

void PeImage::bind(const ImageImport& import, std::uint32_t target) {
  std::memcpy(memory_ + (import.slot - base_), &target, 4);
}

}  // namespace sim
