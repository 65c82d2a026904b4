// Two cards in the two sockets of one controller: two adapters of the one driver, discovered one
// after the other and then served side by side, their requests, interrupts and timer calls
// interleaved in virtual time, an interrupt of one taken inside a routine of the other.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/machine/machine_description.h"
#include "support/clean_run.h"
#include "support/driver_under_test.h"

namespace {

using Bytes = std::vector<u8>;
using nlohmann::json;
constexpr std::size_t kCd = 0, kDisk = 1;  // the cards of machines/two-cards.json

json TwoCardsJson() {
  std::ifstream in(WRP_SOURCE_DIR "/machines/two-cards.json");
  return json::parse(in);
}

// Both sockets' register files of the machine's controller.
using Registers = std::array<std::array<u8, sim::exca::kRegisters>, 2>;
Registers Read(const sim::Machine& m) {
  Registers r{};
  for (unsigned s = 0; s < 2; ++s)
    for (unsigned i = 0; i < sim::exca::kRegisters; ++i) r[s][i] = m.controllers[0]->socket(s).reg(static_cast<u8>(i));
  return r;
}

Bytes Cdb10(u8 op, u32 lba, u16 count) {
  return {op, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
          static_cast<u8>(lba), 0, static_cast<u8>(count >> 8), static_cast<u8>(count), 0};
}
Bytes Stamped(u32 lba, u32 count, u32 size) {
  Bytes out(count * size);
  for (u32 i = 0; i < count; ++i) sim::stamp_block(lba + i, size, out.data() + i * size);
  return out;
}
Bytes Pattern(u32 lba, u32 count, u32 round) {
  Bytes out(count * 512);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(lba * 7 + i * 13 + round * 101 + (i >> 9));
  return out;
}

class TwoCards : public testing::Test {
 protected:
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::Machine::Guard> guard;
  std::vector<Registers> after_discovery;  // the controller as each discovery left it
  Registers before{};

  void TearDown() override {
    if (machine) test::ExpectCleanRun(*machine);
  }

  sim::Machine& Load(const json& description) {
    guard.reset();
    machine.reset();
    machine = sim::build_machine(sim::parse_machine_description(description, WRP_SOURCE_DIR "/machines"));
    guard = machine->install();
    before = Read(*machine);
    machine->port_driver.discovered = [this](sim::Adapter&) { after_discovery.push_back(Read(*machine)); };
    machine->load_driver();
    return *machine;
  }
  sim::Machine& Load(const std::string& cd_options, const std::string& disk_options) {
    json d = TwoCardsJson();
    d["cards"][kCd]["adapter"]["options"] = cd_options;
    d["cards"][kDisk]["adapter"]["options"] = disk_options;
    // A quick disc and a quicker disk: the CD-ROM's long data chunks overlap the disk's interrupts.
    d["cards"][kCd]["device"]["timing"] = json{{"access_us", 2000}, {"per_sector_us", 60}};
    d["cards"][kDisk]["device"]["timing"] = json{{"access_us", 300}, {"per_sector_us", 25}};
    return Load(d);
  }
  AdapterExtension& Ext(std::size_t i) { return *machine->adapter(i).extension_as<AdapterExtension>(); }

  std::unique_ptr<sim::Request> Submit(std::size_t adapter, Bytes cdb, sim::DataDirection dir = sim::DataDirection::None,
                                       u32 length = 0) {
    auto r = sim::Request::scsi(std::move(cdb), dir, length);
    machine->adapter(adapter).submit(*r);
    return r;
  }
  // Runs until every request has completed; each must have completed exactly once.
  void RunAll(const std::vector<sim::Request*>& requests) {
    for (sim::Request* r : requests) ASSERT_TRUE(machine->port_driver.run_until_complete(*r, 120 * sim::kSecond));
    for (sim::Request* r : requests) EXPECT_EQ(r->completions, 1u);
  }
  // What the class driver does first: TEST UNIT READY until the power-on unit attention is gone.
  void BringUp(std::size_t adapter) {
    for (int i = 0; i < 4; ++i) {
      auto r = Submit(adapter, {0, 0, 0, 0, 0, 0});
      RunAll({r.get()});
      if (r->status() == SRB_STATUS_SUCCESS) return;
    }
    ADD_FAILURE() << "adapter " << adapter << " never became ready";
  }
};

// The shipped machine and its variant with the cards swapped.
TEST_F(TwoCards, BothAreFoundAndEachTuningTouchesOnlyItsOwnSocket) {
  for (const char* file : {"two-cards.json", "two-cards-swapped.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(WRP_SOURCE_DIR "/machines/") + file);
    after_discovery.clear();
    sim::Machine& m = Load(json::parse(in));
    const bool swapped = std::string(file) != "two-cards.json";
    ASSERT_EQ(m.port_driver.adapter_count(), 2u);
    for (std::size_t a : {0, 1}) ASSERT_TRUE(m.adapter(a).found() && m.adapter(a).initialized) << "adapter " << a;
    EXPECT_EQ(Ext(0).PacketDevice[0], swapped ? 0 : 1);
    EXPECT_EQ(Ext(1).PacketDevice[0], swapped ? 1 : 0);
    EXPECT_EQ(Ext(0).CommandBlock, 0x320u);
    EXPECT_EQ(Ext(1).CommandBlock, 0x340u);
    // Each located the one controller, in its own socket.
    EXPECT_EQ(Ext(0).Controller.Base, 0x3E0u);
    EXPECT_EQ(Ext(1).Controller.Base, 0x3E0u);
    EXPECT_EQ(Ext(0).CardSocket, 0);
    EXPECT_EQ(Ext(1).CardSocket, 1);

    ASSERT_EQ(after_discovery.size(), 2u);
    // The first discovery changed socket 0 and left socket 1 as it was; the second the other way.
    EXPECT_NE(after_discovery[0][0], before[0]);
    EXPECT_EQ(after_discovery[0][1], before[1]);
    EXPECT_EQ(after_discovery[1][0], after_discovery[0][0]);
    EXPECT_NE(after_discovery[1][1], after_discovery[0][1]);
    // What each socket runs with follows its own adapter's choice: the I/O wait states are off
    // where that tuning kept the method, and the timing set is the one it found or chose.
    for (std::size_t a : {0, 1}) {
      const AdapterExtension& e = Ext(a);
      const auto& socket = m.controllers[0]->socket(e.CardSocket);
      SCOPED_TRACE(fmt::format("adapter {}: CheckList {:#x}, mode {}", a, e.CheckFlags, e.TransferMode));
      EXPECT_EQ((socket.reg(sim::exca::kIoControl) & 0x88) == 0, (e.CheckFlags & kCheckIoWait) != 0);
      if ((e.CheckFlags & kCheckCirrusTiming) && e.TransferMode == kModeMmio) {
        EXPECT_EQ(socket.timing(0), e.NormalCommandTiming);
      }
    }
    test::ExpectCleanRun(m);
  }
}

TEST_F(TwoCards, OneRegistryKeyHoldsWhatTheSecondDiscoveryWrote) {
  std::vector<std::vector<std::pair<std::string, sim::RegistryValue>>> key_after;
  json d = TwoCardsJson();
  sim::Machine* m = nullptr;
  machine = sim::build_machine(sim::parse_machine_description(d, WRP_SOURCE_DIR "/machines"));
  m = machine.get();
  guard = m->install();
  m->port_driver.discovered = [&](sim::Adapter&) {
    const sim::RegistryKey* key = m->host.registry.find(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718");
    ASSERT_NE(key, nullptr);
    key_after.push_back(key->values);
  };
  m->load_driver();
  ASSERT_EQ(key_after.size(), 2u);
  // The same values, by name and order, each time: the second discovery overwrote them all.
  ASSERT_EQ(key_after[0].size(), key_after[1].size());
  for (std::size_t i = 0; i < key_after[0].size(); ++i) EXPECT_EQ(key_after[0][i].first, key_after[1][i].first);
  EXPECT_NE(key_after[0], key_after[1]);  // a CD-ROM drive and a disk measure differently
  const sim::RegistryKey* key = m->host.registry.find(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718");
  EXPECT_EQ(key->values, key_after[1]);
  // "CheckList" is the second adapter's, and "PCIC" its controller table.
  const sim::RegistryValue* check = key->value("CheckList");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(*check, sim::RegistryValue::number(Ext(kDisk).CheckFlags));
}

// Every transfer mode on each card, as its tuning chose it or forced, the poll timer on one and
// interrupts on the other: CD-ROM reads and disk writes and reads in flight together, every byte
// checked, and the controller left as discovery tuned it.
TEST_F(TwoCards, RequestsSideBySideKeepEveryByte) {
  const struct {
    const char *cd, *disk;
  } cases[] = {{"", ""}, {"pio16", "pio32 noint"}, {"mmio noint", "pio16"}, {"pio32", "mmio"}, {"noint", "noint"}};
  unsigned preempted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("CD-ROM \"{}\", disk \"{}\"", c.cd, c.disk));
    after_discovery.clear();
    Load(c.cd, c.disk);
    ASSERT_TRUE(machine->adapter(kCd).found() && machine->adapter(kDisk).found());
    BringUp(kCd);
    BringUp(kDisk);
    const Registers tuned = Read(*machine);
    for (u32 round = 0; round < 6; ++round) {
      const u32 cd_lba = round * 37, cd_count = 1 + round * 5, disk_lba = 1000 + round * 29, disk_count = 1 + round * 6;
      auto write = Submit(kDisk, Cdb10(0x2A, disk_lba, static_cast<u16>(disk_count)), sim::DataDirection::Out, disk_count * 512);
      write->fill_data(Pattern(disk_lba, disk_count, round));
      auto cd = Submit(kCd, Cdb10(0x28, cd_lba, static_cast<u16>(cd_count)), sim::DataDirection::In, cd_count * 2048);
      auto back = Submit(kDisk, Cdb10(0x28, disk_lba, static_cast<u16>(disk_count)), sim::DataDirection::In, disk_count * 512);
      RunAll({write.get(), cd.get(), back.get()});
      EXPECT_EQ(write->status(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(cd->status(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(back->status(), SRB_STATUS_SUCCESS);
      EXPECT_TRUE(cd->data_bytes() == Stamped(cd_lba, cd_count, sim::kCdUserData)) << "round " << round;
      EXPECT_TRUE(back->data_bytes() == Pattern(disk_lba, disk_count, round)) << "round " << round;
    }
    EXPECT_EQ(Read(*machine), tuned);
    preempted += machine->port_driver.preemptions;
    test::ExpectCleanRun(*machine);
  }
  EXPECT_GT(preempted, 0u) << "no interrupt of one adapter arrived inside a routine of the other";
}

TEST_F(TwoCards, ABusResetOfOneLeavesTheOtherTransferring) {
  Load("", "");
  BringUp(kCd);
  BringUp(kDisk);
  const u32 lba = 5000, count = 255;
  auto write = Submit(kDisk, Cdb10(0x2A, lba, count), sim::DataDirection::Out, count * 512);
  write->fill_data(Pattern(lba, count, 1));
  auto cd = Submit(kCd, Cdb10(0x28, 100, 4), sim::DataDirection::In, 4 * 2048);
  RunAll({cd.get()});
  ASSERT_FALSE(write->completed) << "the disk's write should still be under way";
  auto reset = sim::Request::function(SRB_FUNCTION_RESET_BUS);
  machine->adapter(kCd).submit(*reset);
  RunAll({reset.get()});
  EXPECT_FALSE(write->completed) << "the reset should come while the disk still writes";
  RunAll({write.get()});
  EXPECT_EQ(write->status(), SRB_STATUS_SUCCESS);
  auto back = Submit(kDisk, Cdb10(0x28, lba, count), sim::DataDirection::In, count * 512);
  RunAll({back.get()});
  EXPECT_TRUE(back->data_bytes() == Pattern(lba, count, 1));
  // The CD-ROM adapter comes back after its reset.
  BringUp(kCd);
  auto again = Submit(kCd, Cdb10(0x28, 100, 16), sim::DataDirection::In, 16 * 2048);
  RunAll({again.get()});
  EXPECT_EQ(again->status(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(again->data_bytes() == Stamped(100, 16, sim::kCdUserData));
}

// Two CD-ROM drives with different discs: the MODE SENSE(6) conversion and the capacity fetched
// before it go through each adapter's bounce buffer, in flight on both at once.
TEST_F(TwoCards, EachAdapterGetsItsOwnBounceBufferData) {
  json d = TwoCardsJson();
  d["cards"][kDisk]["device"] = json{{"kind", "cdrom"},
                                     {"model", "TERAVOLK CDR-24"},
                                     {"medium", {{"kind", "generated"}, {"tracks", {{{"kind", "data"}, {"sectors", 3000}}}}}}};
  Load(d);
  BringUp(0);
  BringUp(1);
  const Bytes sense6 = {0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00};
  const Bytes capacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Each drive's answers alone first.
  std::array<Bytes, 2> alone_sense, alone_capacity;
  for (std::size_t a : {0, 1}) {
    auto s = Submit(a, sense6, sim::DataDirection::In, 255);
    auto c = Submit(a, capacity, sim::DataDirection::In, 8);
    RunAll({s.get(), c.get()});
    alone_sense[a] = s->data_bytes();
    alone_capacity[a] = c->data_bytes();
  }
  ASSERT_NE(alone_capacity[0], alone_capacity[1]);
  const unsigned preempted_before = machine->port_driver.preemptions;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<sim::Request>> rs;
    for (std::size_t a : {0, 1}) rs.push_back(Submit(a, sense6, sim::DataDirection::In, 255));
    for (std::size_t a : {1, 0}) rs.push_back(Submit(a, capacity, sim::DataDirection::In, 8));
    RunAll({rs[0].get(), rs[1].get(), rs[2].get(), rs[3].get()});
    EXPECT_EQ(rs[0]->data_bytes(), alone_sense[0]);
    EXPECT_EQ(rs[1]->data_bytes(), alone_sense[1]);
    EXPECT_EQ(rs[2]->data_bytes(), alone_capacity[1]);
    EXPECT_EQ(rs[3]->data_bytes(), alone_capacity[0]);
  }
  EXPECT_GT(machine->port_driver.preemptions, preempted_before);
}

// Both discoveries read the same firmware bytes: the geometry quirk holds for both disks or
// for neither.
TEST_F(TwoCards, BothDiscoveriesDeriveTheSameForcedGeometry) {
  for (const char* firmware : {"EA5BE080F030312F30312F393700FC00", "EA5BE000F030312F30312F393700FC00"}) {
    SCOPED_TRACE(firmware);
    json d = TwoCardsJson();
    d["firmware"] = firmware;
    d["cards"][kCd]["device"] = d["cards"][kDisk]["device"];
    Load(d);
    const bool forced = std::string(firmware).substr(6, 2) == "80";
    for (std::size_t a : {0, 1}) {
      ASSERT_TRUE(machine->adapter(a).found());
      EXPECT_EQ(IdentifyWord(&Ext(a), 0, 3), forced ? 8 : 16) << "heads of adapter " << a;
      EXPECT_EQ(IdentifyWord(&Ext(a), 0, 6), forced ? 17 : 63) << "sectors of adapter " << a;
    }
    if (!test::RunsImage()) {
      EXPECT_EQ(ForcedGeometry, forced ? 1 : 0);
    }
    test::ExpectCleanRun(*machine);
    ForcedGeometry = 0;
  }
}

TEST_F(TwoCards, ASecondCardThatNeverPowersUpLeavesTheFirstWorking) {
  json d = TwoCardsJson();
  d["cards"][kDisk]["card"] = json{{"power_up_delay_us", nullptr}};
  Load(d);
  EXPECT_TRUE(machine->adapter(kCd).found());
  EXPECT_FALSE(machine->adapter(kDisk).found());
  BringUp(kCd);
  auto cd = Submit(kCd, Cdb10(0x28, 0, 8), sim::DataDirection::In, 8 * 2048);
  RunAll({cd.get()});
  EXPECT_TRUE(cd->data_bytes() == Stamped(0, 8, sim::kCdUserData));
}

}  // namespace
