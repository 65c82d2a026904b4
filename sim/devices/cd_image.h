// Compact-disc media for the CD-ROM model: tracks of Mode 1 data or CD-DA audio, and every
// sector as the whole 2352 bytes a drive reads off the disc. A Mode 1 sector is sync (12),
// header (4: minute, second, frame in BCD, mode 1), user data (2048), EDC (4), zero (8) and the
// P and Q parity of the Reed-Solomon product code (172 + 104); an audio sector is 2352 bytes of
// samples.
//
// Sources: an ISO image (2048-byte user data; the rest of each sector is built), a raw BIN image
// (2352-byte sectors as they are on the disc), or a generated disc whose every sector is stamped
// with its own address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/block_image.h"

namespace sim {

constexpr std::uint32_t kCdRawSector = 2352, kCdUserData = 2048;
constexpr std::uint32_t kCdLeadIn = 150;  // frames before LBA 0 (MSF 00:02:00)

enum class CdTrackKind : std::uint8_t { Mode1, Audio };

struct CdTrack {
  std::uint8_t number = 1;
  CdTrackKind kind = CdTrackKind::Mode1;
  std::uint32_t start = 0;   // first LBA
  std::uint32_t length = 0;  // sectors
};

struct Msf {
  std::uint8_t minute = 0, second = 0, frame = 0;
};
Msf lba_to_msf(std::uint32_t lba);  // includes the 150-frame offset
std::uint32_t msf_to_lba(Msf m);    // may wrap for addresses before 00:02:00

// The EDC of a Mode 1 sector (over bytes 0-2063) and the whole sector built from user data.
std::uint32_t cd_edc(const std::uint8_t* data, std::size_t size);
void build_mode1_sector(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out2352);

class CdImage {
 public:
  virtual ~CdImage() = default;
  const std::vector<CdTrack>& tracks() const { return tracks_; }
  std::uint32_t sector_count() const;  // the lead-out's LBA
  const CdTrack* track_at(std::uint32_t lba) const;
  const CdTrack* track_number(std::uint8_t number) const;

  // The whole sector; false when it cannot be read.
  virtual bool read_raw(std::uint32_t lba, std::uint8_t* out2352) = 0;
  // The 2048 bytes of user data of a Mode 1 sector.
  virtual bool read_user(std::uint32_t lba, std::uint8_t* out2048);

  std::string catalog;  // media catalog number (13 digits), empty when the disc has none
  std::string isrc;     // the audio tracks' recording code (12 characters), empty when none

 protected:
  std::vector<CdTrack> tracks_;
};

// An ISO 9660 image file: one Mode 1 data track.
std::unique_ptr<CdImage> open_iso_image(const std::string& path);
// A raw image file of 2352-byte sectors: one track of the given kind.
std::unique_ptr<CdImage> open_bin_image(const std::string& path, CdTrackKind kind = CdTrackKind::Mode1);
// A generated disc of the given tracks (laid out one after another from LBA 0): data sectors
// carry stamped user data, audio sectors stamped samples.
std::unique_ptr<CdImage> make_stamped_cd(const std::vector<CdTrack>& tracks);

}  // namespace sim
