// The driver the test program runs. CTest registers the end-to-end suites twice: as they are (the
// driver's sources built into the program) and with WRP_DRIVER_IMAGE naming the shipped image,
// which every machine the program builds then loads and runs on the emulated processor.
#include <cstdlib>

#include "sim/machine/machine.h"

namespace {
const bool kImageChosen = [] {
  if (const char* file = std::getenv("WRP_DRIVER_IMAGE")) sim::set_default_driver_file(file);
  return true;
}();
}  // namespace
