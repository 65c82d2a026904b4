// What the tools get of a machine after discovery: the outcome as the driver left it (and as its
// registry values tell it), a transfer mode over the tuning's choice with the one behaviour when
// discovery mapped no window, and the class driver's bring-up past the power-on unit attention.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/registry.h"
#include "sim/machine/after_discovery.h"
#include "support/cd_rig.h"
#include "support/clean_run.h"

namespace {

std::uint32_t RegistryDword(sim::Machine& m, const std::string& name) {
  auto v = m.host.registry.get(sim::kRegLocalMachine, "SOFTWARE\\RVQ\\WRP2718", name);
  if (!v || v->data.size() != 4) return 0xFFFFFFFF;
  return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | std::uint32_t(v->data[3]) << 24;
}

TEST(AfterDiscovery, OutcomeAndBringUpOnTheTunedPc) {
  test::CdRigConfig config;
  config.tuned = sim::TunedPcOptions{};
  config.unit_attention = true;
  test::CdRig rig(config);
  const sim::DiscoveryOutcome d = sim::discovery_outcome(rig.machine);
  EXPECT_TRUE(d.adapter_found);
  EXPECT_TRUE(d.packet_device);
  EXPECT_TRUE(d.window_mapped);
  // The mode the tuning chose is the one its "Status" value records (byte 1).
  EXPECT_EQ(d.transfer_mode, RegistryDword(rig.machine, "Status") >> 8 & 0xFF);

  std::vector<std::string> sent;
  sim::BringUpOptions options;
  options.seen = [&](std::string_view name, sim::Request&) { sent.emplace_back(name); };
  const sim::BringUp b = sim::bring_up(rig.machine, options);
  ASSERT_TRUE(b.ok()) << b.failure;
  EXPECT_EQ(b.device_type, 0x05);
  EXPECT_TRUE(b.removable);
  EXPECT_FALSE(b.write_protected);
  EXPECT_EQ(b.blocks, 64u);
  EXPECT_EQ(b.block_length, 2048u);
  ASSERT_EQ(b.inquiry.size(), 36u);
  EXPECT_EQ(std::string(b.inquiry.begin() + 8, b.inquiry.begin() + 16), "TERAVOLK");
  // INQUIRY passes the unit attention; the first TEST UNIT READY meets it (its sense asked for),
  // the second is good.
  EXPECT_EQ(sent, (std::vector<std::string>{"INQUIRY", "TEST UNIT READY", "REQUEST SENSE", "TEST UNIT READY",
                                            "READ CAPACITY"}));
}

// MMIO where discovery mapped no window: the card's window is mapped for it and the reads go
// through it; a card with no window at all keeps the tuning's mode.
TEST(AfterDiscovery, ATransferModeOverTheTuningsChoice) {
  struct Case {
    const char* what;
    bool tuned;
    std::uint32_t mode;
    sim::ModeChoice expected;
    bool through_window;
  };
  const Case cases[] = {
      {"MMIO on the tuned PC", true, sim::kTransferMmio, sim::ModeChoice::Used, true},
      {"MMIO, no window found at discovery", false, sim::kTransferMmio, sim::ModeChoice::WindowMappedForIt, true},
      {"PIO16 over the tuned PC's choice", true, sim::kTransferPio16, sim::ModeChoice::Used, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::CdRigConfig config;
    if (c.tuned) config.tuned = sim::TunedPcOptions{};
    test::CdRig rig(config);
    EXPECT_EQ(sim::use_transfer_mode(rig.machine, c.mode), c.expected);
    const sim::DiscoveryOutcome d = sim::discovery_outcome(rig.machine);
    EXPECT_EQ(d.transfer_mode, c.mode);
    EXPECT_EQ(d.window_mapped, c.mode == sim::kTransferMmio || c.tuned);
    const std::uint64_t window_reads = rig.machine.card_window->data_reads();
    auto r = rig.run(test::Read10(3, 2), sim::DataDirection::In, 2 * sim::kCdUserData);
    ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_bytes(), rig.sectors(3, 2));
    EXPECT_EQ(rig.machine.card_window->data_reads() > window_reads, c.through_window);
  }
}

TEST(AfterDiscovery, ACardWithoutAWindowKeepsTheTuningsMode) {
  sim::MachineConfig config;
  config.card_window.reset();
  sim::Machine m(config);
  m.insert(std::make_unique<sim::CdromDrive>(m.platform.clock, sim::CdromConfig{},
                                             sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 16}})));
  auto guard = m.install();
  m.load_driver();
  const std::uint32_t chosen = sim::discovery_outcome(m).transfer_mode;
  EXPECT_EQ(sim::use_transfer_mode(m, sim::kTransferMmio), sim::ModeChoice::NoWindow);
  EXPECT_EQ(sim::discovery_outcome(m).transfer_mode, chosen);
  EXPECT_FALSE(sim::discovery_outcome(m).window_mapped);
  test::ExpectCleanRun(m);
}

TEST(AfterDiscovery, BringUpSaysWhatStopsIt) {
  {
    SCOPED_TRACE("no disc in the drive");
    test::CdRig rig;
    rig.drive->remove_medium();
    sim::BringUpOptions options;
    options.ready_tries = 3;
    const sim::BringUp b = sim::bring_up(rig.machine, options);
    EXPECT_FALSE(b.ok());
    EXPECT_NE(b.failure.find("TEST UNIT READY"), std::string::npos) << b.failure;
    EXPECT_EQ(b.device_type, 0x05);  // INQUIRY was answered
  }
  {
    SCOPED_TRACE("nothing behind the card");
    sim::Machine m;
    auto guard = m.install();
    m.load_driver();
    EXPECT_FALSE(sim::discovery_outcome(m).adapter_found);
    EXPECT_EQ(sim::use_transfer_mode(m, sim::kTransferPio16), sim::ModeChoice::NoAdapter);
    EXPECT_NE(sim::bring_up(m).failure.find("no adapter"), std::string::npos);
  }
}

}  // namespace
