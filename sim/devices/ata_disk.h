// An ATA disk, fixed or removable (ATA-4 PIO): IDENTIFY DEVICE, INITIALIZE DEVICE PARAMETERS,
// SET MULTIPLE MODE, READ/WRITE SECTORS and MULTIPLE with one DRQ block per interrupt, READ
// VERIFY SECTORS, CHS addressing through the current geometry and LBA28, and for removable
// media GET MEDIA STATUS, MEDIA EJECT, MEDIA LOCK / UNLOCK and the vendor format command 0xC2.
//
// Read: each block is offered with DRQ and INTRQ; after the last one the device goes ready
// without an interrupt. Write: DRQ for the first block without an interrupt, then INTRQ after
// each block written (DRQ again for the next, or the ending status).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/ata_core.h"
#include "sim/devices/block_image.h"
#include "sim/devices/command_table.h"

namespace sim {

struct AtaDiskConfig {
  std::string model = "WRP PC CARD ATA DISK";
  std::string firmware = "1.00";
  std::string serial = "WRP0000001";
  std::uint16_t cylinders = 1000, heads = 16, sectors = 63;  // words 1, 3, 6
  bool removable = false;                                    // word 0 bit 7
  bool lba = true;                                           // word 49 bit 9
  std::uint8_t max_multiple = 16;                            // word 47 bits 7-0; 0: no multiple mode
  // Blocks of the medium when the disk makes its own stamped image (0: cylinders x heads x sectors).
  std::uint64_t capacity = 0;
  // Geometries {heads, sectors} that INITIALIZE DEVICE PARAMETERS refuses.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> refused_geometries;
  // Identification words set last, over everything the disk computes (e.g. {57, 0x1234}).
  std::map<unsigned, std::uint16_t> identify_words;
  // Blocks whose reads fail with an uncorrectable data error.
  std::set<std::uint64_t> bad_blocks;
  bool write_protected = false;  // removable medium's write-protect switch
  // A software reset (SRST) takes multiple mode back to its power-on state, off, as many drives
  // do; false: it keeps the block size SET MULTIPLE MODE set. The translation is kept either way.
  bool reset_reverts_multiple = true;
  DeviceTiming timing = default_timing();

  static DeviceTiming default_timing();
};

class AtaDisk : public AtaDevice {
 public:
  // A null image gives the disk a stamped image of its capacity (a removable disk starts
  // without a medium only through eject_medium).
  AtaDisk(Clock& clock, AtaDiskConfig config = {}, std::shared_ptr<BlockImage> image = nullptr);

  // `identify` is rebuilt from the configuration at every IDENTIFY DEVICE: set words through
  // AtaDiskConfig::identify_words.
  const AtaDiskConfig& config() const { return config_; }
  BlockImage* image() { return image_.get(); }

  // Removable medium.
  void eject_medium();                                  // the medium is taken out
  void insert_medium(std::shared_ptr<BlockImage> image);  // a medium goes in: reported as changed
  void press_eject_button() { change_requested_ = true; }  // reported as medium change requested
  void set_write_protected(bool on) { config_.write_protected = on; }
  bool medium_present() const { return image_ != nullptr; }
  bool locked() const { return locked_; }

  // The translation INITIALIZE DEVICE PARAMETERS set, and the READ/WRITE MULTIPLE block size.
  std::uint16_t current_heads() const { return cur_heads_; }
  std::uint16_t current_sectors() const { return cur_sectors_; }
  std::uint8_t multiple() const { return multiple_; }

 protected:
  bool execute(std::uint8_t command) override;
  void on_reset(bool power_on) override;

 private:
  using Command = CommandRow<void (AtaDisk::*)()>;
  static const Command kCommands[];

  void identify_device();
  void initialize_parameters();
  void set_multiple();
  void read_sectors();
  void write_sectors();
  void verify_sectors();
  void get_media_status();
  void media_lock();
  void media_unlock();
  void media_eject();
  void vendor_format();
  void no_data_success();
  void check_power_mode();
  void set_features();

  void build_identify();
  std::uint64_t capacity() const;
  std::uint16_t current_cylinders() const;
  // The first block the task file addresses, or the Error register to end with.
  std::optional<std::uint64_t> start_block(std::uint8_t& error) const;
  void put_address(std::uint64_t block);
  unsigned count() const { return sector_count_ ? sector_count_ : 256u; }
  std::uint8_t medium_error_for_access(bool write);
  Nanos access_time(std::uint64_t block) const;
  // Time until the sectors before `end` of the read in progress are in the buffer.
  Nanos block_wait(std::uint64_t end) const;
  void read_next();
  void write_next(bool first);

  AtaDiskConfig config_;
  std::shared_ptr<BlockImage> image_;
  std::uint16_t cur_heads_, cur_sectors_;
  std::uint8_t multiple_ = 0;
  bool locked_ = false, medium_changed_ = false, change_requested_ = false;
  std::uint64_t head_at_ = 0;  // the block after the last one accessed (no seek to reach it)
  Nanos stream_start_ = 0;     // the read in progress: when its first sector comes off the medium
  std::uint64_t stream_first_ = 0;
  // The read or write in progress: its next DRQ block, the sectors left, the sectors per block.
  std::uint64_t transfer_block_ = 0;
  unsigned transfer_left_ = 0, transfer_per_ = 1;
};

}  // namespace sim
