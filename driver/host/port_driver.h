// The SCSI port driver (SCSIPORT.SYS of Windows 95/98) as the miniport sees it: its published
// records, status and function codes, notification types and the services the driver imports.
#pragma once

#include "host/types.h"

// ---- Codes -------------------------------------------------------------------------------------

// SRB functions the driver serves.
constexpr u8 SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr u8 SRB_FUNCTION_ABORT_COMMAND = 0x10;
constexpr u8 SRB_FUNCTION_RESET_DEVICE = 0x13;
constexpr u8 SRB_FUNCTION_RESET_BUS = 0x12;
constexpr u8 SRB_FUNCTION_SHUTDOWN = 0x07;
constexpr u8 SRB_FUNCTION_FLUSH = 0x08;

// SRB status bytes.
constexpr u8 SRB_STATUS_PENDING = 0x00;
constexpr u8 SRB_STATUS_SUCCESS = 0x01;
constexpr u8 SRB_STATUS_ABORTED = 0x02;
constexpr u8 SRB_STATUS_ABORT_FAILED = 0x03;
constexpr u8 SRB_STATUS_ERROR = 0x04;
constexpr u8 SRB_STATUS_BUSY = 0x05;
constexpr u8 SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr u8 SRB_STATUS_NO_DEVICE = 0x08;
constexpr u8 SRB_STATUS_TIMEOUT = 0x09;
constexpr u8 SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
constexpr u8 SRB_STATUS_BUS_RESET = 0x0E;
constexpr u8 SRB_STATUS_BAD_FUNCTION = 0x22;
constexpr u8 SRB_STATUS_AUTOSENSE_VALID = 0x80;

// SrbFlags data direction.
constexpr u32 SRB_FLAGS_DATA_IN = 0x40;
constexpr u32 SRB_FLAGS_DATA_OUT = 0x80;

// SCSI status bytes.
constexpr u8 SCSISTAT_GOOD = 0x00;
constexpr u8 SCSISTAT_CHECK_CONDITION = 0x02;

// HwFindAdapter results.
constexpr u32 SP_RETURN_NOT_FOUND = 0;
constexpr u32 SP_RETURN_FOUND = 1;
constexpr u32 SP_RETURN_ERROR = 2;
constexpr u32 SP_RETURN_BAD_CONFIG = 3;

// ScsiPortLogError codes.
constexpr u32 SP_INTERNAL_ADAPTER_ERROR = 6;

// Bus types.
constexpr u32 kInterfaceIsa = 1;
constexpr u32 kInterfacePcmcia = 8;  // PCMCIABus

// Interrupt modes.
constexpr u32 kLevelSensitive = 0;
constexpr u32 kLatched = 1;

// ScsiPortNotification types.
enum SCSI_NOTIFICATION_TYPE : u32 {
  RequestComplete = 0,
  NextRequest = 1,
  NextLuRequest = 2,
  ResetDetected = 3,
  CallDisableInterrupts = 4,
  CallEnableInterrupts = 5,
  RequestTimerCall = 6,
};

// ---- Records -----------------------------------------------------------------------------------

// A 64-bit physical address (a LARGE_INTEGER).
struct SCSI_PHYSICAL_ADDRESS {
  u32 LowPart;
  u32 HighPart;
};
static_assert(sizeof(SCSI_PHYSICAL_ADDRESS) == 8);

#pragma pack(push, 1)
// One resource range of the adapter. Byte-packed: the array's elements lie 13 bytes apart.
struct ACCESS_RANGE {
  SCSI_PHYSICAL_ADDRESS RangeStart;
  u32 RangeLength;
  BOOLEAN RangeInMemory;
};
#pragma pack(pop)
static_assert(sizeof(ACCESS_RANGE) == 13, "ACCESS_RANGE elements are 13 bytes apart");

struct SCSI_REQUEST_BLOCK {
  u16 Length;
  u8 Function;
  u8 SrbStatus;
  u8 ScsiStatus;
  u8 PathId;
  u8 TargetId;
  u8 Lun;
  u8 QueueTag;
  u8 QueueAction;
  u8 CdbLength;
  u8 SenseInfoBufferLength;
  u32 SrbFlags;
  u32 DataTransferLength;
  u32 TimeOutValue;
  void* DataBuffer;
  void* SenseInfoBuffer;
  SCSI_REQUEST_BLOCK* NextSrb;
  void* OriginalRequest;
  void* SrbExtension;
  u32 QueueSortKey;
  u8 Cdb[16];
};
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64, "the request block is 64 bytes");
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, Function) == 2);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, PathId) == 5);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, CdbLength) == 10);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, DataTransferLength) == 16);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 28);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, SrbExtension) == 40);
static_assert(WRP_OFFSETOF(SCSI_REQUEST_BLOCK, Cdb) == 48);

// The Windows 95/98 port layer's device record, reached from HostRequest offset 4.
struct HostDeviceRecord {
  u8 Reserved0[60];
  u8 FragmentShift;  // a fragment's count shifted left by this is its length in bytes
  u8 Reserved61[3];
};
static_assert(WRP_OFFSETOF(HostDeviceRecord, FragmentShift) == 60);

// One element of the host's fragment list; a Count of 0 ends the list.
struct HostFragment {
  u32 Count;
  u32 Address;
};
static_assert(sizeof(HostFragment) == 8);

// The Windows 95/98 port layer's own I/O request record. The port layer stores a pointer to it
// in the 32-bit word directly after the 64-byte request block. Only these fields are used.
constexpr u8 kHostRequestFragmented = 0x02;  // Flags bit 1: data described by FragmentList
struct HostRequest {
  u32 Reserved0;
  HostDeviceRecord* Device;
  u32 Reserved8;
  u16 Timeout1;
  u16 Timeout2;
  u8 Reserved16[92];
  u8 Flags;
  u8 Reserved109[15];
  u32 TransferLength;
  HostFragment* FragmentList;
};
static_assert(WRP_OFFSETOF(HostRequest, Device) == 4);
static_assert(WRP_OFFSETOF(HostRequest, Timeout1) == 12);
static_assert(WRP_OFFSETOF(HostRequest, Timeout2) == 14);
static_assert(WRP_OFFSETOF(HostRequest, Flags) == 108);
static_assert(WRP_OFFSETOF(HostRequest, TransferLength) == 124);
static_assert(WRP_OFFSETOF(HostRequest, FragmentList) == 128);

// The HostRequest word that follows the request block.
inline HostRequest* HostRequestOf(const SCSI_REQUEST_BLOCK* srb) {
  return *reinterpret_cast<HostRequest* const*>(reinterpret_cast<const u8*>(srb) + sizeof(SCSI_REQUEST_BLOCK));
}

struct PORT_CONFIGURATION_INFORMATION {
  u32 Length;
  u32 SystemIoBusNumber;
  u32 AdapterInterfaceType;
  u32 BusInterruptLevel;
  u32 BusInterruptVector;
  u32 InterruptMode;
  u32 MaximumTransferLength;
  u32 NumberOfPhysicalBreaks;
  u32 DmaChannel;
  u32 DmaPort;
  u32 DmaWidth;
  u32 DmaSpeed;
  u32 AlignmentMask;
  u32 NumberOfAccessRanges;
  ACCESS_RANGE (*AccessRanges)[];
  void* Reserved;
  u8 NumberOfBuses;
  u8 InitiatorBusId[8];
  BOOLEAN ScatterGather;
  BOOLEAN Master;
  BOOLEAN CachesData;
  BOOLEAN AdapterScansDown;
  BOOLEAN AtdiskPrimaryClaimed;
  BOOLEAN AtdiskSecondaryClaimed;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN DemandMode;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  BOOLEAN RealModeInitialized;
  BOOLEAN BufferAccessScsiPortControlled;
  u8 MaximumNumberOfTargets;
  u8 ReservedUchars[2];
  u32 SlotNumber;
  u32 BusInterruptLevel2;
  u32 BusInterruptVector2;
  u32 InterruptMode2;
  u32 DmaChannel2;
  u32 DmaPort2;
  u32 DmaWidth2;
  u32 DmaSpeed2;
  u32 DeviceExtensionSize;
  u32 SpecificLuExtensionSize;
  u32 SrbExtensionSize;
};
// The port layer allocates this record and the driver writes it by offset: every field must lie
// where the port layer reads it.
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 136);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, SystemIoBusNumber) == 4);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType) == 8);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel) == 12);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, BusInterruptVector) == 16);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, InterruptMode) == 20);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength) == 24);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks) == 28);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges) == 52);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, AccessRanges) == 56);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, NumberOfBuses) == 64);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, InitiatorBusId) == 65);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, ScatterGather) == 73);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, MapBuffers) == 81);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, RealModeInitialized) == 87);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, BufferAccessScsiPortControlled) == 88);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) == 89);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 92);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel2) == 96);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize) == 124);
static_assert(WRP_OFFSETOF(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize) == 132);

// The access range at index i of ConfigInfo's array (13-byte elements).
inline ACCESS_RANGE& AccessRangeAt(PORT_CONFIGURATION_INFORMATION* config, u32 index) {
  return (*config->AccessRanges)[index];
}

using PHW_INITIALIZE = BOOLEAN(WRP_STDCALL*)(void* DeviceExtension);
using PHW_STARTIO = BOOLEAN(WRP_STDCALL*)(void* DeviceExtension, SCSI_REQUEST_BLOCK* Srb);
using PHW_INTERRUPT = BOOLEAN(WRP_STDCALL*)(void* DeviceExtension);
using PHW_TIMER = void(WRP_STDCALL*)(void* DeviceExtension);
using PHW_DMA_STARTED = void(WRP_STDCALL*)(void* DeviceExtension);
using PHW_FIND_ADAPTER = u32(WRP_STDCALL*)(void* DeviceExtension, void* HwContext, void* BusInformation,
                                           char* ArgumentString, PORT_CONFIGURATION_INFORMATION* ConfigInfo,
                                           BOOLEAN* Again);
using PHW_RESET_BUS = BOOLEAN(WRP_STDCALL*)(void* DeviceExtension, u32 PathId);
using PHW_ADAPTER_STATE = BOOLEAN(WRP_STDCALL*)(void* DeviceExtension, void* Context, BOOLEAN SaveState);

struct HW_INITIALIZATION_DATA {
  u32 HwInitializationDataSize;
  u32 AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_DMA_STARTED HwDmaStarted;
  PHW_ADAPTER_STATE HwAdapterState;
  u32 DeviceExtensionSize;
  u32 SpecificLuExtensionSize;
  u32 SrbExtensionSize;
  u32 NumberOfAccessRanges;
  void* Reserved;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  u16 VendorIdLength;
  void* VendorId;
  u16 ReservedUshort;
  u16 DeviceIdLength;
  void* DeviceId;
};
static_assert(sizeof(HW_INITIALIZATION_DATA) == 76, "HW_INITIALIZATION_DATA is 76 bytes");
// The port layer reads the registration by offset.
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, HwInitialize) == 8);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, HwFindAdapter) == 20);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, HwAdapterState) == 32);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 36);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, NumberOfAccessRanges) == 48);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, MapBuffers) == 56);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, ReceiveEvent) == 61);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, VendorIdLength) == 62);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, VendorId) == 64);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, DeviceIdLength) == 70);
static_assert(WRP_OFFSETOF(HW_INITIALIZATION_DATA, DeviceId) == 72);

// ---- Services imported from SCSIPORT.SYS ---------------------------------------------------------

extern "C" {
u32 WRP_STDCALL ScsiPortInitialize(void* Argument1, void* Argument2, HW_INITIALIZATION_DATA* HwInitializationData,
                                   void* HwContext);
// The port layer returns the 64-bit address in EDX:EAX and takes 4 bytes of arguments. Declared
// with a u64 result, every build gets that register return; a record result would come back
// through a hidden pointer where an ABI returns records in memory. Callers use PhysicalAddressOf.
u64 WRP_STDCALL ScsiPortConvertUlongToPhysicalAddress(u32 UlongAddress);
void* WRP_STDCALL ScsiPortGetDeviceBase(void* HwDeviceExtension, u32 BusType, u32 SystemIoBusNumber,
                                        SCSI_PHYSICAL_ADDRESS IoAddress, u32 NumberOfBytes, BOOLEAN InIoSpace);
void WRP_STDCALL ScsiPortFreeDeviceBase(void* HwDeviceExtension, void* MappedAddress);

u8 WRP_STDCALL ScsiPortReadPortUchar(u8* Port);
void WRP_STDCALL ScsiPortWritePortUchar(u8* Port, u8 Value);
u16 WRP_STDCALL ScsiPortReadPortUshort(u16* Port);
void WRP_STDCALL ScsiPortReadPortBufferUshort(u16* Port, u16* Buffer, u32 Count);
void WRP_STDCALL ScsiPortWritePortBufferUshort(u16* Port, u16* Buffer, u32 Count);
void WRP_STDCALL ScsiPortReadPortBufferUlong(u32* Port, u32* Buffer, u32 Count);
void WRP_STDCALL ScsiPortWritePortBufferUlong(u32* Port, u32* Buffer, u32 Count);
void WRP_STDCALL ScsiPortReadRegisterBufferUchar(u8* Register, u8* Buffer, u32 Count);
void WRP_STDCALL ScsiPortMoveMemory(void* WriteBuffer, void* ReadBuffer, u32 Length);
void WRP_STDCALL ScsiPortStallExecution(u32 Delay);

// Variadic, so cdecl: RequestComplete (ext, srb), NextRequest (ext), ResetDetected (ext),
// RequestTimerCall (ext, PHW_TIMER, u32 microseconds).
void WRP_CDECL ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, void* HwDeviceExtension, ...);
void WRP_STDCALL ScsiPortCompleteRequest(void* HwDeviceExtension, u8 PathId, u8 TargetId, u8 Lun, u8 SrbStatus);
void WRP_STDCALL ScsiPortLogError(void* HwDeviceExtension, SCSI_REQUEST_BLOCK* Srb, u8 PathId, u8 TargetId,
                                  u8 Lun, u32 ErrorCode, u32 UniqueId);
}

// A 32-bit physical address widened to the port layer's 64-bit form.
inline SCSI_PHYSICAL_ADDRESS PhysicalAddressOf(u32 address) {
  const u64 wide = ScsiPortConvertUlongToPhysicalAddress(address);
  return SCSI_PHYSICAL_ADDRESS{static_cast<u32>(wide), static_cast<u32>(wide >> 32)};
}

// Port addresses are carried as u32 port numbers; the port services take them as pointers.
inline u8* PortAddress(u32 port) { return reinterpret_cast<u8*>(static_cast<uptr>(port)); }
