// The SCSIPORT.SYS imports of a loaded image, each bound to a trap that reads the arguments from
// the guest stack as the real port layer receives them, calls the port-driver model's service and
// returns as that service does: stdcall services remove their arguments, ScsiPortNotification
// (variadic) is cdecl, ScsiPortConvertUlongToPhysicalAddress returns its 8 bytes in EDX:EAX.
#include <unicorn/x86.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "driver/host/port_driver.h"
#include "sim/image/loaded_driver.h"
#include "sim/platform/platform.h"
#include "sim/port/port_driver.h"

namespace sim {

namespace {

void* ptr(u32 a) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a)); }
template <class T>
T* as(u32 a) {
  return static_cast<T*>(ptr(a));
}
u8 low(u32 v) { return static_cast<u8>(v); }

struct Service {
  const char* name;
  unsigned argument_bytes;  // removed by the service (stdcall); 0 for the cdecl one
  // Runs the service with the arguments at a(0), a(1), ...; returns EAX, or nullopt when the run
  // ended (a bad argument) or the service finishes later (ScsiPortInitialize).
  std::function<std::optional<u32>(LoadedDriver&, const std::function<u32(unsigned)>& a)> run;
};

// A port buffer service (port, buffer, count of T), its buffer checked first.
template <class T>
Service port_buffer(const char* name, void(WRP_STDCALL* service)(T*, T*, u32)) {
  return {name, 12, [name, service](LoadedDriver& d, const std::function<u32(unsigned)>& a) -> std::optional<u32> {
            const std::uint64_t bytes = std::uint64_t(a(2)) * sizeof(T);
            if (bytes > 0xFFFFFFFFu || !d.usable(name, "Buffer", a(1), static_cast<u32>(bytes))) return std::nullopt;
            service(as<T>(a(0)), as<T>(a(1)), a(2));
            return 0;
          }};
}

const std::vector<Service>& services() {
  using A = const std::function<u32(unsigned)>&;
  static const std::vector<Service> table = {
      {"ScsiPortInitialize", 16,
       [](LoadedDriver& d, A a) -> std::optional<u32> {
         const u32 a1 = a(0), a2 = a(1), hw = a(2), context = a(3);
         if (hw && !d.usable("ScsiPortInitialize", "HwInitializationData", hw, sizeof(HW_INITIALIZATION_DATA)))
           return std::nullopt;
         if (hw) d.registered(*as<HW_INITIALIZATION_DATA>(hw));
         // Discovery calls back into the driver: it runs once the emulator has stopped.
         d.cpu().defer([=] { return ScsiPortInitialize(ptr(a1), ptr(a2), as<HW_INITIALIZATION_DATA>(hw), ptr(context)); });
         return std::nullopt;
       }},
      {"ScsiPortConvertUlongToPhysicalAddress", 4,
       [](LoadedDriver& d, A a) -> std::optional<u32> {
         const u64 p = ScsiPortConvertUlongToPhysicalAddress(a(0));
         d.cpu().set_reg(UC_X86_REG_EDX, static_cast<u32>(p >> 32));
         return static_cast<u32>(p);
       }},
      {"ScsiPortGetDeviceBase", 28,
       [](LoadedDriver&, A a) -> std::optional<u32> {
         void* base = ScsiPortGetDeviceBase(ptr(a(0)), a(1), a(2), SCSI_PHYSICAL_ADDRESS{a(3), a(4)}, a(5), low(a(6)));
         return static_cast<u32>(reinterpret_cast<std::uintptr_t>(base));
       }},
      {"ScsiPortFreeDeviceBase", 8,
       [](LoadedDriver&, A a) -> std::optional<u32> {
         ScsiPortFreeDeviceBase(ptr(a(0)), ptr(a(1)));
         return 0;
       }},
      {"ScsiPortReadPortUchar", 4, [](LoadedDriver&, A a) -> std::optional<u32> { return ScsiPortReadPortUchar(as<u8>(a(0))); }},
      {"ScsiPortWritePortUchar", 8,
       [](LoadedDriver&, A a) -> std::optional<u32> {
         ScsiPortWritePortUchar(as<u8>(a(0)), low(a(1)));
         return 0;
       }},
      {"ScsiPortReadPortUshort", 4, [](LoadedDriver&, A a) -> std::optional<u32> { return ScsiPortReadPortUshort(as<u16>(a(0))); }},
      port_buffer<u16>("ScsiPortReadPortBufferUshort", ScsiPortReadPortBufferUshort),
      port_buffer<u16>("ScsiPortWritePortBufferUshort", ScsiPortWritePortBufferUshort),
      port_buffer<u32>("ScsiPortReadPortBufferUlong", ScsiPortReadPortBufferUlong),
      port_buffer<u32>("ScsiPortWritePortBufferUlong", ScsiPortWritePortBufferUlong),
      {"ScsiPortReadRegisterBufferUchar", 12,
       [](LoadedDriver& d, A a) -> std::optional<u32> {
         const u32 source = a(0), count = a(2);
         const LinearSpace& linear = Platform::current().linear;
         const bool mapped = count && linear.translate(source) && linear.translate(source + count - 1);
         if (!mapped && !d.usable("ScsiPortReadRegisterBufferUchar", "Register", source, count)) return std::nullopt;
         if (!d.usable("ScsiPortReadRegisterBufferUchar", "Buffer", a(1), count)) return std::nullopt;
         ScsiPortReadRegisterBufferUchar(as<u8>(source), as<u8>(a(1)), count);
         return 0;
       }},
      {"ScsiPortMoveMemory", 12,
       [](LoadedDriver& d, A a) -> std::optional<u32> {
         if (!d.usable("ScsiPortMoveMemory", "WriteBuffer", a(0), a(2)) ||
             !d.usable("ScsiPortMoveMemory", "ReadBuffer", a(1), a(2)))
           return std::nullopt;
         ScsiPortMoveMemory(ptr(a(0)), ptr(a(1)), a(2));
         return 0;
       }},
      {"ScsiPortStallExecution", 4,
       [](LoadedDriver&, A a) -> std::optional<u32> {
         ScsiPortStallExecution(a(0));
         return 0;
       }},
      {"ScsiPortNotification", 0,
       [](LoadedDriver& d, A a) -> std::optional<u32> {
         const auto type = static_cast<SCSI_NOTIFICATION_TYPE>(a(0));
         if (type == RequestComplete) {
           if (!d.usable("ScsiPortNotification", "Srb", a(2), sizeof(SCSI_REQUEST_BLOCK))) return std::nullopt;
           ScsiPortNotification(type, ptr(a(1)), as<SCSI_REQUEST_BLOCK>(a(2)));
           d.request_returned(a(2));
         } else if (type == RequestTimerCall) {
           ScsiPortNotification(type, ptr(a(1)), reinterpret_cast<PHW_TIMER>(ptr(a(2))), a(3));
         } else {
           ScsiPortNotification(type, ptr(a(1)));
         }
         return 0;
       }},
      {"ScsiPortCompleteRequest", 20,
       [](LoadedDriver& d, A a) -> std::optional<u32> {
         ScsiPortCompleteRequest(ptr(a(0)), low(a(1)), low(a(2)), low(a(3)), low(a(4)));
         d.all_requests_returned();
         return 0;
       }},
      {"ScsiPortLogError", 28,
       [](LoadedDriver&, A a) -> std::optional<u32> {
         ScsiPortLogError(ptr(a(0)), as<SCSI_REQUEST_BLOCK>(a(1)), low(a(2)), low(a(3)), low(a(4)), a(5), a(6));
         return 0;
       }},
  };
  return table;
}

bool same_name(const std::string& a, const char* b) {
  return std::equal(a.begin(), a.end(), b, b + std::strlen(b),
                    [](char x, char y) { return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y)); });
}

}  // namespace

void bind_port_services(LoadedDriver& driver, PeImage& image) {
  for (const ImageImport& import : image.imports()) {
    if (!same_name(import.module, "SCSIPORT.SYS"))
      throw ImageError(fmt::format("the image imports {} from {}: a miniport imports from SCSIPORT.SYS only",
                                   import.name, import.module));
    const auto& table = services();
    auto s = std::find_if(table.begin(), table.end(), [&](const Service& x) { return import.name == x.name; });
    if (s == table.end())
      throw ImageError(fmt::format("the image imports {} from SCSIPORT.SYS, which the port layer does not offer", import.name));
    const Service* service = &*s;
    GuestCpu& cpu = driver.cpu();
    const u32 trap = cpu.add_service_trap(service->name, service->argument_bytes, [&driver, &cpu, service] {
      const u32 esp = cpu.reg(UC_X86_REG_ESP);
      auto argument = [&](unsigned i) { return cpu.read_u32(esp + 4 + 4 * i); };
      if (!cpu.reachable(esp, 4 + service->argument_bytes)) {
        cpu.fault(fmt::format("{}: its arguments lie outside the stack", service->name));
        return;
      }
      // Without a result the run ended, or the service returns once its deferred work is done.
      const std::optional<u32> result = service->run(driver, argument);
      if (!result) return;
      // Another adapter's interrupt that arrived meanwhile runs before the service returns, once
      // the emulator has stopped; the service's result then goes back to its caller.
      PortDriver* port = PortDriver::installed();
      if (port && port->preemption_due()) {
        cpu.defer([port, value = *result] {
          port->take_preemptions();
          return value;
        });
        return;
      }
      cpu.set_reg(UC_X86_REG_EAX, *result);  // the trap's own ret removes the arguments
    });
    image.bind(import, trap);
  }
}

}  // namespace sim
