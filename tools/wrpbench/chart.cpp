// The benchmark's chart: each mode's throughput on the virtual clock against the bus ceiling of
// its path, one group per build of the driver, discovery's own choice marked.
#include <fmt/format.h>

#include "tools/charts/svg_chart.h"
#include "tools/wrpbench/bench.h"

namespace wrpbench {

// Turns a finished BenchReport into chart data, which to_svg hands to the renderer. The modes are
// walked once per driver build, so native bars come before image bars and each build keeps the
// report's mode order. Nothing is measured or changed here; rates are only scaled from bytes to
// 10^6 bytes per second.
charts::BarChart bench_chart(const BenchReport& r) {
  charts::BarChart chart;
  chart.title = "Throughput of each transfer mode on the modelled bus";
  chart.subtitle = fmt::format("{}, {} drive, {:.1f} MB in {} KB READ(10) requests", r.machine, r.drive,
                               static_cast<double>(r.medium_bytes) / 1e6, r.options.request_kb);
  chart.unit = "MB/s on the virtual clock (10^6 bytes per second)";
  for (const char* driver : {"native", "image"}) {
    charts::BarGroup group;
    group.title =
        std::string(driver) == "native" ? "driver built in (native)" : "driver image on the emulated processor";
    for (const ModeResult& m : r.modes) {
      if (m.driver != driver) continue;
      charts::Bar bar;
      bar.label = r.adapters > 1 ? fmt::format("{} #{}", m.mode, m.adapter) : m.mode;
      if (!m.error.empty()) {
        // A failed mode keeps its place in the chart: its bar has a label and the reason, but no
        // value or reference is set.
        bar.note = "could not run: " + m.error;
      } else {
        bar.value = m.bus_rate / 1e6;
        bar.reference = m.ceiling / 1e6;
        bar.note = fmt::format("{:.3f} of {:.3f} MB/s ({:.0f}%){}", m.bus_rate / 1e6, m.ceiling / 1e6,
                               100 * m.bus_rate / m.ceiling, m.verified ? "" : ", data NOT verified");
      }
      // Discovery's choice does not depend on the build, so the same mode can be marked in both
      // groups.
      if (m.mode == r.chosen_at_discovery && m.adapter == 0) bar.mark = "◀ discovery's choice";
      group.bars.push_back(std::move(bar));
    }
    // Without a driver image no result matches "image", and the empty group is dropped.
    if (!group.bars.empty()) chart.groups.push_back(std::move(group));
  }
  chart.footnotes = {"Bars: bytes read over the virtual time of the read; dashed ticks: the bus ceiling of the mode "
                     "(two bytes per card cycle, no processor time)."};
  return chart;
}

std::string to_svg(const BenchReport& r) { return charts::RenderSvg(bench_chart(r)); }

}  // namespace wrpbench
