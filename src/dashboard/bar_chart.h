// Bar charts drawn here as SVG, so that the page needs no charting script: stacked bars per
// category (a day, an app) with one colour per series (an app) and a legend.
#pragma once

#include <string>
#include <vector>

namespace zelk::dashboard {

struct BarChart {
  std::string title;
  std::vector<std::string> categories;      // along the bottom, left to right
  std::vector<std::string> series;          // stacked, bottom first; the legend
  std::vector<std::vector<double>> values;  // [category][series]; missing entries count 0

  // A standalone SVG document; every label is escaped. With nothing above 0 it says so instead
  // of drawing empty bars.
  std::string svg() const;
};

// text with &, <, >, " and ' as XML entities.
std::string xmlEscaped(const std::string& text);

}  // namespace zelk::dashboard
