// The ATAPI packet protocol of the device models, driven at register level: signature and
// identification, the phases of a packet command, byte count limits, sense, unit attention,
// logical units and the fault switches.
#include <gtest/gtest.h>

#include "sim/devices/cdrom.h"
#include "support/ata_host.h"

namespace {

using sim::Fault;
using sim::FaultKind;
using sim::FaultPhase;
using test::AtaHost;
using test::Cdb;

// Packs a 12-byte READ(10) packet with both numbers big-endian: the address in bytes 2 to 5, the
// block count in bytes 7 and 8. For read10(999, 2), 999 is 0x03E7, so byte 4 is 0x03, byte 5 is
// 0xE7 and byte 8 is 2.
Cdb read10(std::uint32_t lba, std::uint16_t blocks) {
  return Cdb{0x28, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
             static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
             static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0, 0, 0};
}
// Value-initialised to zeros, and opcode 0x00 is TEST UNIT READY. It moves no data, so the tests
// use it to probe for pending sense.
const Cdb kTestUnitReady{};
// Byte 4 is the allocation length, 36 bytes.
const Cdb kInquiry{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0};

struct Drive {
  explicit Drive(sim::CdromConfig config = quiet(), bool with_disc = true)
      : drive(clock, std::move(config),
              with_disc ? std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}}))
                        : nullptr),
        host(clock, drive) {
    // A drive starts out busy after power-on, so the constructor waits that out and each test
    // begins with settled registers.
    host.wait_not_busy();
  }
  // Without the power-on unit attention the first command of a test gets its own answer instead of
  // sense key 6. Tests about the attention itself pass a plain CdromConfig.
  static sim::CdromConfig quiet() {
    sim::CdromConfig c;
    c.power_on_unit_attention = false;
    return c;
  }
  // Members are initialised in declaration order, whatever the initialiser list says. The clock
  // must stay first because the drive and the host are both constructed with it, and the host
  // after the drive it talks to.
  sim::Clock clock;
  sim::CdromDrive drive;
  AtaHost host;
};

// The order is key, ASC, ASCQ, to compare directly with what request_sense() returns.
std::array<std::uint8_t, 3> sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) { return {key, asc, ascq}; }

TEST(Atapi, LeavesThePacketSignatureAfterResetsAndAbortedIdentifyDevice) {
  Drive d;
  auto signature = [&] { return std::pair{d.host.read(4), d.host.read(5)}; };
  const std::pair<std::uint8_t, std::uint8_t> kSignature{0x14, 0xEB};
  EXPECT_EQ(signature(), kSignature);
  EXPECT_EQ(d.host.alt_status(), 0x00);  // DRDY clear after a reset

  // Spoils the signature registers first, so that finding 0x14 and 0xEB afterwards shows the drive
  // wrote them again and they were not just left over.
  d.host.write(4, 0x00);
  d.host.write(5, 0x02);
  auto r = d.host.ata_in(0xEC, AtaHost::Regs{0, 0, 0, 0, 0x02, 0xA0}, 512);
  EXPECT_TRUE(r.data.empty());
  // Mask 0x09 picks DRQ and ERR: the command must end in error with no data on offer. The error
  // value 0x04 below is the ABRT bit.
  EXPECT_EQ(r.status & 0x09, 0x01);
  EXPECT_EQ(r.error, 0x04);
  EXPECT_EQ(signature(), kSignature);
  EXPECT_EQ(d.host.read(2), 0x01);  // Sector Count and Sector Number of the signature too
  EXPECT_EQ(d.host.read(3), 0x01);

  d.host.write(4, 0x00);
  d.host.write(7, 0x08);  // DEVICE RESET
  EXPECT_TRUE(d.host.wait_not_busy());
  EXPECT_EQ(signature(), kSignature);
  EXPECT_EQ(d.host.error(), 0x01);

  // 0x0E raises SRST with nIEN set, and 0x0A drops SRST while keeping nIEN. The reset completes
  // only after the bit is released, so both writes are needed, in this order.
  d.host.device_control(0x0E);
  d.host.device_control(0x0A);
  EXPECT_TRUE(d.host.wait_not_busy());
  EXPECT_EQ(d.host.alt_status(), 0x00);  // the completion test of a channel reset sees 0x00
  EXPECT_EQ(signature(), kSignature);
}

TEST(Atapi, DeviceResetIsTakenEvenWhileTheDeviceIsBusy) {
  Drive d;
  // The last argument limits the fault to opcode 0x28, so the read hangs with BSY as the sole
  // status bit. DEVICE RESET must then get through although BSY is set.
  d.drive.faults.add(Fault::make(FaultKind::StuckBusy, FaultPhase::Command, 0x28));
  d.host.packet(read10(0, 1), 2048);
  EXPECT_EQ(d.host.alt_status(), 0x80);
  d.host.write(7, 0x08);
  EXPECT_TRUE(d.host.wait_not_busy());
  EXPECT_EQ(d.host.read(5), 0xEB);
}

TEST(Atapi, IdentifyPacketDeviceCarriesWordZeroModelAndFirmware) {
  sim::CdromConfig c = Drive::quiet();
  c.word0 = 0x85A0;
  c.model = "YGT-7700 CD";
  c.firmware = "Q1";
  Drive d(c);
  auto r = d.host.ata_in(0xA1, AtaHost::Regs{}, 512);
  ASSERT_EQ(r.data.size(), 512u);
  // Words arrive low byte first, while the characters of the strings are swapped within each word.
  // Word 27 is therefore bytes 54 and 55, with 'Y' in 55.
  EXPECT_EQ(r.data[0] | r.data[1] << 8, 0x85A0);
  EXPECT_EQ(r.data[55], 'Y');  // word 27: the first character in the high byte
  EXPECT_EQ(r.data[54], 'G');
  EXPECT_EQ(r.data[57], 'T');
  EXPECT_EQ(r.data[47], 'Q');  // word 23
  EXPECT_EQ(r.data[46], '1');
  // A single block read by PIO interrupts once, when the data is ready, and not again after the
  // last word.
  EXPECT_EQ(r.interrupts, 1u);
  EXPECT_EQ(r.status, 0x50);
}

TEST(Atapi, AMultiChunkReadFollowsTheByteCountLimitAndThePhases) {
  struct Case {
    const char* name;
    std::uint16_t word0, limit;
    std::vector<std::uint16_t> chunks;
    bool packet_interrupt;
  };
  // Every case reads two blocks, 4096 bytes, so the chunks must add up to that: four of 1000 leave
  // 96. The odd limit 0x0801 is 2049 and is used as 2048.
  const Case cases[] = {
      {"limit 1000", 0x8580, 1000, {1000, 1000, 1000, 1000, 96}, false},
      {"odd limit uses the even count below", 0x8580, 0x0801, {0x800, 0x800}, false},
      {"limit 0xFFFF", 0x8580, 0xFFFF, {4096}, false},
      {"packet asked for by interrupt", 0x85A0, 2048, {2048, 2048}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::CdromConfig config = Drive::quiet();
    config.word0 = c.word0;
    Drive d(config);
    auto r = d.host.packet(read10(10, 2), c.limit);
    EXPECT_EQ(r.packet_reason & 0x03, 0x01);  // CoD, to the device
    EXPECT_EQ(r.packet_interrupt, c.packet_interrupt);
    EXPECT_EQ(r.chunks, c.chunks);
    std::vector<std::uint8_t> reasons(c.chunks.size(), 0x02);  // IO: to the host
    reasons.push_back(0x03);                                   // CoD and IO: status
    EXPECT_EQ(r.reasons, reasons);
    EXPECT_EQ(r.status, 0x50);
    // One interrupt for each data chunk and one for the final status, plus one more if the drive
    // also interrupts to ask for the packet.
    EXPECT_EQ(r.interrupts, c.chunks.size() + 1 + (c.packet_interrupt ? 1 : 0));
    ASSERT_EQ(r.data.size(), 4096u);
    // Each block is stamped with its own address, so a chunk lost or put in the wrong place would
    // show here even with the total size right.
    EXPECT_EQ(sim::stamped_address(&r.data[0], 2048), std::optional<std::uint64_t>(10));
    EXPECT_EQ(sim::stamped_address(&r.data[2048], 2048), std::optional<std::uint64_t>(11));
  }
}

// A limit of 0, or of 1 with more than one byte to move (an odd limit is used as the even count
// below it), leaves no chunk the drive could offer: it aborts rather than offer empty ones.
TEST(Atapi, AllocationLengthCutsTheReplyAndALimitThatLeavesNoChunkAbortsADataCommand) {
  Drive d;
  auto r = d.host.packet(Cdb{0x12, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}, 36);
  EXPECT_EQ(r.data.size(), 8u);
  for (std::uint16_t limit : {0, 1}) {
    SCOPED_TRACE(limit);
    auto refused = d.host.packet(kInquiry, limit);
    EXPECT_TRUE(refused.chunks.empty());
    // The upper half of the error register holds the sense key; 0x0B is ABORTED COMMAND.
    EXPECT_EQ(refused.error >> 4, 0x0B);
  }
  // With a single byte to move, a limit of 1 is usable as it stands, odd or not. The byte
  // returned, 0x05, is the CD-ROM device type.
  auto one = d.host.packet(Cdb{0x12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 1);
  EXPECT_EQ(one.chunks, std::vector<std::uint16_t>{1});
  EXPECT_EQ(one.data, std::vector<std::uint8_t>{0x05});
  EXPECT_EQ(d.host.packet(kTestUnitReady, 0).status, 0x50);  // no data: the limit does not matter
}

TEST(Atapi, DataToTheDeviceMovesInChunksWithIoClear) {
  Drive d;
  std::vector<std::uint8_t> list(8 + 16, 0);  // header and the audio control page, unchanged
  // The mode data length does not count its own two bytes: 24 - 2 = 22.
  list[1] = 22;
  std::vector<std::uint8_t> page{0x0E, 0x0E, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0x80, 0x02, 0x80, 0, 0, 0, 0};
  std::copy(page.begin(), page.end(), list.begin() + 8);
  // The parameter list length, 24, is in byte 8. With a limit of 10 the drive must ask for 10, 10
  // and 4 bytes.
  auto r = d.host.packet(Cdb{0x55, 0x10, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0}, 10, list);
  EXPECT_EQ(r.chunks, (std::vector<std::uint16_t>{10, 10, 4}));
  EXPECT_EQ(r.reasons, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(r.status, 0x50);
  auto sensed = d.host.packet(Cdb{0x5A, 0, 0x0E, 0, 0, 0, 0, 0, 24, 0, 0, 0}, 24);
  ASSERT_EQ(sensed.data.size(), 24u);
  // Skips the 8-byte header to reach byte 9 of the page, which was sent as 0x80.
  EXPECT_EQ(sensed.data[8 + 9], 0x80);  // the new volume
}

TEST(Atapi, ErrorsCarryTheSenseKeyAndRequestSenseReturnsTheSense) {
  Drive d;
  // The disc has blocks 0 to 999, so the first block of this read exists and the second does not.
  // The command is refused as an illegal request, address out of range.
  auto r = d.host.packet(read10(999, 2), 4096);
  EXPECT_EQ(r.status & 0x01, 0x01);
  EXPECT_EQ(r.error >> 4, 0x05);
  EXPECT_EQ(r.reasons.back(), 0x03);
  EXPECT_EQ(d.host.request_sense(), sense(0x05, 0x21));
  EXPECT_EQ(d.host.request_sense(), sense(0x00, 0x00));  // taken by the first REQUEST SENSE
  // This error's sense is deliberately not fetched, so that the next command is the one to discard
  // it.
  d.host.packet(read10(2000, 1), 2048);
  EXPECT_EQ(d.host.packet(kTestUnitReady, 0).status, 0x50);
  EXPECT_EQ(d.host.request_sense(), sense(0x00, 0x00));  // a later command clears it
}

TEST(Atapi, UnitAttentionAfterPowerOnAndAfterAMediumChange) {
  Drive d(sim::CdromConfig{});
  // Must come before TEST UNIT READY: it shows that INQUIRY succeeds and also leaves the attention
  // pending for the next command.
  EXPECT_EQ(d.host.packet(kInquiry, 36).status, 0x50);  // INQUIRY does not report it
  auto r = d.host.packet(kTestUnitReady, 0);
  EXPECT_EQ(r.error >> 4, 0x06);
  EXPECT_EQ(d.host.request_sense(), sense(0x06, 0x29));
  EXPECT_EQ(d.host.packet(kTestUnitReady, 0).status, 0x50);

  // A new disc gives two answers in turn: first the medium-change attention, 6/28, then not ready,
  // 2/04/01, until the spin-up time has passed on the simulated clock.
  d.drive.insert_medium(std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 50}})));
  EXPECT_EQ(d.host.packet(read10(0, 1), 2048).error >> 4, 0x06);
  EXPECT_EQ(d.host.request_sense(), sense(0x06, 0x28));
  d.host.packet(kTestUnitReady, 0);
  EXPECT_EQ(d.host.request_sense(), sense(0x02, 0x04, 0x01));  // still spinning up
  d.clock.advance(sim::CdromConfig::default_timing().spin_up);
  EXPECT_EQ(d.host.packet(kTestUnitReady, 0).status, 0x50);

  d.drive.remove_medium();
  d.host.packet(kTestUnitReady, 0);
  EXPECT_EQ(d.host.request_sense(), sense(0x02, 0x3A, 0x01));

  // A software reset while the drive is still powering up does not lose the power-on attention.
  sim::Clock clock;
  // Built without the Drive fixture, whose constructor would wait until the drive is no longer
  // busy and so miss the moment this part needs.
  sim::CdromDrive early(clock, sim::CdromConfig{},
                        std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 50}})));
  AtaHost host(clock, early);
  EXPECT_EQ(host.alt_status() & 0x80, 0x80);
  host.device_control(0x0E);
  host.device_control(0x0A);
  EXPECT_TRUE(host.wait_not_busy());
  host.packet(kTestUnitReady, 0);
  EXPECT_EQ(host.request_sense(), sense(0x06, 0x29));
}

TEST(Atapi, OnlyAMultiUnitDriveAnswersLogicalUnitOne) {
  Cdb inquiry_lun1 = kInquiry;
  // The logical unit sits in the top three bits of byte 1: 1 << 5 is 0x20.
  inquiry_lun1[1] = 0x20;
  Cdb read_lun1 = read10(3, 1);
  read_lun1[1] = 0x20;
  {
    Drive d;
    // INQUIRY to an absent unit still returns data, with 0x7F as the device type to say nothing is
    // there. Other commands fail with key 5 and ASC 0x25, logical unit not supported.
    EXPECT_EQ(d.host.packet(inquiry_lun1, 36).data.at(0), 0x7F);
    EXPECT_EQ(d.host.packet(read_lun1, 2048).error >> 4, 0x05);
    auto s = d.host.packet(Cdb{0x03, 0x20, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}, 18);
    ASSERT_EQ(s.data.size(), 18u);
    EXPECT_EQ(s.data[2], 0x05);
    EXPECT_EQ(s.data[12], 0x25);
  }
  sim::CdromConfig c = Drive::quiet();
  c.model = "QJ-2 CD CHANGER";
  sim::Clock clock;
  // The discs differ in size so that the capacity reply tells the units apart: the last block is 9
  // on the first and 19 on the second.
  sim::CdromDrive changer(clock, c, std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 10}})),
                          std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 20}})));
  AtaHost host(clock, changer);
  host.wait_not_busy();
  EXPECT_EQ(changer.units(), 2u);
  EXPECT_EQ(host.packet(inquiry_lun1, 36).data.at(0), 0x05);
  auto r = host.packet(read_lun1, 2048);
  EXPECT_EQ(r.status, 0x50);
  EXPECT_EQ(sim::stamped_address(r.data.data(), 2048), std::optional<std::uint64_t>(3));
  Cdb capacity_lun1{0x25, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(host.packet(capacity_lun1, 8).data.at(3), 19);  // the second disc's last block
  changer.remove_medium(0);
  EXPECT_EQ(host.packet(read_lun1, 2048).status, 0x50);  // unit 1 keeps its disc
}

TEST(Atapi, FaultSwitchesStrikeThePacketCommandAtTheirPhase) {
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::uint16_t> chunks;
    std::uint8_t error;
    bool times_out;
  };
  // The undisturbed read gives chunks of 2048 and 2048. Error faults that name no opcode carry
  // only(1), since the REQUEST SENSE sent afterwards is a packet command too and could otherwise
  // be struck by the same fault.
  const Case cases[] = {
      {"stuck busy on the packet", Fault::make(FaultKind::StuckBusy, FaultPhase::Command, 0x28), {}, 0, true},
      {"stuck busy before the packet", Fault::make(FaultKind::StuckBusy, FaultPhase::Packet), {}, 0, true},
      {"stuck busy instead of status", Fault::make(FaultKind::StuckBusy, FaultPhase::Status), {2048, 2048}, 0, true},
      {"error before data", Fault::make(FaultKind::Error, FaultPhase::Command).with_error(0x30, 0x11, 0x05).only(1), {}, 0x30, false},
      {"error after the first chunk", Fault::make(FaultKind::Error, FaultPhase::Data, 0x28).with_error(0x40, 0x44), {2048}, 0x40, false},
      {"error at status", Fault::make(FaultKind::Error, FaultPhase::Status).with_error(0x10, 0x17, 0x01).only(1), {2048, 2048}, 0x10, false},
      {"zero byte count", Fault::make(FaultKind::ZeroByteCount, FaultPhase::Data), {0}, 0, false},
      {"odd byte count", Fault::make(FaultKind::OddByteCount, FaultPhase::Data), {2049, 2049}, 0, false},
      {"large byte count", Fault::make(FaultKind::LargeByteCount, FaultPhase::Data).with_byte_count(4096), {4096}, 0, false},
      {"more data than asked", Fault::make(FaultKind::ExtraData, FaultPhase::Data).with_byte_count(100), {2048, 2048, 100}, 0, false},
      {"another command's fault", Fault::make(FaultKind::StuckBusy, FaultPhase::Command, 0x43), {2048, 2048}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.drive.faults.add(c.fault);
    auto r = d.host.packet(read10(0, 2), 2048);
    EXPECT_EQ(r.timed_out, c.times_out);
    EXPECT_EQ(r.chunks, c.chunks);
    // A device stuck busy has no final status or sense to compare, so the case ends with the BSY
    // check.
    if (c.times_out) {
      EXPECT_EQ(d.host.alt_status(), 0x80);
      continue;
    }
    if (c.fault.kind == FaultKind::ZeroByteCount) {
      EXPECT_EQ(r.status & 0x08, 0x08);  // the device still holds its data
      continue;
    }
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status & 0x01, c.error ? 0x01 : 0x00);
    if (c.error) {
      // The expected error value holds the sense key in its upper half: 0x30 gives key 3, to be
      // matched with the fault's own ASC and ASCQ.
      EXPECT_EQ(d.host.request_sense(), sense(c.error >> 4, c.fault.asc, c.fault.ascq));
    }
  }
}

TEST(Atapi, IdentifyRefusedAndStuckDrqAfterIdentification) {
  Drive d;
  // Strikes once, so the same command repeated must deliver its full 512 bytes.
  d.drive.faults.add(Fault::make(FaultKind::IdentifyRefused).only(1));
  EXPECT_EQ(d.host.ata_in(0xA1, AtaHost::Regs{}, 512).error, 0x04);
  EXPECT_EQ(d.host.ata_in(0xA1, AtaHost::Regs{}, 512).data.size(), 512u);

  // on_ata_command() makes 0xA1 match the ATA command code instead of a packet's opcode.
  d.drive.faults.add(Fault::make(FaultKind::StuckDrq, FaultPhase::Data, 0xA1).on_ata_command());
  auto r = d.host.ata_in(0xA1, AtaHost::Regs{}, 512);
  EXPECT_TRUE(r.timed_out || (d.host.alt_status() & 0x08));
  // Identification data is one block, so a second one counted means the host kept reading because
  // DRQ stayed set.
  EXPECT_GE(r.blocks, 2u);  // DRQ never lets go
}

}  // namespace
