// Which driver the test program runs (support/driver_under_test.cpp).
#pragma once

#include "sim/machine/machine.h"

namespace test {

// True when the machines of this program run the shipped image on the emulated processor.
inline bool RunsImage() { return !sim::default_driver_file().empty(); }

}  // namespace test

// For a test that reaches past the port layer into the driver (a request put into the record by
// hand, a native routine's address): it says nothing about the image, so it runs on the native
// build only.
#define WRP_NATIVE_ONLY(why)                      \
  do {                                            \
    if (test::RunsImage()) GTEST_SKIP() << (why); \
  } while (0)
