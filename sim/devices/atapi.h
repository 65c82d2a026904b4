// The ATAPI packet protocol over the ATA core: IDENTIFY PACKET DEVICE, the PACKET command with
// its phases (the device asks for the packet with CoD set, moves data in chunks no larger than
// the host's byte count limit with IO telling the direction, and ends with a status phase of
// CoD and IO), sense data kept for REQUEST SENSE, the sense key in Error bits 7-4, unit
// attention, and logical units addressed in CDB byte 1 bits 7-5. A device kind (CD-ROM, tape)
// adds its packet commands as a command table; the checks its rows ask for (a pending unit
// attention, a medium that is not ready, a logical unit the drive does not have) are made here,
// once for every kind.
//
// A packet device aborts IDENTIFY DEVICE and leaves its signature; its DRDY and DSC read 0
// after a reset until it has finished a command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/ata_core.h"
#include "sim/devices/command_table.h"

namespace sim {

namespace scsi {
constexpr std::uint8_t kNoSense = 0x0, kRecoveredError = 0x1, kNotReady = 0x2, kMediumError = 0x3,
                       kHardwareError = 0x4, kIllegalRequest = 0x5, kUnitAttention = 0x6, kDataProtect = 0x7,
                       kBlankCheck = 0x8, kAbortedCommand = 0xB;
constexpr std::uint8_t kTestUnitReady = 0x00, kRequestSense = 0x03, kInquiry = 0x12;
}  // namespace scsi

struct Sense {
  Sense() = default;
  Sense(std::uint8_t k, std::uint8_t c, std::uint8_t q) : key(k), asc(c), ascq(q) {}
  std::uint8_t key = 0, asc = 0, ascq = 0;
  bool filemark = false, eom = false, ili = false;
  std::optional<std::uint32_t> information;
  bool any() const { return key != 0 || asc != 0 || ascq != 0 || filemark || eom || ili; }
  std::vector<std::uint8_t> fixed_format() const;  // 18 bytes, response code 0x70
};

// Interrupt reason bits.
constexpr std::uint8_t kReasonCoD = 0x01, kReasonIo = 0x02;

using Cdb = std::array<std::uint8_t, 12>;

class AtapiDevice;
using PacketCommand = CommandRow<void (AtapiDevice::*)(const Cdb&)>;

class AtapiDevice : public AtaDevice {
 public:
  // commands: the kind's table (INQUIRY and REQUEST SENSE are this layer's own).
  AtapiDevice(Clock& clock, unsigned units, std::span<const PacketCommand> commands);

  // Sense kept for REQUEST SENSE, per logical unit.
  const Sense& sense(unsigned lun = 0) const { return units_.at(lun).sense; }
  // The next command to the unit (other than INQUIRY and REQUEST SENSE) reports this.
  void set_unit_attention(unsigned lun, std::uint8_t asc, std::uint8_t ascq = 0);
  unsigned units() const { return static_cast<unsigned>(units_.size()); }
  std::uint16_t byte_count_limit() const { return byte_limit_; }
  const Cdb& last_packet() const { return cdb_; }

 protected:
  bool execute(std::uint8_t command) override;
  void on_finish() override {
    if (last_command() == 0xA0) sector_count_ = kReasonCoD | kReasonIo;  // the status phase
  }
  void on_fault_error(const ActiveFaults& f) override;
  void on_reset(bool power_on) override;

  // A row's handler from a member of the kind.
  template <class Kind>
  static constexpr PacketCommand::Handler handler(void (Kind::*run)(const Cdb&)) {
    return static_cast<PacketCommand::Handler>(run);
  }
  // A command of the kind's table (or one it lacks), for a logical unit that exists, after unit
  // attention: waits out settle_time, then makes the row's checks and runs it.
  virtual void execute_packet(const Cdb& cdb, unsigned lun);
  // Until the medium is still: a command of the kind's table waits this long with BSY set.
  virtual Nanos settle_time() const { return 0; }
  // Why a command that needs the medium cannot run now, if it cannot.
  virtual bool medium_not_ready(Sense& why) const = 0;
  void test_unit_ready(const Cdb&) { complete_good(timing.command); }
  // The 36-byte standard INQUIRY data of the unit.
  virtual std::vector<std::uint8_t> inquiry_data(unsigned lun) const = 0;

  // Data to the host, cut into chunks of the byte count limit. `fill` writes bytes
  // [offset, offset + length) of the reply to out, or answers false for a medium error there.
  // The device keeps the DataIn until the command ends; a kind keeps what fill needs in members,
  // so that the closure holds no more than `this` and a read allocates nothing.
  struct DataIn {
    std::uint32_t length = 0;
    std::function<bool(std::uint32_t offset, std::uint32_t length, std::uint8_t* out)> fill;
    Nanos first_delay = 0;         // before the first chunk, besides its blocks' medium time
    Nanos per_block = 0;           // medium time per block of block_bytes
    std::uint32_t block_bytes = 2048;
    std::optional<Sense> ending;   // CHECK CONDITION with this sense after the data (tape filemark)
    Nanos stream_start = 0;        // set by send_data: when the medium starts streaming the blocks
    // Read ahead: the medium has been streaming these blocks since then (the first of them was in
    // the buffer per_block after it); unset: it starts first_delay from now. The first chunk still
    // comes first_delay after the command at the earliest.
    std::optional<Nanos> streaming_since;
  };
  void send_data(DataIn data);
  // A small reply, cut to the allocation length.
  void reply(std::vector<std::uint8_t> data, std::uint32_t allocation, Nanos delay);
  // Data from the host: length bytes, then done with them.
  void receive_data(std::uint32_t length, Nanos delay, std::function<void(std::vector<std::uint8_t>)> done);
  void complete_good(Nanos delay);
  void complete_check(Sense s, Nanos delay);
  void complete_check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, Nanos delay) {
    complete_check(Sense{key, asc, ascq}, delay);
  }
  // The packet's logical unit.
  unsigned current_lun() const { return lun_; }

  // Units report POWER ON OCCURRED (29/00) to their first command after power-on.
  bool power_on_attention_ = true;

  // Time until DRQ for the packet: timing.packet_drq, or by the DRQ type of word 0 bits 6-5.
  Nanos packet_drq_time() const;

  // IDENTIFY PACKET DEVICE data every packet device gives: word 0, serial number, firmware and
  // model, LBA, PIO modes 3 and 4, ATA/ATAPI-4; then the configured words over all of it.
  // The 36-byte standard INQUIRY data of a removable packet device: peripheral type, ATAPI
  // version 2, response format 1, and the identification padded with blanks.
  static std::vector<std::uint8_t> standard_inquiry(std::uint8_t device_type, const std::string& vendor,
                                                    const std::string& product, const std::string& revision);
  void build_packet_identify(std::uint16_t word0, const std::string& serial, const std::string& firmware,
                             const std::string& model, const std::map<unsigned, std::uint16_t>& words);

 private:
  struct Unit {
    Sense sense;
    std::optional<Sense> attention;
  };
  static const PacketCommand kPacketCommands[];
  void inquiry(const Cdb&);
  void request_sense(const Cdb&);
  Unit* current_unit() { return lun_ < units_.size() ? &units_[lun_] : nullptr; }

  void take_packet(const std::vector<std::uint8_t>& bytes);
  void next_chunk(std::uint32_t offset);
  void next_out_chunk(std::uint32_t length, std::uint32_t offset, std::shared_ptr<std::vector<std::uint8_t>> got,
                      std::function<void(std::vector<std::uint8_t>)> done);
  bool limit_usable(std::uint32_t length) const;
  std::uint32_t chunk_size(std::uint32_t remaining) const;
  // Time until the chunk at offset is in the drive's buffer: the medium streams the blocks from
  // stream_start on while the host reads earlier chunks.
  Nanos chunk_wait(const DataIn& data, std::uint32_t offset) const;
  std::uint8_t error_for(const Sense& s) const;

  DataIn data_in_;                    // the data-in phase in progress
  std::vector<std::uint8_t> reply_;   // the bytes of a small reply, for its fill
  std::vector<Unit> units_;
  std::span<const PacketCommand> commands_;
  std::uint16_t byte_limit_ = 0;
  Cdb cdb_{};
  unsigned lun_ = 0;
};

}  // namespace sim
