// The memory-window read path: a data chunk copied from the card's 4 KB window into a scattered
// TransferList, checked byte for byte against the device's data stream, with every byte outside
// the listed entries left alone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/miniport/adapter.h"
#include "driver/device/device.h"
#include "sim/machine/machine.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"
#include "support/clean_run.h"

namespace {

constexpr u8 kUntouched = 0xEE;
constexpr u32 kArenaBytes = 3 * 8192;

struct Piece {
  u32 at;  // offset in the arena
  u32 length;
};
// Bytes the copy must have written: arena offset, byte count, index of the first stream byte.
struct Written {
  u32 at, length, stream;
};

struct CopyCase {
  const char* what;
  std::vector<Piece> entries;
  u32 done;   // bytes of the transfer already done (DataPointer - entry 0)
  u32 words;  // the chunk
  std::vector<Written> expected;
  std::uint64_t portions;  // window portions the copy reads (each from the window's base)
  u32 count_override = 0;  // a corrupt entry count, when not 0
  u32 dropped = 0;         // bytes read from the window with no room in the list
};

// The device's data stream: byte i is (i * 7 + i / 256) & 0xFF, so a misplaced byte shows.
u8 stream_byte(u32 i) { return static_cast<u8>(i * 7 + i / 256); }

class WindowCopy : public ::testing::Test {
 protected:
  WindowCopy() {
    device = machine.insert(std::make_unique<sim::ScriptedDevice>(&machine.platform.clock));
    for (u32 i = 0; i < 20000; i += 2) device->data_in.push_back(static_cast<u16>(stream_byte(i) | stream_byte(i + 1) << 8));
    ext = std::make_unique<AdapterExtension>();
    test::PointAtCard(*ext, machine.card);
    test::MapCardWindow(machine, *ext);
    ext->TransferMode = kModeMmio;
    srb.SrbExtension = &list;
    ext->CurrentRequest = &srb;
    arena.assign(kArenaBytes, kUntouched);
  }
  void TearDown() override { test::ExpectCleanRun(machine); }

  u32 run(const CopyCase& c) {
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      list.Entry[i] = {c.entries[i].length, reinterpret_cast<u32>(arena.data() + c.entries[i].at)};
    list.Count = c.count_override ? c.count_override : static_cast<u32>(c.entries.size());
    ext->DataPointer = arena.data() + c.entries[0].at + c.done;
    return CopyFromWindow(ext.get(), c.words);
  }

  sim::Machine machine;
  std::unique_ptr<sim::Machine::Guard> guard = machine.install();
  sim::ScriptedDevice* device = nullptr;
  std::unique_ptr<AdapterExtension> ext;
  SCSI_REQUEST_BLOCK srb{};
  TransferList list{};
  std::vector<u8> arena;
};

TEST_F(WindowCopy, CopiesIntoTheListedEntriesOnly) {
  const CopyCase cases[] = {
      {"1024 words into one entry go to the position already reached",
       {{0, 8192}}, 1000, 1024, {{1000, 2048, 0}}, 1},
      {"4096 words are two portions, both from the window's first 4096 bytes",
       {{0, 8192}}, 0, 4096, {{0, 8192, 0}}, 2},
      {"a chunk starting 512 bytes before the end of entry 0 runs on at entry 1",
       {{0, 1024}, {4096, 4096}}, 512, 1024, {{512, 512, 0}, {4096, 1536, 512}}, 2},
      {"2 words across an entry boundary are two 16-bit elements",
       {{0, 1026}, {2048, 512}}, 1024, 2, {{1024, 2, 0}, {2048, 2, 2}}, 2},
      {"the position counts from entry 0's address, wherever the next entries lie",
       {{4096, 512}, {0, 512}}, 256, 256, {{4352, 256, 0}, {0, 256, 256}}, 2},
      {"a position at the end of entry 0 starts at entry 1",
       {{0, 512}, {1024, 512}}, 512, 64, {{1024, 128, 0}}, 1},
      {"odd pieces are copied in 16-bit elements, each leaving its last byte",
       {{0, 5}, {64, 64}}, 0, 8, {{0, 4, 0}, {64, 10, 4}}, 2},
      // What the list has no room for is still read from the window (a portion of its own) and
      // dropped, so that the device lets go of its chunk.
      {"a chunk longer than the list stops at the last entry's end",
       {{0, 256}, {1024, 256}}, 0, 1024, {{0, 256, 0}, {1024, 256, 256}}, 3, 0, 1536},
      {"a position past the end of the list copies nothing",
       {{0, 256}, {1024, 256}}, 600, 64, {}, 1, 0, 128},
      {"an entry count beyond the array is held to the array",
       {{0, 128}}, 0, 128, {{0, 128, 0}}, 2, 0x1000, 128},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    machine.card.clear_card_control_log();
    arena.assign(kArenaBytes, kUntouched);
    list = TransferList{};
    const std::uint64_t portions_before = machine.card_window->portions();
    const std::size_t stream_before = device->data_reads;
    EXPECT_EQ(run(c), c.dropped);
    if (c.dropped != 0) {
      EXPECT_EQ((device->data_reads - stream_before) * 2, 2u * c.words) << "the whole chunk leaves the device";
    }

    std::vector<u8> want(kArenaBytes, kUntouched);
    for (const Written& w : c.expected)
      for (u32 i = 0; i < w.length; ++i) want[w.at + i] = stream_byte(static_cast<u32>(stream_before * 2) + w.stream + i);
    EXPECT_EQ(arena, want);
    EXPECT_EQ(machine.card_window->portions() - portions_before, c.portions);
    EXPECT_EQ(machine.card.card_control_bytes(), (std::vector<u8>{0x10, 0x51, 0x51, 0x40}));
    EXPECT_EQ(test::Listed(machine.card_window->violations()), "");
    EXPECT_EQ(test::Listed(machine.card.violations()), "");
  }
}

TEST_F(WindowCopy, TurnsTheBurstAssistOnWhenTheCardAsksForIt) {
  machine.card.config.burst_assist = true;
  machine.card.clear_card_control_log();
  list.Entry[0] = {512, reinterpret_cast<u32>(arena.data())};
  list.Count = 1;
  ext->DataPointer = arena.data();
  CopyFromWindow(ext.get(), 256);
  EXPECT_EQ(machine.card.card_control_bytes(), (std::vector<u8>{0x10, 0x41, 0x51, 0x51, 0x40}));
  EXPECT_EQ(test::Listed(machine.card.violations()), "");
}

TEST_F(WindowCopy, UsesDoubleWordsWhenThePieceAllowsAndWordsOtherwise) {
  // 2048 bytes: 512 double-word reads of the window; 6 bytes: three 16-bit reads.
  const std::pair<u32, std::uint8_t> cases[] = {{1024, 4}, {3, 2}};
  for (auto [words, width] : cases) {
    machine.platform.recorder.clear();
    list = TransferList{};
    list.Entry[0] = {static_cast<u32>(2 * words), reinterpret_cast<u32>(arena.data())};
    list.Count = 1;
    ext->DataPointer = arena.data();
    CopyFromWindow(ext.get(), words);
    unsigned reads = 0;
    for (const sim::Access& a : machine.platform.recorder.accesses()) {
      if (a.space != sim::Space::Memory || a.write) continue;
      EXPECT_EQ(a.width, width);
      ++reads;
    }
    EXPECT_EQ(reads, 2 * words / width);
  }
}

}  // namespace
