// The device models' fault switches: when a fault strikes.
#include "sim/devices/faults.h"

#include <array>
#include <utility>

namespace sim {

namespace {

// Decides which configured faults hit a command and translates fault kinds and phases to and from
// their text names. For each command, strike() walks the list, asks matches() whether a fault
// applies and has arm() copy its settings into the caller's ActiveFaults. The skip and times
// counters are used up in the list itself, so a repeated call for the same command counts as
// another occurrence.
constexpr std::uint8_t kIdentifyDevice = 0xEC, kIdentifyPacket = 0xA1, kInitParams = 0x91,
                       kSetMultiple = 0xC6, kPacket = 0xA0;

bool matches(const Fault& f, std::uint8_t code, bool packet_device, bool packet_stage) {
  switch (f.kind) {
    case FaultKind::IdentifyRefused:
      return !packet_stage && (code == kIdentifyDevice || code == kIdentifyPacket);
    case FaultKind::InitParamsRefused:
      return !packet_stage && code == kInitParams;
    case FaultKind::SetMultipleRefused:
      return !packet_stage && code == kSetMultiple;
    default:
      break;
  }
  // Without a packet stage to consider, an unset command matches every opcode.
  if (!packet_device) return !packet_stage && (!f.command || *f.command == code);
  // A packet-phase fault strikes on the PACKET command itself, before the packet's opcode is
  // looked at, so f.command plays no part.
  if (f.phase == FaultPhase::Packet) return !packet_stage && code == kPacket;
  // ata_command keeps the two opcode spaces apart: 0xA1 with it set means the ATA command, without
  // it the packet opcode.
  if (packet_stage) return !f.ata_command && (!f.command || *f.command == code);
  return f.ata_command && (!f.command || *f.command == code);
}

// Only the fields of the fault's own kind are written, so different kinds can combine, while a
// later fault of the same kind overrides an earlier one.
void arm(const Fault& f, ActiveFaults& a) {
  switch (f.kind) {
    case FaultKind::StuckBusy:
      a.stuck_busy = f.phase;
      break;
    case FaultKind::StuckDrq:
      a.stuck_drq = true;
      break;
    case FaultKind::Error:
      a.error_phase = f.phase;
      a.error = f.error;
      a.asc = f.asc;
      a.ascq = f.ascq;
      break;
    case FaultKind::ZeroByteCount:
    case FaultKind::OddByteCount:
    case FaultKind::LargeByteCount:
    case FaultKind::ExtraData:
      a.byte_count = f.kind;
      a.byte_count_value = f.byte_count;
      break;
    case FaultKind::IdentifyRefused:
    case FaultKind::InitParamsRefused:
    case FaultKind::SetMultipleRefused:
      a.refused = true;
      break;
  }
}

// The size must equal the number of rows, because a spare element would have a null name, which
// the string comparison in fault_kind_from_name cannot take.
constexpr std::array<std::pair<FaultKind, const char*>, 10> kKindNames{{
    {FaultKind::StuckBusy, "stuck_busy"},
    {FaultKind::StuckDrq, "stuck_drq"},
    {FaultKind::Error, "error"},
    {FaultKind::ZeroByteCount, "zero_byte_count"},
    {FaultKind::OddByteCount, "odd_byte_count"},
    {FaultKind::LargeByteCount, "large_byte_count"},
    {FaultKind::ExtraData, "extra_data"},
    {FaultKind::IdentifyRefused, "identify_refused"},
    {FaultKind::InitParamsRefused, "init_params_refused"},
    {FaultKind::SetMultipleRefused, "set_multiple_refused"},
}};

constexpr std::array<std::pair<FaultPhase, const char*>, 4> kPhaseNames{{
    {FaultPhase::Command, "command"},
    {FaultPhase::Packet, "packet"},
    {FaultPhase::Data, "data"},
    {FaultPhase::Status, "status"},
}};

}  // namespace

void FaultList::strike(std::uint8_t code, bool packet_device, bool packet_stage, ActiveFaults& into) {
  for (auto& f : faults) {
    // An unset times never runs out.
    if (f.times && *f.times == 0) continue;
    if (!matches(f, code, packet_device, packet_stage)) continue;
    // Only matching commands use up skip: with skip 2 and times 1, the third match strikes and
    // later ones pass.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times) --*f.times;
    arm(f, into);
  }
}

const char* fault_kind_name(FaultKind k) {
  for (auto& [kind, name] : kKindNames)
    if (kind == k) return name;
  return "?";
}

std::optional<FaultKind> fault_kind_from_name(const std::string& name) {
  for (auto& [kind, n] : kKindNames)
    if (name == n) return kind;
  return std::nullopt;
}

const char* fault_phase_name(FaultPhase p) {
  for (auto& [phase, name] : kPhaseNames)
    if (phase == p) return name;
  return "?";
}

std::optional<FaultPhase> fault_phase_from_name(const std::string& name) {
  for (auto& [phase, n] : kPhaseNames)
    if (name == n) return phase;
  return std::nullopt;
}

}  // namespace sim
