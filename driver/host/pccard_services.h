// PC Card services that the driver calls directly: Card Services (the PCCARD virtual device,
// service 1) for the Socket Services entry point, and Socket Services through that entry point.
//
// Both are register calls on the real host: function in AH, adapter in AL, results in registers,
// carry set on failure. Two thin stubs load a register image, make the call and store the
// registers back; the named calls below keep the register conventions to this header, so the
// driver speaks of adapters, windows, states, bases and speeds.
#pragma once

#include "host/types.h"

// The registers a Socket Services or Card Services call is made with and returns.
struct ServiceRegisters {
  u32 Eax;
  u32 Ebx;
  u32 Ecx;
  u32 Edx;
  u32 Esi;
  u32 Edi;
  u32 Carry;  // 1 when the call returned with the carry flag set
};
static_assert(sizeof(ServiceRegisters) == 28, "seven 32-bit words");

extern "C" {
// Card Services (PCCARD device 0x097C, service 1) with the registers in regs; regs receives the
// registers as the service returned them.
void WRP_CDECL CallCardServices(ServiceRegisters* regs);
// A Socket Services call through the entry point that Card Services returned.
void WRP_CDECL CallSocketServices(u32 entry, ServiceRegisters* regs);
}

constexpr u8 kCardServicesReturnSSEntry = 0x23;
constexpr u8 kSocketGetSSInfo = 0x83;
constexpr u8 kSocketInquireAdapter = 0x84;
constexpr u8 kSocketGetWindow = 0x88;
constexpr u8 kSocketSetWindow = 0x89;

constexpr u8 kSocketSuccess = 0x00;
// GetWindow state byte: the window counts as in use when either low bit is set.
constexpr u8 kWindowStateInUse = 0x03;
// GetWindow BL: set, EDI holds the window's full base address; clear, DI holds it in 4 KB pages.
constexpr u8 kWindowBaseIsAddress = 0x10;
constexpr u32 kWindowPageBytes = 4096;

constexpr u32 kAdapterInfoBytes = 14;

namespace pccard_detail {
inline u8 Byte0(u32 r) { return static_cast<u8>(r); }
inline u8 Byte1(u32 r) { return static_cast<u8>(r >> 8); }
inline u32 WithByte0(u32 r, u8 v) { return (r & 0xFFFFFF00u) | v; }
inline u32 WithByte1(u32 r, u8 v) { return (r & 0xFFFF00FFu) | (static_cast<u32>(v) << 8); }
inline u32 Address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
}  // namespace pccard_detail

// ---- Card Services ----

// ReturnSSEntry: true with *entry set when the call returned with carry clear. An entry point of 0
// is returned as it came; the caller judges it.
inline bool ReturnSocketServicesEntry(u32* entry) {
  u32 argument = 3;
  ServiceRegisters r = {};
  r.Eax = kCardServicesReturnSSEntry;
  r.Ebx = pccard_detail::Address(&argument);
  r.Ecx = 2;  // argument length
  r.Edx = 0;
  r.Esi = 0;
  CallCardServices(&r);
  if (r.Carry) return false;
  *entry = r.Esi;
  return true;
}

// ---- Socket Services ----

// GetSSInfo: true while the adapter exists (carry clear).
inline bool GetSocketServicesInfo(u32 entry, u8 adapter) {
  ServiceRegisters r = {};
  r.Eax = static_cast<u32>(kSocketGetSSInfo) << 8 | adapter;
  CallSocketServices(entry, &r);
  return r.Carry == 0;
}

// InquireAdapter: true (carry clear) with the adapter's window count in *windows.
inline bool InquireSocketAdapter(u32 entry, u8 adapter, u8* windows) {
  alignas(4) u8 info[kAdapterInfoBytes] = {};
  info[0] = static_cast<u8>(kAdapterInfoBytes);  // first word: the buffer's length
  ServiceRegisters r = {};
  r.Eax = static_cast<u32>(kSocketInquireAdapter) << 8 | adapter;
  r.Edi = pccard_detail::Address(info);
  CallSocketServices(entry, &r);
  if (r.Carry) return false;
  *windows = pccard_detail::Byte1(r.Ebx);  // BH
  return true;
}

// One window as GetWindow returned it. The whole register image is kept so that SetWindow can hand
// every register back exactly as it came, changing only the speed.
struct SocketWindow {
  ServiceRegisters Registers;
};

inline void GetSocketWindow(u32 entry, u8 adapter, u8 window, SocketWindow* w) {
  ServiceRegisters& r = w->Registers;
  r = ServiceRegisters{};
  r.Eax = static_cast<u32>(kSocketGetWindow) << 8 | adapter;
  r.Ebx = static_cast<u32>(window) << 8;  // BH
  CallSocketServices(entry, &r);
}

inline bool SocketCallFailed(const SocketWindow& w) { return w.Registers.Carry != 0; }
inline u8 SocketCallStatus(const SocketWindow& w) { return pccard_detail::Byte1(w.Registers.Eax); }  // AH
inline u8 WindowState(const SocketWindow& w) { return pccard_detail::Byte1(w.Registers.Edx); }       // DH
inline u8 WindowSpeed(const SocketWindow& w) { return pccard_detail::Byte0(w.Registers.Edx); }       // DL
inline u8 WindowAttributes(const SocketWindow& w) { return pccard_detail::Byte0(w.Registers.Ebx); }  // BL
inline u16 WindowBasePages(const SocketWindow& w) { return static_cast<u16>(w.Registers.Edi); }      // DI
inline u32 WindowBaseAddress(const SocketWindow& w) { return w.Registers.Edi; }                      // EDI

// SetWindow with the registers of w (as GetWindow returned them) but DL := speed. Returns the
// status in AH; w then holds the registers SetWindow returned.
inline u8 SetSocketWindowSpeed(u32 entry, SocketWindow* w, u8 speed) {
  ServiceRegisters& r = w->Registers;
  r.Eax = pccard_detail::WithByte1(r.Eax, kSocketSetWindow);
  r.Edx = pccard_detail::WithByte0(r.Edx, speed);
  r.Carry = 0;
  CallSocketServices(entry, &r);
  return pccard_detail::Byte1(r.Eax);
}
