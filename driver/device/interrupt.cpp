// Interrupt service: the device's phases after a command was started — the packet when the
// device asks for it, each data chunk in the adapter's transfer mode, the final status — and the
// 1 ms poll timer that stands in for the interrupt with "noint".
#include "device/internal.h"
#include "device/scsi.h"

namespace {

constexpr u32 kPhaseDataOut = 0;
constexpr u32 kPhasePacket = 1;
constexpr u32 kPhaseDataIn = 2;
constexpr u32 kPhaseStatus = 3;

constexpr u32 kSectorWords = 256;

// A device busy at its interrupt: about 50 s of polls (10000 and 10 more, 5 ms apart, each
// stall before its read) before the bus is reset.
constexpr StatusPoll kBusyAtInterrupt = {
    .Mask = kStatusBsy, .Wanted = 0, .Reads = 10000 + 10, .StallMicros = 5000, .StallFirst = true};

// The data-in loop's waits for the next block, all of them together: about 3 s for the whole
// call, or an end at once when the device shows ERR instead of DRQ.
constexpr u32 kBlockPollStall = 100;
constexpr u32 kBlockPolls = 30000;

// The waits of completion: BSY clear within 0.5 s, then DRQ clear within 0.5 s.
constexpr StatusPoll kEndBusy = {kStatusBsy, 0, 10000, 50};
constexpr StatusPoll kEndDrq = {kStatusDrq, 0, 5000, 100};

// The vendor identification of the one card whose memory window serves INQUIRY data correctly.
constexpr u8 kWindowVendor[8] = {'T', 'E', 'R', 'A', 'V', 'O', 'L', 'K'};
constexpr u32 kVendorOffset = 8;

bool IsPacket(const AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  return ext->PacketDevice[srb->TargetId] != 0;
}

// The request names one direction and the device's data phase is the other one. A request that
// names none, or both, leaves the direction to the device.
bool AgainstDirection(const SCSI_REQUEST_BLOCK* srb, bool toHost) {
  const u32 flags = srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
  return flags == (toHost ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
}

// A disk's chunk: one multiple-sector block, or one sector without multiple mode.
u32 DiskChunkWords(const AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  const u32 sectors = ext->MultipleBlockSectors[srb->TargetId];
  const u32 block = sectors != 0 ? sectors * kSectorWords : kSectorWords;
  return ext->WordsLeft < block ? ext->WordsLeft : block;
}

// Bytes that may still be stored at (or taken from) DataPointer: the words left, plus the odd
// last byte of an odd transfer length, and never past the end of the buffer DataPointer runs in:
// the request's own buffer, or BounceBuffer where it stands in for it. A DataPointer in neither
// (moved on past the end) may store nothing.
u32 RoomBytes(const AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  const u32 room = ext->WordsLeft * 2 + (srb->DataTransferLength & 1);
  const uptr at = reinterpret_cast<uptr>(ext->DataPointer);
  const uptr own = reinterpret_cast<uptr>(srb->DataBuffer);
  const uptr bounce = reinterpret_cast<uptr>(ext->BounceBuffer);
  u32 left = 0;
  if (at >= own && at - own <= srb->DataTransferLength) {
    left = srb->DataTransferLength - static_cast<u32>(at - own);
  } else if (at >= bounce && at - bounce <= kBounceBufferBytes) {
    left = kBounceBufferBytes - static_cast<u32>(at - bounce);
  }
  return left < room ? left : room;
}

void AdvanceData(AdapterExtension* ext, u32 words) {
  ext->DataPointer += 2 * words;
  ext->WordsLeft = ext->WordsLeft > words ? ext->WordsLeft - words : 0;
}

// The interrupt routine's last step of a command: status and sense, and the request ended once
// the device has let go of the bus (BSY, then DRQ). A device still holding it is served again on
// the next interrupt or poll.
BOOLEAN FinishCommand(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 status) {
  srb->ScsiStatus = SCSISTAT_GOOD;
  if (status == SRB_STATUS_ERROR) status = MapDeviceError(ext, srb);
  // Data beyond the buffer was dropped: the host must not take the request as a success.
  if (ext->DataOverrun && status == SRB_STATUS_SUCCESS) status = SRB_STATUS_ERROR;

  u8 alt = PollStatus(ext, kEndBusy);
  if ((alt & kStatusBsy) != 0) return kTrue;
  if ((alt & kStatusDrq) != 0) {
    alt = PollStatus(ext, kEndDrq);
    if ((alt & kStatusDrq) != 0) return kTrue;
  }
  EndRequest(ext, srb, status, CardAtEnd::Idle);
  return kTrue;
}

// Drops words the device offers beyond the request's buffer.
void DropWords(AdapterExtension* ext, u32 words) {
  for (u32 i = 0; i < words; ++i) (void)ScsiPortReadPortUshort(DataPort16(ext));
}

// The device wants data the request does not have. It waits for it holding DRQ, so the request
// would otherwise end only by the port layer's time-out: the device is reset, and the request
// ends failed at once.
BOOLEAN EndWithReset(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  if (IsPacket(ext, srb)) {
    ResetStuckPacketDevice(ext, srb->TargetId);
  } else {
    (void)ResetStuckDisk(ext, srb->TargetId);
  }
  EndRequest(ext, srb, SRB_STATUS_ERROR, CardAtEnd::Idle);
  return kTrue;
}

// One chunk to the device. A packet device asking for an odd count (its last chunk of an odd
// length) gets whole words: the odd last byte of the buffer goes out in a word of its own, padded
// with zero; dropping it would leave the device waiting for it, holding DRQ. A device asking for
// more than the buffer still holds (a command block that asks for more than the buffer, or
// data asked for when none is left) gets none of it: never a byte from outside the buffer.
BOOLEAN WriteChunk(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  u32 asked;
  if (IsPacket(ext, srb)) {
    asked = (DeviceByteCount(ext) + 1) / 2;
    if (asked == 0) ext->DataOverrun = 1;  // DRQ asking for nothing: out of step
  } else {
    asked = ext->WordsLeft != 0 ? DiskChunkWords(ext, srb) : kSectorWords;
  }
  const u32 roomBytes = RoomBytes(ext, srb);
  const u32 room = roomBytes / 2;
  u32 words = asked < room ? asked : room;
  const bool padded = asked > words && (roomBytes & 1) != 0;
  if (asked > words + (padded ? 1 : 0)) return EndWithReset(ext, srb);

  WaitNotBusy(ext);
  SwapSocketTiming(ext, ext->OriginalTiming);  // port writes run with the socket's own timing
  if (words != 0) WriteDataBlock(ext, words);
  if (padded) {
    u16 last = ext->DataPointer[2 * words];
    WriteWords16(ext, &last, 1);
  }
  SwapSocketTiming(ext, ext->NormalCommandTiming);
  AdvanceData(ext, words);
  if (padded) ext->DataPointer += 1;  // the buffer's end: nothing is left to give
  return kTrue;
}

// Reads one chunk of the given size into the request's buffer; what does not fit is read and
// dropped. Returns the words counted as moved.
u32 ReadChunk(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u32 words, u32 offeredBytes) {
  const u32 room = RoomBytes(ext, srb);
  // The device's byte count is exact: a pad byte comes only with an odd count, so an even count
  // one beyond an odd buffer is a real byte that does not fit.
  if (offeredBytes > room) ext->DataOverrun = 1;
  const u32 kept = words < room / 2 ? words : room / 2;

  if (kept != 0) {
    if (ext->TransferMode == kModeMmio && kept % 2 == 0) {
      // Data the transfer list has no room for has been read from the window and dropped.
      if (CopyFromWindow(ext, kept) != 0) ext->DataOverrun = 1;
    } else {
      ReadDataBlock(ext, kept);
    }
  }
  u32 bytes = kept * 2;
  u32 excess = words - kept;
  bool oddByte = false;
  if (excess != 0 && room % 2 == 1 && room / 2 == kept) {
    // The odd last byte of the buffer: the first byte of the next word on the data port.
    ext->DataPointer[bytes] = static_cast<u8>(ScsiPortReadPortUshort(DataPort16(ext)));
    ++bytes;
    --excess;
    oddByte = true;
  }
  DropWords(ext, excess);

  u32 moved = kept;
  if (ext->ModeSenseShrinkPending) {
    // The six-byte form of the reply may gain a block descriptor: it counts as moved data.
    moved = static_cast<u32>(static_cast<s32>(moved) -
                             ShrinkModeHeader(ext, srb, static_cast<u8*>(srb->DataBuffer), bytes));
    ext->ModeSenseShrinkPending = 0;
  }
  // Past the odd last byte too: the buffer is full, and a later chunk must not land on it.
  if (oddByte) ext->DataPointer += 1;
  return moved;
}

// Waits for the next block's DRQ (BSY clear) inside the data-in loop, out of the polls left to
// the whole call; false on ERR or when the polls run out.
bool WaitNextBlock(AdapterExtension* ext, u32& pollsLeft) {
  for (;;) {
    const u8 status = ReadTaskFile(ext, kRegStatus);
    if ((status & (kStatusBsy | kStatusDrq)) == kStatusDrq) return true;
    if ((status & (kStatusBsy | kStatusErr)) == kStatusErr) return false;
    if (pollsLeft == 0) return false;
    --pollsLeft;
    ScsiPortStallExecution(kBlockPollStall);
  }
}

BOOLEAN ServeDataIn(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const bool packet = IsPacket(ext, srb);
  const bool burst = !packet && ext->BurstMode;
  // A disk offering data after its last block has overrun the request.
  if (!packet && ext->WordsLeft == 0) ext->DataOverrun = 1;
  if (burst) WriteDeviceControl(ext, kDevCtlNoInt);
  // A packet device is served one chunk per interrupt, even when its data no longer fits (the
  // chunk is then dropped); a disk reads until its words are done or, in burst mode, back to
  // back by polling.
  u32 pollsLeft = kBlockPolls;
  bool timedOut = false;
  while (packet || ext->WordsLeft != 0) {
    if (!WaitNextBlock(ext, pollsLeft)) {
      timedOut = pollsLeft == 0;
      break;
    }
    u32 words;
    u32 offered;
    if (packet) {
      offered = DeviceByteCount(ext);
      words = (offered + 1) / 2;
      if (offered == 0) ext->DataOverrun = 1;  // DRQ without data: out of step
    } else {
      words = DiskChunkWords(ext, srb);
      offered = words * 2;
    }
    WaitNotBusy(ext);
    AdvanceData(ext, ReadChunk(ext, srb, words, offered));
    const bool error = (ReadAltStatus(ext) & kStatusErr) != 0;
    if (error || packet || !ext->BurstMode) break;
  }
  if (burst) WriteDeviceControl(ext, kDevCtlInt);
  if ((ReadAltStatus(ext) & kStatusErr) != 0) return FinishCommand(ext, srb, SRB_STATUS_ERROR);
  if (burst && timedOut && ext->WordsLeft != 0) {
    // The disk stopped offering its blocks within the bound of the whole call: the read ends as
    // timed out, and the disk, left in the middle of the command, is reset.
    (void)ResetStuckDisk(ext, srb->TargetId);
    return FinishCommand(ext, srb, SRB_STATUS_TIMEOUT);
  }
  if (ext->WordsLeft != 0 || packet) return kTrue;
  return FinishCommand(ext, srb, SRB_STATUS_SUCCESS);
}

bool VendorIsWindowCapable(const SCSI_REQUEST_BLOCK* srb) {
  // An INQUIRY too short to carry the vendor identification cannot decide anything.
  if (srb->DataBuffer == nullptr || srb->DataTransferLength < kVendorOffset + sizeof(kWindowVendor)) return true;
  const u8* vendor = static_cast<const u8*>(srb->DataBuffer) + kVendorOffset;
  for (u32 i = 0; i < sizeof(kWindowVendor); ++i) {
    if (vendor[i] != kWindowVendor[i]) return false;
  }
  return true;
}

BOOLEAN ServeStatus(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  if (IsPacket(ext, srb) && srb->Cdb[0] == kOpInquiry && ext->TransferMode == kModeMmio &&
      !VendorIsWindowCapable(srb)) {
    // Other cards' windows do not serve this data reliably: 32-bit port I/O from now on, and
    // the INQUIRY runs again so that the host gets data read through the port.
    SwapSocketTiming(ext, ext->OriginalTiming);
    ext->TransferMode = kModePio32;
    ext->DataOverrun = 0;
    const u8 status = SendPacketCommand(ext, srb);
    if (status != SRB_STATUS_PENDING) EndRequest(ext, srb, status, CardAtEnd::AsItIs);
    return kTrue;
  }
  return FinishCommand(ext, srb, SRB_STATUS_SUCCESS);
}

}  // namespace

BOOLEAN WRP_STDCALL CardInterrupt(void* extension) {
  AdapterExtension* ext = AsAdapter(extension);
  SCSI_REQUEST_BLOCK* srb = ext->CurrentRequest;
  if (srb == nullptr) return kFalse;
  u8 status = ReadTaskFile(ext, kRegStatus);  // acknowledges the device's interrupt
  if (!ext->InterruptExpected) return kFalse;

  if ((status & kStatusBsy) != 0) {
    status = PollStatus(ext, kBusyAtInterrupt);
    if ((status & kStatusBsy) != 0) {
      CardResetBus(ext, srb->PathId);
      return kTrue;
    }
  }
  const bool drq = (status & kStatusDrq) != 0;
  if ((status & kStatusErr) != 0 && !drq && srb->Cdb[0] != kOpRequestSense) {
    return FinishCommand(ext, srb, SRB_STATUS_ERROR);
  }

  u32 phase;
  if (IsPacket(ext, srb)) {
    phase = ReadTaskFile(ext, kRegInterruptReason) & (kReasonIo | kReasonCoD);
  } else if (drq) {
    // The command decides which way a disk moves data, never the request's flags.
    switch (DiskDataOf(srb->Cdb[0])) {
      case DiskData::In:
        phase = kPhaseDataIn;
        break;
      case DiskData::Out:
        phase = kPhaseDataOut;
        break;
      default:
        return FinishCommand(ext, srb, SRB_STATUS_ERROR);
    }
  } else {
    if ((status & kStatusBsy) != 0) return kFalse;
    phase = kPhaseStatus;
    // A disk that ends a read or write before all of its sectors moved has not done what was
    // asked: the buffer (or the medium) holds less than the command claims.
    if (ext->WordsLeft != 0 && DiskDataOf(srb->Cdb[0]) != DiskData::None) ext->DataOverrun = 1;
  }

  if (phase == kPhasePacket && drq) {
    SendPacket(ext, PacketBurst::Unbracketed);
    return kTrue;
  }
  // A packet device asking to move data against the request's stated direction is out of step:
  // following it would send a read's buffer to the device, or overwrite a write's buffer with
  // what the device sends. The device is reset, which ends the request at once.
  if (drq && (phase == kPhaseDataOut || phase == kPhaseDataIn) && AgainstDirection(srb, phase == kPhaseDataIn)) {
    CardResetBus(ext, srb->PathId);
    return kTrue;
  }
  if (phase == kPhaseDataOut && drq) return WriteChunk(ext, srb);
  if (phase == kPhaseDataIn && drq) return ServeDataIn(ext, srb);
  if (phase == kPhaseStatus && !drq) return ServeStatus(ext, srb);
  return kFalse;
}

void WRP_STDCALL CardPollTimer(void* extension) {
  AdapterExtension* ext = AsAdapter(extension);
  if (ext->CurrentRequest == nullptr) return;
  if ((ReadAltStatus(ext) & kStatusBsy) == 0) {
    CardInterrupt(ext);
    if (ext->CurrentRequest == nullptr) return;
  }
  ArmPollTimer(ext);
}
