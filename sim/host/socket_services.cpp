// Card Services and Socket Services: adapters, windows and the register calls.
#include "sim/host/socket_services.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {
std::uint8_t ah(const ServiceRegisters& r) { return std::uint8_t(r.Eax >> 8); }
std::uint8_t al(const ServiceRegisters& r) { return std::uint8_t(r.Eax); }
std::uint8_t bh(const ServiceRegisters& r) { return std::uint8_t(r.Ebx >> 8); }
std::uint8_t bl(const ServiceRegisters& r) { return std::uint8_t(r.Ebx); }
std::uint8_t dh(const ServiceRegisters& r) { return std::uint8_t(r.Edx >> 8); }
std::uint8_t dl(const ServiceRegisters& r) { return std::uint8_t(r.Edx); }
void set_ah(ServiceRegisters& r, std::uint8_t v) { r.Eax = (r.Eax & 0xFFFF00FFu) | std::uint32_t(v) << 8; }

void answer(ServiceRegisters& r, std::uint8_t status) {
  set_ah(r, status);
  r.Carry = status != kSsSuccess;
}

template <typename T>
T read_caller(std::uint32_t address) {
  T v{};
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), sizeof v);
  return v;
}
}  // namespace

SocketWindowConfig* SocketServices::window(std::size_t adapter, std::size_t index) {
  if (adapter >= config.adapters.size() || index >= config.adapters[adapter].windows.size()) return nullptr;
  return &config.adapters[adapter].windows[index];
}

std::optional<std::uint8_t> SocketServices::speed_at(std::uint32_t physical) const {
  for (const auto& a : config.adapters)
    for (const auto& w : a.windows)
      if ((w.state & 0x03) && physical >= w.base && physical - w.base < w.size) return w.speed;
  return std::nullopt;
}

void SocketServices::card_services(ServiceRegisters& r) {
  calls.push_back({al(r), r});
  if (al(r) != kCardServicesReturnSSEntry) {
    r.Eax = kCsUnsupportedFunction;
    r.Carry = 1;
    return;
  }
  // ReturnSSEntry: no client handle (DX = 0) and no pointer (ESI = 0); CX = 2, the length of the
  // 32-bit argument at EBX, which selects the entry.
  if ((r.Edx & 0xFFFF) != 0) {
    r.Eax = kCsBadHandle;
    r.Carry = 1;
    return;
  }
  if (r.Esi != 0) {
    r.Eax = kCsBadArgs;
    r.Carry = 1;
    return;
  }
  if ((r.Ecx & 0xFFFF) != 2 || r.Ebx == 0 || read_caller<std::uint32_t>(r.Ebx) != 3) {
    r.Eax = kCsBadArgLength;
    r.Carry = 1;
    return;
  }
  if (!config.present) {
    r.Eax = kCsNoSocketServices;
    r.Carry = 1;
    return;
  }
  r.Eax = 0;
  r.Esi = config.entry_point;
  r.Carry = 0;
}

void SocketServices::socket_services(std::uint32_t entry, ServiceRegisters& r) {
  if (entry == 0 || entry != config.entry_point || !config.present) {
    std::fprintf(stderr, "sim: Socket Services called at %#x, where no entry point lies\n", entry);
    std::abort();
  }
  calls.push_back({ah(r), r});
  const std::uint8_t adapter = al(r);
  const SocketAdapterConfig* a = adapter < config.adapters.size() ? &config.adapters[adapter] : nullptr;
  switch (ah(r)) {
    case kSocketGetSSInfo:
      if (!a || a->ss_info_fails) return answer(r, kSsBadAdapter);
      r.Ebx = 0x0210;  // compliance level 2.10
      r.Ecx = (static_cast<std::uint32_t>(config.adapters.size()) << 8) & 0xFF00;  // CH adapters, CL first 0
      return answer(r, kSsSuccess);
    case kSocketInquireAdapter: {
      if (!a || a->inquire_fails) return answer(r, kSsBadAdapter);
      // EDI points at the caller's buffer, whose first word gives its length.
      if (r.Edi == 0 || read_caller<std::uint16_t>(r.Edi) != kAdapterInfoBytes) return answer(r, kSsBadSize);
      std::uint8_t sockets = 0;
      for (const auto& w : a->windows) sockets = std::max<std::uint8_t>(sockets, std::uint8_t(w.socket + 1));
      const std::uint8_t windows = a->reported_windows.value_or(std::uint8_t(a->windows.size()));
      r.Ebx = (r.Ebx & 0xFFFF0000u) | std::uint32_t(windows) << 8 | sockets;
      r.Ecx &= 0xFFFF0000u;  // no EDCs
      return answer(r, kSsSuccess);
    }
    case kSocketGetWindow:
      return get_window(r);
    case kSocketSetWindow:
      return set_window(r);
    default:
      return answer(r, kSsBadFunction);
  }
}

// GetWindow: AL adapter, BH window. Answers BL socket (| 0x10 when EDI holds the full base),
// ECX size, DH state, DL speed, EDI base; AL and BH as given.
void SocketServices::get_window(ServiceRegisters& r) {
  const std::uint8_t adapter = al(r);
  if (adapter >= config.adapters.size()) return answer(r, kSsBadAdapter);
  SocketWindowConfig* w = window(adapter, bh(r));
  if (!w) return answer(r, kSsBadWindow);
  if (w->get_window_fails) return answer(r, *w->get_window_fails);
  const std::uint8_t attributes = std::uint8_t((w->socket & 0x0F) | (w->base_as_address ? kWindowBaseIsAddress : 0));
  r.Ebx = (r.Ebx & 0xFFFFFF00u) | attributes;
  r.Ecx = w->size;
  r.Edx = (r.Edx & 0xFFFF0000u) | std::uint32_t(w->state) << 8 | w->speed;
  r.Edi = w->base_as_address ? w->base : (w->base / kWindowPageBytes) & 0xFFFF;
  answer(r, kSsSuccess);
}

// SetWindow: the registers of GetWindow with the wanted settings. Everything they say is taken,
// so a caller that hands back other registers than GetWindow gave moves or resizes the window.
void SocketServices::set_window(ServiceRegisters& r) {
  const std::uint8_t adapter = al(r);
  if (adapter >= config.adapters.size()) return answer(r, kSsBadAdapter);
  SocketWindowConfig* w = window(adapter, bh(r));
  if (!w) return answer(r, kSsBadWindow);
  if (w->set_window_fails) return answer(r, *w->set_window_fails);
  const std::uint8_t speed = dl(r);
  if (!w->accepted_speeds.empty() &&
      std::find(w->accepted_speeds.begin(), w->accepted_speeds.end(), speed) == w->accepted_speeds.end())
    return answer(r, kSsBadSpeed);
  w->socket = bl(r) & 0x0F;
  w->base_as_address = (bl(r) & kWindowBaseIsAddress) != 0;
  w->base = w->base_as_address ? r.Edi : (r.Edi & 0xFFFF) * kWindowPageBytes;
  w->size = r.Ecx;
  w->state = dh(r);
  w->speed = speed;
  answer(r, kSsSuccess);
  if (window_changed) window_changed(adapter, bh(r));
}

}  // namespace sim
