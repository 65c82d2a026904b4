// The tool's trace: a controller's data port is named after the register its index port selected
// when the access happened; a whole CD read is short enough to read, names every trial and shows
// the packets whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sim/controllers/exca.h"
#include "sim/platform/platform.h"
#include "support/cd_rig.h"
#include "tools/wrpsim/bus_text.cpp"  // the tool has no library of its own
#include "tools/wrpsim/stream_file.cpp"
#include "tools/wrpsim/trace_writer.cpp"

namespace {

std::string TracePath(const char* name) {
  return testing::TempDir() + name + std::to_string(::getpid()) + ".txt";
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TraceWriter, DataPortAccessesNameTheIndexSelectedAtTheTime) {
  sim::Platform platform;
  sim::Pcic82365 pcic;
  pcic.attach(platform.io);
  const std::string path = TracePath("trace_writer_test_");
  {
    wrpsim::TraceWriter trace(path, platform);
    platform.io.write(0x3E0, 1, 0x00);
    platform.io.read(0x3E1, 1);
    platform.io.write(0x3E0, 1, 0x46);  // socket 1's I/O control
    platform.io.write(0x3E1, 1, 0x00);
    platform.io.write(0x3E0, 2, 0x1306);  // index and data in one 16-bit write
    platform.io.read(0x3E1, 1);
  }
  const std::string t = Contents(path);
  const size_t first = t.find("pcic.data[0x00]");
  const size_t second = t.find("pcic.data[0x46]");
  const size_t third = t.find("pcic.data[0x06]");
  EXPECT_NE(first, std::string::npos) << t;
  EXPECT_NE(second, std::string::npos) << t;
  EXPECT_NE(third, std::string::npos) << t;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// The default tuned PC reading a 16 MB disc in 64 KB requests, as the tool's job does.
TEST(TraceWriter, A16MegabyteReadIsShortAndNamesEveryTrial) {
  const std::string path = TracePath("trace_writer_cd_");
  // The writer goes before the machine it watches: declared after it, made while it loads the driver.
  std::optional<test::CdRig> rig;
  std::optional<wrpsim::TraceWriter> trace;
  test::CdRigConfig config;
  config.tuned = sim::TunedPcOptions{};
  config.blocks = 8192;
  config.before_load = [&](sim::Machine& m) { trace.emplace(path, m.platform); };
  rig.emplace(config);
  ASSERT_TRUE(rig->found());
  for (u32 lba = 0; lba < config.blocks; lba += 32) {
    auto r = rig->run(test::Read10(lba, 32), sim::DataDirection::In, 32 * 2048);
    ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS) << lba;
  }
  trace.reset();
  const std::string t = Contents(path);
  EXPECT_LT(t.size(), 2u << 20);
  for (const char* trial : {"Time32", "Time16", "IO", "IONoWait", "Sp08h", "SpVdm", "Sp04h", "SpDir", "SpOrg", "MtMM"})
    EXPECT_NE(t.find(fmt::format("---- trial {}: ", trial)), std::string::npos) << trial;
  for (const char* expected : {
           "==== discovery (HwFindAdapter) ====",
           "==== request READ(10) LBA 8160 x 32, CDB 28 00 00 00 1f e0 00 00 20 00, 65536 bytes in ====",
           "W Data                 packet 28 00 00 00 1f e0 00 00 20 00 00 00  READ(10)",
           "==== end of READ(10): SUCCESS (0x01) after",
           "R window+0x0           0xaa5555aa x 64000 (32-bit, 2000 passes over 128 bytes)",
           "R AltStatus            0x58  DRDY DSC DRQ",
           "W Command              0xa0  PACKET",
           "BeginBurst: 16-bit port",
           "INTRQ rises",
           "| Socket Services SetWindow adapter 0 window 0 speed 0x52 -> ok",
           "| registry  QueryValue [0x1000] \"Flags\" -> not found (2)",
           "| registry  SetValue [0x1000] \"Mode\" = string \"direct MMIO NS\"",
       })
    EXPECT_NE(t.find(expected), std::string::npos) << expected;
  std::remove(path.c_str());
}

}  // namespace
