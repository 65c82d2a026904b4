// The driver's calls into the host's virtual-device services, answered by the installed Host.
#include "driver/host/host_services.h"

#include <algorithm>
#include <cstring>

#include "driver/host/pccard_services.h"
#include "sim/host/host.h"
#include "sim/platform/platform.h"

namespace sim {

// The other members take their parts out of `c` by move; the registry text is left in place and
// imported in the body, once the registry object exists.
Host::Host(HostConfig c)
    : socket_services(std::move(c.socket_services)),
      devnodes(std::move(c.devnodes)),
      refuse_mapping(std::move(c.refuse_mapping)) {
  if (!c.registry.empty()) registry.import_reg(c.registry);
}

}  // namespace sim

namespace {

// Records the call before it is carried out, so failed calls are in the list too. Returns null
// when no host is installed, and each service then picks its own failure answer.
sim::Host* host_called(const char* service) {
  sim::Host* h = sim::Host::installed();
  if (h) h->calls.emplace_back(service);
  return h;
}

// Tells the run's observers of a call once it has been answered.
void tell(sim::HostCall c) {
  // The time is read here, so it includes any time that passed while the call was answered.
  // Without a platform or observers the report is dropped.
  sim::Platform* p = sim::Platform::installed();
  if (!p || p->observers.empty()) return;
  c.time = p->clock.now();
  p->observers.host_call(c);
}

// Building a string_view from a null pointer is undefined, so a null name becomes an empty one.
std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// True as soon as one byte of the range is owned. The 64-bit counter matters at the top of memory:
// for 0xFFFFF000 with size 0x1000 the end is 0x100000000, which in 32 bits would wrap to 0 and end
// the loop before its first byte.
bool anything_answers(const sim::Platform& p, std::uint32_t physical, std::uint32_t size) {
  for (std::uint64_t a = physical; a < std::uint64_t(physical) + size; ++a)
    if (p.memory.owned(std::uint32_t(a))) return true;
  return false;
}

// Writes the low byte first, one byte at a time, because the record's 32-bit fields start at
// offset 2 and are not aligned. 0x000D0000 is stored as 00 00 0D 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" {

u32 WRP_CDECL _MapPhysToLinear(u32 PhysAddr, u32 nBytes, u32 flags) {
  sim::Host* h = host_called("_MapPhysToLinear");
  sim::Platform& p = sim::Platform::current();
  // A range may end exactly at 4 GB but not beyond. For the refused addresses, a >= PhysAddr is
  // tested first so the subtraction cannot wrap: 0xD9000 lies 0x1000 into a range at 0xD8000 of
  // size 0x2000, so that range is refused. With no host this list is skipped and mapping still
  // works.
  const bool refused =
      nBytes == 0 || flags != 0 || std::uint64_t(PhysAddr) + nBytes > 0x1'0000'0000ull ||
      (h && std::any_of(h->refuse_mapping.begin(), h->refuse_mapping.end(),
                        [&](std::uint32_t a) { return a >= PhysAddr && a - PhysAddr < nBytes; }));
  if (refused) {
    tell({.service = "_MapPhysToLinear", .argument = PhysAddr, .size = nBytes, .result = kMapFailed});
    return kMapFailed;
  }
  u32 linear = kMapFailed;
  if (anything_answers(p, PhysAddr, nBytes)) {
    linear = p.linear.map(PhysAddr, nBytes);
    // A linear address of 0 from the mapper means failure, so the driver has just one failure
    // value to test.
    if (!linear) linear = kMapFailed;
  }
  tell({.service = "_MapPhysToLinear", .argument = PhysAddr, .size = nBytes, .result = linear});
  return linear;
}

u32 WRP_CDECL _RegOpenKey(u32 hKey, const char* lpszSubKey, u32* phkResult) {
  sim::Host* h = host_called("_RegOpenKey");
  const u32 r = h ? h->registry.open_key(hKey, lpszSubKey, phkResult, false) : sim::kRegNotFound;
  // The handle is read back only after success, as the caller's variable may hold anything after a
  // failure.
  tell({.service = "_RegOpenKey", .key = hKey, .name = text_of(lpszSubKey), .result = r,
        .handle = r == 0 && phkResult ? *phkResult : 0});
  return r;
}

u32 WRP_CDECL _RegCreateKey(u32 hKey, const char* lpszSubKey, u32* phkResult) {
  sim::Host* h = host_called("_RegCreateKey");
  // The last argument is the only difference from _RegOpenKey: it lets the registry create the
  // key.
  const u32 r = h ? h->registry.open_key(hKey, lpszSubKey, phkResult, true) : sim::kRegNotFound;
  tell({.service = "_RegCreateKey", .key = hKey, .name = text_of(lpszSubKey), .result = r,
        .handle = r == 0 && phkResult ? *phkResult : 0});
  return r;
}

u32 WRP_CDECL _RegCloseKey(u32 hKey) {
  sim::Host* h = host_called("_RegCloseKey");
  // With no host the calls that take an open key answer with a bad handle, while opening a key
  // answers that it was not found.
  const u32 r = h ? h->registry.close_key(hKey) : sim::kRegBadHandle;
  tell({.service = "_RegCloseKey", .key = hKey, .result = r});
  return r;
}

u32 WRP_CDECL _RegEnumKey(u32 hKey, u32 iSubKey, char* lpszName, u32 cchName) {
  sim::Host* h = host_called("_RegEnumKey");
  const u32 r = h ? h->registry.enum_key(hKey, iSubKey, lpszName, cchName) : sim::kRegBadHandle;
  // The name buffer is read only on success; before that it may not hold a terminated string.
  tell({.service = "_RegEnumKey", .key = hKey, .name = r == 0 && lpszName ? std::string_view(lpszName) : "",
        .argument = iSubKey, .result = r});
  return r;
}

u32 WRP_CDECL _RegQueryValueEx(u32 hKey, const char* lpszValueName, u32*, u32* lpdwType, u8* lpbData, u32* lpcbData) {
  sim::Host* h = host_called("_RegQueryValueEx");
  const u32 r = h ? h->registry.query_value(hKey, lpszValueName, lpdwType, lpbData, lpcbData) : sim::kRegBadHandle;
  std::span<const std::uint8_t> read;
  // Built after the query, so the length is the one in *lpcbData once the registry has answered. A
  // caller that passes no data buffer, for instance to ask for the size, gives an empty span.
  if (r == 0 && lpbData && lpcbData) read = {lpbData, *lpcbData};
  tell({.service = "_RegQueryValueEx", .key = hKey, .name = text_of(lpszValueName),
        .type = r == 0 && lpdwType ? *lpdwType : 0, .data = read, .result = r});
  return r;
}

u32 WRP_CDECL _RegSetValueEx(u32 hKey, const char* lpszValueName, u32, u32 fdwType, const u8* lpbData, u32 cbData) {
  sim::Host* h = host_called("_RegSetValueEx");
  const u32 r = h ? h->registry.set_value(hKey, lpszValueName, fdwType, lpbData, cbData) : sim::kRegBadHandle;
  std::span<const std::uint8_t> written;
  // The data is reported even when the set fails; the result tells the two apart. A null pointer
  // gives an empty span whatever cbData says.
  if (lpbData) written = {lpbData, cbData};
  tell({.service = "_RegSetValueEx", .key = hKey, .name = text_of(lpszValueName), .type = fdwType, .data = written,
        .result = r});
  return r;
}

u32 Get_System_Time(void) {
  sim::Platform* p = sim::Platform::installed();
  // Whole milliseconds, rounded down. The 32-bit result wraps to 0 after 2^32 ms, about 49.7 days
  // of virtual time, so intervals should be taken as unsigned differences.
  return p ? static_cast<u32>(p->clock.now() / sim::kMilli) : 0;
}

u32 WRP_CDECL CM_Get_Alloc_Log_Conf(void* pccBuffer, u32 dnDevNode, u32 ulFlags) {
  sim::Host* h = host_called("CM_Get_Alloc_Log_Conf");
  if (!h || !pccBuffer || ulFlags != 0) return sim::kConfigNoSuchDevNode;
  // The first node with the number wins if the list holds it twice.
  auto node = std::find_if(h->devnodes.begin(), h->devnodes.end(),
                           [&](const sim::DevNodeConfig& d) { return d.devnode == dnDevNode; });
  // Both failures return before the buffer is written, so the caller's record keeps its contents.
  if (node == h->devnodes.end() || node->result != 0) {
    const u32 r = node == h->devnodes.end() ? sim::kConfigNoSuchDevNode : node->result;
    tell({.service = "CM_Get_Alloc_Log_Conf", .argument = dnDevNode, .result = r});
    return r;
  }
  auto* b = static_cast<std::uint8_t*>(pccBuffer);
  // The caller's buffer must hold the full 216 bytes. Clearing it first also supplies the high
  // byte of the count, as only b[0] is set below.
  std::memset(b, 0, sim::kConfigRecordBytes);
  // Windows beyond the ninth are left out: 12 configured windows give a count of 9.
  const auto count = std::min<std::size_t>(node->memory.size(), sim::kConfigMemoryWindows);
  b[0] = std::uint8_t(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Bases and lengths are two separate arrays: the second window has its base at offset 6 and
    // its length at offset 42.
    put32(b + sim::kConfigMemoryBaseAt + 4 * i, node->memory[i].base);
    put32(b + sim::kConfigMemoryLengthAt + 4 * i, node->memory[i].size);
  }
  tell({.service = "CM_Get_Alloc_Log_Conf", .argument = dnDevNode, .result = 0});
  return 0;
}

void WRP_CDECL CallCardServices(ServiceRegisters* regs) {
  sim::Host* h = host_called("CardServices");
  if (!h) {
    // The failure goes back in the registers, code in Eax and carry set, since the function itself
    // returns nothing.
    regs->Eax = sim::kCsNoSocketServices;
    regs->Carry = 1;
    return;
  }
  // The service answers in the same registers it was asked with, so the request is copied first
  // for the observers to see both.
  const ServiceRegisters in = *regs;
  h->socket_services.card_services(*regs);
  tell({.service = "CardServices", .in = &in, .out = regs});
}

void WRP_CDECL CallSocketServices(u32 entry, ServiceRegisters* regs) {
  sim::Host* h = host_called("SocketServices");
  // Unlike Card Services, this call has no failure answer for a missing host: it prints the entry
  // address and ends the program.
  if (!h) {
    std::fprintf(stderr, "sim: Socket Services called at %#x with no host installed\n", entry);
    std::abort();
  }
  const ServiceRegisters in = *regs;
  h->socket_services.socket_services(entry, *regs);
  tell({.service = "SocketServices", .argument = entry, .in = &in, .out = regs});
}

}  // extern "C"
