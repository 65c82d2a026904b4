// The tuning chart and the benchmark's chart render with a real SVG renderer (rsvg-convert) to a
// picture of the size the chart declares; the tuning chart marks the method and the mode that the
// driver recorded in the registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/run_program.h"
#include "support/cd_rig.h"
#include "tools/charts/svg_chart.cpp"  // the tools have no library of their own
#include "tools/wrpbench/chart.cpp"
#include "tools/wrpsim/tuning_chart.cpp"
#include "tools/wrpsim/tuning_report.cpp"

namespace {

struct Png {
  std::size_t bytes = 0;
  int width = 0, height = 0;
};

// Renders the chart with rsvg-convert and reads the PNG's header.
Png Rendered(const charts::BarChart& chart, const std::string& name) {
  const std::string svg = testing::TempDir() + name + std::to_string(::getpid()) + ".svg";
  const std::string png = svg + ".png";
  charts::WriteSvg(chart, svg);
  const test::ProgramResult r = test::RunProgram("rsvg-convert", {svg, "-o", png});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(png, std::ios::binary);
  const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  std::remove(svg.c_str());
  std::remove(png.c_str());
  Png p;
  p.bytes = b.size();
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 24 || !std::equal(std::begin(signature), std::end(signature), b.begin())) return p;
  auto be32 = [&](std::size_t at) { return int(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]; };
  p.width = be32(16);  // IHDR: width, height after the chunk's length and type
  p.height = be32(20);
  return p;
}

TEST(TuningChart, RendersAtItsSizeWithTheRecordedChoiceMarked) {
  std::optional<wrpsim::TrialLog> log;
  test::CdRigConfig config;
  config.tuned = sim::TunedPcOptions{};
  config.before_load = [&](sim::Machine& m) {
    log.emplace(m.timing);
    m.platform.watch(*log);
  };
  test::CdRig rig(config);
  ASSERT_TRUE(rig.found());
  rig.machine.platform.unwatch(*log);
  const wrpsim::TuningReport report = wrpsim::ReadTuningReport(rig.machine);
  const charts::BarChart chart = wrpsim::TuningChart(log->trials(), report);

  std::vector<std::string> marked;
  std::size_t bars = 0;
  for (const charts::BarGroup& g : chart.groups) {
    for (const charts::Bar& b : g.bars) {
      ++bars;
      EXPECT_GT(b.value, 0) << b.label;
      EXPECT_GT(b.reference, 0) << b.label;
      if (!b.mark.empty()) marked.push_back(b.label + ": " + b.mark);
    }
  }
  EXPECT_EQ(bars, 10u);
  EXPECT_EQ(report.mode_text, "direct MMIO NS");
  EXPECT_EQ(marked, (std::vector<std::string>{"SpDir: ◀ chosen method: direct", "MtMM: ◀ chosen mode: MMIO"}));

  const Png png = Rendered(chart, "tuning_chart_");
  const charts::ChartSize size = charts::SizeOf(chart);
  EXPECT_EQ(png.width, size.width);
  EXPECT_EQ(png.height, size.height);
  EXPECT_GT(png.bytes, 10000u);  // bars and text, not a blank page
}

// The benchmark's chart is drawn from its report: a bar per mode and build against its ceiling,
// discovery's choice marked, a mode that could not run shown empty with the reason.
TEST(TuningChart, TheBenchmarksChartShowsEveryModeAgainstItsCeiling) {
  wrpbench::BenchReport report;
  report.options.driver_file = "WRP2718.MPD";
  report.machine = "default tuned PC";
  report.drive = "instant";
  report.medium_bytes = 64 << 20;
  report.chosen_at_discovery = "MMIO";
  auto mode = [](const char* name, const char* driver, double rate, double ceiling) {
    wrpbench::ModeResult m;
    m.mode = name;
    m.driver = driver;
    m.bus_rate = rate;
    m.ceiling = ceiling;
    return m;
  };
  for (const char* driver : {"native", "image"}) {
    report.modes.push_back(mode("PIO16", driver, 3.6e6, 4.2e6));
    report.modes.push_back(mode("MMIO", driver, 6.8e6, 8.3e6));
  }
  report.modes.push_back(mode("PIO32", "image", 0, 0));
  report.modes.back().error = "the card's memory window <is not> mapped";

  const charts::BarChart chart = wrpbench::bench_chart(report);
  ASSERT_EQ(chart.groups.size(), 2u);
  std::vector<std::string> rows;
  for (const charts::BarGroup& g : chart.groups) {
    for (const charts::Bar& b : g.bars)
      rows.push_back(
          fmt::format("{} {:.1f}/{:.1f} {}{}", b.label, b.value, b.reference, b.note, b.mark.empty() ? "" : " *"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "PIO16 3.6/4.2 3.600 of 4.200 MB/s (86%)", "MMIO 6.8/8.3 6.800 of 8.300 MB/s (82%) *",
                      "PIO16 3.6/4.2 3.600 of 4.200 MB/s (86%)", "MMIO 6.8/8.3 6.800 of 8.300 MB/s (82%) *",
                      "PIO32 0.0/0.0 could not run: the card's memory window <is not> mapped"}));
  const Png png = Rendered(chart, "bench_chart_");
  EXPECT_EQ(png.width, charts::SizeOf(chart).width);
  EXPECT_EQ(png.height, charts::SizeOf(chart).height);
  EXPECT_GT(png.bytes, 3000u);
}

}  // namespace
