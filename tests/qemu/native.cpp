// The native build of the test host: the driver's sources compiled into the kernel and linked
// against these definitions of what driver/host/ declares, each a call into the same port
// layer and host services the image's traps reach. The routines run in ring 0; the driver's own
// in and out (the controller probes) are answered as an empty slot, as the image's are.
#include "driver/host/cpu_access.h"
#include "driver/host/host_services.h"
#include "driver/host/pccard_services.h"
#include "driver/host/port_driver.h"

#include "cpu.h"
#include "port_layer.h"
#include "runtime.h"
#include "vxd.h"

using namespace qhost;

namespace {
// The port layer takes its arguments as an array of 32-bit words, the layout a driver's stack has
// after the return address, so each pointer is passed as a plain word.
u32 w(const void* p) { return reinterpret_cast<u32>(p); }
// The service reads its words by index, so each wrapper below lists them in the order of its own
// parameters. The array goes by reference to run_port_service, which looks the service up by name
// and ends the run when there is none.
template <unsigned N>
u32 port(const char* name, const u32 (&a)[N]) {
  return run_port_service(name, a);
}
// No trap happens in this build, so a zeroed frame takes its place. The service leaves its result
// in the frame's eax, as it would for a trapped call.
u32 host(u32 id, const u32* a) {
  TrapFrame f{};
  run_host_service(id, a, f);
  return f.eax;
}
}  // namespace

extern "C" {
u32 WRP_STDCALL ScsiPortInitialize(void* a1, void* a2, HW_INITIALIZATION_DATA* hw, void* context) {
  const u32 a[] = {w(a1), w(a2), w(hw), w(context)};
  return port("ScsiPortInitialize", a);
}
u64 WRP_STDCALL ScsiPortConvertUlongToPhysicalAddress(u32 address) {
  const u32 a[] = {address};
  u32 high = 0;
  // The service returns the low half and puts the high half in the frame's edx, which comes back
  // through the last parameter. High 0 and low 0x12345 join to 0x0000000000012345.
  const u32 low = run_port_service("ScsiPortConvertUlongToPhysicalAddress", a, &high);
  return (u64{high} << 32) | low;
}
void* WRP_STDCALL ScsiPortGetDeviceBase(void* ext, u32 bus, u32 number, SCSI_PHYSICAL_ADDRESS address, u32 bytes,
                                        BOOLEAN io) {
  // The 64-bit address takes two words, so six parameters become seven words: bytes is a[5] and io
  // is a[6], where the service looks for them.
  const u32 a[] = {w(ext), bus, number, address.LowPart, address.HighPart, bytes, io};
  return reinterpret_cast<void*>(port("ScsiPortGetDeviceBase", a));
}
void WRP_STDCALL ScsiPortFreeDeviceBase(void* ext, void* mapped) {
  const u32 a[] = {w(ext), w(mapped)};
  port("ScsiPortFreeDeviceBase", a);
}
u8 WRP_STDCALL ScsiPortReadPortUchar(u8* p) {
  const u32 a[] = {w(p)};
  return static_cast<u8>(port("ScsiPortReadPortUchar", a));
}
void WRP_STDCALL ScsiPortWritePortUchar(u8* p, u8 v) {
  const u32 a[] = {w(p), v};
  port("ScsiPortWritePortUchar", a);
}
u16 WRP_STDCALL ScsiPortReadPortUshort(u16* p) {
  const u32 a[] = {w(p)};
  return static_cast<u16>(port("ScsiPortReadPortUshort", a));
}
// The service name is made from the function's own name, so the two cannot differ. The count is in
// elements of T, not in bytes.
#define BUFFER_SERVICE(name, T)                       \
  void WRP_STDCALL name(T* p, T* buffer, u32 count) { \
    const u32 a[] = {w(p), w(buffer), count};         \
    port(#name, a);                                   \
  }
BUFFER_SERVICE(ScsiPortReadPortBufferUshort, u16)
BUFFER_SERVICE(ScsiPortWritePortBufferUshort, u16)
BUFFER_SERVICE(ScsiPortReadPortBufferUlong, u32)
BUFFER_SERVICE(ScsiPortWritePortBufferUlong, u32)
BUFFER_SERVICE(ScsiPortReadRegisterBufferUchar, u8)
#undef BUFFER_SERVICE
void WRP_STDCALL ScsiPortMoveMemory(void* to, void* from, u32 length) {
  const u32 a[] = {w(to), w(from), length};
  port("ScsiPortMoveMemory", a);
}
void WRP_STDCALL ScsiPortStallExecution(u32 us) {
  const u32 a[] = {us};
  port("ScsiPortStallExecution", a);
}
void WRP_CDECL ScsiPortNotification(SCSI_NOTIFICATION_TYPE type, void* ext, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, ext);
  // The optional words start as zero and are read below only for the types that carry them.
  // NextRequest and ResetDetected pass none, and reading an argument that was not passed is
  // undefined.
  u32 a[4] = {type, w(ext), 0, 0};
  if (type == RequestComplete) a[2] = __builtin_va_arg(args, u32);
  if (type == RequestTimerCall) {
    // The routine comes first, then the delay in microseconds; the port layer expects them at a[2]
    // and a[3].
    a[2] = __builtin_va_arg(args, u32);
    a[3] = __builtin_va_arg(args, u32);
  }
  __builtin_va_end(args);
  port("ScsiPortNotification", a);
}
void WRP_STDCALL ScsiPortCompleteRequest(void* ext, u8 path, u8 target, u8 lun, u8 status) {
  const u32 a[] = {w(ext), path, target, lun, status};
  port("ScsiPortCompleteRequest", a);
}
void WRP_STDCALL ScsiPortLogError(void* ext, SCSI_REQUEST_BLOCK* srb, u8 path, u8 target, u8 lun, u32 code, u32 id) {
  const u32 a[] = {w(ext), w(srb), path, target, lun, code, id};
  port("ScsiPortLogError", a);
}

u32 WRP_CDECL _MapPhysToLinear(u32 physical, u32 bytes, u32 flags) {
  const u32 a[] = {physical, bytes, flags};
  // Host services are chosen by number, not by name: the same kind of identifier that follows int
  // 20h in the image's service-call traps.
  return host(0x0001006C, a);
}
u32 WRP_CDECL _RegOpenKey(u32 key, const char* sub, u32* result) {
  const u32 a[] = {key, w(sub), w(result)};
  return host(0x00010148, a);
}
u32 WRP_CDECL _RegCreateKey(u32 key, const char* sub, u32* result) {
  const u32 a[] = {key, w(sub), w(result)};
  return host(0x0001014A, a);
}
u32 WRP_CDECL _RegCloseKey(u32 key) {
  const u32 a[] = {key};
  return host(0x00010149, a);
}
u32 WRP_CDECL _RegEnumKey(u32 key, u32 index, char* name, u32 size) {
  const u32 a[] = {key, index, w(name), size};
  return host(0x0001014C, a);
}
u32 WRP_CDECL _RegQueryValueEx(u32 key, const char* name, u32* reserved, u32* type, u8* data, u32* size) {
  const u32 a[] = {key, w(name), w(reserved), w(type), w(data), w(size)};
  return host(0x00010151, a);
}
u32 WRP_CDECL _RegSetValueEx(u32 key, const char* name, u32 reserved, u32 type, const u8* data, u32 size) {
  const u32 a[] = {key, w(name), reserved, type, w(data), size};
  return host(0x00010152, a);
}
u32 Get_System_Time(void) { return host(0x0001003F, nullptr); }
u32 WRP_CDECL CM_Get_Alloc_Log_Conf(void* buffer, u32 node, u32 flags) {
  const u32 a[] = {w(buffer), node, flags};
  return host(0x0033003B, a);
}
void WRP_CDECL CallCardServices(ServiceRegisters* r) {
  TrapFrame f{};
  // This service takes its input and gives its result in registers, so the frame is filled from
  // the caller's record and copied back after the call; there are no stack arguments to pass.
  f.eax = r->Eax, f.ebx = r->Ebx, f.ecx = r->Ecx, f.edx = r->Edx, f.esi = r->Esi, f.edi = r->Edi;
  run_host_service(0x097C0001, nullptr, f);
  r->Eax = f.eax, r->Ebx = f.ebx, r->Ecx = f.ecx, r->Edx = f.edx, r->Esi = f.esi, r->Edi = f.edi;
  // Bit 0 of EFLAGS is the carry flag.
  r->Carry = f.eflags & 1;
}
void WRP_CDECL CallSocketServices(u32 entry, ServiceRegisters*) { fatal("Socket Services at %x: this machine has none", entry); }

// Every byte read gives 0xFF, as an empty slot would, and the access is recorded so that the
// closing report counts it.
u8 CpuInPortByte(u16 p) {
  record_probe(p);
  return 0xFF;
}
void CpuOutPortByte(u16 p, u8) { record_probe(p); }
// The volatile access keeps the compiler from dropping, merging or repeating the read, which
// matters when the address is a device's memory.
u8 CpuReadMemoryByte(u32 linear) { return *reinterpret_cast<volatile const u8*>(linear); }
u16 CpuReadMemoryUshort(u32 linear) { return *reinterpret_cast<volatile const u16*>(linear); }
u32 CpuReadMemoryUlong(u32 linear) { return *reinterpret_cast<volatile const u32*>(linear); }
void CpuWriteMemoryByte(u32 linear, u8 value) { *reinterpret_cast<volatile u8*>(linear) = value; }
// The count is in 32-bit units, not bytes: a count of 4 copies 16 bytes, in rising address order.
void CpuCopyFromMemoryUlong(void* to, u32 linear, u32 count) {
  for (u32 i = 0; i < count; ++i) static_cast<u32*>(to)[i] = reinterpret_cast<volatile const u32*>(linear)[i];
}
void CpuCopyFromMemoryUshort(void* to, u32 linear, u32 count) {
  for (u32 i = 0; i < count; ++i) static_cast<u16*>(to)[i] = reinterpret_cast<volatile const u16*>(linear)[i];
}
}
