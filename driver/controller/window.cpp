// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "controller/controller.h"

u32 LocateMemoryWindow(AdapterExtension*) { return 0; }
u8 SetWindowSpeed(AdapterExtension*, u8) { return 0xFF; }
