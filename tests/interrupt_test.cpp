// Interrupt service against devices that misbehave: data beyond the request's buffer,
// byte counts of zero or one too many, DRQ that never clears, a card pulled out mid-transfer, a
// drive that stays busy, a disk block that cannot be read. None of it may end as a success, or
// write outside the request's buffers (they are allocated at exactly their size, so
// AddressSanitizer sees any stray byte).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "driver/device/taskfile.h"
#include "sim/devices/ata_disk.h"
#include "sim/devices/block_image.h"
#include "support/scripted_device.h"
#include "support/adapter_record.h"
#include "support/bytes.h"
#include "support/cd_rig.h"
#include "support/clean_run.h"
#include "support/driver_under_test.h"

namespace {

using test::Bytes;
using test::CdRig;
using test::CdRigConfig;

sim::Fault DataFault(sim::FaultKind kind, u16 byte_count = 0, u8 opcode = 0x28) {
  sim::Fault f;
  f.kind = kind;
  f.phase = sim::FaultPhase::Data;
  f.command = opcode;
  f.byte_count = byte_count;
  f.times = 1;
  return f;
}

bool Failed(u8 status) { return (status & 0x3F) != SRB_STATUS_SUCCESS && status != SRB_STATUS_PENDING; }

struct HostileCase {
  const char* name;
  std::optional<sim::Fault> fault;
  std::optional<sim::Nanos> card_removed_at;  // after the request was handed over
  u16 blocks;          // asked of the drive
  u32 buffer;          // bytes of the request's buffer
  bool prefix_intact;  // the data that fits is the disc's
};

TEST(HostileDevice, NeverEndsInSuccessNorWritesOutsideTheBuffers) {
  const HostileCase cases[] = {
      // The drive is asked for two sectors, the buffer holds one.
      {"one chunk larger than the buffer", DataFault(sim::FaultKind::LargeByteCount, 4096), std::nullopt, 2, 2048, true},
      {"a second chunk beyond the buffer", std::nullopt, std::nullopt, 2, 2048, true},
      {"padding after the data", DataFault(sim::FaultKind::ExtraData, 1024), std::nullopt, 1, 2048, true},
      {"a byte count of zero", DataFault(sim::FaultKind::ZeroByteCount), std::nullopt, 2, 4096, false},
      {"a byte count one too many", DataFault(sim::FaultKind::OddByteCount), std::nullopt, 1, 2048, true},
      {"DRQ that never clears", DataFault(sim::FaultKind::StuckDrq), std::nullopt, 4, 8192, false},
      // Sector by sector, the drive's access time about 90 ms: pulled after about eight sectors.
      {"card removed mid-transfer", DataFault(sim::FaultKind::LargeByteCount, 2048), 95 * sim::kMilli, 16, 32768,
       false},
  };
  for (const HostileCase& c : cases) {
    for (u32 mode : {kModePio16, kModePio32, kModeMmio}) {
    for (bool noint : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode << (noint ? ", noint" : ", interrupts"));
      CdRigConfig config;
      config.options = noint ? "noint" : "";
      config.blocks = 32;
      CdRig rig(config);
      ASSERT_TRUE(rig.found());
      rig.set_mode(mode);
      if (c.fault) rig.drive->faults.add(*c.fault);
      if (c.card_removed_at) rig.machine.platform.clock.schedule_in(*c.card_removed_at, [&] { rig.machine.card.remove(); });
      sim::RequestShape shape;
      shape.cdb = test::Read10(3, c.blocks);
      shape.direction = sim::DataDirection::In;
      shape.data_length = c.buffer;
      shape.timeout_seconds = 5;  // the port layer resets the bus after 5 s of virtual time
      sim::Request r(shape);
      ASSERT_TRUE(rig.run(r, 60 * sim::kSecond));
      EXPECT_TRUE(Failed(r.status())) << "status 0x" << std::hex << int(r.status());
      if (c.prefix_intact) {
        EXPECT_TRUE(test::SameBytes(r.data_bytes(), rig.sectors(3, c.buffer / 2048)));
      }
      EXPECT_EQ(rig.ext().CurrentRequest, nullptr);
      EXPECT_EQ(rig.port().faults, std::vector<std::string>{});
    }
    }
  }
}

TEST(HostileDevice, ExcessDataIsReadAndDroppedSoTheNextRequestIsServed) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  rig.drive->faults.add(DataFault(sim::FaultKind::LargeByteCount, 4096));
  auto bad = rig.run(test::Read10(0, 2), sim::DataDirection::In, 2048);
  EXPECT_EQ(bad->status(), SRB_STATUS_ERROR);
  EXPECT_EQ(bad->scsi_status(), SCSISTAT_GOOD);
  EXPECT_TRUE(test::SameBytes(bad->data_bytes(), rig.sectors(0, 1)));
  auto good = rig.run(test::Read10(5, 2), sim::DataDirection::In, 4096);
  EXPECT_EQ(good->status(), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(test::SameBytes(good->data_bytes(), rig.sectors(5, 2)));
  EXPECT_EQ(rig.faults(), "");
}

// A machine with a disk or a CD-ROM drive behind the card, the driver loaded.
struct DeviceMachine {
  DeviceMachine(bool disk, const char* options) {
    config.adapters[0].options = options;
    config.record_accesses = false;
    machine = std::make_unique<sim::Machine>(config);
    if (disk) {
      machine->insert(std::make_unique<sim::AtaDisk>(machine->platform.clock, sim::AtaDiskConfig{}));
    } else {
      sim::CdromConfig cd;
      cd.power_on_unit_attention = false;
      disc = std::shared_ptr<sim::CdImage>(sim::make_stamped_cd({{1, sim::CdTrackKind::Mode1, 0, 64}}));
      machine->insert(std::make_unique<sim::CdromDrive>(machine->platform.clock, cd, disc));
    }
    guard = machine->install();
    machine->load_driver();
  }
  ~DeviceMachine() { test::ExpectCleanRun(*machine); }
  // The stamped data of blocks [lba, lba + count).
  Bytes blocks(u32 lba, u32 count) const {
    const u32 size = disc ? sim::kCdUserData : 512;
    Bytes out(count * size);
    for (u32 i = 0; i < count; ++i) {
      if (disc) {
        EXPECT_TRUE(disc->read_user(lba + i, out.data() + i * size));
      } else {
        sim::stamp_block(lba + i, size, out.data() + i * size);
      }
    }
    return out;
  }
  bool run(sim::Request& r) {
    machine->adapter().submit(r);
    return machine->port_driver.run_until_complete(r, 60 * sim::kSecond);
  }

  sim::MachineConfig config;
  std::unique_ptr<sim::Machine> machine;
  std::shared_ptr<sim::CdImage> disc;
  std::unique_ptr<sim::Machine::Guard> guard;
};

// In memory-window mode, a transfer list that covers less than the transfer: the rest of each
// chunk is read from the window and dropped, so the device lets go, and the read ends failed at
// once, never with its data short as a success nor by the port layer's time-out.
TEST(MemoryWindowRead, AListShorterThanTheTransferEndsTheReadFailedAtOnce) {
  for (bool disk : {true, false}) {
    for (const char* options : {"", "noint"}) {
      SCOPED_TRACE(testing::Message() << (disk ? "disk" : "CD-ROM") << ", options \"" << options << "\"");
      DeviceMachine m(disk, options);
      ASSERT_TRUE(m.machine->adapter().found());
      test::UseTransferMode(*m.machine, kModeMmio);
      const u32 block = disk ? 512 : sim::kCdUserData;
      sim::RequestShape shape;
      shape.cdb = test::Read10(2, 8);
      shape.direction = sim::DataDirection::In;
      shape.data_length = 8 * block;
      shape.fragments = {2 * block};  // a quarter of the transfer
      sim::Request r(shape);
      const sim::Nanos start = m.machine->platform.clock.now();
      ASSERT_TRUE(m.run(r));
      EXPECT_EQ(r.status(), SRB_STATUS_ERROR);
      EXPECT_FALSE(r.completed_by_port);
      EXPECT_LT(m.machine->platform.clock.now() - start, sim::kSecond);
      EXPECT_TRUE(test::SameBytes(Bytes(r.data(), r.data() + 2 * block), m.blocks(2, 2)));

      auto next = sim::Request::scsi(test::Read10(5, 2), sim::DataDirection::In, 2 * block);
      ASSERT_TRUE(m.run(*next));
      EXPECT_EQ(next->status(), SRB_STATUS_SUCCESS);
      EXPECT_TRUE(test::SameBytes(next->data_bytes(), m.blocks(5, 2)));
    }
  }
}

// A data-out command whose block asks for more than the request's buffer holds (MODE SELECT(10)
// of a 98-byte list from a 36-byte buffer): no byte from outside the buffer goes to the drive,
// and the request ends failed at once in every data path; the drive, reset, serves the next one.
TEST(DataOut, ADeviceAskingForMoreThanTheBufferHoldsEndsTheRequestAtOnce) {
  for (u32 mode : {kModePio16, kModePio32, kModeMmio}) {
    for (const char* options : {"", "noint"}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", options \"" << options << "\"");
      CdRigConfig config;
      config.options = options;
      CdRig rig(config);
      ASSERT_TRUE(rig.found());
      rig.set_mode(mode);
      sim::RequestShape shape;
      shape.cdb = {0x55, 0x10, 0x00, 0, 0, 0, 0, 0x00, 98, 0};
      shape.direction = sim::DataDirection::Out;
      shape.data_length = 36;
      sim::Request r(shape);
      r.fill_data(Bytes(36, 0));
      const sim::Nanos start = rig.machine.platform.clock.now();
      ASSERT_TRUE(rig.run(r, 60 * sim::kSecond));
      EXPECT_EQ(r.status(), SRB_STATUS_ERROR);
      EXPECT_FALSE(r.completed_by_port);
      // The drive's reset takes about a second; the port layer's time-out is 10 s.
      EXPECT_LT(rig.machine.platform.clock.now() - start, 3 * sim::kSecond);
      EXPECT_EQ(rig.ext().CurrentRequest, nullptr);
      auto next = rig.run(test::Read10(5, 2), sim::DataDirection::In, 4096);
      EXPECT_EQ(next->status(), SRB_STATUS_SUCCESS);
      EXPECT_TRUE(test::SameBytes(next->data_bytes(), rig.sectors(5, 2)));
    }
  }
}

TEST(BusyDevice, About50SecondsOfBusyAtAnInterruptResetTheBus) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  sim::Fault busy = DataFault(sim::FaultKind::StuckBusy);
  rig.drive->faults.add(busy);
  sim::RequestShape shape;
  shape.cdb = test::Read10(0, 4);
  shape.direction = sim::DataDirection::In;
  shape.data_length = 4 * 2048;
  shape.timeout_seconds = 0;  // the port layer never gives up on it
  sim::Request r(shape);
  rig.machine.adapter().submit(r);
  rig.port().run_for(2 * sim::kSecond);
  ASSERT_FALSE(r.completed);
  ASSERT_NE(rig.machine.device()->read_alt_status() & 0x80, 0) << "the drive is stuck busy";

  const sim::Nanos start = rig.machine.platform.clock.now();
  EXPECT_EQ(rig.machine.adapter().call_interrupt(), kTrue);
  const sim::Nanos waited = rig.machine.platform.clock.now() - start;
  EXPECT_GE(waited, 50 * sim::kSecond);
  EXPECT_LT(waited, 52 * sim::kSecond);
  ASSERT_EQ(rig.port().complete_request_calls.size(), 1u);
  EXPECT_EQ(rig.port().complete_request_calls[0].status, SRB_STATUS_BUS_RESET);
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.status(), SRB_STATUS_BUS_RESET);
  EXPECT_EQ(rig.ext().CurrentRequest, nullptr);
  EXPECT_EQ(rig.ext().InterruptExpected, 0);
}

TEST(InterruptService, RefusesInterruptsItDoesNotExpect) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  EXPECT_EQ(rig.machine.adapter().call_interrupt(), kFalse) << "no request in progress";
  auto r = sim::Request::scsi(test::Read10(0, 1), sim::DataDirection::In, 2048);
  rig.ext().CurrentRequest = r->srb();
  rig.ext().InterruptExpected = 0;
  EXPECT_EQ(rig.machine.adapter().call_interrupt(), kFalse) << "no interrupt expected";
  EXPECT_EQ(rig.ext().CurrentRequest, r->srb());
  rig.ext().CurrentRequest = nullptr;
}

TEST(InterruptService, RequestSenseEndingWithErrStillSucceeds) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  sim::Fault f;
  f.kind = sim::FaultKind::Error;
  f.phase = sim::FaultPhase::Status;
  f.command = 0x03;
  f.error = 0x54;  // ILLEGAL REQUEST in bits 7-4, ABRT
  f.times = 1;
  rig.drive->faults.add(f);
  auto r = rig.run({0x03, 0, 0, 0, 18, 0}, sim::DataDirection::In, 18);
  EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(r->data()[0] & 0x7F, 0x70) << "the sense data reached the host";
}

TEST(InterruptService, ACommandEndingInErrorCarriesTheDrivesSenseKey) {
  CdRig rig;
  ASSERT_TRUE(rig.found());
  // An address past the end of the disc: the drive refuses it with sense data of its own.
  auto r = rig.run(test::Read10(1000, 1), sim::DataDirection::In, 2048);
  EXPECT_EQ(r->status(), SRB_STATUS_ERROR);
  EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
  auto sense = rig.run({0x03, 0, 0, 0, 18, 0}, sim::DataDirection::In, 18);
  ASSERT_EQ(sense->status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(sense->data()[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
  EXPECT_EQ(sense->data()[12], 0x21) << "LOGICAL BLOCK ADDRESS OUT OF RANGE";
}

}  // namespace

namespace {

TEST(MemoryWindowFallback, InquiryFromAnotherVendorSwitchesToPio32AndRunsAgain) {
  struct Case {
    const char* vendor;
    u32 length;
    u32 mode_after;
    u64 inquiries;
  } const cases[] = {
      {"TERAVOLK", 36, kModeMmio, 1},
      {"OTHERCO", 36, kModePio32, 2},
      {"OTHERCO", 12, kModeMmio, 1},  // too short to carry the vendor identification
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vendor << ", " << c.length << " bytes");
    CdRigConfig config;
    config.vendor = c.vendor;
    CdRig rig(config);
    ASSERT_TRUE(rig.found());
    rig.set_mode(kModeMmio);
    const u64 before = rig.drive->commands_taken();
    auto r = rig.run({0x12, 0, 0, 0, static_cast<u8>(c.length), 0}, sim::DataDirection::In, c.length);
    EXPECT_EQ(r->status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(rig.ext().TransferMode, c.mode_after);
    EXPECT_EQ(rig.drive->commands_taken() - before, c.inquiries);
    if (c.length >= 16) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(r->data()) + 8, 7), std::string(c.vendor, 7));
    }
    auto read = rig.run(test::Read10(2, 3), sim::DataDirection::In, 3 * 2048);
    EXPECT_TRUE(test::SameBytes(read->data_bytes(), rig.sectors(2, 3))) << "reads go on in the mode now in force";
    EXPECT_EQ(rig.faults(), "");
  }
}

}  // namespace

namespace {

// A disk whose block 9 cannot be read: the blocks before it reach the host, and the read ends
// with the medium error as sense, whether blocks are read back to back by polling (burst) or
// one per interrupt.
TEST(DiskRead, ABadBlockEndsTheReadWithMediumErrorSense) {
  for (const char* options : {"burst", "", "burst nomult", "nomult noint"}) {
    SCOPED_TRACE(options);
    sim::MachineConfig config;
    config.adapters[0].options = options;
    config.record_accesses = false;
    sim::Machine machine(config);
    sim::AtaDiskConfig disk;
    disk.bad_blocks = {9};
    machine.insert(std::make_unique<sim::AtaDisk>(machine.platform.clock, disk));
    auto guard = machine.install();
    machine.load_driver();
    ASSERT_TRUE(machine.adapter().found());
    auto r = sim::Request::scsi(test::Read10(0, 16), sim::DataDirection::In, 16 * 512);
    machine.adapter().submit(*r);
    ASSERT_TRUE(machine.port_driver.run_until_complete(*r, 60 * sim::kSecond));
    EXPECT_EQ(r->status(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r->sense()[2] & 0x0F, 0x03);
    const u32 before_bad = machine.adapter().extension_as<AdapterExtension>()->MultipleBlockSectors[0] >= 8 ? 8 : 9;
    Bytes expected(before_bad * 512);
    for (u32 b = 0; b < before_bad; ++b) sim::stamp_block(b, 512, expected.data() + b * 512);
    EXPECT_TRUE(test::SameBytes(Bytes(r->data(), r->data() + before_bad * 512), expected));
    test::ExpectCleanRun(machine);
  }
}

}  // namespace

namespace {

// A machine whose card holds a scripted device, discovery skipped: the record is set up by hand
// with a packet device or a disk at target 0 and one request in progress.
// A scripted device that can look at the machine whenever a data word arrives.
struct WitnessDevice : sim::ScriptedDevice {
  using ScriptedDevice::ScriptedDevice;
  void write_data(std::uint16_t value) override {
    if (on_data_write) on_data_write();
    ScriptedDevice::write_data(value);
  }
  std::function<void()> on_data_write;
};

struct HandRig {
  explicit HandRig(bool packet, std::vector<sim::PcicConfig> controllers = {}) {
    config.bus_timing = false;
    config.controllers = std::move(controllers);
    machine = std::make_unique<sim::Machine>(config);
    device = machine->insert(std::make_unique<WitnessDevice>(&machine->platform.clock));
    device->floating = true;  // discovery finds nothing
    guard = machine->install();
    machine->load_driver();
    device->floating = false;
    ext = machine->adapter().extension_as<AdapterExtension>();
    test::SetDevice(*ext, true, packet);
  }
  ~HandRig() { ext->CurrentRequest = nullptr; }

  void start(sim::Request& r) {
    test::StartedRequest(*ext, r.srb());
    machine->platform.recorder.clear();
    device->alt_status_reads = 0;
    machine->port_driver.stall_calls = 0;
    machine->port_driver.stalled = 0;
  }
  // The status-port reads recorded since start: S for Status, A for Alternate Status.
  std::string status_reads() const {
    std::string out;
    for (const sim::Access& a : machine->platform.recorder.accesses()) {
      if (a.write || a.space != sim::Space::Io) continue;
      if (a.address == ext->CommandBlock + kRegStatus) out += 'S';
      if (a.address == ext->ControlBlock + kRegAltStatus) out += 'A';
    }
    return out;
  }

  sim::MachineConfig config;
  std::unique_ptr<sim::Machine> machine;
  WitnessDevice* device = nullptr;
  std::unique_ptr<sim::Machine::Guard> guard;
  AdapterExtension* ext = nullptr;
};

// A device still busy, or still offering data, when its command ends: the request stays in
// progress after the bounded waits (BSY: 10000 reads 50 us apart; DRQ: 5000 reads 100 us apart).
TEST(Completion, ADeviceStillBusyOrOfferingDataKeepsTheRequest) {
  WRP_NATIVE_ONLY("the request is put into the record by hand, not handed over by the port layer");
  struct Case {
    const char* name;
    u8 at_end;  // the alternate status from the completion on
    unsigned alt_reads;
    std::uint64_t stalls;
    sim::Nanos stalled;
  } const cases[] = {
      {"busy", 0xD0, 10000, 10000, 10000 * 50 * sim::kMicro},
      {"data request", 0x58, 1 + 5000, 5000, 5000 * 100 * sim::kMicro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandRig rig(true);
    auto r = sim::Request::scsi({0x00, 0, 0, 0, 0, 0});
    rig.start(*r);
    rig.device->registers[kRegInterruptReason] = 3;  // status phase
    rig.device->script_status({0x50, c.at_end});      // the interrupt's Status read, then the waits

    EXPECT_EQ(rig.machine->adapter().call_interrupt(), kTrue);
    EXPECT_EQ(rig.device->alt_status_reads, c.alt_reads);
    EXPECT_EQ(rig.machine->port_driver.stall_calls, c.stalls);
    EXPECT_EQ(rig.machine->port_driver.stalled, c.stalled);
    EXPECT_EQ(rig.ext->CurrentRequest, r->srb()) << "still in progress";
    EXPECT_EQ(rig.ext->InterruptExpected, 1);
    EXPECT_TRUE(rig.machine->port_driver.notifications.empty());
  }
}

// One data-in chunk: the interrupt's Status read, the Status poll for DRQ, the Alternate Status
// of the busy wait, of the end-of-chunk error test and of the error test after the loop; a disk
// whose last chunk that was then completes (one more Alternate Status read for the BSY wait).
TEST(DataIn, EachStepReadsItsOwnStatusRegister) {
  WRP_NATIVE_ONLY("the request is put into the record by hand, not handed over by the port layer");
  struct Case {
    const char* name;
    bool packet;
    bool burst;
    const char* reads;
    bool completed;
  } const cases[] = {
      {"packet device", true, false, "SSAAA", false},
      {"disk", false, false, "SSAAAA", true},
      {"disk in burst mode", false, true, "SSAAAA", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandRig rig(c.packet);
    rig.ext->BurstMode = c.burst;
    auto r = sim::Request::scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, sim::DataDirection::In, 4);
    rig.start(*r);
    rig.device->registers[kRegInterruptReason] = 2;  // data to the host
    rig.device->registers[kRegByteCountLow] = 4;
    rig.device->data_in = {0x2211, 0x4433};  // DRQ shows while they last

    EXPECT_EQ(rig.machine->adapter().call_interrupt(), kTrue);
    EXPECT_EQ(rig.status_reads(), c.reads);
    EXPECT_TRUE(test::SameBytes(r->data_bytes(), (Bytes{0x11, 0x22, 0x33, 0x44})));
    EXPECT_EQ(rig.ext->CurrentRequest == nullptr, c.completed);
  }
}

}  // namespace

namespace {

// One data-out chunk: double words for an even word count in PIO32, words otherwise; in
// memory-window mode the port writes run with the socket's original timing when the controller's
// timing is in use, and the normal command timing is put back after them.
TEST(DataOut, ChunkWidthAndSocketTimingFollowTheMode) {
  WRP_NATIVE_ONLY("the request is put into the record by hand, not handed over by the port layer");
  constexpr u32 kOriginal = 0x030201, kNormal = 0x0C0B0A, kUntouched = 0x444444;
  struct Case {
    u32 mode;
    u32 check_flags;
    u16 bytes;
    u32 word_writes, dword_writes;
    u32 timing_during, timing_after;
  } const cases[] = {
      {kModePio32, kCheckCirrusTiming, 512, 0, 128, kUntouched, kUntouched},
      {kModePio32, 0, 510, 255, 0, kUntouched, kUntouched},
      {kModePio16, kCheckCirrusTiming, 512, 256, 0, kUntouched, kUntouched},
      {kModeMmio, kCheckCirrusTiming, 512, 256, 0, kOriginal, kNormal},
      {kModeMmio, 0, 512, 256, 0, kUntouched, kUntouched},
      // An odd count: the last byte in a word of its own, padded with zero.
      {kModePio32, 0, 511, 256, 0, kUntouched, kUntouched},
  };
  sim::PcicConfig pcic;
  pcic.cirrus = true;
  pcic.socket[1].timing0 = kUntouched;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", CheckFlags 0x" << std::hex << c.check_flags << std::dec
                                    << ", " << c.bytes << " bytes");
    HandRig rig(true, {pcic});
    sim::ExcaSocket& socket = rig.machine->controllers[0]->socket(1);
    rig.ext->TransferMode = c.mode;
    rig.ext->CheckFlags = c.check_flags;
    rig.ext->Controller = {pcic.index_port, 0, kControllerPortMapped};
    rig.ext->CardSocket = 1;
    rig.ext->OriginalTiming = kOriginal;
    rig.ext->NormalCommandTiming = kNormal;
    std::vector<u32> timings;
    rig.device->on_data_write = [&] { timings.push_back(socket.timing(0)); };
    auto r = sim::Request::scsi({0x55, 0x10, 0, 0, 0, 0, 0, 0, 2, 0}, sim::DataDirection::Out, c.bytes);
    Bytes data(c.bytes);
    for (u32 i = 0; i < c.bytes; ++i) data[i] = static_cast<u8>(i * 7 + 1);
    r->fill_data(data);
    rig.start(*r);
    rig.device->registers[kRegInterruptReason] = 0;  // data from the host
    rig.device->registers[kRegByteCountLow] = static_cast<u8>(c.bytes);
    rig.device->registers[kRegByteCountHigh] = static_cast<u8>(c.bytes >> 8);
    rig.device->set_status(0x58);

    EXPECT_EQ(rig.machine->adapter().call_interrupt(), kTrue);
    u32 words = 0, dwords = 0;
    for (const sim::Access& a : rig.machine->platform.recorder.accesses())
      if (a.write && a.space == sim::Space::Io && a.address == rig.ext->CommandBlock) (a.width == 4 ? dwords : words) += 1;
    EXPECT_EQ(words, c.word_writes);
    EXPECT_EQ(dwords, c.dword_writes);
    EXPECT_EQ(timings, std::vector<u32>((c.bytes + 1u) / 2, c.timing_during));
    ASSERT_FALSE(rig.device->data_out.empty());
    const u16 last = static_cast<u16>(r->data()[c.bytes - 1] << (c.bytes % 2 ? 0 : 8));
    EXPECT_EQ(rig.device->data_out.back() & (c.bytes % 2 ? 0xFFFF : 0xFF00), last) << "the buffer's last byte";
    EXPECT_EQ(socket.timing(0), c.timing_after);
    EXPECT_EQ(rig.ext->WordsLeft, 0u);
    EXPECT_EQ(rig.ext->CurrentRequest, r->srb()) << "the status interrupt is still to come";
    EXPECT_EQ(rig.machine->card.violations(), std::vector<std::string>{});
  }
}

}  // namespace

namespace {

// The memory-window fallback after an INQUIRY from another vendor: PIO32 from now on, the
// socket's original timing back when the controller's timing is in use, and the INQUIRY sent
// again; a resend that fails at once completes the request with its status there and then.
TEST(MemoryWindowFallback, AResendThatFailsAtOnceCompletesTheRequest) {
  WRP_NATIVE_ONLY("the request is put into the record by hand, not handed over by the port layer");
  constexpr u32 kOriginal = 0x030201, kUntouched = 0x444444;
  sim::PcicConfig pcic;
  pcic.cirrus = true;
  pcic.socket[1].timing0 = kUntouched;
  for (u32 check_flags : {kCheckCirrusTiming, 0u}) {
    SCOPED_TRACE(check_flags);
    HandRig rig(true, {pcic});
    rig.ext->TransferMode = kModeMmio;
    rig.ext->CheckFlags = check_flags;
    rig.ext->Controller = {pcic.index_port, 0, kControllerPortMapped};
    rig.ext->CardSocket = 1;
    rig.ext->OriginalTiming = kOriginal;
    auto r = sim::Request::scsi({0x12, 0, 0, 0, 36, 0}, sim::DataDirection::In, 36);
    Bytes inquiry(36, ' ');
    for (u32 i = 0; i < 7; ++i) inquiry[8 + i] = static_cast<u8>("OTHERCO"[i]);
    r->fill_data(inquiry);
    rig.start(*r);
    rig.device->registers[kRegInterruptReason] = 3;  // status phase
    rig.device->set_status(0x50);  // and no DRQ for the packet of the resend

    EXPECT_EQ(rig.machine->adapter().call_interrupt(), kTrue);
    EXPECT_EQ(rig.ext->TransferMode, kModePio32);
    EXPECT_EQ(rig.machine->controllers[0]->socket(1).timing(0), check_flags ? kOriginal : kUntouched);
    EXPECT_EQ(rig.device->commands, Bytes{kCmdPacket}) << "sent again";
    EXPECT_EQ(r->status(), SRB_STATUS_ERROR);
    EXPECT_EQ(rig.ext->CurrentRequest, nullptr);
    std::vector<SCSI_NOTIFICATION_TYPE> types;
    for (const auto& n : rig.machine->port_driver.notifications) types.push_back(n.type);
    EXPECT_EQ(types, (std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete, NextRequest}));
  }
}

}  // namespace
