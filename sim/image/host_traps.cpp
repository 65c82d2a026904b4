// The host's service-call trap for a loaded image: int 20h followed by a 32-bit identifier,
// (device << 16) | service. Bit 15 of the service number selects the jump form, which returns to
// the caller of the stub that made the call; the call form goes on after the identifier. The
// C-callable services take their arguments on the stack (the caller removes them); Get_System_Time
// and Card Services are register calls, and the Socket Services entry Card Services returns is a
// trap of its own, reached by a call and left by a return.
//
// As Windows' VMM does, the first execution of a service call patches it into a near call or jump
// through the host's service table, so the image runs patched code from then on; without patching
// (LoadedDriver's choice) every call traps.
#include <unicorn/x86.h>

#include <fmt/format.h>

#include <map>
#include <memory>

#include "driver/host/host_services.h"
#include "driver/host/pccard_services.h"
#include "sim/image/loaded_driver.h"

namespace sim {

namespace {
constexpr u32 kJumpForm = 0x8000;

void* ptr(u32 a) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a)); }
template <class T>
T* as(u32 a) {
  return static_cast<T*>(ptr(a));
}

ServiceRegisters registers_of(const GuestCpu& cpu) {
  return ServiceRegisters{cpu.reg(UC_X86_REG_EAX), cpu.reg(UC_X86_REG_EBX), cpu.reg(UC_X86_REG_ECX),
                          cpu.reg(UC_X86_REG_EDX), cpu.reg(UC_X86_REG_ESI), cpu.reg(UC_X86_REG_EDI),
                          cpu.carry() ? 1u : 0u};
}

void set_registers(GuestCpu& cpu, const ServiceRegisters& r) {
  cpu.set_reg(UC_X86_REG_EAX, r.Eax);
  cpu.set_reg(UC_X86_REG_EBX, r.Ebx);
  cpu.set_reg(UC_X86_REG_ECX, r.Ecx);
  cpu.set_reg(UC_X86_REG_EDX, r.Edx);
  cpu.set_reg(UC_X86_REG_ESI, r.Esi);
  cpu.set_reg(UC_X86_REG_EDI, r.Edi);
  cpu.set_carry(r.Carry != 0);
}

void socket_services_entry(LoadedDriver& d, u32 entry);

// Card Services (PCCARD, service 1): the registers in and out; a Socket Services entry point it
// hands out becomes a trap.
bool card_services(LoadedDriver& d) {
  GuestCpu& cpu = d.cpu();
  ServiceRegisters r = registers_of(cpu);
  if (r.Ebx && !d.usable("Card Services", "EBX", r.Ebx, 4)) return false;
  const u32 function = r.Eax & 0xFF;
  CallCardServices(&r);
  set_registers(cpu, r);
  if (!r.Carry && r.Esi && function == kCardServicesReturnSSEntry) socket_services_entry(d, r.Esi);
  return true;
}

void socket_services_entry(LoadedDriver& d, u32 entry) {
  d.cpu().add_trap_at(entry, "Socket Services", [&d, entry] {
    GuestCpu& cpu = d.cpu();
    ServiceRegisters r = registers_of(cpu);
    if (((r.Eax >> 8) & 0xFF) == kSocketInquireAdapter && r.Edi &&
        !d.usable("Socket Services InquireAdapter", "EDI", r.Edi, kAdapterInfoBytes))
      return;
    CallSocketServices(entry, &r);
    set_registers(cpu, r);
    cpu.return_to_caller(0);
  });
}

// One C-callable or register service; false when the run ended on a bad argument.
bool host_service(LoadedDriver& d, u32 service, u32 id) {
  GuestCpu& cpu = d.cpu();
  auto a = [&](unsigned i) { return cpu.stack_arg(i); };
  auto result = [&](u32 v) {
    cpu.set_reg(UC_X86_REG_EAX, v);
    return true;
  };
  switch (service) {
    case 0x0001006C:
      return result(_MapPhysToLinear(a(0), a(1), a(2)));
    case 0x00010148:
    case 0x0001014A: {
      const char* name = service == 0x00010148 ? "_RegOpenKey" : "_RegCreateKey";
      if (!d.usable_string(name, "lpszSubKey", a(1), true) || !d.usable(name, "phkResult", a(2), 4)) return false;
      auto call = service == 0x00010148 ? _RegOpenKey : _RegCreateKey;
      return result(call(a(0), as<const char>(a(1)), as<u32>(a(2))));
    }
    case 0x00010149:
      return result(_RegCloseKey(a(0)));
    case 0x0001014C:
      if (!d.usable("_RegEnumKey", "lpszName", a(2), a(3))) return false;
      return result(_RegEnumKey(a(0), a(1), as<char>(a(2)), a(3)));
    case 0x00010151: {
      const u32 type = a(3), data = a(4), size = a(5);
      if (!d.usable_string("_RegQueryValueEx", "lpszValueName", a(1), true) ||
          (type && !d.usable("_RegQueryValueEx", "lpdwType", type, 4)) ||
          (size && !d.usable("_RegQueryValueEx", "lpcbData", size, 4)) ||
          (data && size && !d.usable("_RegQueryValueEx", "lpbData", data, *as<u32>(size))) ||
          (data && !size && !d.usable("_RegQueryValueEx", "lpcbData", size, 4)))
        return false;
      return result(_RegQueryValueEx(a(0), as<const char>(a(1)), as<u32>(a(2)), as<u32>(type), as<u8>(data), as<u32>(size)));
    }
    case 0x00010152:
      if (!d.usable_string("_RegSetValueEx", "lpszValueName", a(1), true) ||
          !d.usable("_RegSetValueEx", "lpbData", a(4), a(5)))
        return false;
      return result(_RegSetValueEx(a(0), as<const char>(a(1)), a(2), a(3), as<const u8>(a(4)), a(5)));
    case 0x0001003F:
      return result(Get_System_Time());
    case 0x0033003B:
      if (!d.usable("CM_Get_Alloc_Log_Conf", "pccBuffer", a(0), kConfigBufferSize)) return false;
      return result(CM_Get_Alloc_Log_Conf(ptr(a(0)), a(1), a(2)));
    case 0x097C0001:
      return card_services(d);
    default:
      cpu.fault(fmt::format("unknown host service {:#010x} (device {:#06x}, service {:#06x})", id, id >> 16, id & 0xFFFF));
      return false;
  }
}

// The host's service table: one entry per service, holding the address of the service's trap
// (a nop the handler runs on, then a return to whoever called or jumped there).
class ServiceTable {
 public:
  explicit ServiceTable(LoadedDriver& d) : d_(d) {}
  u32 entry(u32 service) {
    auto it = entries_.find(service);
    if (it != entries_.end()) return it->second;
    LoadedDriver& d = d_;
    const u32 trap = d.cpu().add_service_trap(fmt::format("host service {:#010x}", service), 0,
                                              [&d, service] { host_service(d, service, service); });
    return entries_[service] = d.cpu().add_table_word(trap);
  }

 private:
  LoadedDriver& d_;
  std::map<u32, u32> entries_;
};

// The VMM's first-call patch: the six bytes int 20h + identifier at site become `call [entry]`
// (FF 15) or, in the jump form, `jmp [entry]` (FF 25), through the service's table entry.
void patch_service_call(LoadedDriver& d, ServiceTable& table, u32 site, u32 id) {
  const u32 entry = table.entry(id & ~kJumpForm);
  const u8 code[6] = {0xFF, u8((id & kJumpForm) ? 0x25 : 0x15), u8(entry), u8(entry >> 8), u8(entry >> 16), u8(entry >> 24)};
  d.cpu().patch_code(site, code, sizeof code);
}
}  // namespace

void connect_host_services(LoadedDriver& driver, bool patch_calls) {
  GuestCpu& cpu = driver.cpu();
  auto table = std::make_shared<ServiceTable>(driver);
  cpu.on_service_call = [&driver, &cpu, table, patch_calls](u32 id) {
    const u32 site = cpu.reg(UC_X86_REG_EIP) - 2;
    if (!host_service(driver, id & ~kJumpForm, id)) return;
    if (patch_calls && driver.image().contains(site)) patch_service_call(driver, *table, site, id);
    if (id & kJumpForm)
      cpu.return_to_caller(0);
    else
      cpu.set_reg(UC_X86_REG_EIP, site + 6);
  };
}

}  // namespace sim
