// Planted fault: a zero-initialised static placed in .bss, which has no data in the file and is
// zero only if the loader fills it.
static volatile unsigned PlantedZeroFilled[4];
extern "C" unsigned PlantedReadZeroFilled() { return PlantedZeroFilled[1]; }
