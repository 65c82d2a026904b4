// Fault switches of the device models. Each fault names what goes wrong, at which phase of a
// command, and for which command; it can strike once, a few times, or on every matching command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class FaultKind : std::uint8_t {
  StuckBusy,           // BSY stays set from the phase on
  StuckDrq,            // DRQ stays set once the phase's data is moved; data reads give 0
  Error,               // the command ends with ERR and `error` at the phase
  ZeroByteCount,       // packet data phase: the byte count reads 0 (the chunk still moves)
  OddByteCount,        // packet data phase: the byte count reads one more, an odd count
  LargeByteCount,      // packet data phase: chunks of `byte_count` bytes, the limit ignored
  ExtraData,           // packet data-in: `byte_count` padding bytes beyond the requested data
  IdentifyRefused,     // IDENTIFY DEVICE / IDENTIFY PACKET DEVICE aborted
  InitParamsRefused,   // INITIALIZE DEVICE PARAMETERS aborted
  SetMultipleRefused,  // SET MULTIPLE MODE aborted, whatever the size
};

enum class FaultPhase : std::uint8_t {
  Command,  // when the command (ATA command, or the packet of a packet command) is taken
  Packet,   // PACKET only: instead of asking for the command packet
  Data,     // after the first data block or chunk
  Status,   // instead of the ending status, after all data moved
};

struct Fault {
  FaultKind kind = FaultKind::Error;
  FaultPhase phase = FaultPhase::Command;
  // The command it strikes; nullopt: any command. On a disk this is the ATA command code. On a
  // packet device it is the packet's operation code, unless ata_command is set (then an ATA
  // command code, e.g. 0xA1). Faults at the Packet phase always strike PACKET (0xA0).
  std::optional<std::uint8_t> command;
  bool ata_command = false;
  unsigned skip = 0;             // matching commands let through before it strikes
  std::optional<unsigned> times; // strikes left; nullopt: every matching command
  std::uint8_t error = 0x04;     // Error register for Error (packet devices: sense key in 7-4)
  std::uint8_t asc = 0, ascq = 0;  // packet devices: sense kept for REQUEST SENSE with Error
  std::uint16_t byte_count = 0;  // LargeByteCount chunk size (0: 0xFFFE), ExtraData bytes (0: 512)

  static Fault make(FaultKind k, FaultPhase p = FaultPhase::Command, std::optional<std::uint8_t> cmd = std::nullopt) {
    Fault f;
    f.kind = k;
    f.phase = p;
    f.command = cmd;
    return f;
  }
  Fault& with_error(std::uint8_t e, std::uint8_t c = 0, std::uint8_t q = 0) {
    error = e;
    asc = c;
    ascq = q;
    return *this;
  }
  Fault& after(unsigned n) {
    skip = n;
    return *this;
  }
  Fault& only(unsigned n) {
    times = n;
    return *this;
  }
  Fault& on_ata_command() {
    ata_command = true;
    return *this;
  }
  Fault& with_byte_count(std::uint16_t n) {
    byte_count = n;
    return *this;
  }
};

// What the faults that struck the current command ask for.
struct ActiveFaults {
  std::optional<FaultPhase> stuck_busy;
  bool stuck_drq = false;
  std::optional<FaultPhase> error_phase;
  std::uint8_t error = 0;
  std::uint8_t asc = 0, ascq = 0;
  std::optional<FaultKind> byte_count;
  std::uint16_t byte_count_value = 0;
  bool refused = false;  // IdentifyRefused / InitParamsRefused / SetMultipleRefused

  bool error_at(FaultPhase p) const { return error_phase && *error_phase == p; }
  bool busy_at(FaultPhase p) const { return stuck_busy && *stuck_busy == p; }
};

// The list of faults set on a model, consumed as commands match.
class FaultList {
 public:
  std::vector<Fault> faults;

  void add(Fault f) { faults.push_back(f); }
  void clear() { faults.clear(); }

  // Arms the faults that match into `into`: at an ATA command (`packet_stage` false, `code` the
  // command) or at a packet's arrival (`packet_stage` true, `code` the operation code).
  void strike(std::uint8_t code, bool packet_device, bool packet_stage, ActiveFaults& into);
};

const char* fault_kind_name(FaultKind k);
std::optional<FaultKind> fault_kind_from_name(const std::string& name);
const char* fault_phase_name(FaultPhase p);
std::optional<FaultPhase> fault_phase_from_name(const std::string& name);

}  // namespace sim
