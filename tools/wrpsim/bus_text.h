// What the bytes on the card's ports mean, for people: status and error bits, ATA and SCSI command
// names, the interrupt reason, Device Control and CardControl bytes, requests and host calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/run_observer.h"

struct SCSI_REQUEST_BLOCK;

namespace wrpsim {

// "SUCCESS (0x01)", "ERROR+AUTOSENSE (0x84)", "no completion" for 0xFF.
std::string SrbStatusName(std::uint8_t status);

// "BSY", "DRDY DSC DRQ", ... (the bits set); "floating" for 0xFF, "-" for 0.
std::string StatusText(std::uint8_t status);
// ATA error bits, with the sense key a packet device reports in bits 7-4.
std::string ErrorText(std::uint8_t error);
std::string_view AtaCommandName(std::uint8_t command);  // "" when unknown
std::string_view ScsiCommandName(std::uint8_t opcode);  // "" when unknown
std::string InterruptReasonText(std::uint8_t reason);
std::string DeviceControlText(std::uint8_t value);
// Names each CardControl byte after its place in the card's sequences (BeginBurst, EndBurst,
// BeginTrial, PowerUpCard, ...), fed the bytes in the order they were written.
class CardControlDecoder {
 public:
  std::string written(std::uint8_t value);
  // From a burst's transfer-kind byte to the last byte of its EndBurst.
  bool burst_open() const {
    return step_ == Step::Burst16 || step_ == Step::End16 || step_ == Step::BurstOther || step_ == Step::EndOther;
  }

 private:
  enum class Step : std::uint8_t { None, After80, PowerUp, Begin, Burst16, End16, BurstOther, EndOther, Trial, InTrial,
                                   End90, Revive };
  Step step_ = Step::None;
};

// "READ(10)", or "SCSI 0xNN" for an unknown operation code.
std::string CommandName(std::span<const std::uint8_t> cdb);
// "READ(10) LBA 0 x 32, CDB 28 00 ..., 65536 bytes in".
std::string RequestText(const SCSI_REQUEST_BLOCK& srb);
std::string HexBytes(std::span<const std::uint8_t> bytes, std::size_t at_most = 64);

// "registry  SetValue [0x1000] \"SpVdm\" = DWORD 125", "Socket Services SetWindow ...".
std::string HostCallText(const sim::HostCall& c);

}  // namespace wrpsim
