// Task-file access through the port driver's services, the card's control-register sequences,
// the bounded waits and the device and channel resets. Counts and stalls are the protocol's own.
#include "device/taskfile.h"
#include "device/internal.h"

namespace {
// WaitNotBusy: 20000 reads 150 us apart (3 s).
constexpr u32 kNotBusyReads = 20000;
constexpr u32 kNotBusyStall = 150;
// WaitForDrq: 1000 reads; 100 us after a busy read, 200 us after a read without DRQ.
constexpr u32 kDrqReads = 1000;
constexpr u32 kDrqBusyStall = 100;
constexpr u32 kDrqIdleStall = 200;
// DrainData: at most 65536 words.
constexpr u32 kDrainWords = 65536;
// PowerUpCard: bit 1 polled 3000 times 1 ms apart, then 1 s for the card to settle.
constexpr u32 kPowerPolls = 3000;
constexpr u32 kPowerPollStall = 1000;
constexpr u32 kPowerSettleStall = 1000000;
// ResetDevice.
constexpr u32 kSelectStall = 500;
constexpr u32 kDeviceResetStall = 1000000;
// ResetChannel: reset held 50 ms, then up to a million reads 5 us apart.
constexpr u32 kChannelResetHold = 50000;
constexpr u32 kChannelReads = 1000000;
constexpr u32 kChannelStall = 5;
// PulseReset: reset held 0.5 s, then up to 10001 reads, each after 100 us.
constexpr u32 kPulseHold = 500000;
constexpr u32 kPulseReads = 10001;
constexpr u32 kPulseStall = 100;
// ReviveCard.
constexpr u32 kReviveStall = 5000;

// CardControl bytes.
constexpr u8 kCardIdle = 0x00;
constexpr u8 kCardBurstStart = 0x10;
constexpr u8 kCardRevive = 0x30;
constexpr u8 kCardBurstEnd = 0x40;
constexpr u8 kCardBurstAssistOn = 0x41;
constexpr u8 kCardNormal = 0x51;
constexpr u8 kCardReset = 0x80;
constexpr u8 kCardOn = 0x81;
constexpr u8 kCardTrialEnd = 0x90;
constexpr u8 kCardTrialStart = 0x91;

u8* CommandPort(AdapterExtension* ext, u32 reg) { return PortAddress(ext->CommandBlock + reg); }
u8* ControlPort(AdapterExtension* ext, u32 reg) { return PortAddress(ext->ControlBlock + reg); }
u8 SelectValue(u32 target) { return static_cast<u8>(kSelectChs | (target << 4)); }
}  // namespace

u8 ReadTaskFile(AdapterExtension* ext, u32 reg) { return ScsiPortReadPortUchar(CommandPort(ext, reg)); }
void WriteTaskFile(AdapterExtension* ext, u32 reg, u8 value) { ScsiPortWritePortUchar(CommandPort(ext, reg), value); }
u8 ReadAltStatus(AdapterExtension* ext) { return ScsiPortReadPortUchar(ControlPort(ext, kRegAltStatus)); }
void WriteDeviceControl(AdapterExtension* ext, u8 value) {
  ScsiPortWritePortUchar(ControlPort(ext, kRegDeviceControl), value);
}
u8 ReadCardControl(AdapterExtension* ext) { return ScsiPortReadPortUchar(ControlPort(ext, kRegCardControl)); }
void WriteCardControl(AdapterExtension* ext, u8 value) {
  ScsiPortWritePortUchar(ControlPort(ext, kRegCardControl), value);
}
u16* DataPort16(AdapterExtension* ext) { return reinterpret_cast<u16*>(CommandPort(ext, kRegData)); }
u32* DataPort32(AdapterExtension* ext) { return reinterpret_cast<u32*>(CommandPort(ext, kRegData)); }

// Both cylinder registers are always read, low then high, and both must match.
bool HasPacketSignature(AdapterExtension* ext) {
  const u8 low = ReadTaskFile(ext, kRegCylinderLow);
  const u8 high = ReadTaskFile(ext, kRegCylinderHigh);
  return low == kSignatureLow && high == kSignatureHigh;
}

u8 IdleDeviceControl(const AdapterExtension* ext) { return ext->NoInterrupt ? kDevCtlNoInt : kDevCtlInt; }

// ---- CardControl sequences ----

void BeginBurst(AdapterExtension* ext, BurstKind kind) {
  WriteCardControl(ext, kCardBurstStart);
  if (ReadCardControl(ext) & kCardBurstAssist) WriteCardControl(ext, kCardBurstAssistOn);
  WriteCardControl(ext, static_cast<u8>(kind));
}

void EndBurst(AdapterExtension* ext, BurstKind kind) {
  if (kind == BurstKind::Pio16) {
    WriteCardControl(ext, kCardBurstEnd);
    WriteCardControl(ext, kCardNormal);
  } else {
    WriteCardControl(ext, kCardNormal);
    WriteCardControl(ext, kCardBurstEnd);
  }
}

void CardIdle(AdapterExtension* ext) { WriteCardControl(ext, kCardIdle); }

void ReleaseCard(AdapterExtension* ext) {
  WriteCardControl(ext, kCardReset);
  WriteCardControl(ext, kCardIdle);
}

void BeginTrial(AdapterExtension* ext, BurstKind kind) {
  WriteCardControl(ext, kCardTrialStart);
  WriteCardControl(ext, static_cast<u8>(kind));
}

void EndTrial(AdapterExtension* ext) {
  WriteCardControl(ext, kCardTrialEnd);
  WriteCardControl(ext, kCardNormal);
}

bool PowerUpCard(AdapterExtension* ext) {
  WriteCardControl(ext, kCardReset);
  WriteCardControl(ext, kCardNormal);
  WriteCardControl(ext, kCardBurstEnd);
  WriteCardControl(ext, kCardBurstStart);
  bool powered = false;
  for (u32 i = 0; i < kPowerPolls; ++i) {
    if (ReadCardControl(ext) & kCardPowered) {
      powered = true;
      break;
    }
    ScsiPortStallExecution(kPowerPollStall);
  }
  if (!powered) return false;
  ScsiPortStallExecution(kPowerSettleStall);
  WriteCardControl(ext, kCardOn);
  WriteTaskFile(ext, kRegDriveHead, kSelectChs);
  return true;
}

bool ReviveCard(AdapterExtension* ext) {
  WriteCardControl(ext, kCardRevive);
  if (ReadCardControl(ext) & kCardPowered) return false;  // the card refuses the revival
  WriteCardControl(ext, kCardOn);
  WriteCardControl(ext, kCardTrialEnd);
  ScsiPortStallExecution(kReviveStall);
  WriteTaskFile(ext, kRegDriveHead, kSelectChs);
  return ReadAltStatus(ext) != kStatusFloating;
}

bool CardAnswers(AdapterExtension* ext, AnswerRule rule) {
  const u8 status = ReadAltStatus(ext);
  const bool silent = status == kStatusFloating || (rule.ZeroIsSilent && status == 0x00);
  if (silent && !(rule.Revive && ReviveCard(ext))) return false;
  const u8 select = static_cast<u8>(ReadTaskFile(ext, kRegDriveHead) | kSelectChs);
  WriteTaskFile(ext, kRegDriveHead, select);
  if (ReadTaskFile(ext, kRegDriveHead) != select && !(rule.Revive && ReviveCard(ext))) return false;
  return true;
}

void ReadWords16(AdapterExtension* ext, void* buffer, u32 words) {
  BeginBurst(ext, BurstKind::Pio16);
  ScsiPortReadPortBufferUshort(DataPort16(ext), static_cast<u16*>(buffer), words);
  EndBurst(ext, BurstKind::Pio16);
}

void WriteWords16(AdapterExtension* ext, void* buffer, u32 words) {
  BeginBurst(ext, BurstKind::Pio16);
  ScsiPortWritePortBufferUshort(DataPort16(ext), static_cast<u16*>(buffer), words);
  EndBurst(ext, BurstKind::Pio16);
}

void ReadDataBlock(AdapterExtension* ext, u32 words) {
  if (ext->TransferMode == kModePio32 && (words & 1) == 0) {
    BeginBurst(ext, BurstKind::Pio32);
    ScsiPortReadPortBufferUlong(DataPort32(ext), reinterpret_cast<u32*>(ext->DataPointer), words / 2);
    EndBurst(ext, BurstKind::Pio32);
  } else {
    ReadWords16(ext, ext->DataPointer, words);
  }
}

void WriteDataBlock(AdapterExtension* ext, u32 words) {
  if (ext->TransferMode == kModePio32 && (words & 1) == 0) {
    BeginBurst(ext, BurstKind::Pio32);
    ScsiPortWritePortBufferUlong(DataPort32(ext), reinterpret_cast<u32*>(ext->DataPointer), words / 2);
    EndBurst(ext, BurstKind::Pio32);
  } else {
    WriteWords16(ext, ext->DataPointer, words);
  }
}

// ---- Waits ----

u8 PollStatus(AdapterExtension* ext, const StatusPoll& poll, StatusPort port) {
  u8 status = kStatusFloating;
  for (u32 i = 0; i < poll.Reads; ++i) {
    if (poll.StallFirst) ScsiPortStallExecution(poll.StallMicros);
    status = port == StatusPort::Primary ? ReadTaskFile(ext, kRegStatus) : ReadAltStatus(ext);
    if ((status & poll.Mask) == poll.Wanted) break;
    if (!poll.StallFirst) ScsiPortStallExecution(poll.StallMicros);
  }
  return status;
}

u8 WaitNotBusy(AdapterExtension* ext, StatusPort port) {
  return PollStatus(ext, {kStatusBsy, 0, kNotBusyReads, kNotBusyStall}, port);
}

bool WaitForDrq(AdapterExtension* ext) {
  u8 status = 0;
  for (u32 i = 0; i < kDrqReads; ++i) {
    status = ReadAltStatus(ext);
    if (status & kStatusBsy) {
      ScsiPortStallExecution(kDrqBusyStall);
    } else if (status & kStatusDrq) {
      return true;
    } else {
      ScsiPortStallExecution(kDrqIdleStall);
    }
  }
  // The last read counts when it shows DRQ, even with BSY set.
  return (status & kStatusDrq) != 0;
}

u32 DrainData(AdapterExtension* ext) {
  u32 words = 0;
  while (words < kDrainWords && (ReadAltStatus(ext) & kStatusDrq)) {
    ScsiPortReadPortUshort(DataPort16(ext));
    ++words;
  }
  return words;
}

// ---- Resets ----

void ResetDevice(AdapterExtension* ext, u32 target) {
  WriteTaskFile(ext, kRegDriveHead, SelectValue(target & 1));
  ScsiPortStallExecution(kSelectStall);
  WriteTaskFile(ext, kRegCommand, kCmdDeviceReset);
  ScsiPortStallExecution(kDeviceResetStall);
  WriteTaskFile(ext, kRegDriveHead, static_cast<u8>(kSelectChs | (target * 16)));
  WaitNotBusy(ext, StatusPort::Alternate);
  ScsiPortStallExecution(kSelectStall);
}

bool ResetChannel(AdapterExtension* ext) {
  WriteDeviceControl(ext, kDevCtlReset);
  ScsiPortStallExecution(kChannelResetHold);
  WriteDeviceControl(ext, IdleDeviceControl(ext));
  for (u32 i = 0; i < kChannelReads; ++i) {
    const u8 status = ReadAltStatus(ext);
    if (status == 0x50 || status == 0x00) return true;
    ScsiPortStallExecution(kChannelStall);
  }
  return false;
}

void PulseReset(AdapterExtension* ext) {
  WriteDeviceControl(ext, kDevCtlReset);
  ScsiPortStallExecution(kPulseHold);
  WriteDeviceControl(ext, IdleDeviceControl(ext));
  (void)PollStatus(ext, {.Mask = kStatusBsy, .Wanted = 0, .Reads = kPulseReads, .StallMicros = kPulseStall,
                         .StallFirst = true});
}
