/*
 * Turns a chart of grouped horizontal bars into one SVG text and can save it to a file. AxisEnd
 * picks the value at the right end of the scale, and each bar, reference tick and axis tick is
 * placed against it. RenderSvg walks down the page with a running y, adding the same row heights
 * that SizeOf sums for the declared height, so a change to the layout in one must be made in the
 * other. Text from the chart passes through Escaped before it joins the markup.
 */
#include "svg_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace charts {

namespace {

constexpr int kWidth = 960;
constexpr int kLabelWidth = 150;   // bar labels, left
constexpr int kNoteWidth = 330;    // notes and marks, right of the longest bar
constexpr int kMargin = 16;
constexpr int kTitleHeight = 62;
constexpr int kGroupHeading = 26;
constexpr int kRow = 24;
constexpr int kBarHeight = 16;
constexpr int kAxisHeight = 40;
constexpr int kFootnoteRow = 18;
// With the present numbers the bars start at x = 16 + 150 = 166 and the longest is 960 - 166 - 330
// - 16 = 448 wide, ending at 614.
constexpr int kBarsLeft = kMargin + kLabelWidth;
constexpr int kBarsWidth = kWidth - kBarsLeft - kNoteWidth - kMargin;

constexpr const char* kBarColour = "#7f9fbf";
constexpr const char* kMarkColour = "#d9822b";
constexpr const char* kLineColour = "#b03030";

// Works byte by byte, so an ampersand it has just written is not escaped again, and UTF-8
// sequences pass unchanged because their bytes never equal these ASCII characters.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A round axis end above the largest value.
double AxisEnd(const BarChart& chart) {
  // Starting at 0 keeps negative values from setting the scale; references count too, so a tick
  // beyond the longest bar still fits.
  double top = 0;
  for (const BarGroup& g : chart.groups) {
    for (const Bar& b : g.bars) top = std::max({top, b.value, b.reference});
  }
  // With nothing positive, or an infinite value, the logarithm below would give no usable step; an
  // end of 1 also keeps x_of from dividing by zero.
  if (!(top > 0) || !std::isfinite(top)) return 1;
  // The power of ten at or below top: 130 gives 100, and the loop then takes 1.5 * 100 = 150, the
  // first candidate to leave 2% of headroom over 130.
  const double step = std::pow(10.0, std::floor(std::log10(top)));
  for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (m * step >= top * 1.02) return m * step;
  // Reached when top is within 2% of the next power of ten: 99 needs 100.98, which 10 * 10 misses,
  // so the end is 100 and still above top.
  return 10 * step;
}

// Fewer decimals as values grow: 0.5 gives 0.50, 12.5 stays 12.5 and 150 gives 150.
std::string Number(double v) { return v >= 100 ? fmt::format("{:.0f}", v) : v >= 10 ? fmt::format("{:.1f}", v) : fmt::format("{:.2f}", v); }

}  // namespace

// One group of three bars without footnotes comes to 62 + 26 + 72 + 40 + 16 = 216 high.
ChartSize SizeOf(const BarChart& chart) {
  int rows = 0;
  for (const BarGroup& g : chart.groups) rows += kGroupHeading + kRow * static_cast<int>(g.bars.size());
  const int footnotes = kFootnoteRow * static_cast<int>(chart.footnotes.size());
  return {kWidth, kTitleHeight + rows + kAxisHeight + footnotes + kMargin};
}

std::string RenderSvg(const BarChart& chart) {
  const ChartSize size = SizeOf(chart);
  const double end = AxisEnd(chart);
  // Clamping keeps every finite value inside the bar area: a negative one lands on the left edge,
  // and one above end stops at the right.
  auto x_of = [&](double v) { return kBarsLeft + std::clamp(v / end, 0.0, 1.0) * kBarsWidth; };
  std::string s = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n"
      "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n",
      size.width, size.height);
  s += fmt::format("<text x=\"{}\" y=\"26\" font-size=\"17\" font-weight=\"bold\">{}</text>\n", kMargin,
                   Escaped(chart.title));
  s += fmt::format("<text x=\"{}\" y=\"46\" fill=\"#444\">{}</text>\n", kMargin, Escaped(chart.subtitle));

  int y = kTitleHeight;
  const int bars_top = y;
  for (const BarGroup& g : chart.groups) {
    s += fmt::format("<text x=\"{}\" y=\"{}\" font-weight=\"bold\">{}</text>\n", kMargin, y + 18, Escaped(g.title));
    y += kGroupHeading;
    for (const Bar& b : g.bars) {
      const double right = x_of(b.value);
      s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", kBarsLeft - 8, y + 16,
                       Escaped(b.label));
      // Zero and negative values get a grey stub two pixels wide, so the row does not look as if
      // its bar had been lost.
      if (b.value > 0) {
        s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"{}\"/>\n", kBarsLeft, y + 4,
                         right - kBarsLeft, kBarHeight, b.mark.empty() ? kBarColour : kMarkColour);
      } else {
        s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"2\" height=\"{}\" fill=\"#bbb\"/>\n", kBarsLeft, y + 4,
                         kBarHeight);
      }
      // The note is escaped before the tspan is appended; escaping the joined string would turn
      // the tspan's own tags into visible text.
      std::string note = Escaped(b.note);
      if (!b.mark.empty())
        note += fmt::format(" <tspan font-weight=\"bold\" fill=\"{}\">{}</tspan>", kMarkColour, Escaped(b.mark));
      double text_x = std::max(right, double(kBarsLeft)) + 6;
      if (b.reference > 0) {
        const double x = x_of(b.reference);
        s += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"{3}\" stroke-width=\"2\" "
                         "stroke-dasharray=\"4,2\"/>\n",
                         x, y + 1, y + kRow - 1, kLineColour);
        // A reference to the right of the bar pushes the note past its dashed line, which would
        // otherwise run through the words.
        text_x = std::max(text_x, x + 6);
      }
      s += fmt::format("<text x=\"{:.1f}\" y=\"{}\">{}</text>\n", text_x, y + 16, note);
      y += kRow;
    }
  }

  // The axis under the bars, five ticks.
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#888\"/>\n", kBarsLeft, bars_top, y);
  s += fmt::format("<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\" stroke=\"#888\"/>\n", kBarsLeft,
                   kBarsLeft + kBarsWidth, y);
  // Both ends are included, so an axis ending at 150 is labelled 0.00, 30.0, 60.0, 90.0, 120 and
  // 150.
  for (int i = 0; i <= 5; ++i) {
    const double v = end * i / 5;
    const double x = x_of(v);
    s += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#888\"/>\n", x, y, y + 4);
    s += fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\" fill=\"#444\">{}</text>\n", x, y + 17,
                     Number(v));
  }
  s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#444\">{}</text>\n", kBarsLeft + kBarsWidth / 2,
                   y + 33, Escaped(chart.unit));
  y += kAxisHeight;
  for (const std::string& f : chart.footnotes) {
    s += fmt::format("<text x=\"{}\" y=\"{}\" fill=\"#444\" font-size=\"11\">{}</text>\n", kMargin, y + 12, Escaped(f));
    y += kFootnoteRow;
  }
  s += "</svg>\n";
  return s;
}

void WriteSvg(const BarChart& chart, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << RenderSvg(chart);
  // A failed open leaves the stream in a failed state and makes the insertion do nothing, so this
  // one test covers that case as well.
  if (!out) throw std::runtime_error("cannot write the chart " + path);
}

}  // namespace charts
