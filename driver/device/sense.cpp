// Turning a device error into SRB status, SCSI status and fixed-format sense data.
//
// A packet device puts a SCSI sense key in bits 7..4 of its Error register; the class driver
// asks the device itself for the rest by REQUEST SENSE. An ATA disk has no sense data of its
// own, so the single-bit ATA error codes become ready-made sense in the request's buffer.
#include "device/internal.h"
#include "device/scsi.h"

namespace {

// ATA Error register bits of a disk (bracketed: their meaning after GET MEDIA STATUS).
constexpr u8 kErrAddressMark = 0x01;
constexpr u8 kErrTrack0 = 0x02;  // [no medium]
constexpr u8 kErrAborted = 0x04;
constexpr u8 kErrChangeRequest = 0x08;
constexpr u8 kErrIdNotFound = 0x10;
constexpr u8 kErrMediumChanged = 0x20;
constexpr u8 kErrUncorrectable = 0x40;  // [write protected]
constexpr u8 kErrBadBlock = 0x80;

constexpr u8 kSenseKeyRecovered = 0x1;
constexpr u8 kSenseKeyNotReady = 0x2;
constexpr u8 kSenseKeyMedium = 0x3;
constexpr u8 kSenseKeyDataProtect = 0x7;
constexpr u8 kLastCheckConditionKey = 0x8;  // keys 9 to 15 come back with GOOD

constexpr u8 kAscMediumNotPresent = 0x3A;
constexpr u8 kAscMediumMayHaveChanged = 0x28;
constexpr u8 kAscWriteProtected = 0x27;

// The reasons a removable medium cannot be used at all; beside one of them, write protection
// has nothing to add.
constexpr u8 kMediumReasons = kErrTrack0 | kErrChangeRequest | kErrMediumChanged;

// The last sense byte written (the qualifier); a buffer must hold it for the sense to count.
constexpr u32 kSenseBytesNeeded = 14;

u8 MapPacketError(SCSI_REQUEST_BLOCK* srb, u8 error) {
  const u8 key = static_cast<u8>(error >> 4);
  if (key == kSenseKeyRecovered) {
    srb->ScsiStatus = SCSISTAT_GOOD;
    return SRB_STATUS_SUCCESS;
  }
  srb->ScsiStatus = key <= kLastCheckConditionKey ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD;
  return SRB_STATUS_ERROR;
}

// CHECK CONDITION with the sense written into the request's buffer. A buffer too short to hold
// the whole record (through byte 13) is treated like no buffer: nothing is written, and the
// class driver, seeing CHECK CONDITION without valid autosense, asks for sense itself; the
// sense is held for that REQUEST SENSE, as a SCSI target holds it.
u8 AutoSense(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 key, u8 asc, u8 ascq) {
  srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
  u8* sense = static_cast<u8*>(srb->SenseInfoBuffer);
  if (sense == nullptr || srb->SenseInfoBufferLength < kSenseBytesNeeded) {
    u8* held = ext->HeldSense[TargetOf(srb)];
    held[0] = key;
    held[1] = asc;
    held[2] = ascq;
    return SRB_STATUS_ERROR;
  }
  sense[0] = 0xF0;  // valid, current error
  sense[2] = static_cast<u8>((sense[2] & 0xF0) | key);
  sense[7] = 0x0B;  // additional sense length
  sense[12] = asc;
  sense[13] = ascq;
  return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
}

// Commands that change the medium: on a removable disk their 0x40 is write protection.
bool WritesMedium(u8 opcode) { return DiskDataOf(opcode) == DiskData::Out || opcode == kOpFormatUnit; }

u8 MapDiskError(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 error) {
  const bool removable = (IdentifyWord(ext, srb->TargetId, kWordConfig) & kConfigRemovable) != 0;
  srb->ScsiStatus = SCSISTAT_GOOD;
  // A write-protected medium that has just been changed, or is missing or wanted out, is
  // reported by that reason: the class driver must learn of a new medium, protected or not.
  if (removable && (error & kMediumReasons) != 0) error = static_cast<u8>(error & ~kErrUncorrectable);
  switch (error) {
    case kErrAddressMark:
      return SRB_STATUS_INVALID_REQUEST;
    case kErrTrack0:
      return removable ? AutoSense(ext, srb, kSenseKeyNotReady, kAscMediumNotPresent, 0) : SRB_STATUS_ERROR;
    case kErrAborted:
      return SRB_STATUS_ABORTED;
    case kErrChangeRequest:
    case kErrMediumChanged:
      return removable ? AutoSense(ext, srb, kSenseKeyNotReady, kAscMediumMayHaveChanged, 0) : SRB_STATUS_ERROR;
    case kErrIdNotFound:
    case kErrBadBlock:
      return AutoSense(ext, srb, kSenseKeyMedium, 0, 0);
    case kErrUncorrectable:
      if (removable && srb->Cdb[0] == kOpTestUnitReady) return AutoSense(ext, srb, kSenseKeyDataProtect, 0, 0);
      if (removable && WritesMedium(srb->Cdb[0])) {
        return AutoSense(ext, srb, kSenseKeyDataProtect, kAscWriteProtected, 0);
      }
      return AutoSense(ext, srb, kSenseKeyMedium, 0, 0);
    default:  // 0, or more than one bit: nothing specific to say
      return SRB_STATUS_ERROR;
  }
}

}  // namespace

u8 DiskSense(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 key, u8 asc, u8 ascq) {
  return AutoSense(ext, srb, key, asc, ascq);
}

u8 MapDeviceError(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  const u8 error = ReadTaskFile(ext, kRegError);
  // Only target 0 exists; a request for any other never reaches the per-target arrays.
  if (srb->TargetId >= kTargets) {
    srb->ScsiStatus = SCSISTAT_GOOD;
    return SRB_STATUS_ERROR;
  }
  if (ext->PacketDevice[srb->TargetId]) return MapPacketError(srb, error);
  return MapDiskError(ext, srb, error);
}
