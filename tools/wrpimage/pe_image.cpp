#include "pe_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wrpimage {
namespace {

constexpr std::uint32_t kSymbolBytes = 18;
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kImportDescriptorBytes = 20;
constexpr std::uint32_t kMaxImports = 4096;  // a guard against a looping or hostile table

struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint8_t u8(std::uint64_t at) const { return bytes_[check(at, 1)]; }
  std::uint16_t u16(std::uint64_t at) const {
    const auto i = check(at, 2);
    return static_cast<std::uint16_t>(bytes_[i] | bytes_[i + 1] << 8);
  }
  std::uint32_t u32(std::uint64_t at) const {
    const auto i = check(at, 4);
    return static_cast<std::uint32_t>(bytes_[i]) | static_cast<std::uint32_t>(bytes_[i + 1]) << 8 |
           static_cast<std::uint32_t>(bytes_[i + 2]) << 16 | static_cast<std::uint32_t>(bytes_[i + 3]) << 24;
  }
  // A zero-terminated string at a file offset, at most limit bytes long.
  std::string text(std::uint64_t at, std::size_t limit = 4096) const {
    std::string s;
    for (std::size_t i = 0; i < limit; ++i) {
      const char c = static_cast<char>(u8(at + i));
      if (c == 0) return s;
      s.push_back(c);
    }
    throw Malformed("unterminated name at file offset " + std::to_string(at));
  }

 private:
  std::size_t check(std::uint64_t at, std::uint64_t n) const {
    if (at + n > bytes_.size()) throw Malformed("read past the end of the file at offset " + std::to_string(at));
    return static_cast<std::size_t>(at);
  }
  const std::vector<std::uint8_t>& bytes_;
};

// File offset of an RVA that lies in a section's file data.
std::uint64_t file_offset(const PeImage& image, std::uint32_t rva) {
  const Section* s = image.section_at(rva);
  if (s == nullptr || rva - s->virtual_address >= s->raw_size) {
    throw Malformed("RVA 0x" + std::to_string(rva) + " lies in no section's file data");
  }
  return static_cast<std::uint64_t>(s->raw_offset) + (rva - s->virtual_address);
}

void read_imports(PeImage& image, const Reader& r, std::uint32_t rva, std::uint32_t size) {
  if (rva == 0 || size == 0) return;
  for (std::uint32_t i = 0; i < kMaxImports; ++i) {
    // The descriptors lie within the directory's size, their null one included.
    if (std::uint64_t(i + 1) * kImportDescriptorBytes > size) throw Malformed("import directory ends without its null descriptor");
    const std::uint64_t d = file_offset(image, rva + i * kImportDescriptorBytes);
    const std::uint32_t lookup = r.u32(d);
    const std::uint32_t name = r.u32(d + 12);
    const std::uint32_t thunks = r.u32(d + 16);
    if (lookup == 0 && name == 0 && thunks == 0) return;
    const std::string dll = r.text(file_offset(image, name));
    const std::uint32_t table = lookup != 0 ? lookup : thunks;
    bool any = false;
    for (std::uint32_t k = 0; k < kMaxImports; ++k) {
      const std::uint32_t entry = r.u32(file_offset(image, table + k * 4));
      if (entry == 0) break;
      if (image.imports.size() >= kMaxImports) throw Malformed("more than " + std::to_string(kMaxImports) + " imports");
      any = true;
      Import imp;
      imp.dll = dll;
      if (entry & 0x80000000u) {
        imp.by_ordinal = true;
        imp.ordinal = entry & 0xFFFF;
      } else {
        imp.name = r.text(file_offset(image, entry) + 2);  // after the 16-bit hint
      }
      image.imports.push_back(imp);
    }
    if (!any) image.imports.push_back(Import{dll, "", 0, false});
  }
  throw Malformed("import directory does not end");
}

void read_relocations(PeImage& image, const Reader& r) {
  if (image.reloc_rva == 0 || image.reloc_size == 0) return;
  const std::uint64_t start = file_offset(image, image.reloc_rva);
  std::uint64_t at = start;
  while (at + 8 <= start + image.reloc_size) {
    const std::uint32_t block = r.u32(at + 4);
    if (block < 8 || at + block > start + image.reloc_size) throw Malformed("relocation block overruns its directory");
    for (std::uint32_t e = 8; e + 2 <= block; e += 2) {
      if ((r.u16(at + e) >> 12) == 3) ++image.relocations;  // IMAGE_REL_BASED_HIGHLOW
    }
    at += block;
  }
}

void read_symbols(PeImage& image, const Reader& r, std::uint32_t table, std::uint32_t count) {
  if (table == 0 || count == 0) return;
  const std::uint64_t strings = static_cast<std::uint64_t>(table) + static_cast<std::uint64_t>(count) * kSymbolBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + static_cast<std::uint64_t>(i) * kSymbolBytes;
    Symbol s;
    if (r.u32(at) == 0) {
      s.name = r.text(strings + r.u32(at + 4));
    } else {
      for (int k = 0; k < 8 && r.u8(at + k) != 0; ++k) s.name.push_back(static_cast<char>(r.u8(at + k)));
    }
    s.value = r.u32(at + 8);
    s.section = static_cast<std::int16_t>(r.u16(at + 12));
    s.storage_class = r.u8(at + 16);
    i += r.u8(at + 17);  // auxiliary records follow
    image.symbols.push_back(s);
  }
}

}  // namespace

const Section* PeImage::section_at(std::uint32_t rva) const {
  for (const Section& s : sections) {
    const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < extent) return &s;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> PeImage::read(std::uint32_t rva, std::uint32_t n) const {
  const Section* s = section_at(rva);
  if (s == nullptr) return std::nullopt;
  const std::uint64_t offset = rva - s->virtual_address;
  if (offset + n > s->raw_size) return std::nullopt;
  const std::uint64_t at = s->raw_offset + offset;
  if (at + n > bytes.size()) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

std::optional<PeImage> read_pe_image(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  PeImage image;
  image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  try {
    const Reader r(image.bytes);
    if (r.u16(0) != 0x5A4D) throw Malformed("no MZ header");
    const std::uint32_t pe = r.u32(0x3C);
    if (r.u32(pe) != 0x00004550) throw Malformed("no PE signature");
    const std::uint64_t coff = pe + 4;
    image.machine = r.u16(coff);
    const std::uint16_t section_count = r.u16(coff + 2);
    image.time_stamp = r.u32(coff + 4);
    const std::uint32_t symbol_table = r.u32(coff + 8);
    image.symbol_table = symbol_table;
    const std::uint32_t symbol_count = r.u32(coff + 12);
    const std::uint16_t optional_size = r.u16(coff + 16);
    image.file_characteristics = r.u16(coff + 18);
    const std::uint64_t opt = coff + 20;
    image.magic = r.u16(opt);
    if (image.magic != 0x10B) throw Malformed("not a PE32 optional header");
    image.entry_rva = r.u32(opt + 16);
    image.image_base = r.u32(opt + 28);
    image.subsystem = r.u16(opt + 68);
    const std::uint32_t header_size = r.u32(opt + 60);
    const std::uint32_t directories = r.u32(opt + 92);
    auto directory = [&](std::uint32_t index, std::uint32_t& rva, std::uint32_t& size) {
      rva = size = 0;
      if (index >= directories || 96 + index * 8 + 8 > optional_size) return;
      rva = r.u32(opt + 96 + index * 8);
      size = r.u32(opt + 96 + index * 8 + 4);
    };
    const std::uint64_t headers = opt + optional_size;
    for (std::uint16_t i = 0; i < section_count; ++i) {
      const std::uint64_t h = headers + static_cast<std::uint64_t>(i) * kSectionHeaderBytes;
      Section s;
      for (int k = 0; k < 8 && r.u8(h + k) != 0; ++k) s.name.push_back(static_cast<char>(r.u8(h + k)));
      s.virtual_size = r.u32(h + 8);
      s.virtual_address = r.u32(h + 12);
      s.raw_size = r.u32(h + 16);
      s.raw_offset = r.u32(h + 20);
      s.characteristics = r.u32(h + 36);
      if (s.raw_size != 0 && static_cast<std::uint64_t>(s.raw_offset) + s.raw_size > image.bytes.size()) {
        throw Malformed("section " + s.name + " runs past the end of the file");
      }
      // Each byte of the image belongs to one part: the headers, or one section.
      const std::uint64_t extent = std::max(s.virtual_size, s.raw_size);
      if (extent != 0 && s.virtual_address < header_size) throw Malformed("section " + s.name + " overlaps the headers");
      for (const Section& other : image.sections) {
        const std::uint64_t other_extent = std::max(other.virtual_size, other.raw_size);
        if (extent != 0 && other_extent != 0 && s.virtual_address < other.virtual_address + other_extent &&
            other.virtual_address < s.virtual_address + extent)
          throw Malformed("section " + s.name + " overlaps section " + other.name);
      }
      image.sections.push_back(s);
    }
    std::uint32_t import_rva = 0, import_size = 0;
    directory(1, import_rva, import_size);
    directory(5, image.reloc_rva, image.reloc_size);
    read_imports(image, r, import_rva, import_size);
    read_relocations(image, r);
    read_symbols(image, r, symbol_table, symbol_count);
  } catch (const Malformed& e) {
    error = path + ": " + e.what();
    return std::nullopt;
  }
  return image;
}

}  // namespace wrpimage
