// The ATA disk model driven at register level, as an ATA host drives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "sim/devices/ata_disk.h"
#include "support/ata_host.h"
#include "support/file_size_limit.h"

namespace {

using sim::AtaDisk;
using sim::AtaDiskConfig;
using test::AtaHost;
using Regs = AtaHost::Regs;

// The commands the tests issue by name; an opcode sent only once, such as 0xA1 or 0xC2, stands as
// a plain number where it is used.
constexpr std::uint8_t kReadSectors = 0x20, kWriteSectors = 0x30, kVerify = 0x40, kInitParams = 0x91,
                       kReadMultiple = 0xC4, kWriteMultiple = 0xC5, kSetMultiple = 0xC6, kGetMediaStatus = 0xDA,
                       kLock = 0xDE, kUnlock = 0xDF, kIdentify = 0xEC, kEject = 0xED;

// A disk with its own virtual clock and host, past power-on and ready for a command. Given no
// image, it answers reads with blocks stamped with their own address, which is what stamps() and
// run() compare.
struct Disk {
  explicit Disk(AtaDiskConfig config = {}, std::shared_ptr<sim::BlockImage> image = nullptr)
      : disk(clock, std::move(config), std::move(image)), host(clock, disk) {
    // Waits out the power-on busy time; a busy disk ignores register writes, so a test's first
    // command would otherwise be lost.
    host.wait_not_busy();
  }
  // The order of the members matters: disk is built on clock, and host on both, and C++
  // initialises members in the order they are declared.
  sim::Clock clock;
  AtaDisk disk;
  AtaHost host;
};

// Task file for a 28-bit block address, in the order of registers 1 to 6. Block 987654 is
// 0x0F1206, so the bytes are 0x06, 0x12, 0x0F and then 0xE0, where bit 6 selects LBA and the low
// four bits take address bits 24 to 27. A count of 0 asks for 256 blocks.
Regs lba(std::uint32_t block, std::uint8_t count) {
  return Regs{0, count, static_cast<std::uint8_t>(block), static_cast<std::uint8_t>(block >> 8),
              static_cast<std::uint8_t>(block >> 16), static_cast<std::uint8_t>(0xE0 | ((block >> 24) & 0x0F))};
}
// Task file for a cylinder, head and sector address; sectors count from 1. Cylinder 992 is 0x3E0,
// so the low byte is 0xE0 and the high byte 0x03. The head is not masked: a value above 15 would
// spill into bit 4, which selects the device.
Regs chs(std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector, std::uint8_t count) {
  return Regs{0, count, sector, static_cast<std::uint8_t>(cylinder), static_cast<std::uint8_t>(cylinder >> 8),
              static_cast<std::uint8_t>(0xA0 | head)};
}

// The blocks stamped in data, in order (nullopt for a block that carries no valid stamp).
std::vector<std::optional<std::uint64_t>> stamps(const std::vector<std::uint8_t>& data) {
  std::vector<std::optional<std::uint64_t>> out;
  // Steps by whole blocks and drops a shorter tail; empty data gives an empty list.
  for (std::size_t at = 0; at + 512 <= data.size(); at += 512) out.push_back(sim::stamped_address(&data[at], 512));
  return out;
}
// The stamps expected for n blocks in a row from first, in the type stamps() returns so that the
// two compare directly.
std::vector<std::optional<std::uint64_t>> run(std::uint64_t first, unsigned n) {
  std::vector<std::optional<std::uint64_t>> out;
  for (unsigned i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

// Uses a bare disk, because the Disk helper would already have waited out the busy time this test
// looks at.
TEST(AtaDisk, PowersUpBusyThenShowsTheDiskSignatureAndReady) {
  sim::Clock clock;
  AtaDisk disk(clock);
  EXPECT_EQ(disk.read_alt_status(), 0x80);
  // Advancing by exactly the power-on time is enough: the disk is ready at that instant, not after
  // it.
  clock.advance(AtaDiskConfig::default_timing().power_on);
  EXPECT_EQ(disk.read_alt_status(), 0x50);
  // Count 1, sector 1 and cylinder 0 are the signature of an ATA disk; a packet device would show
  // 0x14 and 0xEB in the cylinder registers. The 0x01 in the Error register is the diagnostic code
  // for a device that passed.
  EXPECT_EQ(disk.read_register(2), 1);
  EXPECT_EQ(disk.read_register(3), 1);
  EXPECT_EQ(disk.read_register(4), 0);
  EXPECT_EQ(disk.read_register(5), 0);
  EXPECT_EQ(disk.read_register(1), 0x01);
}

TEST(AtaDisk, IdentifyDeviceCarriesTheConfiguredWords) {
  AtaDiskConfig c;
  c.model = "KAYO FLASH 32";
  c.firmware = "3.1b";
  c.cylinders = 980;
  c.heads = 8;
  c.sectors = 32;
  c.removable = true;
  c.lba = false;
  c.max_multiple = 8;
  c.identify_words = {{57, 0x1234}, {58, 0x0001}};
  Disk d(c);
  auto r = d.host.ata_in(kIdentify, Regs{}, 512);
  ASSERT_EQ(r.data.size(), 512u);
  EXPECT_EQ(r.status, 0x50);
  EXPECT_EQ(r.interrupts, 1u);
  // Words arrive low byte first. Text has its first character in the high byte, so the model's
  // bytes 54 and 55 are 'A' and then 'K'.
  auto word = [&](unsigned w) { return static_cast<std::uint16_t>(r.data[2 * w] | r.data[2 * w + 1] << 8); };
  EXPECT_EQ(word(0) & 0x80, 0x80);
  EXPECT_EQ(word(1), 980);
  EXPECT_EQ(word(3), 8);
  EXPECT_EQ(word(6), 32);
  EXPECT_EQ(word(27), ('K' << 8) | 'A');  // first character in the high byte
  EXPECT_EQ(word(28), ('Y' << 8) | 'O');
  EXPECT_EQ(word(23), ('3' << 8) | '.');
  EXPECT_EQ(word(47) & 0xFF, 8);
  // Bit 9 of word 49 announces LBA support, which this configuration turns off.
  EXPECT_EQ(word(49) & 0x0200, 0);
  EXPECT_EQ(word(57), 0x1234);  // set words win over computed ones
  EXPECT_EQ(word(58), 0x0001);
  // The model name reads back in plain order and without the padding that fills its field.
  EXPECT_EQ(d.disk.identify.model(), "KAYO FLASH 32");
}

TEST(AtaDisk, ReadsStampsFromTheAddressedBlocksInChsAndLba) {
  struct Case {
    const char* name;
    Regs regs;
    std::uint64_t first;
    unsigned blocks;
  };
  // With 16 heads and 63 sectors, cylinder 992, head 1, sector 2 is (992 * 16 + 1) * 63 + 1 =
  // 1000000. The last-sector case starts at block 4031, on the last head of cylinder 3, so its
  // second block lies on cylinder 4 and the address must carry through head and cylinder.
  const Case cases[] = {
      {"chs first sector", chs(0, 0, 1, 1), 0, 1},
      {"chs cylinder 992 head 1 sector 2", chs(992, 1, 2, 2), 1'000'000, 2},
      {"chs last sector of a track", chs(3, 15, 63, 2), (3 * 16 + 15) * 63 + 62, 2},
      {"lba 987654", lba(987'654, 3), 987'654, 3},
      {"lba count 0 means 256", lba(4096, 0), 4096, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    auto r = d.host.ata_in(kReadSectors, c.regs, 512);
    EXPECT_EQ(r.status, 0x50);
    EXPECT_EQ(r.blocks, c.blocks);
    EXPECT_EQ(r.interrupts, c.blocks);  // one DRQ block per interrupt, none after the last
    EXPECT_EQ(stamps(r.data), run(c.first, c.blocks));
  }
}

TEST(AtaDisk, ReadsTakeSeekAndMediumTimeOnTheVirtualClock) {
  AtaDiskConfig c;
  // No command overhead, so the times measured below are made of seek and sector time alone.
  c.timing.command = 0;
  c.timing.access = 10 * sim::kMilli;
  c.timing.per_sector = 1 * sim::kMilli;
  Disk d(c);
  // Times a four-block read from its issue to its first data, then takes all four blocks. Without
  // that the command would stay open and the next one could not start where this one ended.
  auto first_drq_after = [&](std::uint32_t block) {
    sim::Nanos start = d.clock.now();
    d.host.issue(kReadSectors, lba(block, 4));
    d.host.wait_not_busy();
    sim::Nanos t = d.clock.now() - start;
    for (int i = 0; i < 4; ++i) {
      d.host.wait_not_busy();
      d.host.read_data(512);
    }
    return t;
  };
  EXPECT_EQ(first_drq_after(5000), 11 * sim::kMilli);  // seek, then the first sector
  // Blocks 5000 to 5003 were just read, so 5004 follows on and costs one sector time without the
  // 10 ms access.
  EXPECT_EQ(first_drq_after(5004), 1 * sim::kMilli);   // the next blocks: no seek
  // While the host is slow, later sectors stream into the buffer: the next block is there at once.
  d.host.issue(kReadSectors, lba(5008, 3));
  d.host.wait_not_busy();
  // Five milliseconds is more than the two sectors still to come need at 1 ms each, so both are
  // buffered by the time the host reads.
  d.clock.advance(5 * sim::kMilli);
  d.host.read_data(512);
  sim::Nanos before = d.clock.now();
  d.host.wait_not_busy();
  // The bound is far below the 1 ms a sector takes from the medium, so only a block already
  // buffered can meet it.
  EXPECT_LE(d.clock.now() - before, 20 * sim::kMicro);
}

TEST(AtaDisk, InitializeDeviceParametersChangesTheChsTranslation) {
  AtaDiskConfig c;
  // The pair is heads and sectors per track: only a request for exactly 15 and 63 is turned down.
  c.refused_geometries = {{15, 63}};
  Disk d(c);
  // 8 heads, 32 sectors: Drive/Head carries heads - 1 with bits 7 and 5 clear.
  EXPECT_EQ(d.host.ata_none(kInitParams, Regs{0, 32, 0, 0, 0, 0x07}).status, 0x50);
  // The address now counts 8 heads of 32 sectors: (2 * 8 + 3) * 32 + 3 = 611. Under the default 16
  // by 63 the same registers would mean block 2208.
  auto r = d.host.ata_in(kReadSectors, chs(2, 3, 4, 1), 512);
  EXPECT_EQ(stamps(r.data), run((2 * 8 + 3) * 32 + 3, 1));
  // A head beyond the new translation no longer exists.
  EXPECT_EQ(d.host.ata_in(kReadSectors, chs(0, 9, 1, 1), 512).error, 0x10);
  // 0x0E asks for 15 heads, which with 63 sectors is the refused pair. The command aborts and the
  // 8-head translation set before stays in force.
  auto refused = d.host.ata_none(kInitParams, Regs{0, 63, 0, 0, 0, 0x0E});
  EXPECT_EQ(refused.status, 0x51);
  EXPECT_EQ(refused.error, 0x04);
  EXPECT_EQ(d.disk.current_heads(), 8);
}

TEST(AtaDisk, SetMultipleModeAcceptsPowersOfTwoUpToTheLimit) {
  struct Case {
    std::uint8_t size;
    bool accepted;
  };
  const Case cases[] = {{1, true}, {2, true}, {8, true}, {16, true}, {3, false}, {12, false}, {32, false}};
  for (auto c : cases) {
    SCOPED_TRACE(static_cast<int>(c.size));
    // A new disk for each size, so a refused size has to leave multiple mode at 0 and cannot show
    // the size an earlier case set.
    Disk d;  // max_multiple 16
    auto r = d.host.ata_none(kSetMultiple, Regs{0, c.size, 0, 0, 0, 0xA0});
    EXPECT_EQ(r.status, c.accepted ? 0x50 : 0x51);
    EXPECT_EQ(r.error, c.accepted ? 0x00 : 0x04);
    EXPECT_EQ(d.disk.multiple(), c.accepted ? c.size : 0);
  }
}

TEST(AtaDisk, ReadAndWriteMultipleMoveOneBlockOfSectorsPerInterrupt) {
  Disk d;
  EXPECT_EQ(d.host.ata_in(kReadMultiple, lba(0, 4), 512).error, 0x04);  // multiple mode not set
  d.host.ata_none(kSetMultiple, Regs{0, 8, 0, 0, 0, 0xA0});
  // The host reads 8 sectors at every interrupt, though the last block holds only 4. That makes 24
  // sectors of data, of which only the first 20 are checked.
  auto r = d.host.ata_in(kReadMultiple, lba(100, 20), 8 * 512);
  EXPECT_EQ(r.blocks, 3u);  // 8 + 8 + 4 sectors
  EXPECT_EQ(r.interrupts, 3u);
  auto got = stamps(r.data);
  ASSERT_EQ(got.size(), 24u);  // the host read whole blocks of 8; the last carried 4 sectors
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 20), run(100, 20));

  std::vector<std::uint8_t> data(16 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto w = d.host.ata_out(kWriteMultiple, lba(500, 16), data, 8 * 512);
  EXPECT_EQ(w.status, 0x50);
  EXPECT_EQ(w.blocks, 2u);
  EXPECT_EQ(w.interrupts, 2u);  // none for the first block, one after each block written
  // Reads back one sector at a time, so the check does not lean on the multiple-sector path that
  // did the writing.
  EXPECT_EQ(d.host.ata_in(kReadSectors, lba(500, 16), 512).data, data);
}

// The write is addressed by cylinder, head and sector and read back by LBA, which also checks that
// both reach the same blocks.
TEST(AtaDisk, WriteSectorsAsksForTheFirstBlockWithoutAnInterrupt) {
  Disk d;
  std::vector<std::uint8_t> data(3 * 512, 0x5A);
  auto w = d.host.ata_out(kWriteSectors, chs(1, 2, 3, 3), data, 512);
  EXPECT_EQ(w.status, 0x50);
  EXPECT_EQ(w.blocks, 3u);
  // One interrupt follows each of the three blocks written. One for the first request for data
  // would make it four.
  EXPECT_EQ(w.interrupts, 3u);
  // Cylinder 1, head 2, sector 3 is block (16 + 2) * 63 + 2 = 1136. Four blocks are read, and the
  // fourth, 1139, must still carry its stamp, which shows that the write stopped after three.
  auto r = d.host.ata_in(kReadSectors, lba((1 * 16 + 2) * 63 + 2, 4), 512);
  EXPECT_EQ(std::vector(r.data.begin(), r.data.begin() + 3 * 512), data);
  EXPECT_EQ(sim::stamped_address(&r.data[3 * 512], 512), std::optional<std::uint64_t>((1 * 16 + 2) * 63 + 5));
}

// Error bits expected here: 0x10 for an address that is not found, 0x04 for an aborted command and
// 0x40 for data that cannot be corrected.
TEST(AtaDisk, CommandErrorsSetErrAndTheErrorRegister) {
  AtaDiskConfig no_lba;
  no_lba.lba = false;
  AtaDiskConfig bad;
  bad.bad_blocks = {77};
  struct Case {
    const char* name;
    AtaDiskConfig config;
    std::uint8_t command;
    Regs regs;
    std::uint8_t error;
  };
  // The last block of the default geometry, 1007999. A read of two from here starts inside the
  // disk and runs off its end.
  const std::uint32_t last = 1000 * 16 * 63 - 1;
  const Case cases[] = {
      {"read past the end", {}, kReadSectors, lba(last, 2), 0x10},
      {"verify past the end", {}, kVerify, lba(last + 1, 1), 0x10},
      {"chs sector 0", {}, kReadSectors, chs(0, 0, 0, 1), 0x10},
      {"chs cylinder beyond", {}, kReadSectors, chs(1000, 0, 1, 1), 0x10},
      {"lba on a chs-only disk", no_lba, kReadSectors, lba(0, 1), 0x04},
      {"bad block", bad, kReadSectors, lba(76, 4), 0x40},
      {"bad block verified", bad, kVerify, lba(70, 10), 0x40},
      {"device reset is for packet devices", {}, 0x08, Regs{}, 0x04},
      {"identify packet device", {}, 0xA1, Regs{}, 0x04},
      {"packet", {}, 0xA0, Regs{}, 0x04},
      {"media status on a fixed disk", {}, kGetMediaStatus, Regs{}, 0x04},
      {"unknown opcode", {}, 0xFA, Regs{}, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d(c.config);
    // Every command goes through the data-in path, even those that carry no data, because an error
    // must end it without the host waiting for a block that never comes.
    auto r = d.host.ata_in(c.command, c.regs, 512);
    EXPECT_EQ(r.status & 0x89, 0x01);  // ERR, neither BSY nor DRQ
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(AtaDisk, BadBlockReadDeliversTheBlocksBeforeItAndPointsAtIt) {
  AtaDiskConfig c;
  c.bad_blocks = {77};
  Disk d(c);
  // Of blocks 75 to 78, the first two arrive intact before 77 stops the command.
  auto r = d.host.ata_in(kReadSectors, lba(75, 4), 512);
  EXPECT_EQ(stamps(r.data), run(75, 2));
  EXPECT_EQ(r.error, 0x40);
  EXPECT_EQ(d.host.read(3), 77);  // the task file holds the failing block
}

TEST(AtaDisk, RemovableMediumStatesReachTheErrorRegister) {
  AtaDiskConfig removable;
  removable.removable = true;
  Disk d(removable);
  // GET MEDIA STATUS answers through the Error register: 0x40 write protected, 0x08 eject asked
  // for, 0x02 no medium, 0x20 medium changed.
  auto media_status = [&] { return d.host.ata_none(kGetMediaStatus, Regs{}).error; };
  EXPECT_EQ(media_status(), 0x00);
  d.disk.set_write_protected(true);
  EXPECT_EQ(media_status(), 0x40);
  EXPECT_EQ(d.host.ata_out(kWriteSectors, lba(0, 1), std::vector<std::uint8_t>(512), 512).error, 0x40);
  d.disk.set_write_protected(false);
  // The button only records a request for the host to see; the medium stays in, as the later check
  // of medium_present() shows.
  d.disk.press_eject_button();
  EXPECT_EQ(media_status(), 0x08);
  EXPECT_EQ(media_status(), 0x00);  // reported once

  EXPECT_EQ(d.host.ata_none(kLock, Regs{}).status, 0x50);
  EXPECT_EQ(d.host.ata_none(kEject, Regs{}).error, 0x04);  // locked in
  EXPECT_TRUE(d.disk.medium_present());
  EXPECT_EQ(d.host.ata_none(kUnlock, Regs{}).status, 0x50);
  EXPECT_EQ(d.host.ata_none(kEject, Regs{}).status, 0x50);
  EXPECT_FALSE(d.disk.medium_present());
  EXPECT_EQ(media_status(), 0x02);
  EXPECT_EQ(d.host.ata_in(kReadSectors, lba(0, 1), 512).error, 0x02);
  EXPECT_EQ(d.host.ata_none(kLock, Regs{}).error, 0x02);

  // A new medium is announced once, and the answer that reports the change also clears it.
  d.disk.insert_medium(std::make_shared<sim::StampedImage>(1000, 512));
  EXPECT_EQ(media_status(), 0x20);
  EXPECT_EQ(media_status(), 0x00);
  // Inserts again to raise the change once more, this time for a read to meet. That read fails
  // with 0x20 and uses the report up, so the next read succeeds.
  d.disk.insert_medium(std::make_shared<sim::StampedImage>(1000, 512));
  EXPECT_EQ(d.host.ata_in(kReadSectors, lba(0, 1), 512).error, 0x20);  // the first access reports it
  EXPECT_EQ(stamps(d.host.ata_in(kReadSectors, lba(5, 1), 512).data), run(5, 1));
  EXPECT_EQ(d.host.ata_none(0xC2, Regs{}).status, 0x50);  // vendor format
}

TEST(AtaDisk, ASoftwareResetKeepsMultipleModeOnlyOnADiskSetToKeepIt) {
  for (bool reverts : {true, false}) {
    SCOPED_TRACE(reverts);
    AtaDiskConfig config;
    config.reset_reverts_multiple = reverts;
    Disk d(config);
    d.host.ata_none(kSetMultiple, Regs{0, 4, 0, 0, 0, 0xA0});
    // 0x0E holds the software reset bit (0x04) with interrupts off (0x02); 0x0A then releases the
    // reset and leaves interrupts off.
    d.host.device_control(0x0E);
    d.clock.advance(50 * sim::kMilli);
    d.host.device_control(0x0A);
    ASSERT_TRUE(d.host.wait_not_busy());
    EXPECT_EQ(d.disk.multiple(), reverts ? 0 : 4);
    EXPECT_EQ(d.disk.current_heads(), 16) << "the translation is kept either way";
  }
}

TEST(AtaDisk, SoftwareResetShowsBusyThenTheSignatureAndNienMasksIntrq) {
  Disk d;
  d.host.ata_none(kSetMultiple, Regs{0, 4, 0, 0, 0, 0xA0});
  // Leaves a value in the cylinder low register that the reset must replace with the signature's
  // 0.
  d.host.write(4, 0x33);
  d.host.device_control(0x0E);
  EXPECT_EQ(d.host.alt_status(), 0x80);
  d.clock.advance(50 * sim::kMilli);
  d.host.device_control(0x0A);
  // Releasing the reset does not make the disk ready at once; the host still has to wait for BSY
  // to clear.
  EXPECT_EQ(d.host.alt_status(), 0x80);
  EXPECT_TRUE(d.host.wait_not_busy());
  EXPECT_EQ(d.host.alt_status(), 0x50);
  EXPECT_EQ(d.host.read(4), 0x00);
  EXPECT_EQ(d.host.read(2), 0x01);
  EXPECT_EQ(d.host.error(), 0x01);
  EXPECT_EQ(d.disk.multiple(), 0);  // a software reset turns multiple mode off, as many drives do

  // nIEN: the command completes but INTRQ stays low; enabling shows the pending interrupt.
  auto r = d.host.ata_none(kVerify, lba(0, 1));
  // The 0x0A written above left nIEN set, so no interrupt reaches the host although the command
  // has finished.
  EXPECT_EQ(r.interrupts, 0u);
  d.host.issue(kVerify, lba(0, 1));
  d.host.wait_not_busy();
  EXPECT_FALSE(d.disk.intrq());
  // Clears nIEN. The interrupt is still pending because waiting for the command did not
  // acknowledge it; reading the Status register, as the next step does, is what drops INTRQ.
  d.host.device_control(0x08);
  EXPECT_TRUE(d.disk.intrq());
  d.host.status();
  EXPECT_FALSE(d.disk.intrq());
}

TEST(AtaDisk, AnAbsentDeviceOneReadsZeroStatusAndIgnoresCommands) {
  Disk d;
  // Bit 4 of Drive/Head selects device 1, which is not there. The disk must neither show its own
  // status for it nor take a command meant for it.
  d.host.write(6, 0xB0);
  EXPECT_EQ(d.host.status(), 0x00);
  EXPECT_EQ(d.host.alt_status(), 0x00);
  auto before = d.disk.commands_taken();
  d.host.write(7, kIdentify);
  EXPECT_EQ(d.disk.commands_taken(), before);
  // Selecting device 0 again finds the disk ready, so the ignored command left nothing behind.
  d.host.write(6, 0xA0);
  EXPECT_EQ(d.host.status(), 0x50);
}

TEST(AtaDisk, WhileBusyTheRegistersReadAsStatusAndWritesAreIgnored) {
  Disk d;
  // Verifying 100 blocks keeps the disk busy long enough for the two register accesses that
  // follow.
  d.host.issue(kVerify, lba(5000, 100));
  EXPECT_EQ(d.host.read(6), 0x80);
  // Had this write been taken, the upper bits would read 0xA0 afterwards, not the 0xE0 that the
  // command's own registers set.
  d.host.write(6, 0xA5);
  d.host.wait_not_busy();
  EXPECT_EQ(d.host.read(6) & 0xF0, 0xE0);  // still the LBA selection
}

TEST(AtaDisk, FaultSwitchesStrikeTheNamedCommandAndPhase) {
  using sim::Fault;
  using sim::FaultKind;
  using sim::FaultPhase;
  struct Case {
    const char* name;
    Fault fault;
    std::uint8_t command;
    Regs regs;
    std::uint8_t status, error;
    bool times_out;
  };
  // The two Data faults name no opcode and still strike READ SECTORS, while the last case arms a
  // fault for READ SECTORS and expects VERIFY to pass it by.
  const Case cases[] = {
      {"stuck busy", Fault::make(FaultKind::StuckBusy, FaultPhase::Command, kVerify), kVerify, lba(0, 1), 0x80, 0, true},
      {"stuck busy after the first block", Fault::make(FaultKind::StuckBusy, FaultPhase::Data), kReadSectors, lba(0, 3), 0x80, 0, true},
      {"error at status", Fault::make(FaultKind::Error, FaultPhase::Status, kVerify).with_error(0x10), kVerify, lba(0, 1), 0x51, 0x10, false},
      {"error after the first block", Fault::make(FaultKind::Error, FaultPhase::Data).with_error(0x40), kReadSectors, lba(0, 3), 0x51, 0x40, false},
      {"identification refused", Fault::make(FaultKind::IdentifyRefused), kIdentify, Regs{}, 0x51, 0x04, false},
      {"geometry refused", Fault::make(FaultKind::InitParamsRefused), kInitParams, Regs{0, 32, 0, 0, 0, 0x07}, 0x51, 0x04, false},
      {"multiple refused", Fault::make(FaultKind::SetMultipleRefused), kSetMultiple, Regs{0, 2, 0, 0, 0, 0xA0}, 0x51, 0x04, false},
      {"other commands untouched", Fault::make(FaultKind::StuckBusy, FaultPhase::Command, kReadSectors), kVerify, lba(0, 1), 0x50, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    d.disk.faults.add(c.fault);
    // Issues the command alone, not through ata_in or ata_none, so that the test can stop between
    // the first block and the fault.
    d.host.issue(c.command, c.regs);
    // A Data fault shows only after a block has moved, so the host has to take one before it can
    // look for the effect.
    if (c.fault.phase == FaultPhase::Data) {  // take the first block
      ASSERT_TRUE(d.host.wait_not_busy());
      d.host.read_data(512);
    }
    EXPECT_EQ(d.host.wait_not_busy(), !c.times_out);
    std::uint8_t st = d.host.alt_status();
    if (st & 0x08) {  // a command with data left: read it out
      auto r = d.host.read_data(512);
      d.host.wait_not_busy();
      st = d.host.alt_status();
    }
    EXPECT_EQ(st, c.status);
    // A disk stuck busy answers register reads with its status, so its Error register has nothing
    // to compare.
    if (!c.times_out) {
      EXPECT_EQ(d.host.error(), c.error);
    }
  }
}

TEST(AtaDisk, FaultsStrikeAfterSkipsAndForTheirCount) {
  Disk d;
  // after(1) lets the first verify pass and only(2) fails the second and third; from the fourth on
  // the fault is used up.
  d.disk.faults.add(sim::Fault::make(sim::FaultKind::Error, sim::FaultPhase::Command, kVerify).with_error(0x10).after(1).only(2));
  std::vector<std::uint8_t> errors;
  for (int i = 0; i < 5; ++i) errors.push_back(d.host.ata_none(kVerify, lba(0, 1)).error);
  EXPECT_EQ(errors, (std::vector<std::uint8_t>{0, 0x10, 0x10, 0, 0}));
}

TEST(AtaDisk, StuckDrqKeepsDrqSetAfterTheDataUntilReset) {
  Disk d;
  d.disk.faults.add(sim::Fault::make(sim::FaultKind::StuckDrq, sim::FaultPhase::Data, kIdentify));
  d.host.issue(kIdentify, Regs{});
  d.host.wait_not_busy();
  d.host.read_data(512);
  d.host.wait_not_busy();
  EXPECT_EQ(d.host.alt_status() & 0x08, 0x08);
  // Further reads of the data port do not clear the stuck DRQ. Only the software reset below
  // brings the disk back to ready.
  for (int i = 0; i < 1000; ++i) d.disk.read_data();
  EXPECT_EQ(d.host.alt_status() & 0x08, 0x08);
  d.host.device_control(0x0E);
  d.host.device_control(0x0A);
  d.host.wait_not_busy();
  EXPECT_EQ(d.host.alt_status(), 0x50);
}

TEST(AtaDisk, ImageFileIsReadAndWrittenInPlaceAndMayBeSparse) {
  // The process id in the name keeps test runs at the same time from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("ata_disk_test_" + std::to_string(::getpid()) + ".img");
  {
    auto image = std::make_shared<sim::FileImage>(path.string(), 512, true, 1u << 20);  // 512 MB, sparse
    AtaDiskConfig c;
    // 1040 * 16 * 63 is 1048320 blocks, just within the image's 1048576, so each address the disk
    // accepts has a place in the file.
    c.cylinders = 1040;
    c.heads = 16;
    c.sectors = 63;
    Disk d(c, image);
    std::vector<std::uint8_t> data(2 * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ 0xA5);
    EXPECT_EQ(d.host.ata_out(kWriteSectors, lba(1'000'000, 2), data, 512).status, 0x50);
    EXPECT_EQ(d.host.ata_in(kReadSectors, lba(1'000'000, 2), 512).data, data);
    // A block never written reads as zeros from the file, not as a stamped block.
    EXPECT_EQ(d.host.ata_in(kReadSectors, lba(5, 1), 512).data, std::vector<std::uint8_t>(512, 0));
  }
  // The disk and its image are gone by now, so the checks from here on see what really reached the
  // file. Its length is the full 512 MB although only two blocks were written.
  EXPECT_EQ(std::filesystem::file_size(path), (1ull << 20) * 512);
  sim::FileImage reopened(path.string(), 512, false);
  std::vector<std::uint8_t> block(512);
  ASSERT_TRUE(reopened.read(1'000'001, block.data()));
  // Block 1000001 was the second one written, so it starts with byte 512 of the data: 512 ^ 0xA5
  // is 0x2A5, stored as 0xA5.
  EXPECT_EQ(block[0], static_cast<std::uint8_t>(512 ^ 0xA5));
  EXPECT_FALSE(reopened.write(0, block.data()));  // opened read-only
  // Blocks count from 0, so 1 << 20 is the first one past the end.
  EXPECT_FALSE(reopened.read(1u << 20, block.data()));
  std::filesystem::remove(path);
}

// READ / WRITE MULTIPLE move a DRQ block's sectors to and from the image file in one call; a file
// cut short under the disk fails at its first missing sector, as sector-by-sector reads would.
TEST(AtaDisk, AMultipleBlockMovesWholeAndAFileCutShortFailsAtItsFirstMissingSector) {
  auto path = std::filesystem::temp_directory_path() / ("ata_disk_multiple_" + std::to_string(::getpid()) + ".img");
  {
    auto image = std::make_shared<sim::FileImage>(path.string(), 512, true, 16);
    Disk d({}, image);
    d.host.ata_none(kSetMultiple, Regs{0, 4, 0, 0, 0, 0xA0});
    std::vector<std::uint8_t> data(8 * 512);
    // Adding i / 512 makes the sectors differ: the first starts with 0 and the second with 1, so
    // sectors moved in the wrong order would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    EXPECT_EQ(d.host.ata_out(kWriteMultiple, lba(4, 8), data, 4 * 512).status, 0x50);
    EXPECT_EQ(d.host.ata_in(kReadMultiple, lba(4, 8), 4 * 512).data, data);

    std::filesystem::resize_file(path, 10 * 512);  // blocks 10 and up are gone
    // Blocks 8 and 9 are still in the file while 10 and 11 are not, so the failure falls in the
    // middle of one DRQ block.
    auto r = d.host.ata_in(kReadMultiple, lba(8, 4), 4 * 512);
    EXPECT_EQ(r.status & 0x89, 0x01);
    EXPECT_EQ(r.error, 0x40);
    EXPECT_EQ(d.host.read(3), 10);  // the task file holds the first sector that failed
    EXPECT_NE(image->failure().find("ends before block 10"), std::string::npos) << image->failure();
  }
  std::filesystem::remove(path);
}

// A writable medium that fails to take a write (its file's device full; here the process's file
// size limit) ends the command with a device fault: DF and ERR, ABRT in the Error register. A
// read-only medium's refusal stays a plain ABRT.
TEST(AtaDisk, AWriteTheImageFileCannotTakeEndsWithADeviceFault) {
  auto path = std::filesystem::temp_directory_path() / ("ata_disk_fault_" + std::to_string(::getpid()) + ".img");
  {
    auto image = std::make_shared<sim::FileImage>(path.string(), 512, true, 256);
    Disk d(AtaDiskConfig{}, image);
    // Declared outside the inner scope so that the result is checked after the limit object is
    // gone.
    AtaHost::Result r;
    {
      // The limit is 8192 bytes. Block 100 starts at byte 51200, so writing it needs the file to
      // grow past what the process may write.
      test::FileSizeLimit limit(16 * 512);
      r = d.host.ata_out(kWriteSectors, lba(100, 1), std::vector<std::uint8_t>(512, 0x33), 512);
    }
    // 0x21 picks out DF (0x20) and ERR (0x01); both must be set.
    EXPECT_EQ(r.status & 0x21, 0x21);
    EXPECT_EQ(r.error, 0x04);
    EXPECT_NE(image->failure().find("cannot grow so large"), std::string::npos) << image->failure();
    // The next command clears DF.
    EXPECT_EQ(d.host.ata_out(kWriteSectors, lba(1, 1), std::vector<std::uint8_t>(512, 0x33), 512).status, 0x50);
  }
  sim::FileImage read_only(path.string(), 512, false);
  // The image lives on the stack, so the shared pointer gets a deleter that does nothing. It is
  // declared before the disk and therefore outlives it.
  Disk d(AtaDiskConfig{}, std::shared_ptr<sim::BlockImage>(&read_only, [](sim::BlockImage*) {}));
  const auto r = d.host.ata_out(kWriteSectors, lba(1, 1), std::vector<std::uint8_t>(512), 512);
  // The same mask as above, but with DF clear: a refused write is an error of the command, not a
  // fault of the device.
  EXPECT_EQ(r.status & 0x21, 0x01);
  EXPECT_EQ(r.error, 0x04);
  std::filesystem::remove(path);
}

}  // namespace
