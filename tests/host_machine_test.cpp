// Discovery on a whole machine with host services: the driver finds the card's memory window and
// its Socket Services window, builds the controller table from the host's configuration tree,
// locates the controller and saves the table as "PCIC", which a later start reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/miniport/adapter.h"
#include "sim/devices/ata_disk.h"
#include "sim/machine/machine.h"
#include "sim/machine/tuned_pc.h"
#include "support/clean_run.h"

namespace {

constexpr const char* kTuningKey = "SOFTWARE\\RVQ\\WRP2718";

sim::MachineConfig Described() {
  sim::MachineConfig c;
  c.host_services = true;
  c.host.registry = R"(REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\RVQ\WRP2718]
"Flags"=dword:00000004

)" + sim::controller_configuration_tree(0x3E2);
  c.host.devnodes.push_back({c.adapters[0].device_node, 0, {{sim::kDefaultCardWindowBase, 0x1000}}});
  sim::SocketAdapterConfig adapter;
  sim::SocketWindowConfig window;
  window.base = sim::kDefaultCardWindowBase;
  window.speed = 0x01;
  adapter.windows = {sim::SocketWindowConfig{}, window};
  adapter.windows[0].base = 0xE0000;
  c.host.socket_services.adapters = {adapter};
  sim::PcicConfig pcic;
  pcic.index_port = 0x3E2;
  pcic.cirrus = true;
  pcic.socket[1].io[0] = {true, 0x320, 0x32F, true};
  c.controllers = {pcic};
  return c;
}

TEST(HostMachine, DiscoveryLocatesWindowAndControllerAndSavesTheTable) {
  sim::Machine m{Described()};
  m.insert(std::make_unique<sim::AtaDisk>(m.platform.clock));
  m.load_driver();
  const auto* ext = m.adapter(0).extension_as<AdapterExtension>();
  ASSERT_NE(ext, nullptr);

  EXPECT_EQ(ext->SocketServicesEntry, m.host.socket_services.config.entry_point);
  EXPECT_EQ(ext->AdapterNumber, 0);
  EXPECT_EQ(ext->WindowNumber, 1);
  EXPECT_EQ(ext->OriginalWindowSpeed, 0x01);
  ASSERT_EQ(ext->ControllerTable.Count, 1u);
  EXPECT_EQ(ext->ControllerTable.Slot[0].Base, 0x3E2u);
  EXPECT_EQ(ext->Controller.Base, 0x3E2u);
  EXPECT_EQ(ext->CardSocket, 1);
  EXPECT_EQ(m.host.registry.open_handles(), 0u);
  test::ExpectCleanRun(m);

  const auto saved = m.host.registry.get(sim::kRegLocalMachine, kTuningKey, "PCIC");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->type, sim::kRegBinary);
  ASSERT_EQ(saved->data.size(), sizeof(ControllerTable));
  EXPECT_EQ(std::memcmp(saved->data.data(), &ext->ControllerTable, sizeof(ControllerTable)), 0);

  // Next start: the host's dynamic tree is gone; the saved table is what the driver has.
  sim::MachineConfig next = Described();
  next.host.registry = m.host.registry.export_reg();
  const auto dyn = next.host.registry.find("[HKEY_DYN_DATA");
  ASSERT_NE(dyn, std::string::npos);
  next.host.registry.resize(dyn);
  sim::Machine again{next};
  again.insert(std::make_unique<sim::AtaDisk>(again.platform.clock));
  again.load_driver();
  const auto* ext2 = again.adapter(0).extension_as<AdapterExtension>();
  ASSERT_NE(ext2, nullptr);
  EXPECT_EQ(ext2->ControllerTable.Count, 1u);
  EXPECT_EQ(ext2->Controller.Base, 0x3E2u);
  EXPECT_EQ(ext2->CardSocket, 1);
}

}  // namespace
