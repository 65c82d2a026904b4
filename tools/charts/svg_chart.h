// A small horizontal bar chart as SVG, for the tools' pictures: the tuning trials of discovery,
// the benchmark's transfer modes. Bars come in groups; a bar may have a reference value (the bus
// ceiling it ran under), drawn as a dashed tick across its row; a marked bar is drawn in another
// colour with its mark beside it.
// Plain SVG 1.1 (rects, lines, text), which browsers and rsvg-convert render alike.
#pragma once

#include <string>
#include <vector>

namespace charts {

struct Bar {
  std::string label;  // left of the bar
  double value = 0;   // in the chart's unit; a bar of 0 is drawn empty ("not measured")
  std::string note;   // right of the bar, e.g. the registry value it came from
  std::string mark;   // non-empty: the bar is highlighted and this is written after the note
  double reference = 0;  // > 0: a dashed tick across the row at this value
};

struct BarGroup {
  std::string title;
  std::vector<Bar> bars;
};

struct BarChart {
  std::string title, subtitle;
  std::string unit;  // of the values, on the axis
  std::vector<BarGroup> groups;
  std::vector<std::string> footnotes;
};

struct ChartSize {
  int width = 0, height = 0;
};

// The size the SVG declares (pixels at 96 dpi): fixed width, height from the rows.
ChartSize SizeOf(const BarChart& chart);
std::string RenderSvg(const BarChart& chart);
// Throws std::runtime_error when the file cannot be written.
void WriteSvg(const BarChart& chart, const std::string& path);

}  // namespace charts
