// ATA disk requests end to end: the driver loaded into the simulated PC, requests handed over
// by the port-driver model, an ATA disk model with a stamped image behind the card. Data is
// checked byte for byte against the image in every data path the options select.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/device/device.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "sim/machine/machine.h"
#include "support/adapter_record.h"
#include "support/bytes.h"
#include "support/clean_run.h"
#include "support/driver_under_test.h"

namespace {

using Bytes = std::vector<u8>;
using sim::DataDirection;

constexpr sim::Nanos kRequestTimeout = 60 * sim::kSecond;

class LoadedDisk {
 public:
  LoadedDisk(const std::string& options, sim::AtaDiskConfig disk) : machine_(Config(options)) {
    disk_ = machine_.insert(std::make_unique<sim::AtaDisk>(machine_.platform.clock, disk));
    guard_ = machine_.install();
    machine_.load_driver();
  }
  ~LoadedDisk() { ExpectCleanRun(); }
  LoadedDisk(const LoadedDisk&) = delete;
  LoadedDisk& operator=(const LoadedDisk&) = delete;

  bool Found() { return machine_.port_driver.adapter_count() == 1 && machine_.adapter().found(); }
  // The data path for the next requests; memory-window mode gets the card's window mapped as
  // discovery maps it when it finds one.
  void SetMode(u32 mode) { test::UseTransferMode(machine_, mode); }
  AdapterExtension& Ext() { return test::RecordOf(machine_); }
  sim::AtaDisk& Disk() { return *disk_; }
  sim::Machine& Machine() { return machine_; }

  // Hands the request to the port driver and runs the machine until it completes.
  std::unique_ptr<sim::Request> Run(Bytes cdb, DataDirection direction = DataDirection::None, u32 length = 0,
                                    const Bytes& data = {}) {
    auto request = sim::Request::scsi(std::move(cdb), direction, length);
    if (!data.empty()) request->fill_data(data);
    machine_.adapter().submit(*request);
    EXPECT_TRUE(machine_.port_driver.run_until_complete(*request, kRequestTimeout));
    return request;
  }

  Bytes ImageBlocks(u64 first, u32 count) {
    Bytes out(count * 512u);
    for (u32 i = 0; i < count; ++i) EXPECT_TRUE(disk_->image()->read(first + i, out.data() + i * 512));
    return out;
  }

  void ExpectCleanRun() { test::ExpectCleanRun(machine_); }

 private:
  static sim::MachineConfig Config(const std::string& options) {
    sim::MachineConfig config;
    config.adapters[0].options = options;
    config.record_accesses = false;
    return config;
  }

  sim::Machine machine_;
  sim::AtaDisk* disk_ = nullptr;
  std::unique_ptr<sim::Machine::Guard> guard_;
};

Bytes Cdb10(u8 op, u32 block, u16 blocks) {
  return {op, 0, static_cast<u8>(block >> 24), static_cast<u8>(block >> 16), static_cast<u8>(block >> 8),
          static_cast<u8>(block), 0, static_cast<u8>(blocks >> 8), static_cast<u8>(blocks), 0};
}

Bytes Pattern(u32 n, u8 seed) {
  Bytes b(n);
  for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 13 + seed + (i >> 9));
  return b;
}

Bytes Stamped(u64 first, u32 count) {
  Bytes out(count * 512u);
  for (u32 i = 0; i < count; ++i) sim::stamp_block(first + i, 512, out.data() + i * 512);
  return out;
}

// Every combination of the options that change the disk's data path, on a CHS-only disk and
// on an LBA disk.
TEST(DiskRequests, DataMovesByteForByteInEveryDataPath) {
  const u32 modes[] = {kModePio16, kModePio32, kModeMmio};
  for (unsigned combo = 0; combo < 48; ++combo) {
    const bool lba = combo & 1, nomult = combo & 2, burst = combo & 4, noint = combo & 8;
    const u32 mode = modes[combo >> 4];
    std::string options = mode == kModePio16 ? "pio16" : mode == kModePio32 ? "pio32" : "mmio";
    if (nomult) options += " nomult";
    if (burst) options += " burst";
    if (noint) options += " noint";
    SCOPED_TRACE(options + (lba ? " lba" : " chs"));

    sim::AtaDiskConfig config;
    config.lba = lba;
    LoadedDisk m(options, config);
    ASSERT_TRUE(m.Found());
    m.SetMode(mode);  // whatever the trials chose
    EXPECT_EQ(m.Ext().MultipleBlockSectors[0] != 0, !nomult);

    // Writes of 8 blocks and of a whole 64 KB transfer, then read back and verified.
    const u32 block = 1000000;  // cylinder 992, head 1, sector 2 in CHS
    const Bytes small = Pattern(8 * 512, static_cast<u8>(combo));
    const Bytes large = Pattern(65536, static_cast<u8>(combo + 1));
    for (u8 op : {u8{0x2A}, u8{0x2E}}) {
      const Bytes& data = op == 0x2A ? small : large;
      const u32 at = op == 0x2A ? block : block + 100;
      auto write = m.Run(Cdb10(op, at, static_cast<u16>(data.size() / 512)), DataDirection::Out,
                         static_cast<u32>(data.size()), data);
      EXPECT_EQ(write->status(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(m.ImageBlocks(at, static_cast<u32>(data.size() / 512)), data);
    }
    auto read = m.Run(Cdb10(0x28, block, 8), DataDirection::In, 8 * 512);
    EXPECT_EQ(read->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(read->data_bytes(), small));
    auto readLarge = m.Run(Cdb10(0x28, block + 100, 128), DataDirection::In, 65536);
    EXPECT_EQ(readLarge->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(readLarge->data_bytes(), large));
    // Blocks nobody wrote carry their own address.
    auto untouched = m.Run(Cdb10(0x28, 1234567 % 1008000, 3), DataDirection::In, 3 * 512);
    EXPECT_EQ(untouched->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(untouched->data_bytes(), Stamped(1234567 % 1008000, 3)));

    auto verify = m.Run(Cdb10(0x2F, block, 8), DataDirection::None, 8 * 512);
    EXPECT_EQ(verify->status(), SRB_STATUS_SUCCESS);
    m.ExpectCleanRun();
  }
}

// What a removable disk answers for each state of its medium. A write-protected medium is read
// as any other; only what would change it is refused, and the medium is left as it was.
TEST(DiskRequests, ARemovableDiskAnswersByTheStateOfItsMedium) {
  enum class Medium { Missing, Protected, ProtectedJustInserted };
  constexpr u8 kAutosense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
  const u32 last = 1000 * 16 * 63 - 1;
  const Bytes capacity = {static_cast<u8>(last >> 24), static_cast<u8>(last >> 16), static_cast<u8>(last >> 8),
                          static_cast<u8>(last), 0, 0, 2, 0};
  const Bytes tur = {0x00, 0, 0, 0, 0, 0}, format = {0x04, 0x00, 0, 0, 0, 0}, readCapacity = Cdb10(0x25, 0, 0);
  struct Case {
    const char* name;
    Medium medium;
    Bytes cdb;
    u8 status;
    Bytes sense;  // key, ASC, ASCQ; empty: none wanted
    Bytes data;   // what a read returns
  } const cases[] = {
      {"missing: tur", Medium::Missing, tur, kAutosense, {0x02, 0x3A, 0x00}, {}},
      {"missing: read", Medium::Missing, Cdb10(0x28, 0, 1), kAutosense, {0x02, 0x3A, 0x00}, {}},
      {"missing: write", Medium::Missing, Cdb10(0x2A, 0, 1), kAutosense, {0x02, 0x3A, 0x00}, {}},
      {"missing: read capacity", Medium::Missing, readCapacity, kAutosense, {0x02, 0x3A, 0x00}, {}},
      {"protected: tur", Medium::Protected, tur, kAutosense, {0x07, 0x00, 0x00}, {}},
      {"protected: read capacity", Medium::Protected, readCapacity, SRB_STATUS_SUCCESS, {}, capacity},
      {"protected: read", Medium::Protected, Cdb10(0x28, 5000, 2), SRB_STATUS_SUCCESS, {}, Stamped(5000, 2)},
      {"protected: verify", Medium::Protected, Cdb10(0x2F, 5000, 2), SRB_STATUS_SUCCESS, {}, {}},
      {"protected: write", Medium::Protected, Cdb10(0x2A, 5000, 1), kAutosense, {0x07, 0x27, 0x00}, {}},
      {"protected: write and verify", Medium::Protected, Cdb10(0x2E, 5000, 1), kAutosense, {0x07, 0x27, 0x00}, {}},
      {"protected: format", Medium::Protected, format, kAutosense, {0x07, 0x27, 0x00}, {}},
      {"protected, just inserted: read", Medium::ProtectedJustInserted, Cdb10(0x28, 0, 1), kAutosense,
       {0x02, 0x28, 0x00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AtaDiskConfig config;
    config.removable = true;
    LoadedDisk m("pio16", config);
    ASSERT_TRUE(m.Found());
    if (c.medium == Medium::Missing) m.Disk().eject_medium();
    if (c.medium != Medium::Missing) m.Disk().set_write_protected(true);
    if (c.medium == Medium::ProtectedJustInserted) {
      m.Disk().insert_medium(std::make_shared<sim::StampedImage>(1000 * 16 * 63, 512));
    }
    const u8 op = c.cdb[0];
    const bool out = op == 0x2A || op == 0x2E;
    const bool in = op == 0x28 || op == 0x25;
    const u32 length = op == 0x25 ? 8 : c.cdb.size() == 10 ? 512u * c.cdb[8] : 0;
    const Bytes before = c.medium == Medium::Missing ? Bytes{} : m.ImageBlocks(5000, 1);
    auto r = m.Run(c.cdb, out ? DataDirection::Out : in ? DataDirection::In : DataDirection::None, length,
                   out ? Pattern(length, 1) : Bytes{});
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(r->scsi_status(), c.sense.empty() ? SCSISTAT_GOOD : SCSISTAT_CHECK_CONDITION);
    if (!c.sense.empty()) {
      const Bytes sense = r->sense_bytes();
      EXPECT_TRUE(test::SameBytes((Bytes{static_cast<u8>(sense[2] & 0x0F), sense[12], sense[13]}), c.sense));
    }
    if (!c.data.empty()) {
      EXPECT_TRUE(test::SameBytes(r->data_bytes(), c.data));
    }
    if (c.medium != Medium::Missing) {
      EXPECT_EQ(m.ImageBlocks(5000, 1), before);
    }
    if (c.medium == Medium::ProtectedJustInserted) {  // the change reported, the medium is read
      auto again = m.Run(c.cdb, DataDirection::In, length);
      EXPECT_EQ(again->status(), SRB_STATUS_SUCCESS);
      EXPECT_TRUE(test::SameBytes(again->data_bytes(), Stamped(0, 1)));
    }
  }
}

TEST(DiskRequests, ReadCapacityOnARemovableDiskTakesTheDrivesFreshIdentification) {
  // A drive reporting 7 heads and 54 sectors: detection takes it as remapped and addresses it
  // as 16 / 63. READ CAPACITY identifies it afresh, and from then on its own geometry is used.
  sim::AtaDiskConfig config;
  config.removable = true;
  config.lba = false;
  config.cylinders = 1000;
  config.heads = 7;
  config.sectors = 54;
  LoadedDisk m("pio16", config);
  ASSERT_TRUE(m.Found());
  ASSERT_EQ(IdentifyWord(&m.Ext(), 0, 3), 16);

  auto capacity = m.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, 8);
  EXPECT_EQ(capacity->status(), SRB_STATUS_SUCCESS);
  const u32 last = 1000 * 7 * 54 - 1;
  EXPECT_EQ(capacity->data_bytes(), (Bytes{static_cast<u8>(last >> 24), static_cast<u8>(last >> 16),
                                           static_cast<u8>(last >> 8), static_cast<u8>(last), 0, 0, 2, 0}));
  EXPECT_EQ(IdentifyWord(&m.Ext(), 0, 3), 7);
  EXPECT_EQ(IdentifyWord(&m.Ext(), 0, 6), 54);

  const u32 block = 300000;
  auto read = m.Run(Cdb10(0x28, block, 2), DataDirection::In, 1024);
  EXPECT_EQ(read->status(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(test::SameBytes(read->data_bytes(), Stamped(block, 2)));
  m.ExpectCleanRun();
}

TEST(DiskRequests, WithoutInterruptsOnlyPendingCommandsArmThePollTimer) {
  LoadedDisk m("pio16 noint", sim::AtaDiskConfig{});
  ASSERT_TRUE(m.Found());
  auto& port = m.Machine().port_driver;

  port.notifications.clear();
  auto ready = m.Run({0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(ready->status(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(port.notifications_of(RequestTimerCall).empty());

  port.notifications.clear();
  auto read = m.Run(Cdb10(0x28, 77, 1), DataDirection::In, 512);
  EXPECT_EQ(read->status(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(test::SameBytes(read->data_bytes(), Stamped(77, 1)));
  const auto timers = port.notifications_of(RequestTimerCall);
  ASSERT_FALSE(timers.empty());
  // Armed by the start of the command itself, before any poll could have run.
  EXPECT_LT(timers[0].time - read->started_at, 1000 * sim::kMicro);
  EXPECT_EQ(timers[0].micros, 1000u);
  // The poll timer by name in the native build; in the image, one routine for every call.
  if (!test::RunsImage()) {
    EXPECT_EQ(timers[0].timer, static_cast<PHW_TIMER>(CardPollTimer));
  }
  for (const auto& t : timers) EXPECT_EQ(t.timer, timers[0].timer);
  m.ExpectCleanRun();
}

// A software reset may turn the disk's multiple mode off: a bus reset sets it again, so that
// the read right after it moves the blocks the disk offers per interrupt.
TEST(DiskRequests, AReadRightAfterABusResetSucceeds) {
  for (bool reverts : {true, false}) {
    for (const char* options : {"pio32", "pio32 burst", "pio16 noint"}) {
      SCOPED_TRACE(testing::Message() << options << (reverts ? ", reset reverts multiple mode" : ""));
      sim::AtaDiskConfig config;
      config.reset_reverts_multiple = reverts;
      LoadedDisk m(options, config);
      ASSERT_TRUE(m.Found());
      ASSERT_NE(m.Ext().MultipleBlockSectors[0], 0);
      auto before = m.Run(Cdb10(0x28, 500, 16), DataDirection::In, 16 * 512);
      EXPECT_EQ(before->status(), SRB_STATUS_SUCCESS);

      auto reset = sim::Request::function(SRB_FUNCTION_RESET_BUS);
      m.Machine().adapter().submit(*reset);
      ASSERT_TRUE(m.Machine().port_driver.run_until_complete(*reset, kRequestTimeout));
      EXPECT_EQ(reset->status(), SRB_STATUS_SUCCESS);
      EXPECT_EQ(m.Disk().multiple(), m.Ext().MultipleBlockSectors[0]);

      auto after = m.Run(Cdb10(0x28, 600, 16), DataDirection::In, 16 * 512);
      EXPECT_EQ(after->status(), SRB_STATUS_SUCCESS);
      EXPECT_TRUE(test::SameBytes(after->data_bytes(), Stamped(600, 16)));
      m.ExpectCleanRun();
    }
  }
}

// Requests the disk cannot carry out as asked end at once with a clear status, before the disk
// is given any command. The command decides the direction: flags that contradict it are refused,
// not obeyed (a read marked data-out would write its buffer over the blocks asked for). Part of
// a sector would leave the disk holding DRQ for the rest, and more than 256 sectors do not fit
// one command's count; a buffer that is not the blocks the command names would have the disk move
// the buffer's sectors instead. A command block cut short is refused too, and so is a reply the driver
// would build into a buffer marked for the device. Nothing at all to move is done at once. The
// image is untouched and the next request is served.
TEST(DiskRequests, RequestsTheDiskCannotCarryOutLeaveTheImageAlone) {
  constexpr u8 kRefusedWithSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
  struct Case {
    const char* name;
    u8 op;
    DataDirection direction;
    u32 length;
    u16 blocks;  // the command's transfer length
    u8 cdb_length;
    u8 status;
  } const cases[] = {
      {"read marked data-out", 0x28, DataDirection::Out, 1024, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"read with data but no direction", 0x28, DataDirection::None, 1024, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"write marked data-in", 0x2A, DataDirection::In, 1024, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"write and verify marked data-in", 0x2E, DataDirection::In, 1024, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"read of part of a sector", 0x28, DataDirection::In, 1000, 2, 10, kRefusedWithSense},
      {"write of six bytes", 0x2A, DataDirection::Out, 6, 2, 10, kRefusedWithSense},
      {"read of 257 sectors", 0x28, DataDirection::In, 257 * 512, 257, 10, kRefusedWithSense},
      {"read with a command block cut to 6 bytes", 0x28, DataDirection::In, 1024, 2, 6, SRB_STATUS_INVALID_REQUEST},
      // Replies the driver builds itself would overwrite data the host sends.
      {"INQUIRY marked data-out", 0x12, DataDirection::Out, 36, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"READ CAPACITY marked data-out", 0x25, DataDirection::Out, 8, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"MODE SENSE(6) with data but no direction", 0x1A, DataDirection::None, 64, 2, 10, SRB_STATUS_INVALID_REQUEST},
      {"read of nothing", 0x28, DataDirection::In, 0, 0, 10, SRB_STATUS_SUCCESS},
      {"write of nothing without a direction", 0x2A, DataDirection::None, 0, 0, 10, SRB_STATUS_SUCCESS},
      // The buffer must be the blocks the command names: the count goes to the disk from it.
      {"write of one block from a 64 KB buffer", 0x2A, DataDirection::Out, 65536, 1, 10, kRefusedWithSense},
      {"read of 128 blocks into one sector", 0x28, DataDirection::In, 512, 128, 10, kRefusedWithSense},
      {"read of two blocks into no buffer", 0x28, DataDirection::In, 0, 2, 10, kRefusedWithSense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDisk m("pio16", sim::AtaDiskConfig{});
    ASSERT_TRUE(m.Found());
    sim::RequestShape shape;
    shape.cdb = Cdb10(c.op, 40, c.blocks);
    shape.direction = c.direction;
    shape.data_length = c.length;
    shape.timeout_seconds = 0;  // the port layer never gives up on it
    sim::Request r(shape);
    r.srb()->CdbLength = c.cdb_length;
    const Bytes buffer = Pattern(c.length, 0x5A);
    r.fill_data(buffer);
    const u64 commands = m.Disk().commands_taken();
    m.Machine().adapter().submit(r);
    ASSERT_TRUE(m.Machine().port_driver.run_until_complete(r, kRequestTimeout));
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(m.Disk().commands_taken(), commands);
    EXPECT_TRUE(test::SameBytes(r.data_bytes(), buffer));
    EXPECT_EQ(m.ImageBlocks(40, 2), Stamped(40, 2));
    if (c.status == kRefusedWithSense) {
      EXPECT_EQ(r.scsi_status(), SCSISTAT_CHECK_CONDITION);
      EXPECT_EQ(r.sense()[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
      EXPECT_EQ(r.sense()[12], 0x24) << "INVALID FIELD IN CDB";
    }
    auto next = m.Run(Cdb10(0x28, 41, 1), DataDirection::In, 512);
    EXPECT_EQ(next->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(next->data_bytes(), Stamped(41, 1)));
  }
}

// In burst mode one routine call moves every block. A disk slow on every block (1 s each here)
// cannot hold the machine for a wait per block: the whole call is bounded, the request ends as
// timed out, the disk is reset, and the next request is served.
TEST(DiskRequests, ABurstOfSlowBlocksIsBoundedAsAWhole) {
  for (u8 op : {u8{0x28}, u8{0x2A}}) {
    SCOPED_TRACE(op == 0x28 ? "read" : "write");
    LoadedDisk m("pio16 burst nomult", sim::AtaDiskConfig{});
    ASSERT_TRUE(m.Found());
    m.Disk().timing.per_sector = sim::kSecond;
    sim::RequestShape shape;
    shape.cdb = Cdb10(op, 200, 16);
    shape.direction = op == 0x28 ? DataDirection::In : DataDirection::Out;
    shape.data_length = 16 * 512;
    shape.timeout_seconds = 0;  // the port layer never gives up on it
    sim::Request r(shape);
    r.fill_data(Pattern(16 * 512, 3));
    m.Machine().adapter().submit(r);
    ASSERT_TRUE(m.Machine().port_driver.run_until_complete(r, kRequestTimeout));
    EXPECT_EQ(r.status(), SRB_STATUS_TIMEOUT);
    EXPECT_LT(r.completed_at - r.started_at, 6 * sim::kSecond);
    EXPECT_EQ(m.Machine().port_driver.notifications_of(ResetDetected).size(), 1u);

    m.Disk().timing.per_sector = sim::AtaDiskConfig::default_timing().per_sector;
    auto next = m.Run(Cdb10(0x28, 300, 16), DataDirection::In, 16 * 512);
    EXPECT_EQ(next->status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(test::SameBytes(next->data_bytes(), Stamped(300, 16)));
  }
}

// A disk whose geometry gives no blocks (0 cylinders) has no capacity to report: READ CAPACITY
// and every read, write and verify end CHECK CONDITION, MEDIUM ERROR / MEDIUM FORMAT CORRUPTED,
// and never does a capacity that wraps to 2^32 blocks reach the host.
TEST(DiskRequests, ADiskWhoseGeometryGivesNoBlocksRefusesCapacityAndData) {
  struct Request {
    const char* name;
    Bytes cdb;
    DataDirection direction;
    u32 length;
  } const requests[] = {
      {"READ CAPACITY", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, 8},
      {"READ(10)", Cdb10(0x28, 0, 1), DataDirection::In, 512},
      {"WRITE(10)", Cdb10(0x2A, 0, 1), DataDirection::Out, 512},
      {"VERIFY(10)", Cdb10(0x2F, 0, 1), DataDirection::None, 0},
  };
  for (bool removable : {false, true}) {
    for (bool lba : {true, false}) {
      sim::AtaDiskConfig disk;
      disk.cylinders = 0;
      disk.removable = removable;
      disk.lba = lba;
      LoadedDisk d("", disk);
      ASSERT_TRUE(d.Found());
      for (const Request& q : requests) {
        SCOPED_TRACE(testing::Message() << q.name << (removable ? ", removable" : ", fixed") << (lba ? ", LBA" : ", CHS"));
        auto r = d.Run(q.cdb, q.direction, q.length, q.direction == DataDirection::Out ? Bytes(512, 0x5A) : Bytes{});
        EXPECT_EQ(r->status(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r->sense()[2] & 0x0F, 0x03) << "MEDIUM ERROR";
        EXPECT_EQ(r->sense()[12], 0x31) << "MEDIUM FORMAT CORRUPTED";
        if (q.cdb[0] == 0x25) {
          EXPECT_EQ(r->data_bytes(), Bytes(8, 0)) << "no capacity at all";
        }
      }
    }
  }
}

// A failed disk command whose sense no buffer took (none, or one too short) keeps its sense for
// the host's REQUEST SENSE, which reports it once; any other command in between drops it.
TEST(DiskRequests, RequestSenseReportsTheSenseNoBufferTook) {
  struct Failure {
    const char* name;
    Bytes cdb;
    u32 length;
    u8 key, asc;
  } const failures[] = {
      {"a read of a bad block", Cdb10(0x28, 8, 2), 1024, 0x03, 0x00},
      {"a read of part of a sector", Cdb10(0x28, 8, 1), 100, 0x05, 0x24},
  };
  sim::AtaDiskConfig disk;
  disk.bad_blocks = {9};
  for (const Failure& f : failures) {
    for (u32 senseLength : {0u, 8u}) {
      SCOPED_TRACE(testing::Message() << f.name << ", a sense buffer of " << senseLength);
      LoadedDisk d("", disk);
      ASSERT_TRUE(d.Found());
      auto fail = [&] {
        sim::RequestShape shape;
        shape.cdb = f.cdb;
        shape.direction = DataDirection::In;
        shape.data_length = f.length;
        shape.sense_length = senseLength;
        sim::Request r(shape);
        d.Machine().adapter().submit(r);
        ASSERT_TRUE(d.Machine().port_driver.run_until_complete(r, kRequestTimeout));
        EXPECT_EQ(r.status(), SRB_STATUS_ERROR);
        EXPECT_EQ(r.scsi_status(), SCSISTAT_CHECK_CONDITION);
      };
      auto requestSense = [&](u8 key, u8 asc) {
        auto r = d.Run({0x03, 0, 0, 0, 18, 0}, DataDirection::In, 18);
        ASSERT_EQ(r->status(), SRB_STATUS_SUCCESS);
        const Bytes s = r->data_bytes();
        EXPECT_EQ(s[0], 0x70);
        EXPECT_EQ(s[2], key);
        EXPECT_EQ(s[7], 10);
        EXPECT_EQ(s[12], asc);
      };
      fail();
      requestSense(f.key, f.asc);
      requestSense(0, 0);  // reported once: NO SENSE
      fail();
      EXPECT_EQ(d.Run({0x00, 0, 0, 0, 0, 0})->status(), SRB_STATUS_SUCCESS);
      requestSense(0, 0);  // dropped by the next command
    }
  }
}

}  // namespace
