// The tool's VCD timeline, read back by an independent reader (Debian's sigrok-cli): the wires are
// there by name, every trial of discovery shows once, and INTRQ rises after a READ(10) packet
// while that request is in progress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/cd_rig.h"
#include "tools/wrpsim/bus_text.cpp"  // the tool has no library of its own
#include "tools/wrpsim/stream_file.cpp"
#include "tools/wrpsim/timeline_writer.cpp"

namespace {

struct Dump {
  std::vector<std::string> names;  // in declaration order
  // Changes in time order: time, name, new bit.
  struct Change {
    std::uint64_t time;
    std::string name;
    char bit;
  };
  std::vector<Change> changes;
};

// Parses sigrok's own VCD output: one-bit wires, "#t 1! 0\"" lines.
Dump ParseSigrokVcd(const std::string& text) {
  Dump d;
  std::map<std::string, std::string> by_id;
  std::istringstream in(text);
  std::string line;
  bool body = false;
  std::uint64_t now = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    if (!body) {
      std::vector<std::string> parts;
      while (words >> w) parts.push_back(w);
      if (parts.size() >= 5 && parts[0] == "$var") {
        by_id[parts[3]] = parts[4];
        d.names.push_back(parts[4]);
      }
      if (!parts.empty() && parts[0] == "$enddefinitions") body = true;
      continue;
    }
    while (words >> w) {
      if (w[0] == '#') {
        now = std::stoull(w.substr(1));
      } else if (auto it = by_id.find(w.substr(1)); it != by_id.end()) {
        d.changes.push_back({now, it->second, w[0]});
      }
    }
  }
  return d;
}

TEST(TimelineWriter, SigrokReadsItAndIntrqRisesAfterTheRead10Packet) {
  const std::string path = testing::TempDir() + "timeline_" + std::to_string(::getpid()) + ".vcd";
  const std::string back = path + ".sigrok.vcd";
  // The writer goes before the machine it watches: declared after it, made while it loads the driver.
  std::optional<test::CdRig> rig;
  std::optional<wrpsim::TimelineWriter> timeline;
  test::CdRigConfig config;
  config.tuned = sim::TunedPcOptions{};
  config.before_load = [&](sim::Machine& m) { timeline.emplace(path, m.platform); };
  rig.emplace(config);
  ASSERT_TRUE(rig->found());
  ASSERT_EQ(rig->run({0x12, 0, 0, 0, 36, 0}, sim::DataDirection::In, 36)->status(), SRB_STATUS_SUCCESS);
  ASSERT_EQ(rig->run(test::Read10(4, 2), sim::DataDirection::In, 2 * 2048)->status(), SRB_STATUS_SUCCESS);
  timeline.reset();

  // Only the leading wires: the reader handles a few dozen channels; idle stretches are shortened
  // so that seconds of virtual time do not become billions of samples (the order is kept).
  const test::ProgramResult r = test::RunProgram(
      "sigrok-cli", {"-I", fmt::format("vcd:numchannels={}:compress=20", wrpsim::TimelineWriter::kLeadingWires), "-i",
                     path, "-O", "vcd", "-o", back});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(back);
  std::stringstream text;
  text << in.rdbuf();
  const Dump d = ParseSigrokVcd(text.str());

  const std::vector<std::string> names = {
      "INTRQ", "isr", "BSY", "DRDY", "DRQ", "ERR", "burst", "packet", "data_write", "discovery", "trial", "request",
      "request_op[7]", "request_op[6]", "request_op[5]", "request_op[4]", "request_op[3]", "request_op[2]",
      "request_op[1]", "request_op[0]", "Time32", "Time16", "IO", "IONoWait", "IOCirrus", "Sp08h", "SpVdm", "Sp04h",
      "SpDir", "SpOrg", "MtMM"};
  EXPECT_EQ(d.names, names);

  std::map<std::string, char> level;
  std::map<std::string, int> rises;
  auto opcode = [&] {
    int op = 0;
    for (int b = 7; b >= 0; --b) op = op << 1 | (level[fmt::format("request_op[{}]", b)] == '1');
    return op;
  };
  bool packet_sent = false, intrq_after_packet = false;
  for (const Dump::Change& c : d.changes) {
    if (c.bit == '1' && level[c.name] != '1') ++rises[c.name];
    level[c.name] = c.bit;
    const bool in_read10 = level["request"] == '1' && opcode() == 0x28;
    if (c.name == "packet" && c.bit == '1' && in_read10) packet_sent = true;
    if (c.name == "INTRQ" && c.bit == '1' && in_read10 && packet_sent) intrq_after_packet = true;
    if (c.name == "request" && c.bit == '0') packet_sent = false;
  }
  EXPECT_TRUE(intrq_after_packet);
  for (const char* trial : {"Time32", "Time16", "IO", "IONoWait", "Sp08h", "SpVdm", "Sp04h", "SpDir", "SpOrg", "MtMM"})
    EXPECT_EQ(rises[trial], 1) << trial;
  EXPECT_EQ(rises["IOCirrus"], 0);  // a plain 82365 has no timing registers
  EXPECT_EQ(rises["request"], 2);
  std::remove(path.c_str());
  std::remove(back.c_str());
}

}  // namespace
