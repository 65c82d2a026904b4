// A whole CD-ROM disc read through the driver as a class driver reads it, byte for byte, in each
// transfer mode (16-bit and 32-bit port I/O, the card's memory window), with interrupts and with the poll timer, for a drive that takes the packet
// at once and one that asks for it by interrupt, with chunk sizes that split sectors.
#include <gtest/gtest.h>

#include <optional>

#include "support/bytes.h"
#include "support/cd_rig.h"

namespace {

using test::Bytes;
using test::CdRig;
using test::CdRigConfig;

constexpr u32 kDiscBlocks = 150;

struct ReadCase {
  u32 mode;
  bool noint;
  bool packet_by_interrupt;
  u16 blocks_per_request;
  std::optional<u16> chunk_bytes;  // the drive's own chunk size, below the byte count limit
};

std::string Describe(const ReadCase& c) {
  const char* modes[] = {"PIO16", "PIO32", "MMIO"};
  return std::string(modes[c.mode]) + (c.noint ? " noint" : " interrupts") +
         (c.packet_by_interrupt ? " packet-by-interrupt" : " packet-at-once") + " x" +
         std::to_string(c.blocks_per_request) + (c.chunk_bytes ? " chunks of " + std::to_string(*c.chunk_bytes) : "");
}

TEST(CdRead, WholeDiscByteForByte) {
  std::vector<ReadCase> cases;
  for (u32 mode : {kModePio16, kModePio32, kModeMmio})
    for (bool noint : {false, true})
      for (bool by_interrupt : {false, true}) {
        cases.push_back({mode, noint, by_interrupt, 32, std::nullopt});  // 64 KB: one chunk of 65534, one of 2
        cases.push_back({mode, noint, by_interrupt, 40, std::nullopt});  // 80 KB: the limit splits sector 31
        cases.push_back({mode, noint, by_interrupt, 7, u16{3000}});      // every chunk splits a sector
      }
  // Odd word counts: 16-bit bursts in PIO32, port reads instead of the window in MMIO.
  cases.push_back({kModePio32, false, false, 5, u16{1022}});
  cases.push_back({kModeMmio, false, false, 5, u16{1022}});
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    CdRigConfig config;
    config.options = c.noint ? "noint" : "";
    config.packet_by_interrupt = c.packet_by_interrupt;
    config.blocks = kDiscBlocks;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    ASSERT_EQ(rig.ext().CdbByInterrupt[0], c.packet_by_interrupt);
    ASSERT_EQ(rig.ext().NoInterrupt, c.noint);
    rig.set_mode(c.mode);
    if (c.chunk_bytes) {
      sim::Fault f;
      f.kind = sim::FaultKind::LargeByteCount;
      f.phase = sim::FaultPhase::Data;
      f.command = 0x28;
      f.byte_count = *c.chunk_bytes;
      rig.drive->faults.add(f);
    }
    for (u32 lba = 0; lba < kDiscBlocks; lba += c.blocks_per_request) {
      const u16 count = static_cast<u16>(std::min<u32>(c.blocks_per_request, kDiscBlocks - lba));
      auto r = rig.run(test::Read10(lba, count), sim::DataDirection::In, count * 2048u);
      ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS) << "LBA " << lba;
      ASSERT_EQ(r->data_bytes(), rig.sectors(lba, count)) << "LBA " << lba;
    }
    EXPECT_EQ(rig.ext().CurrentRequest, nullptr);
    EXPECT_EQ(rig.machine.card.card_control(), 0x00) << "each completion leaves the card idle";
    EXPECT_EQ(rig.faults(), "");
    if (c.noint) {
      EXPECT_FALSE(rig.machine.adapter().timer_due()) << "the poll stops with the last request";
      EXPECT_GT(rig.port().notifications_of(RequestTimerCall).size(), kDiscBlocks / c.blocks_per_request);
    } else {
      EXPECT_TRUE(rig.port().notifications_of(RequestTimerCall).empty());
    }
  }
}

}  // namespace

namespace {

// The width of each chunk's transfer follows its word count: double words for an even count in
// PIO32, words for an odd one; in memory-window mode an odd count goes through the data port.
TEST(CdRead, ChunkTransferWidthFollowsTheWordCount) {
  struct Case {
    u32 mode;
    u16 chunk_bytes;
    u32 word_reads, dword_reads, window_reads;
  } const cases[] = {
      {kModePio32, 512, 0, 512, 0},      // 4 chunks of 256 words: 128 double words each
      {kModePio32, 510, 1020, 2, 0},     // 4 chunks of 255 words, then 4 words
      {kModePio16, 512, 1024, 0, 0},
      {kModeMmio, 512, 0, 0, 512},       // 32-bit window copies
      {kModeMmio, 510, 1020, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", chunks of " << c.chunk_bytes);
    CdRigConfig config;
    config.record_accesses = true;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    rig.set_mode(c.mode);
    sim::Fault f;
    f.kind = sim::FaultKind::LargeByteCount;
    f.phase = sim::FaultPhase::Data;
    f.command = 0x28;
    f.byte_count = c.chunk_bytes;
    rig.drive->faults.add(f);
    rig.machine.platform.recorder.clear();
    auto r = rig.run(test::Read10(9, 1), sim::DataDirection::In, 2048);
    ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(r->data_bytes(), rig.sectors(9, 1)));
    u32 words = 0, dwords = 0, window = 0;
    for (const sim::Access& a : rig.machine.platform.recorder.accesses()) {
      if (a.write) continue;
      if (a.space == sim::Space::Io && a.address == rig.ext().CommandBlock) (a.width == 4 ? dwords : words) += 1;
      if (a.space == sim::Space::Memory && a.width == 4) ++window;
    }
    EXPECT_EQ(words, c.word_reads);
    EXPECT_EQ(dwords, c.dword_reads);
    EXPECT_EQ(window, c.window_reads);
  }
}

}  // namespace

namespace {

// Read-ahead: a drive with a buffer goes on reading after a read, so sequential 32 KB reads
// overlap medium time and transfer time and run near the medium's rate; without it each read
// starts the medium again and takes both in turn. A read elsewhere still pays the access, and
// after a long pause only a buffer's worth of sectors is waiting.
TEST(CdRead, ReadAheadLetsSequentialReadsRunAtTheMediumRate) {
  const sim::Nanos per_sector = sim::CdromConfig::default_timing().per_sector;
  const sim::Nanos access = sim::CdromConfig::default_timing().access;
  constexpr u16 kBlocks = 16;
  constexpr int kReads = 12;
  for (bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead ? "read-ahead" : "no read-ahead");
    CdRigConfig config;
    config.blocks = 4096;
    config.read_ahead = read_ahead;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    auto read = [&](u32 lba, u16 count) {
      const sim::Nanos start = rig.machine.platform.clock.now();
      auto r = rig.run(test::Read10(lba, count), sim::DataDirection::In, count * 2048u);
      EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
      EXPECT_TRUE(test::SameBytes(r->data_bytes(), rig.sectors(lba, count)));
      return rig.machine.platform.clock.now() - start;
    };
    read(0, kBlocks);  // the first read pays the access
    sim::Nanos sequential = 0;
    for (int i = 1; i <= kReads; ++i) sequential += read(i * kBlocks, kBlocks);
    const double per_read = static_cast<double>(sequential) / kReads;
    const double medium = static_cast<double>(kBlocks * per_sector);
    if (read_ahead) {
      EXPECT_LT(per_read, 1.15 * medium);
    } else {
      EXPECT_GT(per_read, 1.8 * medium);
    }
    EXPECT_GE(read(3000, kBlocks), access) << "a read elsewhere seeks";
    if (!read_ahead) continue;
    rig.machine.platform.clock.advance(sim::kSecond);
    const sim::Nanos buffered = read(3000 + kBlocks, 64);  // the buffer's 64 sectors wait
    EXPECT_LT(buffered, 64 * per_sector);
    rig.machine.platform.clock.advance(sim::kSecond);
    EXPECT_GE(read(3000 + kBlocks + 64, 80), 16 * per_sector) << "16 sectors beyond the buffer";
    EXPECT_EQ(rig.faults(), "");
  }
}

}  // namespace
