// Placeholder for the host's virtual-device services until they are modelled: every call fails.
#include "driver/host/host_services.h"

extern "C" {
// Fixed answers that leave the output arguments untouched: opening, creating, querying and setting
// return 2, and enumeration ends at its first call. Closing a key returns 0, and the system time
// stays at 0.
u32 WRP_CDECL _MapPhysToLinear(u32, u32, u32) { return kMapFailed; }
u32 WRP_CDECL _RegOpenKey(u32, const char*, u32*) { return 2; }
u32 WRP_CDECL _RegCreateKey(u32, const char*, u32*) { return 2; }
u32 WRP_CDECL _RegCloseKey(u32) { return 0; }
u32 WRP_CDECL _RegEnumKey(u32, u32, char*, u32) { return ERROR_NO_MORE_ITEMS; }
u32 WRP_CDECL _RegQueryValueEx(u32, const char*, u32*, u32*, u8*, u32*) { return 2; }
u32 WRP_CDECL _RegSetValueEx(u32, const char*, u32, u32, const u8*, u32) { return 2; }
u32 Get_System_Time(void) { return 0; }
u32 WRP_CDECL CM_Get_Alloc_Log_Conf(void*, u32, u32) { return 1; }
}
