// Services of the host's virtual-device layer that the driver calls directly: the VMM's registry,
// time and mapping services and the configuration manager. On the real host each is a small stub
// that issues the service-call trap; the register conventions of those services stay behind these
// declarations.
#pragma once

#include "host/types.h"

constexpr u32 HKEY_LOCAL_MACHINE = 0x80000002;
constexpr u32 HKEY_DYN_DATA = 0x80000006;

constexpr u32 REG_SZ = 1;
constexpr u32 REG_BINARY = 3;
constexpr u32 REG_DWORD = 4;

constexpr u32 ERROR_SUCCESS = 0;
constexpr u32 ERROR_NO_MORE_ITEMS = 259;

constexpr u32 kMapFailed = 0xFFFFFFFF;

// Size of the configuration record that CM_Get_Alloc_Log_Conf fills.
constexpr u32 kConfigBufferSize = 216;

extern "C" {
// VMM (device 0x0001). C-callable services: arguments on the stack, caller cleans up.
u32 WRP_CDECL _MapPhysToLinear(u32 PhysAddr, u32 nBytes, u32 flags);
u32 WRP_CDECL _RegOpenKey(u32 hKey, const char* lpszSubKey, u32* phkResult);
u32 WRP_CDECL _RegCreateKey(u32 hKey, const char* lpszSubKey, u32* phkResult);
u32 WRP_CDECL _RegCloseKey(u32 hKey);
u32 WRP_CDECL _RegEnumKey(u32 hKey, u32 iSubKey, char* lpszName, u32 cchName);
u32 WRP_CDECL _RegQueryValueEx(u32 hKey, const char* lpszValueName, u32* lpdwReserved, u32* lpdwType,
                               u8* lpbData, u32* lpcbData);
u32 WRP_CDECL _RegSetValueEx(u32 hKey, const char* lpszValueName, u32 dwReserved, u32 fdwType, const u8* lpbData,
                             u32 cbData);
// A register call on the real host (EAX = milliseconds since the host started).
u32 Get_System_Time(void);

// Configuration manager (device 0x0033).
u32 WRP_CDECL CM_Get_Alloc_Log_Conf(void* pccBuffer, u32 dnDevNode, u32 ulFlags);
}
