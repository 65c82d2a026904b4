// The bus timing model: what each access to the card, its window and other addresses costs under
// the controller's settings, and that those costs reach the virtual clock.
#include <gtest/gtest.h>

#include "sim/platform/platform.h"
#include "sim/platform/timing.h"
#include "sim/platform/timing_json.h"

namespace {

using sim::Access;
using sim::CardPathState;
using sim::Nanos;
using sim::Space;

// The task file spans eight ports from kCommand, so kCommand + 8 is already priced as a foreign
// port. The CardControl register sits at kControl + 1, and the window is 4 KB long, so kWindow +
// 0x1000 is the first address outside it.
constexpr std::uint32_t kCommand = 0x320, kControl = 0x32E, kWindow = 0xD0000;

struct CostCase {
  const char* what;
  CardPathState state;
  Access access;
  // Whole cost in nanoseconds, written as overhead plus bus cycles: 30 + 2 * 480 is two cycles of
  // four 120 ns clocks.
  Nanos expected;
};

Access io(std::uint32_t port, std::uint8_t width) { return Access{0, Space::Io, port, width, false, 0}; }
Access mem(std::uint32_t address, std::uint8_t width) { return Access{0, Space::Memory, address, width, false, 0}; }

CardPathState with_speed(std::uint8_t code, unsigned waits = 0) {
  CardPathState s;
  s.window_speed = code;
  s.memory_wait_states = waits;
  return s;
}
CardPathState cirrus(std::uint32_t timing, bool io_wait = false) {
  CardPathState s;
  // A timing of 0 set here is not the same as none set: cirrus(0) costs two clocks per cycle,
  // while a default state costs three.
  s.cirrus_timing = timing;
  s.io_wait_state = io_wait;
  // At this speed the window alone would need 240 ns, so a longer window cycle in a case can only
  // come from the Cirrus timing.
  s.window_speed = 0x04;
  return s;
}

// The access time of the window is rounded up to whole clocks before the extra clock is added. For
// 250 ns that is 3 + 1 clocks, or 480 ns, and a 32-bit access pays it twice. For 450 ns it is 4 +
// 1 clocks, or 600 ns.
TEST(BusTiming, EachAccessCostsItsCardCyclesPlusTheProcessorOverhead) {
  CardPathState io_wait;
  io_wait.io_wait_state = true;
  // Defaults: T = 120 ns, overhead 30 ns; I/O cycle 3 T; memory cycle 1 T + access time.
  const CostCase cases[] = {
      {"16-bit data read", {}, io(kCommand, 2), 30 + 360},
      {"32-bit data read is two card cycles", {}, io(kCommand, 4), 30 + 720},
      {"task-file byte register", {}, io(kCommand + 7, 1), 30 + 360},
      {"CardControl", {}, io(kControl + 1, 1), 30 + 360},
      {"I/O wait-state bit adds a clock per cycle", io_wait, io(kCommand, 4), 30 + 2 * 480},
      {"Cirrus timing 0x300 = 3 clocks", cirrus(0x000300), io(kCommand, 2), 30 + 360},
      {"Cirrus timing 0x000601 = 7 clocks", cirrus(0x000601), io(kCommand, 2), 30 + 840},
      {"Cirrus prescaler 16 on the command count", cirrus(0x004100), io(kCommand, 2), 30 + 16 * 120},
      {"Cirrus timing below 2 clocks is held at 2", cirrus(0x000000), io(kCommand, 2), 30 + 240},
      {"Cirrus plus I/O wait state", cirrus(0x000300, true), io(kCommand, 2), 30 + 480},
      {"window at speed 0x04 (100 ns)", with_speed(0x04), mem(kWindow, 2), 30 + 240},
      {"window at speed 0x01 (250 ns), 32 bits", with_speed(0x01), mem(kWindow + 0xFFC, 4), 30 + 2 * 480},
      {"window at 0x52 (450 ns)", with_speed(0x52), mem(kWindow, 2), 30 + 600},
      {"window at 0x08 (1 ns) runs at the shortest cycle", with_speed(0x08), mem(kWindow, 2), 30 + 240},
      {"memory wait states add a clock each", with_speed(0x04, 3), mem(kWindow, 2), 30 + 240 + 360},
      {"Cirrus timing lengthens the window cycle", cirrus(0x000601), mem(kWindow, 2), 30 + 840},
      {"controller index port", {}, io(0x3E0, 1), 30 + 720},
      {"port just past the task file", {}, io(kCommand + 8, 1), 30 + 720},
      {"memory just past the window", with_speed(0x04), mem(kWindow + 0x1000, 4), 30 + 360},
  };
  sim::Platform p;
  sim::BusTiming timing(p);
  timing.set_card_ports(kCommand, kControl);
  timing.set_window(kWindow);
  for (const CostCase& c : cases) {
    // Each case brings its own state, so a new probe has to replace the settings read through the
    // one before it. The lambda holds c by reference and is used only while c is alive.
    timing.set_probe([&] { return c.state; });
    EXPECT_EQ(timing.cost(c.access), c.expected) << c.what;
  }
}

TEST(BusTiming, SpeedCodesDecodeAsPcCardDeviceSpeeds) {
  // The low three bits pick a power of ten in nanoseconds and the next four a factor. 0x52 is 100
  // ns times 4.5, and 0x7B is 1000 ns times 8. Codes below 8 have no factor and stand for fixed
  // speeds, with 0x00 and 0x07 read as 250 ns.
  const std::pair<std::uint8_t, Nanos> cases[] = {{0x01, 250}, {0x02, 200}, {0x03, 150}, {0x04, 100}, {0x00, 250},
                                                  {0x07, 250}, {0x08, 1},   {0x52, 450}, {0x0A, 100}, {0x7B, 8000}};
  for (auto [code, ns] : cases) EXPECT_EQ(sim::device_speed_nanos(code), ns) << int(code);
}

TEST(BusTiming, ListedSpeedTimesOverrideTheDecoding) {
  sim::Platform p;
  sim::TimingFigures f;
  // Decoded, 0x52 would be 450 ns and cost five clocks; the listed 60 ns fits in one.
  f.speed_times[0x52] = 60;
  sim::BusTiming timing(p, f);
  timing.set_window(kWindow);
  timing.set_probe([] { return with_speed(0x52); });
  EXPECT_EQ(timing.memory_cycle(), 240u);  // 1 + 1 clocks
  // Bytes per second at best: each 240 ns cycle moves two bytes.
  EXPECT_DOUBLE_EQ(timing.memory_ceiling(), 2.0e9 / 240);
}

TEST(BusTiming, InstalledModelAdvancesTheClockAndSetsTheServiceCost) {
  sim::Platform p;
  p.recorder.enabled = false;
  {
    // The inner scope ends the model's life while the platform lives on, which is what the checks
    // after it depend on.
    sim::BusTiming timing(p);
    timing.set_card_ports(kCommand, kControl);
    timing.install();
    EXPECT_EQ(p.port_service_cost, timing.figures.service_call);
    p.io.read(kCommand, 4);
    p.io.read(kCommand, 2);
    EXPECT_EQ(p.clock.now(), Nanos{750 + 390});
    // The 32-bit read counts as two card cycles and the 16-bit read as one.
    EXPECT_EQ(timing.totals().io_cycles, 3u);
    EXPECT_EQ(timing.totals().charged, p.clock.now());
  }
  // Once the model is gone, accesses are free again.
  const Nanos before = p.clock.now();
  p.io.read(kCommand, 2);
  EXPECT_EQ(p.clock.now(), before);
  EXPECT_EQ(p.port_service_cost, 0u);
}

TEST(BusTiming, FiguresRoundTripThroughJsonAndUnknownFieldsAreRefused) {
  sim::TimingFigures f;
  // Speed codes are JSON keys and therefore strings, accepted in hexadecimal or decimal.
  from_json(nlohmann::json::parse(R"({"bus_clock": 100, "io_split_clocks": 8,
                                      "speed_times": {"0x52": 60, "8": 500}})"),
            f);
  EXPECT_EQ(f.bus_clock, 100u);
  EXPECT_EQ(f.io_split_clocks, 8u);
  EXPECT_EQ(f.speed_times.at(0x52), 60u);
  EXPECT_EQ(f.speed_times.at(0x08), 500u);
  EXPECT_EQ(f.io_cycle_clocks, 3u);  // untouched fields keep their defaults

  nlohmann::json j;
  to_json(j, f);
  sim::TimingFigures back;
  from_json(j, back);
  EXPECT_EQ(back.speed_times, f.speed_times);
  EXPECT_EQ(back.bus_clock, 100u);

  EXPECT_THROW(from_json(nlohmann::json::parse(R"({"bus_clok": 1})"), f), std::invalid_argument);
  // A speed code is one byte, so 0x152 must be refused rather than cut down to 0x52.
  EXPECT_THROW(from_json(nlohmann::json::parse(R"({"speed_times": {"0x152": 1}})"), f), std::invalid_argument);
}

}  // namespace

namespace {

TEST(BusTiming, SettingsAreReadAgainAfterAControllerWriteOrAnInvalidation) {
  sim::Platform p;
  p.recorder.enabled = false;
  sim::BusTiming timing(p);
  timing.set_card_ports(kCommand, kControl);
  timing.install();
  CardPathState live;  // the controller's state as the probe sees it
  unsigned probes = 0;
  timing.set_probe([&] {
    ++probes;
    return live;
  });
  EXPECT_EQ(timing.io_cycle(), 360u);
  // The state changes behind the model's back, so the 360 ns still expected after the two card
  // accesses shows that the earlier settings are being reused.
  live.io_wait_state = true;
  p.io.read(kCommand, 2);  // card accesses do not change the path's settings
  p.io.write(kControl + 1, 1, 0x51);
  EXPECT_EQ(timing.io_cycle(), 360u);
  p.io.write(0x3E1, 1, 0x08);  // a controller register write
  EXPECT_EQ(timing.io_cycle(), 480u);
  live.io_wait_state = false;
  // No register write announced this change, so the model has to be told to drop what it read.
  timing.invalidate();
  EXPECT_EQ(timing.io_cycle(), 360u);
  // One read of the settings at first use, one after the controller write and one after the
  // invalidation.
  EXPECT_EQ(probes, 3u);
}

// A port block owned by a model on the bus is charged by the bus itself from the timing model's
// class for it: the same costs and totals as through the model, following the settings and the
// model's ranges as they change.
TEST(BusTiming, MappedCardPortsCostWhatTheModelSaysAsSettingsAndRangesChange) {
  // Declared before the platform so that it outlives the bus that is given its address. The data
  // is irrelevant, as only costs are measured.
  struct Ports : sim::BusTarget {
    std::uint32_t bus_read(std::uint32_t, unsigned) override { return 0; }
    void bus_write(std::uint32_t, unsigned, std::uint32_t) override {}
  } ports;
  sim::Platform p;
  p.recorder.enabled = false;
  p.io.map(kCommand, 8, &ports, "task file");
  sim::BusTiming timing(p);
  timing.set_card_ports(kCommand, kControl);
  timing.install();
  CardPathState live;
  timing.set_probe([&] { return live; });
  auto read_costs = [&](unsigned width) {
    const Nanos before = p.clock.now();
    p.io.read(kCommand, width);
    return p.clock.now() - before;
  };
  EXPECT_EQ(read_costs(2), 390u);
  EXPECT_EQ(read_costs(2), 390u);
  EXPECT_EQ(read_costs(4), 750u);
  live.io_wait_state = true;
  p.io.write(0x3E1, 1, 0x08);  // a controller register write: the settings are read again
  EXPECT_EQ(read_costs(2), 510u);
  live.io_wait_state = false;
  timing.invalidate();
  EXPECT_EQ(read_costs(4), 750u);
  // The new ranges must count at once, without an invalidation. A 16-bit read here now costs 30 +
  // 720, the same figure as a 32-bit card read, so the totals below are what tell the two apart.
  timing.set_card_ports(0x170, 0x376);  // the card answers elsewhere: these are other ports now
  EXPECT_EQ(read_costs(2), 750u);
  // Card cycles are 1 + 1 + 2 for the first three reads, then 1 and 2. The controller write and
  // the last read are the two other accesses.
  EXPECT_EQ(timing.totals().io_cycles, 7u);
  EXPECT_EQ(timing.totals().other_accesses, 2u);
  EXPECT_EQ(timing.totals().charged, p.clock.now());
}

}  // namespace
