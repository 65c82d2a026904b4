// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "device/taskfile.h"

u8 ReadTaskFile(AdapterExtension*, u32) { return 0xFF; }
void WriteTaskFile(AdapterExtension*, u32, u8) {}
u8 ReadAltStatus(AdapterExtension*) { return 0xFF; }
void WriteDeviceControl(AdapterExtension*, u8) {}
u8 ReadCardControl(AdapterExtension*) { return 0; }
void WriteCardControl(AdapterExtension*, u8) {}
u16* DataPort16(AdapterExtension*) { return nullptr; }
u32* DataPort32(AdapterExtension*) { return nullptr; }
bool HasPacketSignature(AdapterExtension*) { return false; }
u8 IdleDeviceControl(const AdapterExtension*) { return kDevCtlInt; }
void BeginBurst(AdapterExtension*, BurstKind) {}
void EndBurst(AdapterExtension*, BurstKind) {}
void CardIdle(AdapterExtension*) {}
void ReleaseCard(AdapterExtension*) {}
void BeginTrial(AdapterExtension*, BurstKind) {}
void EndTrial(AdapterExtension*) {}
bool PowerUpCard(AdapterExtension*) { return false; }
bool ReviveCard(AdapterExtension*) { return false; }
u8 WaitNotBusy(AdapterExtension*, StatusPort) { return 0xFF; }
bool WaitForDrq(AdapterExtension*) { return false; }
u32 DrainData(AdapterExtension*) { return 0; }
void ResetDevice(AdapterExtension*, u32) {}
bool ResetChannel(AdapterExtension*) { return false; }
void PulseReset(AdapterExtension*) {}
