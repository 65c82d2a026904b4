// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "tuning/tuning.h"

u8 SelectTransferMode(AdapterExtension*, u32, u32, u32) { return 1; }
u32 TimePio32(AdapterExtension*) { return kTrialFailed; }
u32 TimePio16(AdapterExtension*) { return kTrialFailed; }
u32 TimeTransfer(AdapterExtension*, u8) { return kTrialFailed; }
bool PatternIntact(const u32*, u32) { return false; }
u32 ReadSystemTime() { return 0; }
