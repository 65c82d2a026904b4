// The ATA/ATAPI device protocol above the task file: detection, dispatch, packet commands,
// translation, interrupt service with the memory-window read path, error mapping and disk
// emulation.
#pragma once

#include "miniport/adapter.h"

// ---- Detection and identification ----
bool DetectDevice(AdapterExtension* ext);
bool ReadIdentify(AdapterExtension* ext, u32 target, u8 command);
bool InitDiskGeometry(AdapterExtension* ext, u32 target);
void ProbeMultipleBlock(AdapterExtension* ext, u32 target);
void RestoreMultipleBlock(AdapterExtension* ext, u32 target);

// ---- Dispatch and bus reset (registered routines take the port driver's signatures) ----
BOOLEAN WRP_STDCALL CardStartIo(void* extension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN WRP_STDCALL CardResetBus(void* extension, u32 pathId);
bool BuildTransferList(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
void ExtendHostTimeout(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
u32 HostTransferLength(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
// The software reset of an ATA disk, and everything it may have undone: the geometry and the
// multiple block size. False when the disk did not come back from the reset.
bool ResetDisk(AdapterExtension* ext, u32 target);
// The same for a disk stuck in (or busy past the wait for) a command: the port layer is told of
// the reset. True when the disk is ready again.
bool ResetStuckDisk(AdapterExtension* ext, u32 target);
// A packet device left in a command it cannot finish: soft reset, identified again, and the port
// layer told of the reset.
void ResetStuckPacketDevice(AdapterExtension* ext, u32 target);

// ---- Packet commands ----
u8 SendPacketCommand(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
u32 IssueInternalPacket(AdapterExtension* ext, u16 allocationLength);

// ---- Translation for packet devices ----
u8 TranslateCdb(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
s32 ShrinkModeHeader(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8* destination, u32 bytesRead);

// ---- Interrupt service ----
BOOLEAN WRP_STDCALL CardInterrupt(void* extension);
void WRP_STDCALL CardPollTimer(void* extension);
// The memory-window read path: copies 2 x words bytes of the current request from the card's
// memory window into the request's TransferList, at DataPointer's position. Returns the bytes
// that the list had no room for, read from the window and dropped.
u32 CopyFromWindow(AdapterExtension* ext, u32 words);

// ---- Error and sense mapping ----
u8 MapDeviceError(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
// CHECK CONDITION with the driver's own fixed-format sense for a disk request; the SRB status to
// end the request with. Sense that no buffer takes (none, or one too short for it) is held for
// the host's REQUEST SENSE.
u8 DiskSense(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb, u8 key, u8 asc, u8 ascq);

// ---- Disk emulation ----
// The data phase of an emulated disk command, from its operation code alone: the request's
// direction flags never decide which way a disk moves data.
enum class DiskData : u8 { None, In, Out };
DiskData DiskDataOf(u8 opcode);
u8 EmulateDiskCommand(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
// True when GET MEDIA STATUS reported an error that stops the command: it then ends pending, and
// the interrupt completes it with the mapped error. Write protection alone stops only a write.
bool MediaStatusCheck(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
u8 DiskReadWrite(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
u8 DiskVerify(AdapterExtension* ext, SCSI_REQUEST_BLOCK* srb);
