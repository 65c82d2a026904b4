// Reading a PE driver file: headers, sections, base relocations, imports, COFF symbols.
#include "sim/image/pe_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {
// Turns the bytes of a 32-bit PE file into checked lists of sections, relocations and imports, and
// decodes COFF symbols on request. Two ways of reading are used: FileView takes file offsets and
// serves the headers and symbols, while the image_ functions take RVAs and serve the relocation
// and import tables. The latter find their bytes through stretch_at, which needs the header size
// and the section list, so read_headers fills those in before it reads either table. Malformed
// input ends in an ImageError, to which the constructor and symbols() add the file's name.
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint32_t kOptionalHeaderBytes = 96;  // up to NumberOfRvaAndSizes
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kSymbolBytes = 18;
constexpr unsigned kImportDirectory = 1;
constexpr unsigned kRelocationDirectory = 5;
constexpr unsigned kRelocAbsolute = 0;
constexpr unsigned kRelocHighLow = 3;
constexpr std::uint32_t kImportDescriptorBytes = 20;
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;

// Little-endian reads at file offsets, refusing anything past the end of the file with the field
// that was being read.
struct FileView {
  // A reference, not a copy: a view must not outlive the vector it reads.
  const std::vector<std::uint8_t>& bytes;
  std::uint8_t u8(std::uint64_t at, const std::string& what) const { return bytes[need(at, 1, what)]; }
  std::uint32_t u16(std::uint64_t at, const std::string& what) const {
    const std::size_t i = need(at, 2, what);
    return bytes[i] | bytes[i + 1] << 8;
  }
  std::uint32_t u32(std::uint64_t at, const std::string& what) const {
    const std::size_t i = need(at, 4, what);
    // The top byte is widened to unsigned first, because shifting a value of 0x80 or more by 24
    // would not fit a signed int.
    return bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | std::uint32_t(bytes[i + 3]) << 24;
  }
  std::size_t need(std::uint64_t at, std::uint64_t length, const std::string& what) const {
    // Offsets come from 32-bit fields plus small amounts, so the 64-bit sum cannot wrap. In a file
    // of 0x200 bytes a 4-byte read at 0x1FC passes and one at 0x1FD is refused.
    if (at + length > bytes.size())
      throw ImageError(fmt::format("{}: read past the end of the file at offset {:#x} (truncated: the file has {:#x} bytes)",
                                   what, at, bytes.size()));
    return static_cast<std::size_t>(at);
  }
};

// 0x1234 rounded to 0x1000 gives 0x2000, while 0x2000 stays as it is. The addition must not
// overflow; the limit on the image size, tested before the call, sees to that.
std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }
}  // namespace

std::vector<std::uint8_t> PeFile::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(fmt::format("cannot open the driver image {}: {}", path, std::strerror(errno)));
  // An empty file gives an empty vector here and is refused later, by the MZ header check.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

PeFile::PeFile(std::vector<std::uint8_t> bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {
  try {
    read_headers();
  } catch (const ImageError& e) {
    // Uses name_ because the parameter has been moved from. The functions below can thus throw
    // messages without knowing the file.
    throw ImageError(fmt::format("{}: {}", name_, e.what()));
  }
}

void PeFile::read_headers() {
  const FileView f{bytes_};
  // The size is tested first; 0x40 bytes are just enough to hold the e_lfanew word at 0x3C.
  if (bytes_.size() < 0x40 || f.u16(0, "the MZ header") != 0x5A4D) throw ImageError("not a PE image: no MZ header");
  const std::uint32_t pe = f.u32(0x3C, "the MZ header's e_lfanew");
  if (f.u32(pe, "the PE signature") != 0x00004550)
    throw ImageError(fmt::format("not a PE image: no PE signature at e_lfanew {:#x}", pe));
  // Kept in 64 bits, so that an e_lfanew near 2^32 runs into the end-of-file check and does not
  // wrap to the start.
  const std::uint64_t coff = std::uint64_t(pe) + 4;
  machine_ = static_cast<std::uint16_t>(f.u16(coff, "the file header"));
  const std::uint32_t section_count = f.u16(coff + 2, "the file header");
  time_stamp_ = f.u32(coff + 4, "the file header");
  symbol_table_ = f.u32(coff + 8, "the file header");
  symbol_count_ = f.u32(coff + 12, "the file header");
  const std::uint32_t optional_size = f.u16(coff + 16, "the file header");
  file_characteristics_ = static_cast<std::uint16_t>(f.u16(coff + 18, "the file header"));
  const std::uint64_t opt = coff + 20;
  const std::uint32_t magic = f.u16(opt, "the optional header");
  if (optional_size < kOptionalHeaderBytes || magic != kOptionalMagicPe32)
    throw ImageError(fmt::format("not a PE32 image (optional header: Magic {:#x}, SizeOfOptionalHeader {:#x})", magic,
                                 optional_size));
  entry_rva_ = f.u32(opt + 16, "the optional header");
  image_base_ = f.u32(opt + 28, "the optional header");
  image_size_ = f.u32(opt + 56, "the optional header");
  header_size_ = f.u32(opt + 60, "the optional header");
  subsystem_ = static_cast<std::uint16_t>(f.u16(opt + 68, "the optional header"));
  const std::uint32_t directories = f.u32(opt + 92, "the optional header");
  // An entry counts when it is within both the stated number of directories and the optional
  // header's size: the import directory, index 1, needs 96 + 16 = 112 bytes. Otherwise the result
  // is an empty directory, which present() reports as missing.
  auto directory = [&](unsigned i) {
    if (i >= directories || kOptionalHeaderBytes + 8 * (i + 1) > optional_size) return PeDirectory{};
    return PeDirectory{f.u32(opt + kOptionalHeaderBytes + 8 * i, "the data directories"),
                       f.u32(opt + kOptionalHeaderBytes + 8 * i + 4, "the data directories")};
  };
  // This limit also keeps later 32-bit sums of checked RVAs and sizes from wrapping.
  if (image_size_ == 0 || image_size_ > kMaxImageBytes)
    throw ImageError(fmt::format("implausible image size (SizeOfImage {:#x})", image_size_));
  mapped_size_ = round_up(image_size_, kPage);

  // The section table starts after the optional header's stated size, not after a fixed one. The
  // sections must be known before the directories below are read, since those are located by RVA.
  read_sections(opt + optional_size, section_count);
  // stretch_at treats the whole header area as file bytes, so the file must really contain it
  // before any RVA is read.
  if (header_size_ > bytes_.size())
    throw ImageError(fmt::format("the file ends inside its headers (SizeOfHeaders {:#x}, the file {:#x} bytes): truncated",
                                 header_size_, bytes_.size()));
  if (header_size_ > image_size_)
    throw ImageError(fmt::format("the headers do not fit the image (SizeOfHeaders {:#x}, SizeOfImage {:#x})", header_size_,
                                 image_size_));
  relocation_directory_ = directory(kRelocationDirectory);
  read_relocations();
  read_imports(directory(kImportDirectory));
}

void PeFile::read_sections(std::uint64_t table, std::uint32_t count) {
  const FileView f{bytes_};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t h = table + kSectionHeaderBytes * std::uint64_t(i);
    const std::string header = fmt::format("section header {}", i);
    // Covers the full 40 bytes, because the name is then taken from bytes_ directly.
    f.need(h, kSectionHeaderBytes, header);
    PeSection s;
    // A name of exactly eight characters has no NUL, hence the bounded length.
    s.name.assign(reinterpret_cast<const char*>(&bytes_[h]), strnlen(reinterpret_cast<const char*>(&bytes_[h]), 8));
    s.virtual_size = f.u32(h + 8, header);
    s.rva = f.u32(h + 12, header);
    s.raw_size = f.u32(h + 16, header);
    s.raw_offset = f.u32(h + 20, header);
    s.characteristics = f.u32(h + 36, header);
    const std::uint32_t extent = s.extent();
    if (std::uint64_t(s.rva) + extent > mapped_size_)
      throw ImageError(fmt::format("section {} lies outside the image (its VirtualAddress {:#x}, {:#x} bytes; SizeOfImage {:#x})",
                                   s.name, s.rva, extent, image_size_));
    // Each byte of the image belongs to one part: the headers, or one section.
    if (extent != 0 && s.rva < header_size_)
      throw ImageError(fmt::format("section {} overlaps the headers (its VirtualAddress {:#x}, SizeOfHeaders {:#x})", s.name,
                                   s.rva, header_size_));
    // Each new section is compared with those already accepted, which covers every pair once.
    // Ranges are half open: after 0x1000 with 0x1000 bytes, a section at 0x2000 is a neighbour,
    // one at 0x1F00 an overlap. Empty sections occupy nothing.
    for (const PeSection& other : sections_) {
      if (extent != 0 && other.extent() != 0 && s.rva < std::uint64_t(other.rva) + other.extent() &&
          other.rva < std::uint64_t(s.rva) + extent)
        throw ImageError(fmt::format("section {} overlaps section {} (its VirtualAddress {:#x}, {:#x} bytes)", s.name,
                                     other.name, s.rva, extent));
    }
    // Without file data the raw offset has no meaning and is not checked.
    if (s.raw_size != 0 && std::uint64_t(s.raw_offset) + s.raw_size > bytes_.size())
      throw ImageError(fmt::format(
          "section {} runs past the end of the file (PointerToRawData {:#x}, SizeOfRawData {:#x}; the file {:#x} bytes)", s.name,
          s.raw_offset, s.raw_size, bytes_.size()));
    sections_.push_back(s);
  }
}

// The image as laid out: the headers, each section's file data and zeros everywhere else.
PeFile::Stretch PeFile::stretch_at(std::uint32_t rva) const {
  // last_ starts out as an empty range, so the first lookup misses.
  if (rva >= last_.start && rva < last_.end) return last_;
  // In the header area RVAs and file offsets are the same.
  Stretch found{0, header_size_, true, 0};
  if (rva >= header_size_) {
    found = {header_size_, mapped_size_, false, 0};  // narrowed below to the gap rva lies in
    for (const PeSection& s : sections_) {
      // With RVA 0x1000, 0x200 raw and 0x1800 virtual bytes, 0x1100 comes from the file and 0x1300
      // falls in the zeros from 0x1200 to 0x2800.
      const std::uint64_t start = s.rva, data_end = start + s.raw_size, end = start + s.extent();
      if (rva >= start && rva < data_end) {
        found = {start, data_end, true, s.raw_offset};
        break;
      }
      if (rva >= start && rva < end) {
        found = {data_end, end, false, 0};
        break;
      }
      // Shrinks the gap to its nearest neighbours, since the cached stretch must not reach into a
      // section. For RVA 0x2000 between sections ending at 0x1800 and starting at 0x3000, the gap
      // becomes 0x1800 to 0x3000.
      if (start > rva) found.end = std::min(found.end, start);
      if (end <= rva && end > found.start) found.start = end;
    }
  }
  return last_ = found;
}

// Does no range check of its own; callers compare the RVA with mapped_size_ first.
std::uint8_t PeFile::image_byte(std::uint32_t rva) const {
  const Stretch s = stretch_at(rva);
  return s.in_file ? bytes_[s.offset + (rva - s.start)] : 0;
}

std::uint32_t PeFile::image_u16(std::uint32_t rva, const char* what) const {
  if (std::uint64_t(rva) + 2 > mapped_size_) throw ImageError(fmt::format("{} at {:#x} lies outside the image", what, rva));
  return image_byte(rva) | image_byte(rva + 1) << 8;
}

std::uint32_t PeFile::image_u32(std::uint32_t rva, const char* what) const {
  if (std::uint64_t(rva) + 4 > mapped_size_) throw ImageError(fmt::format("{} at {:#x} lies outside the image", what, rva));
  // Built from single-byte lookups, so a word may straddle file data and zero fill.
  return image_u16(rva, what) | image_u16(rva + 2, what) << 16;
}

std::string PeFile::image_string(std::uint32_t rva, const char* what) const {
  if (rva >= mapped_size_) throw ImageError(fmt::format("{} at {:#x} lies outside the image", what, rva));
  std::string s;
  // Zero fill ends a string as well as a stored NUL does; reaching the end of the image without
  // either is an error.
  for (std::uint32_t at = rva; at < mapped_size_; ++at) {
    const char c = static_cast<char>(image_byte(at));
    if (c == 0) return s;
    s.push_back(c);
  }
  throw ImageError(fmt::format("{} at {:#x} runs past the end of the image", what, rva));
}

void PeFile::read_relocations() {
  const PeDirectory directory = relocation_directory_;
  if (!directory.present()) return;
  if (std::uint64_t(directory.rva) + directory.size > mapped_size_)
    throw ImageError(fmt::format("the relocation table ({:#x} bytes at {:#x}) lies outside the image", directory.size,
                                 directory.rva));
  const std::uint32_t end = directory.rva + directory.size;
  // A remainder of fewer than 8 bytes cannot hold a block header and is ignored.
  for (std::uint32_t at = directory.rva; at + 8 <= end;) {
    const std::uint32_t page = image_u32(at, "a relocation block"), block = image_u32(at + 4, "a relocation block");
    // A block size of 0 would keep the loop on the same block for good; the second test keeps the
    // block inside the directory.
    if (block < 8 || block > end - at)
      throw ImageError(fmt::format("a relocation block at {:#x} is malformed (SizeOfBlock {:#x})", at, block));
    for (std::uint32_t e = at + 8; e + 2 <= at + block; e += 2) {
      const std::uint32_t entry = image_u16(e, "a relocation");
      // The top four bits are the type, the low twelve the offset in the page: entry 0x3A10 in
      // page 0x2000 is type 3 at 0x2A10.
      const unsigned type = entry >> 12;
      // Entries of this type are padding and relocate nothing.
      if (type == kRelocAbsolute) continue;
      // Counted in 64 bits: a page near 2^32 must not wrap to the start of the image.
      const std::uint64_t wide = std::uint64_t(page) + (entry & 0xFFF);
      if (wide + 4 > mapped_size_)
        throw ImageError(fmt::format(
            "a relocation of the block at {:#x} (VirtualAddress {:#x}, offset {:#x}) lies outside the image", at, page,
            entry & 0xFFF));
      const std::uint32_t target = static_cast<std::uint32_t>(wide);
      if (type != kRelocHighLow)
        throw ImageError(fmt::format("relocation type {} at {:#x} is not one an i386 image uses", type, target));
      relocations_.push_back(target);
    }
    at += block;
  }
}

// The descriptors are read only within the directory's size, which must hold their null
// terminator; each module's lookup table and address table are its own, and the number of
// modules and imports is bounded, so a small file cannot list imports without end.
void PeFile::read_imports(PeDirectory directory) {
  if (!directory.present()) return;
  if (std::uint64_t(directory.rva) + directory.size > mapped_size_)
    throw ImageError(fmt::format("the import directory ({:#x} bytes at {:#x}) lies outside the image", directory.size,
                                 directory.rva));
  struct Table {
    std::uint32_t at, end;  // RVAs of a lookup or address table, its null entry included
  };
  std::vector<Table> tables;
  const std::uint64_t end = std::uint64_t(directory.rva) + directory.size;
  for (std::uint32_t index = 0;; ++index) {
    const std::uint64_t d = directory.rva + std::uint64_t(kImportDescriptorBytes) * index;
    if (d + kImportDescriptorBytes > end)
      throw ImageError(fmt::format("the import directory ends without its null descriptor ({:#x} bytes at {:#x})",
                                   directory.size, directory.rva));
    if (index >= kMaxImportModules)
      throw ImageError(fmt::format("the image imports from more than {} modules", kMaxImportModules));
    const std::uint32_t at = static_cast<std::uint32_t>(d);
    const std::uint32_t lookup = image_u32(at, "an import descriptor"), name = image_u32(at + 12, "an import descriptor"),
                        iat = image_u32(at + 16, "an import descriptor");
    if (lookup == 0 && name == 0 && iat == 0) break;
    const std::string module = image_string(name, "an import descriptor's module name");
    // Names come from the lookup table if there is one, otherwise from the address table, which in
    // the file still holds the same kind of entries.
    const std::uint32_t names = lookup ? lookup : iat;
    std::uint32_t count = 0;
    while (image_u32(names + 4 * count, "an import lookup table entry") != 0) {
      // The limit runs over all modules together: the imports already stored plus those counted
      // here.
      if (imports_.size() + count >= kMaxImports)
        throw ImageError(fmt::format("the image lists more than {} imports", kMaxImports));
      ++count;
    }
    const std::uint32_t table_bytes = 4 * (count + 1);
    image_u32(iat + 4 * count, "an import address table (FirstThunk)");  // its null slot too lies inside the image
    // Without a lookup table the address table names the imports: one table, not two.
    const std::uint32_t own[] = {names, iat};
    const unsigned owned = iat != names ? 2u : 1u;
    for (unsigned k = 0; k < owned; ++k) {
      const std::uint32_t t = own[k];
      const char* field = t == lookup ? "lookup table (OriginalFirstThunk)" : "address table (FirstThunk)";
      // Two tables collide when each starts before the other ends, null entries included.
      for (const Table& other : tables)
        if (t < other.end && other.at < t + std::uint64_t(table_bytes))
          throw ImageError(fmt::format("import descriptor {} ({}) shares its {} at {:#x} with another module", index,
                                       module, field, t));
    }
    // Added after both tables have been compared, so that a descriptor is measured against earlier
    // ones and not against itself.
    for (unsigned k = 0; k < owned; ++k) tables.push_back({own[k], own[k] + table_bytes});
    modules_.push_back(module);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t thunk = image_u32(names + 4 * i, "an import lookup table entry");
      // The slot is in the address table even when the names come from the lookup table: with iat
      // 0x3000, the third import has slot 0x3008.
      PeImport import{module, "", 0, false, iat + 4 * i};
      // With the top bit set the low 16 bits are the ordinal, so 0x80000007 means ordinal 7.
      // Otherwise the entry is the RVA of a hint and name.
      if (thunk & kImportByOrdinal) {
        import.by_ordinal = true;
        import.ordinal = thunk & 0xFFFF;
      } else {
        import.name = image_string(thunk + 2, "an import's name");  // after its 16-bit hint
      }
      imports_.push_back(std::move(import));
    }
  }
}

// Since sections do not overlap, the first match is the sole one. The pointer refers into
// sections_ and must not outlive this object.
const PeSection* PeFile::section_at(std::uint32_t rva) const {
  for (const PeSection& s : sections_)
    if (rva >= s.rva && rva - s.rva < s.extent()) return &s;
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> PeFile::file_data(std::uint32_t rva, std::uint32_t n) const {
  const PeSection* s = section_at(rva);
  // Requests that reach the zero-filled tail yield nothing, not a partial result: with 0x200 raw
  // bytes, 4 bytes at offset 0x1FE are refused. RVAs in the headers belong to no section and yield
  // nothing either.
  if (s == nullptr || std::uint64_t(rva - s->rva) + n > s->raw_size) return std::nullopt;
  const auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(s->raw_offset + (rva - s->rva));
  return std::vector<std::uint8_t>(at, at + n);
}

std::vector<CoffSymbol> PeFile::symbols() const {
  std::vector<CoffSymbol> out;
  if (symbol_table_ == 0 || symbol_count_ == 0) return out;
  const FileView f{bytes_};
  // The string table directly follows the last symbol record, auxiliary ones included in the
  // count.
  const std::uint64_t strings = symbol_table_ + std::uint64_t(symbol_count_) * kSymbolBytes;
  try {
    for (std::uint32_t i = 0; i < symbol_count_; ++i) {
      const std::uint64_t at = symbol_table_ + std::uint64_t(i) * kSymbolBytes;
      const std::string what = fmt::format("symbol {}", i);
      CoffSymbol s;
      if (f.u32(at, what) == 0) {  // a long name, in the string table after the symbols
        const std::uint64_t name = strings + f.u32(at + 4, what);
        // u8() throws at the end of the file, which stops a name without a NUL.
        for (std::uint64_t k = name; f.u8(k, what + "'s name") != 0; ++k) s.name.push_back(static_cast<char>(bytes_[k]));
      } else {
        for (int k = 0; k < 8 && f.u8(at + k, what) != 0; ++k) s.name.push_back(static_cast<char>(bytes_[at + k]));
      }
      s.value = f.u32(at + 8, what);
      // The cast restores the sign: 0xFFFF becomes -1.
      s.section = static_cast<std::int16_t>(f.u16(at + 12, what));
      s.storage_class = f.u8(at + 16, what);
      // Auxiliary records take up symbol indexes: after symbol 4 with two of them, the loop goes
      // on at 7.
      i += f.u8(at + 17, what);  // auxiliary records follow
      out.push_back(std::move(s));
    }
  } catch (const ImageError& e) {
    // Called after construction, so the constructor's handler does not add the file's name here.
    throw ImageError(fmt::format("{}: the COFF symbol table: {}", name_, e.what()));
  }
  return out;
}

}  // namespace sim
