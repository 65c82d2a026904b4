// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "miniport/miniport.h"

extern "C" u32 WRP_STDCALL DriverEntry(void*, void*) { return 0; }
BOOLEAN WRP_STDCALL CardInitialize(void*) { return kTrue; }
BOOLEAN WRP_STDCALL CardAdapterState(void*, void*, BOOLEAN) { return kTrue; }
