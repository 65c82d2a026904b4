// The card's memory window: its physical base from the configuration manager, and the Socket
// Services adapter and window that map it, so that the window's access speed can be changed.
#include "controller/controller.h"
#include "host/host_services.h"
#include "host/pccard_services.h"

namespace {

// The port layer keeps its own record of the adapter just before the extension it hands us.
constexpr u32 kHostSignatureOffset = 122;  // u16 before the extension
constexpr u32 kHostDevNodeOffset = 116;    // u32 before the extension
constexpr u16 kHostSignature = 0x4442;

// The allocated configuration starts with a u16 count of memory windows, then their bases.
constexpr u32 kConfigFirstMemoryBase = 2;

u32 ReadLe32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

u32 WindowBase(const SocketWindow& w) {
  if (WindowAttributes(w) & kWindowBaseIsAddress) return WindowBaseAddress(w);
  return static_cast<u32>(WindowBasePages(w)) * kWindowPageBytes;
}

}  // namespace

u32 LocateMemoryWindow(AdapterExtension* ext) {
  const u8* host = reinterpret_cast<const u8*>(ext);
  const u8* signature = host - kHostSignatureOffset;
  if (static_cast<u16>(signature[0] | signature[1] << 8) != kHostSignature) return 0;
  const u32 devNode = ReadLe32(host - kHostDevNodeOffset);

  alignas(4) u8 config[kConfigBufferSize] = {};
  if (CM_Get_Alloc_Log_Conf(config, devNode, 0) != 0) return 0;
  const u32 base = ReadLe32(config + kConfigFirstMemoryBase);  // the window count is not examined

  u32 entry = 0;
  if (!ReturnSocketServicesEntry(&entry) || entry == 0) return base;

  // Every adapter is scanned until one does not answer; a failing GetWindow ends the whole scan.
  // An adapter that reports no windows is still asked for window 0 and the following ones: the
  // 8-bit window counter then comes round to the count after 256 windows.
  u8 adapter = 0;
  do {
    u8 windows = 0;
    if (!GetSocketServicesInfo(entry, adapter) || !InquireSocketAdapter(entry, adapter, &windows)) return base;
    u8 window = 0;
    do {
      SocketWindow w;
      GetSocketWindow(entry, adapter, window, &w);
      if (SocketCallFailed(w)) return base;
      if ((WindowState(w) & kWindowStateInUse) != 0 && WindowBase(w) == base) {
        ext->SocketServicesEntry = entry;
        ext->AdapterNumber = adapter;
        ext->WindowNumber = window;
        ext->OriginalWindowSpeed = WindowSpeed(w);
        return base;
      }
      ++window;
    } while (window != windows);
    ++adapter;
  } while (adapter != 0);
  return base;
}

u8 SetWindowSpeed(AdapterExtension* ext, u8 speedCode) {
  SocketWindow w;
  GetSocketWindow(ext->SocketServicesEntry, ext->AdapterNumber, ext->WindowNumber, &w);
  const u8 status = SocketCallStatus(w);  // the carry flag is not examined
  if (status != kSocketSuccess) return status;
  return SetSocketWindowSpeed(ext->SocketServicesEntry, &w, speedCode);
}
