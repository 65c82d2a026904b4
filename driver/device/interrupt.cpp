// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

BOOLEAN WRP_STDCALL CardInterrupt(void*) { return kFalse; }
void WRP_STDCALL CardPollTimer(void*) {}
