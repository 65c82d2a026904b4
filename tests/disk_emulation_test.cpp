// ATA disk emulation against a scripted device on the card: the replies built from the
// identification data byte for byte, the task-file values and their order, the ATA commands
// chosen for each SCSI command, and the write path's polling and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "driver/device/taskfile.h"
#include "sim/controllers/exca.h"
#include "sim/machine/machine.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"
#include "support/bytes.h"
#include "support/clean_run.h"

namespace {

using Bytes = std::vector<u8>;
using sim::DataDirection;

constexpr u16 kFixedConfig = 0x0040;
constexpr u16 kRemovableConfig = 0x0080;
constexpr u16 kLbaCapability = 0x0200;

// A write of the task file as the device saw it: register offset and value.
struct Reg {
  unsigned offset;
  u8 value;
  bool operator==(const Reg& o) const { return offset == o.offset && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Reg& r) {
  return os << "{" << r.offset << ", 0x" << std::hex << int(r.value) << std::dec << "}";
}

constexpr unsigned kSc = 2, kSn = 3, kCl = 4, kCh = 5, kDh = 6, kCmd = 7;

class DiskEmulation : public ::testing::Test {
 protected:
  DiskEmulation() {
    ext_.CommandBlock = machine_.card.command_block();
    ext_.ControlBlock = machine_.card.control_block();
    ext_.DevicePresent[0] = 1;
    SetGeometry(1000, 16, 63, false);
    SetIdentifyWord(&ext_, 0, 0, kFixedConfig);
    SetText(23, "1.23");
    SetText(27, "WRP TEST DISK MODEL NAME");
  }

  void SetGeometry(u16 cylinders, u16 heads, u16 sectors, bool lba) {
    SetIdentifyWord(&ext_, 0, 1, cylinders);
    SetIdentifyWord(&ext_, 0, 3, heads);
    SetIdentifyWord(&ext_, 0, 6, sectors);
    SetIdentifyWord(&ext_, 0, 49, lba ? kLbaCapability : 0);
  }
  void SetRemovable() { SetIdentifyWord(&ext_, 0, 0, kRemovableConfig); }
  // Identification text, two characters per word, the first in the high byte.
  void SetText(u32 word, const std::string& text) {
    for (u32 i = 0; i < text.size(); i += 2) {
      const u8 second = i + 1 < text.size() ? static_cast<u8>(text[i + 1]) : ' ';
      SetIdentifyWord(&ext_, 0, word + i / 2, static_cast<u16>(static_cast<u8>(text[i]) << 8 | second));
    }
  }

  // The fixture's extension is its own, not one the port layer handed out: a notification naming
  // it is recorded as one for an unknown extension. Every other fault counts.
  void TearDown() override {
    std::erase_if(machine_.port_driver.faults,
                  [](const std::string& f) { return f.find("with an unknown extension") != std::string::npos; });
    test::ExpectCleanRun(machine_);
  }

  sim::Request& Make(Bytes cdb, DataDirection direction = DataDirection::None, u32 length = 0, u8 lun = 0) {
    request_ = test::DriverRequest(cdb, direction, length, test::kSenseBytes, lun);
    return *request_;
  }
  // The caller has made the request current, as the dispatcher does.
  u8 Emulate() {
    ext_.CurrentRequest = request_->srb();
    return EmulateDiskCommand(&ext_, request_->srb());
  }
  static Bytes Cdb10(u8 op, u32 block, u16 blocks = 1) {
    return {op, 0, static_cast<u8>(block >> 24), static_cast<u8>(block >> 16), static_cast<u8>(block >> 8),
            static_cast<u8>(block), 0, static_cast<u8>(blocks >> 8), static_cast<u8>(blocks), 0};
  }

  // The last n register writes (task file and Device Control).
  std::vector<Reg> LastWrites(size_t n) const {
    std::vector<Reg> out;
    const auto& w = device_->writes;
    for (size_t i = w.size() > n ? w.size() - n : 0; i < w.size(); ++i) out.push_back({w[i].offset, w[i].value});
    return out;
  }

  sim::Machine machine_;
  sim::ScriptedDevice* device_ = machine_.insert(std::make_unique<sim::ScriptedDevice>(&machine_.platform.clock));
  std::unique_ptr<sim::Machine::Guard> guard_ = machine_.install();
  AdapterExtension ext_{};
  std::unique_ptr<sim::Request> request_;
};

// ---- Replies from the identification data --------------------------------------------------

TEST_F(DiskEmulation, RepliesAreBuiltFromTheIdentificationData) {
  Bytes inquiry(36, 0);
  inquiry[1] = 0x00;
  const std::string model = "WRP TEST DISK MODEL ";
  for (size_t i = 0; i < 20; ++i) inquiry[8 + i] = static_cast<u8>(model[i]);
  for (size_t i = 28; i < 32; ++i) inquiry[i] = ' ';
  inquiry[32] = '1', inquiry[33] = '.', inquiry[34] = '2', inquiry[35] = '3';

  Bytes modeSense(64, 0);
  modeSense[0] = 0x40;  // the allocation length
  modeSense[3] = 0x08;
  modeSense[5] = 0x0F, modeSense[6] = 0x61, modeSense[7] = 0x7F;  // 1000 * 16 * 63 - 1
  modeSense[10] = 0x02;
  modeSense[12] = 0x81, modeSense[13] = 0x06, modeSense[15] = 0x03, modeSense[19] = 0xFF;
  modeSense[20] = 0x83, modeSense[21] = 0x16, modeSense[23] = 0x10, modeSense[31] = 0x3F;
  modeSense[44] = 0x04, modeSense[45] = 0x12, modeSense[47] = 0x03, modeSense[48] = 0xE8, modeSense[49] = 0x10;

  struct Case {
    const char* name;
    Bytes cdb;
    u32 length;
    Bytes reply;
  } cases[] = {
      {"inquiry", {0x12, 0, 0, 0, 36, 0}, 36, inquiry},
      {"inquiry in 8 bytes", {0x12, 0, 0, 0, 8, 0}, 8, Bytes(inquiry.begin(), inquiry.begin() + 8)},
      {"inquiry in 40 bytes", {0x12, 0, 0, 0, 40, 0}, 40, [&] { Bytes b = inquiry; b.resize(40, 0); return b; }()},
      {"mode sense", {0x1A, 0, 0x3F, 0, 0x40, 0}, 64, modeSense},
      {"mode sense other page, short", {0x1A, 0, 0x01, 0, 0x40, 0}, 12,
       Bytes(modeSense.begin(), modeSense.begin() + 12)},
      {"read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {0x00, 0x0F, 0x61, 0x7F, 0x00, 0x00, 0x02, 0x00}},
      {"read capacity in 6 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, {0x00, 0x0F, 0x61, 0x7F, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Request& r = Make(c.cdb, DataDirection::In, c.length);
    r.fill_data(Bytes(c.length, 0xEE));
    EXPECT_EQ(Emulate(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(r.data_bytes(), c.reply));
    EXPECT_EQ(r.srb()->DataTransferLength, c.length);
    EXPECT_TRUE(device_->commands.empty());
  }
  SetRemovable();
  Make({0x12, 0, 0, 0, 36, 0}, DataDirection::In, 36);
  EXPECT_EQ(Emulate(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(request_->data_bytes()[1], 0x80);
}

TEST_F(DiskEmulation, InquiryForAnotherLunOrAnAbsentDiskTimesOut) {
  Make({0x12, 0, 0, 0, 36, 0}, DataDirection::In, 36, 1);
  EXPECT_EQ(Emulate(), SRB_STATUS_SELECTION_TIMEOUT);
  ext_.DevicePresent[0] = 0;
  Make({0x12, 0, 0, 0, 36, 0}, DataDirection::In, 36);
  EXPECT_EQ(Emulate(), SRB_STATUS_SELECTION_TIMEOUT);
}

// ---- Commands without data -----------------------------------------------------------------

TEST_F(DiskEmulation, EachCommandGetsItsAtaCommandOrAnAnswer) {
  struct Case {
    const char* name;
    bool removable;
    Bytes cdb;
    u8 result;
    Bytes commands;
    bool selects;  // Drive/Head written just before the command
  } cases[] = {
      {"tur fixed", false, {0x00, 0, 0, 0, 0, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"tur removable", true, {0x00, 0, 0, 0, 0, 0}, SRB_STATUS_PENDING, {0xDA}, false},
      {"format fixed", false, {0x04, 0, 0, 0, 0, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"format removable", true, {0x04, 0, 0, 0, 0, 0}, SRB_STATUS_PENDING, {0xC2}, true},
      {"start fixed", false, {0x1B, 0, 0, 0, 0x00, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"start removable", true, {0x1B, 0, 0, 0, 0x01, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"load removable", true, {0x1B, 0, 0, 0, 0x03, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"stop removable", true, {0x1B, 0, 0, 0, 0x00, 0}, SRB_STATUS_PENDING, {0xED}, true},
      {"eject removable", true, {0x1B, 0, 0, 0, 0x02, 0}, SRB_STATUS_PENDING, {0xED}, true},
      {"prevent fixed", false, {0x1E, 0, 0, 0, 0x01, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"prevent removable", true, {0x1E, 0, 0, 0, 0x01, 0}, SRB_STATUS_PENDING, {0xDE}, true},
      {"allow removable", true, {0x1E, 0, 0, 0, 0x00, 0}, SRB_STATUS_PENDING, {0xDF}, true},
      {"bit 1 only: allow", true, {0x1E, 0, 0, 0, 0x02, 0}, SRB_STATUS_PENDING, {0xDF}, true},
      {"request sense", false, {0x03, 0, 0, 0, 18, 0}, SRB_STATUS_SUCCESS, {}, false},
      {"rezero", true, {0x01, 0, 0, 0, 0, 0}, SRB_STATUS_BAD_FUNCTION, {}, false},
      {"read6", false, {0x08, 0, 0, 0, 1, 0}, SRB_STATUS_BAD_FUNCTION, {}, false},
      {"write6", false, {0x0A, 0, 0, 0, 1, 0}, SRB_STATUS_BAD_FUNCTION, {}, false},
      {"seek10", false, {0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_STATUS_BAD_FUNCTION, {}, false},
      {"mode select6", false, {0x15, 0x10, 0, 0, 12, 0}, SRB_STATUS_BAD_FUNCTION, {}, false},
      {"mode select10", true, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 12, 0}, SRB_STATUS_BAD_FUNCTION, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetIdentifyWord(&ext_, 0, 0, c.removable ? kRemovableConfig : kFixedConfig);
    device_->commands.clear();
    device_->writes.clear();
    ext_.InterruptExpected = 0;
    ext_.WordsLeft = 77;
    Make(c.cdb);
    EXPECT_EQ(Emulate(), c.result);
    EXPECT_EQ(device_->commands, c.commands);
    EXPECT_EQ(ext_.InterruptExpected, c.result == SRB_STATUS_PENDING ? 1 : 0);
    if (c.selects) {
      EXPECT_EQ(LastWrites(2), (std::vector<Reg>{{kDh, 0xA0}, {kCmd, c.commands[0]}}));
    }
    if (c.cdb[0] == 0x04) {
      EXPECT_EQ(ext_.WordsLeft, 0u);
    }
  }
}

// ---- Task-file programming -------------------------------------------------------------------

TEST_F(DiskEmulation, AddressesAreProgrammedInTheOrderOfTheirForm) {
  struct Case {
    const char* name;
    bool lba;
    u8 op;
    u32 block;
    u32 length;
    u8 multiple;
    std::vector<Reg> writes;
  } cases[] = {
      {"chs read", false, 0x28, 1000000, 512, 0,
       {{kSc, 1}, {kDh, 0xA1}, {kSn, 2}, {kCl, 0xE0}, {kCh, 0x03}, {kCmd, 0x20}}},
      {"chs read multiple 64k", false, 0x28, 0, 65536, 8,
       {{kSc, 128}, {kDh, 0xA0}, {kSn, 1}, {kCl, 0}, {kCh, 0}, {kCmd, 0xC4}}},
      {"lba read", true, 0x28, 1234567, 4096, 0,
       {{kSc, 8}, {kSn, 0x87}, {kCl, 0xD6}, {kCh, 0x12}, {kDh, 0xE0}, {kCmd, 0x20}}},
      {"lba top of 28 bits", true, 0x28, 0x0FFFFFFF, 1024, 4,
       {{kSc, 2}, {kSn, 0xFF}, {kCl, 0xFF}, {kCh, 0xFF}, {kDh, 0xEF}, {kCmd, 0xC4}}},
      {"chs verify", false, 0x2F, 1000000, 1024, 0,
       {{kSc, 2}, {kSn, 2}, {kCl, 0xE0}, {kCh, 0x03}, {kDh, 0xA1}, {kCmd, 0x40}}},
      {"lba verify of nothing", true, 0x2F, 1234567, 0, 0,
       {{kSc, 0}, {kSn, 0x87}, {kCl, 0xD6}, {kCh, 0x12}, {kDh, 0xE0}, {kCmd, 0x40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGeometry(1000, 16, 63, c.lba);
    ext_.MultipleBlockSectors[0] = c.multiple;
    device_->writes.clear();
    sim::Request& r = Make(Cdb10(c.op, c.block, static_cast<u16>(c.length / 512)),
                           c.op == 0x2F ? DataDirection::None : DataDirection::In, c.length);
    EXPECT_EQ(Emulate(), SRB_STATUS_PENDING);
    EXPECT_EQ(LastWrites(6), c.writes);
    EXPECT_EQ(ext_.InterruptExpected, 1);
    EXPECT_EQ(ext_.DataPointer, r.data());
    EXPECT_EQ(ext_.WordsLeft, c.length / 2);
  }
}

TEST_F(DiskEmulation, AddressesTheTaskFileCannotCarryAreRefusedBeforeAnyCommand) {
  struct Case {
    const char* name;
    u16 cylinders, heads, sectors;
    bool lba;
    u8 op;
    u32 block;
    // A geometry that gives no blocks at all is refused as a medium that cannot be used.
    u8 status = SRB_STATUS_INVALID_REQUEST;
  } cases[] = {
      {"lba 2^28", 1000, 16, 63, true, 0x28, 0x10000000},
      {"lba with top byte set", 1000, 16, 63, true, 0x2A, 0xF0000000},
      {"lba verify 2^28", 1000, 16, 63, true, 0x2F, 0x10000000},
      {"chs cylinder past 65535", 1000, 16, 63, false, 0x28, 65536u * 16 * 63},
      {"chs no sectors", 1000, 16, 0, false, 0x28, 0, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
      {"chs no heads", 1000, 0, 63, false, 0x2F, 0, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
      {"chs head past 15", 1000, 32, 63, false, 0x28, 16 * 63},
      {"chs sector past 255", 1000, 1, 300, false, 0x28, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGeometry(c.cylinders, c.heads, c.sectors, c.lba);
    device_->commands.clear();
    ext_.InterruptExpected = 0;
    Make(Cdb10(c.op, c.block), c.op == 0x2A ? DataDirection::Out : DataDirection::In, 512);
    EXPECT_EQ(Emulate(), c.status);
    EXPECT_TRUE(device_->commands.empty());
    EXPECT_EQ(ext_.InterruptExpected, 0);
  }
}

// A disk busy for the whole wait before a read or write answers BUSY and is left alone (the port
// layer retries and, for a disk that stays busy, resets the bus itself); one busy for the whole
// wait after it took a write command is reset, and the request ends as reset.
TEST_F(DiskEmulation, ABusyDiskAnswersBusyUnlessItHungInAWrite) {
  struct Case {
    const char* name;
    u8 op;
    bool busy_from_start;
    u8 status;
    Bytes commands;  // after the reset's INITIALIZE DEVICE PARAMETERS
    bool reset;
  } const cases[] = {
      {"read, busy before the command", 0x28, true, SRB_STATUS_BUSY, {}, false},
      {"write, busy before the command", 0x2A, true, SRB_STATUS_BUSY, {}, false},
      {"write, busy after taking the command", 0x2A, false, SRB_STATUS_BUS_RESET, {0x30, 0x91}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->commands.clear();
    device_->writes.clear();
    machine_.port_driver.notifications.clear();
    ext_.InterruptExpected = 0;
    device_->set_status(c.busy_from_start ? 0xD0 : 0x50);
    device_->on_command = [&](u8 command) {
      if (command == 0x30) device_->set_status(0xD0);
    };
    device_->on_device_control = [&](u8 value) {
      if (value == 0x0E) device_->set_status(0x50);
    };
    Make(Cdb10(c.op, 0), c.op == 0x2A ? DataDirection::Out : DataDirection::In, 512);
    EXPECT_EQ(Emulate(), c.status);
    EXPECT_EQ(device_->commands, c.commands);
    bool reset = false;
    for (const auto& w : device_->writes) reset |= w.offset == sim::kDeviceControlOffset && w.value == 0x0E;
    EXPECT_EQ(reset, c.reset) << "a software reset";
    EXPECT_EQ(machine_.port_driver.notifications_of(ResetDetected).size(), c.reset ? 1u : 0u);
    EXPECT_EQ(ext_.InterruptExpected, 0);
  }
}

// ---- The write path ----------------------------------------------------------------------------

std::vector<u16> Words(const Bytes& b, size_t count) {
  std::vector<u16> w;
  for (size_t i = 0; i < count; ++i) w.push_back(static_cast<u16>(b[2 * i] | b[2 * i + 1] << 8));
  return w;
}

Bytes Pattern(u32 n) {
  Bytes b(n);
  for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 7 + i / 256);
  return b;
}

TEST_F(DiskEmulation, WritesMoveTheFirstBlockOrAllBlocksInBurstMode) {
  struct Case {
    const char* name;
    u32 mode;
    u8 burst;
    u8 multiple;
    u32 length;
    u32 wordsWritten;
    u8 command;
  } cases[] = {
      {"pio16 single", kModePio16, 0, 0, 2048, 256, 0x30},
      {"pio32 single", kModePio32, 0, 0, 2048, 256, 0x30},
      {"pio16 multiple", kModePio16, 0, 4, 4096, 1024, 0xC5},
      {"multiple capped by the request", kModePio32, 0, 8, 1024, 512, 0xC5},
      {"pio16 burst", kModePio16, 1, 0, 2048, 1024, 0x30},
      {"pio32 burst multiple", kModePio32, 1, 2, 3072, 1536, 0xC5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.TransferMode = c.mode;
    ext_.BurstMode = c.burst;
    ext_.MultipleBlockSectors[0] = c.multiple;
    device_->data_out.clear();
    device_->commands.clear();
    device_->writes.clear();
    device_->set_status(0x58);  // ready and asking for data
    sim::Request& r = Make(Cdb10(0x2A, 100, static_cast<u16>(c.length / 512)), DataDirection::Out, c.length);
    const Bytes data = Pattern(c.length);
    r.fill_data(data);
    EXPECT_EQ(Emulate(), SRB_STATUS_PENDING);
    EXPECT_EQ(device_->commands, (Bytes{c.command}));
    EXPECT_EQ(device_->data_out, Words(data, c.wordsWritten));
    EXPECT_EQ(ext_.WordsLeft, c.length / 2 - c.wordsWritten);
    EXPECT_EQ(ext_.DataPointer, r.data() + 2 * c.wordsWritten);
    EXPECT_EQ(ext_.InterruptExpected, 1);
    std::vector<u8> deviceControl;
    for (const auto& w : device_->writes) {
      if (w.offset == sim::kDeviceControlOffset) deviceControl.push_back(w.value);
    }
    EXPECT_EQ(deviceControl, (c.burst ? Bytes{0x0A, 0x08} : Bytes{}));
    EXPECT_EQ(test::Listed(machine_.card.violations()), "");
  }
}

// A write whose device stops taking blocks ends as timed out within one bound for the whole
// call, however many blocks: a device slow on every block cannot hold the machine for a wait
// per block. A disk left in the middle of its command is reset.
TEST_F(DiskEmulation, WritesEndWhenTheDeviceStopsAnswering) {
  std::vector<u8> slow = {0x58, 0x58, 0x58};  // the command taken, DRQ for the first block
  for (int block = 0; block < 3; ++block) {
    slow.insert(slow.end(), 10000, 0xD0);  // 2 s of polls busy with each block
    slow.push_back(0x58);
  }
  slow.push_back(0x50);
  struct Case {
    const char* name;
    std::vector<u8> statuses;  // from the write command on; the last one stays
    u8 result;
    u32 wordsWritten;
    sim::Nanos most;  // virtual time the start may take
    bool reset;
  } cases[] = {
      // No DRQ for the first block: given up after 1000 reads.
      {"no first drq", {0x50}, SRB_STATUS_TIMEOUT, 0, 2 * sim::kSecond, false},
      // After the first block the device shows neither DRQ nor ERR: the burst loop gives up.
      {"no second drq", {0x58, 0x58, 0x58, 0x50}, SRB_STATUS_TIMEOUT, 256, 4 * sim::kSecond, true},
      {"stuck busy after first block", {0x58, 0x58, 0x58, 0xD0}, SRB_STATUS_TIMEOUT, 256, 4 * sim::kSecond, true},
      // Busy for 2 s before each block: the second block is written, the third not.
      {"slow on every block", slow, SRB_STATUS_TIMEOUT, 512, 4 * sim::kSecond, true},
      // ERR in the loop ends it; the interrupt completes the request with the error.
      {"error after first block", {0x58, 0x58, 0x58, 0x51}, SRB_STATUS_PENDING, 256, 2 * sim::kSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ext_.BurstMode = 1;
    device_->data_out.clear();
    device_->writes.clear();
    machine_.port_driver.notifications.clear();
    device_->set_status(0x50);
    device_->on_command = [&](u8 command) {
      if (command == 0x30) device_->script_status(c.statuses);
    };
    device_->on_device_control = [&](u8 value) {
      if (value == 0x0E) device_->set_status(0x50);  // a reset brings it back
    };
    Make(Cdb10(0x2A, 0, 4), DataDirection::Out, 2048).fill_data(Pattern(2048));
    const sim::Nanos before = machine_.platform.clock.now();
    EXPECT_EQ(Emulate(), c.result);
    EXPECT_EQ(device_->data_out.size(), c.wordsWritten);
    EXPECT_LT(machine_.platform.clock.now() - before, c.most);
    if (c.result == SRB_STATUS_TIMEOUT) {
      EXPECT_EQ(ext_.WordsLeft, 0u);
      EXPECT_EQ(ext_.InterruptExpected, 0);
      EXPECT_EQ(ext_.CurrentRequest, nullptr);
    }
    std::vector<u8> deviceControl;
    for (const auto& w : device_->writes)
      if (w.offset == sim::kDeviceControlOffset) deviceControl.push_back(w.value);
    if (c.reset) {
      EXPECT_EQ(deviceControl, (Bytes{0x0A, 0x08, 0x0E, 0x08})) << "interrupts back on, then a software reset";
      EXPECT_EQ(machine_.port_driver.notifications_of(ResetDetected).size(), 1u);
    } else if (c.wordsWritten != 0) {
      EXPECT_EQ(LastWrites(1), (std::vector<Reg>{{sim::kDeviceControlOffset, 0x08}}));
    }
  }
}

// A scripted device that notes the controller socket's timing whenever a data word arrives.
class TimingWitness : public sim::ScriptedDevice {
 public:
  TimingWitness(sim::Clock* clock, const sim::Pcic82365& pcic) : ScriptedDevice(clock), pcic_(pcic) {}
  void write_data(std::uint16_t value) override {
    timings.push_back(pcic_.socket(1).timing(0));
    ScriptedDevice::write_data(value);
  }
  std::vector<std::uint32_t> timings;

 private:
  const sim::Pcic82365& pcic_;
};

TEST_F(DiskEmulation, MemoryWindowWritesRunWithTheOriginalSocketTiming) {
  sim::PcicConfig config;
  config.cirrus = true;
  sim::Pcic82365 pcic(config);
  pcic.attach(machine_.platform.io);
  auto* witness = machine_.insert(std::make_unique<TimingWitness>(&machine_.platform.clock, pcic));
  witness->set_status(0x58);
  ext_.TransferMode = kModeMmio;
  ext_.Controller = {config.index_port, 0, kControllerPortMapped};
  ext_.CardSocket = 1;
  ext_.OriginalTiming = 0x030201;
  ext_.NormalCommandTiming = 0x0C0B0A;
  ext_.BurstMode = 1;
  for (u32 checkFlags : {kCheckCirrusTiming, 0u}) {
    SCOPED_TRACE(checkFlags);
    ext_.CheckFlags = checkFlags;
    witness->timings.clear();
    witness->data_out.clear();
    pcic.socket(1).write(sim::exca::kCirrusTiming0, 0x44);
    pcic.socket(1).write(sim::exca::kCirrusTiming0 + 1, 0x44);
    pcic.socket(1).write(sim::exca::kCirrusTiming0 + 2, 0x44);
    Make(Cdb10(0x2A, 0, 2), DataDirection::Out, 1024).fill_data(Pattern(1024));
    EXPECT_EQ(Emulate(), SRB_STATUS_PENDING);
    // 16-bit port writes in memory-window mode, all blocks in burst mode.
    EXPECT_EQ(witness->data_out, Words(Pattern(1024), 512));
    const u32 during = checkFlags ? 0x030201 : 0x444444;
    EXPECT_EQ(witness->timings, std::vector<std::uint32_t>(512, during));
    EXPECT_EQ(pcic.socket(1).timing(0), checkFlags ? 0x0C0B0Au : 0x444444u);
  }
  EXPECT_EQ(test::Listed(machine_.card.violations()), "");
}

// ---- Removable disks -------------------------------------------------------------------------

// GET MEDIA STATUS ending with ERR leaves its interrupt pending (Status unread), and the
// interrupt completes the request with the device's error: the medium is missing, changed or
// wanted out. Write protection alone stops only a write: a read or READ CAPACITY acknowledges
// the interrupt and goes ahead.
TEST_F(DiskEmulation, MediaStatusErrorsStopTheCommandUnlessOnlyWriteProtected) {
  struct Case {
    const char* name;
    u8 error;  // GET MEDIA STATUS's Error register
    u8 op;
    u8 result;
    Bytes commands;
    bool interruptLeft;  // the media status interrupt still pending
  } const cases[] = {
      {"no medium, tur", 0x02, 0x00, SRB_STATUS_PENDING, {0xDA}, true},
      {"no medium, read", 0x02, 0x28, SRB_STATUS_PENDING, {0xDA}, true},
      {"no medium, write", 0x02, 0x2A, SRB_STATUS_PENDING, {0xDA}, true},
      {"no medium, read capacity", 0x02, 0x25, SRB_STATUS_PENDING, {0xDA}, true},
      {"protected, tur", 0x40, 0x00, SRB_STATUS_PENDING, {0xDA}, true},
      {"protected, read", 0x40, 0x28, SRB_STATUS_PENDING, {0xDA, 0x20}, false},
      {"protected, read capacity", 0x40, 0x25, SRB_STATUS_SUCCESS, {0xDA, 0xEC}, false},
      {"protected, write", 0x40, 0x2A, SRB_STATUS_PENDING, {0xDA}, true},
      {"protected, write and verify", 0x40, 0x2E, SRB_STATUS_PENDING, {0xDA}, true},
      {"protected and no medium, read", 0x42, 0x28, SRB_STATUS_PENDING, {0xDA}, true},
      {"protected and changed, read capacity", 0x60, 0x25, SRB_STATUS_PENDING, {0xDA}, true},
  };
  SetRemovable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->set_status(0x50);
    device_->on_command = [&](u8 command) {
      if (command == 0xDA) {
        device_->registers[kRegError] = c.error;
        device_->set_status(0x51);
        device_->raise_intrq();
      } else {
        device_->set_status(0x50);
      }
    };
    device_->commands.clear();
    ext_.InterruptExpected = 0;
    const DataDirection direction = c.op == 0x2A || c.op == 0x2E ? DataDirection::Out
                                    : c.op == 0x00               ? DataDirection::None
                                                                 : DataDirection::In;
    const Bytes cdb = c.op == 0x00 ? Bytes{0x00, 0, 0, 0, 0, 0} : Cdb10(c.op, 0);
    Make(cdb, direction, c.op == 0x00 ? 0 : 512);
    EXPECT_EQ(Emulate(), c.result);
    EXPECT_EQ(device_->commands, c.commands);
    EXPECT_EQ(ext_.InterruptExpected, c.result == SRB_STATUS_PENDING ? 1 : 0);
    EXPECT_EQ(device_->intrq(), c.interruptLeft);
  }
}

// The interrupt left pending by a failed GET MEDIA STATUS ends a command that never reached the
// disk: whatever the status shows by then (a disk that dropped its error, or offers data), the
// read, write or READ CAPACITY must not come back as a success with nothing moved.
TEST_F(DiskEmulation, AMediaStatusErrorNeverEndsTheCommandAsASuccess) {
  SetRemovable();
  for (const u8 op : {u8{0x28}, u8{0x2A}, u8{0x25}}) {
    for (const u8 later : {u8{0x50}, u8{0x58}}) {
      SCOPED_TRACE(testing::Message() << "op 0x" << std::hex << int(op) << ", status 0x" << int(later));
      device_->set_status(0x50);
      device_->on_command = [&](u8 command) {
        if (command != 0xDA) return;
        device_->registers[kRegError] = 0x02;  // no medium
        device_->set_status(0x51);
        device_->raise_intrq();
      };
      const DataDirection direction = op == 0x2A ? DataDirection::Out : DataDirection::In;
      sim::Request& r = Make(Cdb10(op, 0), direction, op == 0x25 ? 8 : 512);
      ASSERT_EQ(Emulate(), SRB_STATUS_PENDING);
      device_->set_status(later);
      if (later & 0x08) device_->data_in.assign(256, 0x1234);
      EXPECT_TRUE(CardInterrupt(&ext_));
      // Data still offered keeps the request for the port layer's time-out to end.
      if (!(later & 0x08)) {
        EXPECT_EQ(ext_.CurrentRequest, nullptr);
      }
      EXPECT_NE(r.srb()->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
      EXPECT_EQ(device_->commands, Bytes{0xDA}) << "nothing but the media status reached the disk";
      device_->commands.clear();
      device_->data_in.clear();
      ext_.CurrentRequest = nullptr;
      ext_.DataOverrun = 0;  // as the dispatcher starts each request
    }
  }
}

TEST_F(DiskEmulation, ReadCapacityOnARemovableDiskTakesTheDrivesOwnGeometry) {
  SetRemovable();
  // The drive's own identification: 500 cylinders, 8 heads, 32 sectors, 128000 sectors.
  std::vector<u16> identify(256, 0);
  identify[0] = kRemovableConfig;
  identify[1] = 500;
  identify[3] = 8;
  identify[6] = 32;
  identify[57] = 0xF400;
  identify[58] = 0x0001;
  device_->on_command = [&](u8 command) {
    if (command == 0xEC) device_->data_in.assign(identify.begin(), identify.end());
  };
  sim::Request& r = Make({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, 8);
  EXPECT_EQ(Emulate(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(device_->commands, (Bytes{0xDA, 0xEC}));
  EXPECT_TRUE(test::SameBytes(r.data_bytes(), (Bytes{0x00, 0x01, 0xF3, 0xFF, 0x00, 0x00, 0x02, 0x00})));
  EXPECT_EQ(IdentifyWord(&ext_, 0, 3), 8);
  EXPECT_EQ(test::Listed(machine_.card.violations()), "");

  // The next CHS request is addressed with it: block 1000 = cylinder 3, head 7, sector 9.
  device_->writes.clear();
  Make(Cdb10(0x28, 1000), DataDirection::In, 512);
  EXPECT_EQ(Emulate(), SRB_STATUS_PENDING);
  EXPECT_EQ(LastWrites(6), (std::vector<Reg>{{kSc, 1}, {kDh, 0xA7}, {kSn, 9}, {kCl, 3}, {kCh, 0}, {kCmd, 0x20}}));
}

TEST_F(DiskEmulation, ReadCapacityWithoutIdentifyDataKeepsTheGeometryValue) {
  SetRemovable();
  sim::Request& r = Make({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, 8);
  EXPECT_EQ(Emulate(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(test::SameBytes(r.data_bytes(), (Bytes{0x00, 0x0F, 0x61, 0x7F, 0x00, 0x00, 0x02, 0x00})));
  EXPECT_EQ(IdentifyWord(&ext_, 0, 1), 1000);
}

// ---- The presence check ------------------------------------------------------------------------

TEST_F(DiskEmulation, ACardThatDoesNotAnswerIsNoDevice) {
  struct Case {
    const char* name;
    bool floating, ignoreWrites, refuseRevival;
    std::vector<u8> statuses;  // Alternate Status: first look, busy wait, after the select, revival
    u8 result;
  } cases[] = {
      {"floating bus", true, false, false, {0x50}, SRB_STATUS_NO_DEVICE},
      {"drive/head does not hold, revived", false, true, false, {0x50}, SRB_STATUS_SUCCESS},
      {"drive/head does not hold, revival refused", false, true, true, {0x50}, SRB_STATUS_NO_DEVICE},
      {"dead after the select, revived", false, false, false, {0x50, 0x50, 0x00, 0x50}, SRB_STATUS_SUCCESS},
      {"dead after the select, revival refused", false, false, true, {0x50, 0x50, 0x00}, SRB_STATUS_NO_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->floating = c.floating;
    device_->ignore_register_writes = c.ignoreWrites;
    device_->script_status(c.statuses);
    device_->writes.clear();
    machine_.card.config.refuse_revival = c.refuseRevival;
    device_->registers[kDh] = 0x10;
    machine_.card.clear_card_control_log();
    Make({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(Emulate(), c.result);
    const Bytes cardControl = machine_.card.card_control_bytes();
    EXPECT_EQ(cardControl.empty() ? 0 : cardControl[0], 0x30);  // one revival attempt
    if (!c.floating) {
      // Drive/Head is written back with 0xA0 OR'ed in, and the device selected after that.
      ASSERT_GE(device_->writes.size(), 1u);
      EXPECT_EQ((Reg{device_->writes[0].offset, device_->writes[0].value}), (Reg{kDh, 0xB0}));
    }
    if (c.result == SRB_STATUS_SUCCESS) {
      EXPECT_EQ(LastWrites(1), (std::vector<Reg>{{kDh, 0xA0}}));
    }
  }
}

}  // namespace
