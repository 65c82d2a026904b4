// Compact-disc media: tracks and raw sectors.
#include "sim/devices/cd_image.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Turns image files or generated stamps into compact-disc sectors, either as 2048 bytes of user
// data or as the whole 2352. The CdImage subclasses fill tracks_ in their constructors and answer
// read_raw; the base class finds tracks by address or number and can cut user data out of a raw
// sector. Where a source holds only user data, build_mode1_sector adds sync, header, EDC and
// parity, using lookup tables that are built on first use and kept.
std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// EDC: CRC-32 of polynomial (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), taken LSB first.
const std::array<std::uint32_t, 256>& edc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t e = i;
      // The bits are reflected to suit LSB-first data: the low bit is shifted out and, when set,
      // the mirrored polynomial is folded in.
      for (int j = 0; j < 8; ++j) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0u);
      t[i] = e;
    }
    return t;
  }();
  return table;
}

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1: f[i] = i * alpha, b[i ^ f[i]] = i (division by 1 + alpha).
struct EccTables {
  std::array<std::uint8_t, 256> f{}, b{};
  EccTables() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
      f[i] = static_cast<std::uint8_t>(j);
      // Multiplying by 1 + alpha is one-to-one, so this fills every entry of b. For i = 0x80, j is
      // 0x100 ^ 0x11D = 0x1D, and b[0x9D] becomes 0x80.
      b[i ^ j] = static_cast<std::uint8_t>(i);
    }
  }
};
const EccTables& ecc() {
  static const EccTables t;
  return t;
}

// One parity set of the product code over the sector from byte 12 (header onward). The bytes
// are taken as 16-bit words split into their low and high byte streams.
void ecc_block(const std::uint8_t* src, unsigned major_count, unsigned minor_count, unsigned major_mult,
               unsigned minor_inc, std::uint8_t* dest) {
  const auto& t = ecc();
  const unsigned size = major_count * minor_count;
  for (unsigned major = 0; major < major_count; ++major) {
    // Even and odd majors start in the low and high byte of the same word, and stepping by an even
    // minor_inc stays in that byte stream. With the Q multiplier of 86, major 3 starts at byte 87.
    unsigned index = (major >> 1) * major_mult + (major & 1);
    std::uint8_t a = 0, b = 0;
    for (unsigned minor = 0; minor < minor_count; ++minor) {
      std::uint8_t v = src[index];
      index += minor_inc;
      if (index >= size) index -= size;
      a ^= v;
      b ^= v;
      a = t.f[a];
    }
    // Here a has gathered the bytes weighted by powers of alpha, and b their plain XOR. Dividing
    // by 1 + alpha gives the first parity byte; the second, a ^ b, makes the XOR of the whole
    // codeword zero.
    a = t.b[t.f[a] ^ b];
    dest[major] = a;
    dest[major + major_count] = a ^ b;
  }
}

// A disc's addresses are 32-bit: a file of more sectors is refused, never wrapped.
std::uint32_t disc_sectors(const FileImage& file) {
  if (file.block_count() >= std::uint64_t{1} << 32) {
    throw std::runtime_error("image " + file.path() + ": " + std::to_string(file.block_count()) +
                             " sectors, more than a disc's 32-bit block addresses reach");
  }
  return static_cast<std::uint32_t>(file.block_count());
}

class IsoImage : public CdImage {
 public:
  explicit IsoImage(const std::string& path) : file_(path, kCdUserData, false) {
    tracks_.push_back(CdTrack{1, CdTrackKind::Mode1, 0, disc_sectors(file_)});
  }
  // The file already holds user data, so this bypasses the inherited route of building a whole
  // sector only to cut 2048 bytes out again.
  bool read_user(std::uint32_t lba, std::uint8_t* out) override { return file_.read(lba, out); }
  bool read_raw(std::uint32_t lba, std::uint8_t* out) override {
    std::uint8_t user[kCdUserData];
    if (!file_.read(lba, user)) return false;
    build_mode1_sector(lba, user, out);
    return true;
  }

 private:
  FileImage file_;
};

class BinImage : public CdImage {
 public:
  BinImage(const std::string& path, CdTrackKind kind) : file_(path, kCdRawSector, false) {
    tracks_.push_back(CdTrack{1, kind, 0, disc_sectors(file_)});
  }
  bool read_raw(std::uint32_t lba, std::uint8_t* out) override { return file_.read(lba, out); }

 private:
  FileImage file_;
};

class StampedCd : public CdImage {
 public:
  explicit StampedCd(const std::vector<CdTrack>& tracks) {
    std::uint32_t at = 0;
    std::uint8_t number = 1;
    for (auto t : tracks) {
      // The caller's start and number are overwritten: lengths 100 and 50 give tracks 1 and 2 at
      // LBA 0 and 100, with the lead-out at 150.
      t.start = at;
      t.number = number++;
      at += t.length;
      tracks_.push_back(t);
    }
  }
  bool read_user(std::uint32_t lba, std::uint8_t* out) override {
    const CdTrack* t = track_at(lba);
    if (!t || t->kind != CdTrackKind::Mode1) return false;
    stamp_block(lba, kCdUserData, out);
    return true;
  }
  bool read_raw(std::uint32_t lba, std::uint8_t* out) override {
    const CdTrack* t = track_at(lba);
    if (!t) return false;
    if (t->kind == CdTrackKind::Audio) {
      stamp_block(lba, kCdRawSector, out);
      return true;
    }
    std::uint8_t user[kCdUserData];
    stamp_block(lba, kCdUserData, user);
    build_mode1_sector(lba, user, out);
    return true;
  }
};

}  // namespace

Msf lba_to_msf(std::uint32_t lba) {
  std::uint32_t f = lba + kCdLeadIn;
  return Msf{static_cast<std::uint8_t>(f / (60 * 75)), static_cast<std::uint8_t>(f / 75 % 60),
             static_cast<std::uint8_t>(f % 75)};
}

std::uint32_t msf_to_lba(Msf m) { return (m.minute * 60u + m.second) * 75u + m.frame - kCdLeadIn; }

std::uint32_t cd_edc(const std::uint8_t* data, std::size_t size) {
  const auto& t = edc_table();
  std::uint32_t e = 0;
  for (std::size_t i = 0; i < size; ++i) e = (e >> 8) ^ t[(e ^ data[i]) & 0xFF];
  return e;
}

void build_mode1_sector(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out) {
  std::memset(out, 0, kCdRawSector);
  std::memset(out + 1, 0xFF, 10);  // sync: 00, ten FF, 00
  Msf m = lba_to_msf(lba);
  out[12] = bcd(m.minute);
  out[13] = bcd(m.second);
  out[14] = bcd(m.frame);
  out[15] = 1;
  std::memcpy(out + 16, user, kCdUserData);
  // The EDC covers sync, header and user data, so those must be in place first; the eight bytes
  // after it stay zero from the memset.
  std::uint32_t e = cd_edc(out, 2064);
  for (int i = 0; i < 4; ++i) out[2064 + i] = static_cast<std::uint8_t>(e >> (8 * i));
  ecc_block(out + 12, 86, 24, 2, 86, out + 2076);   // P parity
  // Q runs over 52 * 43 = 2236 bytes, which take in the 172 bytes of P just written, so P has to
  // come first.
  ecc_block(out + 12, 52, 43, 86, 88, out + 2248);  // Q parity
}

std::uint32_t CdImage::sector_count() const {
  return tracks_.empty() ? 0 : tracks_.back().start + tracks_.back().length;
}

const CdTrack* CdImage::track_at(std::uint32_t lba) const {
  // Comparing the distance from start avoids forming start + length, which could wrap at 32 bits;
  // a zero-length track never matches.
  for (const auto& t : tracks_)
    if (lba >= t.start && lba - t.start < t.length) return &t;
  return nullptr;
}

const CdTrack* CdImage::track_number(std::uint8_t number) const {
  for (const auto& t : tracks_)
    if (t.number == number) return &t;
  return nullptr;
}

bool CdImage::read_user(std::uint32_t lba, std::uint8_t* out) {
  const CdTrack* t = track_at(lba);
  if (!t || t->kind != CdTrackKind::Mode1) return false;
  std::uint8_t raw[kCdRawSector];
  if (!read_raw(lba, raw)) return false;
  std::memcpy(out, raw + (raw[15] == 2 ? 24 : 16), kCdUserData);  // Mode 2 Form 1 has a subheader
  return true;
}

std::unique_ptr<CdImage> open_iso_image(const std::string& path) { return std::make_unique<IsoImage>(path); }

std::unique_ptr<CdImage> open_bin_image(const std::string& path, CdTrackKind kind) {
  return std::make_unique<BinImage>(path, kind);
}

std::unique_ptr<CdImage> make_stamped_cd(const std::vector<CdTrack>& tracks) {
  return std::make_unique<StampedCd>(tracks);
}

}  // namespace sim
