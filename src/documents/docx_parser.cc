/*
 * Extracts the text of a Word package: a streaming handler turns document XML into lines, and
 * package-level helpers find the main part and its related parts. parsePackage finds the main part
 * through the package relationships, then reads the main part's own relationships to name its
 * settings, footnotes and endnotes. It reads settings first, so the handler knows how to number
 * note marks, and then streams the main part. Each notes part is read afterwards with a fresh
 * WordXMLParser per note, and notesSection joins the notes under the body's reference labels. One
 * UnpackBudget is shared by every part read in a parse.
 */
#include "documents/docx_parser.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "documents/document_parser.h"
#include "documents/internal/office_xml.h"
#include "documents/internal/zip_package.h"
#include "documents/office_package.h"
#include "documents/pptx_parser.h"
#include "documents/text_util.h"
#include "platform/unicode.h"

namespace zelk {

namespace {

// Word allows 63 columns; a crafted span can't pad a row past that.
constexpr long kMaxGridSpan = 63;
// Letter marks repeat their letter past z ("aa", "bbb"); past this many letters a mark is written
// in digits, so that a crafted run of references can't make marks without bound.
constexpr int kMaxMarkLetters = 4;

// Only "1", "true" and "on" count as set; a missing attribute or any other value, such as "0" or
// "false", is off.
bool isOn(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "true" || v == "on";
}

// Greedy subtraction over the value table, largest first: 14 takes "x", then "iv", giving "xiv".
// Upper case shifts each letter to its capital, and n of 0 or less gives "".
std::string roman(int n, bool upper) {
  static const std::pair<int, const char*> kDigits[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string out;
  for (const auto& [value, digits] : kDigits) {
    for (; n >= value; n -= value) out += digits;
  }
  if (upper) {
    for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

void WordXMLParser::startElement(std::string_view name, const char** attributes) {
  // inTextRun gates characters(), so only character data inside w:t reaches the output.
  if (name == "w:t") {
    inTextRun = true;
  } else if (name == "w:r") {
    // runDepth_ lets noteReference tell whether a reference sits inside a run that can carry its
    // custom mark.
    ++runDepth_;
  } else if (name == "w:footnoteReference" || name == "w:endnoteReference") {
    noteReference(name == "w:endnoteReference", attributes);
  } else if (name == "w:tabs") {
    inTabStops_ = true;  // tab stop definitions, not tabs in the text
  } else if (name == "w:br" || name == "w:cr" || (name == "w:tab" && !inTabStops_)) {
    // Inside a table these would break the row's shape; they separate words there.
    if (tableDepth_ > 0) {
      row_.separate();
    } else {
      buffer.push_back(name == "w:tab" ? '\t' : '\n');
    }
  } else if (name == "w:tbl") {
    // Rows and cells are tracked only at depth 1; a nested table's rows and cells only add
    // separators inside the outer cell.
    ++tableDepth_;
  } else if (name == "w:tr" && tableDepth_ == 1) {
    row_.startRow();
  } else if (name == "w:tc" && tableDepth_ == 1) {
    row_.startCell();
    cellSpan_ = 1;
  } else if (name == "w:gridSpan" && tableDepth_ == 1 && row_.inCell()) {
    // A merged cell is followed by an empty field for each further column it spans.
    const char* v = documents::xmlAttribute(attributes, "w:val");
    // A missing w:val counts as 1, and text that strtol can't read yields 0, which the clamp
    // raises to 1. A value of "3" makes cellSpan_ 3 and so two empty fields after the cell; "1000"
    // is capped at kMaxGridSpan.
    long n = v ? std::strtol(v, nullptr, 10) : 1;
    cellSpan_ = static_cast<size_t>(std::clamp(n, 1L, kMaxGridSpan));
  }
}

void WordXMLParser::endElement(std::string_view name) {
  if (name == "w:t") {
    inTextRun = false;
  } else if (name == "w:r") {
    if (runDepth_ > 0) --runDepth_;
    // A custom mark is only the text of the run that holds the reference, so the link ends with
    // that run.
    customMark_.reset();
  } else if (name == "w:tabs") {
    inTabStops_ = false;
  } else if (name == "w:p") {
    // Inside a table a paragraph end only separates words, which keeps the row on one line.
    if (tableDepth_ > 0) {
      row_.separate();
    } else {
      buffer.push_back('\n');
    }
  } else if (name == "w:tc" && tableDepth_ > 0) {
    if (tableDepth_ == 1) {
      // cellSpan_ minus one is the count of further spanned columns, so the row keeps one empty
      // field for each of them.
      row_.endCell(cellSpan_ - 1);
    } else {
      row_.separate();
    }
  } else if (name == "w:tr" && tableDepth_ > 0) {
    if (tableDepth_ == 1) {
      endRow();
    } else {
      row_.separate();
    }
  } else if (name == "w:tbl" && tableDepth_ > 0) {
    // Closing a nested table separates its text from what follows in the outer cell; closing the
    // outer table only lowers the depth.
    if (tableDepth_ > 1) row_.separate();
    --tableDepth_;
  }
}

void WordXMLParser::characters(std::string_view text) {
  if (!inTextRun) return;
  // The custom mark's text is kept as the reference's label and is also written into the text,
  // where it stands in place of a bracketed number.
  if (customMark_) references[*customMark_].label.append(text);
  append(text);
}

void WordXMLParser::append(std::string_view text) {
  // Table text goes to the row being built and reaches buffer only when the row ends.
  if (tableDepth_ > 0) {
    row_.append(text);
  } else {
    buffer.append(text);
  }
}

void WordXMLParser::noteReference(bool endnote, const char** attributes) {
  const char* id = documents::xmlAttribute(attributes, "w:id");
  NoteReference reference{endnote, id ? id : "", ""};
  // A custom mark is the text of the reference's own run; Word leaves it out of the numbering.
  if (isOn(documents::xmlAttribute(attributes, "w:customMarkFollows"))) {
    references.push_back(std::move(reference));
    // Outside any run there is no run text to collect, so the label stays empty and no bracket is
    // written.
    if (runDepth_ > 0) customMark_ = references.size() - 1;
    return;
  }
  // Footnotes and endnotes are counted separately from 1, and only numbered references advance the
  // counts: with upperRoman footnotes, the second footnote is written "[II]".
  int n = endnote ? ++endnotes_ : ++footnotes_;
  reference.label = DOCXParser::noteMark(n, endnote ? endnoteNumbering : footnoteNumbering);
  append("[" + reference.label + "]");
  references.push_back(std::move(reference));
}

void WordXMLParser::endRow() {
  // A row is written only when row_ yields a line for it, and it ends with a line feed like a
  // paragraph.
  if (std::optional<std::string> line = row_.endRow()) {
    buffer += *line;
    buffer.push_back('\n');
  }
}

void WordXMLParser::finish() {
  // A table left open by truncated XML still has its last row flushed, and the depth is reset so
  // later text does not go into row_.
  if (tableDepth_ > 0) endRow();
  tableDepth_ = 0;
}

namespace DOCXParser {
namespace {

const char kDefaultMain[] = "word/document.xml";

// Scans the relationships text by hand. Each piece runs from one "<Relationship " to the next, and
// the first piece whose type ends in relationships/officeDocument names the main part. Text that
// is not valid UTF-8 gives the default.
std::string mainDocumentFromRels(const std::string& rels) {
  if (!platform::isValidUtf8(rels)) return kDefaultMain;
  const std::string marker = "<Relationship ";
  size_t at = rels.find(marker);
  while (at != std::string::npos) {
    size_t next = rels.find(marker, at + marker.size());
    std::string_view piece(rels.data() + at + marker.size(),
                           (next == std::string::npos ? rels.size() : next) - at - marker.size());
    if (piece.find("relationships/officeDocument\"") != std::string_view::npos) {
      // The first Target="..." with a non-empty value.
      size_t t = piece.find("Target=\"");
      while (t != std::string_view::npos) {
        // 8 is the length of Target=" so valueStart is the first character of the value.
        size_t valueStart = t + 8;
        size_t close = piece.find('"', valueStart);
        if (close == std::string_view::npos) break;
        if (close > valueStart) {
          std::string target(piece.substr(valueStart, close - valueStart));
          // A package-absolute target such as "/word/document2.xml" becomes the entry name
          // "word/document2.xml".
          if (!target.empty() && target.front() == '/') target.erase(0, 1);
          return target;
        }
        // An empty Target="" is skipped, and the search resumes past it within the same piece.
        t = piece.find("Target=\"", t + 1);
      }
    }
    at = next;
  }
  return kDefaultMain;
}

std::string mainDocumentOf(documents::ZipPackage* package, documents::UnpackBudget& budget) {
  // A missing package, or a missing or unreadable _rels/.rels, falls back to the default name.
  if (!package) return kDefaultMain;
  std::optional<std::string> rels = package->read("_rels/.rels", budget);
  if (!rels) return kDefaultMain;
  return mainDocumentFromRels(*rels);
}

// The parts the main document's relationships name: its settings, footnotes and endnotes.
class MainRelationships : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override {
    // The element matches with or without a namespace prefix.
    if (name != "Relationship" && !name.ends_with(":Relationship")) return;
    const char* type = documents::xmlAttribute(attributes, "Type");
    const char* target = documents::xmlAttribute(attributes, "Target");
    const char* mode = documents::xmlAttribute(attributes, "TargetMode");
    // External targets name things outside the package, so they are never read.
    if (!type || !target || (mode && std::string_view(mode) == "External")) return;
    std::string_view t(type);
    std::optional<std::string>* slot = t.ends_with("/footnotes")  ? &footnotes
                                       : t.ends_with("/endnotes") ? &endnotes
                                       : t.ends_with("/settings") ? &settings
                                                                  : nullptr;
    // When a type occurs twice, the first target wins.
    if (slot && !*slot) *slot = target;
  }
  std::optional<std::string> footnotes, endnotes, settings;
};

// An unknown or missing format keeps the fallback, so the numbering already in effect stands.
NoteNumbering numberingFrom(std::string_view format, NoteNumbering fallback) {
  if (format == "decimal") return NoteNumbering::decimal;
  if (format == "lowerRoman") return NoteNumbering::lowerRoman;
  if (format == "upperRoman") return NoteNumbering::upperRoman;
  if (format == "lowerLetter") return NoteNumbering::lowerLetter;
  if (format == "upperLetter") return NoteNumbering::upperLetter;
  return fallback;
}

// The document-wide numbering of footnotes and endnotes (w:footnotePr and w:endnotePr of the
// settings part).
class SettingsNumbering : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override {
    ++depth_;
    // depth_ 1 is the settings root, so depth 2 picks only its direct w:footnotePr and w:endnotePr
    // children, and depth 3 their w:numFmt.
    if (depth_ == 2 && (name == "w:footnotePr" || name == "w:endnotePr")) {
      in_ = name == "w:footnotePr" ? &footnotes : &endnotes;
    } else if (in_ && depth_ == 3 && name == "w:numFmt") {
      const char* v = documents::xmlAttribute(attributes, "w:val");
      *in_ = numberingFrom(v ? v : "", *in_);
    }
  }
  void endElement(std::string_view) override {
    // Leaving a depth-2 element ends the section, so a w:numFmt found elsewhere is ignored.
    if (depth_ == 2) in_ = nullptr;
    --depth_;
  }
  // These hold when the settings part is missing or names no format.
  NoteNumbering footnotes = NoteNumbering::decimal;
  NoteNumbering endnotes = NoteNumbering::lowerRoman;

 private:
  int depth_ = 0;
  NoteNumbering* in_ = nullptr;
};

// The notes of a footnotes or endnotes part, by id, each read as body text is; the separator
// and continuation notes (any w:type but "normal") are skipped.
class NotesParser : public documents::XMLHandler {
 public:
  explicit NotesParser(std::string_view element) : element_(element) {}

  void startElement(std::string_view name, const char** attributes) override {
    // Only the outermost element of the given name opens a note; while one is open, everything
    // else, including a like-named element, goes to that note's parser.
    if (!note_ && name == element_) {
      const char* id = documents::xmlAttribute(attributes, "w:id");
      const char* type = documents::xmlAttribute(attributes, "w:type");
      // Each note gets a fresh WordXMLParser, so its buffer, counters and table state start empty.
      note_.emplace();
      id_ = id ? id : "";
      keep_ = !type || std::string_view(type) == "normal";
      return;
    }
    if (note_) note_->startElement(name, attributes);
  }
  void endElement(std::string_view name) override {
    if (!note_) return;
    if (name != element_) {
      note_->endElement(name);
      return;
    }
    // finish() flushes any table row the note left open before its text is taken.
    note_->finish();
    if (keep_) {
      std::string text(documents::trimWhitespaceAndNewlines(note_->buffer));
      // A note with only whitespace is dropped, and a repeated id keeps the first note's text.
      if (!text.empty() && !notes.count(id_)) {
        order.push_back(id_);
        notes.emplace(id_, std::move(text));
      }
    }
    note_.reset();
  }
  void characters(std::string_view text) override {
    if (note_) note_->characters(text);
  }

  std::map<std::string, std::string> notes;
  std::vector<std::string> order;  // ids in the part's order

 private:
  std::string element_;
  std::optional<WordXMLParser> note_;
  std::string id_;
  bool keep_ = false;
};

// The folder of a part ("word/" for "word/document.xml").
std::string folderOf(const std::string& part) {
  size_t slash = part.rfind('/');
  // "document.xml", with no slash, gives the folder "", so related names resolve from the package
  // root.
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// Reads a part the main document's relationships name with the handler; false when it is not
// there or can't be read. Notes are secondary to the body: their faults never fail the read.
bool readRelated(documents::ZipPackage* package, const std::string& folder,
                 const std::optional<std::string>& target, documents::UnpackBudget& budget,
                 documents::XMLHandler& handler) {
  if (!target) return false;
  // A target that resolveTarget can't place yields false without any read.
  std::optional<std::string> part = PPTXParser::resolveTarget(folder, *target);
  if (!part) return false;
  // Only a failed read counts as false; any other result of streamPart counts as success.
  return documents::streamPart(package, *part, budget, handler, documents::OfficeFormat::docx) !=
         documents::PartRead::failed;
}

// The notes section: "Notes", then each referenced note under its mark, footnotes before
// endnotes, then the notes no reference names. Empty when there are none.
std::string notesSection(const std::vector<WordXMLParser::NoteReference>& references,
                         NotesParser& footnotes, NotesParser& endnotes) {
  std::string out;
  auto add = [&](const std::string& label, const std::string& text) {
    if (out.empty()) out = "Notes\n";
    if (!label.empty()) out += "[" + label + "] ";
    out += text;
    out.push_back('\n');
  };
  // All footnotes are listed before any endnote.
  for (NotesParser* part : {&footnotes, &endnotes}) {
    bool endnote = part == &endnotes;
    std::set<std::string> listed;
    for (const WordXMLParser::NoteReference& ref : references) {
      // Each reference is matched only against its own kind's part, and each id is listed once
      // even if referred to twice. An id with no stored note is marked as listed but adds nothing.
      if (ref.endnote != endnote || !listed.insert(ref.id).second) continue;
      auto note = part->notes.find(ref.id);
      if (note != part->notes.end()) add(ref.label, note->second);
    }
    // Next come the part's other notes, in the order they appear there and without a mark; order
    // holds only stored ids, so the lookup always finds one.
    for (const std::string& id : part->order) {
      if (!listed.count(id)) add("", part->notes[id]);
    }
  }
  return out;
}

std::string parsePackage(documents::ZipPackage* package) {
  // A single budget covers the whole parse: relationships, settings, main part and notes all draw
  // on the same unpacked-size allowance.
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  std::string main = mainDocumentOf(package, budget);
  std::string folder = folderOf(main);
  MainRelationships related;
  if (package) {
    // For "word/document.xml" this is "word/_rels/document.xml.rels". With no package this read is
    // skipped, and the related parts stay unnamed.
    std::string rels = folder + "_rels/" + main.substr(folder.size()) + ".rels";
    documents::streamPart(package, rels, budget, related, documents::OfficeFormat::docx);
  }
  SettingsNumbering numbering;
  // Settings are read before the main part because the handler's numbering must be set before it
  // meets the first reference.
  readRelated(package, folder, related.settings, budget, numbering);

  WordXMLParser handler;
  handler.footnoteNumbering = numbering.footnotes;
  handler.endnoteNumbering = numbering.endnotes;
  // Only a failure of the main part fails the parse; the relationships and settings reads above
  // ignore their results.
  if (documents::streamPart(package, main, budget, handler, documents::OfficeFormat::docx) ==
      documents::PartRead::failed) {
    throw DocumentParser::ParseError::parseFailure("Failed to read DOCX");
  }
  handler.finish();

  NotesParser footnotes("w:footnote"), endnotes("w:endnote");
  // Notes are read after the body, since their marks come from the references the body collected.
  readRelated(package, folder, related.footnotes, budget, footnotes);
  readRelated(package, folder, related.endnotes, budget, endnotes);
  std::string notes = notesSection(handler.references, footnotes, endnotes);
  std::string text = std::move(handler.buffer);
  if (notes.empty()) return text;
  // An empty line sets the notes apart from the body's last paragraph.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  // A body of "abc" or "abc\n" thus becomes "abc\n\n" before "Notes"; an empty body gets no
  // separator, and the result starts with "Notes".
  if (!text.empty()) text.push_back('\n');
  return text + notes;
}

}  // namespace

std::string noteMark(int n, NoteNumbering numbering) {
  // Zero and negative counts are written as plain digits, whatever the numbering.
  if (n < 1) return std::to_string(n);
  switch (numbering) {
    case NoteNumbering::decimal:
      break;
    case NoteNumbering::lowerRoman:
    case NoteNumbering::upperRoman:
      // Roman numerals have no digit for 4,000 and past it.
      if (n < 4000) return roman(n, numbering == NoteNumbering::upperRoman);
      break;
    case NoteNumbering::lowerLetter:
    case NoteNumbering::upperLetter: {
      // Letters cycle every 26 while the repeat count grows: 27 is "aa" (repeat 2, letter index
      // 0), and 52 is "zz". From 105 on, the repeat count exceeds kMaxMarkLetters and the mark
      // falls back to digits.
      int repeat = (n - 1) / 26 + 1;
      if (repeat > kMaxMarkLetters) break;
      char base = numbering == NoteNumbering::lowerLetter ? 'a' : 'A';
      return std::string(static_cast<size_t>(repeat), static_cast<char>(base + (n - 1) % 26));
    }
  }
  // This is reached for decimal, and for the roman and letter cases past their ranges.
  return std::to_string(n);
}

std::string mainDocument(const std::string& path) {
  // Opens its own package and budget, apart from any parse.
  auto package = documents::ZipPackage::openFile(path);
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  return mainDocumentOf(package.get(), budget);
}

std::string extractEntry(const std::string& name, const std::string& path) {
  auto package = documents::ZipPackage::openFile(path);
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  // A package that can't be opened and a missing entry both throw the same parseFailure.
  std::optional<std::string> bytes = package ? package->read(name, budget) : std::nullopt;
  if (!bytes) throw DocumentParser::ParseError::parseFailure("Failed to read DOCX");
  return std::move(*bytes);
}

std::string parse(const std::string& path) {
  // parsePackage is the extraction step given to readPackageFile; parseBytes gives the same step
  // to readPackageBytes, for bytes held in memory.
  return documents::readPackageFile(path, parsePackage);
}

std::string parseBytes(std::string_view bytes) {
  return documents::readPackageBytes(bytes, parsePackage);
}

}  // namespace DOCXParser
}  // namespace zelk
