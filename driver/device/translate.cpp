// Command translation for packet devices: the host's class drivers send six-byte commands,
// a few vendor operation codes and READ SUB-CHANNEL format 0, which ATAPI devices do not take
// as they stand. One table names the operation codes translated and what each translation does;
// TranslateCdb rewrites the packet by it (or carries the command out itself). ShrinkModeHeader
// turns a MODE SENSE(10) reply back into the six-byte form.
#include "device/internal.h"
#include "device/scsi.h"

namespace {

// Operation codes as the device gets them.
constexpr u8 kOpFormatUnitPacket = 0x24;
constexpr u8 kOpVendorCdPacket = 0xBA;

constexpr u8 kLunBits = 0xE0;
constexpr u8 kPageFormat = 0x10;           // MODE SELECT PF bit
constexpr u8 kSectorTypeCdda = 0x04;       // READ CD expected sector type
constexpr u8 kReadCdUserData = 0x10;       // READ CD byte 9: user data only
constexpr u8 kReadCdWholeSector = 0xF8;    // READ CD byte 9: sync, headers, user data, EDC/ECC
constexpr u8 kSubQ = 0x40;                 // READ SUB-CHANNEL byte 2
constexpr u32 kCookedBlock = 2048;
constexpr u32 kCdRomType = 5;              // IDENTIFY PACKET DEVICE word 0 bits 12-8

// Fixed-format sense as this driver writes it: bytes 0, 2, 7, 12 and 13.
constexpr u32 kSenseBytesWritten = 14;
constexpr u8 kSenseKeyMediumError = 0x03;
constexpr u8 kSenseKeyIllegalRequest = 0x05;

// Sub-channel data formats of READ SUB-CHANNEL byte 3.
constexpr u8 kSubChannelCurrentPosition = 1;
constexpr u8 kSubChannelCatalogNumber = 2;
constexpr u8 kSubChannelTrackIsrc = 3;
constexpr u32 kPositionReplyBytes = 16;
constexpr u32 kCodeReplyBytes = 24;
constexpr u32 kCodeReplySkip = 8;  // 4-byte header and 4-byte format block before the code

// MODE SELECT(6) parameter list layout.
constexpr u32 kModeHeader6 = 4;
constexpr u32 kModeHeader10 = 8;
constexpr u32 kBlockDescriptor = 8;
constexpr u32 kMaxConvertedList = 255;  // MODE SELECT(10) length goes out in one byte here

// Fills the fixed-format sense bytes this driver owns and flags the request CHECK CONDITION.
// A sense buffer shorter than the 14 bytes written is treated as absent, so nothing is
// written past it and the host is told that sense must be fetched.
u8 Refuse(SCSI_REQUEST_BLOCK* srb, u8 key, u8 asc, u8 ascq) {
  srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
  if (srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength < kSenseBytesWritten) {
    return SRB_STATUS_ERROR;
  }
  u8* sense = static_cast<u8*>(srb->SenseInfoBuffer);
  sense[0] = static_cast<u8>((sense[0] & 0x80) | 0x70);
  sense[2] = static_cast<u8>((sense[2] & 0xF0) | (key & 0x0F));
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
}

u8 RefuseLength(SCSI_REQUEST_BLOCK* srb) { return Refuse(srb, kSenseKeyMediumError, 0x30, 0x02); }
u8 RefuseParameter(SCSI_REQUEST_BLOCK* srb) { return Refuse(srb, kSenseKeyIllegalRequest, 0x26, 0x00); }

bool IsCdRom(const AdapterExtension* ext, u32 target) {
  return ((IdentifyWord(ext, target, kWordConfig) >> 8) & 0x1F) == kCdRomType;
}

// A block size of 0 (no device detected) cannot divide anything: such a read is refused too.
bool FitsBlockSize(const AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  const u32 block = ext->BlockSize[TargetOf(srb)];
  return block != 0 && srb->DataTransferLength % block == 0;
}

// Raw-sector reads: a CD-ROM set to a block size other than 2048 gets READ CD for the whole
// 2352-byte sector. Address and length bytes are where READ(10) has them.
void ApplyReadCdRule(AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb) {
  const u32 target = TargetOf(srb);
  if (ext->BlockSize[target] != kCookedBlock && IsCdRom(ext, target)) {
    ext->Packet[0] = kOpReadCd;
    ext->Packet[9] = kReadCdWholeSector;
  }
}

// Hands BounceBuffer to the data phase in place of the request's buffer.
void UseBounceBuffer(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u32 length) {
  ext->DataPointer = ext->BounceBuffer;
  TransferList* list = TransferListOf(srb);
  if (list != nullptr) {
    list->Entry[0].Length = length;
    list->Entry[0].Address = static_cast<u32>(reinterpret_cast<uptr>(ext->BounceBuffer));
    list->Count = 1;
  }
}

// The ten-byte form of a six-byte command: its operation code, the logical unit kept, and the
// 21-bit block address of bytes 1-3 as the 32-bit one of bytes 2-5.
void WidenToTenBytes(AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb, u8 opcode) {
  u8* p = ext->Packet;
  const u8* c = srb->Cdb;
  p[0] = opcode;
  p[1] = static_cast<u8>(p[1] & kLunBits);
  p[2] = 0;
  p[3] = static_cast<u8>(c[1] & 0x1F);
  p[4] = c[2];
  p[5] = c[3];
}

u8 TranslateRead6(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  if (!FitsBlockSize(ext, srb)) return RefuseLength(srb);
  WidenToTenBytes(ext, srb, kOpRead10);
  // READ(6) reads 256 blocks for a transfer length of 0; READ(10) would read none.
  const u8 blocks = srb->Cdb[4];
  ext->Packet[7] = blocks == 0 ? 1 : 0;
  ext->Packet[8] = blocks;
  ApplyReadCdRule(ext, srb);
  return SRB_STATUS_PENDING;
}

u8 TranslateSeek6(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  WidenToTenBytes(ext, srb, kOpSeek10);
  return SRB_STATUS_PENDING;
}

// MODE SELECT(6): a block descriptor sets the device's block size here (the device never sees
// it); mode pages go on as MODE SELECT(10) behind an empty 8-byte header in BounceBuffer.
// Only the bytes that both the CDB's list length and the request's buffer cover are read;
// lists that cannot be converted faithfully are refused rather than sent half-right.
u8 TranslateModeSelect6(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u32 listLength = srb->Cdb[4];
  const u8* list = static_cast<const u8*>(srb->DataBuffer);
  if (list == nullptr || listLength > srb->DataTransferLength || listLength < kModeHeader6) {
    return RefuseParameter(srb);
  }
  const u32 descriptorLength = list[3];
  if (descriptorLength != 0 && descriptorLength != kBlockDescriptor) return RefuseParameter(srb);
  const u32 pagesAt = kModeHeader6 + descriptorLength;
  if (listLength < pagesAt) return RefuseParameter(srb);

  const u32 target = TargetOf(srb);
  u32 blockLength = 0;
  if (descriptorLength == kBlockDescriptor) {
    blockLength = static_cast<u32>(list[10]) << 8 | list[11];
    if (blockLength < kCookedBlock) return RefuseParameter(srb);
  }

  const bool hasPage = listLength > kModeHeader6 + kBlockDescriptor && list[pagesAt] != 0;
  if (!hasPage) {
    if (descriptorLength == 0) return RefuseParameter(srb);
    ext->BlockSize[target] = blockLength;
    srb->ScsiStatus = SCSISTAT_GOOD;
    return SRB_STATUS_SUCCESS;
  }

  const u32 converted = listLength + kModeHeader6 - descriptorLength;
  if (converted > kMaxConvertedList) return RefuseParameter(srb);
  // With pages, the new block size holds only once the device has accepted them (the request
  // ends with success); a refusal leaves the drive, and so the block size, as they were.
  ext->PendingBlockSize = blockLength;

  u8* p = ext->Packet;
  p[0] = kOpModeSelect10;
  p[1] = static_cast<u8>(p[1] | kPageFormat);
  p[2] = ext->PageInCdbDrive[target] ? list[pagesAt] : 0;
  p[4] = 0;
  p[7] = 0;
  p[8] = static_cast<u8>(converted);
  for (u32 i = 0; i < kModeHeader10; ++i) ext->BounceBuffer[i] = 0;
  ScsiPortMoveMemory(ext->BounceBuffer + kModeHeader10, const_cast<u8*>(list + pagesAt), converted - kModeHeader10);
  srb->DataTransferLength = converted;
  UseBounceBuffer(ext, srb, converted);
  return SRB_STATUS_PENDING;
}

// These drives want the first page code in byte 2 of MODE SELECT(10). A list too short to hold
// a page byte leaves the packet as it is, for the device to judge.
u8 TranslateModeSelect10(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  if (!ext->PageInCdbDrive[TargetOf(srb)]) return SRB_STATUS_PENDING;
  const u32 listLength = static_cast<u32>(srb->Cdb[7]) << 8 | srb->Cdb[8];
  const u8* list = static_cast<const u8*>(srb->DataBuffer);
  if (list == nullptr || listLength <= kModeHeader10 || srb->DataTransferLength <= kModeHeader10) {
    return SRB_STATUS_PENDING;
  }
  ext->Packet[2] = list[kModeHeader10];
  return SRB_STATUS_PENDING;
}

u8 TranslateModeSense6(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  u8* p = ext->Packet;
  const u8* c = srb->Cdb;
  p[0] = kOpModeSense10;
  p[2] = c[2];
  p[4] = 0;
  p[7] = 0;
  p[8] = c[4];
  ext->ModeSenseShrinkPending = 1;
  UseBounceBuffer(ext, srb, c[4]);
  return SRB_STATUS_PENDING;
}

u8 TranslateVendorCdda(AdapterExtension* ext, const SCSI_REQUEST_BLOCK* srb, bool byMsf) {
  u8* p = ext->Packet;
  const u8* c = srb->Cdb;
  p[0] = byMsf ? kOpReadCdMsf : kOpReadCd;
  // The expected sector type goes beside the logical unit, which a multi-unit drive needs.
  p[1] = static_cast<u8>((p[1] & kLunBits) | kSectorTypeCdda);
  if (byMsf) p[2] = 0;
  p[6] = c[7];
  p[7] = c[8];
  p[8] = c[9];
  p[9] = kReadCdUserData;
  return SRB_STATUS_PENDING;
}

// Copies up to `remaining` bytes of an internal reply to the request's buffer. The reply is
// the device's byte count, capped at what BounceBuffer holds, less the bytes skipped.
u32 CopyReply(AdapterExtension* ext, u32 replyBytes, u32 skip, u32 remaining) {
  if (replyBytes > kBounceBufferBytes) replyBytes = kBounceBufferBytes;
  if (replyBytes <= skip) return 0;
  u32 count = replyBytes - skip;
  if (count > remaining) count = remaining;
  if (count == 0) return 0;
  ScsiPortReadRegisterBufferUchar(ext->BounceBuffer + skip, ext->DataPointer, count);
  ext->DataPointer += count;
  return count;
}

u8 InternalFailure(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  srb->SrbStatus = MapDeviceError(ext, srb);
  return srb->SrbStatus;
}

// READ SUB-CHANNEL format 0 (all of the Q data) is put together from the current position, the
// media catalog number and the track's ISRC, asked for one at a time.
u8 ReadSubChannelQ(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  u8* p = ext->Packet;
  u32 remaining = srb->DataTransferLength;
  ext->WordsLeft = srb->DataTransferLength / 2;

  p[3] = kSubChannelCurrentPosition;
  p[6] = 0;
  p[8] = kPositionReplyBytes;
  u32 n = IssueInternalPacket(ext, kPositionReplyBytes);
  if (n == 0) return InternalFailure(ext, srb);
  ext->BounceBuffer[2] = 0;
  ext->BounceBuffer[3] = 0x2C;  // sub-channel data length of the whole 48-byte block
  remaining -= CopyReply(ext, n, 0, remaining);
  if (remaining != 0 && (srb->Cdb[2] & kSubQ) != 0) {
    const u8 track = ext->BounceBuffer[6];
    p[3] = kSubChannelCatalogNumber;
    p[8] = kCodeReplyBytes;
    n = IssueInternalPacket(ext, kCodeReplyBytes);
    if (n == 0) return InternalFailure(ext, srb);
    remaining -= CopyReply(ext, n, kCodeReplySkip, remaining);
    if (remaining != 0) {
      p[3] = kSubChannelTrackIsrc;
      p[6] = track;
      p[8] = kCodeReplyBytes;
      n = IssueInternalPacket(ext, kCodeReplyBytes);
      if (n == 0) return InternalFailure(ext, srb);
      CopyReply(ext, n, kCodeReplySkip, remaining);
    }
  }
  srb->ScsiStatus = SCSISTAT_GOOD;
  return SRB_STATUS_SUCCESS;
}

// What a translation does; the table below says which operation code gets which. (A kind, not
// a routine's address: the stack bound of the shipped image allows no indirect call.)
enum class Translation : u8 {
  FormatUnit,      // FORMAT UNIT under the packet device's own operation code
  Read6,           // READ(6) as READ(10), or READ CD for raw sectors
  Seek6,           // SEEK(6) as SEEK(10)
  ModeSelect6,     // MODE SELECT(6) as MODE SELECT(10), or carried out here
  ModeSense6,      // MODE SENSE(6) as MODE SENSE(10), its reply shrunk back
  Read10,          // READ(10) checked against the block size, or READ CD for raw sectors
  ReadSubChannel,  // format 0 put together from three internal commands
  ModeSelect10,    // the first page code in byte 2 for the drives that want it
  VendorCd,        // the vendor CD command under the packet device's operation code
  VendorCdda,      // the vendor CD-DA reads as READ CD
  VendorCddaMsf,   // the vendor CD-DA read by MSF address as READ CD MSF
};

struct TranslationRow {
  u8 Opcode;
  Translation Kind;
};

constexpr TranslationRow kTranslations[] = {
    {kOpFormatUnit, Translation::FormatUnit},
    {kOpRead6, Translation::Read6},
    {kOpSeek6, Translation::Seek6},
    {kOpModeSelect6, Translation::ModeSelect6},
    {kOpModeSense6, Translation::ModeSense6},
    {kOpRead10, Translation::Read10},
    {kOpReadSubChannel, Translation::ReadSubChannel},
    {kOpModeSelect10, Translation::ModeSelect10},
    {kOpVendorCd, Translation::VendorCd},
    {kOpVendorCdda1, Translation::VendorCdda},
    {kOpVendorCdda2, Translation::VendorCdda},
    {kOpVendorCddaMsf, Translation::VendorCddaMsf},
};

const TranslationRow* TranslationOf(u8 opcode) {
  for (const TranslationRow& row : kTranslations) {
    if (row.Opcode == opcode) return &row;
  }
  return nullptr;
}

u8 Apply(Translation kind, AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  switch (kind) {
    case Translation::FormatUnit:
      ext->Packet[0] = kOpFormatUnitPacket;
      return SRB_STATUS_PENDING;
    case Translation::Read6:
      return TranslateRead6(ext, srb);
    case Translation::Seek6:
      return TranslateSeek6(ext, srb);
    case Translation::ModeSelect6:
      return TranslateModeSelect6(ext, srb);
    case Translation::ModeSense6:
      return TranslateModeSense6(ext, srb);
    case Translation::Read10:
      if (!FitsBlockSize(ext, srb)) return RefuseLength(srb);
      ApplyReadCdRule(ext, srb);
      return SRB_STATUS_PENDING;
    case Translation::ReadSubChannel:
      if (srb->Cdb[3] != 0) return SRB_STATUS_PENDING;  // other formats go to the device as sent
      return ReadSubChannelQ(ext, srb);
    case Translation::ModeSelect10:
      return TranslateModeSelect10(ext, srb);
    case Translation::VendorCd:
      ext->Packet[0] = kOpVendorCdPacket;
      return SRB_STATUS_PENDING;
    case Translation::VendorCdda:
      return TranslateVendorCdda(ext, srb, false);
    case Translation::VendorCddaMsf:
      return TranslateVendorCdda(ext, srb, true);
  }
  return SRB_STATUS_PENDING;
}

}  // namespace

u8 TranslateCdb(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const TranslationRow* row = TranslationOf(srb->Cdb[0]);
  return row != nullptr ? Apply(row->Kind, ext, srb) : SRB_STATUS_PENDING;
}

// The device answered MODE SENSE(10) into BounceBuffer: bytes 0-1 mode data length, 2 medium
// type, 3 device-specific parameter, 6-7 block descriptor length (0 from these drives), pages
// from byte 8. The host asked for the six-byte form, with a block descriptor that carries the
// block length from the capacity read just before. As SCSI has it, the reply is one and the
// same at every allocation length, cut to it: the header always describes the whole six-byte
// reply, whatever part of it fits. Its mode data length counts the bytes that follow it: the
// ten-byte one less 3 (a header 4 bytes shorter, a length field 1 byte shorter), plus the 8
// bytes of the descriptor; the descriptor length is 8. Only the bytes that arrived are handed
// on, and no more than the allocation length and the request's buffer hold.
s32 ShrinkModeHeader(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8* destination, u32 bytesRead) {
  u8* b = ext->BounceBuffer;
  if (bytesRead > kBounceBufferBytes) bytesRead = kBounceBufferBytes;
  // Header bytes the device did not send (an allocation length under 4) read as 0.
  const u32 deviceLength = bytesRead >= 2 ? static_cast<u32>(b[0]) << 8 | b[1] : 0;
  const u8 mediumType = bytesRead >= 3 ? b[2] : 0;
  const u8 deviceParameter = bytesRead >= 4 ? b[3] : 0;
  u32 length = deviceLength + kBlockDescriptor - 3;
  if (length > 0xFF) length = 0xFF;  // one byte in the six-byte form
  b[0] = static_cast<u8>(length);
  b[1] = mediumType;
  b[2] = deviceParameter;
  b[3] = kBlockDescriptor;

  // Pages move up by 4 bytes; whatever would land beyond BounceBuffer is dropped.
  u32 top = bytesRead > kModeHeader10 ? bytesRead : kModeHeader10;
  if (top > kBounceBufferBytes - 4) top = kBounceBufferBytes - 4;
  for (u32 i = top; i > kModeHeader10; --i) b[i - 1 + 4] = b[i - 1];
  b[4] = b[5] = b[6] = b[7] = 0;  // density code and number of blocks
  for (u32 i = 0; i < 4; ++i) b[8 + i] = ext->CapacityData[4 + i];
  const u32 produced = top + 4;

  u32 count = produced;
  if (count > srb->Cdb[4]) count = srb->Cdb[4];
  if (count > srb->DataTransferLength) count = srb->DataTransferLength;
  if (destination != nullptr && count != 0) ScsiPortMoveMemory(destination, b, count);
  // The descriptor counts as moved data where pages came behind it.
  return bytesRead > kModeHeader10 ? -2 : 0;
}
