// The host's CD-ROM commands end to end: the driver loaded into the simulated PC, requests
// handed over by the port-driver model, an ATAPI CD-ROM drive model behind the card. The drive
// refuses the six-byte forms like a real one, so every translated command must arrive in the
// form the drive takes, and the data must come back byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "sim/devices/cd_image.h"
#include "sim/devices/cdrom.h"
#include "sim/machine/machine.h"
#include "support/adapter_record.h"
#include "support/bytes.h"
#include "support/clean_run.h"

namespace {

using Bytes = std::vector<u8>;
using sim::DataDirection;

constexpr sim::Nanos kRequestTimeout = 60 * sim::kSecond;

// The drive model, noting every packet it is given.
class RecordingCd : public sim::CdromDrive {
 public:
  using CdromDrive::CdromDrive;
  std::vector<sim::Cdb> packets;

 protected:
  void execute_packet(const sim::Cdb& cdb, unsigned lun) override {
    packets.push_back(cdb);
    CdromDrive::execute_packet(cdb, lun);
  }
};

class LoadedCd {
 public:
  explicit LoadedCd(std::shared_ptr<sim::CdImage> medium, sim::CdromConfig config = {},
                    std::shared_ptr<sim::CdImage> second_medium = nullptr) {
    config.power_on_unit_attention = false;
    sim::MachineConfig machineConfig;
    machineConfig.record_accesses = false;
    machine_ = std::make_unique<sim::Machine>(machineConfig);
    drive_ = machine_->insert(std::make_unique<RecordingCd>(machine_->platform.clock, config, medium, second_medium));
    guard_ = machine_->install();
    machine_->load_driver();
  }
  ~LoadedCd() { ExpectCleanRun(); }
  LoadedCd(const LoadedCd&) = delete;
  LoadedCd& operator=(const LoadedCd&) = delete;

  bool Found() { return machine_->port_driver.adapter_count() == 1 && machine_->adapter().found(); }
  // The data path for the next requests; memory-window mode gets the card's window mapped as
  // discovery maps it when it finds one.
  void SetMode(u32 mode) { test::UseTransferMode(*machine_, mode); }
  AdapterExtension& Ext() { return test::RecordOf(*machine_); }
  RecordingCd& Drive() { return *drive_; }

  std::unique_ptr<sim::Request> Run(Bytes cdb, DataDirection direction = DataDirection::None, u32 length = 0,
                                    const Bytes& data = {}, u8 lun = 0) {
    sim::RequestShape shape;
    shape.cdb = std::move(cdb);
    shape.direction = direction;
    shape.data_length = length;
    shape.lun = lun;
    auto request = std::make_unique<sim::Request>(shape);
    if (!data.empty()) request->fill_data(data);
    machine_->adapter().submit(*request);
    EXPECT_TRUE(machine_->port_driver.run_until_complete(*request, kRequestTimeout));
    return request;
  }

  void ExpectCleanRun() { test::ExpectCleanRun(*machine_); }

 private:
  std::unique_ptr<sim::Machine> machine_;
  RecordingCd* drive_ = nullptr;
  std::unique_ptr<sim::Machine::Guard> guard_;
};

Bytes Read10(u32 lba, u16 blocks) {
  return {0x28, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
          static_cast<u8>(lba), 0, static_cast<u8>(blocks >> 8), static_cast<u8>(blocks), 0};
}
Bytes Read6(u32 lba, u8 blocks) {
  return {0x08, static_cast<u8>(lba >> 16 & 0x1F), static_cast<u8>(lba >> 8), static_cast<u8>(lba), blocks, 0};
}

Bytes UserData(sim::CdImage& image, u32 lba, u32 blocks) {
  Bytes out(blocks * sim::kCdUserData);
  for (u32 i = 0; i < blocks; ++i) EXPECT_TRUE(image.read_user(lba + i, out.data() + i * sim::kCdUserData));
  return out;
}
Bytes RawSectors(sim::CdImage& image, u32 lba, u32 blocks) {
  Bytes out(blocks * sim::kCdRawSector);
  for (u32 i = 0; i < blocks; ++i) EXPECT_TRUE(image.read_raw(lba + i, out.data() + i * sim::kCdRawSector));
  return out;
}

// A raw BIN image of real Mode 1 sectors whose user data is a pattern unlike a stamped disc's.
std::shared_ptr<sim::CdImage> WriteBinImage(u32 sectors) {
  // One file per process: ctest runs this file's cases side by side.
  const std::string path = ::testing::TempDir() + "/wrp_cd_translation_raw_" + std::to_string(::getpid()) + ".bin";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  Bytes user(sim::kCdUserData), raw(sim::kCdRawSector);
  for (u32 lba = 0; lba < sectors; ++lba) {
    for (u32 i = 0; i < user.size(); ++i) user[i] = static_cast<u8>(lba * 31 + i * 7 + (i >> 8));
    sim::build_mode1_sector(lba, user.data(), raw.data());
    file.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  file.close();
  return sim::open_bin_image(path);
}

Bytes ModeSelect6(const Bytes& list) { return {0x15, 0x10, 0x00, 0x00, static_cast<u8>(list.size()), 0x00}; }
Bytes BlockDescriptorList(u16 blockLength) {
  return {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, static_cast<u8>(blockLength >> 8), static_cast<u8>(blockLength)};
}

TEST(CdTranslation, ReadsCookedBlocksWithRead6AndRead10) {
  auto medium = std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 4000}}));
  LoadedCd m(medium);
  ASSERT_TRUE(m.Found());
  for (u32 mode : {kModePio16, kModePio32, kModeMmio}) {
    SCOPED_TRACE(mode);
    m.SetMode(mode);
    auto read6 = m.Run(Read6(3000, 5), DataDirection::In, 5 * 2048);
    EXPECT_EQ(read6->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read6->data_bytes(), UserData(*medium, 3000, 5));
    EXPECT_EQ(m.Drive().last_packet()[0], 0x28);
    auto read10 = m.Run(Read10(16, 32), DataDirection::In, 32 * 2048);
    EXPECT_EQ(read10->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read10->data_bytes(), UserData(*medium, 16, 32));
  }
  // A length that is no whole number of blocks never reaches the drive.
  const auto before = m.Drive().last_packet();
  auto odd = m.Run(Read10(16, 3), DataDirection::In, 6000);
  EXPECT_EQ(odd->status(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(odd->sense_bytes()[2] & 0x0F, 0x03);
  EXPECT_EQ(odd->sense_bytes()[12], 0x30);
  EXPECT_EQ(odd->sense_bytes()[13], 0x02);
  EXPECT_EQ(m.Drive().last_packet(), before);
  m.ExpectCleanRun();
}

TEST(CdTranslation, Read6KeepsTheLogicalUnitOfATwoUnitDrive) {
  // Two discs with different data at the same address.
  std::shared_ptr<sim::CdImage> first(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 500}}));
  std::shared_ptr<sim::CdImage> second = WriteBinImage(500);
  ASSERT_NE(UserData(*first, 400, 2), UserData(*second, 400, 2));
  sim::CdromConfig config;
  config.model = "QJ-2 CD CHANGER";
  config.power_on_unit_attention = false;
  sim::MachineConfig machineConfig;
  machineConfig.record_accesses = false;
  sim::Machine machine(machineConfig);
  machine.insert(std::make_unique<sim::CdromDrive>(machine.platform.clock, config, first, second));
  auto guard = machine.install();
  machine.load_driver();
  ASSERT_TRUE(machine.adapter().found());
  ASSERT_EQ(machine.adapter().extension_as<AdapterExtension>()->MultiUnitDrive[0], 1);
  for (u8 lun : {0, 1}) {
    SCOPED_TRACE(int(lun));
    sim::RequestShape shape;
    shape.cdb = Read6(400, 2);
    shape.direction = DataDirection::In;
    shape.data_length = 2 * 2048;
    shape.lun = lun;
    sim::Request r(shape);
    machine.adapter().submit(r);
    ASSERT_TRUE(machine.port_driver.run_until_complete(r, kRequestTimeout));
    EXPECT_EQ(r.status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data_bytes(), UserData(lun == 0 ? *first : *second, 400, 2));
  }
  EXPECT_TRUE(machine.port_driver.faults.empty());
}

TEST(CdTranslation, ModeSelectTo2352ReadsWholeRawSectorsOfABinImage) {
  auto medium = WriteBinImage(64);
  ASSERT_NE(medium, nullptr);
  LoadedCd m(medium);
  ASSERT_TRUE(m.Found());

  // Header and block descriptor only: taken by the driver, nothing goes to the drive.
  const auto before = m.Drive().last_packet();
  auto select = m.Run(ModeSelect6(BlockDescriptorList(2352)), DataDirection::Out, 12, BlockDescriptorList(2352));
  EXPECT_EQ(select->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(m.Drive().last_packet(), before);
  EXPECT_EQ(m.Ext().BlockSize[0], 2352u);

  for (u32 mode : {kModePio16, kModePio32, kModeMmio}) {
    SCOPED_TRACE(mode);
    m.SetMode(mode);
    auto read10 = m.Run(Read10(10, 3), DataDirection::In, 3 * 2352);
    EXPECT_EQ(read10->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read10->data_bytes(), RawSectors(*medium, 10, 3));
    EXPECT_EQ(m.Drive().last_packet()[0], 0xBE);
    EXPECT_EQ(m.Drive().last_packet()[9], 0xF8);
    auto read6 = m.Run(Read6(40, 7), DataDirection::In, 7 * 2352);
    EXPECT_EQ(read6->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read6->data_bytes(), RawSectors(*medium, 40, 7));
  }
  // Cooked lengths no longer fit.
  auto cooked = m.Run(Read10(10, 3), DataDirection::In, 3 * 2048);
  EXPECT_EQ(cooked->status(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);

  // MODE SENSE(6) reports the raw block length in the inserted block descriptor.
  auto sense = m.Run({0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00}, DataDirection::In, 0xFF);
  EXPECT_EQ(sense->status(), SRB_STATUS_SUCCESS);
  const Bytes six = sense->data_bytes();
  EXPECT_EQ(six[3], 8);
  EXPECT_TRUE(test::SameBytes(Bytes(six.begin() + 4, six.begin() + 12), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x09, 0x30})));

  // And back to cooked blocks.
  auto back = m.Run(ModeSelect6(BlockDescriptorList(2048)), DataDirection::Out, 12, BlockDescriptorList(2048));
  EXPECT_EQ(back->status(), SRB_STATUS_SUCCESS);
  auto read = m.Run(Read10(10, 2), DataDirection::In, 2 * 2048);
  EXPECT_EQ(read->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(read->data_bytes(), UserData(*medium, 10, 2));
  m.ExpectCleanRun();
}

TEST(CdTranslation, ModeSelect6PagesReachTheDriveAsModeSelect10) {
  auto medium = std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}}));
  for (bool pageInCdb : {false, true}) {
    SCOPED_TRACE(pageInCdb);
    sim::CdromConfig config;
    if (pageInCdb) {
      config.model = "RVQ CD-ROM 4X";
      config.page_code_in_cdb = true;
    }
    LoadedCd m(medium, config);
    ASSERT_TRUE(m.Found());
    ASSERT_EQ(m.Ext().PageInCdbDrive[0], pageInCdb ? 1 : 0);

    // The CD audio control page with both ports' volumes changed, behind a descriptor.
    auto current = m.Run({0x5A, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x18, 0}, DataDirection::In, 0x18);
    ASSERT_EQ(current->status(), SRB_STATUS_SUCCESS);
    const Bytes reply = current->data_bytes();
    Bytes page(reply.begin() + 8, reply.end());
    ASSERT_EQ(page[0] & 0x3F, 0x0E);
    page[0] &= 0x3F;  // the parameters-savable bit is not sent back
    page[9] = 0x40;
    page[11] = 0x41;
    Bytes list = BlockDescriptorList(2048);
    list.insert(list.end(), page.begin(), page.end());
    auto select = m.Run(ModeSelect6(list), DataDirection::Out, static_cast<u32>(list.size()), list);
    EXPECT_EQ(select->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(m.Drive().last_packet()[0], 0x55);
    EXPECT_EQ(m.Drive().last_packet()[8], list.size() - 4);

    auto after = m.Run({0x5A, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x18, 0}, DataDirection::In, 0x18);
    ASSERT_EQ(after->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(after->data_bytes()[8 + 9], 0x40);
    EXPECT_EQ(after->data_bytes()[8 + 11], 0x41);
    m.ExpectCleanRun();
  }
}

TEST(CdTranslation, ModeSense6ComesBackInTheSixByteFormWithABlockDescriptor) {
  auto medium = std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}}));
  LoadedCd m(medium);
  ASSERT_TRUE(m.Found());
  for (u32 mode : {kModePio16, kModePio32, kModeMmio}) {
    SCOPED_TRACE(mode);
    m.SetMode(mode);
    // The same pages in the ten-byte form, straight from the drive.
    auto ten = m.Run({0x5A, 0x00, 0x3F, 0, 0, 0, 0, 0x00, 0xF0, 0}, DataDirection::In, 0xF0);
    ASSERT_EQ(ten->status(), SRB_STATUS_SUCCESS);
    const Bytes t = ten->data_bytes();
    const u32 pages = (static_cast<u32>(t[0]) << 8 | t[1]) + 2 - 8;
    ASSERT_LE(pages + 12, 0xF0u);

    auto six = m.Run({0x1A, 0x00, 0x3F, 0x00, 0xF0, 0x00}, DataDirection::In, 0xF0);
    ASSERT_EQ(six->status(), SRB_STATUS_SUCCESS);
    const Bytes s = six->data_bytes();
    EXPECT_EQ(s[0], t[1] + 5) << "the bytes after the length byte, the block descriptor's 8 among them";
    EXPECT_EQ(s[0] + 1u, 4 + 8 + pages);
    EXPECT_EQ(s[1], t[2]);  // medium type
    EXPECT_EQ(s[2], t[3]);  // device-specific parameter
    EXPECT_EQ(s[3], 8);
    EXPECT_TRUE(test::SameBytes(Bytes(s.begin() + 4, s.begin() + 12), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00})));
    EXPECT_EQ(Bytes(s.begin() + 12, s.begin() + 12 + pages), Bytes(t.begin() + 8, t.begin() + 8 + pages));
    EXPECT_EQ(six->srb()->DataTransferLength, 0xF0u);
  }
  // Allocation lengths 4 and 8: the header alone (then the descriptor's first bytes), and it
  // describes the whole reply as at 0xF0: the same length, the descriptor counted.
  auto full = m.Run({0x1A, 0x00, 0x3F, 0x00, 0xF0, 0x00}, DataDirection::In, 0xF0);
  for (u8 alloc : {4, 8}) {
    auto header = m.Run({0x1A, 0x00, 0x3F, 0x00, alloc, 0x00}, DataDirection::In, alloc);
    EXPECT_EQ(header->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(header->data_bytes()[0], full->data_bytes()[0]) << "allocation " << int(alloc);
    EXPECT_EQ(header->data_bytes()[3], 8);
  }
  m.ExpectCleanRun();
}

// MODE SENSE(6) is one reply, cut to the allocation length: the header describes the whole
// six-byte reply (its descriptor among it) at every length, and the bytes that fit are a prefix
// of the longest reply.
TEST(CdTranslation, ModeSense6IsTheSameReplyCutToEveryAllocationLength) {
  auto medium = std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}}));
  LoadedCd m(medium);
  ASSERT_TRUE(m.Found());
  for (u32 mode : {kModePio16, kModeMmio}) {
    m.SetMode(mode);
    for (u8 page : {0x01, 0x0E, 0x2A}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", page 0x" << std::hex << int(page));
      auto ten = m.Run({0x5A, 0x00, page, 0, 0, 0, 0, 0x00, 0xFF, 0}, DataDirection::In, 0xFF);
      ASSERT_EQ(ten->status(), SRB_STATUS_SUCCESS);
      const Bytes t = ten->data_bytes();
      const u32 tenLength = static_cast<u32>(t[0]) << 8 | t[1];
      const Bytes header = {static_cast<u8>(tenLength + 5), t[2], t[3], 8};

      auto longest = m.Run({0x1A, 0x00, page, 0x00, 0xFF, 0x00}, DataDirection::In, 0xFF);
      ASSERT_EQ(longest->status(), SRB_STATUS_SUCCESS);
      const Bytes whole = longest->data_bytes();
      const u32 replyBytes = whole[0] + 1u;
      ASSERT_EQ(replyBytes, 4 + 8 + tenLength + 2 - 8);
      for (u32 length : {4u, 8u, 11u, 12u, 13u, 64u, 255u}) {
        SCOPED_TRACE(length);
        auto six = m.Run({0x1A, 0x00, page, 0x00, static_cast<u8>(length), 0x00}, DataDirection::In, length);
        ASSERT_EQ(six->status(), SRB_STATUS_SUCCESS);
        const Bytes s = six->data_bytes();
        EXPECT_TRUE(test::SameBytes(Bytes(s.begin(), s.begin() + 4), header));
        const u32 fits = std::min(length, replyBytes);
        EXPECT_TRUE(test::SameBytes(Bytes(s.begin(), s.begin() + fits), Bytes(whole.begin(), whole.begin() + fits)));
      }
    }
  }
  m.ExpectCleanRun();
}

// The block size of a MODE SELECT(6) with pages holds only once the drive took the pages: after
// a refusal, reads are still judged by the block size the drive has.
TEST(CdTranslation, ModeSelect6SetsTheBlockSizeOnlyWhenTheDriveTakesThePages) {
  auto medium = WriteBinImage(64);
  ASSERT_NE(medium, nullptr);
  struct Case {
    const char* name;
    Bytes page;
    u8 status;
    u32 block;
  } const cases[] = {
      // The CD audio control page as the drive has it.
      {"a page the drive takes", {0x0E, 0x0E, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0xFF, 0x02, 0xFF, 0, 0, 0, 0},
       SRB_STATUS_SUCCESS, 2352},
      // A page the drive does not have: ILLEGAL REQUEST.
      {"a page the drive refuses", {0x05, 0x06, 0, 0, 0, 0, 0, 0}, SRB_STATUS_ERROR, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedCd m(medium);
    ASSERT_TRUE(m.Found());
    Bytes list = BlockDescriptorList(2352);
    list.insert(list.end(), c.page.begin(), c.page.end());
    auto select = m.Run(ModeSelect6(list), DataDirection::Out, static_cast<u32>(list.size()), list);
    EXPECT_EQ(select->status(), c.status);
    EXPECT_EQ(m.Drive().last_packet()[0], 0x55);
    EXPECT_EQ(m.Ext().BlockSize[0], c.block);
    auto read = m.Run(Read10(10, 2), DataDirection::In, 2 * c.block);
    EXPECT_EQ(read->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->data_bytes(), c.block == 2352 ? RawSectors(*medium, 10, 2) : UserData(*medium, 10, 2));
    m.ExpectCleanRun();
  }
}

// A MODE SENSE(6) whose data phase never comes (the drive refuses the page, or there is no
// room for any data) must leave its header conversion behind: the next request's first chunk
// is its own data, not a converted mode header.
TEST(CdTranslation, AModeSense6WithoutDataLeavesTheNextRequestsDataAlone) {
  auto medium = std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 100}}));
  struct Case {
    const char* name;
    Bytes cdb;
    u32 length;
    u8 status;
  } const cases[] = {
      {"a page the drive does not have", {0x1A, 0x00, 0x3E, 0x00, 0xFC, 0x00}, 0xFC, SRB_STATUS_ERROR},
      {"allocation length 0", {0x1A, 0x00, 0x3F, 0x00, 0x00, 0x00}, 0, SRB_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedCd m(medium);
    ASSERT_TRUE(m.Found());
    auto sense6 = m.Run(c.cdb, DataDirection::In, c.length);
    EXPECT_EQ(sense6->status(), c.status);
    auto sense = m.Run({0x03, 0, 0, 0, 18, 0}, DataDirection::In, 18);
    ASSERT_EQ(sense->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(sense->data_bytes()[0] & 0x7F, 0x70);
    if (c.status == SRB_STATUS_ERROR) {
      EXPECT_EQ(sense->data_bytes()[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
      EXPECT_EQ(sense->data_bytes()[12], 0x24) << "INVALID FIELD IN CDB";
    }
    auto read = m.Run(Read10(7, 1), DataDirection::In, 2048);
    ASSERT_EQ(read->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->data_bytes(), UserData(*medium, 7, 1));
    m.ExpectCleanRun();
  }
}

TEST(CdTranslation, ReadSubChannelFormat0IsPutTogetherFromThreeQueries) {
  std::shared_ptr<sim::CdImage> medium(
      sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}, {2, sim::CdTrackKind::Audio, 1000, 2000}}));
  medium->catalog = "1234567890123";
  medium->isrc = "USWRP2600001";
  LoadedCd m(medium);
  ASSERT_TRUE(m.Found());
  // Put the head in the audio track.
  auto seek = m.Run({0x2B, 0, 0x00, 0x00, 0x05, 0xDC, 0, 0, 0, 0});  // LBA 1500
  ASSERT_EQ(seek->status(), SRB_STATUS_SUCCESS);

  auto query = [&](u8 format, u8 track, u8 length) {
    auto r = m.Run({0x42, 0x00, 0x40, format, 0, 0, track, 0x00, length, 0}, DataDirection::In, length);
    EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
    return r->data_bytes();
  };
  Bytes position = query(1, 0, 16);
  const u8 track = position[6];
  EXPECT_EQ(track, 2);
  const Bytes catalog = query(2, 0, 24);
  const Bytes isrc = query(3, track, 24);
  Bytes expected = position;
  expected[2] = 0x00;
  expected[3] = 0x2C;
  expected.insert(expected.end(), catalog.begin() + 8, catalog.end());
  expected.insert(expected.end(), isrc.begin() + 8, isrc.end());
  ASSERT_EQ(expected.size(), 48u);

  for (u32 length : {48u, 30u, 16u, 10u}) {
    SCOPED_TRACE(length);
    auto all = m.Run({0x42, 0x00, 0x40, 0x00, 0, 0, 0, 0x00, static_cast<u8>(length), 0}, DataDirection::In, length);
    EXPECT_EQ(all->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(all->scsi_status(), SCSISTAT_GOOD);
    EXPECT_EQ(all->data_bytes(), Bytes(expected.begin(), expected.begin() + length));
    EXPECT_EQ(all->srb()->DataTransferLength, length);
  }

  // The three queries keep the request's MSF bit, SubQ bit and byte 7; the first asks for no
  // particular track whatever the request's byte 6 holds, the last for the current track.
  m.Drive().packets.clear();
  auto msf = m.Run({0x42, 0x02, 0x40, 0x00, 0, 0, 0x09, 0x00, 48, 0}, DataDirection::In, 48);
  EXPECT_EQ(msf->status(), SRB_STATUS_SUCCESS);
  const std::vector<sim::Cdb> queries = {
      {0x42, 0x02, 0x40, 0x01, 0, 0, 0x00, 0x00, 16, 0, 0, 0},
      {0x42, 0x02, 0x40, 0x02, 0, 0, 0x00, 0x00, 24, 0, 0, 0},
      {0x42, 0x02, 0x40, 0x03, 0, 0, track, 0x00, 24, 0, 0, 0},
  };
  EXPECT_EQ(m.Drive().packets, queries);

  // Without SubQ only the first reply, as the drive gives it, with the length of the whole block.
  auto plain = m.Run({0x42, 0x00, 0x00, 0x00, 0, 0, 0, 0x00, 48, 0}, DataDirection::In, 48);
  EXPECT_EQ(plain->status(), SRB_STATUS_SUCCESS);
  Bytes firstReply = query(1, 0, 4);
  firstReply[2] = 0x00;
  firstReply[3] = 0x2C;
  firstReply.resize(48, 0);
  EXPECT_EQ(plain->data_bytes(), firstReply);
  m.ExpectCleanRun();
}

TEST(CdTranslation, ReadSubChannelFormat0ReportsAFailedQuery) {
  // No medium: the first query fails, and the drive's sense key decides the status.
  LoadedCd m(nullptr);
  ASSERT_TRUE(m.Found());
  auto r = m.Run({0x42, 0x00, 0x40, 0x00, 0, 0, 0, 0x00, 48, 0}, DataDirection::In, 48);
  EXPECT_EQ(r->status(), SRB_STATUS_ERROR);
  EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(r->data_bytes(), Bytes(48, 0));
  m.ExpectCleanRun();
}

TEST(CdTranslation, VendorCdDaReadsArriveAsReadCd) {
  std::shared_ptr<sim::CdImage> medium(
      sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}, {2, sim::CdTrackKind::Audio, 1000, 2000}}));
  LoadedCd m(medium);
  ASSERT_TRUE(m.Found());
  const sim::Msf start = sim::lba_to_msf(1200), end = sim::lba_to_msf(1204);
  struct Case {
    const char* name;
    Bytes cdb;
    u32 lba, blocks;
    u8 opcode;
  } cases[] = {
      {"0xD4", {0xD4, 0x00, 0x00, 0x00, 0x04, 0xB0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}, 1200, 3, 0xBE},
      {"0xD8", {0xD8, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00}, 1280, 10, 0xBE},
      {"0xD9 by msf",
       {0xD9, 0x00, 0x00, start.minute, start.second, start.frame, 0x00, end.minute, end.second, end.frame, 0x00,
        0x00},
       1200, 4, 0xB9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.Run(c.cdb, DataDirection::In, c.blocks * sim::kCdRawSector);
    EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_bytes(), RawSectors(*medium, c.lba, c.blocks));
    const auto& packet = m.Drive().last_packet();
    EXPECT_EQ(packet[0], c.opcode);
    EXPECT_EQ(packet[1], 0x04);
    EXPECT_EQ(packet[9], 0x10);
  }
  m.ExpectCleanRun();
}

// On a two-unit drive the vendor CD-DA reads go to the unit asked for: a unit whose disc has
// the audio track reads it, one with a data disc (or none) ends CHECK CONDITION.
TEST(CdTranslation, VendorCdDaReadsKeepTheLogicalUnit) {
  std::shared_ptr<sim::CdImage> audio(
      sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 1000}, {2, sim::CdTrackKind::Audio, 1000, 2000}}));
  std::shared_ptr<sim::CdImage> data(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 2000}}));
  const sim::Msf start = sim::lba_to_msf(1200), end = sim::lba_to_msf(1203);
  const Bytes reads[] = {
      {0xD4, 0x00, 0x00, 0x00, 0x04, 0xB0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00},
      {0xD8, 0x00, 0x00, 0x00, 0x04, 0xB0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00},
      {0xD9, 0x00, 0x00, start.minute, start.second, start.frame, 0x00, end.minute, end.second, end.frame, 0x00, 0x00},
  };
  struct Units {
    const char* name;
    std::shared_ptr<sim::CdImage> first, second;
  } const drives[] = {{"audio in unit 0", audio, data}, {"audio in unit 1", data, audio}, {"unit 1 empty", audio, nullptr}};
  for (const Units& d : drives) {
    sim::CdromConfig config;
    config.model = "QJ-2 CD CHANGER";
    LoadedCd m(d.first, config, d.second);
    ASSERT_TRUE(m.Found());
    ASSERT_EQ(m.Ext().MultiUnitDrive[0], 1);
    for (u8 lun : {0, 1}) {
      const bool hasAudio = (lun == 0 ? d.first : d.second) == audio;
      for (const Bytes& cdb : reads) {
        SCOPED_TRACE(testing::Message() << d.name << ", unit " << int(lun) << ", 0x" << std::hex << int(cdb[0]));
        auto r = m.Run(cdb, DataDirection::In, 3 * sim::kCdRawSector, {}, lun);
        EXPECT_EQ(m.Drive().last_packet()[1] >> 5, lun);
        if (hasAudio) {
          EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
          EXPECT_EQ(r->data_bytes(), RawSectors(*audio, 1200, 3));
        } else {
          EXPECT_EQ(r->status(), SRB_STATUS_ERROR);
          EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
        }
      }
    }
    m.ExpectCleanRun();
  }
}

}  // namespace
