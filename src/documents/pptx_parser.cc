/*
 * Reads a presentation package in two phases. First it gathers short lines from the slide masters
 * and layouts into one lower-cased set, and from the notes masters into another. Then it reads
 * each slide part in the order of the digits in its name, drops lines found in the first set, and
 * adds notes from the notes slide its relationships part names. SlideXMLParser turns each part's
 * XML into paragraphs and table rows, and linesOf splits them into lines. Every part of one parse
 * draws on one shared UnpackBudget.
 */
#include "documents/pptx_parser.h"

#include <algorithm>
#include <set>

#include "documents/document_parser.h"
#include "documents/internal/office_xml.h"
#include "documents/internal/zip_package.h"
#include "documents/text_util.h"
#include "platform/unicode.h"

namespace zelk {

void SlideXMLParser::startElement(std::string_view name, const char** attributes) {
  if (name == "a:t") {
    inText = true;
  } else if (name == "a:tbl") {
    // tableDepth_ counts nested tables: only the outermost table's rows and cells (depth 1) open
    // rows and cells, and a nested table's text flows into the current outer cell.
    ++tableDepth_;
  } else if (name == "a:tr" && tableDepth_ == 1) {
    row_.startRow();
  } else if (name == "a:tc" && tableDepth_ == 1) {
    // Merged cells need no padding: the cells they cover are written, empty (hMerge, vMerge).
    row_.startCell();
  } else if (name == "p:sp") {
    // Both flags restart at each shape, so the placeholder type of an earlier shape never carries
    // over.
    inShape_ = true;
    shapeIsBody_ = false;
  } else if (name == "p:ph" && inShape_) {
    const char* type = documents::xmlAttribute(attributes, "type");
    // A p:ph with no type, or another type, leaves the shape marked as not a body.
    shapeIsBody_ = type && std::string_view(type) == "body";
  }
}

void SlideXMLParser::endElement(std::string_view name) {
  if (name == "a:t") {
    inText = false;
  } else if (name == "a:p") {
    // Inside a table, a paragraph's end only separates text within the current cell; the row
    // becomes one paragraph when the outer a:tr ends.
    if (tableDepth_ > 0) {
      row_.separate();
      return;
    }
    std::string joined;
    for (const std::string& piece : currentParagraph) joined += piece;
    currentParagraph.clear();
    std::string_view trimmed = documents::trimWhitespaceAndNewlines(joined);
    // keeps() is checked when the paragraph ends, so the shape flags at that moment decide whether
    // it stays.
    if (!trimmed.empty() && keeps()) {
      paragraphs.emplace_back(trimmed);
      isTableRow.push_back(false);
    }
  } else if (name == "a:tc" && tableDepth_ > 0) {
    if (tableDepth_ == 1) {
      row_.endCell();
    } else {
      // A nested table's cell end must not close the outer cell, so it only separates.
      row_.separate();
    }
  } else if (name == "a:tr" && tableDepth_ > 0) {
    if (tableDepth_ > 1) {
      row_.separate();
      return;
    }
    // A row is kept only if endRow gives a line with something besides white space.
    std::optional<std::string> line = row_.endRow();
    if (line && !documents::trimWhitespace(*line).empty() && keeps()) {
      paragraphs.push_back(std::move(*line));
      isTableRow.push_back(true);
    }
  } else if (name == "a:tbl" && tableDepth_ > 0) {
    // Leaving a nested table separates its text from whatever follows in the outer cell.
    if (tableDepth_ > 1) row_.separate();
    --tableDepth_;
  } else if (name == "p:sp") {
    // With onlyBodyPlaceholder set, paragraphs outside any shape are dropped, because both flags
    // are false there.
    inShape_ = shapeIsBody_ = false;
  }
}

void SlideXMLParser::characters(std::string_view text) {
  // Text outside a:t elements is ignored.
  if (!inText) return;
  if (tableDepth_ > 0) {
    row_.append(text);
  } else {
    currentParagraph.emplace_back(text);
  }
}

namespace PPTXParser {
namespace {

using documents::OfficeFormat;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The lines of a part: a table row is one line, other paragraphs split at their line feeds.
struct Line {
  std::string text;
  bool tableRow;
};

// Table rows pass through whole; other paragraphs split at each line feed, so "a\nb" gives "a" and
// "b", and "a\n" gives "a" and an empty line.
std::vector<Line> linesOf(const SlideXMLParser& part) {
  std::vector<Line> lines;
  for (size_t i = 0; i < part.paragraphs.size(); ++i) {
    const std::string& p = part.paragraphs[i];
    if (part.isTableRow[i]) {
      lines.push_back({p, true});
      continue;
    }
    size_t start = 0;
    for (;;) {
      size_t lf = p.find('\n', start);
      // When no line feed is left, npos as the length takes the rest of the paragraph.
      lines.push_back({p.substr(start, lf == std::string::npos ? lf : lf - start), false});
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  return lines;
}

// Throws "Failed to extract {name}" when the part can't be read and is required; otherwise an
// unreadable part has no lines.
std::vector<Line> readPart(documents::ZipPackage* package, const std::string& name,
                           documents::UnpackBudget& budget, bool required = true) {
  SlideXMLParser handler;
  if (documents::streamPart(package, name, budget, handler, OfficeFormat::pptx) ==
      documents::PartRead::failed) {
    // An optional part that fails gives no lines; a required one throws.
    if (!required) return {};
    throw DocumentParser::ParseError::parseFailure("Failed to extract " + name);
  }
  return linesOf(handler);
}

// Masters and layouts of one kind: their short lines, lower-cased.
void addRepeatedLines(documents::ZipPackage* package, const std::vector<std::string>& entries,
                      std::string_view folder, size_t maxLength, documents::UnpackBudget& budget,
                      std::set<std::string>& repeated, bool required = true) {
  for (const std::string& entry : entries) {
    // Any entry containing the folder and ending in ".xml" counts, so relationship parts
    // (".xml.rels") are skipped.
    if (entry.find(folder) == std::string::npos || !endsWith(entry, ".xml")) continue;
    for (const Line& line : readPart(package, entry, budget, required)) {
      std::string_view trimmed = documents::trimWhitespaceAndNewlines(line.text);
      // Only lines under maxLength graphemes count (100 for masters, 80 for layouts); longer ones
      // stay on the slides.
      if (!trimmed.empty() && platform::graphemeCount(trimmed) < maxLength) {
        // Lower-cased here and in keptText, so the match ignores case.
        repeated.insert(platform::lowercased(trimmed));
      }
    }
  }
}

// The lines that stay: not empty, and, unless a table row, not a repeated line. The text's outer
// white space is trimmed, but not a table row's: its first or last field may be empty.
std::string keptText(const std::vector<Line>& lines, const std::set<std::string>& repeated) {
  // First pass: drop empty lines and non-table lines that masters or layouts repeat. Second pass:
  // join the rest with line feeds.
  std::vector<const Line*> kept;
  for (const Line& line : lines) {
    std::string_view trimmed = documents::trimWhitespaceAndNewlines(line.text);
    if (trimmed.empty()) continue;
    if (!line.tableRow && repeated.count(platform::lowercased(trimmed))) continue;
    kept.push_back(&line);
  }
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string_view line = kept[i]->text;
    if (!kept[i]->tableRow) {
      std::string_view trimmed = documents::trimWhitespaceAndNewlines(line);
      // Only the first kept line loses its leading white space and only the last its trailing
      // white space: "  A " and " B " give "A \n B". The offsets come from the trimmed view's
      // position within the line.
      size_t begin = i == 0 ? static_cast<size_t>(trimmed.data() - line.data()) : 0;
      size_t end = i + 1 == kept.size()
                       ? static_cast<size_t>(trimmed.data() - line.data()) + trimmed.size()
                       : line.size();
      line = line.substr(begin, end - begin);
    }
    if (i) text.push_back('\n');
    text.append(line);
  }
  return text;
}

// Finds the notes slide that a relationships part names.
class NotesRelationship : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override {
    // Once a target is found, later relationships are ignored, so the first notes slide named
    // wins; prefixed names such as "r:Relationship" also match.
    if (target || (name != "Relationship" && !endsWith(name, ":Relationship"))) return;
    const char* type = documents::xmlAttribute(attributes, "Type");
    const char* to = documents::xmlAttribute(attributes, "Target");
    const char* mode = documents::xmlAttribute(attributes, "TargetMode");
    // A target marked External is not a part of the package, so it is not taken.
    if (type && to && endsWith(type, "/notesSlide") &&
        !(mode && std::string_view(mode) == "External")) {
      target = to;
    }
  }
  std::optional<std::string> target;
};

// The speaker notes of a slide: the body placeholder of the notes slide its relationships name,
// without the notes master's lines. Empty when there are none or they can't be read.
std::string notesOf(documents::ZipPackage* package, const std::string& slide,
                    documents::UnpackBudget& budget, const std::set<std::string>& repeated) {
  size_t slash = slide.rfind('/');
  std::string folder = slash == std::string::npos ? "" : slide.substr(0, slash + 1);
  // For "ppt/slides/slide3.xml" the folder is "ppt/slides/" and the relationships part is
  // "ppt/slides/_rels/slide3.xml.rels".
  std::string rels = folder + "_rels/" + slide.substr(folder.size()) + ".rels";
  NotesRelationship relationship;
  if (documents::streamPart(package, rels, budget, relationship, OfficeFormat::pptx) ==
          documents::PartRead::failed ||
      !relationship.target) {
    return "";
  }
  std::optional<std::string> notes = resolveTarget(folder, *relationship.target);
  if (!notes) return "";
  SlideXMLParser handler;
  // Keeps only the body placeholder's text.
  handler.onlyBodyPlaceholder = true;
  if (documents::streamPart(package, *notes, budget, handler, OfficeFormat::pptx) ==
      documents::PartRead::failed) {
    return "";
  }
  return keptText(linesOf(handler), repeated);
}

std::string parsePackage(documents::ZipPackage* package) {
  // One budget covers every part read in this parse, masters and notes included.
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  // A null package has no entries, so the parse ends in "No slides found in PPTX".
  std::vector<std::string> entries = package ? package->entryNames() : std::vector<std::string>{};
  std::set<std::string> repeated, notesRepeated;
  addRepeatedLines(package, entries, "ppt/slideMasters/", 100, budget, repeated);
  addRepeatedLines(package, entries, "ppt/slideLayouts/", 80, budget, repeated);
  // Notes are secondary: a notes master that can't be read only leaves its lines in.
  addRepeatedLines(package, entries, "ppt/notesMasters/", 100, budget, notesRepeated, false);

  std::vector<std::string> slides;
  for (const std::string& entry : entries) {
    // The rfind at 0 tests for the prefix; entries under "/_rels/" are excluded.
    if (entry.rfind("ppt/slides/slide", 0) == 0 && endsWith(entry, ".xml") &&
        entry.find("/_rels/") == std::string::npos) {
      slides.push_back(entry);
    }
  }
  if (slides.empty()) throw DocumentParser::ParseError::parseFailure("No slides found in PPTX");
  // The sort is stable, so slides with equal numbers (0 when there are no digits or too many) keep
  // their entry order.
  std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
    return slideNumber(a) < slideNumber(b);
  });

  std::string result;
  for (size_t k = 0; k < slides.size(); ++k) {
    std::string text = keptText(readPart(package, slides[k], budget), repeated);
    std::string notes = notesOf(package, slides[k], budget, notesRepeated);
    // A slide with neither text nor notes is skipped, but k still advances, so later numbers are
    // unchanged.
    if (text.empty() && notes.empty()) continue;
    if (!result.empty()) result += "\n\n";
    // The number shown is the slide's position in the sorted list, not the number from its name.
    result += "[Slide " + std::to_string(k + 1) + "]\n";
    result += text;
    if (!notes.empty()) {
      // A blank line sets the notes apart from the slide's own text.
      if (!text.empty()) result += "\n\n";
      result += "Notes:\n";
      result += notes;
    }
  }
  return result;
}

}  // namespace

// Splits the folder, then the target, at slashes into parts, skipping empty and "." pieces; ".."
// removes the last part and fails when none is left. From "ppt/slides/", "../../../x" pops
// "slides", then "ppt", then fails.
std::optional<std::string> resolveTarget(std::string_view folder, std::string_view target) {
  std::vector<std::string_view> parts;
  auto push = [&](std::string_view path) {
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view piece = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(piece);
      }
    }
    return true;
  };
  if (target.empty()) return std::nullopt;
  // A target starting with "/" skips the folder and resolves from the package root.
  if (target.front() != '/' && !push(folder)) return std::nullopt;
  // A path that resolves to no parts at all, such as "./" from the root, names no part.
  if (!push(target) || parts.empty()) return std::nullopt;
  std::string out;
  for (std::string_view piece : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(piece);
  }
  return out;
}

unsigned long long slideNumber(const std::string& entry) {
  size_t slash = entry.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(entry)
                                                     : std::string_view(entry).substr(slash + 1);
  unsigned long long n = 0;
  bool any = false;
  // Digits anywhere in the last component count: "slide12a3.xml" gives 123.
  for (char c : last) {
    if (c < '0' || c > '9') continue;
    any = true;
    unsigned long long digit = static_cast<unsigned long long>(c - '0');
    // Returns 0 when n * 10 + digit would pass the largest unsigned long long.
    if (n > (~0ull - digit) / 10) return 0;  // not a number a slide can have
    n = n * 10 + digit;
  }
  return any ? n : 0;
}

std::string parse(const std::string& path) {
  return documents::readPackageFile(path, parsePackage);
}

std::string parseBytes(std::string_view bytes) {
  return documents::readPackageBytes(bytes, parsePackage);
}

}  // namespace PPTXParser
}  // namespace zelk
