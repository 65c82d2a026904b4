// The simulated PC's core: virtual clock, buses, recorder, linear space.
#include <gtest/gtest.h>

#include <vector>

#include "driver/host/cpu_access.h"
#include "sim/platform.h"

namespace {

TEST(Clock, RunsEventsInTimeOrderAsTimeAdvances) {
  sim::Clock clock;
  std::vector<int> order;
  clock.schedule_at(300, [&] { order.push_back(3); });
  clock.schedule_at(100, [&] { order.push_back(1); });
  auto cancelled = clock.schedule_at(200, [&] { order.push_back(2); });
  clock.cancel(cancelled);
  clock.advance(150);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(clock.now(), 150u);
  clock.advance(1000);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.now(), 1150u);
  EXPECT_FALSE(clock.has_events());
}

TEST(Clock, AnEventSeesItsOwnTime) {
  sim::Clock clock;
  sim::Nanos seen = 0;
  clock.schedule_in(40, [&] { seen = clock.now(); });
  clock.advance(100);
  EXPECT_EQ(seen, 40u);
}

struct Latch : sim::BusTarget {
  std::uint32_t value = 0x12345678;
  std::uint32_t bus_read(std::uint32_t, unsigned) override { return value; }
  void bus_write(std::uint32_t, unsigned, std::uint32_t v) override { value = v; }
};

TEST(Bus, UnownedAddressesReadAllOnesAndAccessesAreRecorded) {
  sim::Platform p;
  Latch latch;
  p.io.map(0x300, 2, &latch, "latch");
  EXPECT_EQ(p.io.read(0x200, 1), 0xFFu);
  EXPECT_EQ(p.io.read(0x200, 2), 0xFFFFu);
  EXPECT_EQ(p.io.read(0x301, 1), 0x78u);
  p.io.write(0x300, 1, 0x1AB);
  EXPECT_EQ(latch.value, 0xABu);
  ASSERT_EQ(p.recorder.accesses().size(), 4u);
  const sim::Access& w = p.recorder.accesses().back();
  EXPECT_TRUE(w.write);
  EXPECT_EQ(w.address, 0x300u);
  EXPECT_EQ(w.value, 0xABu);
  EXPECT_EQ(p.io.describe(0x301, false), "latch+0x1");
}

TEST(Bus, CostModelAdvancesTheClock) {
  sim::Platform p;
  p.io.set_cost_function([](const sim::Access& a) { return a.width == 4 ? 600 : 300; });
  p.io.read(0x10, 2);
  p.io.read(0x10, 4);
  EXPECT_EQ(p.clock.now(), 900u);
}

TEST(LinearSpace, MappedMemoryIsReachedThroughTheProcessorRoutines) {
  sim::Platform p;
  sim::PlatformGuard guard(p);
  Latch rom;
  p.memory.map(0xFFFF0, 16, &rom, "firmware");
  u32 linear = p.linear.map(0xFFFF0, 16);
  ASSERT_NE(linear, 0u);
  EXPECT_EQ(p.linear.translate(linear + 3).value(), 0xFFFF3u);
  EXPECT_EQ(CpuReadMemoryUlong(linear), 0x12345678u);
  EXPECT_FALSE(p.linear.translate(linear + 16).has_value());
  // Ordinary memory passes straight through.
  u32 local = 0xCAFEF00D;
  EXPECT_EQ(CpuReadMemoryUlong(static_cast<u32>(reinterpret_cast<uintptr_t>(&local))), 0xCAFEF00Du);
}

}  // namespace
