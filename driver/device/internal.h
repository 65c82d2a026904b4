// What the device layer's own files share, and nothing outside the layer uses: the one end of a
// request, the identification words read, the packet's six words, the poll timer, the device's
// byte count, the card's presence check and the socket timing of port writes in memory-window
// mode.
#pragma once

#include "controller/controller.h"
#include "device/device.h"
#include "device/taskfile.h"

// ---- The end of a request ----

// Whether the card is set idle when the request ends: after the device ran the command, or left
// as it is when the request ends before the device got it.
enum class CardAtEnd : u8 { AsItIs, Idle };

// The driver's record of the request in progress, dropped: no request, no interrupt expected, no
// MODE SENSE(6) reply waiting to be converted. EndRequest does it; so does a bus reset, which
// hands the request back through the port driver instead.
void ForgetRequest(AdapterExtension* ext);

// The one end of a request: its status, the record of it dropped, the request handed back, the
// card idle (when asked) and the next request asked for, in that order.
void EndRequest(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 status, CardAtEnd card);

// ---- Identification words the driver reads ----

constexpr u32 kWordConfig = 0;
constexpr u16 kConfigRemovable = 0x0080;  // a disk's removable medium
constexpr u32 kWordCylinders = 1;
constexpr u32 kWordHeads = 3;
constexpr u32 kWordSectors = 6;
constexpr u32 kWordFirmware = 23;
constexpr u32 kWordModel = 27;
constexpr u32 kWordMultiple = 47;
constexpr u32 kWordCapabilities = 49;
constexpr u16 kCapabilityLba = 0x0200;
constexpr u32 kWordCapacityLow = 57;
constexpr u32 kWordCapacityHigh = 58;

// ---- Shared helpers ----

// The 12-byte packet goes out as six words: inside a 16-bit burst bracket when the driver sends it
// right after the PACKET command, without one when the device asks for it by interrupt.
enum class PacketBurst : u8 { Bracketed, Unbracketed };
void SendPacket(AdapterExtension* ext, PacketBurst burst);

// The index into the per-target arrays for a request. Only target 0 exists; a request for any
// other has been refused before anything it does depends on this.
inline u32 TargetOf(const SCSI_REQUEST_BLOCK* srb) { return srb->TargetId < kTargets ? srb->TargetId : 0; }

// The poll timer stands in for the card's interrupt with "noint": every millisecond until the
// request ends.
constexpr u32 kPollTimerMicros = 1000;
inline void ArmPollTimer(AdapterExtension* ext) {
  ScsiPortNotification(RequestTimerCall, ext, CardPollTimer, kPollTimerMicros);
}

// The byte count of a packet device's data request, low register first.
inline u32 DeviceByteCount(AdapterExtension* ext) {
  const u32 low = ReadTaskFile(ext, kRegByteCountLow);
  const u32 high = ReadTaskFile(ext, kRegByteCountHigh);
  return high << 8 | low;
}

// How a caller judges the card before a command: which Alternate Status values mean nobody
// drives the bus (all ones always; all zeros too for a disk), and whether a failed test gets one
// revival of the card before it counts.
struct AnswerRule {
  bool ZeroIsSilent;
  bool Revive;
};

// True when the card answers: Alternate Status shows a device, and the Drive/Head register holds
// what is written to it. Each of the two tests gets its own revival under the rule.
bool CardAnswers(AdapterExtension* ext, AnswerRule rule);

// In memory-window mode a Cirrus controller's socket runs with the tuned timing, while writes
// through the data port want the socket's original one: sets the given timing in that case, and
// does nothing otherwise.
inline void SwapSocketTiming(AdapterExtension* ext, u32 timing) {
  if (ext->TransferMode == kModeMmio && (ext->CheckFlags & kCheckCirrusTiming) != 0) {
    (void)ExchangeTiming(ext->Controller, ext->CardSocket, timing);
  }
}
