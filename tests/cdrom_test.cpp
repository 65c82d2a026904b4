// The CD-ROM model's MMC commands, driven at register level through the packet protocol, and
// its media: raw sectors with valid EDC and parity, and an ISO made by a real tool read back
// byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/run_program.h"
#include "sim/devices/cdrom.h"
#include "support/ata_host.h"

namespace {

using sim::CdTrackKind;
using test::AtaHost;
using test::Cdb;

// Builds a 12-byte packet with the block address big-endian in bytes 2 to 5, the place that
// READ(10), READ(12), SEEK, SCAN and READ CD share. LBA 400 (0x190) becomes 00 00 01 90. The rest
// stays zero, so callers overwrite the bytes their command needs.
Cdb with_lba(std::uint8_t op, std::uint32_t lba) {
  return Cdb{op, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
             static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0, 0, 0, 0, 0, 0};
}
// The block count is 16 bits, high byte first, in bytes 7 and 8.
Cdb read10(std::uint32_t lba, std::uint16_t n) {
  Cdb c = with_lba(0x28, lba);
  c[7] = static_cast<std::uint8_t>(n >> 8);
  c[8] = static_cast<std::uint8_t>(n);
  return c;
}
// READ CD has a 24-bit count in bytes 6 to 8. The expected sector type sits in bits 2 to 4 of byte
// 1, so type 1 (CD-DA) is sent as 0x04, and type 0 accepts whatever the sector is. The fields byte
// goes out unchanged as the selection flags.
Cdb read_cd(std::uint32_t lba, std::uint32_t n, std::uint8_t fields, std::uint8_t type = 0) {
  Cdb c = with_lba(0xBE, lba);
  c[1] = static_cast<std::uint8_t>(type << 2);
  c[6] = static_cast<std::uint8_t>(n >> 16);
  c[7] = static_cast<std::uint8_t>(n >> 8);
  c[8] = static_cast<std::uint8_t>(n);
  c[9] = fields;
  return c;
}
// Sets the length in bytes 7 and 8 for the ten-byte commands that return or take a list. The
// packet is taken by value, so a temporary can be wrapped in place and a named packet stays as it
// was.
Cdb allocation(Cdb c, std::uint16_t n) {
  c[7] = static_cast<std::uint8_t>(n >> 8);
  c[8] = static_cast<std::uint8_t>(n);
  return c;
}
// Uses at(), so a response that is too short throws and fails the test instead of being read past
// its end.
std::uint32_t be32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t{v.at(at)} << 24 | std::uint32_t{v.at(at + 1)} << 16 | std::uint32_t{v.at(at + 2)} << 8 | v.at(at + 3);
}
using SenseTriple = std::array<std::uint8_t, 3>;

// A disc of a 100-sector data track and a 50-sector audio track.
std::shared_ptr<sim::CdImage> mixed_disc() {
  // The tracks lie end to end: data at LBA 0 to 99, audio at 100 to 149, the lead-out at 150. The
  // boundary addresses used in the tests below rest on these lengths.
  std::shared_ptr<sim::CdImage> disc = sim::make_stamped_cd({{1, CdTrackKind::Mode1, 0, 100}, {2, CdTrackKind::Audio, 0, 50}});
  disc->catalog = "0123456789012";
  disc->isrc = "USWRP9700001";
  return disc;
}

// One simulated clock, drive and ATA host per test. Members are constructed in the order they are
// declared, so clock must stay before drive and drive before host, because each is passed to the
// constructor of the next.
struct Drive {
  explicit Drive(std::shared_ptr<sim::CdImage> disc = mixed_disc(), sim::CdromConfig config = quiet())
      : drive(clock, std::move(config), std::move(disc)), host(clock, drive) {
    // The drive may still be busy after its construction; waiting here lets a test send its first
    // packet at once.
    host.wait_not_busy();
  }
  // With a power-on unit attention pending, the first command of a test would report that instead
  // of its own result. The function is static so that it can be the default argument and a
  // starting point for tests that alter one setting.
  static sim::CdromConfig quiet() {
    sim::CdromConfig c;
    c.power_on_unit_attention = false;
    return c;
  }
  // Runs a command; the sense of a refusal, or {0, 0, 0}.
  SenseTriple outcome(const Cdb& cdb, std::uint16_t limit = 0xFFFF, const std::vector<std::uint8_t>& out = {}) {
    // The result is stored before the sense is fetched, so after a refusal last still describes
    // the refused command and not the REQUEST SENSE that followed it.
    last = host.packet(cdb, limit, out);
    // Bit 0 of the ATA status is the check bit of a packet command. Sense is requested only when
    // it is set.
    if (!(last.status & 0x01)) return {0, 0, 0};
    return host.request_sense();
  }
  sim::Clock clock;
  sim::CdromDrive drive;
  AtaHost host;
  AtaHost::PacketResult last;
};

// Means that the command ended without the check bit, since outcome() does not ask for sense in
// that case.
const SenseTriple kGood{0, 0, 0};

TEST(Cdrom, RefusesTheSixByteFormsLikeARealAtapiDrive) {
  // READ, WRITE, SEEK, MODE SELECT and MODE SENSE in their six-byte forms.
  const std::uint8_t opcodes[] = {0x08, 0x0A, 0x0B, 0x15, 0x1A};
  for (auto op : opcodes) {
    SCOPED_TRACE(static_cast<int>(op));
    Drive d;
    Cdb c{op, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    // Illegal request, invalid operation code. The empty chunk list below shows that the refusal
    // came before any data phase.
    EXPECT_EQ(d.outcome(c), (SenseTriple{0x05, 0x20, 0x00}));
    EXPECT_TRUE(d.last.chunks.empty());
  }
}

TEST(Cdrom, InquiryNamesTheDriveAsConfigured) {
  sim::CdromConfig c = Drive::quiet();
  c.vendor = "OTHERCO";
  c.product = "CD-ROM X";
  c.revision = "9.9";
  Drive d(mixed_disc(), c);
  EXPECT_EQ(d.outcome(Cdb{0x12, 0, 0, 0, 96}), kGood);
  const auto& q = d.last.data;
  // The allocation length was 96, but a drive returns no more than it has: 36 bytes.
  ASSERT_EQ(q.size(), 36u);
  EXPECT_EQ(q[0], 0x05);
  EXPECT_EQ(q[1], 0x80);
  // The additional length leaves out the first five bytes: 36 - 5 = 31.
  EXPECT_EQ(q[4], 31);
  // The vendor has 8 characters, the product 16 and the revision 4, each padded with spaces: one
  // after OTHERCO, eight after CD-ROM X, one after 9.9.
  EXPECT_EQ(std::string(q.begin() + 8, q.begin() + 36), "OTHERCO CD-ROM X        9.9 ");
}

TEST(Cdrom, ReadsUserDataOfTheAddressedBlocks) {
  Drive d;
  d.outcome(read10(7, 3));
  ASSERT_EQ(d.last.data.size(), 3u * 2048);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(sim::stamped_address(&d.last.data[i * 2048], 2048), std::optional<std::uint64_t>(7 + i));
  // READ(12) has a four-byte count in bytes 6 to 9, so a small count goes in byte 9. Blocks 98 and
  // 99 are the last two of the data track.
  Cdb read12 = with_lba(0xA8, 98);
  read12[9] = 2;
  EXPECT_EQ(d.outcome(read12), kGood);
  EXPECT_EQ(sim::stamped_address(&d.last.data[2048], 2048), std::optional<std::uint64_t>(99));
  EXPECT_EQ(d.outcome(Cdb{0x25}), kGood);
  // READ CAPACITY reports the last address, not the number of blocks: 150 sectors give 149.
  EXPECT_EQ(be32(d.last.data, 0), 149u);
  EXPECT_EQ(be32(d.last.data, 4), 2048u);
}

TEST(Cdrom, ReadRefusalsCarryTheirSense) {
  struct Case {
    const char* name;
    Cdb cdb;
    SenseTriple sense;
  };
  // Several cases start on a valid block and fail on the next: 149 is the last sector before the
  // lead-out, and 99 is the last data sector before the audio track.
  const Case cases[] = {
      {"past the lead-out", read10(149, 2), {0x05, 0x21, 0x00}},
      {"audio sectors by READ(10)", read10(99, 2), {0x05, 0x64, 0x00}},
      {"READ CD of data as CD-DA", read_cd(5, 1, 0x10, 1), {0x05, 0x64, 0x00}},
      {"READ CD of audio as Mode 1", read_cd(120, 1, 0x10, 2), {0x05, 0x64, 0x00}},
      {"READ CD of sync and user data without the header", read_cd(5, 1, 0x90), {0x05, 0x24, 0x00}},
      {"READ CD of header and EDC/ECC without the user data", read_cd(5, 1, 0x28), {0x05, 0x24, 0x00}},
      {"READ CD with sub-channel data", [] { Cdb c = read_cd(5, 1, 0x10); c[10] = 1; return c; }(), {0x05, 0x24, 0x00}},
      {"SEEK past the end", with_lba(0x2B, 150), {0x05, 0x21, 0x00}},
      {"SCAN of a data track", [] { Cdb c = with_lba(0xBA, 10); return c; }(), {0x05, 0x64, 0x00}},
      {"SCAN past the end", with_lba(0xBA, 400), {0x05, 0x21, 0x00}},
      {"unknown opcode", Cdb{0xE7}, {0x05, 0x20, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    EXPECT_EQ(d.outcome(c.cdb), c.sense);
    // A request that is refused for its second block must not deliver the first one either.
    EXPECT_TRUE(d.last.data.empty());
  }
  // No disc at all: not ready, medium not present, tray closed.
  Drive empty(nullptr);
  EXPECT_EQ(empty.outcome(read10(0, 1)), (SenseTriple{0x02, 0x3A, 0x01}));
  EXPECT_EQ(empty.outcome(Cdb{0x25}), (SenseTriple{0x02, 0x3A, 0x01}));
  Drive blank(std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({})));  // e.g. an empty image file
  // An image without tracks must answer like an empty tray, also for the sub-channel read.
  EXPECT_EQ(blank.outcome(Cdb{0x25}), (SenseTriple{0x02, 0x3A, 0x01}));
  EXPECT_EQ(blank.outcome(allocation(Cdb{0x42, 0, 0x40, 1}, 16)), (SenseTriple{0x02, 0x3A, 0x01}));
}

TEST(Cdrom, ReadCdReturnsTheSelectedFieldsOfEachSector) {
  struct Case {
    const char* name;
    std::uint32_t lba;
    std::uint8_t fields;
    std::size_t bytes, user_at;  // per sector; where the user data starts
  };
  // The sizes add up from the parts of a 2352-byte sector: 12 sync, 4 header, 2048 user data and
  // 288 EDC/ECC. So 0x18 gives 2048 + 288 = 2336 and 0x30 gives 4 + 2048 = 2052. The C2 flags take
  // one bit per sector byte: 2352 / 8 = 294.
  const Case cases[] = {
      {"whole sector 0xF8", 5, 0xF8, 2352, 16},
      {"user data 0x10", 5, 0x10, 2048, 0},
      {"header and user data", 5, 0x30, 2052, 4},
      {"user data and EDC/ECC", 5, 0x18, 2336, 0},
      {"user data and C2 error flags", 5, 0x12, 2048 + 294, 0},
      {"no fields", 5, 0x00, 0, 0},
      {"audio user data", 110, 0x10, 2352, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    // Two sectors are read so that the stamp of the second also proves the spacing between
    // sectors.
    EXPECT_EQ(d.outcome(read_cd(c.lba, 2, c.fields)), kGood);
    ASSERT_EQ(d.last.data.size(), 2 * c.bytes);
    // Selecting no fields is a success without data, so there is no stamp to look for.
    if (c.bytes == 0) continue;
    // An audio sector is user data throughout, so its stamp covers 2352 bytes; a data sector is
    // stamped over its 2048 user bytes.
    std::uint32_t stamp_size = c.lba >= 100 ? 2352 : 2048;
    for (unsigned i = 0; i < 2; ++i)
      EXPECT_EQ(sim::stamped_address(&d.last.data[i * c.bytes + c.user_at], stamp_size), std::optional<std::uint64_t>(c.lba + i));
  }
  Drive d;
  d.outcome(read_cd(5, 1, 0xF8));
  // A reference into last, so these checks must come before the next outcome() replaces the data.
  const auto& s = d.last.data;
  EXPECT_EQ(s[0], 0x00);
  EXPECT_EQ(std::vector(s.begin() + 1, s.begin() + 11), std::vector<std::uint8_t>(10, 0xFF));
  EXPECT_EQ(s[11], 0x00);
  // Disc time runs 150 frames ahead of the LBA at 75 frames a second: 5 + 150 = 155 frames, which
  // is 2 seconds and 5 frames.
  EXPECT_EQ(std::vector(s.begin() + 12, s.begin() + 16), (std::vector<std::uint8_t>{0x00, 0x02, 0x05, 0x01}));  // 00:02:05, Mode 1
  EXPECT_EQ(sim::cd_edc(s.data(), 2068), 0u);  // the EDC closes the sector's CRC

  Cdb msf{0xB9, 0, 0, 0x00, 0x02, 0x05, 0x00, 0x02, 0x07, 0x10, 0, 0};  // 00:02:05 up to 00:02:07
  EXPECT_EQ(d.outcome(msf), kGood);
  // The end address is not included. 00:02:07 is LBA 7, so sectors 5 and 6 come back.
  ASSERT_EQ(d.last.data.size(), 2u * 2048);
  EXPECT_EQ(sim::stamped_address(&d.last.data[2048], 2048), std::optional<std::uint64_t>(6));
}

TEST(Cdrom, ReadTocListsTheTracksAndTheLeadOut) {
  Drive d;
  EXPECT_EQ(d.outcome(allocation(Cdb{0x43}, 100)), kGood);
  const auto& t = d.last.data;
  // A four-byte header and three eight-byte descriptors: two tracks and the lead-out.
  ASSERT_EQ(t.size(), 4u + 3 * 8);
  // The length field does not count its own two bytes: 28 - 2 = 26.
  EXPECT_EQ(t[0] << 8 | t[1], 26);
  EXPECT_EQ(t[2], 1);
  EXPECT_EQ(t[3], 2);
  // The high digit is the ADR value 1; the low digit is the control field, where 4 marks a data
  // track.
  EXPECT_EQ(t[4 + 1], 0x14);  // data track
  EXPECT_EQ(t[12 + 1], 0x10);  // audio track
  EXPECT_EQ(t[12 + 2], 2);
  EXPECT_EQ(be32(t, 12 + 4), 100u);
  EXPECT_EQ(t[20 + 2], 0xAA);
  EXPECT_EQ(be32(t, 20 + 4), 150u);

  Cdb msf = allocation(Cdb{0x43, 0x02, 0, 0, 0, 0, 2}, 100);  // MSF, from track 2
  EXPECT_EQ(d.outcome(msf), kGood);
  ASSERT_EQ(d.last.data.size(), 4u + 2 * 8);
  // Track 2 starts at LBA 100, and 100 + 150 = 250 frames are 3 seconds and 25 frames.
  EXPECT_EQ(std::vector(d.last.data.begin() + 8, d.last.data.begin() + 12), (std::vector<std::uint8_t>{0, 0, 3, 25}));

  EXPECT_EQ(d.outcome(allocation(Cdb{0x43, 0, 0x01}, 12)), kGood);  // session information
  EXPECT_EQ(d.last.data.size(), 12u);
  EXPECT_EQ(d.last.data[1], 0x0A);
  // The starting track may not lie above the last track, which is 2.
  EXPECT_EQ(d.outcome(allocation(Cdb{0x43, 0, 0, 0, 0, 0, 3}, 100)), (SenseTriple{0x05, 0x24, 0x00}));
  EXPECT_EQ(d.outcome(allocation(Cdb{0x43}, 12)), kGood);
  EXPECT_EQ(d.last.data.size(), 12u);  // cut to the allocation length
}

TEST(Cdrom, ReadSubChannelGivesPositionCatalogAndIsrc) {
  Drive d;
  // SEEK places the drive inside the audio track, so that the position read next has known values.
  ASSERT_EQ(d.outcome(with_lba(0x2B, 120)), kGood);
  Cdb position = allocation(Cdb{0x42, 0, 0x40, 1}, 16);
  EXPECT_EQ(d.outcome(position), kGood);
  auto p = d.last.data;
  ASSERT_EQ(p.size(), 16u);
  EXPECT_EQ(p[2] << 8 | p[3], 12);
  EXPECT_EQ(p[4], 1);
  EXPECT_EQ(p[5], 0x10);
  EXPECT_EQ(p[6], 2);
  EXPECT_EQ(be32(p, 8), 120u);
  // The address within the track: 120 less the track start at 100.
  EXPECT_EQ(be32(p, 12), 20u);

  EXPECT_EQ(d.outcome(allocation(Cdb{0x42, 0, 0x40, 2}, 24)), kGood);
  ASSERT_EQ(d.last.data.size(), 24u);
  // Bit 7 says that the catalog number which follows is valid.
  EXPECT_EQ(d.last.data[8], 0x80);
  EXPECT_EQ(std::string(d.last.data.begin() + 9, d.last.data.begin() + 22), "0123456789012");

  EXPECT_EQ(d.outcome(allocation(Cdb{0x42, 0, 0x40, 3, 0, 0, 2}, 24)), kGood);
  EXPECT_EQ(std::string(d.last.data.begin() + 9, d.last.data.begin() + 21), "USWRP9700001");
  EXPECT_EQ(d.outcome(allocation(Cdb{0x42, 0, 0x40, 3, 0, 0, 1}, 24)), kGood);
  EXPECT_EQ(d.last.data[8], 0x00);  // a data track has no ISRC

  EXPECT_EQ(d.outcome(allocation(Cdb{0x42, 0, 0x00, 1}, 16)), kGood);  // SubQ clear: the header only
  EXPECT_EQ(d.last.data.size(), 4u);
  EXPECT_EQ(d.last.data[3], 0);
  // Format 0 is refused, as is the ISRC of a track that is not on the disc. An existing track
  // without an ISRC is no error; it just reports the valid bit clear.
  EXPECT_EQ(d.outcome(allocation(Cdb{0x42, 0, 0x40, 0}, 48)), (SenseTriple{0x05, 0x24, 0x00}));
  EXPECT_EQ(d.outcome(allocation(Cdb{0x42, 0, 0x40, 3, 0, 0, 9}, 24)), (SenseTriple{0x05, 0x24, 0x00}));
}

TEST(Cdrom, ModeSenseGivesRealPagesWithoutABlockDescriptor) {
  struct Case {
    std::uint8_t page;
    std::size_t bytes;
  };
  // Each size is the eight-byte header plus the pages. Page code 0x3F asks for all of them
  // together, 60 bytes.
  const Case cases[] = {{0x01, 8 + 8}, {0x0D, 8 + 8}, {0x0E, 8 + 16}, {0x2A, 8 + 20}, {0x3F, 8 + 8 + 8 + 16 + 20}};
  for (auto c : cases) {
    SCOPED_TRACE(static_cast<int>(c.page));
    Drive d;
    EXPECT_EQ(d.outcome(allocation(Cdb{0x5A, 0, c.page}, 255)), kGood);
    const auto& m = d.last.data;
    ASSERT_EQ(m.size(), c.bytes);
    // The mode data length leaves out its own two bytes, so 60 bytes report 58.
    EXPECT_EQ(m[0] << 8 | m[1], static_cast<int>(c.bytes - 2));
    EXPECT_EQ(m[2], 0x03);  // data and audio
    EXPECT_EQ(m[6] << 8 | m[7], 0);
    // 0x3F is a request for every page, not the code of one, so it does not appear in the data.
    if (c.page != 0x3F) {
      EXPECT_EQ(m[8], c.page);
    }
  }
  Drive d;
  // The top two bits of byte 2 choose which values to return. 0xC1 is page 1 with both set, the
  // saved values, which this drive does not keep.
  EXPECT_EQ(d.outcome(allocation(Cdb{0x5A, 0, 0xC1}, 255)), (SenseTriple{0x05, 0x39, 0x00}));  // saved values
  EXPECT_EQ(d.outcome(allocation(Cdb{0x5A, 0, 0x05}, 255)), (SenseTriple{0x05, 0x24, 0x00}));
}

// Builds a MODE SELECT parameter list: an eight-byte header, an optional block descriptor, then
// the page bytes. The header must announce the descriptor's eight bytes in its last byte. The
// block length fills the last three bytes of the descriptor, so 2352 (0x930) becomes 00 09 30.
std::vector<std::uint8_t> select_list(std::optional<std::uint32_t> block_length, std::vector<std::uint8_t> page) {
  std::vector<std::uint8_t> l(8, 0);
  if (block_length) {
    l[7] = 8;
    std::vector<std::uint8_t> desc{0, 0, 0, 0, 0, static_cast<std::uint8_t>(*block_length >> 16),
                                   static_cast<std::uint8_t>(*block_length >> 8), static_cast<std::uint8_t>(*block_length)};
    l.insert(l.end(), desc.begin(), desc.end());
  }
  l.insert(l.end(), page.begin(), page.end());
  return l;
}
// By default byte 1 has just the page format bit, 0x10; 0x11 also asks to save the pages. The
// length must match the list sent as data.
Cdb select(std::size_t n, std::uint8_t byte1 = 0x10, std::uint8_t byte2 = 0) {
  return allocation(Cdb{0x55, byte1, byte2}, static_cast<std::uint16_t>(n));
}
// Page 1 with its six bytes; the fourth byte overall is the read retry count, 8 here against the
// drive's initial 5.
const std::vector<std::uint8_t> kRecovery{0x01, 0x06, 0x00, 0x08, 0, 0, 0, 0};

TEST(Cdrom, ModeSelectChangesOnlyChangeableFields) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> list;
    std::uint8_t byte1;
    SenseTriple sense;
    std::uint8_t retries_after;  // the read retry count of page 1 afterwards
  };
  // Where a good page comes with a bad block length or a bad second page, the count must still be
  // 5 afterwards. The drive therefore has to check the whole list before it applies any of it.
  const Case cases[] = {
      {"retry count", select_list({}, kRecovery), 0x10, kGood, 0x08},
      {"block length 2352", select_list(2352, {}), 0x10, kGood, 0x05},
      {"block length 512", select_list(512, kRecovery), 0x10, {0x05, 0x26, 0x00}, 0x05},
      {"a fixed byte changed", select_list({}, {0x01, 0x06, 0x00, 0x08, 0x7F, 0, 0, 0}), 0x10, {0x05, 0x26, 0x00}, 0x05},
      {"a page of the wrong length", select_list({}, {0x01, 0x04, 0x00, 0x08, 0, 0}), 0x10, {0x05, 0x26, 0x00}, 0x05},
      {"an unknown page after a good one", select_list({}, {0x01, 0x06, 0, 0x08, 0, 0, 0, 0, 0x05, 0x02, 0, 0}), 0x10,
       {0x05, 0x26, 0x00}, 0x05},
      {"page format bit clear", select_list({}, kRecovery), 0x00, {0x05, 0x24, 0x00}, 0x05},
      {"save pages", select_list({}, kRecovery), 0x11, {0x05, 0x24, 0x00}, 0x05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    EXPECT_EQ(d.outcome(select(c.list.size(), c.byte1), 0xFFFF, c.list), c.sense);
    d.outcome(allocation(Cdb{0x5A, 0, 0x01}, 16));
    EXPECT_EQ(d.last.data.at(8 + 3), c.retries_after);  // a refused list changes nothing
  }
  Drive d;
  auto list = select_list(2352, {});
  ASSERT_EQ(d.outcome(select(list.size()), 0xFFFF, list), kGood);
  EXPECT_EQ(d.outcome(read10(5, 1)), kGood);  // whole sectors by READ(10) now
  ASSERT_EQ(d.last.data.size(), 2352u);
  // Byte 15 is the mode byte of the sector header, which shows that the 2352 bytes begin with sync
  // and header.
  EXPECT_EQ(d.last.data[15], 0x01);
  EXPECT_EQ(sim::stamped_address(&d.last.data[16], 2048), std::optional<std::uint64_t>(5));
}

TEST(Cdrom, AQuirkDriveWantsTheFirstPageCodeInTheCommand) {
  sim::CdromConfig c = Drive::quiet();
  c.page_code_in_cdb = true;
  Drive d(mixed_disc(), c);
  auto list = select_list({}, kRecovery);
  // This list is accepted by a drive without the quirk. Here byte 2 of the command must also hold
  // the code of the list's first page, 0x01.
  EXPECT_EQ(d.outcome(select(list.size()), 0xFFFF, list), (SenseTriple{0x05, 0x24, 0x00}));
  EXPECT_EQ(d.outcome(select(list.size(), 0x10, 0x01), 0xFFFF, list), kGood);
}

TEST(Cdrom, TrayLockAndLoadFollowStartStopAndPreventAllow) {
  Drive d;
  // In START STOP UNIT bit 1 of byte 4 moves the tray and bit 0 starts the disc, so 2 ejects and 3
  // loads.
  const Cdb eject{0x1B, 0, 0, 0, 0x02}, load{0x1B, 0, 0, 0, 0x03}, prevent{0x1E, 0, 0, 0, 0x01}, allow{0x1E};
  EXPECT_EQ(d.outcome(prevent), kGood);
  EXPECT_EQ(d.outcome(eject), (SenseTriple{0x05, 0x53, 0x02}));
  EXPECT_FALSE(d.drive.tray_open());
  EXPECT_EQ(d.outcome(allow), kGood);
  EXPECT_EQ(d.outcome(eject), kGood);
  EXPECT_TRUE(d.drive.tray_open());
  // An all-zero packet is TEST UNIT READY.
  EXPECT_EQ(d.outcome(Cdb{}), (SenseTriple{0x02, 0x3A, 0x02}));
  d.outcome(allocation(Cdb{0x5A, 0, 0x01}, 16));
  EXPECT_EQ(d.last.data.at(2), 0x71);  // door open
  EXPECT_EQ(d.outcome(load), kGood);
  // Loading a disc shows in three steps whose order matters: one unit attention for the changed
  // medium, then not ready while the disc becomes ready, then success once simulated time has
  // passed.
  EXPECT_EQ(d.outcome(Cdb{}), (SenseTriple{0x06, 0x28, 0x00}));
  EXPECT_EQ(d.outcome(Cdb{}), (SenseTriple{0x02, 0x04, 0x01}));
  d.clock.advance(5 * sim::kSecond);
  EXPECT_EQ(d.outcome(Cdb{}), kGood);
}

TEST(Cdrom, ScanStartsOnAnAudioTrackAndStopEndsIt) {
  Drive d;
  // The top two bits of byte 9 select the address type; 0x80 makes the address field a track
  // number.
  Cdb by_track{0xBA, 0, 0, 0, 0, 2, 0, 0, 0, 0x80};  // track 2
  EXPECT_EQ(d.outcome(by_track), kGood);
  EXPECT_EQ(d.drive.current_lba(), 100u);
  d.outcome(allocation(Cdb{0x42, 0, 0x40, 1}, 16));
  EXPECT_EQ(d.last.data.at(1), 0x11);  // playing
  EXPECT_EQ(d.outcome(Cdb{0x4E}), kGood);
  d.outcome(allocation(Cdb{0x42, 0, 0x40, 1}, 16));
  EXPECT_EQ(d.last.data.at(1), 0x15);
}

TEST(CdMedia, Mode1SectorsCarryConsistentEdcAndParity) {
  // Multiplication in GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, done bit by bit.
  auto mul = [](unsigned a, unsigned b) {
    unsigned r = 0;
    while (b) {
      if (b & 1) r ^= a;
      a <<= 1;
      // 0x11D is the field polynomial with its x^8 term, so the XOR clears bit 8 and keeps the
      // value in a byte: 0x80 doubled is 0x100, which becomes 0x1D.
      if (a & 0x100) a ^= 0x11D;
      b >>= 1;
    }
    return r;
  };
  auto power = [&](unsigned n) {
    unsigned r = 1;
    while (n--) r = mul(r, 2);
    return r;
  };
  std::vector<std::uint8_t> user(2048), s(2352);
  for (std::size_t i = 0; i < user.size(); ++i) user[i] = static_cast<std::uint8_t>(i * 131 + 7);
  sim::build_mode1_sector(123456, user.data(), s.data());
  EXPECT_EQ(sim::cd_edc(s.data(), 2068), 0u);
  // Parity covers the sector from its header on; the 12 sync bytes are left out.
  const std::uint8_t* c = s.data() + 12;
  // Each column holds 24 bytes of data and 2 of parity, 86 apart. In a valid codeword both the
  // plain XOR and the sum weighted by powers of 2 are zero.
  for (unsigned major = 0; major < 86; ++major) {  // P: 26-byte columns
    unsigned s0 = 0, s1 = 0;
    for (unsigned k = 0; k < 26; ++k) {
      unsigned v = c[major + 86 * k];
      s0 ^= v;
      s1 ^= mul(v, power(25 - k));
    }
    ASSERT_EQ(s0 | s1, 0u) << "P column " << major;
  }
  for (unsigned major = 0; major < 52; ++major) {  // Q: 45-byte diagonals
    unsigned s0 = 0, s1 = 0;
    for (unsigned k = 0; k < 45; ++k) {
      // A diagonal takes 43 bytes, 88 apart, from the 2236 bytes of data and P parity, wrapping at
      // their end. Its two parity bytes follow that area, 52 apart, so the highest index is 2236 +
      // 51 + 52 = 2339, the last byte of the sector.
      unsigned at = k < 43 ? ((major >> 1) * 86 + (major & 1) + 88 * k) % 2236 : 2236 + major + (k - 43) * 52;
      unsigned v = c[at];
      s0 ^= v;
      s1 ^= mul(v, power(44 - k));
    }
    ASSERT_EQ(s0 | s1, 0u) << "Q diagonal " << major;
  }
  sim::Msf m = sim::lba_to_msf(123456);
  EXPECT_EQ(sim::msf_to_lba(m), 123456u);
  // 123456 + 150 = 123606 frames, which is 1648 seconds and 6 frames.
  EXPECT_EQ(s[12], 0x27);  // 27:28:06 in BCD
  EXPECT_EQ(s[13], 0x28);
  EXPECT_EQ(s[14], 0x06);
}

TEST(CdMedia, RawBinImageGivesItsUserDataAndWholeSectors) {
  // The process id keeps test processes that run at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("cdrom_test_" + std::to_string(::getpid()) + ".bin");
  {
    // The stream lives in its own block, so the file is flushed and closed before the drive opens
    // it.
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint8_t> user(2048), raw(2352);
    for (std::uint32_t lba = 0; lba < 20; ++lba) {
      sim::stamp_block(lba, 2048, user.data());
      sim::build_mode1_sector(lba, user.data(), raw.data());
      out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
  }
  Drive d(std::shared_ptr<sim::CdImage>(sim::open_bin_image(path.string())));
  EXPECT_EQ(d.outcome(read10(17, 2)), kGood);
  EXPECT_EQ(sim::stamped_address(&d.last.data[2048], 2048), std::optional<std::uint64_t>(18));
  EXPECT_EQ(d.outcome(read_cd(3, 1, 0xF8)), kGood);
  std::vector<std::uint8_t> expect(2352), user(2048);
  sim::stamp_block(3, 2048, user.data());
  sim::build_mode1_sector(3, user.data(), expect.data());
  EXPECT_EQ(d.last.data, expect);
  // The image has 20 sectors, so LBA 19 is the last and a read of two runs past the end.
  EXPECT_EQ(d.outcome(read10(19, 2)), (SenseTriple{0x05, 0x21, 0x00}));
  std::filesystem::remove(path);
}

TEST(CdMedia, AnIsoMadeByXorrisoReadsBackByteForByte) {
  if (test::RunProgram("xorriso", {"-version"}).exit_code != 0) GTEST_SKIP() << "xorriso is not installed (./dev installs it)";
  auto dir = std::filesystem::temp_directory_path() / ("cdrom_iso_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "tree" / "sub");
  {
    std::ofstream a(dir / "tree" / "readme.txt");
    a << "a CD-ROM image for the device model\n";
    std::ofstream b(dir / "tree" / "sub" / "pattern.bin", std::ios::binary);
    // 300000 bytes need 147 sectors, so the image takes several of the 30-sector reads below.
    for (int i = 0; i < 300000; ++i) b.put(static_cast<char>((i * 37) ^ (i >> 8)));
  }
  auto iso = dir / "disc.iso";
  const test::ProgramResult made =
      test::RunProgram("xorriso", {"-as", "mkisofs", "-quiet", "-V", "WRPTEST", "-o", iso.string(), (dir / "tree").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::ifstream in(iso, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size() % 2048, 0u);
  const auto sectors = static_cast<std::uint32_t>(bytes.size() / 2048);

  Drive d(std::shared_ptr<sim::CdImage>(sim::open_iso_image(iso.string())));
  EXPECT_EQ(d.outcome(Cdb{0x25}), kGood);
  EXPECT_EQ(be32(d.last.data, 0), sectors - 1);
  std::vector<std::uint8_t> read;
  // Thirty sectors are 61440 bytes, exactly the 0xF000 byte count limit passed to each read. The
  // last read takes what is left.
  for (std::uint32_t lba = 0; lba < sectors; lba += 30) {
    auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(30, sectors - lba));
    ASSERT_EQ(d.outcome(read10(lba, n), 0xF000), kGood);
    read.insert(read.end(), d.last.data.begin(), d.last.data.end());
  }
  EXPECT_TRUE(read == bytes);
  // Sector 16 holds the first volume descriptor of an ISO 9660 image, with its identifier after
  // the type byte.
  EXPECT_EQ(std::string(read.begin() + 16 * 2048 + 1, read.begin() + 16 * 2048 + 6), "CD001");

  ASSERT_EQ(d.outcome(read_cd(16, 1, 0xF8)), kGood);  // the volume descriptor as a whole sector
  EXPECT_TRUE(std::equal(bytes.begin() + 16 * 2048, bytes.begin() + 17 * 2048, d.last.data.begin() + 16));
  EXPECT_EQ(d.last.data[14], 0x16);  // 00:02:16
  std::filesystem::remove_all(dir);
}

}  // namespace
