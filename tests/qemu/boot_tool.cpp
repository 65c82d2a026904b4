// The boots' host side: stamps a fresh sparse disk image before a disk boot and checks it sector by
// sector afterwards against what the boot wrote; writes the files of the CD boots' disc; plants
// a fault in a copy of the driver image.
//   qemu_boot_tool stamp FILE            a new file of the plan's size with the stamped sectors
//   qemu_boot_tool check FILE            every sector: written, stamped or zero, as the plan says
//   qemu_boot_tool tree DIR              the files the disc's ISO is made of
//   qemu_boot_tool plant KIND IN OUT     KIND: relocation (DriverEntry's first one dropped),
//                                        cdecl (HwInitialize returns as cdecl), service (a wrong
//                                        service identifier), module (an import from SCSIPORX.SYS),
//                                        machine (x86-64), norelocs (no relocation directory),
//                                        ordinal (an import by ordinal)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk_plan.h"

namespace {

using disk_plan::kSectorBytes;

int fail(const std::string& what) {
  std::fprintf(stderr, "qemu_boot_tool: %s\n", what.c_str());
  return 1;
}

int stamp(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail(std::string("cannot create ") + path + ": " + std::strerror(errno));
  std::vector<u8> sector(kSectorBytes);
  for (const auto& r : disk_plan::kStamped) {
    for (u32 i = 0; i < r.count; ++i) {
      disk_plan::fill(sector.data(), r.lba + i, disk_plan::kStamp);
      if (pwrite(fd, sector.data(), kSectorBytes, static_cast<off_t>(r.lba + i) * kSectorBytes) != kSectorBytes)
        return fail(std::string("cannot write ") + path);
    }
  }
  if (ftruncate(fd, static_cast<off_t>(disk_plan::kSectors) * kSectorBytes) != 0 || close(fd) != 0)
    return fail(std::string("cannot size ") + path);
  return 0;
}

// What a sector must hold after the boot.
bool expected(u32 lba, std::vector<u8>& want) {
  for (const auto& w : disk_plan::kWritten)
    if (disk_plan::in(w, lba)) return disk_plan::fill(want.data(), lba, disk_plan::kWrite), true;
  for (const auto& s : disk_plan::kStamped)
    if (disk_plan::in(s, lba)) return disk_plan::fill(want.data(), lba, disk_plan::kStamp), true;
  std::fill(want.begin(), want.end(), 0);
  return false;
}

int check(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return fail(std::string("cannot open ") + path);
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size != static_cast<off_t>(disk_plan::kSectors) * kSectorBytes) return fail("the image changed its size");
  std::vector<u8> got(kSectorBytes), want(kSectorBytes);
  unsigned bad = 0;
  u64 checked = 0;
  auto check_sector = [&](u32 lba) {
    expected(lba, want);
    if (pread(fd, got.data(), kSectorBytes, static_cast<off_t>(lba) * kSectorBytes) != kSectorBytes) std::fill(got.begin(), got.end(), 0);
    ++checked;
    if (got != want && bad++ < 10) std::fprintf(stderr, "qemu_boot_tool: sector 0x%x holds other data than the boot wrote\n", lba);
  };
  // Every sector the plan names, hole or not; then every sector of the file's data extents.
  for (const auto& w : disk_plan::kWritten)
    for (u32 i = 0; i < w.count; ++i) check_sector(w.lba + i);
  for (const auto& s : disk_plan::kStamped)
    for (u32 i = 0; i < s.count; ++i) check_sector(s.lba + i);
  for (off_t at = 0; at < size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t s = data / kSectorBytes; s * static_cast<off_t>(kSectorBytes) < hole; ++s) check_sector(static_cast<u32>(s));
    at = hole;
  }
  close(fd);
  std::printf("qemu_boot_tool: %llu sectors checked, %u differ\n", static_cast<unsigned long long>(checked), bad);
  return bad ? 1 : 0;
}

int tree(const char* dir) {
  // Two files of sizes that leave the disc's block count short of a multiple of 32 (a short last read).
  const struct {
    const char* name;
    u32 bytes;
  } files[] = {{"FIRST.BIN", 1000003}, {"SECOND.BIN", 2345679}};
  for (const auto& f : files) {
    const std::string path = std::string(dir) + "/" + f.name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return fail("cannot create " + path);
    u32 x = 0x12345678u ^ f.bytes;
    for (u32 i = 0; i < f.bytes; ++i) {
      x = x * 1664525u + 1013904223u;
      std::fputc(static_cast<int>(x >> 24), out);
    }
    if (std::fclose(out) != 0) return fail("cannot write " + path);
  }
  return 0;
}

std::vector<u8> read_file(const char* path) {
  std::vector<u8> bytes;
  FILE* in = std::fopen(path, "rb");
  if (!in) return bytes;
  for (int c; (c = std::fgetc(in)) != EOF;) bytes.push_back(static_cast<u8>(c));
  std::fclose(in);
  return bytes;
}

u32 get32(const std::vector<u8>& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | u32{b[at + 3]} << 24; }

bool replace(std::vector<u8>& b, const std::vector<u8>& from, const std::vector<u8>& to) {
  for (std::size_t i = 0; i + from.size() <= b.size(); ++i) {
    if (std::equal(from.begin(), from.end(), b.begin() + static_cast<long>(i))) {
      std::copy(to.begin(), to.end(), b.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// The file offset of an image offset (rva), through the section table; 0 when no section has it.
std::size_t file_offset(const std::vector<u8>& b, u32 rva) {
  const u32 pe = get32(b, 0x3C);
  const u32 sections = b[pe + 6] | b[pe + 7] << 8, optional = b[pe + 20] | b[pe + 21] << 8;
  for (u32 i = 0; i < sections; ++i) {
    const std::size_t s = pe + 24 + optional + 40 * i;
    const u32 va = get32(b, s + 12), raw_size = get32(b, s + 16), raw = get32(b, s + 20);
    if (rva >= va && rva < va + raw_size) return raw + (rva - va);
  }
  return 0;
}

// Drops the first base relocation inside DriverEntry (its type becomes "absolute", which the
// loader skips): the address it fixes keeps the image's preferred base.
bool drop_entry_relocation(std::vector<u8>& b) {
  const u32 pe = get32(b, 0x3C);
  const u32 entry = get32(b, pe + 24 + 16), reloc_rva = get32(b, pe + 24 + 96 + 40), reloc_size = get32(b, pe + 24 + 96 + 44);
  const std::size_t table = file_offset(b, reloc_rva);
  if (!table) return false;
  for (std::size_t at = table; at + 8 <= table + reloc_size;) {
    const u32 page = get32(b, at), block = get32(b, at + 4);
    if (block < 8) return false;
    for (std::size_t e = at + 8; e + 2 <= at + block; e += 2) {
      const u16 item = static_cast<u16>(b[e] | b[e + 1] << 8);
      const u32 rva = page + (item & 0xFFF);
      if ((item >> 12) == 3 && rva >= entry && rva < entry + 0x80) {
        b[e + 1] &= 0x0F;
        return true;
      }
    }
    at += block;
  }
  return false;
}

void put32(std::vector<u8>& b, std::size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// The first import of the first module becomes an import by ordinal (bit 31 of its entry).
bool import_by_ordinal(std::vector<u8>& b) {
  const u32 pe = get32(b, 0x3C);
  const std::size_t descriptor = file_offset(b, get32(b, pe + 24 + 96 + 8));
  if (!descriptor) return false;
  const u32 lookup = get32(b, descriptor) ? get32(b, descriptor) : get32(b, descriptor + 16);
  const std::size_t entry = file_offset(b, lookup);
  if (!entry) return false;
  put32(b, entry, 0x80000001u);
  return true;
}

int plant(const std::string& kind, const char* in, const char* out) {
  std::vector<u8> b = read_file(in);
  if (b.size() < 0x400) return fail(std::string("cannot read the image ") + in);
  bool done = false;
  if (kind == "relocation") done = drop_entry_relocation(b);
  else if (kind == "cdecl") done = replace(b, {0xB0, 0x01, 0xC2, 0x04, 0x00}, {0xB0, 0x01, 0xC3, 0x90, 0x90});
  else if (kind == "service") done = replace(b, {0xCD, 0x20, 0x3F, 0x00, 0x01, 0x00}, {0xCD, 0x20, 0x3E, 0x00, 0x01, 0x00});
  else if (kind == "module") done = replace(b, {'S', 'C', 'S', 'I', 'P', 'O', 'R', 'T', '.'}, {'S', 'C', 'S', 'I', 'P', 'O', 'R', 'X', '.'});
  else if (kind == "machine") done = (put32(b, get32(b, 0x3C) + 4, 0x8664 | (get32(b, get32(b, 0x3C) + 4) & 0xFFFF0000u)), true);
  else if (kind == "norelocs") done = (put32(b, get32(b, 0x3C) + 24 + 96 + 40, 0), put32(b, get32(b, 0x3C) + 24 + 96 + 44, 0), true);
  else if (kind == "ordinal") done = import_by_ordinal(b);
  else return fail("unknown fault " + kind);
  if (!done) return fail("the image has no place for the fault " + kind);
  FILE* o = std::fopen(out, "wb");
  if (!o || std::fwrite(b.data(), 1, b.size(), o) != b.size() || std::fclose(o) != 0) return fail(std::string("cannot write ") + out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "plant") return plant(argv[2], argv[3], argv[4]);
  if (argc != 3) return fail("usage: qemu_boot_tool stamp|check|tree PATH, or plant KIND IN OUT");
  const std::string command = argv[1];
  if (command == "stamp") return stamp(argv[2]);
  if (command == "check") return check(argv[2]);
  if (command == "tree") return tree(argv[2]);
  return fail("unknown command " + command);
}
