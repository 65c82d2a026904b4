// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

u8 MapDeviceError(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return SRB_STATUS_ERROR; }
