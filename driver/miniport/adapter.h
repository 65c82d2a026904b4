// The per-adapter record, the per-request extension and the driver's static data.
#pragma once

#include "controller/controller_table.h"
#include "host/port_driver.h"
#include "host/types.h"

// The adapter reports one target to the port driver; per-target arrays have one element each.
constexpr u32 kTargets = 1;

constexpr u32 kIdentifyWords = 256;
constexpr u32 kIdentifyDataBytes = 118;  // words 0 to 58
constexpr u32 kBounceBufferBytes = 512;
constexpr u32 kPacketBytes = 12;

// Transfer modes.
constexpr u32 kModePio16 = 0;
constexpr u32 kModePio32 = 1;
constexpr u32 kModeMmio = 2;

// CheckFlags bits: controller speed methods found and kept.
constexpr u32 kCheckIoWait = 0x80;
constexpr u32 kCheckCirrusTiming = 0x100;

// One piece of a request's data: length in bytes and linear address.
struct TransferEntry {
  u32 Length;
  u32 Address;
};

constexpr u32 kTransferEntries = 18;

// The per-request extension (SrbExtension): the request's data as a list of pieces.
struct TransferList {
  TransferEntry Entry[kTransferEntries];
  u32 Count;  // 0 to 18
};
static_assert(sizeof(TransferList) == 148, "TransferList is the 148-byte request extension");

struct AdapterExtension {
  SCSI_REQUEST_BLOCK* CurrentRequest;
  u32 CommandBlock;  // port number of the eight task-file registers
  u32 ControlBlock;  // port number of Alternate Status / Device Control, then CardControl
  u8* DataPointer;
  u32 WordsLeft;
  u8 IdentifyBuffer[kIdentifyWords * 2];
  u8 IdentifyData[kTargets][kIdentifyDataBytes];
  u8 DevicePresent[kTargets];
  u8 PacketDevice[kTargets];
  u8 CdbByInterrupt[kTargets];
  u8 SequentialDevice[kTargets];
  u8 InterruptExpected;
  u8 LastCommandMovesMedium;
  u32 TransferMode;
  u32 WindowAddress;  // linear address of the card's 4 KB memory window
  u8 MultipleBlockSectors[kTargets];
  u32 NoMultiple;
  u32 MultipleLimit;
  u8 ModeSenseShrinkPending;
  u8 BurstMode;
  u8 CapacityData[8];
  u8 Packet[kPacketBytes];
  u8 PageInCdbDrive[kTargets];
  u8 MultiUnitDrive[kTargets];
  u32 BlockSize[kTargets];
  u8 ExtendTimeout[kTargets];
  u32 SocketServicesEntry;  // entry point of Socket Services; 0 when no window was found
  u8 WindowNumber;
  u8 AdapterNumber;
  u8 OriginalWindowSpeed;
  u8 MemoryWindowAvailable;
  u8 NoInterrupt;
  u8 PreferWordIo;
  u32 CheckFlags;  // not flags of the check: the controller speed methods available (kCheck*)
  u32 NormalCommandTiming;
  ControllerEntry Controller;
  ::ControllerTable ControllerTable;
  u8 CardSocket;
  u32 OriginalTiming;
  // 1 once the device of the request in progress offered data beyond the request's buffer (the
  // excess is read and dropped), or a disk ended a read or write with sectors still to move: the
  // request then ends with a failure status, never success.
  u8 DataOverrun;
  // The block size a MODE SELECT(6) in progress sets once the device has taken its pages; 0:
  // none. A refused MODE SELECT leaves the block size as it was.
  u32 PendingBlockSize;
  // A disk's sense that no sense buffer took (none, or one too short): sense key, ASC and ASCQ
  // of its last command that ended CHECK CONDITION, for the host's REQUEST SENSE, which reports
  // it once. Key 0: nothing held. Any other command drops it, as on a SCSI target.
  u8 HeldSense[kTargets][3];
  // Each adapter has its own bounce buffer, so two adapters active at once never mix their data.
  alignas(4) u8 BounceBuffer[kBounceBufferBytes];
};

// Set from the machine's firmware at every discovery; the same for all adapters.
extern u8 ForcedGeometry;

// Identification word i of a target's kept identify data (little-endian).
inline u16 IdentifyWord(const AdapterExtension* ext, u32 target, u32 word) {
  const u8* p = ext->IdentifyData[target] + word * 2;
  return static_cast<u16>(p[0] | (p[1] << 8));
}
inline void SetIdentifyWord(AdapterExtension* ext, u32 target, u32 word, u16 value) {
  u8* p = ext->IdentifyData[target] + word * 2;
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
}

inline AdapterExtension* AsAdapter(void* extension) { return static_cast<AdapterExtension*>(extension); }
inline TransferList* TransferListOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<TransferList*>(srb->SrbExtension); }
