// Request dispatch without a command reaching a device: functions the driver does not serve,
// targets that do not exist, a second command while one is in progress, an abort with nothing to
// abort, and a disk whose bus reset fails. Each with the notifications the port layer receives.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/device.h"
#include "sim/machine.h"
#include "sim/scripted_device.h"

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
    ext->DevicePresent[0] = c.device_present;
    ext->PacketDevice[0] = 0;
    sim::RequestSpec spec;
    spec.function = c.function;
    spec.target = c.target;
    spec.cdb = {0x00, 0, 0, 0, 0, 0};
    sim::Request r(spec);
    const u32 accesses = static_cast<u32>(machine.card.port_accesses());
    EXPECT_EQ(machine.adapter().call_start_io(r), kTrue);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(ext->CurrentRequest, nullptr);
    EXPECT_EQ(notifications(), (std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete, NextRequest}));
    if (c.function != SRB_FUNCTION_EXECUTE_SCSI || c.target != 0) {
      EXPECT_EQ(machine.card.port_accesses(), accesses) << "the card is not touched";
    }
  }
  EXPECT_TRUE(machine.port_driver.faults.empty()) << machine.port_driver.faults.front();
}

TEST_F(DispatchTest, ASecondCommandWhileOneIsInProgressIsReturnedBusyWithoutNextRequest) {
  auto running = sim::Request::scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, 2048);
  ext->CurrentRequest = running->srb();  // as if it had been started
  ext->InterruptExpected = 1;
  ext->WordsLeft = 1024;
  auto second = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(machine.adapter().call_start_io(*second), kFalse);
  EXPECT_EQ(second->status(), SRB_STATUS_BUSY);
  EXPECT_EQ(notifications(), std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete});
  EXPECT_EQ(ext->CurrentRequest, running->srb());
  EXPECT_EQ(ext->InterruptExpected, 1);
  EXPECT_EQ(ext->WordsLeft, 1024u);
}

TEST_F(DispatchTest, ADiskThatDoesNotComeBackFromResetFailsTheResetRequestWithALogEntry) {
  ext->DevicePresent[0] = 1;
  ext->PacketDevice[0] = 0;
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
