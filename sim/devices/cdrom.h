// An ATAPI CD-ROM drive (MMC command set over the packet protocol): INQUIRY, TEST UNIT READY,
// REQUEST SENSE, READ(10), READ(12), READ CD, READ CD MSF, READ CAPACITY, READ TOC, READ
// SUB-CHANNEL (formats 1-3), MODE SENSE(10) / MODE SELECT(10) with a few real pages and no block
// descriptor, SEEK(10), START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, SCAN (0xBA) and STOP
// PLAY/SCAN. Like real ATAPI drives it refuses the six-byte READ, SEEK, MODE SENSE and MODE
// SELECT with ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE.
//
// A drive whose model begins "QJ-" is a two-unit drive: logical unit 1 (CDB byte 1 bits 7-5)
// is a second disc position with its own medium, tray and lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/atapi.h"
#include "sim/devices/cd_image.h"

namespace sim {

struct CdromConfig {
  std::string model = "TERAVOLK CDR-24";  // identification words 27-46
  std::string firmware = "1.0A";          // words 23-26
  std::string serial = "WRPCD00001";
  // Word 0: packet device (bits 15-14 = 10), type 5 (bits 12-8), removable (bit 7), DRQ type
  // (bits 6-5: 00 within 3 ms, 01 by interrupt, 10 within 50 us), 12-byte packets (bits 1-0).
  std::uint16_t word0 = 0x8580;
  std::map<unsigned, std::uint16_t> identify_words;  // set last, over the computed words
  // INQUIRY identification.
  std::string vendor = "TERAVOLK", product = "CDR-24", revision = "1.0A";
  unsigned units = 0;  // 0: two when the model begins "QJ-", else one
  // The drive wants the first mode page's code in MODE SELECT(10) CDB byte 2 and refuses the
  // command otherwise (a vendor quirk; off for a standard drive).
  bool page_code_in_cdb = false;
  bool power_on_unit_attention = true;  // POWER ON OCCURRED reported to the first command
  // Read-ahead: after a read the drive goes on reading the following sectors into its buffer of
  // buffer_sectors, so a read that continues where the last one ended finds them there (or
  // already streaming) instead of starting the medium again.
  bool read_ahead = true;
  std::uint32_t buffer_sectors = 64;
  DeviceTiming timing = default_timing();

  static DeviceTiming default_timing();
};

class CdromDrive : public AtapiDevice {
 public:
  // A null medium leaves the unit empty with its tray closed.
  CdromDrive(Clock& clock, CdromConfig config = {}, std::shared_ptr<CdImage> medium = nullptr,
             std::shared_ptr<CdImage> second_medium = nullptr);

  const CdromConfig& config() const { return config_; }
  // Medium change from outside (the user at the tray): reported as unit attention, and the
  // unit is not ready while the disc spins up.
  void insert_medium(std::shared_ptr<CdImage> medium, unsigned lun = 0);
  void remove_medium(unsigned lun = 0);
  bool locked(unsigned lun = 0) const { return unit(lun).locked; }
  bool tray_open(unsigned lun = 0) const { return unit(lun).tray_open; }
  std::uint32_t block_length(unsigned lun = 0) const { return unit(lun).block_length; }
  std::uint32_t current_lba(unsigned lun = 0) const { return unit(lun).position; }
  CdImage* medium(unsigned lun = 0) { return unit(lun).medium.get(); }

 protected:
  bool medium_not_ready(Sense& why) const override;
  std::vector<std::uint8_t> inquiry_data(unsigned lun) const override;
  void on_reset(bool power_on) override;
  void on_finish() override;

 private:
  struct Disc {
    std::shared_ptr<CdImage> medium;
    bool tray_open = false, locked = false;
    Nanos ready_at = 0;
    std::uint32_t position = 0;       // the head's LBA (current position for READ SUB-CHANNEL)
    std::uint8_t audio_status = 0x15;  // no current audio status
    std::uint32_t block_length = 2048;
    // Reading ahead from `position`: when the medium had streamed up to it. Unset: not reading.
    std::optional<Nanos> read_ahead_from;
  };
  static const PacketCommand kCommands[];

  Disc& unit(unsigned lun) { return discs_.at(lun); }
  const Disc& unit(unsigned lun) const { return discs_.at(lun); }
  Disc& disc() { return discs_.at(current_lun()); }

  void start_stop(const Cdb&);
  void prevent_allow(const Cdb&);
  void read_capacity(const Cdb&);
  void read10(const Cdb&);
  void read12(const Cdb&);
  void read_cd(const Cdb&);
  void read_cd_msf(const Cdb&);
  void read_toc(const Cdb&);
  void read_subchannel(const Cdb&);
  void mode_sense(const Cdb&);
  void mode_select(const Cdb&);
  void seek(const Cdb&);
  void scan(const Cdb&);
  void stop_play_scan(const Cdb&);

  void read_user_blocks(std::uint32_t lba, std::uint32_t count);
  // READ CD: byte 1 bits 4-2 expected sector type, byte 9 field selection, byte 10 sub-channel.
  void read_cd_sectors(std::uint32_t lba, std::uint32_t count, const Cdb& cdb);
  // How the sectors of the read in progress are made: the selected fields of the raw sector
  // (READ CD), else the user data, or the raw sector when the block length is 2352.
  struct SectorStream {
    std::shared_ptr<CdImage> medium;  // kept while the read goes on, whatever the tray does
    std::uint32_t lba = 0, size = 0;
    bool read_cd = false;
    CdTrackKind kind = CdTrackKind::Mode1;
    bool sync = false, header = false, user = false, edc_ecc = false;  // READ CD's fields
    unsigned c2 = 0;                                                   // and C2 bytes
    std::vector<std::uint8_t> raw;    // READ CD: the raw sector the fields come from
    std::vector<std::uint8_t> split;  // a sector split between two chunks, built once
    std::uint32_t split_index = ~0u;  // which sector of the read `split` holds
  };
  // Sends count sectors of stream_.size bytes from lba as one data-in phase (stream_ set up).
  void stream_sectors(std::uint32_t lba, std::uint32_t count);
  // Bytes [offset, offset + length) of the read in progress; false: a medium error there.
  bool fill_sectors(std::uint32_t offset, std::uint32_t length, std::uint8_t* out);
  // Writes the stream_.size bytes of the read's sector `index`; false: a medium error there.
  bool make_sector(std::uint32_t index, std::uint8_t* sector);
  Nanos seek_time(std::uint32_t lba) const;
  // Moves the head to lba for anything but a read: read-ahead stops.
  void move_head(std::uint32_t lba);
  std::vector<std::uint8_t> mode_page(std::uint8_t code, unsigned control) const;
  void init_mode_pages();
  void build_identify();

  CdromConfig config_;
  std::vector<Disc> discs_;
  SectorStream stream_;
  // Current values of the changeable mode page bytes, by page code.
  std::map<std::uint8_t, std::vector<std::uint8_t>> pages_;
};

}  // namespace sim
