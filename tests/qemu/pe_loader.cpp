// The test host's image loader.
#include "pe_loader.h"

#include "cpu.h"
#include "runtime.h"

namespace qhost {

namespace {

constexpr u16 kMachineI386 = 0x14C;
constexpr u16 kRelocsStripped = 0x0001;
constexpr u16 kExecutableImage = 0x0002;
constexpr u16 kPe32Magic = 0x10B;
constexpr u32 kScnCode = 0x00000020;
constexpr u32 kScnExecute = 0x20000000;
constexpr u32 kScnWrite = 0x80000000;
// Type 0 entries only pad a relocation block; type 3 adds the load difference to a whole 32-bit
// word.
constexpr u16 kRelAbsolute = 0;
constexpr u16 kRelHighLow = 3;

// Little-endian values are put together byte by byte, so a field may lie at any offset: the bytes
// 4C 01 give 0x14C.
u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get32(const u8* p) { return get16(p) | (static_cast<u32>(get16(p + 2)) << 16); }

// A reason built here lasts until the next call of because, which overwrites it.
char why_buffer[160];

// Builds the reason in a static buffer: the loader's refusals name the import or the offset.
const char* because(const char* a, const char* b = "", const char* c = "") {
  u32 n = 0;
  const char* parts[] = {a, b, c};
  // Text beyond 159 characters is dropped, which leaves room for the final zero.
  for (const char* part : parts)
    for (const char* p = part; *p && n + 1 < sizeof why_buffer; ++p) why_buffer[n++] = *p;
  why_buffer[n] = 0;
  return why_buffer;
}

// A zero-terminated name inside the image, or nullptr.
const char* name_at(u32 base, u32 size, u32 rva) {
  if (rva >= size) return nullptr;
  // The terminator must be found before the image ends, so that callers can use the result as a C
  // string without a bound of their own.
  for (u32 i = rva; i < size; ++i)
    if (*reinterpret_cast<const char*>(base + i) == 0) return reinterpret_cast<const char*>(base + rva);
  return nullptr;
}

}  // namespace

// Works in fixed stages: check the headers, map and copy the sections, relocate, bind the imports,
// check the service-call traps, then set the final page protections. A refusal at any stage leaves
// out untouched, though pages mapped by then stay mapped. Each refusal uses the comma operator to
// set why and return false in one statement.
bool load_image(const u8* file, u32 file_size, ImportBinder bind, ServiceKnown known, LoadedImage& out,
                const char*& why) {
  if (file_size < 0x40 || file[0] != 'M' || file[1] != 'Z') return why = "not a PE image (no MZ header)", false;
  const u32 pe = get32(file + 0x3C);
  // The file has at least 0x40 bytes by now, so the subtraction cannot wrap. The 24 bytes are the
  // signature (4) and the file header (20).
  if (pe > file_size - 24 || get32(file + pe) != 0x00004550) return why = "not a PE image (no PE signature)", false;
  const u8* header = file + pe + 4;
  if (get16(header) != kMachineI386) return why = "the image is not for the i386 machine", false;
  const u32 sections = get16(header + 2);
  const u32 optional_size = get16(header + 16);
  const u16 characteristics = get16(header + 18);
  const u8* opt = header + 20;
  // The sum is taken in 64 bits so that a huge header offset cannot wrap. It covers the whole
  // section table, 40 bytes an entry, which the loops below then read without further checks.
  if (u64{pe} + 24 + optional_size + u64{sections} * 40 > file_size) return why = "the file is truncated", false;
  // A PE32 optional header has 96 fixed bytes before its data directories of 8 bytes each. Six are
  // needed because the relocation directory is number 5, counted from 0.
  if (optional_size < 96 + 6 * 8 || get16(opt) != kPe32Magic) return why = "not a PE32 image", false;
  if (!(characteristics & kExecutableImage)) return why = "the image is not marked executable", false;
  if (characteristics & kRelocsStripped) return why = "the image has its relocations stripped: it cannot be moved", false;
  const u32 entry = get32(opt + 16), preferred = get32(opt + 28), alignment = get32(opt + 32);
  const u32 size = get32(opt + 56), headers = get32(opt + 60), directories = get32(opt + 92);
  if (alignment != 0x1000) return why = "the sections are not page-aligned", false;
  if (size == 0 || size > kImageLimit || headers > size || headers > file_size)
    return why = "the image's size does not fit the loader", false;
  if (directories < 6) return why = "no base relocations (no relocation directory)", false;
  // Directory 1 holds the imports (96 + 1 * 8) and directory 5 the base relocations (96 + 5 * 8).
  const u32 import_rva = get32(opt + 96 + 8), import_size = get32(opt + 96 + 12);
  const u32 reloc_rva = get32(opt + 96 + 40), reloc_size = get32(opt + 96 + 44);
  if (reloc_rva == 0 || reloc_size == 0) return why = "no base relocations: a miniport is always moved by its loader", false;
  if (entry == 0) return why = "no entry point", false;

  const u32 base = kImageBase;
  // With equal bases the difference would be 0, and an address without a relocation entry would
  // work unnoticed.
  if (base == preferred) return why = "the image's preferred base is the host's load address", false;
  for (u32 a = 0; a < size; a += 0x1000) map_page(base + a, kHostWrite);
  // Zeroing first gives every section its zero-filled tail, because only the bytes present in the
  // file are copied over it.
  memset(reinterpret_cast<void*>(base), 0, size);
  memcpy(reinterpret_cast<void*>(base), file, headers);

  const u8* table = opt + optional_size;
  bool entry_in_code = false;
  for (u32 i = 0; i < sections; ++i) {
    const u8* s = table + 40 * i;
    const u32 vsize = get32(s + 8), va = get32(s + 12), raw_size = get32(s + 16), raw = get32(s + 20);
    const u32 flags = get32(s + 36);
    // With vsize 0x1800 and raw_size 0x1600 the span is 0x1800: 0x1600 bytes come from the file
    // and the last 0x200 stay zero.
    const u32 span = vsize > raw_size ? vsize : raw_size;
    if (u64{va} + span > size) return why = "a section lies outside the image", false;
    if (raw_size && u64{raw} + raw_size > file_size) return why = "the file is truncated (a section's data)", false;
    memcpy(reinterpret_cast<void*>(base + va), file + raw, raw_size < span ? raw_size : span);
    if ((flags & (kScnCode | kScnExecute)) && entry >= va && entry < va + span) entry_in_code = true;
  }
  if (!entry_in_code) return why = "the entry point lies in no code section", false;

  // Unsigned arithmetic makes a move to a lower address work too, by wrapping. With base 0x400000
  // and preferred 0x10000, delta is 0x3F0000 and a stored 0x10234 becomes 0x400234.
  const u32 delta = base - preferred;
  for (u32 at = reloc_rva; at + 8 <= reloc_rva + reloc_size;) {
    if (u64{at} + 8 > size) return why = "the relocation table lies outside the image", false;
    const u32 page = get32(reinterpret_cast<const u8*>(base + at));
    const u32 block = get32(reinterpret_cast<const u8*>(base + at + 4));
    // A block counts its own 8-byte header in its size. Refusing smaller sizes also keeps the loop
    // moving, since a size of 0 would never advance.
    if (block < 8 || u64{at} + block > size) return why = "a relocation block is malformed", false;
    for (u32 e = 8; e + 2 <= block; e += 2) {
      const u16 item = get16(reinterpret_cast<const u8*>(base + at + e));
      const u16 type = static_cast<u16>(item >> 12);
      // The top 4 bits are the type and the low 12 the offset in the page: item 0x3234 in page
      // 0x1000 is type 3 at 0x1234.
      const u32 rva = page + (item & 0xFFF);
      if (type == kRelAbsolute) continue;
      if (type != kRelHighLow) return why = "a relocation type an i386 image does not use", false;
      if (u64{rva} + 4 > size) return why = "a relocation outside the image", false;
      *reinterpret_cast<u32*>(base + rva) += delta;
    }
    at += block;
  }

  if (import_rva == 0 || import_size == 0) return why = "the image imports nothing from SCSIPORT.SYS", false;
  for (u32 d = import_rva;; d += 20) {
    if (u64{d} + 20 > size) return why = "the import table lies outside the image", false;
    const u8* desc = reinterpret_cast<const u8*>(base + d);
    const u32 lookup = get32(desc), name_rva = get32(desc + 12), thunks = get32(desc + 16);
    // A descriptor with these three fields zero ends the table.
    if (lookup == 0 && name_rva == 0 && thunks == 0) break;
    const char* module = name_at(base, size, name_rva);
    if (!module) return why = "an import's module name lies outside the image", false;
    // Without a lookup table the thunk list itself holds the names. That works because each item
    // is read before its slot is overwritten with the bound address.
    const u32 names = lookup ? lookup : thunks;
    for (u32 k = 0;; ++k) {
      if (u64{names} + 4 * k + 4 > size || u64{thunks} + 4 * k + 4 > size)
        return why = "an import list lies outside the image", false;
      const u32 item = *reinterpret_cast<const u32*>(base + names + 4 * k);
      if (item == 0) break;
      // The top bit marks an import by number, for which there is no name to bind.
      if (item & 0x80000000u) return why = because("the image imports by ordinal from ", module), false;
      // The name follows a 2-byte hint, hence the + 2.
      const char* name = name_at(base, size, item + 2);
      if (!name) return why = "an import's name lies outside the image", false;
      if (!text_equal_ignoring_case(module, "SCSIPORT.SYS"))
        return why = because(name, " is imported from ", module), false;
      const u32 target = bind(name);
      if (target == 0) return why = because("the image imports ", name, " from SCSIPORT.SYS, which the port layer does not offer"), false;
      *reinterpret_cast<u32*>(base + thunks + 4 * k) = target;
    }
  }

  // The service-call traps of writable code (the host-service stubs): each identifier must be one
  // the host serves.
  for (u32 i = 0; i < sections; ++i) {
    const u8* s = table + 40 * i;
    const u32 vsize = get32(s + 8), va = get32(s + 12), flags = get32(s + 36);
    // Only sections that are both writable and code are scanned; the same two bytes elsewhere are
    // not taken for a trap.
    if (!((flags & kScnWrite) && (flags & (kScnCode | kScnExecute)))) continue;
    const u8* code = reinterpret_cast<const u8*>(base + va);
    // Every byte offset is tried, as instructions have no fixed alignment. The bound leaves room
    // for the two bytes of int 20h and the four of the identifier.
    for (u32 k = 0; k + 6 <= vsize; ++k) {
      if (code[k] != 0xCD || code[k + 1] != 0x20) continue;
      const u32 id = get32(code + k + 2);
      if (!known(id)) {
        static char text[96];
        const char* hex = "0123456789abcdef";
        const char* head = "an unknown host service identifier 0x";
        u32 n = 0;
        for (const char* p = head; *p; ++p) text[n++] = *p;
        // The highest digit comes first, with leading zeros: 0x1006C is written as 0001006c.
        for (int shift = 28; shift >= 0; shift -= 4) text[n++] = hex[(id >> shift) & 0xF];
        text[n] = 0;
        return why = because(text, " in a service-call trap"), false;
      }
      // Together with the loop's own step this skips all six bytes, so the identifier's bytes are
      // not searched for another trap.
      k += 5;
    }
  }

  // Final protections: writable sections stay writable, everything else is read-only.
  for (u32 a = 0; a < size; a += 0x1000) map_page(base + a, kUserRead);
  // This comes last because relocating and binding write into sections that may end up read-only.
  // A section at 0x3000 with vsize 0x1200 gets the pages 0x3000 and 0x4000.
  for (u32 i = 0; i < sections; ++i) {
    const u8* s = table + 40 * i;
    const u32 vsize = get32(s + 8), va = get32(s + 12), flags = get32(s + 36);
    if (!(flags & kScnWrite)) continue;
    for (u32 a = va & ~0xFFFu; a < va + vsize; a += 0x1000) map_page(base + a, kUserWrite);
  }
  // The header gives the entry point relative to the image; callers get the absolute address.
  out = LoadedImage{base, size, base + entry, preferred};
  return true;
}

}  // namespace qhost
