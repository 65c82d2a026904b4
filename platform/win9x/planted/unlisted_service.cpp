// Planted fault: a port-driver service outside the driver's list of imports.
extern "C" __attribute__((stdcall)) void* ScsiPortGetUncachedExtension(void* extension, void* config, unsigned bytes);
extern "C" void* PlantedUnlistedService() { return ScsiPortGetUncachedExtension(nullptr, nullptr, 0); }
