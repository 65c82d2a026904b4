// Planted fault: an object compiled with the compiler's identification string (-fident).
extern "C" int PlantedIdentified() { return 1; }
