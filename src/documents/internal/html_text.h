// The readable text of an HTML page: one pass over the markup that keeps the document and leaves
// out scripts, hidden elements and the page's chrome (menus, banners, share bars, footers).
#pragma once

#include <string>
#include <string_view>

namespace zelk::documents {

// Text of `html` (UTF-8), one line per block and one line per table row with its cells separated
// by tabs. Runs of white space collapse to one space except inside pre. The <title> comes first
// unless the text already holds it. When leaving out the chrome would leave almost nothing, the
// chrome is kept. Linear in the size of `html`; memory is bounded by a cap on nesting depth.
// When leftOut is given, it receives the page chrome the text leaves out (empty when the chrome
// was kept), one line per block, so that its figures can be reported as left out on purpose.
std::string extractHtmlText(std::string_view html, std::string* leftOut = nullptr);

}  // namespace zelk::documents
