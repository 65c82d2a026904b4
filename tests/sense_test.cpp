// Device errors as the host sees them: SRB status, SCSI status and the sense bytes written, for
// packet devices (sense key in the Error register) and for fixed and removable ATA disks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "driver/device/device.h"
#include "driver/device/taskfile.h"
#include "sim/machine/machine.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"
#include "support/bytes.h"

namespace {

constexpr u8 kFill = 0xA5;  // what the sense buffer holds before the call

struct Sense {
  u8 key, asc, ascq;
};

class SenseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = machine.insert(std::make_unique<sim::ScriptedDevice>(&machine.platform.clock));
    test::PointAtCard(ext, machine.card);
  }

  // A request with opcode and a sense buffer of sense_length bytes (0: none), filled with kFill.
  std::unique_ptr<sim::Request> request(u8 opcode, u32 sense_length = 18) {
    sim::RequestShape shape;
    shape.cdb = {opcode, 0, 0, 0, 0, 0};
    shape.sense_length = sense_length;
    auto r = std::make_unique<sim::Request>(shape);
    r->srb()->ScsiStatus = 0xEE;  // must be written on every path
    for (u32 i = 0; i < sense_length; ++i) r->sense()[i] = kFill;
    return r;
  }

  u8 map(sim::Request& r, u8 error) {
    device->registers[kRegError] = error;
    return MapDeviceError(&ext, r.srb());
  }

  void make_disk(bool removable) {
    ext.PacketDevice[0] = 0;
    SetIdentifyWord(&ext, 0, 0, removable ? 0x0080 : 0x0040);
  }

  sim::Machine machine;
  std::unique_ptr<sim::Machine::Guard> guard = machine.install();
  sim::ScriptedDevice* device = nullptr;
  AdapterExtension ext{};
};

// Only bytes 0, 2 (low nibble), 7, 12 and 13 may change; everything else keeps kFill.
void ExpectSense(sim::Request& r, std::optional<Sense> sense) {
  const std::vector<u8> bytes = r.sense_bytes();
  std::vector<u8> want(bytes.size(), kFill);
  if (sense) {
    const std::pair<u32, u8> changed[] = {
        {0, 0xF0}, {2, static_cast<u8>((kFill & 0xF0) | sense->key)}, {7, 0x0B}, {12, sense->asc}, {13, sense->ascq}};
    for (const auto& [at, value] : changed)
      if (at < want.size()) want[at] = value;
  }
  EXPECT_TRUE(test::SameBytes(bytes, want));
}

TEST_F(SenseTest, PacketDeviceSenseKeyDecidesStatusAndWritesNoSense) {
  ext.PacketDevice[0] = 1;
  for (u8 key = 0; key < 16; ++key) {
    SCOPED_TRACE(testing::Message() << "sense key " << int(key));
    auto r = request(0x28);
    const u8 status = map(*r, static_cast<u8>(key << 4 | 0x04));  // low bits are not looked at
    if (key == 1) {
      EXPECT_EQ(status, SRB_STATUS_SUCCESS);
      EXPECT_EQ(r->scsi_status(), SCSISTAT_GOOD);
    } else {
      EXPECT_EQ(status, SRB_STATUS_ERROR);
      EXPECT_EQ(r->scsi_status(), key <= 8 ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD);
    }
    ExpectSense(*r, std::nullopt);
  }
}

struct DiskCase {
  u8 error;
  bool removable;
  u8 opcode;
  u8 status;  // with a sense buffer
  u8 scsi_status;
  std::optional<Sense> sense;
};

constexpr u8 kRead = 0x28, kTur = 0x00, kWrite = 0x2A, kFormat = 0x04;
constexpr u8 kAutosense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;

const DiskCase kDiskCases[] = {
    {0x01, false, kRead, SRB_STATUS_INVALID_REQUEST, SCSISTAT_GOOD, std::nullopt},
    {0x01, true, kRead, SRB_STATUS_INVALID_REQUEST, SCSISTAT_GOOD, std::nullopt},
    {0x02, false, kRead, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
    {0x02, true, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x02, 0x3A, 0x00}},
    {0x04, false, kRead, SRB_STATUS_ABORTED, SCSISTAT_GOOD, std::nullopt},
    {0x04, true, kTur, SRB_STATUS_ABORTED, SCSISTAT_GOOD, std::nullopt},
    {0x08, false, kRead, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
    {0x08, true, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x02, 0x28, 0x00}},
    {0x20, false, kRead, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
    {0x20, true, kTur, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x02, 0x28, 0x00}},
    {0x10, false, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    {0x10, true, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    {0x80, false, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    {0x80, true, kTur, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    {0x40, true, kTur, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x07, 0x00, 0x00}},
    {0x40, true, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    {0x40, false, kTur, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    // On a command that changes the medium, 0x40 of a removable disk is write protection.
    {0x40, true, kWrite, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x07, 0x27, 0x00}},
    {0x40, true, kFormat, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x07, 0x27, 0x00}},
    {0x40, false, kWrite, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x03, 0x00, 0x00}},
    // Write protection beside a medium reason: the reason decides (a fixed disk has none).
    {0x60, true, kRead, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x02, 0x28, 0x00}},
    {0x48, true, kWrite, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x02, 0x28, 0x00}},
    {0x42, true, kTur, kAutosense, SCSISTAT_CHECK_CONDITION, Sense{0x02, 0x3A, 0x00}},
    {0x60, false, kRead, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
    // No single bit: nothing specific to say, even with a sense buffer.
    {0x00, true, kRead, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
    {0x14, true, kRead, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
    {0x22, true, kTur, SRB_STATUS_ERROR, SCSISTAT_GOOD, std::nullopt},
};

TEST_F(SenseTest, DiskErrorBitsMapToStatusAndSense) {
  for (const DiskCase& c : kDiskCases) {
    SCOPED_TRACE(testing::Message() << "error 0x" << std::hex << int(c.error) << (c.removable ? " removable" : " fixed")
                                    << " opcode 0x" << int(c.opcode));
    make_disk(c.removable);
    auto r = request(c.opcode);
    EXPECT_EQ(map(*r, c.error), c.status);
    EXPECT_EQ(r->scsi_status(), c.scsi_status);
    ExpectSense(*r, c.sense);
  }
}

TEST_F(SenseTest, WithoutUsableSenseBufferAutosenseRowsStillAskForSense) {
  // No buffer at all, and one too short for the whole record: CHECK CONDITION without the
  // autosense flag, and not a byte written (the short buffer is exactly 13 bytes long).
  for (u32 length : {0u, 13u}) {
    SCOPED_TRACE(testing::Message() << "sense buffer of " << length << " bytes");
    for (const DiskCase& c : kDiskCases) {
      if (!c.sense) continue;
      make_disk(c.removable);
      auto r = request(c.opcode, length);
      EXPECT_EQ(map(*r, c.error), SRB_STATUS_ERROR);
      EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
      ExpectSense(*r, std::nullopt);
    }
  }
}

TEST_F(SenseTest, SenseKeyKeepsTheHighNibbleOfByteTwo) {
  make_disk(true);
  auto r = request(kRead);
  r->sense()[2] = 0x80;
  EXPECT_EQ(map(*r, 0x02), kAutosense);
  EXPECT_EQ(r->sense()[2], 0x82);
}

}  // namespace
