// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

bool DetectDevice(AdapterExtension*) { return false; }
bool ReadIdentify(AdapterExtension*, u32, u8) { return false; }
bool InitDiskGeometry(AdapterExtension*, u32) { return false; }
void ProbeMultipleBlock(AdapterExtension*, u32) {}
