// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/device.h"

u8 SendPacketCommand(AdapterExtension*, SCSI_REQUEST_BLOCK*) { return SRB_STATUS_ERROR; }
u32 IssueInternalPacket(AdapterExtension*, u16) { return 0; }
