// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

u8 EmulateDiskCommand(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return SRB_STATUS_BAD_FUNCTION; }
bool MediaStatusCheck(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return false; }
u8 DiskReadWrite(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return SRB_STATUS_ERROR; }
u8 DiskVerify(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return SRB_STATUS_ERROR; }
