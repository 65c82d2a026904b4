// The driver the test program runs. CTest registers the end-to-end suites twice: as they are (the
// driver's sources built into the program) and with WRP_DRIVER_IMAGE naming the shipped image,
// which every machine the program builds then loads and runs on the emulated processor; with
// WRP_UNPATCHED_SERVICE_CALLS=1 as well, the image's host service calls trap every time instead of
// being patched on their first execution.
#include <cstdlib>
#include <string>

#include "sim/machine/machine.h"

namespace {
const bool kImageChosen = [] {
  if (const char* file = std::getenv("WRP_DRIVER_IMAGE")) sim::set_default_driver_file(file);
  if (const char* unpatched = std::getenv("WRP_UNPATCHED_SERVICE_CALLS"))
    sim::set_default_patch_service_calls(std::string(unpatched) != "1");
  return true;
}();
}  // namespace
