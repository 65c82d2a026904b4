// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "miniport/miniport.h"

u32 ScanOption(char*, const char*, u32, u8) { return 0; }
