// ATA disk emulation: an ATA disk (fixed or removable) is shown to the host as a SCSI
// direct-access device. Replies that the identification data answers are built here; reads,
// writes and verifies become one ATA command each, finished by the interrupt routine.
#include "device/internal.h"
#include "device/scsi.h"

namespace {

constexpr u32 kInquiryBytes = 36;
constexpr u32 kCapacityBytes = 8;
constexpr u32 kSectorBytes = 512;
constexpr u32 kSectorWords = 256;

// First-block DRQ wait of a write: 1000 reads of Status, 200 us apart.
constexpr StatusPoll kWriteFirstDrq = {kStatusDrq, kStatusDrq, 1000, 200};
// The write loop's waits for the device to take the next block, all of them together: about 3 s
// for the whole call, however many blocks, after which the write ends as timed out.
constexpr u32 kWriteLoopPolls = 15000;
constexpr u32 kWriteLoopStall = 200;

// Block addresses a 28-bit LBA command can carry.
constexpr u32 kLbaLimit = 1u << 28;
// Sectors one READ or WRITE command moves at most: a sector count of 0 means 256.
constexpr u32 kMaxSectorsPerCommand = 256;

// GET MEDIA STATUS's Error register with the write-protect bit alone.
constexpr u8 kMediaWriteProtected = 0x40;

constexpr u8 kSenseKeyMediumError = 0x03;
constexpr u8 kSenseKeyIllegalRequest = 0x05;
constexpr u8 kAscInvalidFieldInCdb = 0x24;
constexpr u8 kAscMediumFormatCorrupted = 0x31;

// The most blocks READ CAPACITY(10) can report: last block 0xFFFFFFFF.
constexpr u64 kMaxBlocks = u64{1} << 32;

constexpr u32 kRequestSenseBytes = 18;

bool IsRemovable(const AdapterExtension* ext, u32 target) {
  return (IdentifyWord(ext, target, kWordConfig) & kConfigRemovable) != 0;
}

// The blocks the geometry gives, counted without wrapping and capped at 2^32 (the most a
// ten-byte READ CAPACITY can say). 0 when any of the three is 0: such a disk has no blocks.
u64 GeometryBlocks(const AdapterExtension* ext, u32 target) {
  const u64 cylinders = IdentifyWord(ext, target, kWordCylinders);
  const u64 heads = IdentifyWord(ext, target, kWordHeads);
  const u64 sectors = IdentifyWord(ext, target, kWordSectors);
  const u64 blocks = cylinders * heads * sectors;
  return blocks > kMaxBlocks ? kMaxBlocks : blocks;
}

u32 LastBlock(const AdapterExtension* ext, u32 target) {
  const u64 blocks = GeometryBlocks(ext, target);
  return blocks == 0 ? 0 : static_cast<u32>(blocks - 1);
}

// A disk whose geometry (or identified capacity) gives no blocks has no medium that can be used:
// its capacity would wrap to 2^32 blocks. READ CAPACITY and every read, write and verify end
// CHECK CONDITION, MEDIUM ERROR / MEDIUM FORMAT CORRUPTED, before the device is touched.
u8 RefuseNoBlocks(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  return DiskSense(ext, srb, kSenseKeyMediumError, kAscMediumFormatCorrupted, 0);
}

u8 SelectValue(const SCSI_REQUEST_BLOCK* srb) { return static_cast<u8>(kSelectChs | (srb->TargetId & 1) << 4); }

u8 Pending(AdapterExtension* ext) {
  ext->InterruptExpected = 1;
  return SRB_STATUS_PENDING;
}

u8 IssueNoData(AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb, u8 command, bool select) {
  if (select) WriteTaskFile(ext, kRegDriveHead, SelectValue(srb));
  WriteTaskFile(ext, kRegCommand, command);
  return Pending(ext);
}

// Zeroes the request's buffer and puts the reply into it, as far as DataTransferLength goes.
void PutReply(SCSI_REQUEST_BLOCK* srb, const u8* reply, u32 replyBytes) {
  u8* out = static_cast<u8*>(srb->DataBuffer);
  if (out == nullptr) return;
  const u32 length = srb->DataTransferLength;
  for (u32 i = 0; i < length; ++i) out[i] = 0;
  for (u32 i = 0; i < replyBytes && i < length; ++i) out[i] = reply[i];
}

// The low `bytes` bytes of value, most significant first.
void PutBigEndian(u8* out, u32 value, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) out[i] = static_cast<u8>(value >> (8 * (bytes - 1 - i)));
}

// Identification text: two characters per word, the high byte first.
void PutIdentifyText(const AdapterExtension* ext, u32 target, u32 firstWord, u32 characters, u8* out) {
  for (u32 i = 0; i < characters; ++i) {
    const u16 word = IdentifyWord(ext, target, firstWord + i / 2);
    out[i] = static_cast<u8>((i & 1) == 0 ? word >> 8 : word);
  }
}

u8 Inquiry(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 target = TargetOf(srb);
  if (srb->Lun != 0 || !ext->DevicePresent[target]) return SRB_STATUS_SELECTION_TIMEOUT;
  u8 reply[kInquiryBytes] = {};
  reply[1] = IsRemovable(ext, target) ? 0x80 : 0x00;
  PutIdentifyText(ext, target, kWordModel, 20, reply + 8);
  for (u32 i = 28; i < 32; ++i) reply[i] = ' ';
  PutIdentifyText(ext, target, kWordFirmware, 4, reply + 32);
  PutReply(srb, reply, kInquiryBytes);
  return SRB_STATUS_SUCCESS;
}

// The MODE SENSE(6) reply, one for every page asked for: the header, a block descriptor and the
// error recovery, format and rigid geometry pages, each a constant template. Only the mode data
// length and the disk's geometry are filled in.
struct ModeSenseReply {
  u8 Header[4];           // mode data length, medium type, device-specific, descriptor length
  u8 BlockDescriptor[8];  // density, number of blocks (3 bytes), reserved, block length (3 bytes)
  u8 ErrorRecovery[8];    // page 1
  u8 Format[24];          // page 3
  u8 RigidGeometry[20];   // page 4
};
static_assert(sizeof(ModeSenseReply) == 64, "the MODE SENSE reply is 64 bytes, without padding");

constexpr ModeSenseReply kModeSenseTemplate = {
    {0x00, 0x00, 0x00, 0x08},                          // one 8-byte block descriptor follows
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},  // block length 512
    {0x81, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0xFF},  // page 1, savable: read retry count 3
    {0x83, 0x16},                                      // page 3, savable, 22 bytes
    {0x04, 0x12},                                      // page 4, 18 bytes
};
// Where the geometry goes, byte offsets within each part.
constexpr u32 kDescriptorBlocks = 1;     // number of blocks, 3 bytes
constexpr u32 kFormatTracksPerZone = 2;  // 2 bytes
constexpr u32 kFormatSectorsPerTrack = 10;  // 2 bytes
constexpr u32 kGeometryCylinders = 2;    // 3 bytes
constexpr u32 kGeometryHeads = 5;

u8 ModeSense(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 target = TargetOf(srb);
  const u8 heads = static_cast<u8>(IdentifyWord(ext, target, kWordHeads));
  const u8 sectors = static_cast<u8>(IdentifyWord(ext, target, kWordSectors));
  ModeSenseReply reply = kModeSenseTemplate;
  reply.Header[0] = srb->Cdb[4];  // the allocation length asked for
  PutBigEndian(reply.BlockDescriptor + kDescriptorBlocks, LastBlock(ext, target), 3);
  PutBigEndian(reply.Format + kFormatTracksPerZone, heads, 2);
  PutBigEndian(reply.Format + kFormatSectorsPerTrack, sectors, 2);
  PutBigEndian(reply.RigidGeometry + kGeometryCylinders, IdentifyWord(ext, target, kWordCylinders), 3);
  reply.RigidGeometry[kGeometryHeads] = heads;
  PutReply(srb, reinterpret_cast<const u8*>(&reply), sizeof(reply));
  return SRB_STATUS_SUCCESS;
}

// REQUEST SENSE: the sense of the disk's last command that ended CHECK CONDITION without a sense
// buffer to take it, reported once; NO SENSE when nothing is held.
u8 RequestSense(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  u8* held = ext->HeldSense[TargetOf(srb)];
  u8 reply[kRequestSenseBytes] = {};
  reply[0] = 0x70;  // current error, fixed format
  reply[2] = held[0];
  reply[7] = kRequestSenseBytes - 8;  // additional sense length
  reply[12] = held[1];
  reply[13] = held[2];
  held[0] = held[1] = held[2] = 0;
  PutReply(srb, reply, kRequestSenseBytes);
  return SRB_STATUS_SUCCESS;
}

// READ CAPACITY: the last block from the geometry; a removable disk is identified afresh, and
// its own identification then serves every later request.
u8 ReadCapacity(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 target = TargetOf(srb);
  if (GeometryBlocks(ext, target) == 0) return RefuseNoBlocks(ext, srb);
  u8 reply[kCapacityBytes] = {0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00};
  u8* out = static_cast<u8*>(srb->DataBuffer);
  const u32 room = out == nullptr ? 0 : srb->DataTransferLength;
  for (u32 i = 4; i < kCapacityBytes && i < room; ++i) out[i] = reply[i];

  u32 value = LastBlock(ext, target);
  if (IsRemovable(ext, target)) {
    if (MediaStatusCheck(ext, srb)) return SRB_STATUS_PENDING;
    WriteTaskFile(ext, kRegCommand, kCmdIdentify);
    WaitNotBusy(ext, StatusPort::Primary);
    if (WaitForDrq(ext)) {
      ReadWords16(ext, ext->IdentifyBuffer, kIdentifyWords);
      for (u32 i = 0; i < kIdentifyDataBytes; ++i) ext->IdentifyData[target][i] = ext->IdentifyBuffer[i];
      const u32 capacity = static_cast<u32>(IdentifyWord(ext, target, kWordCapacityHigh)) << 16 |
                           IdentifyWord(ext, target, kWordCapacityLow);
      if (capacity == 0) return RefuseNoBlocks(ext, srb);
      value = capacity - 1;
    }
  }
  PutBigEndian(reply, value, 4);
  for (u32 i = 0; i < 4 && i < room; ++i) out[i] = reply[i];
  return SRB_STATUS_SUCCESS;
}

// The task-file values for the request's transfer at the CDB's block address.
struct TaskFileAddress {
  u8 SectorCount;
  u8 SectorNumber;
  u8 CylinderLow;
  u8 CylinderHigh;
  u8 DriveHead;
};

// False when the address cannot be put into the registers as it stands: a block of 2^28 or
// more in LBA form would spill into the LBA and device-select bits of Drive/Head, and in CHS
// form a geometry with no heads or sectors, or a cylinder, head or sector number too wide for
// its register, would address another block than the one asked for.
bool ComputeAddress(const AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb, TaskFileAddress* out) {
  const u32 target = TargetOf(srb);
  const u8* cdb = srb->Cdb;
  const u32 block = static_cast<u32>(cdb[2]) << 24 | static_cast<u32>(cdb[3]) << 16 |
                    static_cast<u32>(cdb[4]) << 8 | cdb[5];
  const u8 select = static_cast<u8>((srb->TargetId & 1) << 4);
  out->SectorCount = static_cast<u8>((srb->DataTransferLength + kSectorBytes - 1) / kSectorBytes);
  if ((IdentifyWord(ext, target, kWordCapabilities) & kCapabilityLba) != 0) {
    if (block >= kLbaLimit) return false;
    out->SectorNumber = cdb[5];
    out->CylinderLow = cdb[4];
    out->CylinderHigh = cdb[3];
    out->DriveHead = static_cast<u8>(kSelectLba | select | cdb[2]);
    return true;
  }
  const u32 heads = IdentifyWord(ext, target, kWordHeads);
  const u32 sectors = IdentifyWord(ext, target, kWordSectors);
  if (heads == 0 || sectors == 0) return false;
  const u32 sector = block % sectors + 1;
  const u32 cylinder = block / (sectors * heads);
  const u32 head = (block / sectors) % heads;
  if (sector > 0xFF || cylinder > 0xFFFF || head > 0x0F) return false;
  out->SectorNumber = static_cast<u8>(sector);
  out->CylinderLow = static_cast<u8>(cylinder);
  out->CylinderHigh = static_cast<u8>(cylinder >> 8);
  out->DriveHead = static_cast<u8>(kSelectChs | select | head);
  return true;
}

bool IsLba(const AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  return (IdentifyWord(ext, TargetOf(srb), kWordCapabilities) & kCapabilityLba) != 0;
}

// Where Drive/Head goes among the address registers: last, just before the command (LBA reads
// and writes, and every verify), or right after Sector Count (CHS reads and writes).
enum class DriveHeadAt : u8 { Last, Second };

void ProgramAddress(AdapterExtension* ext, const TaskFileAddress& a, DriveHeadAt at) {
  WriteTaskFile(ext, kRegSectorCount, a.SectorCount);
  if (at == DriveHeadAt::Second) WriteTaskFile(ext, kRegDriveHead, a.DriveHead);
  WriteTaskFile(ext, kRegSectorNumber, a.SectorNumber);
  WriteTaskFile(ext, kRegCylinderLow, a.CylinderLow);
  WriteTaskFile(ext, kRegCylinderHigh, a.CylinderHigh);
  if (at == DriveHeadAt::Last) WriteTaskFile(ext, kRegDriveHead, a.DriveHead);
}

// A write given up before the device finished it: no words left to move, no interrupt expected.
void ClearTransfer(AdapterExtension* ext) {
  ext->WordsLeft = 0;
  ForgetRequest(ext);
}

// One block out through the data port. Memory-window mode writes through the port too, with
// the socket's original timing for the duration of the block.
void WriteBlock(AdapterExtension* ext, u32 words) {
  SwapSocketTiming(ext, ext->OriginalTiming);
  WriteDataBlock(ext, words);
  ext->DataPointer += 2 * words;
  ext->WordsLeft -= words;
  SwapSocketTiming(ext, ext->NormalCommandTiming);
}

// True when the request's direction flags contradict the way the command moves data: they name
// only the other direction, or none while there is data. The command decides; such a request is
// refused rather than carried out the other way (a read marked data-out would write its buffer
// over the blocks asked for, a reply would overwrite data the host sends).
bool DirectionContradicts(const SCSI_REQUEST_BLOCK* srb, u32 wanted) {
  const u32 flags = srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
  return (flags & wanted) == 0 && (flags != 0 || srb->DataTransferLength != 0);
}

// A read or write the disk can carry out as asked, or the status that refuses it before the
// device is touched (SRB_STATUS_PENDING: go ahead). The transfer must be whole sectors, at most
// what one command moves: the device would otherwise hold DRQ for the rest of a sector nobody
// reads. The buffer must hold exactly the blocks the command's transfer length names: the sector
// count is programmed from the buffer, so a WRITE(10) of one block with a 64 KB buffer would
// otherwise write 128 sectors, and a READ(10) of 128 blocks into one sector's buffer would
// report the rest as read. Nothing to move is done at once.
u8 CheckTransfer(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 wanted = DiskDataOf(srb->Cdb[0]) == DiskData::In ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
  if (DirectionContradicts(srb, wanted)) return SRB_STATUS_INVALID_REQUEST;
  const u32 blocks = static_cast<u32>(srb->Cdb[7] << 8 | srb->Cdb[8]);
  if (blocks * kSectorBytes != srb->DataTransferLength) {
    return DiskSense(ext, srb, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb, 0);
  }
  if (GeometryBlocks(ext, TargetOf(srb)) == 0) return RefuseNoBlocks(ext, srb);
  if (srb->DataTransferLength == 0) return SRB_STATUS_SUCCESS;
  if (srb->DataTransferLength % kSectorBytes != 0 || srb->DataTransferLength > kMaxSectorsPerCommand * kSectorBytes) {
    return DiskSense(ext, srb, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb, 0);
  }
  return SRB_STATUS_PENDING;
}

// What the disk emulation does for each command.
enum class DiskAction : u8 {
  TestUnitReady,
  FormatUnit,
  Inquiry,
  ModeSense,
  StartStopUnit,
  PreventAllowRemoval,
  ReadCapacity,
  ReadWrite,
  Verify,
  RequestSense,
};

// The commands the disk emulation takes, one row each: the data phase the device runs for it and
// whether the driver answers it with data of its own. Dispatch chooses the routine by a switch
// over the action, not through a pointer in the row, so that every call the driver makes stays
// known to the image's stack bound.
struct DiskCommand {
  u8 Opcode;
  DiskAction Action;
  DiskData Data;
  bool RepliesWithData;
};

constexpr DiskCommand kDiskCommands[] = {
    {kOpTestUnitReady, DiskAction::TestUnitReady, DiskData::None, false},
    {kOpFormatUnit, DiskAction::FormatUnit, DiskData::None, false},
    {kOpInquiry, DiskAction::Inquiry, DiskData::None, true},
    {kOpModeSense6, DiskAction::ModeSense, DiskData::None, true},
    {kOpStartStopUnit, DiskAction::StartStopUnit, DiskData::None, false},
    {kOpPreventAllowRemoval, DiskAction::PreventAllowRemoval, DiskData::None, false},
    {kOpReadCapacity, DiskAction::ReadCapacity, DiskData::None, true},
    {kOpRead10, DiskAction::ReadWrite, DiskData::In, false},
    {kOpWrite10, DiskAction::ReadWrite, DiskData::Out, false},
    {kOpWriteVerify10, DiskAction::ReadWrite, DiskData::Out, false},  // written as a plain write
    {kOpVerify10, DiskAction::Verify, DiskData::None, false},
    {kOpRequestSense, DiskAction::RequestSense, DiskData::None, true},
};

const DiskCommand* FindDiskCommand(u8 opcode) {
  for (const DiskCommand& c : kDiskCommands) {
    if (c.Opcode == opcode) return &c;
  }
  return nullptr;
}

u8 Dispatch(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 target = TargetOf(srb);
  const bool removable = IsRemovable(ext, target);
  const u8* cdb = srb->Cdb;
  const DiskCommand* command = FindDiskCommand(cdb[0]);
  if (command == nullptr) return SRB_STATUS_BAD_FUNCTION;
  if (command->RepliesWithData && DirectionContradicts(srb, SRB_FLAGS_DATA_IN)) return SRB_STATUS_INVALID_REQUEST;
  switch (command->Action) {
    case DiskAction::TestUnitReady:
      // The presence check has selected the device.
      return removable ? IssueNoData(ext, srb, kCmdGetMediaStatus, false) : SRB_STATUS_SUCCESS;
    case DiskAction::FormatUnit:
      ext->DataPointer = nullptr;
      ext->WordsLeft = 0;
      return removable ? IssueNoData(ext, srb, kCmdVendorFormat, true) : SRB_STATUS_SUCCESS;
    case DiskAction::Inquiry:
      return Inquiry(ext, srb);
    case DiskAction::ModeSense:
      return ModeSense(ext, srb);
    case DiskAction::StartStopUnit:
      if (!removable || (cdb[4] & 0x01) != 0) return SRB_STATUS_SUCCESS;
      return IssueNoData(ext, srb, kCmdMediaEject, true);
    case DiskAction::PreventAllowRemoval:
      if (!removable) return SRB_STATUS_SUCCESS;
      return IssueNoData(ext, srb, (cdb[4] & 0x01) != 0 ? kCmdMediaLock : kCmdMediaUnlock, true);
    case DiskAction::ReadCapacity:
      return ReadCapacity(ext, srb);
    case DiskAction::ReadWrite: {
      const u8 refused = CheckTransfer(ext, srb);
      if (refused != SRB_STATUS_PENDING) return refused;
      if (removable && MediaStatusCheck(ext, srb)) return SRB_STATUS_PENDING;
      return DiskReadWrite(ext, srb);
    }
    case DiskAction::Verify:
      if (GeometryBlocks(ext, target) == 0) return RefuseNoBlocks(ext, srb);
      return DiskVerify(ext, srb);
    case DiskAction::RequestSense:
      return RequestSense(ext, srb);
  }
  return SRB_STATUS_BAD_FUNCTION;
}

// The card and the device must answer before any command: a floating or dead bus, or a
// Drive/Head register that does not hold what is written, gets one revival attempt.
bool DevicePresentOnCard(AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  if (!CardAnswers(ext, {.ZeroIsSilent = true, .Revive = true})) return false;
  WaitNotBusy(ext, StatusPort::Alternate);
  WriteTaskFile(ext, kRegDriveHead, SelectValue(srb));
  const u8 status = ReadAltStatus(ext);
  if ((status == 0xFF || status == 0x00) && !ReviveCard(ext)) return false;
  return true;
}

}  // namespace

DiskData DiskDataOf(u8 opcode) {
  const DiskCommand* command = FindDiskCommand(opcode);
  return command != nullptr ? command->Data : DiskData::None;
}

u8 EmulateDiskCommand(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  // The disk is logical unit 0 alone: a command for another unit must not reach it as if it
  // were meant for unit 0.
  if (srb->TargetId >= kTargets || srb->Lun != 0) return SRB_STATUS_SELECTION_TIMEOUT;
  // Held sense lasts until the next command: REQUEST SENSE reports it, any other drops it.
  if (srb->Cdb[0] != kOpRequestSense) {
    u8* held = ext->HeldSense[srb->TargetId];
    held[0] = held[1] = held[2] = 0;
  }
  if (!DevicePresentOnCard(ext, srb)) return SRB_STATUS_NO_DEVICE;
  const u8 status = Dispatch(ext, srb);
  // Without the card's interrupt the poll timer drives the command to its end.
  if (status == SRB_STATUS_PENDING && ext->NoInterrupt) {
    ArmPollTimer(ext);
  }
  return status;
}

// Write protection alone stops only a write: a read or READ CAPACITY goes ahead as on a
// writable medium, as it does on any drive whose medium is write-protected. A write is left to
// the interrupt like every other media condition, which answers it DATA PROTECT.
bool MediaStatusCheck(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  WaitNotBusy(ext, StatusPort::Alternate);
  WriteTaskFile(ext, kRegCommand, kCmdGetMediaStatus);
  const u8 status = WaitNotBusy(ext, StatusPort::Alternate);
  const bool protectedOnly = (status & kStatusErr) != 0 && DiskDataOf(srb->Cdb[0]) != DiskData::Out &&
                             ReadTaskFile(ext, kRegError) == kMediaWriteProtected;
  if ((status & kStatusErr) != 0 && !protectedOnly) {
    // Status stays unread, so the command's interrupt is still pending and completes the
    // request with the device's error. The command itself never reached the disk: a disk that
    // has dropped its error by then must not make it a success with nothing moved.
    ext->InterruptExpected = 1;
    ext->DataOverrun = 1;
    return true;
  }
  ReadTaskFile(ext, kRegStatus);
  return false;
}

// Returns SRB_STATUS_INVALID_REQUEST, before the device is touched, for a block address that
// the task file cannot carry (see ComputeAddress).
//
// A disk still busy after the whole wait before the command answers BUSY and is left alone: the
// port layer offers the request again a few times, within a time-out that runs from its first
// hand-over, and resets the bus itself for a disk that stays busy.
u8 DiskReadWrite(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 target = TargetOf(srb);
  TaskFileAddress address;
  if (!ComputeAddress(ext, srb, &address)) return SRB_STATUS_INVALID_REQUEST;
  if ((WaitNotBusy(ext, StatusPort::Alternate) & kStatusBsy) != 0) return SRB_STATUS_BUSY;

  ext->DataPointer = static_cast<u8*>(srb->DataBuffer);
  ext->WordsLeft = srb->DataTransferLength / 2;
  ext->InterruptExpected = 1;
  ProgramAddress(ext, address, IsLba(ext, srb) ? DriveHeadAt::Last : DriveHeadAt::Second);

  const u32 multiple = ext->MultipleBlockSectors[target];
  if (DiskDataOf(srb->Cdb[0]) == DiskData::In) {
    WriteTaskFile(ext, kRegCommand, multiple != 0 ? kCmdReadMultiple : kCmdReadSectors);
    return SRB_STATUS_PENDING;
  }

  u32 block = kSectorWords;
  if (multiple != 0) {
    block = multiple * kSectorWords;
    if (block > ext->WordsLeft) block = ext->WordsLeft;
  }
  WriteTaskFile(ext, kRegCommand, multiple != 0 ? kCmdWriteMultiple : kCmdWriteSectors);
  if ((WaitNotBusy(ext, StatusPort::Primary) & kStatusBsy) != 0) {
    // Busy for the whole wait after taking the write: the command is given up with a reset.
    ClearTransfer(ext);
    (void)ResetStuckDisk(ext, target);
    return SRB_STATUS_BUS_RESET;
  }

  if ((PollStatus(ext, kWriteFirstDrq, StatusPort::Primary) & kStatusDrq) == 0) {
    ClearTransfer(ext);
    return SRB_STATUS_TIMEOUT;
  }

  if (ext->BurstMode) WriteDeviceControl(ext, kDevCtlNoInt);
  u32 pollsLeft = kWriteLoopPolls;
  while (ext->WordsLeft != 0) {
    if (block > ext->WordsLeft) block = ext->WordsLeft;
    const u8 status = ReadTaskFile(ext, kRegStatus);
    if ((status & (kStatusBsy | kStatusErr)) == kStatusErr) break;  // the error completes through the interrupt
    if ((status & (kStatusBsy | kStatusDrq)) != kStatusDrq) {
      // Busy, or neither taking data nor reporting an error: the bound is for the whole call,
      // so a disk slow on every block cannot hold the machine for a wait per block. The disk,
      // left in the middle of the command, is reset.
      if (pollsLeft-- == 0) {
        if (ext->BurstMode) WriteDeviceControl(ext, kDevCtlInt);
        ClearTransfer(ext);
        (void)ResetStuckDisk(ext, target);
        return SRB_STATUS_TIMEOUT;
      }
      ScsiPortStallExecution(kWriteLoopStall);
      continue;
    }
    WriteBlock(ext, block);
    if (!ext->BurstMode) return SRB_STATUS_PENDING;  // the interrupt routine writes the rest
  }
  if (ext->BurstMode) WriteDeviceControl(ext, kDevCtlInt);
  return SRB_STATUS_PENDING;
}

// Returns SRB_STATUS_INVALID_REQUEST for a block address that the task file cannot carry.
u8 DiskVerify(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  TaskFileAddress address;
  if (!ComputeAddress(ext, srb, &address)) return SRB_STATUS_INVALID_REQUEST;
  ext->DataPointer = static_cast<u8*>(srb->DataBuffer);
  ext->WordsLeft = srb->DataTransferLength / 2;
  ext->InterruptExpected = 1;
  ProgramAddress(ext, address, DriveHeadAt::Last);
  WriteTaskFile(ext, kRegCommand, kCmdReadVerify);
  return SRB_STATUS_PENDING;
}
