// The tool's port-access trace: a controller's data port is named after the register its index
// port selected when the access happened, not the one selected when the trace is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sim/controllers/exca.h"
#include "sim/platform.h"
#include "tools/wrpsim/trace_writer.cpp"  // the tool has no library of its own

namespace {

TEST(TraceWriter, DataPortAccessesNameTheIndexSelectedAtTheTime) {
  sim::Platform platform;
  sim::Pcic82365 pcic;
  pcic.attach(platform.io);
  const std::string path = testing::TempDir() + "trace_writer_test_" + std::to_string(::getpid()) + ".txt";
  {
    wrpsim::TraceWriter trace(path, platform);
    platform.io.write(0x3E0, 1, 0x00);
    platform.io.read(0x3E1, 1);
    platform.io.write(0x3E0, 1, 0x46);  // socket 1's I/O control
    platform.io.write(0x3E1, 1, 0x00);
    platform.io.write(0x3E0, 2, 0x1306);  // index and data in one 16-bit write
    platform.io.read(0x3E1, 1);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  const size_t first = t.find("pcic.data[0x00]");
  const size_t second = t.find("pcic.data[0x46]");
  const size_t third = t.find("pcic.data[0x06]");
  EXPECT_NE(first, std::string::npos) << t;
  EXPECT_NE(second, std::string::npos) << t;
  EXPECT_NE(third, std::string::npos) << t;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

}  // namespace
