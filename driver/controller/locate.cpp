// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "controller/controller.h"

bool BuildControllerTable(ControllerTable*, u32, u32) { return false; }
u32 FindNthClassDevice(const char*, char*, u32) { return kWalkExhausted; }
u32 FindClassKey(u32, const char*, char*, u32, u32*, char*) { return kWalkExhausted; }
u32 FindControllerBase(const char*, u32*, u32) { return 0; }
bool FindCardSocket(const ControllerTable*, u32, u8*, u8*) { return false; }
u8 LocateController(AdapterExtension*, u32) { return kControllerRefused; }
