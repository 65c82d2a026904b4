// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "miniport/miniport.h"

u8 ForcedGeometry = 0;
u32 WRP_STDCALL CardFindAdapter(void*, void*, void*, char*, PORT_CONFIGURATION_INFORMATION*, BOOLEAN*) { return SP_RETURN_NOT_FOUND; }
