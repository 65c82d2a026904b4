// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

u8 TranslateCdb(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return 0; }
s32 ShrinkModeHeader(AdapterExtension*, SCSI_REQUEST_BLOCK*, u8*, u32) { return 0; }
