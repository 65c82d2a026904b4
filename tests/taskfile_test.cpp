// The task-file layer against the card model: CardControl sequences byte for byte, the bounds
// and stalls of every wait, and the resets.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/device/taskfile.h"
#include "support/bytes.h"
#include "support/card_rig.h"
#include "support/clean_run.h"

namespace {

using test::CardRig;
using Bytes = std::vector<u8>;
constexpr sim::Nanos us = sim::kMicro;

struct SequenceCase {
  std::string name;
  bool burst_assist;
  std::function<void(AdapterExtension*)> run;
  Bytes expected;
};

TEST(CardControl, EverySequenceWritesItsBytesInOrder) {
  // burst_assist lets the readback after 0x10 show bit 3, and that adds 0x41 before the kind byte:
  // Pio32 gives 10 52 without it and 10 41 52 with it. The closing pair depends on the kind: 40 51
  // for Pio16, 51 40 for Pio32 and Mmio.
  const std::vector<SequenceCase> cases = {
      {"BeginBurst Pio16", false, [](AdapterExtension* e) { BeginBurst(e, BurstKind::Pio16); }, {0x10, 0x50}},
      {"BeginBurst Pio32", false, [](AdapterExtension* e) { BeginBurst(e, BurstKind::Pio32); }, {0x10, 0x52}},
      {"BeginBurst Mmio", false, [](AdapterExtension* e) { BeginBurst(e, BurstKind::Mmio); }, {0x10, 0x51}},
      {"BeginBurst with bit 3", true, [](AdapterExtension* e) { BeginBurst(e, BurstKind::Pio32); }, {0x10, 0x41, 0x52}},
      {"16-bit bracket", false,
       [](AdapterExtension* e) { BeginBurst(e, BurstKind::Pio16), EndBurst(e, BurstKind::Pio16); },
       {0x10, 0x50, 0x40, 0x51}},
      {"32-bit bracket", false,
       [](AdapterExtension* e) { BeginBurst(e, BurstKind::Pio32), EndBurst(e, BurstKind::Pio32); },
       {0x10, 0x52, 0x51, 0x40}},
      {"window bracket", true,
       [](AdapterExtension* e) { BeginBurst(e, BurstKind::Mmio), EndBurst(e, BurstKind::Mmio); },
       {0x10, 0x41, 0x51, 0x51, 0x40}},
      {"CardIdle", false, [](AdapterExtension* e) { CardIdle(e); }, {0x00}},
      {"ReleaseCard", false, [](AdapterExtension* e) { ReleaseCard(e); }, {0x80, 0x00}},
      {"trial bracket", false, [](AdapterExtension* e) { BeginTrial(e, BurstKind::Pio32), EndTrial(e); },
       {0x91, 0x52, 0x90, 0x51}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::CardConfig card;
    card.burst_assist = c.burst_assist;
    // A new rig for each case starts with an empty log, so the comparison covers every byte the
    // call wrote.
    CardRig rig(card);
    c.run(rig.ext.get());
    EXPECT_TRUE(test::SameBytes(rig.card_control(), c.expected));
    EXPECT_EQ(test::Listed(rig.machine.card.violations()), "");
    // BeginBurst reads the register back once, right after 0x10; nothing else reads it.
    const bool begins_burst = c.expected.front() == 0x10;
    EXPECT_EQ(rig.reads_of(rig.card_control_port()), begins_burst ? 1u : 0u);
  }
}

TEST(CardControl, PowerUpWaitsForBitOneThenSettlesForOneSecond) {
  sim::CardConfig card;
  card.power_up_delay = 20 * sim::kMilli;
  CardRig rig(card);
  // ASSERT stops the test here on failure, because a failed power-up leaves four log entries and
  // log[4] below would be out of range.
  ASSERT_TRUE(PowerUpCard(rig.ext.get()));
  EXPECT_TRUE(test::SameBytes(rig.card_control(), (Bytes{0x80, 0x51, 0x40, 0x10, 0x81})));
  EXPECT_EQ(test::Listed(rig.machine.card.violations()), "");
  // Bit 1 shows after 20 ms of 1 ms polls; 0x81 follows a full second later.
  const auto& log = rig.machine.card.card_control_log();
  // Entry 3 is the 0x10 that starts the polling and entry 4 the 0x81, so the difference is 20 ms
  // of waiting plus the settling second, with under 2 ms of slack for the poll step.
  EXPECT_GE(log[4].time - log[3].time, 20 * sim::kMilli + sim::kSecond);
  EXPECT_LT(log[4].time - log[3].time, 22 * sim::kMilli + sim::kSecond);
  EXPECT_EQ(rig.writes_to(rig.task(kRegDriveHead)), Bytes{0xA0});
  // The Drive/Head write comes after the 0x81.
  EXPECT_EQ(rig.accesses().back().address, rig.task(kRegDriveHead));
}

TEST(CardControl, PowerUpOfACardThatNeverAnswersCostsThreeVirtualSecondsOnly) {
  sim::CardConfig card;
  card.power_up_delay.reset();
  CardRig rig(card);
  bool powered = true;
  const double real = test::real_seconds([&] { powered = PowerUpCard(rig.ext.get()); });
  EXPECT_FALSE(powered);
  EXPECT_TRUE(test::SameBytes(rig.card_control(), (Bytes{0x80, 0x51, 0x40, 0x10})));
  // 3000 polls of 1 ms make up the 3 s exactly, so the settling second is not spent on a card that
  // failed to answer, and neither 0x81 nor the Drive/Head write follows.
  EXPECT_EQ(rig.reads_of(rig.card_control_port()), 3000u);
  EXPECT_EQ(rig.now(), 3000 * sim::kMilli);
  EXPECT_TRUE(rig.writes_to(rig.task(kRegDriveHead)).empty());
  EXPECT_LT(real, 2.0);  // 3 s of stalls: only a model that never sleeps comes in under this
}

TEST(CardControl, ReviveCard) {
  struct Case {
    std::string name;
    bool refuse;
    bool floating;
    bool result;
    Bytes bytes;
  };
  // A refusal ends the sequence after 0x30, with no stall and no device selected. Once accepted, a
  // floating bus changes the result alone: the bytes, the 5 ms and the single Alternate Status
  // read are the same.
  const std::vector<Case> cases = {
      {"accepted", false, false, true, {0x30, 0x81, 0x90}},
      {"refused: nothing after 0x30", true, false, false, {0x30}},
      {"accepted but the bus still floats", false, true, false, {0x30, 0x81, 0x90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::CardConfig card;
    card.refuse_revival = c.refuse;
    CardRig rig(card);
    rig.device->floating = c.floating;
    EXPECT_EQ(ReviveCard(rig.ext.get()), c.result);
    EXPECT_TRUE(test::SameBytes(rig.card_control(), c.bytes));
    EXPECT_EQ(test::Listed(rig.machine.card.violations()), "");
    if (c.refuse) {
      EXPECT_EQ(rig.now(), 0u);
      EXPECT_TRUE(rig.writes_to(rig.task(kRegDriveHead)).empty());
    } else {
      EXPECT_EQ(rig.now(), 5000 * us);
      EXPECT_EQ(rig.writes_to(rig.task(kRegDriveHead)), Bytes{0xA0});
      EXPECT_EQ(rig.reads_of(rig.alt_status()), 1u);
    }
  }
}

TEST(Waits, WaitNotBusyOnAGoneCardSpendsAllTwentyThousandReads) {
  CardRig rig({}, /*with_device=*/false);
  // With no device the reads answer 0xFF, which has BSY set, so only the read limit ends the wait.
  // The stall follows the last read too: 20000 x 150 us = 3 s.
  double real = test::real_seconds([&] { EXPECT_EQ(WaitNotBusy(rig.ext.get()), 0xFF); });
  EXPECT_EQ(rig.reads_of(rig.alt_status()), 20000u);
  EXPECT_EQ(rig.now(), 20000 * 150 * us);
  EXPECT_LT(real, 2.0);  // likewise: 3 s of stalls, no sleeping
}

TEST(Waits, WaitNotBusyStopsAtTheFirstReadWithoutBsy) {
  struct Case {
    Bytes script;
    StatusPort port;
    u8 last;
    unsigned reads;
  };
  const std::vector<Case> cases = {
      {{0x50}, StatusPort::Alternate, 0x50, 1},
      {{0x80, 0x80, 0x80, 0x58}, StatusPort::Alternate, 0x58, 4},
      {{0x80, 0xD0, 0x51}, StatusPort::Primary, 0x51, 3},
  };
  for (const Case& c : cases) {
    CardRig rig;
    rig.device->script_status(c.script);
    EXPECT_EQ(WaitNotBusy(rig.ext.get(), c.port), c.last);
    const unsigned status_reads = c.port == StatusPort::Primary ? rig.device->status_reads : rig.device->alt_status_reads;
    EXPECT_EQ(status_reads, c.reads);
    EXPECT_EQ(rig.device->status_reads + rig.device->alt_status_reads, c.reads);  // only the chosen port
    // The stall comes after a busy read, and the read that ends the wait adds none: four reads
    // cost 3 x 150 = 450 us.
    EXPECT_EQ(rig.now(), (c.reads - 1) * 150 * us);
  }
}

TEST(Waits, WaitForDrq) {
  struct Case {
    std::string name;
    Bytes script;
    bool result;
    unsigned reads;
    sim::Nanos stalled;
  };
  // A busy read costs 100 us and a read with neither BSY nor DRQ 200 us, so two busy reads and one
  // idle read both add up to 200 us. With 0x88, BSY keeps the loop going through all 1000 reads,
  // and then the final test looks at DRQ alone and succeeds.
  const std::vector<Case> cases = {
      {"DRQ at once", {0x58}, true, 1, 0},
      {"busy, then DRQ", {0x80, 0x80, 0x58}, true, 3, 200 * us},
      {"not busy, then DRQ", {0x50, 0x58}, true, 2, 200 * us},
      {"never DRQ", {0x50}, false, 1000, 1000 * 200 * us},
      {"busy to the end", {0x80}, false, 1000, 1000 * 100 * us},
      {"BSY and DRQ together count on the last read only", {0x88}, true, 1000, 1000 * 100 * us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardRig rig;
    rig.device->drq_follows_data = false;
    rig.device->script_status(c.script);
    EXPECT_EQ(WaitForDrq(rig.ext.get()), c.result);
    EXPECT_EQ(rig.device->alt_status_reads, c.reads);
    EXPECT_EQ(rig.now(), c.stalled);
  }
}

TEST(Waits, DrainDataReadsWhileDrqShowsAndStopsAt65536) {
  CardRig rig;
  // DRQ follows the queue here, so status shows 0x58 three times and then 0x50, which ends the
  // loop without a stall.
  rig.device->data_in = {1, 2, 3};
  EXPECT_EQ(DrainData(rig.ext.get()), 3u);
  EXPECT_EQ(rig.device->data_reads, 3u);
  EXPECT_EQ(rig.now(), 0u);
  // The single-word reads are not bracketed on CardControl.
  EXPECT_TRUE(rig.card_control().empty());

  CardRig stuck;
  // DRQ never clears now, so the word count is what ends this call.
  stuck.device->endless_data = true;
  EXPECT_EQ(DrainData(stuck.ext.get()), 65536u);
  EXPECT_EQ(stuck.device->data_reads, 65536u);
}

TEST(Resets, ResetDeviceSelectsWithTheLowBitFirstAndTheWholeTargetAfter) {
  for (u32 target : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(target);
    CardRig rig;
    ResetDevice(rig.ext.get(), target);
    std::vector<std::pair<unsigned, u8>> writes;
    // Writes are compared by offset and value; offset 6 is Drive/Head and 7 is Command, where 0x08
    // is DEVICE RESET. Their times are checked separately below.
    for (const auto& w : rig.device->writes) writes.emplace_back(w.offset, w.value);
    const u8 first = static_cast<u8>(0xA0 | ((target & 1) << 4));
    const u8 second = static_cast<u8>(0xA0 | (target * 16));
    EXPECT_EQ(writes, (std::vector<std::pair<unsigned, u8>>{{6, first}, {7, 0x08}, {6, second}}));
    // 500 us before the command, 1 s after it, then 500 us after the device is no longer busy.
    EXPECT_EQ(rig.device->writes[1].time, 500 * us);
    EXPECT_EQ(rig.device->writes[2].time, 500 * us + sim::kSecond);
    EXPECT_EQ(rig.now(), 1000 * us + sim::kSecond);
    EXPECT_TRUE(rig.writes_to(rig.alt_status()).empty());  // Device Control is not touched
  }
}

TEST(Resets, ResetChannelEndsOnlyOnExactly0x50Or0x00) {
  struct Case {
    u8 status;
    bool result;
  };
  // 0x51 is not busy and still fails, so the test is for exact values and not for a clear BSY bit.
  for (const Case c : {Case{0x50, true}, Case{0x00, true}, Case{0x51, false}, Case{0xD0, false}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    CardRig rig;
    // The failing cases make a million reads each and nothing below uses the access log, so
    // recording is turned off; the device's own counters serve instead.
    rig.machine.platform.recorder.enabled = false;
    rig.device->set_status(c.status);
    // With NoInterrupt set both control bytes keep nIEN (bit 1): 0x0E also sets SRST (bit 2) and
    // 0x0A releases it. PulseReset below ends on 0x08 instead, with nIEN clear.
    rig.ext->NoInterrupt = 1;
    EXPECT_EQ(ResetChannel(rig.ext.get()), c.result);
    std::vector<u8> control;
    for (const auto& w : rig.device->writes) control.push_back(w.value);
    EXPECT_EQ(control, (Bytes{0x0E, 0x0A}));
    EXPECT_EQ(rig.device->writes[1].time, 50 * sim::kMilli);
    EXPECT_EQ(rig.device->alt_status_reads, c.result ? 1u : 1000000u);
    // Success costs no stall beyond the 50 ms; failure adds 1000000 x 5 us = 5 s.
    EXPECT_EQ(rig.now(), 50 * sim::kMilli + (c.result ? 0 : 1000000 * 5 * us));
  }
}

TEST(Resets, PulseResetStallsBeforeEveryReadAndReadsAtMost10001Times) {
  struct Case {
    Bytes script;
    unsigned reads;
  };
  for (const Case& c : {Case{{0x50}, 1}, Case{{0x80, 0x80, 0x50}, 3}, Case{{0x80}, 10001}}) {
    CardRig rig;
    rig.device->script_status(c.script);
    PulseReset(rig.ext.get());
    std::vector<u8> control;
    for (const auto& w : rig.device->writes) control.push_back(w.value);
    EXPECT_EQ(control, (Bytes{0x0E, 0x08}));
    EXPECT_EQ(rig.device->writes[1].time, 500 * sim::kMilli);
    EXPECT_EQ(rig.device->alt_status_reads, c.reads);
    // Each read has its stall before it, the first included: 3 reads end at 500.3 ms and the limit
    // of 10001 at 1500.1 ms.
    EXPECT_EQ(rig.now(), 500 * sim::kMilli + c.reads * 100 * us);
  }
}

TEST(TaskFile, PacketSignatureReadsAndComparesBothBytes) {
  struct Case {
    u8 low, high;
    bool packet;
  };
  // 0x14 and 0xEB are the ATAPI signature. Each failing case spoils one byte, so a comparison of
  // only one of them would not pass.
  for (const Case c : {Case{0x14, 0xEB, true}, Case{0x14, 0x00, false}, Case{0x00, 0xEB, false}}) {
    CardRig rig;
    rig.device->registers[kRegCylinderLow] = c.low;
    rig.device->registers[kRegCylinderHigh] = c.high;
    EXPECT_EQ(HasPacketSignature(rig.ext.get()), c.packet);
    // Cylinder Low, then Cylinder High, whatever the first one held.
    ASSERT_EQ(rig.accesses().size(), 2u);
    EXPECT_EQ(rig.accesses()[0].address, rig.task(kRegCylinderLow));
    EXPECT_EQ(rig.accesses()[1].address, rig.task(kRegCylinderHigh));
    EXPECT_FALSE(rig.accesses()[0].write || rig.accesses()[1].write);
  }
}

}  // namespace
