// Starting ATAPI PACKET commands: the request's own command (answered later by the interrupt
// routine), and short internal commands of the driver's own run to the end by polling.
#include "device/internal.h"
#include "device/scsi.h"

namespace {

constexpr u32 kDrainLimit = 65536;    // DrainData read this many words: DRQ never lets go
constexpr u32 kSequentialBusyStall = 1000;
// An internal command's wait for BSY to clear: 60000 reads 500 us apart (30 s).
constexpr StatusPoll kInternalBusy = {kStatusBsy, 0, 60000, 500};

constexpr u8 kLunShift = 5;
constexpr u8 kLunMask = 0xE0;

// Operation codes that position a sequential device's medium.
bool MovesMedium(u8 opcode) {
  switch (opcode) {
    case 0x01:  // REWIND
    case 0x10:  // WRITE FILEMARKS
    case 0x11:  // SPACE
    case 0x19:  // ERASE
    case 0x1B:  // LOAD UNLOAD
    case 0x2B:  // LOCATE
      return true;
    default:
      return false;
  }
}

// The card floats when no device drives the bus; a request gets one revival for each test.
constexpr AnswerRule kRequestAnswer = {.ZeroIsSilent = false, .Revive = true};
// The driver's own commands give up at once on a card that does not answer.
constexpr AnswerRule kInternalAnswer = {.ZeroIsSilent = false, .Revive = false};

void ArmPollTimerWithoutInterrupt(AdapterExtension* ext) {
  if (ext->NoInterrupt) ArmPollTimer(ext);
}

}  // namespace

u8 SendPacketCommand(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  // Only target 0 exists; never index the per-target arrays with another.
  if (srb->TargetId >= kTargets) return SRB_STATUS_SELECTION_TIMEOUT;
  const u32 target = srb->TargetId;
  if (srb->Lun != 0 && !ext->MultiUnitDrive[target]) return SRB_STATUS_SELECTION_TIMEOUT;
  // Packet holds 12 bytes: a longer command block cannot be sent.
  if (srb->CdbLength > kPacketBytes) return SRB_STATUS_INVALID_REQUEST;

  if ((srb->Cdb[1] >> kLunShift) != srb->Lun) {
    srb->Cdb[1] = static_cast<u8>((srb->Cdb[1] & ~kLunMask) | (srb->Lun << kLunShift));
  }
  for (u32 i = 0; i < kPacketBytes; ++i) ext->Packet[i] = i < srb->CdbLength ? srb->Cdb[i] : 0;

  if (!ext->PacketDevice[target]) return SRB_STATUS_SELECTION_TIMEOUT;
  if (!CardAnswers(ext, kRequestAnswer)) return SRB_STATUS_NO_DEVICE;
  WaitNotBusy(ext);

  WriteTaskFile(ext, kRegDriveHead, static_cast<u8>(kSelectChs | ((target & 1) << 4)));
  if (ReadAltStatus(ext) == kStatusFloating && !ReviveCard(ext)) return SRB_STATUS_NO_DEVICE;
  const u8 select = ReadTaskFile(ext, kRegDriveHead);
  if (select == 0xFF || select == 0x00) return SRB_STATUS_NO_DEVICE;
  const u8 status = WaitNotBusy(ext);

  // A tape still positioning its medium after the last command: let the port driver retry.
  if ((status & kStatusDsc) == 0 && ext->SequentialDevice[target] && ext->LastCommandMovesMedium) {
    ScsiPortStallExecution(kSequentialBusyStall);
    return SRB_STATUS_BUSY;
  }
  ext->LastCommandMovesMedium = MovesMedium(srb->Cdb[0]) ? 1 : 0;

  // Data left over from an earlier command; a device that never stops offering it is reset.
  if ((status & kStatusDrq) != 0 && DrainData(ext) >= kDrainLimit) {
    ResetStuckPacketDevice(ext, target);
    return SRB_STATUS_BUS_RESET;
  }

  ext->DataPointer = static_cast<u8*>(srb->DataBuffer);
  // The translation table decides which commands the device cannot take as they stand.
  const u8 translated = TranslateCdb(ext, srb);
  if (translated != SRB_STATUS_PENDING) return translated;
  ext->WordsLeft = srb->DataTransferLength / 2;
  WaitNotBusy(ext);
  if (ext->ExtendTimeout[target]) ExtendHostTimeout(ext, srb);

  // Byte count limit: the most the device may move per data request. Data moves in whole words
  // and a device takes an odd limit as the even count below it, so an odd length (a SCSI
  // allocation length may be 1) asks for the word that holds its last byte; the pad byte is
  // read and dropped.
  const u32 length = srb->DataTransferLength + (srb->DataTransferLength & 1);
  const u32 limit = length >= 0x10000 ? 0xFFFF : length;
  WriteTaskFile(ext, kRegByteCountLow, static_cast<u8>(limit));
  WriteTaskFile(ext, kRegByteCountHigh, static_cast<u8>(limit >> 8));
  WriteTaskFile(ext, kRegFeatures, 0);  // no DMA, no overlap

  if (ext->CdbByInterrupt[target]) {
    // The device raises its interrupt with CoD set when it wants the packet.
    WriteTaskFile(ext, kRegCommand, kCmdPacket);
    ext->InterruptExpected = 1;
    ArmPollTimerWithoutInterrupt(ext);
    return SRB_STATUS_PENDING;
  }

  WriteTaskFile(ext, kRegCommand, kCmdPacket);
  WaitNotBusy(ext);
  if (!WaitForDrq(ext)) return SRB_STATUS_ERROR;
  (void)ReadTaskFile(ext, kRegStatus);  // clears a pending device interrupt
  WaitNotBusy(ext);
  SendPacket(ext, PacketBurst::Bracketed);
  ext->InterruptExpected = 1;
  ArmPollTimerWithoutInterrupt(ext);
  return SRB_STATUS_PENDING;
}

void SendPacket(AdapterExtension* ext, PacketBurst burst) {
  constexpr u32 kPacketWords = kPacketBytes / 2;
  u16 words[kPacketWords];
  for (u32 i = 0; i < kPacketWords; ++i) {
    words[i] = static_cast<u16>(ext->Packet[2 * i] | (ext->Packet[2 * i + 1] << 8));
  }
  if (burst == PacketBurst::Bracketed) {
    WriteWords16(ext, words, kPacketWords);
  } else {
    ScsiPortWritePortBufferUshort(DataPort16(ext), words, kPacketWords);
  }
}

// Runs the command in Packet on device 0 by polling, interrupts masked, and leaves its data in
// BounceBuffer. A device offering more than BounceBuffer holds has the rest read and dropped;
// one asking for more than it holds gets zero words for the rest. The result never exceeds the
// buffer's size, so callers may copy that many bytes out of it.
u32 IssueInternalPacket(AdapterExtension* ext, u16 allocationLength) {
  if (!CardAnswers(ext, kInternalAnswer)) return 0;
  WaitNotBusy(ext);

  WriteTaskFile(ext, kRegDriveHead, kSelectChs);
  if (ReadAltStatus(ext) == kStatusFloating) return 0;
  const u8 selected = ReadTaskFile(ext, kRegDriveHead);
  if (selected == 0xFF || selected == 0x00) return 0;
  WaitNotBusy(ext);

  WriteTaskFile(ext, kRegByteCountLow, static_cast<u8>(allocationLength));
  WriteTaskFile(ext, kRegByteCountHigh, static_cast<u8>(allocationLength >> 8));
  WriteTaskFile(ext, kRegFeatures, 0);
  WriteDeviceControl(ext, kDevCtlNoInt);

  WriteTaskFile(ext, kRegCommand, kCmdPacket);
  WaitNotBusy(ext);
  if (!WaitForDrq(ext)) {
    (void)ReadTaskFile(ext, kRegStatus);
    WriteDeviceControl(ext, IdleDeviceControl(ext));
    return 0;
  }
  (void)ReadTaskFile(ext, kRegStatus);
  SendPacket(ext, PacketBurst::Bracketed);

  (void)PollStatus(ext, kInternalBusy);

  const u8 status = ReadTaskFile(ext, kRegStatus);
  const u8 reason = static_cast<u8>(ReadTaskFile(ext, kRegInterruptReason) & (kReasonIo | kReasonCoD));
  constexpr u32 kBufferWords = kBounceBufferBytes / 2;
  u32 moved = 0;
  if ((status & kStatusDrq) != 0 && reason == kReasonIo) {
    const u32 words = (DeviceByteCount(ext) + 1) / 2;
    const u32 kept = words < kBufferWords ? words : kBufferWords;
    ReadWords16(ext, ext->BounceBuffer, kept);
    for (u32 i = kept; i < words; ++i) (void)ScsiPortReadPortUshort(DataPort16(ext));
    ext->WordsLeft = ext->WordsLeft > words ? ext->WordsLeft - words : 0;
    moved = kept * 2;
  } else if ((status & kStatusDrq) != 0 && reason == 0) {
    const u32 words = DeviceByteCount(ext) / 2;
    const u32 kept = words < kBufferWords ? words : kBufferWords;
    WriteWords16(ext, ext->BounceBuffer, kept);
    u16 zero = 0;
    for (u32 i = kept; i < words; ++i) ScsiPortWritePortBufferUshort(DataPort16(ext), &zero, 1);
    moved = kept * 2;
  }

  WaitNotBusy(ext);
  const u8 final = ReadTaskFile(ext, kRegStatus);
  WriteDeviceControl(ext, IdleDeviceControl(ext));
  if ((final & (kStatusBsy | kStatusErr)) != 0) return 0;
  return moved;
}
