// Identification at the task-file level, against a scripted device: the recovery before IDENTIFY
// DEVICE, the passes and the one retry, the signature and error exits, the data bracket and the
// flags and model prefixes a packet device's identification block sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "driver/device/taskfile.h"
#include "sim/machine.h"
#include "sim/scripted_device.h"
#include "support/clean_run.h"

namespace {

constexpr u8 kIdentify = 0xEC, kIdentifyPacket = 0xA1, kDeviceReset = 0x08;

// A 256-word identification block with word 0 and the model text (two characters a word, the
// first in the high byte, padded with blanks).
std::vector<u16> IdentifyWords(u16 word0, const std::string& model = "") {
  std::vector<u16> w(256, 0);
  w[0] = word0;
  std::string text = model;
  text.resize(40, ' ');
  for (unsigned i = 0; i < 20; ++i) w[27 + i] = static_cast<u16>((u8(text[2 * i]) << 8) | u8(text[2 * i + 1]));
  for (unsigned i = 59; i < 256; ++i) w[i] = static_cast<u16>(0xA500 + i);  // beyond what is kept
  return w;
}

class ScriptedDetect : public testing::Test {
 protected:
  sim::Machine machine;
  sim::ScriptedDevice* device = machine.insert(std::make_unique<sim::ScriptedDevice>(&machine.platform.clock));
  std::unique_ptr<sim::Machine::Guard> guard = machine.install();
  AdapterExtension ext{};
  // What the device does per command: offer identification data on the n-th IDENTIFY (1-based;
  // 0 never), the status it shows then, and what DEVICE RESET leaves.
  std::vector<u16> identify = IdentifyWords(0x0040);
  unsigned answerOnIdentify = 1;
  u8 statusWithData = 0x50;
  bool signatureAfterReset = false;
  unsigned identifies = 0;

  void SetUp() override {
    ext.CommandBlock = machine.card.command_block();
    ext.ControlBlock = machine.card.control_block();
    ForcedGeometry = 0;
    ASSERT_TRUE(PowerUpCard(&ext));
    device->on_command = [this](u8 command) {
      if (command == kDeviceReset) {
        device->set_status(0x50);
        if (signatureAfterReset) device->registers[4] = 0x14, device->registers[5] = 0xEB;
      }
      if ((command == kIdentify || command == kIdentifyPacket) && ++identifies == answerOnIdentify) {
        device->data_in.assign(identify.begin(), identify.end());
        device->set_status(statusWithData);
      }
    };
    device->writes.clear();
    device->commands.clear();
    machine.card.clear_card_control_log();
  }
  void TearDown() override { test::ExpectCleanRun(machine); }

  void ShowSignature() { device->registers[4] = 0x14, device->registers[5] = 0xEB; }
};

struct RecoveryCase {
  const char* name;
  u8 statusBefore;        // Status when IDENTIFY DEVICE is about to be sent
  bool holdsSelection;    // Drive/Head keeps what is written
  bool signatureAfterReset;
  u8 statusAfterReset;  // Alternate Status once the recovery's resets are done
  std::vector<u8> commands;
  bool result;
};
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class IdentifyRecovery : public ScriptedDetect, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(IdentifyRecovery, RunsOnlyWhenTheDeviceIsNotReadyAndGivesUpOnBadSigns) {
  const RecoveryCase& c = GetParam();
  device->set_status(c.statusBefore);
  device->ignore_register_writes = !c.holdsSelection;
  if (!c.holdsSelection) device->registers[6] = 0x00;
  signatureAfterReset = c.signatureAfterReset;
  const auto respond = device->on_command;
  device->on_command = [this, respond, &c](u8 command) {
    respond(command);
    if (command == kDeviceReset) device->set_status(c.statusAfterReset);
  };
  EXPECT_EQ(ReadIdentify(&ext, 0, kIdentify), c.result);
  EXPECT_EQ(device->commands, c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyRecovery,
    testing::Values(RecoveryCase{"ready", 0x50, true, false, 0x50, {kIdentify}, true},
                    RecoveryCase{"ready_with_error", 0x51, true, false, 0x50, {kIdentify}, true},
                    RecoveryCase{"ready_with_index", 0x52, true, false, 0x50, {kIdentify}, true},
                    RecoveryCase{"data_request", 0x58, true, false, 0x50, {kDeviceReset, kIdentify}, true},
                    RecoveryCase{"not_ready", 0x00, true, false, 0x50, {kDeviceReset, kIdentify}, true},
                    RecoveryCase{"signature_after_reset", 0x00, true, true, 0x50, {kDeviceReset}, false},
                    RecoveryCase{"selection_not_held", 0x00, false, false, 0x50, {kDeviceReset}, false},
                    RecoveryCase{"never_ready", 0x00, true, false, 0x00, {kDeviceReset}, false},
                    // After the recovery the ready test keeps ERR: only IDX is ignored.
                    RecoveryCase{"error_after_recovery", 0x00, true, false, 0x51, {kDeviceReset}, false},
                    RecoveryCase{"index_after_recovery", 0x00, true, false, 0x52, {kDeviceReset, kIdentify}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedDetect, PacketIdentificationIsNeverPrecededByTheRecovery) {
  device->set_status(0x00);
  identify = IdentifyWords(0x8580);
  // IDENTIFY PACKET DEVICE goes out at once even though the device does not look ready.
  EXPECT_TRUE(ReadIdentify(&ext, 0, kIdentifyPacket));
  EXPECT_EQ(device->commands, std::vector<u8>{kIdentifyPacket});
}

TEST_F(ScriptedDetect, ReadsTheBlockInOneBracketKeepsWordsUpTo58AndDropsExtraData) {
  std::vector<u16> offered = identify;
  offered.insert(offered.end(), {0x1111, 0x2222, 0x3333});  // the device offers more than a block
  identify = offered;
  ASSERT_TRUE(ReadIdentify(&ext, 0, kIdentify));
  EXPECT_TRUE(device->data_in.empty());
  for (unsigned i = 0; i < 256; ++i) {
    ASSERT_EQ(ext.IdentifyBuffer[2 * i] | (ext.IdentifyBuffer[2 * i + 1] << 8), offered[i]) << "word " << i;
  }
  for (unsigned i = 0; i < 59; ++i) ASSERT_EQ(IdentifyWord(&ext, 0, i), offered[i]) << "word " << i;
  // The byte count limit of 512 is written before the command.
  std::vector<sim::RegisterWrite> beforeCommand;
  for (const auto& w : device->writes)
    if (w.offset == 4 || w.offset == 5) beforeCommand.push_back(w);
  ASSERT_EQ(beforeCommand.size(), 2u);
  EXPECT_EQ(beforeCommand[0].offset, 5u);
  EXPECT_EQ(beforeCommand[0].value, 0x02);
  EXPECT_EQ(beforeCommand[1].value, 0x00);
  EXPECT_EQ(machine.card.card_control_bytes(), (std::vector<u8>{0x10, 0x50, 0x40, 0x51}));
}

struct PassCase {
  const char* name;
  u8 command;
  unsigned answerOn;  // 0: the device never offers the block
  bool result;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class IdentifyPasses : public ScriptedDetect, public testing::WithParamInterface<PassCase> {};

TEST_P(IdentifyPasses, FourPassesThenOneRetryAfterAReset) {
  const PassCase& c = GetParam();
  answerOnIdentify = c.answerOn;
  unsigned readsAtReset = 0, readsAtFirstCommand = 0, readsAtSecondCommand = 0;
  auto respond = device->on_command;
  device->on_command = [&](u8 command) {
    if (command == c.command && device->commands.size() == 1) readsAtFirstCommand = device->alt_status_reads;
    if (command == c.command && device->commands.size() == 3) readsAtSecondCommand = device->alt_status_reads;
    if (command == kDeviceReset) readsAtReset = device->alt_status_reads;
    respond(command);
  };
  EXPECT_EQ(ReadIdentify(&ext, 0, c.command), c.result);
  EXPECT_EQ(device->commands, (std::vector<u8>{c.command, kDeviceReset, c.command}));
  // Each pass: 1000 reads waiting for DRQ, then one read waiting for BSY to clear.
  EXPECT_EQ(readsAtReset - readsAtFirstCommand, 4u * 1001u);
  // Before the retry: the reset's own wait, one read of its own, the wait before the command.
  EXPECT_EQ(readsAtSecondCommand - readsAtReset, 3u);
  // The byte count limit (Cylinder High, then Low) goes out once; the retry does not write it.
  std::vector<unsigned> byteCount;
  for (const auto& w : device->writes)
    if (w.offset == 4 || w.offset == 5) byteCount.push_back(w.offset);
  EXPECT_EQ(byteCount, (std::vector<unsigned>{5, 4}));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentifyPasses,
                         testing::Values(PassCase{"packet_never", kIdentifyPacket, 0, false},
                                         PassCase{"packet_on_retry", kIdentifyPacket, 2, true},
                                         PassCase{"disk_never", kIdentify, 0, false},
                                         PassCase{"disk_on_retry", kIdentify, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
  const char* name;
  u8 command;
  u8 statusWithData;
  bool signatureWithCommand;
  bool result;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class IdentifyExits : public ScriptedDetect, public testing::WithParamInterface<ExitCase> {};

TEST_P(IdentifyExits, ErrorAndSignatureEndIdentification) {
  const ExitCase& c = GetParam();
  statusWithData = c.statusWithData;
  const auto respond = device->on_command;
  if (c.signatureWithCommand) {
    device->on_command = [&](u8 command) {
      respond(command);
      if (command == c.command) ShowSignature();
    };
  }
  ext.IdentifyData[0][0] = 0x77;
  EXPECT_EQ(ReadIdentify(&ext, 0, c.command), c.result);
  if (!c.result) {
    EXPECT_EQ(ext.IdentifyData[0][0], 0x77) << "nothing copied on failure";
  }
  EXPECT_EQ(device->commands, std::vector<u8>{c.command});
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentifyExits,
                         testing::Values(ExitCase{"disk_error_with_data", kIdentify, 0x51, false, false},
                                         ExitCase{"packet_error_with_data", kIdentifyPacket, 0x51, false, true},
                                         ExitCase{"disk_signature", kIdentify, 0x50, true, false},
                                         ExitCase{"packet_signature_with_data", kIdentifyPacket, 0x50, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedDetect, SignatureWithoutDataEndsIdentifyDeviceInTheFirstPass) {
  answerOnIdentify = 0;
  device->on_command = [this](u8 command) {
    if (command == kIdentify) ShowSignature(), device->set_status(0x51);
  };
  EXPECT_FALSE(ReadIdentify(&ext, 0, kIdentify));
  EXPECT_EQ(device->commands, std::vector<u8>{kIdentify});
  EXPECT_LE(device->alt_status_reads, 1001u);
}

TEST_F(ScriptedDetect, ATargetWithoutRoomInTheRecordIsRefusedUntouched) {
  EXPECT_FALSE(ReadIdentify(&ext, 1, kIdentifyPacket));
  EXPECT_FALSE(InitDiskGeometry(&ext, 1));
  ProbeMultipleBlock(&ext, 1);
  EXPECT_TRUE(device->writes.empty());
}

struct ConfigWordCase {
  u16 word0;
  u8 command;
  u8 cdbBefore;
  u8 cdbByInterrupt, sequential;
};

class ConfigWord : public ScriptedDetect, public testing::WithParamInterface<ConfigWordCase> {};

TEST_P(ConfigWord, SetsPacketFlagsAndNeverClearsThem) {
  const ConfigWordCase& c = GetParam();
  identify = IdentifyWords(c.word0);
  ext.CdbByInterrupt[0] = c.cdbBefore;
  ASSERT_TRUE(ReadIdentify(&ext, 0, c.command));
  EXPECT_EQ(ext.CdbByInterrupt[0], c.cdbByInterrupt);
  EXPECT_EQ(ext.SequentialDevice[0], c.sequential);
}

INSTANTIATE_TEST_SUITE_P(Words, ConfigWord,
                         testing::Values(ConfigWordCase{0x85A0, kIdentifyPacket, 0, 1, 0},
                                         ConfigWordCase{0x8180, kIdentifyPacket, 0, 0, 1},
                                         ConfigWordCase{0x8580, kIdentifyPacket, 1, 1, 0},
                                         ConfigWordCase{0x81A0, kIdentifyPacket, 0, 1, 1},
                                         ConfigWordCase{0x0FA0, kIdentifyPacket, 0, 1, 0},  // type 0x0F00
                                         ConfigWordCase{0x01A0, kIdentify, 0, 0, 0}));      // disks: no flags

struct ModelCase {
  const char* model;
  u8 pageInCdb, multiUnit;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << '"' << c.model << '"'; }

class ModelPrefix : public ScriptedDetect, public testing::WithParamInterface<ModelCase> {};

TEST_P(ModelPrefix, MatchesExactlyTheFirstThreeCharacters) {
  const ModelCase& c = GetParam();
  ShowSignature();
  signatureAfterReset = true;
  identify = IdentifyWords(0x8580, c.model);
  ext.PageInCdbDrive[0] = 1, ext.MultiUnitDrive[0] = 1;  // both are decided afresh
  ASSERT_TRUE(DetectDevice(&ext));
  EXPECT_EQ(device->commands, (std::vector<u8>{kDeviceReset, kIdentifyPacket})) << "no IDENTIFY DEVICE";
  EXPECT_EQ(ext.PageInCdbDrive[0], c.pageInCdb);
  EXPECT_EQ(ext.MultiUnitDrive[0], c.multiUnit);
  EXPECT_EQ(ext.DevicePresent[0], 1);
  EXPECT_EQ(ext.PacketDevice[0], 1);
  EXPECT_EQ(ext.ExtendTimeout[0], 1);
  EXPECT_EQ(ext.BlockSize[0], 2048u);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelPrefix,
                         testing::Values(ModelCase{"YGT", 1, 0}, ModelCase{"YGT-4000 CD-ROM", 1, 0},
                                         ModelCase{"RVQ", 1, 0}, ModelCase{"RVQX", 1, 0},
                                         ModelCase{"ygt", 0, 0}, ModelCase{"Rvq", 0, 0},
                                         ModelCase{"YG", 0, 0}, ModelCase{" YGT", 0, 0},
                                         ModelCase{"YXT", 0, 0}, ModelCase{"RVX", 0, 0},
                                         ModelCase{"QJ-", 0, 1}, ModelCase{"QJ-2 CHANGER", 0, 1},
                                         ModelCase{"QJ 2", 0, 0}, ModelCase{"qj-", 0, 0},
                                         ModelCase{"CD-ROM", 0, 0}));

struct InitParamsCase {
  const char* name;
  std::vector<u8> statuses;  // Alternate Status reads after the command
  bool result;
  unsigned reads;
};
void PrintTo(const InitParamsCase& c, std::ostream* os) { *os << c.name; }

class InitParams : public ScriptedDetect, public testing::WithParamInterface<InitParamsCase> {};

TEST_P(InitParams, PollsAlternateStatusForErrorOrTheReadyTest) {
  const InitParamsCase& c = GetParam();
  SetIdentifyWord(&ext, 0, 3, 0x1210);  // 16 heads (low byte only)
  SetIdentifyWord(&ext, 0, 6, 0x333F);  // 63 sectors
  device->on_command = [&](u8 command) {
    if (command == 0x91) device->script_status(c.statuses);
  };
  const unsigned readsBefore = device->alt_status_reads;
  const sim::Nanos stalledBefore = machine.port_driver.stalled;
  EXPECT_EQ(InitDiskGeometry(&ext, 0), c.result);
  EXPECT_EQ(device->alt_status_reads - readsBefore, c.reads);
  EXPECT_EQ(device->status_reads, 0u) << "Status itself is never read";
  if (c.reads < 65535) {
    EXPECT_EQ(machine.port_driver.stalled - stalledBefore, (c.reads - 1) * 20 * sim::kMicro) << "20 us between reads";
  }
  std::vector<std::pair<unsigned, u8>> writes;
  for (const auto& w : device->writes) writes.emplace_back(w.offset, w.value);
  EXPECT_EQ(writes, (std::vector<std::pair<unsigned, u8>>{{6, 0x0F}, {2, 0x3F}, {7, 0x91}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitParams,
    testing::Values(InitParamsCase{"ready", {0x50}, true, 1},
                    InitParamsCase{"ready_with_index", {0x52}, true, 1},
                    InitParamsCase{"busy_then_ready", {0x80, 0xD0, 0x58, 0x50}, true, 4},
                    InitParamsCase{"error", {0x80, 0x51}, false, 2},
                    InitParamsCase{"error_without_ready", {0x01}, false, 1},
                    InitParamsCase{"never_ready", {0x40}, false, 65535}),
    [](const auto& info) { return std::string(info.param.name); });

// A disk that shows ERR once identified is given the long reset pulse before its geometry.
TEST_F(ScriptedDetect, ADiskShowingAnErrorAfterIdentificationIsPulsedBeforeItsGeometry) {
  for (const bool errorAfterIdentify : {false, true}) {
    SCOPED_TRACE(errorAfterIdentify);
    identify[3] = 16, identify[6] = 63, identify[47] = 0;
    identifies = 0;
    ext.DevicePresent[0] = 0;
    device->writes.clear();
    device->on_command = [&](u8 command) {
      if (command == kIdentify && ++identifies == 1) {
        device->data_in.assign(identify.begin(), identify.end());
        // Reads: waiting for DRQ, Status, the wait before the data, the drain, then the check.
        device->script_status({0x50, 0x50, 0x50, 0x50, static_cast<u8>(errorAfterIdentify ? 0x51 : 0x50)});
      }
    };
    device->on_device_control = [&](u8 value) {
      if (value == 0x0E) device->set_status(0x50);  // the soft reset clears the error
    };
    ASSERT_TRUE(DetectDevice(&ext));
    EXPECT_EQ(ext.DevicePresent[0], 1);
    std::vector<std::pair<unsigned, u8>> afterIdentify;
    bool identified = false;
    for (const auto& w : device->writes) {
      const bool commandOrControl = w.offset == 7 || w.offset == sim::kDeviceControlOffset;
      if (identified && commandOrControl) afterIdentify.emplace_back(w.offset, w.value);
      if (w.offset == 7 && w.value == kIdentify) identified = true;
    }
    using Writes = std::vector<std::pair<unsigned, u8>>;
    const Writes pulsed{{sim::kDeviceControlOffset, 0x0E}, {sim::kDeviceControlOffset, 0x08}, {7, 0x91}};
    const Writes plain{{7, 0x91}};
    EXPECT_EQ(afterIdentify, errorAfterIdentify ? pulsed : plain);
  }
}

TEST_F(ScriptedDetect, NothingAnsweringMeansNoDeviceAfterAResetPulse) {
  device->floating = true;
  EXPECT_FALSE(DetectDevice(&ext));
  EXPECT_TRUE(device->commands.empty());
  std::vector<u8> control;
  for (const auto& w : device->writes)
    if (w.offset == sim::kDeviceControlOffset) control.push_back(w.value);
  EXPECT_EQ(control, (std::vector<u8>{0x0E, 0x08}));
  ASSERT_FALSE(device->writes.empty());
  EXPECT_EQ(device->writes.front().offset, 6u);
}

}  // namespace
