// What the disk boots read and write, shared by the test host and the host-side check of the
// disk's image file. The file is sparse: the stamped ranges are written before the boot, the
// planned writes by the boot; every other sector stays zero.
#pragma once

#include "host/types.h"

namespace disk_plan {

constexpr u32 kSectorBytes = 512;
constexpr u32 kSectors = 0x01000100;  // past the LBA fields' third byte boundary (8 GB)
constexpr u32 kChsSectors = 16383u * 16 * 63;  // the geometry QEMU gives a disk this large

struct Range {
  u32 lba, count;
};
// Stamped by the host before the boot: around each byte boundary of the LBA fields, and the start.
constexpr Range kStamped[] = {{0, 64}, {0xF0, 32}, {0xFFF0, 32}, {0xFFFFF0, 32}, {kSectors - 16, 16}};
// Written by the boot: across each boundary, and a 64 KB run for the multi-sector path.
constexpr Range kWritten[] = {{0xFE, 4}, {0xFFFE, 4}, {0xFFFFFE, 4}, {0x2000, 128}};

enum Kind : u32 { kStamp = 1, kWrite = 2 };

inline void fill(u8* sector, u32 lba, Kind kind) {
  for (u32 k = 0; k < kSectorBytes / 4; ++k) {
    const u32 word = lba ^ (static_cast<u32>(kind) << 28) ^ (k * 0x9E3779B9u);
    for (u32 b = 0; b < 4; ++b) sector[4 * k + b] = static_cast<u8>(word >> (8 * b));
  }
}

inline bool in(const Range& r, u32 lba) { return lba >= r.lba && lba - r.lba < r.count; }

}  // namespace disk_plan
