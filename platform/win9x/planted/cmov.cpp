// Planted fault: compiled for a Pentium Pro, the compiler turns this choice into a CMOV.
extern "C" int PlantedConditionalMove(int a, int b) { return a > b ? a : b; }
