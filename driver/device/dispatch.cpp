// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

BOOLEAN WRP_STDCALL CardStartIo(void*, SCSI_REQUEST_BLOCK*) { return kTrue; }
BOOLEAN WRP_STDCALL CardResetBus(void*, u32) { return kTrue; }
bool BuildTransferList(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return false; }
void ExtendHostTimeout(AdapterExtension*, SCSI_REQUEST_BLOCK*) {}
u32 HostTransferLength(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return 0; }
