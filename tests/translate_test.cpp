// Rewriting of the host's commands for packet devices, and the MODE SENSE header conversion,
// checked on the adapter record directly (the state SendPacketCommand leaves when it hands the
// command over: Packet = the CDB padded with zeros, DataPointer = the request's buffer).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/device/device.h"
#include "sim/machine/machine.h"
#include "support/adapter_record.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u16 kCdRomConfig = 0x8580;    // packet device, type 5 (CD-ROM)
constexpr u16 kOpticalConfig = 0x8780;  // packet device, type 7 (optical memory)

class Translate : public ::testing::Test {
 protected:
  Translate() {
    ext_.BlockSize[0] = 2048;
    ext_.DevicePresent[0] = 1;
    ext_.PacketDevice[0] = 1;
    SetIdentifyWord(&ext_, 0, 0, kCdRomConfig);
  }

  // A request as SendPacketCommand hands it to the translation.
  sim::Request& Start(Bytes cdb, sim::DataDirection direction, u32 length, u32 senseLength = 18) {
    request_ = test::DriverRequest(cdb, direction, length, senseLength);
    for (u32 i = 0; i < kPacketBytes; ++i) ext_.Packet[i] = i < cdb.size() ? cdb[i] : 0;
    ext_.DataPointer = request_->data();
    return *request_;
  }

  u8 Run() { return TranslateCdb(&ext_, request_->srb()); }
  Bytes Packet() const { return Bytes(ext_.Packet, ext_.Packet + kPacketBytes); }
  Bytes Bounce(u32 n) const { return Bytes(ext_.BounceBuffer, ext_.BounceBuffer + n); }
  TransferList& List() { return *reinterpret_cast<TransferList*>(request_->srb_extension()); }
  u32 BounceAddress() const { return static_cast<u32>(reinterpret_cast<uintptr_t>(ext_.BounceBuffer)); }

  sim::Machine machine_;
  std::unique_ptr<sim::Machine::Guard> guard_ = machine_.install();
  AdapterExtension ext_{};
  std::unique_ptr<sim::Request> request_;
};

// ---- Plain rewrites: the packet as it goes to the device -------------------------------------

struct Rewrite {
  const char* name;
  Bytes cdb;
  u32 length;
  u32 blockSize;
  u16 config;
  Bytes packet;
};

TEST_F(Translate, RewritesThePacketForTheDevice) {
  const Rewrite cases[] = {
      {"format unit", {0x04, 0x17, 0x00, 0x00, 0x00, 0x00}, 0, 2048, kCdRomConfig,
       {0x24, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Lun 1 stays in bits 7-5 of byte 1; only the five address bits go to byte 3.
      {"read6 lun 1", {0x08, 0x3F, 0x12, 0x34, 0x05, 0x00}, 5 * 2048, 2048, kCdRomConfig,
       {0x28, 0x20, 0x00, 0x1F, 0x12, 0x34, 0, 0x00, 0x05, 0, 0, 0}},
      // A transfer length of 0 is 256 blocks in READ(6), and none in READ(10).
      {"read6 of 256 blocks", {0x08, 0x00, 0x00, 0x10, 0x00, 0x00}, 256 * 2048, 2048, kCdRomConfig,
       {0x28, 0x00, 0x00, 0x00, 0x00, 0x10, 0, 0x01, 0x00, 0, 0, 0}},
      {"read6 raw cd", {0x08, 0x00, 0x00, 0x10, 0x02, 0x00}, 2 * 2352, 2352, kCdRomConfig,
       {0xBE, 0x00, 0x00, 0x00, 0x00, 0x10, 0, 0x00, 0x02, 0xF8, 0, 0}},
      {"seek6", {0x0B, 0x25, 0x01, 0x02, 0x00, 0x00}, 0, 2048, kCdRomConfig,
       {0x2B, 0x20, 0x00, 0x05, 0x01, 0x02, 0, 0, 0, 0, 0, 0}},
      {"read10 cooked", {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}, 6144, 2048, kCdRomConfig,
       {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0, 0}},
      {"read10 raw cd", {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}, 3 * 2352, 2352, kCdRomConfig,
       {0xBE, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0xF8, 0, 0}},
      // Only CD-ROM devices know READ CD.
      {"read10 raw optical", {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}, 3 * 2352, 2352,
       kOpticalConfig, {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0, 0}},
      {"sub-channel format 1", {0x42, 0x02, 0x40, 0x01, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00}, 16, 2048, kCdRomConfig,
       {0x42, 0x02, 0x40, 0x01, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0, 0}},
      {"vendor 0xCD", {0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}, 0, 2048, kCdRomConfig,
       {0xBA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}},
      {"vendor cd-da 0xD4", {0xD4, 0x20, 0x00, 0x00, 0x10, 0x00, 0x66, 0x00, 0x00, 0x05, 0x99, 0xAA}, 5 * 2352, 2048,
       kCdRomConfig, {0xBE, 0x24, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x05, 0x10, 0x99, 0xAA}},
      {"vendor cd-da 0xD8", {0xD8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}, 258 * 2352,
       2048, kCdRomConfig, {0xBE, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x10, 0x00, 0x00}},
      {"vendor cd-da by msf 0xD9", {0xD9, 0x00, 0x55, 0x00, 0x02, 0x10, 0x66, 0x00, 0x00, 0x03, 0x00, 0x00},
       3 * 2352, 2048, kCdRomConfig, {0xB9, 0x04, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00}},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.BlockSize[0] = c.blockSize;
    SetIdentifyWord(&ext_, 0, 0, c.config);
    Start(c.cdb, sim::DataDirection::In, c.length);
    EXPECT_EQ(Run(), SRB_STATUS_PENDING);
    EXPECT_EQ(Packet(), c.packet);
    EXPECT_EQ(request_->srb()->DataTransferLength, c.length);
    EXPECT_EQ(ext_.DataPointer, request_->data());
    EXPECT_EQ(List().Count, 0u);
  }
}

TEST_F(Translate, ModeSelect10TakesTheFirstPageCodeOnlyOnPageInCdbDrives) {
  const Bytes list = {0, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0};
  const Bytes cdb = {0x55, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
  for (u8 pageInCdb : {0, 1}) {
    SCOPED_TRACE(pageInCdb);
    ext_.PageInCdbDrive[0] = pageInCdb;
    Start(cdb, sim::DataDirection::Out, 16).fill_data(list);
    EXPECT_EQ(Run(), SRB_STATUS_PENDING);
    EXPECT_EQ(ext_.Packet[2], pageInCdb ? 0x0E : 0x00);
  }
  // A list without a page byte leaves the packet alone and reads nothing past the buffer.
  ext_.PageInCdbDrive[0] = 1;
  Start({0x55, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}, sim::DataDirection::Out, 8)
      .fill_data(Bytes(8, 0));
  EXPECT_EQ(Run(), SRB_STATUS_PENDING);
  EXPECT_EQ(ext_.Packet[2], 0x00);
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(Translate, ReadsThatDoNotFitTheBlockSizeAreRefusedWithMediumError) {
  struct Case {
    const char* name;
    Bytes cdb;
    u32 length;
    u32 blockSize;
  } cases[] = {
      {"read10 6000 of 2048", {0x28, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 6000, 2048},
      {"read10 after 2352 set", {0x28, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 6144, 2352},
      {"read6 odd length", {0x08, 0, 0, 0, 2, 0}, 4097, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.BlockSize[0] = c.blockSize;
    sim::Request& r = Start(c.cdb, sim::DataDirection::In, c.length);
    const Bytes packetBefore = Packet();
    EXPECT_EQ(Run(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.scsi_status(), SCSISTAT_CHECK_CONDITION);
    const Bytes sense = r.sense_bytes();
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x03);
    EXPECT_EQ(sense[7], 10);
    EXPECT_EQ(sense[12], 0x30);
    EXPECT_EQ(sense[13], 0x02);
    EXPECT_EQ(Packet(), packetBefore);
  }
}

TEST_F(Translate, RefusalWritesOnlyItsSenseBytesAndNeedsARoomySenseBuffer) {
  sim::Request& r = Start({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, 100);
  for (u32 i = 0; i < r.sense_length(); ++i) r.sense()[i] = 0xFF;
  EXPECT_EQ(Run(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  Bytes expected(18, 0xFF);
  expected[0] = 0xF0;  // bit 7 kept
  expected[2] = 0xF3;  // bits 7-4 kept
  expected[7] = 10;
  expected[12] = 0x30;
  expected[13] = 0x02;
  EXPECT_EQ(r.sense_bytes(), expected);

  // No sense buffer, or one too short for the sense bytes: CHECK CONDITION without autosense,
  // and nothing written.
  for (u32 senseLength : {0u, 8u}) {
    SCOPED_TRACE(senseLength);
    sim::Request& shortSense = Start({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, 100, senseLength);
    for (u32 i = 0; i < senseLength; ++i) shortSense.sense()[i] = 0xEE;
    EXPECT_EQ(Run(), SRB_STATUS_ERROR);
    EXPECT_EQ(shortSense.scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(shortSense.sense_bytes(), Bytes(senseLength, 0xEE));
  }
}

// ---- MODE SELECT(6) ----------------------------------------------------------------------------

Bytes Header(u8 descriptorLength) { return {0x00, 0x00, 0x00, descriptorLength}; }
Bytes Descriptor(u16 blockLength) {
  return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<u8>(blockLength >> 8), static_cast<u8>(blockLength)};
}
const Bytes kPage = {0x0E, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x02, 0xFF};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ModeSelect6(u8 listLength) { return {0x15, 0x10, 0x00, 0x00, listLength, 0x00}; }

TEST_F(Translate, ModeSelect6WithPagesGoesOutAsModeSelect10BehindAnEmptyHeader) {
  struct Case {
    const char* name;
    Bytes list;
    u8 pageInCdb;
    u32 pendingBlockSize;  // taken once the device accepts the pages
    Bytes packet;
  } cases[] = {
      {"descriptor and page", Join({Header(8), Descriptor(2352), kPage}), 0, 2352,
       {0x55, 0x10, 0x00, 0, 0x00, 0, 0, 0x00, 20, 0, 0, 0}},
      {"page in cdb drive", Join({Header(8), Descriptor(2048), kPage}), 1, 2048,
       {0x55, 0x10, 0x0E, 0, 0x00, 0, 0, 0x00, 20, 0, 0, 0}},
      {"page without descriptor", Join({Header(0), kPage}), 0, 0,
       {0x55, 0x10, 0x00, 0, 0x00, 0, 0, 0x00, 20, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.BlockSize[0] = 2048;
    ext_.PageInCdbDrive[0] = c.pageInCdb;
    sim::Request& r = Start(ModeSelect6(static_cast<u8>(c.list.size())), sim::DataDirection::Out,
                            static_cast<u32>(c.list.size()));
    r.fill_data(c.list);
    EXPECT_EQ(Run(), SRB_STATUS_PENDING);
    EXPECT_EQ(Packet(), c.packet);
    EXPECT_EQ(ext_.BlockSize[0], 2048u) << "not before the device has taken the pages";
    EXPECT_EQ(ext_.PendingBlockSize, c.pendingBlockSize);
    EXPECT_EQ(Bounce(20), Join({Bytes(8, 0), kPage}));
    EXPECT_EQ(r.srb()->DataTransferLength, 20u);
    EXPECT_EQ(ext_.DataPointer, ext_.BounceBuffer);
    ASSERT_EQ(List().Count, 1u);
    EXPECT_EQ(List().Entry[0].Length, 20u);
    EXPECT_EQ(List().Entry[0].Address, BounceAddress());
  }
}

TEST_F(Translate, ModeSelect6WithOnlyABlockDescriptorIsFinishedHere) {
  const Bytes lists[] = {
      Join({Header(8), Descriptor(2352)}),
      Join({Header(8), Descriptor(2352), Bytes(12, 0)}),  // a page byte of 0 is no page
  };
  for (const Bytes& list : lists) {
    SCOPED_TRACE(list.size());
    ext_.BlockSize[0] = 2048;
    sim::Request& r = Start(ModeSelect6(static_cast<u8>(list.size())), sim::DataDirection::Out,
                            static_cast<u32>(list.size()));
    r.fill_data(list);
    r.srb()->ScsiStatus = 0xEE;
    const Bytes packetBefore = Packet();
    EXPECT_EQ(Run(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.scsi_status(), SCSISTAT_GOOD);
    EXPECT_EQ(ext_.BlockSize[0], 2352u);
    EXPECT_EQ(Packet(), packetBefore);
    EXPECT_EQ(r.srb()->DataTransferLength, list.size());
  }
}

TEST_F(Translate, ModeSelect6ListsThatCannotBeConvertedAreRefusedWithIllegalRequest) {
  struct Case {
    const char* name;
    Bytes list;
    u8 listLength;   // CDB byte 4
    u32 dataLength;  // bytes the request carries
  } cases[] = {
      {"block length 512", Join({Header(8), Descriptor(512), kPage}), 24, 24},
      {"block length 2047", Join({Header(8), Descriptor(2047)}), 12, 12},
      {"neither descriptor nor page", Header(0), 4, 4},
      {"no descriptor, short list", Join({Header(0), Bytes(8, 0x0E)}), 12, 12},
      {"descriptor length 4", Join({Header(4), Bytes(4, 0), kPage}), 20, 20},
      {"descriptor length 16", Join({Header(16), Bytes(16, 0), kPage}), 32, 32},
      {"list shorter than its header", {0, 0, 0}, 3, 3},
      {"list shorter than its descriptor", Join({Header(8), Bytes(6, 0)}), 10, 10},
      {"list longer than the data", Join({Header(8), Descriptor(2352), kPage}), 24, 20},
      {"converted length 256", Join({Header(0), Bytes(248, 0x01)}), 252, 252},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.BlockSize[0] = 2048;
    sim::Request& r = Start(ModeSelect6(c.listLength), sim::DataDirection::Out, c.dataLength);
    r.fill_data(c.list);
    const Bytes packetBefore = Packet();
    EXPECT_EQ(Run(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.scsi_status(), SCSISTAT_CHECK_CONDITION);
    const Bytes sense = r.sense_bytes();
    EXPECT_EQ(sense[2] & 0x0F, 0x05);
    EXPECT_EQ(sense[12], 0x26);
    EXPECT_EQ(sense[13], 0x00);
    EXPECT_EQ(ext_.BlockSize[0], 2048u);
    EXPECT_EQ(Packet(), packetBefore);
    EXPECT_EQ(r.srb()->DataTransferLength, c.dataLength);
    EXPECT_EQ(List().Count, 0u);
  }
}

TEST_F(Translate, ModeSelect6ConvertedLengthOf255StillGoesOut) {
  const Bytes list = Join({Header(0), Bytes(247, 0x01)});  // 251 bytes: 251 + 4 = 255
  sim::Request& r = Start(ModeSelect6(251), sim::DataDirection::Out, 251);
  r.fill_data(list);
  EXPECT_EQ(Run(), SRB_STATUS_PENDING);
  EXPECT_EQ(ext_.Packet[8], 255);
  EXPECT_EQ(Bounce(255), Join({Bytes(8, 0), Bytes(247, 0x01)}));
  EXPECT_EQ(r.srb()->DataTransferLength, 255u);
}

// ---- MODE SENSE(6) and the header conversion ---------------------------------------------------

TEST_F(Translate, ModeSense6BecomesModeSense10IntoTheBounceBuffer) {
  sim::Request& r = Start({0x1A, 0x00, 0x3F, 0x00, 0xFC, 0x00}, sim::DataDirection::In, 0xFC);
  EXPECT_EQ(Run(), SRB_STATUS_PENDING);
  EXPECT_EQ(Packet(), (Bytes{0x5A, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFC, 0x00, 0, 0}));
  EXPECT_EQ(ext_.ModeSenseShrinkPending, 1);
  EXPECT_EQ(ext_.DataPointer, ext_.BounceBuffer);
  EXPECT_EQ(r.srb()->DataTransferLength, 0xFCu);
  ASSERT_EQ(List().Count, 1u);
  EXPECT_EQ(List().Entry[0].Length, 0xFCu);
  EXPECT_EQ(List().Entry[0].Address, BounceAddress());
}

struct Shrink {
  const char* name;
  u32 length;     // the request's DataTransferLength (and buffer size)
  Bytes reply;    // the device's MODE SENSE(10) reply in BounceBuffer
  u32 bytesRead;  // the chunk just read
  s32 result;
  Bytes host;     // what the request's buffer holds afterwards
};

TEST_F(Translate, ShrinkModeHeaderGivesTheSixByteFormWithABlockDescriptor) {
  const Bytes page = {0x2A, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  // The six-byte mode data length counts the bytes after it: the device's ten-byte length
  // less 3, plus the 8 of the block descriptor where one is inserted, and the descriptor length
  // byte says whether it is there.
  const Shrink cases[] = {
      // 8 + 12 bytes from the device give the host 4 + 8 + 12: 23 bytes after the length byte.
      {"header and page", 24, Join({{0x00, 0x12, 0x70, 0x80, 0, 0, 0, 0}, page}), 20, -2,
       Join({{0x17, 0x70, 0x80, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x09, 0x30}, page})},
      // Allocation length 4: the header, which still describes the whole reply.
      {"allocation 4", 4, {0x00, 0x06, 0x01, 0x00}, 4, 0, {0x0B, 0x01, 0x00, 0x08}},
      // Allocation lengths 4 and 8 of a reply with a page: the header counts the descriptor and
      // the page all the same (the length does not follow the allocation length).
      {"allocation 4 of a page", 4, Join({{0x00, 0x12, 0x70, 0x80, 0, 0, 0, 0}, page}), 4, 0, {0x17, 0x70, 0x80, 0x08}},
      {"allocation 8 of a page", 8, Join({{0x00, 0x12, 0x70, 0x80, 0, 0, 0, 0}, page}), 8, 0,
       {0x17, 0x70, 0x80, 0x08, 0, 0, 0, 0}},
      // No pages: the header and the descriptor.
      {"header only, room for a descriptor", 12, {0x00, 0x06, 0x01, 0x00, 0, 0, 0, 0}, 8, 0,
       {0x0B, 0x01, 0x00, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x09, 0x30}},
      // Fewer than 4 bytes came: what did not come reads as 0.
      {"allocation 2", 2, {0x00, 0x06}, 2, 0, {0x0B, 0x00}},
      // A reply cut short by the host's buffer still describes the whole of it.
      {"partial page", 11, Join({{0x00, 0x12, 0x00, 0x00, 0, 0, 0, 0}, page}), 20, -2,
       {0x17, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x09}},
      {"longer than one byte holds", 255, Join({{0x01, 0x10, 0x00, 0x00, 0, 0, 0, 0}, page}), 20, -2,
       Join({{0xFF, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x09, 0x30}, page, Bytes(255 - 24, 0)})},
  };
  for (const Shrink& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Request& r = Start({0x1A, 0x00, 0x3F, 0x00, static_cast<u8>(c.length), 0x00}, sim::DataDirection::In,
                            c.length);
    for (u32 i = 0; i < kBounceBufferBytes; ++i) ext_.BounceBuffer[i] = 0;
    for (u32 i = 0; i < c.reply.size(); ++i) ext_.BounceBuffer[i] = c.reply[i];
    const u8 capacity[8] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x09, 0x30};
    for (u32 i = 0; i < 8; ++i) ext_.CapacityData[i] = capacity[i];
    EXPECT_EQ(ShrinkModeHeader(&ext_, r.srb(), r.data(), c.bytesRead), c.result);
    EXPECT_EQ(r.data_bytes(), c.host);
  }
}

TEST_F(Translate, ShrinkModeHeaderStaysInsideBothBuffers) {
  // A device that filled all of BounceBuffer (more than it was asked for), and a host buffer
  // larger than BounceBuffer: the pages moved up lose their last 4 bytes, and no more than the
  // allocation length is handed on.
  sim::Request& r = Start({0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00}, sim::DataDirection::In, 600);
  r.fill_data(Bytes(600, 0xEE));
  for (u32 i = 0; i < kBounceBufferBytes; ++i) ext_.BounceBuffer[i] = static_cast<u8>(i);
  EXPECT_EQ(ShrinkModeHeader(&ext_, r.srb(), r.data(), kBounceBufferBytes), -2);
  EXPECT_EQ(ext_.BounceBuffer[511], static_cast<u8>(507));
  const Bytes host = r.data_bytes();
  EXPECT_EQ(host[12], 8);
  EXPECT_EQ(host[254], static_cast<u8>(250));
  EXPECT_EQ(host[255], 0xEE);
}

}  // namespace
