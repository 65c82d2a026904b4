// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "tuning/tuning.h"

void CopyFromWindow(AdapterExtension*, u32) {}
