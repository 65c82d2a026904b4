// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "controller/controller.h"

u8 ReadIndexed(u16, u8) { return 0xFF; }
u8 IsCirrusController(const ControllerEntry&) { return 0; }
u32 ReadTiming(const ControllerEntry&, u8) { return 0; }
u32 ExchangeTiming(const ControllerEntry&, u8, u32) { return 0; }
u8 ClearMemoryWait(const ControllerEntry&, u8, u8*) { return kControllerRefused; }
void RestoreMemoryWait(const ControllerEntry&, u8, u8) {}
u8 ClearIoWait(const ControllerEntry&, u8) { return 0; }
void RestoreIoWait(const ControllerEntry&, u8, u8) {}
