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

#include "support/cd_rig.h"
#include "tools/charts/svg_chart.cpp"  // the tools have no library of their own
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
  const std::string command = "rsvg-convert '" + svg + "' -o '" + png + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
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

TEST(TuningChart, TheBenchmarksChartRendersAtItsSize) {
  charts::BarChart chart{"Throughput of each transfer mode", "instant drive", "MB/s",
                         {{"64 MB in 32 KB requests",
                           {{"PIO16", 3.6, "3.6 of 4.2 MB/s", "", 4.2},
                            {"PIO32", 3.7, "3.7 of 4.2 MB/s", "", 4.2},
                            {"MMIO", 6.8, "6.8 of 8.3 MB/s", "◀ discovery's choice", 8.3}}}},
                         {"a footnote & <escaped> text"}};
  const Png png = Rendered(chart, "bench_chart_");
  EXPECT_EQ(png.width, charts::SizeOf(chart).width);
  EXPECT_EQ(png.height, charts::SizeOf(chart).height);
  EXPECT_GT(png.bytes, 3000u);
}

}  // namespace
