// Request dispatch: functions the driver does not serve, targets that do not exist, a second
// command while one is in progress, aborts and bus resets with and without a command running, a
// disk whose bus reset fails, the capacity fetched before MODE SENSE(6) and the host's length
// for READ CD. Each with the notifications the port layer receives.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/device/device.h"
#include "driver/device/taskfile.h"
#include "sim/machine/machine.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"
#include "support/bytes.h"
#include "support/cd_rig.h"
#include "support/clean_run.h"

namespace {


class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = machine.insert(std::make_unique<sim::ScriptedDevice>(&machine.platform.clock));
    device->floating = true;  // discovery finds nothing; the tests set the record up by hand
    machine.load_driver();
    ext = machine.adapter().extension_as<AdapterExtension>();
    device->floating = false;
  }

  std::vector<SCSI_NOTIFICATION_TYPE> notifications() const {
    std::vector<SCSI_NOTIFICATION_TYPE> types;
    for (const auto& n : machine.port_driver.notifications) types.push_back(n.type);
    return types;
  }

  sim::Machine machine;
  std::unique_ptr<sim::Machine::Guard> guard = machine.install();
  sim::ScriptedDevice* device = nullptr;
  AdapterExtension* ext = nullptr;
};

TEST_F(DispatchTest, RequestsAnsweredAtOnceCompleteThenAskForTheNext) {
  struct Case {
    const char* name;
    u8 function;
    u8 target;
    bool device_present;
    u8 status;
  } const cases[] = {
      {"shutdown is not served", SRB_FUNCTION_SHUTDOWN, 0, true, SRB_STATUS_INVALID_REQUEST},
      {"flush is not served", SRB_FUNCTION_FLUSH, 0, true, SRB_STATUS_INVALID_REQUEST},
      {"abort with nothing in progress", SRB_FUNCTION_ABORT_COMMAND, 0, true, SRB_STATUS_ABORT_FAILED},
      {"no device at the target", SRB_FUNCTION_EXECUTE_SCSI, 0, false, SRB_STATUS_SELECTION_TIMEOUT},
      // Target 1 does not exist: answered before any per-target field is looked at.
      {"target 1", SRB_FUNCTION_EXECUTE_SCSI, 1, true, SRB_STATUS_SELECTION_TIMEOUT},
      {"target 7", SRB_FUNCTION_EXECUTE_SCSI, 7, true, SRB_STATUS_SELECTION_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.port_driver.notifications.clear();
    test::SetDevice(*ext, c.device_present, false);
    sim::RequestShape shape;
    shape.function = c.function;
    shape.target = c.target;
    shape.cdb = {0x00, 0, 0, 0, 0, 0};
    sim::Request r(shape);
    const u32 accesses = static_cast<u32>(machine.card.port_accesses());
    EXPECT_EQ(machine.adapter().call_start_io(r), kTrue);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(ext->CurrentRequest, nullptr);
    EXPECT_EQ(notifications(), (std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete, NextRequest}));
    if (c.function != SRB_FUNCTION_EXECUTE_SCSI || c.target != 0) {
      EXPECT_EQ(machine.card.port_accesses(), accesses) << "the card is not touched";
    }
  }
  test::ExpectCleanRun(machine);
}

TEST_F(DispatchTest, ASecondCommandWhileOneIsInProgressIsReturnedBusyWithoutNextRequest) {
  auto running = sim::Request::scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, 2048);
  test::StartedRequest(*ext, running->srb());
  auto second = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(machine.adapter().call_start_io(*second), kFalse);
  EXPECT_EQ(second->status(), SRB_STATUS_BUSY);
  EXPECT_EQ(notifications(), std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete});
  EXPECT_EQ(ext->CurrentRequest, running->srb());
  EXPECT_EQ(ext->InterruptExpected, 1);
  EXPECT_EQ(ext->WordsLeft, 1024u);
}

TEST_F(DispatchTest, ADiskThatDoesNotComeBackFromResetFailsTheResetRequestWithALogEntry) {
  test::SetDevice(*ext, true, false);
  device->set_status(0xD0);  // neither 0x50 nor 0x00: the channel reset never ends
  auto reset = sim::Request::function(SRB_FUNCTION_RESET_BUS);
  EXPECT_EQ(machine.adapter().call_start_io(*reset), kTrue);
  EXPECT_EQ(reset->status(), SRB_STATUS_ERROR);
  ASSERT_EQ(machine.port_driver.log_error_calls.size(), 1u);
  const sim::LogErrorCall& log = machine.port_driver.log_error_calls[0];
  EXPECT_EQ(log.srb, nullptr);
  EXPECT_EQ(log.path + log.target + log.lun, 0);
  EXPECT_EQ(log.error_code, SP_INTERNAL_ADAPTER_ERROR);
  EXPECT_EQ(log.unique_id, 0x500u);
  EXPECT_EQ(notifications(), (std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete, NextRequest}));
}

}  // namespace

// ---- With a CD-ROM drive behind the card ----

namespace cd {

using test::Bytes;
using test::CdRig;
using test::CdRigConfig;

std::vector<SCSI_NOTIFICATION_TYPE> Types(const std::vector<sim::NotificationCall>& calls) {
  std::vector<SCSI_NOTIFICATION_TYPE> types;
  for (const auto& n : calls) types.push_back(n.type);
  return types;
}

TEST(DispatchCd, AbortWhileACommandRunsCompletesBothAndResetsTheDrive) {
  for (u8 function : {SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_BUS}) {
    SCOPED_TRACE(function == SRB_FUNCTION_ABORT_COMMAND ? "abort" : "bus reset");
    CdRig rig;
    ASSERT_TRUE(rig.found());
    auto read = sim::Request::scsi(test::Read10(0, 32), sim::DataDirection::In, 65536);
    ASSERT_EQ(rig.machine.adapter().call_start_io(*read), kTrue);
    ASSERT_EQ(rig.ext().CurrentRequest, read->srb());
    rig.port().notifications.clear();

    auto abort = sim::Request::function(function);
    ASSERT_EQ(rig.machine.adapter().call_start_io(*abort), kTrue);
    EXPECT_EQ(abort->status(), SRB_STATUS_SUCCESS);
    ASSERT_EQ(rig.port().complete_request_calls.size(), 1u);
    EXPECT_EQ(rig.port().complete_request_calls[0].status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(rig.port().complete_request_calls[0].requests_completed, 1u) << "the read, not the abort itself";
    EXPECT_EQ(read->status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(Types(rig.port().notifications),
              (std::vector<SCSI_NOTIFICATION_TYPE>{NextRequest, RequestComplete, NextRequest}));
    EXPECT_EQ(rig.port().notifications[1].srb, abort->srb());
    EXPECT_EQ(rig.ext().CurrentRequest, nullptr);
    EXPECT_EQ(rig.ext().InterruptExpected, 0);
    EXPECT_EQ(rig.drive->last_command(), kCmdIdentifyPacket) << "reset, then identified again";

    auto after = rig.run(test::Read10(4, 2), sim::DataDirection::In, 4096);
    EXPECT_EQ(after->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(after->data_bytes(), rig.sectors(4, 2)));
  }
}

TEST(DispatchCd, ModeSenseFetchesTheCapacityFirst) {
  struct Case {
    const char* name;
    u32 block_size;
    bool capacity_fails;
    Bytes capacity;
  } const cases[] = {
      {"reported", 2048, false, {0, 0, 0, 63, 0x00, 0x00, 0x08, 0x00}},
      {"2048 replaced by the block size", 2352, false, {0, 0, 0, 63, 0x00, 0x00, 0x09, 0x30}},
      {"default when READ CAPACITY fails", 2048, true, {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}},
      {"default with the block size", 2352, true, {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x09, 0x30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdRig rig;  // 64 blocks: last LBA 63
    ASSERT_TRUE(rig.found());
    rig.ext().BlockSize[0] = c.block_size;
    if (c.capacity_fails) {
      sim::Fault f;
      f.kind = sim::FaultKind::Error;
      f.phase = sim::FaultPhase::Command;
      f.command = 0x25;
      f.error = 0x24;
      rig.drive->faults.add(f);
    }
    auto r = rig.run({0x1A, 0, 0x2A, 0, 64, 0}, sim::DataDirection::In, 64);
    EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(Bytes(rig.ext().CapacityData, rig.ext().CapacityData + 8), c.capacity));
  }
}

// The capacity read before a MODE SENSE(6) is the first command after a disc change or a power
// on: the unit attention it takes must reach the host, on the host's MODE SENSE(6) and then in
// the sense its REQUEST SENSE gets, and the next MODE SENSE(6) is served.
TEST(DispatchCd, AUnitAttentionTakenBeforeModeSenseReachesTheHost) {
  struct Case {
    const char* name;
    bool power_on;
    u8 asc;
  } const cases[] = {{"power on", true, 0x29}, {"a new disc", false, 0x28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdRigConfig config;
    config.unit_attention = c.power_on;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    if (!c.power_on) {
      rig.drive->insert_medium(sim::make_stamped_cd({sim::CdTrack{1, sim::CdTrackKind::Mode1, 0, 64}}));
      rig.port().run_for(sim::CdromConfig::default_timing().spin_up);
    }
    auto sense6 = rig.run({0x1A, 0, 0x2A, 0, 64, 0}, sim::DataDirection::In, 64);
    EXPECT_EQ(sense6->status(), SRB_STATUS_ERROR);
    EXPECT_EQ(sense6->scsi_status(), SCSISTAT_CHECK_CONDITION);
    auto sense = rig.run({0x03, 0, 0, 0, 18, 0}, sim::DataDirection::In, 18);
    ASSERT_EQ(sense->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(sense->data()[2] & 0x0F, 0x06) << "UNIT ATTENTION";
    EXPECT_EQ(sense->data()[12], c.asc);
    auto again = rig.run({0x1A, 0, 0x2A, 0, 64, 0}, sim::DataDirection::In, 64);
    EXPECT_EQ(again->status(), SRB_STATUS_SUCCESS);
  }
}

TEST(DispatchCd, ReadCdTakesTheHostsTransferLength) {
  struct Case {
    bool host_request;
    u32 host_length;
    u32 length;
  } const cases[] = {{true, 2048, 2048}, {true, 0, 4096}, {false, 0, 4096}};
  for (const Case& c : cases) {
    CdRig rig;
    ASSERT_TRUE(rig.found());
    sim::RequestShape shape;
    shape.cdb = {0xBE, 0, 0, 0, 0, 5, 0, 0, 1, 0x10, 0, 0};  // one sector, user data only
    shape.direction = sim::DataDirection::In;
    shape.data_length = 4096;
    shape.host_request = c.host_request;
    shape.host_transfer_length = c.host_length;
    sim::Request r(shape);
    ASSERT_TRUE(rig.run(r));
    EXPECT_EQ(r.srb()->DataTransferLength, c.length) << c.host_length;
    EXPECT_EQ(rig.drive->byte_count_limit(), c.length) << c.host_length;
    EXPECT_TRUE(test::SameBytes(Bytes(r.data(), r.data() + 2048), rig.sectors(5, 1)));
  }
}

}  // namespace cd
