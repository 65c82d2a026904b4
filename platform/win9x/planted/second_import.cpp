// Planted fault: a call into a second module (the kernel), which the port layer's loader of a
// miniport does not resolve.
extern "C" __attribute__((stdcall)) void KeBugCheck(unsigned code);
extern "C" void PlantedSecondImport() { KeBugCheck(0); }
