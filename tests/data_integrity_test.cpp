// The data-integrity matrix: every byte of every request checked over the transfer modes, burst,
// "noint", the disk's multiple-block sizes, scattered transfer lists and request sizes that split
// multiple-sector chunks, sectors and the memory window's portions. Each sector carries its own
// address and the generation of the write that put it there, so a sector read from the wrong
// place, a stale one, or one another request wrote over, shows which it is; after every write
// the whole medium is read back to show that no other sector changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "support/clean_run.h"
#include "support/machine_parts.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kSector = 512;
constexpr u32 kDiskSectors = 192;
constexpr u32 kMostSectorsPerRequest = 128;  // 64 KB, the adapter's largest transfer

// Sector lba as generation gen wrote it: its address and generation, then bytes that depend on
// both and on the offset, so no two sectors or generations share a byte pattern.
Bytes MakeSector(u32 lba, u32 gen) {
  Bytes s(kSector);
  for (u32 i = 0; i < kSector; ++i) s[i] = static_cast<u8>(i * 131 + lba * 29 + gen * 71 + (i >> 8));
  for (u32 b = 0; b < 4; ++b) {
    s[b] = static_cast<u8>(lba >> (8 * b));
    s[4 + b] = static_cast<u8>(gen >> (8 * b));
  }
  return s;
}

// A disk medium that starts with every sector at generation 0.
class GenerationImage : public sim::BlockImage {
 public:
  GenerationImage() {
    for (u32 lba = 0; lba < kDiskSectors; ++lba) blocks_[lba] = MakeSector(lba, 0);
  }
  std::uint32_t block_size() const override { return kSector; }
  std::uint64_t block_count() const override { return kDiskSectors; }
  bool read(std::uint64_t block, std::uint8_t* out) override {
    if (block >= kDiskSectors) return false;
    std::copy(blocks_[block].begin(), blocks_[block].end(), out);
    return true;
  }
  bool write(std::uint64_t block, const std::uint8_t* in) override {
    if (block >= kDiskSectors) return false;
    blocks_[block].assign(in, in + kSector);
    return true;
  }
  bool writable() const override { return true; }

 private:
  std::map<std::uint64_t, Bytes> blocks_;
};

struct Path {
  u32 mode;
  bool burst, noint;
  u32 multiple;  // the multiple-block limit the options set (0: "nomult")
};

std::string Name(const Path& p) {
  static const char* const kModes[] = {"pio16", "pio32", "mmio"};
  return std::string(kModes[p.mode]) + (p.burst ? " burst" : "") + (p.noint ? " noint" : "") +
         (p.multiple ? " mult=" + std::to_string(p.multiple) : " nomult");
}

std::string Options(const Path& p) {
  std::string o = p.burst ? "burst " : "";
  if (p.noint) o += "noint ";
  o += p.multiple ? "mult=" + std::to_string(p.multiple) : "nomult";
  return o;
}

// Transfer lists: the buffer in one piece, or in pieces of these sizes (bytes, 4-byte units)
// that cut through sectors, repeated over the buffer; more than 18 pieces fall back to one.
const std::vector<std::vector<u32>> kLists = {{}, {1000, 24, 3072, 516}, {4, 4092}, {2048}};

// Request sizes in sectors: one sector, a multiple-sector chunk and a bit, an odd count, the
// largest request.
const u32 kSizes[] = {1, 3, 17, 40, kMostSectorsPerRequest};

std::vector<u32> Pieces(const std::vector<u32>& pattern, u32 bytes) {
  std::vector<u32> out;
  if (pattern.empty()) return out;
  u32 left = bytes;
  for (std::size_t i = 0; left > 0; ++i) {
    const u32 piece = std::min(pattern[i % pattern.size()], left);
    out.push_back(piece);
    left -= piece;
  }
  return out;
}

class Disk {
 public:
  explicit Disk(const Path& p) : machine_(Config(p)) {
    sim::AtaDiskConfig c;
    c.cylinders = 12, c.heads = 1, c.sectors = 16;  // 192 sectors
    image_ = std::make_shared<GenerationImage>();
    machine_.insert(std::make_unique<sim::AtaDisk>(machine_.platform.clock, c, image_));
    guard_ = machine_.install();
    machine_.load_driver();
    test::UseTransferMode(machine_, p.mode);
    multiple = machine_.adapter().extension_as<AdapterExtension>()->MultipleBlockSectors[0];
    for (u32 lba = 0; lba < kDiskSectors; ++lba) generation[lba] = 0;
  }
  ~Disk() { test::ExpectCleanRun(machine_); }

  // READ(10) or WRITE(10) of count sectors from lba, through a transfer list of these pieces.
  std::unique_ptr<sim::Request> Run(bool write, u32 lba, u32 count, const std::vector<u32>& list, const Bytes& data = {}) {
    sim::RequestShape s;
    s.cdb = {static_cast<u8>(write ? 0x2A : 0x28), 0, 0, 0, static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0,
             static_cast<u8>(count >> 8), static_cast<u8>(count), 0};
    s.direction = write ? sim::DataDirection::Out : sim::DataDirection::In;
    s.data_length = count * kSector;
    s.fragments = Pieces(list, s.data_length);
    s.fragment_shift = 2;
    auto r = std::make_unique<sim::Request>(s);
    if (write) {
      r->fill_data(data);
    } else {
      r->fill_data(Bytes(s.data_length, 0xA5));  // stale bytes that no sector holds
    }
    machine_.adapter().submit(*r);
    EXPECT_TRUE(machine_.port_driver.run_until_complete(*r, 120 * sim::kSecond));
    return r;
  }

  // Mismatched bytes of a read of [lba, lba + count) against the generations written.
  u64 Mismatches(const sim::Request& r, u32 lba, u32 count) const {
    const Bytes got = r.data_bytes();
    u64 bad = 0;
    for (u32 i = 0; i < count; ++i) {
      const Bytes want = MakeSector(lba + i, generation.at(lba + i));
      for (u32 b = 0; b < kSector; ++b) bad += got[i * kSector + b] != want[b];
    }
    return bad;
  }

  u32 multiple = 0;
  std::map<u32, u32> generation;

 private:
  static sim::MachineConfig Config(const Path& p) {
    sim::MachineConfig m;
    m.adapters[0].options = Options(p);
    m.record_accesses = false;
    return m;
  }

  sim::Machine machine_;
  std::shared_ptr<GenerationImage> image_;
  std::unique_ptr<sim::Machine::Guard> guard_;
};

class DataIntegrity : public testing::TestWithParam<Path> {};

TEST_P(DataIntegrity, EveryByteOfEveryReadAndWriteOverTheDiskMatches) {
  const Path& p = GetParam();
  Disk disk(p);
  EXPECT_EQ(disk.multiple, p.multiple == 0 ? 0u : std::min<u32>(p.multiple, 16));
  u64 mismatches = 0, bytes = 0;
  u32 gen = 0, lba = 5;
  for (const auto& list : kLists) {
    for (u32 count : kSizes) {
      // Write a fresh generation over [lba, lba + count), then read the whole medium back.
      ++gen;
      lba = (lba + 37) % (kDiskSectors - count);
      Bytes data;
      for (u32 i = 0; i < count; ++i) {
        const Bytes s = MakeSector(lba + i, gen);
        data.insert(data.end(), s.begin(), s.end());
      }
      auto w = disk.Run(true, lba, count, list, data);
      ASSERT_EQ(w->status(), SRB_STATUS_SUCCESS) << Name(p) << ": write of " << count << " at " << lba;
      for (u32 i = 0; i < count; ++i) disk.generation[lba + i] = gen;

      for (u32 at = 0; at < kDiskSectors; at += kMostSectorsPerRequest) {
        const u32 n = std::min(kMostSectorsPerRequest, kDiskSectors - at);
        auto r = disk.Run(false, at, n, {});
        ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS) << Name(p) << ": read-back at " << at;
        mismatches += disk.Mismatches(*r, at, n);
        bytes += n * kSector;
      }
      // The same blocks read through this transfer list.
      auto r = disk.Run(false, lba, count, list);
      ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS) << Name(p) << ": read of " << count << " at " << lba;
      mismatches += disk.Mismatches(*r, lba, count);
      bytes += count * kSector;
    }
  }
  EXPECT_EQ(mismatches, 0u) << Name(p) << ": " << mismatches << " of " << bytes << " bytes differ";
}

std::vector<Path> AllPaths() {
  std::vector<Path> out;
  for (u32 mode : {kModePio16, kModePio32, kModeMmio})
    for (bool burst : {false, true})
      for (bool noint : {false, true})
        for (u32 multiple : {0u, 2u, 8u, 32u}) out.push_back({mode, burst, noint, multiple});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, DataIntegrity, testing::ValuesIn(AllPaths()), [](const auto& info) {
  std::string n = Name(info.param);
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// CD-ROM reads over the modes and "noint", in sizes that split the drive's chunks: every byte
// against the sector's own stamp.
struct CdPath {
  u32 mode;
  bool noint;
};

class CdIntegrity : public testing::TestWithParam<CdPath> {};

TEST_P(CdIntegrity, EveryByteOfEveryReadMatchesTheDisc) {
  const CdPath& p = GetParam();
  sim::MachineConfig config;
  config.adapters[0].options = p.noint ? "noint" : "";
  config.record_accesses = false;
  sim::Machine m(config);
  m.insert(test::StampedDrive(m.platform.clock, 200));
  auto guard = m.install();
  m.load_driver();
  test::UseTransferMode(m, p.mode);

  u64 mismatches = 0;
  u32 lba = 3;
  for (const auto& list : kLists) {
    for (u32 count : {1u, 2u, 7u, 32u}) {
      lba = (lba + 41) % (200 - count);
      sim::RequestShape s;
      s.cdb = {0x28, 0, 0, 0, static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0, 0, static_cast<u8>(count), 0};
      s.direction = sim::DataDirection::In;
      s.data_length = count * sim::kCdUserData;
      s.fragments = Pieces(list, s.data_length);
      s.fragment_shift = 2;
      sim::Request r(s);
      r.fill_data(Bytes(s.data_length, 0xA5));
      m.adapter().submit(r);
      ASSERT_TRUE(m.port_driver.run_until_complete(r, 120 * sim::kSecond));
      ASSERT_EQ(r.status(), SRB_STATUS_SUCCESS) << "read of " << count << " at " << lba;
      Bytes want(s.data_length);
      for (u32 i = 0; i < count; ++i) sim::stamp_block(lba + i, sim::kCdUserData, want.data() + i * sim::kCdUserData);
      const Bytes got = r.data_bytes();
      for (std::size_t b = 0; b < got.size(); ++b) mismatches += got[b] != want[b];
    }
  }
  EXPECT_EQ(mismatches, 0u);
  test::ExpectCleanRun(m);
}

std::string CdName(const testing::TestParamInfo<CdPath>& info) {
  static const char* const kModes[] = {"pio16", "pio32", "mmio"};
  return std::string(kModes[info.param.mode]) + (info.param.noint ? "_noint" : "");
}

INSTANTIATE_TEST_SUITE_P(Matrix, CdIntegrity,
                         testing::Values(CdPath{kModePio16, false}, CdPath{kModePio32, false},
                                         CdPath{kModeMmio, false}, CdPath{kModePio16, true},
                                         CdPath{kModePio32, true}, CdPath{kModeMmio, true}),
                         CdName);

}  // namespace
