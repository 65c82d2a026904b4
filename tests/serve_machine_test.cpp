// The machine wrpserve builds for a user's image: the disk geometry chosen for a raw image
// decides how much of it the driver reports (cylinders x heads x sectors), so it must cover the
// whole image whenever some geometry can, and never more than the image holds. Without a
// description it is the default machine of every tool. A transfer mode asked for over the
// tuning's choice follows the simulated PC's one behaviour when no window was mapped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/devices/block_image.h"
#include "sim/machine/after_discovery.h"
#include "tools/wrpserve/block_target.cpp"    // the tool has no library of its own
#include "tools/wrpserve/machine_choice.cpp"
#include "tools/wrpserve/status_text.cpp"

namespace {

TEST(ServeMachine, DiskGeometryCoversTheImageWithinTheLimits) {
  struct Case {
    std::uint64_t blocks, covered;
  };
  const Case cases[] = {
      {1, 1},
      {16384, 16384},                  // 8 MB
      {131072, 131072},                // 64 MB
      {1008000, 1008000},              // 1000 x 16 x 63
      {2003, 2003},                    // prime: one head, one sector per track
      {100003, 100002},                // prime above the cylinder limit: one block short
      {65535ull * 16 * 63, 65535ull * 16 * 63},
      {65535ull * 16 * 63 + 5000, 65535ull * 16 * 63},  // larger than any geometry
  };
  for (const Case& c : cases) {
    const wrpserve::Geometry g = wrpserve::GeometryFor(c.blocks);
    EXPECT_EQ(g.blocks(), c.covered) << c.blocks << " blocks";
    EXPECT_GE(g.cylinders, 1u);
    EXPECT_TRUE(g.heads >= 1 && g.heads <= 16 && g.sectors >= 1 && g.sectors <= 63) << c.blocks << " blocks";
  }
}

TEST(ServeMachine, ImagesMustFitTheMachinesDevice) {
  const std::string image = "/tmp/wrp-serve-machine-" + std::to_string(::getpid()) + ".img";
  std::ofstream(image) << std::string(8 * 512, '\0');
  wrpserve::MachineChoice disk;
  disk.disk = image;
  const sim::MachineDescription d = wrpserve::DescribeMachine(disk);
  EXPECT_EQ(d.device.kind, sim::DeviceKind::Disk);
  EXPECT_EQ(d.device.disk.cylinders * d.device.disk.heads * d.device.disk.sectors, 8);
  EXPECT_TRUE(d.device.medium.writable);

  // Bytes after the last whole block are said, as wrpsim says them.
  std::ofstream(image) << std::string(8 * 512 + 100, '\0');
  std::string warning;
  wrpserve::DescribeMachine(disk, &warning);
  EXPECT_NE(warning.find("is 4196 bytes: the last 100 bytes are not part of the medium"), std::string::npos) << warning;

  wrpserve::MachineChoice both = disk;
  both.iso = image;
  EXPECT_THROW(wrpserve::DescribeMachine(both), std::invalid_argument);
  wrpserve::MachineChoice iso_on_disk_machine;
  iso_on_disk_machine.machine_file = WRP_SOURCE_DIR "/machines/disk.json";
  iso_on_disk_machine.iso = image;
  EXPECT_THROW(wrpserve::DescribeMachine(iso_on_disk_machine), std::invalid_argument);
  ::unlink(image.c_str());
}

// On a machine with a card in each socket the image and the options go to the card served.
TEST(ServeMachine, TheAdapterServedTakesTheImageAndTheOptions) {
  const std::string image = "/tmp/wrp-serve-adapter-" + std::to_string(::getpid()) + ".img";
  std::ofstream(image) << std::string(8 * 512, '\0');
  wrpserve::MachineChoice c;
  c.machine_file = WRP_SOURCE_DIR "/machines/two-cards.json";
  c.adapter = 1;
  c.disk = image;
  c.noint = true;
  const sim::MachineDescription d = wrpserve::DescribeMachine(c);
  ASSERT_EQ(d.more_devices.size(), 1u);
  EXPECT_EQ(d.more_devices[0].medium.kind, sim::MediumDescription::Kind::File);
  EXPECT_EQ(d.device.kind, sim::DeviceKind::Cdrom);  // the other card keeps its device
  EXPECT_EQ(d.machine.adapters[1].options, std::optional<std::string>("noint"));
  EXPECT_EQ(d.machine.adapters[0].options, std::optional<std::string>(""));
  c.adapter = 0;  // socket 0 holds the CD-ROM drive: a disk image does not fit it
  EXPECT_THROW(wrpserve::DescribeMachine(c), std::invalid_argument);
  c.adapter = 2;
  EXPECT_THROW(wrpserve::DescribeMachine(c), std::invalid_argument);
  ::unlink(image.c_str());
}

TEST(ServeMachine, WithoutADescriptionItIsTheDefaultMachineOfEveryTool) {
  const sim::MachineDescription shipped = sim::load_machine_description(WRP_SOURCE_DIR "/machines/default.json");
  const sim::MachineDescription d = wrpserve::DescribeMachine({});
  EXPECT_EQ(d.name, shipped.name);
  EXPECT_EQ(d.device.kind, sim::DeviceKind::Cdrom);
  EXPECT_EQ(d.machine.host.devnodes.size(), shipped.machine.host.devnodes.size());
  EXPECT_EQ(d.machine.controllers.size(), shipped.machine.controllers.size());
  EXPECT_FALSE(d.machine.keep_logs);  // a server runs for days
}

// MMIO asked for where discovery mapped no window: on a card with a window it is mapped for it
// and the data comes through it; a card without one keeps the tuning's mode. Either way the
// target boots, serves the medium's own bytes, and its notes say what happened.
TEST(ServeMachine, MemoryWindowModeWithoutAMappedWindow) {
  struct Case {
    const char* what;
    bool card_has_window;
    const char* note;
  };
  for (const Case& c : {Case{"discovery mapped no window", true, "the card's window is mapped"},
                        Case{"the card has no window", false, "the card has no memory window"}}) {
    SCOPED_TRACE(c.what);
    sim::MachineDescription d;  // no host services: discovery finds no window to map
    d.device.medium.tracks = {sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}};
    if (!c.card_has_window) d.machine.card_window.reset();
    std::unique_ptr<sim::Machine> machine = sim::build_machine(d);
    sim::Machine& m = *machine;
    wrpserve::BlockTarget target(std::move(machine), sim::kTransferMmio, 64 * 1024);
    const wrpserve::Result booted = target.boot();
    ASSERT_EQ(booted.outcome, wrpserve::Outcome::Ok) << booted.text;
    ASSERT_EQ(target.notes().size(), 1u);
    EXPECT_NE(target.notes()[0].find(c.note), std::string::npos) << target.notes()[0];
    EXPECT_EQ(sim::discovery_outcome(m).transfer_mode == sim::kTransferMmio, c.card_has_window);

    const std::uint64_t window_reads = c.card_has_window ? m.card_window->data_reads() : 0;
    std::vector<std::uint8_t> got(4 * sim::kCdUserData), expected(got.size());
    ASSERT_EQ(target.read(10, 4, got.data()).outcome, wrpserve::Outcome::Ok);
    for (std::uint32_t i = 0; i < 4; ++i) sim::stamp_block(10 + i, sim::kCdUserData, expected.data() + i * sim::kCdUserData);
    EXPECT_EQ(got, expected);
    if (c.card_has_window) {
      EXPECT_GT(m.card_window->data_reads(), window_reads);
    }
  }
}

}  // namespace
