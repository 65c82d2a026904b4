// Request dispatch: one SCSI command in progress at a time, packet devices to the PACKET path,
// ATA disks to the emulation; the one end of every request; abort and bus-reset requests; and
// the few fields read from the Windows 95/98 port layer's own record of a request (HostRequest).
#include "device/internal.h"
#include "device/scsi.h"

namespace {

constexpr u32 kReadCapacityBytes = 8;
constexpr u16 kShortTimeout = 15;  // host timeouts of this or less are raised
constexpr u16 kPacketTimeout = 30;

constexpr u32 kResetLogUniqueId = 0x500;

// What READ CAPACITY gives when the device does not answer: last block 0x7FFFFFFF, 2048 bytes.
constexpr u8 kDefaultCapacity[kReadCapacityBytes] = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00};

constexpr u8 kSenseKeyUnitAttention = 0x06;

// True when the internal command just run ended with UNIT ATTENTION (a new medium, a reset): the
// device reported it to the driver's command instead of the host's.
bool UnitAttentionTaken(AdapterExtension* ext) {
  if ((ReadAltStatus(ext) & kStatusErr) == 0) return false;
  return (ReadTaskFile(ext, kRegError) >> 4) == kSenseKeyUnitAttention;
}

// Reads the device's capacity before a MODE SENSE(6), whose converted reply carries a block
// descriptor built from it. A 2048-byte block length reported (or assumed) is replaced by the
// block size last set through MODE SELECT. A unit attention taken by this internal command must
// not be lost: the host's MODE SENSE(6) ends with it (CHECK CONDITION) instead of being sent,
// and the device still holds the sense for the host's REQUEST SENSE. Returns that status, or
// SRB_STATUS_PENDING to go on.
u8 FetchCapacity(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u32 target) {
  for (u32 i = 0; i < kPacketBytes; ++i) ext->Packet[i] = 0;
  ext->Packet[0] = kOpReadCapacity;
  ext->WordsLeft = kReadCapacityBytes / 2;
  const u32 moved = IssueInternalPacket(ext, kReadCapacityBytes);
  if (moved == 0 && UnitAttentionTaken(ext)) return MapDeviceError(ext, srb);
  const u8* source = moved != 0 ? ext->BounceBuffer : kDefaultCapacity;
  for (u32 i = 0; i < kReadCapacityBytes; ++i) ext->CapacityData[i] = source[i];
  u8* length = ext->CapacityData + 4;
  if (length[0] == 0x00 && length[1] == 0x00 && length[2] == 0x08 && length[3] == 0x00) {
    length[2] = static_cast<u8>(ext->BlockSize[target] >> 8);
    length[3] = static_cast<u8>(ext->BlockSize[target]);
  }
  return SRB_STATUS_PENDING;
}

// The length of a command block as its operation code's group fixes it: 6 bytes for group 0, 10
// for groups 1 and 2, 16 for group 4, 12 for group 5. The vendor CD-DA reads are translated
// from bytes up to 9. Other codes (reserved and vendor groups) say nothing: 0.
u32 CommandLengthOf(u8 opcode) {
  switch (opcode) {
    case kOpVendorCdda1:
    case kOpVendorCdda2:
    case kOpVendorCddaMsf:
      return 10;
    default:
      break;
  }
  constexpr u32 kGroupLength[8] = {6, 10, 10, 0, 16, 12, 0, 0};
  return kGroupLength[opcode >> 5];
}

u8 StartScsiCommand(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  // A command block cut short would go out (or be emulated) with bytes the host never gave:
  // it is refused before anything reaches the device.
  if (srb->CdbLength < CommandLengthOf(srb->Cdb[0])) return SRB_STATUS_INVALID_REQUEST;
  if (srb->Cdb[0] == kOpReadCd) {
    const u32 length = HostTransferLength(ext, srb);
    if (length != 0) srb->DataTransferLength = length;
  }
  // Only target 0 exists: a request for any other is answered before a per-target array is
  // indexed with its TargetId.
  if (srb->TargetId >= kTargets) return SRB_STATUS_SELECTION_TIMEOUT;

  ext->CurrentRequest = srb;
  // Per-request state starts afresh: a MODE SENSE(6) that ended without its data phase (refused,
  // failed at its start, reset or aborted) must not convert the next request's data.
  ext->DataOverrun = 0;
  ext->ModeSenseShrinkPending = 0;
  ext->PendingBlockSize = 0;
  BuildTransferList(ext, srb);
  const u32 target = srb->TargetId;
  if (ext->PacketDevice[target]) {
    if (srb->Cdb[0] == kOpModeSense6) {
      const u8 status = FetchCapacity(ext, srb, target);
      if (status != SRB_STATUS_PENDING) return status;
    }
    return SendPacketCommand(ext, srb);
  }
  if (ext->DevicePresent[target]) return EmulateDiskCommand(ext, srb);
  return SRB_STATUS_SELECTION_TIMEOUT;
}

}  // namespace

BOOLEAN WRP_STDCALL CardStartIo(void* extension, SCSI_REQUEST_BLOCK* srb) {
  AdapterExtension* ext = AsAdapter(extension);
  u8 status;
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      if (ext->CurrentRequest != nullptr) {
        // The command in progress goes on; this one goes back at once, without NextRequest. It
        // never started, so it is not ended through EndRequest, which would drop the record of
        // the one in progress.
        srb->SrbStatus = SRB_STATUS_BUSY;
        ScsiPortNotification(RequestComplete, ext, srb);
        return kFalse;
      }
      status = StartScsiCommand(ext, srb);
      break;
    case SRB_FUNCTION_ABORT_COMMAND:
      if (ext->CurrentRequest == nullptr) {
        status = SRB_STATUS_ABORT_FAILED;
        break;
      }
      [[fallthrough]];
    case SRB_FUNCTION_RESET_BUS:
      if (CardResetBus(ext, srb->PathId)) {
        status = SRB_STATUS_SUCCESS;
      } else {
        ScsiPortLogError(ext, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, kResetLogUniqueId);
        status = SRB_STATUS_ERROR;
      }
      break;
    default:
      status = SRB_STATUS_INVALID_REQUEST;
      break;
  }
  if (status != SRB_STATUS_PENDING) EndRequest(ext, srb, status, CardAtEnd::AsItIs);
  return kTrue;
}

void ForgetRequest(AdapterExtension* ext) {
  ext->CurrentRequest = nullptr;
  ext->InterruptExpected = 0;
  // A MODE SENSE(6) whose reply never came must not convert the next request's data, nor a
  // MODE SELECT(6) that never ended with success set its block size.
  ext->ModeSenseShrinkPending = 0;
  ext->PendingBlockSize = 0;
}

void EndRequest(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 status, CardAtEnd card) {
  // A MODE SELECT(6) the device accepted: its block size holds from now on.
  if (status == SRB_STATUS_SUCCESS && ext->PendingBlockSize != 0) ext->BlockSize[TargetOf(srb)] = ext->PendingBlockSize;
  ForgetRequest(ext);
  srb->SrbStatus = status;
  ScsiPortNotification(RequestComplete, ext, srb);
  if (card == CardAtEnd::Idle) CardIdle(ext);
  ScsiPortNotification(NextRequest, ext);
}

BOOLEAN WRP_STDCALL CardResetBus(void* extension, u32 /*pathId*/) {
  AdapterExtension* ext = AsAdapter(extension);
  // The port driver ends the request in progress (and any other it holds) as reset.
  SCSI_REQUEST_BLOCK* current = ext->CurrentRequest;
  if (current != nullptr) {
    ScsiPortCompleteRequest(ext, current->PathId, current->TargetId, current->Lun, SRB_STATUS_BUS_RESET);
    ext->WordsLeft = 0;
    ext->DataPointer = nullptr;
  }
  ForgetRequest(ext);
  ext->DataOverrun = 0;
  if (current != nullptr) ScsiPortNotification(NextRequest, ext);

  constexpr u32 target = 0;
  if (!ext->DevicePresent[target]) return kTrue;
  if (ext->PacketDevice[target]) {
    (void)ReadAltStatus(ext);
    ResetDevice(ext, target);
    if (ReadAltStatus(ext) == 0x00) (void)ReadIdentify(ext, target, kCmdIdentifyPacket);
    return kTrue;
  }
  return ResetDisk(ext, target) ? kTrue : kFalse;
}

bool ResetDisk(AdapterExtension* ext, u32 target) {
  if (!ResetChannel(ext)) return false;
  (void)InitDiskGeometry(ext, target);
  RestoreMultipleBlock(ext, target);
  return true;
}

bool ResetStuckDisk(AdapterExtension* ext, u32 target) {
  const bool back = ResetDisk(ext, target);
  ScsiPortNotification(ResetDetected, ext);
  return back && (ReadAltStatus(ext) & kStatusBsy) == 0;
}

void ResetStuckPacketDevice(AdapterExtension* ext, u32 target) {
  ResetDevice(ext, target);
  (void)ReadIdentify(ext, target & 1, kCmdIdentifyPacket);
  ScsiPortNotification(ResetDetected, ext);
}

// In memory-window mode the window copy scatters each chunk over the request's fragments. The
// list starts at DataBuffer (the copy measures its position from entry 0), so where the host's
// fragments cannot be used the request's own buffer serves as a single fragment: without a
// HostRequest, for an empty fragment list, and for one longer than the 18 entries the extension
// holds.
bool BuildTransferList(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb) {
  TransferList* list = TransferListOf(srb);
  list->Count = 0;
  if (ext->TransferMode != kModeMmio) return false;

  const HostRequest* host = HostRequestOf(srb);
  if (host != nullptr && (host->Flags & kHostRequestFragmented) != 0) {
    const u8 shift = host->Device->FragmentShift;
    const HostFragment* fragment = host->FragmentList;
    u32 count = 0;
    while (count < kTransferEntries && fragment[count].Count != 0) {
      list->Entry[count].Length = fragment[count].Count << shift;
      list->Entry[count].Address = fragment[count].Address;
      ++count;
    }
    if (count != 0 && (count < kTransferEntries || fragment[count].Count == 0)) {
      list->Count = count;
      return true;
    }
  }
  list->Entry[0].Length = srb->DataTransferLength;
  list->Entry[0].Address = static_cast<u32>(reinterpret_cast<uptr>(srb->DataBuffer));
  list->Count = 1;
  return true;
}

void ExtendHostTimeout(AdapterExtension*, SCSI_REQUEST_BLOCK* srb) {
  HostRequest* host = HostRequestOf(srb);
  if (host == nullptr || host->Timeout2 > kShortTimeout) return;
  host->Timeout1 = kPacketTimeout;
  host->Timeout2 = kPacketTimeout;
}

u32 HostTransferLength(AdapterExtension*, SCSI_REQUEST_BLOCK* srb) {
  const HostRequest* host = HostRequestOf(srb);
  return host != nullptr ? host->TransferLength : 0;
}
