// The machine wrpserve builds for a user's image: the disk geometry chosen for a raw image
// decides how much of it the driver reports (cylinders x heads x sectors), so it must cover the
// whole image whenever some geometry can, and never more than the image holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "tools/wrpserve/machine_choice.cpp"  // the tool has no library of its own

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

}  // namespace
