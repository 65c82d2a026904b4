// Planted fault: a call to a routine nothing defines. Declared weak, the link goes through and
// the image keeps the symbol undefined (its calls land at address 0).
extern "C" void PlantedMissingRoutine() __attribute__((weak));
extern "C" void PlantedUndefinedSymbol() { PlantedMissingRoutine(); }
