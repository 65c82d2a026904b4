// The ScsiPort* services the driver imports, on the simulated PC. Port accesses go straight to the
// installed platform's I/O bus; everything that concerns adapters and requests goes to the
// installed port driver.
#include <cstdarg>
#include <cstring>

#include "driver/host/port_driver.h"
#include "sim/platform/platform.h"
#include "sim/port/port_driver.h"

namespace {
std::uint32_t port_of(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
// Another adapter's interrupt that arrived meanwhile is taken here, inside the calling routine.
void preemption_point() {
  sim::PortDriver* port = sim::PortDriver::installed();
  if (port && port->preemption_due() && port->code().nests_in_services()) port->take_preemptions();
}

// The I/O bus for one port service call, after charging the call's processor time.
sim::Bus& io_call() {
  sim::Platform& p = sim::Platform::current();
  if (p.port_service_cost) p.clock.advance(p.port_service_cost);
  preemption_point();
  return p.io;
}

// One byte of memory: mapped physical memory goes over the memory bus, anything else is a host buffer.
u8 read_byte(const u8* p) {
  if (sim::Platform* platform = sim::Platform::installed()) {
    const std::uint32_t linear = port_of(p);
    if (auto phys = platform->linear.translate(linear)) return static_cast<u8>(platform->memory.read(*phys, 1));
  }
  return *p;
}

}  // namespace

extern "C" {

u32 WRP_STDCALL ScsiPortInitialize(void* Argument1, void* Argument2, HW_INITIALIZATION_DATA* HwInitializationData,
                                   void* HwContext) {
  return sim::PortDriver::current().initialize(Argument1, Argument2, HwInitializationData, HwContext);
}

u64 WRP_STDCALL ScsiPortConvertUlongToPhysicalAddress(u32 UlongAddress) {
  return UlongAddress;  // zero-extended, as the port layer does
}

void* WRP_STDCALL ScsiPortGetDeviceBase(void* HwDeviceExtension, u32 BusType, u32 SystemIoBusNumber,
                                        SCSI_PHYSICAL_ADDRESS IoAddress, u32 NumberOfBytes, BOOLEAN InIoSpace) {
  return sim::PortDriver::current().get_device_base(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress,
                                                    NumberOfBytes, InIoSpace);
}

void WRP_STDCALL ScsiPortFreeDeviceBase(void* HwDeviceExtension, void* MappedAddress) {
  sim::PortDriver::current().free_device_base(HwDeviceExtension, MappedAddress);
}

u8 WRP_STDCALL ScsiPortReadPortUchar(u8* Port) { return static_cast<u8>(io_call().read(port_of(Port), 1)); }
void WRP_STDCALL ScsiPortWritePortUchar(u8* Port, u8 Value) { io_call().write(port_of(Port), 1, Value); }
u16 WRP_STDCALL ScsiPortReadPortUshort(u16* Port) { return static_cast<u16>(io_call().read(port_of(Port), 2)); }

// String port I/O: one run of accesses on the bus (sim/platform/bus.h), moved in bulk where it can be.
void WRP_STDCALL ScsiPortReadPortBufferUshort(u16* Port, u16* Buffer, u32 Count) {
  io_call().read_run(port_of(Port), 2, Count, false, Buffer);
}
void WRP_STDCALL ScsiPortWritePortBufferUshort(u16* Port, u16* Buffer, u32 Count) {
  io_call().write_run(port_of(Port), 2, Count, false, Buffer);
}
void WRP_STDCALL ScsiPortReadPortBufferUlong(u32* Port, u32* Buffer, u32 Count) {
  io_call().read_run(port_of(Port), 4, Count, false, Buffer);
}
void WRP_STDCALL ScsiPortWritePortBufferUlong(u32* Port, u32* Buffer, u32 Count) {
  io_call().write_run(port_of(Port), 4, Count, false, Buffer);
}

void WRP_STDCALL ScsiPortReadRegisterBufferUchar(u8* Register, u8* Buffer, u32 Count) {
  for (u32 i = 0; i < Count; ++i) Buffer[i] = read_byte(Register + i);
}

void WRP_STDCALL ScsiPortMoveMemory(void* WriteBuffer, void* ReadBuffer, u32 Length) {
  if (Length) std::memmove(WriteBuffer, ReadBuffer, Length);
}

void WRP_STDCALL ScsiPortStallExecution(u32 Delay) {
  const sim::Nanos nanos = sim::Nanos(Delay) * sim::kMicro;
  if (sim::PortDriver* port = sim::PortDriver::installed()) {
    ++port->stall_calls;
    port->stalled += nanos;
  }
  sim::Platform::current().clock.advance(nanos);
  preemption_point();
}

void WRP_CDECL ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, void* HwDeviceExtension, ...) {
  SCSI_REQUEST_BLOCK* srb = nullptr;
  PHW_TIMER timer = nullptr;
  u32 micros = 0;
  va_list args;
  va_start(args, HwDeviceExtension);
  if (NotificationType == RequestComplete) {
    srb = va_arg(args, SCSI_REQUEST_BLOCK*);
  } else if (NotificationType == RequestTimerCall) {
    timer = va_arg(args, PHW_TIMER);
    micros = va_arg(args, u32);
  }
  va_end(args);
  sim::PortDriver::current().notification(NotificationType, HwDeviceExtension, srb, timer, micros);
}

void WRP_STDCALL ScsiPortCompleteRequest(void* HwDeviceExtension, u8 PathId, u8 TargetId, u8 Lun, u8 SrbStatus) {
  sim::PortDriver::current().complete_request(HwDeviceExtension, PathId, TargetId, Lun, SrbStatus);
}

void WRP_STDCALL ScsiPortLogError(void* HwDeviceExtension, SCSI_REQUEST_BLOCK* Srb, u8 PathId, u8 TargetId, u8 Lun,
                                  u32 ErrorCode, u32 UniqueId) {
  sim::PortDriver::current().log_error(HwDeviceExtension, Srb, PathId, TargetId, Lun, ErrorCode, UniqueId);
}
}
