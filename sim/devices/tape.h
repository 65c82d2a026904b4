// An ATAPI sequential-access device (a QIC-157 style tape drive, device type 1) with
// fixed 512-byte blocks: REWIND, SPACE, LOCATE, WRITE FILEMARKS, ERASE and LOAD UNLOAD end their
// command at once and then keep DSC clear while the medium moves (timing.positioning); a
// command that arrives meanwhile waits with BSY set until the medium stops. READ(6) and
// WRITE(6) move fixed blocks; READ POSITION reports the block address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/atapi.h"
#include "sim/devices/block_image.h"

namespace sim {

struct TapeRecord {
  bool filemark = false;
  std::vector<std::uint8_t> data;  // empty: the block's data is its stamp
};

struct TapeConfig {
  std::string model = "WRP TAPE 800";
  std::string firmware = "2.10";
  std::string serial = "WRPTP00001";
  std::uint16_t word0 = 0x8180;  // packet device, type 1, removable, DRQ within 3 ms
  std::map<unsigned, std::uint16_t> identify_words;
  std::string vendor = "WRP", product = "TAPE 800", revision = "2.10";
  // The cartridge's contents at start: n > 0 stamped blocks, -1 a filemark.
  std::vector<int> contents = {100, -1, 50, -1};
  bool medium_present = true;
  bool power_on_unit_attention = true;
  DeviceTiming timing = default_timing();

  static DeviceTiming default_timing();
};

class TapeDrive : public AtapiDevice {
 public:
  static constexpr std::uint32_t kBlock = 512;

  TapeDrive(Clock& clock, TapeConfig config = {});

  const TapeConfig& config() const { return config_; }
  std::size_t position() const { return position_; }
  const std::vector<TapeRecord>& records() const { return records_; }
  bool positioning() const { return clock.now() < moving_until_; }
  void insert_cartridge(std::vector<TapeRecord> records);
  void remove_cartridge();

 protected:
  Nanos settle_time() const override;
  bool medium_not_ready(Sense& why) const override;
  std::vector<std::uint8_t> inquiry_data(unsigned lun) const override;
  std::uint8_t ready_bits() const override;

 private:
  static const PacketCommand kCommands[];

  void rewind(const Cdb&);
  void read6(const Cdb&);
  void write6(const Cdb&);
  void write_filemarks(const Cdb&);
  void space(const Cdb&);
  void locate(const Cdb&);
  void erase(const Cdb&);
  void load_unload(const Cdb&);
  void read_position(const Cdb&);

  // Ends a positioning command: status now, DSC clear while the medium moves.
  void end_moving(std::optional<Sense> check = std::nullopt);
  void build_identify();

  TapeConfig config_;
  std::vector<TapeRecord> records_;
  std::size_t position_ = 0;  // index of the next record
  bool present_ = true, loaded_ = true;
  Nanos moving_until_ = 0;
};

}  // namespace sim
