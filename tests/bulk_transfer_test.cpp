// Runs of string port I/O and window copies moved in bulk must give exactly what single accesses
// give: each machine runs the same job once with runs in bulk and once access by access, and
// everything modelled (virtual times, the registry the tuning wrote, every request's outcome and
// data, the CardControl log with its times, protocol faults, the cost model's totals) must match.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/miniport/adapter.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_description.h"
#include "sim/port/port_driver.h"
#include "sim/machine/tuned_pc.h"
#include "support/clean_run.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Cdb10(u8 op, u32 lba, u16 blocks) {
  return {op, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(blocks >> 8), u8(blocks), 0};
}

// The job: the class driver's first questions, then reads (and on a disk a write) in every
// transfer mode the machine offers, in 32 KB requests and in 64 KB ones (odd chunks).
std::string RunJob(sim::Machine& m) {
  auto guard = m.install();
  m.load_driver();
  std::string out = fmt::format("entry {:#x} at {} ns\n", m.entry_status.value_or(0), m.platform.clock.now());
  auto run = [&](Bytes cdb, sim::DataDirection dir, u32 length, const Bytes& data = {}) {
    auto r = sim::Request::scsi(cdb, dir, length);
    if (!data.empty()) r->fill_data(data);
    m.adapter().submit(*r);
    const bool done = m.port_driver.run_until_complete(*r, 120 * sim::kSecond);
    const Bytes got = r->data_bytes();
    out += fmt::format("{:02x} done {} status {:#x}/{:#x} at {} sense {:02x} data {}\n", fmt::join(cdb, ""), done,
                       r->status(), r->scsi_status(), m.platform.clock.now(), fmt::join(r->sense_bytes(), ""),
                       std::hash<std::string>{}(std::string(got.begin(), got.end())));
  };
  if (m.port_driver.adapter_count() == 1 && m.adapter().found()) {
    auto* ext = m.adapter().extension_as<AdapterExtension>();
    const bool disk = ext->DevicePresent[0] && !ext->PacketDevice[0];
    const u32 block = disk ? 512 : 2048;
    run({0x00, 0, 0, 0, 0, 0}, sim::DataDirection::None, 0);
    run({0x00, 0, 0, 0, 0, 0}, sim::DataDirection::None, 0);
    run({0x12, 0, 0, 0, 36, 0}, sim::DataDirection::In, 36);
    run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, sim::DataDirection::In, 8);
    std::vector<u32> modes = {kModePio16, kModePio32};
    if (ext->MemoryWindowAvailable) modes.push_back(kModeMmio);
    for (u32 mode : modes) {
      ext->TransferMode = mode;
      // A disc's 64 KB reads meet the drive's odd 65534-byte chunks; a disk's blocks are even.
      for (u32 bytes : disk ? std::vector<u32>{16 * 1024} : std::vector<u32>{32 * 1024, 64 * 1024}) {
        const auto blocks = static_cast<u16>(bytes / block);
        run(Cdb10(0x28, 40, blocks), sim::DataDirection::In, bytes);
        if (disk) {
          Bytes pattern(bytes);
          for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = u8(i * 7 + mode);
          run(Cdb10(0x2A, 300, blocks), sim::DataDirection::Out, bytes, pattern);
          run(Cdb10(0x28, 300, blocks), sim::DataDirection::In, bytes);
        }
      }
    }
  }
  for (const auto& w : m.card.card_control_log()) out += fmt::format("cc {:#04x} at {}\n", w.value, w.time);
  out += test::Listed(m.card.violations(), "card: ");
  if (m.card_window) out += test::Listed(m.card_window->violations(), "window: ");
  out += test::Listed(m.port_driver.faults, "port driver: ");
  for (const auto& n : m.port_driver.notifications) out += fmt::format("notify {} at {}\n", int(n.type), n.time);
  const auto& t = m.timing.totals();
  out += fmt::format("totals {} {} {} {}\n", t.io_cycles, t.memory_cycles, t.other_accesses, t.charged);
  out += fmt::format("card accesses {} data {}/{}\n", m.card.port_accesses(), m.card.data_reads_by_width().narrow,
                     m.card.data_reads_by_width().dword);
  if (m.config.host_services) out += m.host.registry.export_reg();
  return out;
}

struct Scenario {
  std::string name;
  std::function<std::unique_ptr<sim::Machine>(bool bulk)> build;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::unique_ptr<sim::Machine> TunedWith(bool bulk, std::unique_ptr<sim::TaskFileDevice> (*device)(sim::Clock&),
                                        sim::CardConfig card = {}) {
  sim::MachineConfig c = sim::tuned_pc();
  c.bulk_transfers = bulk;
  c.card = card;
  auto m = std::make_unique<sim::Machine>(c);
  m->insert_device(device(m->platform.clock));
  return m;
}

std::unique_ptr<sim::TaskFileDevice> Drive(sim::Clock& clock) {  // the drive's own timing: events mid-chunk
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 400}});
  return std::make_unique<sim::CdromDrive>(clock, sim::CdromConfig{}, std::move(disc));
}
std::unique_ptr<sim::TaskFileDevice> InstantDrive(sim::Clock& clock) {
  sim::CdromConfig c;
  c.timing = sim::DeviceTiming{};
  c.timing.packet_drq = 0;
  auto disc = sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 400}});
  return std::make_unique<sim::CdromDrive>(clock, c, std::move(disc));
}
std::unique_ptr<sim::TaskFileDevice> Disk(sim::Clock& clock) {
  return std::make_unique<sim::AtaDisk>(clock, sim::AtaDiskConfig{}, std::make_shared<sim::StampedImage>(4000, 512));
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> s = {
      {"tuned_cdrom", [](bool bulk) { return TunedWith(bulk, Drive); }},
      {"tuned_instant_cdrom", [](bool bulk) { return TunedWith(bulk, InstantDrive); }},
      {"tuned_disk", [](bool bulk) { return TunedWith(bulk, Disk); }},
      // Fault switches that need each access: a trial pattern that breaks, a card pulled mid-job.
      {"pattern_breaks", [](bool bulk) {
         sim::CardConfig card;
         card.pattern_breaks_in_blocks = sim::CardConfig::PatternBlocks{64, 40};
         return TunedWith(bulk, Drive, card);
       }},
      {"card_pulled", [](bool bulk) {
         sim::CardConfig card;
         card.removed_after = 60000;
         return TunedWith(bulk, Disk, card);
       }},
  };
  for (const auto& entry : std::filesystem::directory_iterator(WRP_SOURCE_DIR "/machines")) {
    const std::string file = entry.path().string();
    const std::string name = entry.path().stem().string();
    if (entry.path().extension() != ".json" || name == "cdrom-iso") continue;  // that one needs a user's disc.iso
    s.push_back({name, [file, name](bool bulk) {
                   sim::MachineDescription d = sim::load_machine_description(file);
                   d.machine.bulk_transfers = bulk;
                   d.machine.record_accesses = false;  // a recorder would see every access singly
                   // Image files the machine creates go to a fresh folder of their own, not beside it.
                   d.base_dir = std::filesystem::path(testing::TempDir()) / fmt::format("bulk-{}-{}", name, bulk);
                   std::filesystem::remove_all(d.base_dir);
                   std::filesystem::create_directories(d.base_dir);
                   return sim::build_machine(d);
                 }});
  }
  return s;
}

class BothWays : public testing::TestWithParam<Scenario> {};

TEST_P(BothWays, BulkRunsGiveExactlyWhatSingleAccessesGive) {
  auto single = GetParam().build(false);
  auto bulk = GetParam().build(true);
  const std::string want = RunJob(*single);
  EXPECT_EQ(RunJob(*bulk), want);
}

INSTANTIATE_TEST_SUITE_P(Machines, BothWays, testing::ValuesIn(Scenarios()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The generated blocks the device models serve: built in 8-byte groups from a template, they
// must equal the byte-by-byte definition at every size, across the group numbers' wrap too.
TEST(StampedBlocks, EqualTheirByteByByteDefinition) {
  for (std::uint32_t size : {1u, 7u, 8u, 13u, 512u, 2048u, 2352u, 8u * 65536 + 21}) {
    std::vector<std::uint8_t> got(size), want(size);
    const std::uint64_t block = 0x1234567890ull + size;
    sim::stamp_block(block, size, got.data());
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::uint32_t group = i / 8;
      const std::uint8_t bytes[8] = {std::uint8_t(block), std::uint8_t(block >> 8), std::uint8_t(block >> 16),
                                     std::uint8_t(block >> 24), std::uint8_t(group), std::uint8_t(group >> 8),
                                     'S', 'T'};
      want[i] = bytes[i % 8];
    }
    EXPECT_EQ(got, want) << size;
  }
}

}  // namespace
