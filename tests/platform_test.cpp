// The simulated PC's core: virtual clock, buses, recorder, linear space.
#include <gtest/gtest.h>

#include <vector>

#include "driver/host/cpu_access.h"
#include "sim/platform.h"

namespace {

// Checks the simulated PC from the clock upwards. Events run as the clock advances, bus accesses
// advance it by their cost, and linear addresses lead processor reads to mapped memory. The later
// tests compare bulk runs with the same run made access by access: both must move the same data,
// end at the same time and let events and observers see the same states. Small bus targets defined
// here stand in for devices and expose what reached them.
TEST(Clock, RunsEventsInTimeOrderAsTimeAdvances) {
  sim::Clock clock;
  std::vector<int> order;
  clock.schedule_at(300, [&] { order.push_back(3); });
  clock.schedule_at(100, [&] { order.push_back(1); });
  auto cancelled = clock.schedule_at(200, [&] { order.push_back(2); });
  clock.cancel(cancelled);
  // The clock runs the event due at 100 and then goes on to 150, rather than stopping at the last
  // event.
  clock.advance(150);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(clock.now(), 150u);
  clock.advance(1000);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.now(), 1150u);
  EXPECT_FALSE(clock.has_events());
}

// The callback must read 40, its due time, although the single advance that triggers it goes to
// 100.
TEST(Clock, AnEventSeesItsOwnTime) {
  sim::Clock clock;
  sim::Nanos seen = 0;
  clock.schedule_in(40, [&] { seen = clock.now(); });
  clock.advance(100);
  EXPECT_EQ(seen, 40u);
}

// Ignores address and width and always answers all 32 bits, so any narrowing seen in a test was
// done by the bus.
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
  // The one-byte read keeps the low byte of 0x12345678. The write below is cut the same way before
  // it reaches the latch: 0x1AB arrives as 0xAB.
  EXPECT_EQ(p.io.read(0x301, 1), 0x78u);
  p.io.write(0x300, 1, 0x1AB);
  EXPECT_EQ(latch.value, 0xABu);
  // Three reads and one write; the reads that no target owns are recorded as well.
  ASSERT_EQ(p.recorder.accesses().size(), 4u);
  const sim::Access& w = p.recorder.accesses().back();
  EXPECT_TRUE(w.write);
  EXPECT_EQ(w.address, 0x300u);
  EXPECT_EQ(w.value, 0xABu);
  EXPECT_EQ(p.io.describe(0x301, false), "latch+0x1");
}

// Nothing is mapped at 0x10, yet both reads are charged: 300 for the two-byte one plus 600 for the
// four-byte one.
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
  // The mapping is 16 bytes long, so offset 15 is the last that translates.
  EXPECT_FALSE(p.linear.translate(linear + 16).has_value());
  // Ordinary memory passes straight through.
  u32 local = 0xCAFEF00D;
  EXPECT_EQ(CpuReadMemoryUlong(static_cast<u32>(reinterpret_cast<uintptr_t>(&local))), 0xCAFEF00Du);
}

}  // namespace

namespace {

// A port whose reads answer a counter and whose writes are kept, moving runs in bulk when asked.
struct CountingPort : sim::BusTarget {
  // When false, the run methods return 0, meaning nothing was moved, and the bus has to make the
  // accesses singly.
  bool runs = true;
  // next is both the value of the coming read and the number of reads made so far; run_calls
  // counts accepted runs only.
  std::uint32_t next = 0, run_calls = 0;
  std::vector<std::uint32_t> written;
  std::uint32_t bus_read(std::uint32_t, unsigned) override { return next++; }
  void bus_write(std::uint32_t, unsigned, std::uint32_t v) override { written.push_back(v); }
  // Stores 16-bit words whatever width is asked for, so callers must use width 2 and a buffer of
  // count words.
  std::uint32_t bus_read_run(std::uint32_t, unsigned, std::uint32_t count, bool, void* data) override {
    if (!runs) return 0;
    ++run_calls;
    auto* out = static_cast<std::uint16_t*>(data);
    for (std::uint32_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(next++);
    return count;
  }
  std::uint32_t bus_write_run(std::uint32_t, unsigned, std::uint32_t count, bool, const void* data) override {
    if (!runs) return 0;
    ++run_calls;
    const auto* in = static_cast<const std::uint16_t*>(data);
    written.insert(written.end(), in, in + count);
    return count;
  }
};

// What an event sees of a run of 10 accesses of 100 ns each: how many reads and writes were made
// when it ran, and the time it ran and the run ended at.
struct RunSeen {
  std::uint32_t reads_before = 0, writes_before = 0;
  sim::Nanos end = 0;
  std::vector<std::uint16_t> values;
  // Compares every field, so one EXPECT_EQ covers the counts, the data and the end time.
  bool operator==(const RunSeen&) const = default;
};

// Makes one run of 10 accesses with an event due at event_at. Either flag can force single
// accesses: bulk at the bus, target_runs at the port.
RunSeen RunAcross(bool bulk, bool target_runs, sim::Nanos event_at, bool write) {
  sim::Platform p;
  p.recorder.enabled = false;
  p.io.bulk = bulk;
  CountingPort port;
  port.runs = target_runs;
  p.io.map(0x1F0, 1, &port, "port");
  p.io.set_cost_function([](const sim::Access&) { return 100; });
  RunSeen seen;
  p.clock.schedule_at(event_at, [&] {
    seen.reads_before = port.next;
    seen.writes_before = static_cast<std::uint32_t>(port.written.size());
  });
  std::vector<std::uint16_t> values(10);
  for (std::uint16_t i = 0; i < 10; ++i) values[i] = static_cast<std::uint16_t>(0x100 + i);
  if (write) {
    p.io.write_run(0x1F0, 2, 10, false, values.data());
    // For a write, the values compared are those the port received, not those sent.
    values.assign(port.written.begin(), port.written.end());
  } else {
    p.io.read_run(0x1F0, 2, 10, false, values.data());
  }
  seen.values = values;
  seen.end = p.clock.now();
  return seen;
}

TEST(Bus, RunsStopAtTheNextEventExactlyWhereSingleAccessesWould) {
  for (bool write : {false, true}) {
    // The times probe the edges: the start, either side of the first access's end at 100, the
    // middle of a later access, and the run's end at 1000. At 5000 the event is never reached, so
    // its counts stay 0.
    for (sim::Nanos at : {0, 1, 99, 100, 101, 450, 999, 1000, 5000}) {
      const RunSeen single = RunAcross(false, true, at, write);
      EXPECT_EQ(RunAcross(true, true, at, write), single) << (write ? "write " : "read ") << at;
      EXPECT_EQ(RunAcross(true, false, at, write), single) << "declined, " << (write ? "write " : "read ") << at;
      EXPECT_EQ(single.end, 1000u);
    }
  }
}

// Traces and timelines watch a run access by access: while one watches, a run reaches it as
// single accesses would (each at its own time), and once it stops watching runs go in bulk again.
TEST(Bus, AnObserverSeesEachAccessOfARunAsSingleAccessesGiveIt) {
  struct Seen : sim::RunObserver {
    std::vector<sim::Access> accesses;
    void access(const sim::Access& a) override { accesses.push_back(a); }
  };
  // Makes the same run twice, first watched and then unwatched. The observer therefore holds 10
  // accesses, not 20, and run_calls shows whether bulk transfer was used.
  auto watched = [](bool bulk, bool write, std::uint32_t& run_calls) {
    sim::Platform p;
    p.recorder.enabled = false;
    p.io.bulk = bulk;
    CountingPort port;
    p.io.map(0x1F0, 1, &port, "port");
    p.io.set_cost_function([](const sim::Access&) { return 100; });
    Seen seen;
    p.watch(seen);
    std::vector<std::uint16_t> values(10, 0x5A5A);
    if (write) p.io.write_run(0x1F0, 2, 10, false, values.data());
    else p.io.read_run(0x1F0, 2, 10, false, values.data());
    p.unwatch(seen);
    if (write) p.io.write_run(0x1F0, 2, 10, false, values.data());
    else p.io.read_run(0x1F0, 2, 10, false, values.data());
    run_calls = port.run_calls;
    return seen.accesses;
  };
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    std::uint32_t single_calls = 0, bulk_calls = 0;
    const std::vector<sim::Access> single = watched(false, write, single_calls);
    const std::vector<sim::Access> bulk = watched(true, write, bulk_calls);
    ASSERT_EQ(bulk.size(), 10u);
    ASSERT_EQ(single.size(), 10u);
    for (std::size_t i = 0; i < bulk.size(); ++i) {
      EXPECT_EQ(bulk[i].time, single[i].time);
      // An access is stamped before its own cost is added: the first at 0, the fourth at 300.
      EXPECT_EQ(bulk[i].time, 100 * i);
      EXPECT_EQ(bulk[i].value, single[i].value);
      EXPECT_EQ(bulk[i].write, write);
    }
    EXPECT_EQ(single_calls, 0u);
    // Only a minimum is checked, which leaves open how many pieces the bus splits a run into.
    EXPECT_GE(bulk_calls, 1u) << "the unwatched run went access by access";
  }
}

}  // namespace
