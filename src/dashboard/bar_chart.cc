/*
 * Draws a BarChart as one SVG string. It sums each category's non-negative values to find the
 * tallest stack and derives a rounded grid scale from it. It then emits grid lines with labels,
 * one stacked column per category with a hover title per segment, the category labels, and a
 * legend when there is more than one series. All geometry lives in a fixed box with margins,
 * coordinates are printed with one decimal, and every label passes through xmlEscaped.
 */
#include "dashboard/bar_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelk::dashboard {
namespace {

// The drawing's size in CSS pixels; the page scales it to its column.
constexpr double kWidth = 640, kHeight = 260;
// Margins around the plot: left for the grid numbers, top for the title, bottom for the category
// labels and the legend.
constexpr double kLeft = 56, kRight = 16, kTop = 36, kBottom = 48;
// Colours that stay apart for the usual handful of apps; more apps reuse them in turn.
constexpr const char* kColours[] = {"#3b6fd6", "#e07b39", "#3aa675", "#b04fc2",
                                    "#d4a72c", "#4bb4c9", "#c94b61", "#7a869a"};
// For example, the ninth series (s = 8) takes kColours[0] again.
constexpr size_t kColourCount = sizeof kColours / sizeof kColours[0];
// Labels longer than this are cut with an ellipsis so that they don't run into each other.
constexpr size_t kMaxLabelBytes = 18;

// Axis and tooltip numbers: 1234 prints "1234", 45000 prints "45k" and 2500000 prints "2.5M".
std::string number(double value) {
  char text[32];
  if (value >= 1e6) {
    std::snprintf(text, sizeof text, "%.1fM", value / 1e6);
  } else if (value >= 1e4) {
    std::snprintf(text, sizeof text, "%.0fk", value / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", value);
  }
  return text;
}

// Every coordinate and size in the SVG is written through this, with one decimal.
std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A round step (1, 2 or 5 times a power of ten) giving about four grid lines up to top; whole
// numbers, since everything drawn is a count.
double gridStep(double top) {
  // Example: top 37 gives raw 9.25 and power 1, and the first m with 9.25 <= m is 10, so the step
  // is 10. Top 9 gives raw 2.25 and a step of 5. The max keeps raw at 1 or more, so the step is
  // never fractional.
  double raw = std::max(1.0, top / 4);
  double power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

std::string shortLabel(const std::string& text) {
  if (text.size() <= kMaxLabelBytes) return text;
  // The ellipsis is three bytes, so the result can be somewhat longer than kMaxLabelBytes. The
  // loop backs up past UTF-8 continuation bytes so that no character is split; a 25-byte ASCII
  // label keeps 17 bytes plus "…".
  size_t cut = kMaxLabelBytes - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  return text.substr(0, cut) + "\u2026";
}

}  // namespace

// Covers the five characters special in XML text and in quoted attribute values, so labels can go
// both inside title elements and inside attributes.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BarChart::svg() const {
  // Out-of-range indexes and negative values read as 0, so short or ragged rows of values still
  // draw.
  auto at = [&](size_t c, size_t s) {
    return c < values.size() && s < values[c].size() ? std::max(0.0, values[c][s]) : 0.0;
  };
  double top = 0;
  for (size_t c = 0; c < categories.size(); ++c) {
    double sum = 0;
    for (size_t s = 0; s < series.size(); ++s) sum += at(c, s);
    top = std::max(top, sum);
  }
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth) +
                    "\" height=\"" + fixed(kHeight) + "\" viewBox=\"0 0 " + fixed(kWidth) + " " +
                    fixed(kHeight) + "\" font-family=\"sans-serif\" font-size=\"11\">";
  out += "<title>" + xmlEscaped(title) + "</title>";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
  out += "<text x=\"" + fixed(kLeft) + "\" y=\"18\" font-size=\"13\" font-weight=\"bold\" " +
         "fill=\"#222\">" + xmlEscaped(title) + "</text>";
  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  const double baseY = kTop + plotH;
  // A chart with no categories or with nothing above 0 returns early with a message; this also
  // keeps scaleTop from being 0 in the divisions below.
  if (top <= 0 || categories.empty()) {
    out += "<text class=\"empty\" x=\"" + fixed(kWidth / 2) + "\" y=\"" + fixed(kTop + plotH / 2) +
           "\" text-anchor=\"middle\" fill=\"#777\">Nothing recorded in these days</text></svg>";
    return out;
  }
  double step = gridStep(top);
  // For example, top 37 with step 10 gives scaleTop 40 and lines at 0, 10, 20, 30 and 40. The
  // half-step slack in the loop bound absorbs floating-point drift so that the top line is not
  // lost.
  double scaleTop = std::ceil(top / step) * step;
  for (double v = 0; v <= scaleTop + step / 2; v += step) {
    double y = baseY - v / scaleTop * plotH;
    out += "<line x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kWidth - kRight) + "\" y1=\"" +
           fixed(y) + "\" y2=\"" + fixed(y) + "\" stroke=\"#e3e6eb\"/>";
    out += "<text x=\"" + fixed(kLeft - 6) + "\" y=\"" + fixed(y + 4) +
           "\" text-anchor=\"end\" fill=\"#555\">" + number(v) + "</text>";
  }
  const double slot = plotW / double(categories.size());
  // A bar takes 60% of its slot, clamped between 2 and 48 pixels.
  const double barW = std::max(2.0, std::min(48.0, slot * 0.6));
  for (size_t c = 0; c < categories.size(); ++c) {
    double x = kLeft + slot * double(c) + (slot - barW) / 2;
    double y = baseY;
    for (size_t s = 0; s < series.size(); ++s) {
      double h = at(c, s) / scaleTop * plotH;
      // A zero segment draws nothing and does not move y, so the stack stays continuous.
      if (h <= 0) continue;
      y -= h;
      out += "<rect class=\"bar\" x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\" width=\"" +
             fixed(barW) + "\" height=\"" + fixed(h) + "\" fill=\"" + kColours[s % kColourCount] +
             "\"><title>" + xmlEscaped(categories[c] + ", " + series[s] + ": " + number(at(c, s))) +
             "</title></rect>";
    }
    out += "<text x=\"" + fixed(kLeft + slot * (double(c) + 0.5)) + "\" y=\"" + fixed(baseY + 16) +
           "\" text-anchor=\"middle\" fill=\"#333\">" + xmlEscaped(shortLabel(categories[c])) +
           "</text>";
  }
  // The legend, along the bottom.
  double lx = kLeft;
  // A single series gets no legend. lx advances by an estimate of 6.5 pixels per label byte plus
  // the swatch and the gap. Entries stop once lx comes within 60 pixels of the right edge, so
  // later series go unlisted.
  for (size_t s = 0; s < series.size() && series.size() > 1; ++s) {
    std::string label = shortLabel(series[s]);
    out += "<rect x=\"" + fixed(lx) + "\" y=\"" + fixed(kHeight - 16) +
           "\" width=\"10\" height=\"10\" fill=\"" + kColours[s % kColourCount] + "\"/>";
    out += "<text x=\"" + fixed(lx + 14) + "\" y=\"" + fixed(kHeight - 7) + "\" fill=\"#333\">" +
           xmlEscaped(label) + "</text>";
    lx += 24 + 6.5 * double(label.size());
    if (lx > kWidth - 60) break;
  }
  out += "</svg>";
  return out;
}

}  // namespace zelk::dashboard
