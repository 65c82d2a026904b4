// What a driver call with no simulated machine under it gets.
#include "sim/platform/install_guard.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void none_installed(const char* what) {
  std::fprintf(stderr, "sim: no %s installed\n", what);
  std::abort();
}

}  // namespace sim
