// The ATAPI tape model at register level: DSC while the medium moves, positioning commands,
// fixed-block reads and writes with filemarks.
#include <gtest/gtest.h>

#include "sim/devices/tape.h"
#include "support/ata_host.h"

namespace {

using test::AtaHost;
using test::Cdb;

// A drive and its host on one virtual clock. clock is declared first because the other two are
// constructed with it, and the wait in the constructor lets each test begin with BSY clear.
struct Tape {
  explicit Tape(sim::TapeConfig config = quiet()) : drive(clock, std::move(config)), host(clock, drive) {
    host.wait_not_busy();
  }
  static sim::TapeConfig quiet() {
    sim::TapeConfig c;
    c.power_on_unit_attention = false;
    return c;
  }
  AtaHost::PacketResult run(const Cdb& cdb, const std::vector<std::uint8_t>& out = {}) {
    return host.packet(cdb, 0xFFFE, out);
  }
  // The position is big-endian in bytes 4 to 7 of the reply. at() throws on a shorter reply, so a
  // failed command fails the test instead of reading past the end.
  std::uint32_t read_position() {
    auto r = run(Cdb{0x34});
    return std::uint32_t{r.data.at(4)} << 24 | std::uint32_t{r.data.at(5)} << 16 | std::uint32_t{r.data.at(6)} << 8 |
           r.data.at(7);
  }
  sim::Clock clock;
  sim::TapeDrive drive;
  AtaHost host;
};

Cdb read6(std::uint32_t blocks) {
  return Cdb{0x08, 0x01, static_cast<std::uint8_t>(blocks >> 16), static_cast<std::uint8_t>(blocks >> 8),
             static_cast<std::uint8_t>(blocks)};
}
// The count is cut to 24 bits in two's complement, so -1 would go out as FF FF FF.
Cdb space(std::uint8_t code, std::int32_t count) {
  auto v = static_cast<std::uint32_t>(count);
  return Cdb{0x11, code, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Cdb locate(std::uint32_t block) {
  return Cdb{0x2B, 0, 0, static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
             static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
}

TEST(Tape, IdentifiesAsASequentialPacketDevice) {
  Tape t;
  auto id = t.host.ata_in(0xA1, AtaHost::Regs{}, 512);
  // 0x8180 has the packet-device pattern 10 in its top two bits, type 1 (sequential access) in
  // bits 12 to 8 and the removable-medium bit 7. INQUIRY must give the same type in byte 0.
  EXPECT_EQ(id.data.at(0) | id.data.at(1) << 8, 0x8180);
  EXPECT_EQ(t.run(Cdb{0x12, 0, 0, 0, 36}).data.at(0), 0x01);
}

TEST(Tape, PositioningCommandsEndAtOnceAndKeepDscClearWhileTheMediumMoves) {
  struct Case {
    const char* name;
    Cdb cdb;
    std::uint32_t position;  // contents: 100 blocks, filemark, 50 blocks, filemark
  };
  // A filemark takes up one position. Blocks 0 to 99 put the first mark at 100, so spacing over it
  // ends at 101; the next 50 blocks fill 101 to 150, and spacing over the mark at 151 ends at 152.
  const Case cases[] = {
      {"rewind", Cdb{0x01}, 0},
      {"space 10 blocks", space(0, 10), 10},
      {"space 1 filemark", space(1, 1), 101},
      {"space 2 filemarks", space(1, 2), 152},
      {"space to end of data", space(3, 0), 152},
      {"locate", locate(120), 120},
      {"write filemarks", Cdb{0x10, 0, 0, 0, 2}, 2},
      {"erase", Cdb{0x19, 0x01}, 0},
      {"load", Cdb{0x1B, 0, 0, 0, 0x01}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tape t;
    auto r = t.run(c.cdb);
    EXPECT_EQ(r.status & 0x01, 0);
    EXPECT_EQ(r.status & 0x10, 0);  // DSC clear in the ending status
    EXPECT_EQ(t.host.alt_status(), 0x40);
    EXPECT_TRUE(t.drive.positioning());
    t.clock.advance(sim::TapeConfig::default_timing().positioning);
    EXPECT_EQ(t.host.alt_status(), 0x50);
    EXPECT_EQ(t.read_position(), c.position);
  }
}

TEST(Tape, ACommandIssuedWhileTheMediumMovesWaitsWithBsy) {
  Tape t;
  t.run(locate(30));
  sim::Nanos issued = t.clock.now();
  // Issued by hand, as run() would carry the command to its end. The drive still accepts the
  // twelve CDB bytes while the medium moves, and then holds BSY.
  t.host.issue(0xA0, AtaHost::Regs{0, 0, 0, 20, 0, 0xA0});
  t.host.wait_not_busy();
  t.host.write_data(std::vector<std::uint8_t>{0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(t.host.alt_status(), 0x80);
  EXPECT_TRUE(t.host.wait_not_busy());
  EXPECT_GE(t.clock.now() - issued, sim::TapeConfig::default_timing().positioning);
  EXPECT_EQ(t.host.alt_status() & 0x08, 0x08);  // READ POSITION's data, once the medium stopped
}

TEST(Tape, ReadStopsAtAFilemarkAndAtTheEndOfData) {
  Tape t;
  t.run(locate(98));
  t.clock.advance(5 * sim::kSecond);
  auto r = t.run(read6(5));
  ASSERT_EQ(r.data.size(), 2u * 512);  // blocks 98 and 99, then the filemark
  EXPECT_EQ(sim::stamped_address(&r.data[512], 512), std::optional<std::uint64_t>(99));
  // Stopping at a filemark sets the error bit with sense key 0, so the cause shows in the sense
  // data alone: 5 blocks asked minus 2 read leaves 3, and the position is 101, past the mark at
  // 100.
  EXPECT_EQ(r.error >> 4, 0x00);
  EXPECT_EQ(r.status & 0x01, 0x01);
  auto s = t.run(Cdb{0x03, 0, 0, 0, 18});
  EXPECT_EQ(s.data.at(2), 0x80);  // FILEMARK, NO SENSE
  EXPECT_EQ(s.data.at(6), 3);     // three blocks not read
  EXPECT_EQ(s.data.at(13), 0x01);
  EXPECT_EQ(t.read_position(), 101u);

  t.run(space(3, 0));
  t.clock.advance(5 * sim::kSecond);
  EXPECT_EQ(t.run(read6(1)).error >> 4, 0x08);  // BLANK CHECK
  EXPECT_EQ(t.run(Cdb{0x08, 0x00, 0, 0, 1}).error >> 4, 0x05);  // variable blocks not supported
  EXPECT_EQ(t.run(Cdb{0x28, 0, 0, 0, 0, 0, 0, 0, 1}).error >> 4, 0x05);  // READ(10) is not a tape command
}

TEST(Tape, WrittenBlocksReadBackAfterARewind) {
  Tape t;
  t.run(locate(10));
  t.clock.advance(5 * sim::kSecond);
  std::vector<std::uint8_t> data(3 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
  auto w = t.run(Cdb{0x0A, 0x01, 0, 0, 3}, data);
  EXPECT_EQ(w.status, 0x50);
  // Blocks 0 to 9 stay and 3 are written: 13 records. The old blocks and filemarks beyond are
  // gone, which is why the read after the third block below ends in BLANK CHECK (0x08).
  EXPECT_EQ(t.drive.records().size(), 13u);  // writing ends the recorded data
  t.run(locate(10));
  t.clock.advance(5 * sim::kSecond);
  EXPECT_EQ(t.run(read6(3)).data, data);
  EXPECT_EQ(t.run(read6(1)).error >> 4, 0x08);
}

TEST(Tape, UnloadedOrMissingCartridgeIsNotReady) {
  Tape t;
  // Byte 4 of this command is 0 to unload and 1 to load. Loading makes the drive ready again after
  // an unload; removing the cartridge gives NOT READY (sense key 2) with no unload before it.
  t.run(Cdb{0x1B, 0, 0, 0, 0x00});
  t.clock.advance(5 * sim::kSecond);
  EXPECT_EQ(t.run(Cdb{}).error >> 4, 0x02);
  t.run(Cdb{0x1B, 0, 0, 0, 0x01});
  t.clock.advance(5 * sim::kSecond);
  EXPECT_EQ(t.run(Cdb{}).status, 0x50);
  t.drive.remove_cartridge();
  EXPECT_EQ(t.run(Cdb{}).error >> 4, 0x02);
}

}  // namespace
