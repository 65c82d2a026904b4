// The card model: what the ten ports answer, the trial pattern, the read-back bits, removal,
// and the CardControl sequence checks that catch a driver writing bytes out of order.
#include <gtest/gtest.h>

#include <string>

#include "support/card_rig.h"
#include "support/clean_run.h"

namespace {

using test::CardRig;
// The eight task-file registers sit at kTask + 0 to kTask + 7, and kTask itself is the data port,
// the one the tests here read and write 16 or 32 bits wide.
constexpr std::uint32_t kTask = 0x320, kControl = 0x32E, kCardControl = 0x32F;

struct Bus {
  sim::Platform& p;
  std::uint32_t in(std::uint32_t port, unsigned width = 1) { return p.io.read(port, width); }
  // The value comes before the width here but after it in p.io.write; both are plain integers, so
  // swapped arguments would still compile.
  void out(std::uint32_t port, std::uint32_t v, unsigned width = 1) { p.io.write(port, width, v); }
};

TEST(Card, AnEmptySlotFloatsWhileCardControlStillAnswers) {
  CardRig rig({}, /*with_device=*/false);
  Bus bus{rig.machine.platform};
  // Starts at 1 because register 0 is the data port, checked below at both of its widths.
  for (std::uint32_t reg = 1; reg < 8; ++reg) EXPECT_EQ(bus.in(kTask + reg), 0xFFu) << reg;
  EXPECT_EQ(bus.in(kTask, 2), 0xFFFFu);
  EXPECT_EQ(bus.in(kTask, 4), 0xFFFFFFFFu);
  EXPECT_EQ(bus.in(kControl), 0xFFu);
  bus.out(kCardControl, 0x80);
  EXPECT_EQ(bus.in(kCardControl), 0x80u);
}

TEST(Card, A32BitDataAccessIsTwoDeviceWordsLowFirst) {
  CardRig rig;
  Bus bus{rig.machine.platform};
  rig.device->data_in = {0x1111, 0x2222, 0x3333};
  EXPECT_EQ(bus.in(kTask, 4), 0x22221111u);
  // The 32-bit read before this used up two device words, so a 16-bit read now gets the third.
  EXPECT_EQ(bus.in(kTask, 2), 0x3333u);
  bus.out(kTask, 0xBBBBAAAA, 4);
  EXPECT_EQ(rig.device->data_out, (std::vector<std::uint16_t>{0xAAAA, 0xBBBB}));
}

TEST(Card, TaskFileAndControlPortsReachTheDevice) {
  CardRig rig;
  Bus bus{rig.machine.platform};
  rig.device->registers[5] = 0xEB;
  EXPECT_EQ(bus.in(kTask + 5), 0xEBu);
  bus.out(kTask + 6, 0xB0);
  bus.out(kControl, 0x0A);
  EXPECT_EQ(rig.device->registers[6], 0xB0);
  EXPECT_EQ(rig.device->device_control, 0x0A);
  rig.device->set_status(0x58);
  EXPECT_EQ(bus.in(kControl), 0x58u);
}

TEST(Card, TrialReadsAnswerThePatternUntilEndTrial) {
  CardRig rig;
  Bus bus{rig.machine.platform};
  rig.device->data_in = {0x1234, 0x5678};
  bus.out(kCardControl, 0x91);
  bus.out(kCardControl, 0x52);
  EXPECT_TRUE(rig.machine.card.trial_active());
  // Pattern words alternate 0x55AA and 0xAA55. A 32-bit read takes two of them, low half first,
  // which gives 0xAA5555AA and leaves the next 16-bit read at 0x55AA again.
  EXPECT_EQ(bus.in(kTask, 4), 0xAA5555AAu);
  EXPECT_EQ(bus.in(kTask, 2), 0x55AAu);
  EXPECT_EQ(bus.in(kTask, 2), 0xAA55u);
  EXPECT_EQ(bus.in(kTask, 2), 0x55AAu);
  EXPECT_EQ(rig.device->data_reads, 0u);  // the device's data stays where it was
  bus.out(kCardControl, 0x90);
  bus.out(kCardControl, 0x51);
  EXPECT_FALSE(rig.machine.card.trial_active());
  EXPECT_EQ(bus.in(kTask, 2), 0x1234u);
  EXPECT_TRUE(rig.machine.card.violations().empty());
}

TEST(Card, ThePatternBreaksAfterTheConfiguredNumberOfReads) {
  sim::CardConfig config;
  // The limit counts port reads, not pattern words: two 32-bit reads, four words in all, still
  // match, and the third read differs.
  config.pattern_breaks_after = 2;
  CardRig rig(config);
  Bus bus{rig.machine.platform};
  bus.out(kCardControl, 0x91);
  bus.out(kCardControl, 0x52);
  EXPECT_EQ(bus.in(kTask, 4), 0xAA5555AAu);
  EXPECT_EQ(bus.in(kTask, 4), 0xAA5555AAu);
  EXPECT_NE(bus.in(kTask, 4), 0xAA5555AAu);
  // A new trial starts counting again.
  bus.out(kCardControl, 0x90);
  bus.out(kCardControl, 0x51);
  bus.out(kCardControl, 0x91);
  bus.out(kCardControl, 0x50);
  EXPECT_EQ(bus.in(kTask, 2), 0x55AAu);
}

TEST(Card, ReadBackBits) {
  struct Case {
    std::string name;
    sim::CardConfig config;
    sim::Nanos wait;
    std::uint8_t written;
    std::uint8_t read;
  };
  sim::CardConfig slow, never, assist, refusing;
  slow.power_up_delay = 50 * sim::kMilli;
  // An empty delay means the card never reports power, whereas a delay of 0 would mean at once.
  // The assist configuration clears it too, so bit 1 stays out of the bit 3 rows.
  never.power_up_delay.reset();
  assist.burst_assist = true;
  assist.power_up_delay.reset();
  refusing.refuse_revival = true;
  // A read returns the written byte with bits 1 and 3 replaced by the card's own state. So 0x10
  // reads 0x12 once powered, and 0x52 reads 0x50 without power. After 0x30, bit 1 means refusal
  // instead: the accepted row reads 0x30 although its 50 ms power-up delay is long past.
  const std::vector<Case> cases = {
      {"not powered yet", slow, 49 * sim::kMilli, 0x10, 0x10},
      {"powered after the delay", slow, 50 * sim::kMilli, 0x10, 0x12},
      {"never powers", never, 100 * sim::kSecond, 0x10, 0x10},
      {"bit 3 right after 0x10", assist, 0, 0x10, 0x18},
      {"bit 3 only after 0x10", assist, 0, 0x52, 0x50},
      {"revival accepted: bit 1 clear after 0x30", slow, sim::kSecond, 0x30, 0x30},
      {"revival refused: bit 1 set after 0x30", refusing, 0, 0x30, 0x32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardRig rig(c.config);
    Bus bus{rig.machine.platform};
    bus.out(kCardControl, 0x80);  // the first write starts the card's power-up
    // The wait lies between the two writes because the delay runs from the first one. The 49 ms
    // and 50 ms rows fix the boundary: power is there at exactly the delay.
    rig.machine.platform.clock.advance(c.wait);
    bus.out(kCardControl, c.written);
    EXPECT_EQ(bus.in(kCardControl), c.read);
  }
}

TEST(Card, ARemovedCardReadsAllOnesAndIgnoresWrites) {
  sim::CardConfig config;
  // Reads and writes both count: the status read, the write of 0xA0 and its read-back are the
  // three accesses that still work. set_status acts on the device directly and uses none of them.
  config.removed_after = 3;
  CardRig rig(config);
  Bus bus{rig.machine.platform};
  rig.device->set_status(0x50);
  EXPECT_EQ(bus.in(kControl), 0x50u);
  bus.out(kTask + 6, 0xA0);
  EXPECT_EQ(bus.in(kTask + 6), 0xA0u);
  EXPECT_FALSE(rig.machine.card.removed());
  // From the fourth access on the card is gone.
  bus.out(kTask + 6, 0xB0);
  EXPECT_TRUE(rig.machine.card.removed());
  EXPECT_EQ(bus.in(kTask + 6), 0xFFu);
  EXPECT_EQ(bus.in(kControl), 0xFFu);
  // Unlike an empty slot, a removed card no longer answers at CardControl either.
  EXPECT_EQ(bus.in(kCardControl), 0xFFu);
  EXPECT_EQ(bus.in(kTask, 4), 0xFFFFFFFFu);
  // The write of 0xB0 was the fourth access, so it was lost and the register keeps the earlier
  // value.
  EXPECT_EQ(rig.device->registers[6], 0xA0);
}

TEST(Card, TheDevicesIntrqReachesTheInterruptSink) {
  CardRig rig;
  std::vector<bool> levels;
  rig.machine.card.interrupt_sink = [&](bool level) { levels.push_back(level); };
  rig.device->raise_intrq();
  Bus bus{rig.machine.platform};
  bus.out(kControl, 0x0A);  // nIEN masks the line
  bus.out(kControl, 0x08);
  bus.in(kTask + 7);        // reading Status acknowledges it
  // Raising gives true, setting nIEN false, clearing it true again because the interrupt is still
  // pending, and the Status read false.
  EXPECT_EQ(levels, (std::vector<bool>{true, false, true, false}));
}

// Each entry: a CardControl byte written, or a read of it (kRead).
constexpr int kRead = -1;

TEST(Card, SequenceCheckerFlagsBytesOutOfOrder) {
  struct Case {
    std::string name;
    sim::CardConfig config;
    std::vector<int> steps;
    bool violation;
  };
  // With plain, bit 1 never reads set after 0x10; with powered, it does so at once. Rows with the
  // same bytes can therefore differ in their verdict.
  sim::CardConfig plain, assist, refusing, powered;
  plain.power_up_delay.reset();
  assist.burst_assist = true;
  refusing.refuse_revival = true;
  powered.power_up_delay = 0;
  // The checker judges by what was read back as well as by what was written. After 0x10, 0x81 is
  // right only if bit 1 was read set, and 0x41 must come before 0x52 exactly when bit 3 was. A
  // burst opened with 0x52 closes with 0x51, 0x40; one opened with 0x50 closes with 0x40, 0x51.
  const std::vector<Case> cases = {
      {"good transcript", plain,
       {0x10, kRead, 0x52, 0x51, 0x40, 0x10, kRead, 0x50, 0x40, 0x51, 0x00, 0x91, 0x51, 0x90, 0x51, 0x80, 0x00},
       false},
      {"failed power-up then release", plain, {0x80, 0x51, 0x40, 0x10, kRead, kRead, 0x80, 0x00}, false},
      {"power-up", powered, {0x80, 0x51, 0x40, 0x10, kRead, 0x81}, false},
      {"0x81 before bit 1 read set", plain, {0x80, 0x51, 0x40, 0x10, kRead, 0x81}, true},
      {"powered but 0x81 never written", powered, {0x80, 0x51, 0x40, 0x10, kRead, 0x00}, true},
      {"BeginBurst without read-back", plain, {0x10, 0x52}, true},
      {"0x41 without bit 3", plain, {0x10, kRead, 0x41, 0x52}, true},
      {"0x41 missing with bit 3", assist, {0x10, kRead, 0x52}, true},
      {"0x41 with bit 3", assist, {0x10, kRead, 0x41, 0x52, 0x51, 0x40}, false},
      {"16-bit burst closed the 32-bit way", plain, {0x10, kRead, 0x50, 0x51, 0x40}, true},
      {"32-bit burst closed the 16-bit way", plain, {0x10, kRead, 0x52, 0x40, 0x51}, true},
      {"burst left open", plain, {0x10, kRead, 0x52, 0x00}, true},
      {"trial without its kind", plain, {0x91, 0x90, 0x51}, true},
      {"revival after refusal goes on", refusing, {0x30, kRead, 0x81, 0x90}, true},
      {"refused revival stops", refusing, {0x30, kRead, 0x00}, false},
      {"accepted revival", plain, {0x30, kRead, 0x81, 0x90}, false},
      {"a byte that starts nothing", plain, {0x33}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row keeps violations and card state from carrying over into the next.
    CardRig rig(c.config);
    Bus bus{rig.machine.platform};
    for (int step : c.steps) {
      if (step == kRead)
        bus.in(kCardControl);
      else
        bus.out(kCardControl, static_cast<std::uint32_t>(step));
    }
    // Only the presence of a violation is compared, not its text or number; the list is printed
    // when the verdict is wrong.
    EXPECT_EQ(!rig.machine.card.violations().empty(), c.violation)
        << test::Listed(rig.machine.card.violations());
  }
}

}  // namespace
