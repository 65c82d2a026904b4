// Placeholder for the port-driver model's services until the model exists: any call stops the run.
#include <cstdio>
#include <cstdlib>

#include "driver/host/port_driver.h"

// Being noreturn, it lets the services below that have a return type do without a return
// statement.
[[noreturn]] static void missing(const char* what) {
  std::fprintf(stderr, "sim: %s is not modelled yet\n", what);
  std::abort();
}

extern "C" {
// These are the same external names that sim/port/port_services.cpp defines, so a program links
// one file or the other.
u32 WRP_STDCALL ScsiPortInitialize(void*, void*, HW_INITIALIZATION_DATA*, void*) { missing("ScsiPortInitialize"); }
// The exception here: a plain conversion that returns instead of stopping. 0x1000 becomes low part
// 0x1000, high part 0.
SCSI_PHYSICAL_ADDRESS WRP_STDCALL ScsiPortConvertUlongToPhysicalAddress(u32 a) { return {a, 0}; }
void* WRP_STDCALL ScsiPortGetDeviceBase(void*, u32, u32, SCSI_PHYSICAL_ADDRESS, u32, BOOLEAN) { missing("ScsiPortGetDeviceBase"); }
void WRP_STDCALL ScsiPortFreeDeviceBase(void*, void*) { missing("ScsiPortFreeDeviceBase"); }
u8 WRP_STDCALL ScsiPortReadPortUchar(u8*) { missing("ScsiPortReadPortUchar"); }
void WRP_STDCALL ScsiPortWritePortUchar(u8*, u8) { missing("ScsiPortWritePortUchar"); }
u16 WRP_STDCALL ScsiPortReadPortUshort(u16*) { missing("ScsiPortReadPortUshort"); }
// The buffer transfers stop before looking at their arguments, so even a count of 0 ends the run.
void WRP_STDCALL ScsiPortReadPortBufferUshort(u16*, u16*, u32) { missing("ScsiPortReadPortBufferUshort"); }
void WRP_STDCALL ScsiPortWritePortBufferUshort(u16*, u16*, u32) { missing("ScsiPortWritePortBufferUshort"); }
void WRP_STDCALL ScsiPortReadPortBufferUlong(u32*, u32*, u32) { missing("ScsiPortReadPortBufferUlong"); }
void WRP_STDCALL ScsiPortWritePortBufferUlong(u32*, u32*, u32) { missing("ScsiPortWritePortBufferUlong"); }
void WRP_STDCALL ScsiPortReadRegisterBufferUchar(u8*, u8*, u32) { missing("ScsiPortReadRegisterBufferUchar"); }
void WRP_STDCALL ScsiPortMoveMemory(void*, void*, u32) { missing("ScsiPortMoveMemory"); }
// No simulated time passes here; the run ends whatever the delay.
void WRP_STDCALL ScsiPortStallExecution(u32) { missing("ScsiPortStallExecution"); }
// The variable arguments are never read, so every notification type ends the run alike.
void WRP_CDECL ScsiPortNotification(SCSI_NOTIFICATION_TYPE, void*, ...) { missing("ScsiPortNotification"); }
void WRP_STDCALL ScsiPortCompleteRequest(void*, u8, u8, u8, u8) { missing("ScsiPortCompleteRequest"); }
// The message names only the service; the error code and request address passed in are not
// printed.
void WRP_STDCALL ScsiPortLogError(void*, SCSI_REQUEST_BLOCK*, u8, u8, u8, u32, u32) { missing("ScsiPortLogError"); }
}
