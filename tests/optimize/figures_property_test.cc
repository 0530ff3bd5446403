// The promise that no figure is lost, held on generated documents of every format: statements
// and receipts with repeated amounts, repeated rows and tables, written the way each format's
// producers write them, then read and optimized exactly as optimize_file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "documents/parse_file.h"
#include "documents/pdf_fixtures.h"
#include "documents/release_fontconfig.h"
#include "documents/zip_builder.h"
#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "test_support.h"

namespace zelk {
namespace {

struct Row {
  std::string label;
  std::string value;
};

// A document: label-to-value rows (repeats common, as on receipts and statements) and prose.
struct Model {
  std::vector<Row> rows;
  std::vector<std::string> prose;
};

const std::vector<std::string> kLabels = {"Rent",      "Deposit",           "Late fee",
                                          "Bananas",   "Bread whole wheat", "Water bill",
                                          "Insurance", "Groceries"};
const std::vector<std::string> kValues = {"2,450.00",  "$1,200.00", "0.59",      "2.99",   "17.93",
                                          "$4,210.55", "12.5%",     "1,240,000", "$35.00", "1999"};
const std::vector<std::string> kProse = {
    "Thank you for your business", "Please keep this statement for your records",
    "Questions about this bill call the office", "Account summary for 2024"};

Model generate(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  Model m;
  int rows = std::uniform_int_distribution<int>(3, 24)(rng);
  for (int i = 0; i < rows; ++i) {
    // About a third of the rows repeat the row before: two equal purchases are two purchases.
    if (!m.rows.empty() && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      m.rows.push_back(m.rows.back());
    } else {
      m.rows.push_back({pick(kLabels), pick(kValues)});
    }
  }
  int prose = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int i = 0; i < prose; ++i) m.prose.push_back(pick(kProse));
  return m;
}

std::string xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

std::string csvCell(const std::string& text) {
  return text.find(',') == std::string::npos ? text : "\"" + text + "\"";
}

// Writes the model as a file of the format; returns its path.
std::string write(const Model& m, DocumentFormat format, const std::string& dir, int n,
                  bool tsv = false) {
  std::string base = dir + "/doc" + std::to_string(n);
  switch (format) {
    case DocumentFormat::txt:
    case DocumentFormat::md: {
      std::string text = format == DocumentFormat::md ? "# Statement\n\n" : "STATEMENT\n";
      for (size_t i = 0; i < m.rows.size(); ++i) {
        text += m.rows[i].label + "   " + m.rows[i].value + "\n";
        if (i < m.prose.size()) text += m.prose[i] + "\n";
      }
      std::string path = base + (format == DocumentFormat::md ? ".md" : ".txt");
      testing::writeBytes(path, text);
      return path;
    }
    case DocumentFormat::csv: {
      std::string text = tsv ? "Label\tAmount\n" : "Label,Amount\n";
      for (const Row& r : m.rows) {
        text += tsv ? r.label + "\t" + r.value + "\n" : r.label + "," + csvCell(r.value) + "\n";
      }
      std::string path = base + (tsv ? ".tsv" : ".csv");
      testing::writeBytes(path, text);
      return path;
    }
    case DocumentFormat::json: {
      std::string text = "[";
      for (size_t i = 0; i < m.rows.size(); ++i) {
        if (i) text += ",";
        text += "{\"label\":\"" + m.rows[i].label + "\",\"amount\":\"" + m.rows[i].value + "\"}";
      }
      testing::writeBytes(base + ".json", text + "]");
      return base + ".json";
    }
    case DocumentFormat::html: {
      std::string text = "<html><body><nav><a href=\"/\">Home</a></nav><main><h1>Statement</h1>";
      for (const std::string& p : m.prose) text += "<p>" + xml(p) + "</p>";
      text += "<table><tr><th>Item</th><th>Amount</th><th>Note</th></tr>";
      for (const Row& r : m.rows) {
        text += "<tr><td>" + xml(r.label) + "</td><td>" + xml(r.value) + "</td><td></td></tr>";
      }
      testing::writeBytes(base + ".html", text + "</table></main></body></html>");
      return base + ".html";
    }
    case DocumentFormat::docx: {
      std::string body;
      for (const std::string& p : m.prose) body += testing::wordParagraph(p);
      body += "<w:tbl>";
      for (const Row& r : m.rows) {
        body += "<w:tr><w:tc>" + testing::wordParagraph(xml(r.label)) + "</w:tc><w:tc>" +
                testing::wordParagraph(xml(r.value)) + "</w:tc><w:tc><w:p/></w:tc></w:tr>";
      }
      body += "</w:tbl>";
      testing::writeZip(base + ".docx", testing::docxPackage(body));
      return base + ".docx";
    }
    case DocumentFormat::pptx: {
      std::vector<testing::Part> slides;
      for (size_t i = 0; i < m.rows.size(); i += 4) {
        std::vector<std::string> paragraphs = {xml(m.prose[i % m.prose.size()])};
        for (size_t j = i; j < i + 4 && j < m.rows.size(); ++j) {
          paragraphs.push_back(xml(m.rows[j].label + " " + m.rows[j].value));
        }
        slides.push_back(
            {"ppt/slides/slide" + std::to_string(slides.size() + 1) + ".xml", paragraphs});
      }
      testing::writeZip(base + ".pptx", testing::pptxPackage(slides));
      return base + ".pptx";
    }
    case DocumentFormat::xlsx: {
      testing::WorkbookSpec spec;
      std::map<std::string, int> index;
      auto shared = [&](const std::string& text) {
        auto [it, added] = index.emplace(text, static_cast<int>(spec.sharedStrings.size()));
        if (added) spec.sharedStrings.push_back(xml(text));
        return std::to_string(it->second);
      };
      std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>" + shared("Label") +
                         "</v></c><c r=\"B1\" t=\"s\"><v>" + shared("Amount") + "</v></c></row>";
      for (size_t i = 0; i < m.rows.size(); ++i) {
        std::string n = std::to_string(i + 2);
        rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + shared(m.rows[i].label) +
                "</v></c><c r=\"B" + n + "\" t=\"s\"><v>" + shared(m.rows[i].value) +
                "</v></c></row>";
      }
      spec.sheets = {{"Budget", rows, ""}};
      testing::writeZip(base + ".xlsx", testing::xlsxPackage(spec));
      return base + ".xlsx";
    }
    case DocumentFormat::pdf: {
      std::string text;
      for (size_t i = 0; i < m.rows.size(); ++i) {
        text += m.rows[i].label + " " + m.rows[i].value + "\n";
        if (i < m.prose.size()) text += m.prose[i] + "\n";
      }
      testing::PDFBuilder().textPage(text).write(base + ".pdf");
      return base + ".pdf";
    }
  }
  return {};
}

// Occurrences of the value standing alone (not inside a longer figure).
size_t countFigure(std::string_view text, std::string_view value) {
  size_t n = 0;
  for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
    // A comma or point before the value belongs to a longer figure only after a digit.
    char prev = at > 0 ? text[at - 1] : ' ';
    char prevDigit = at > 1 ? text[at - 2] : ' ';
    bool before = (prev >= '0' && prev <= '9') || prev == '$' ||
                  ((prev == ',' || prev == '.') && prevDigit >= '0' && prevDigit <= '9');
    size_t end = at + value.size();
    bool after = end < text.size() && (text[end] >= '0' && text[end] <= '9');
    if (!before && !after) ++n;
  }
  return n;
}

// Lines of the text that hold both the label and the value: a label read back beside its
// value (in either order: a table from JSON may put its columns by name). Quotes of CSV cells
// are ignored.
size_t countPairLines(std::string_view text, const Row& row) {
  size_t n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (char c : text.substr(start, end - start)) {
      if (c != '"') line.push_back(c);
    }
    if (line.find(row.label) != std::string::npos && countFigure(line, row.value) > 0) ++n;
    start = end + 1;
  }
  return n;
}

struct Outcome {
  int documents = 0;
  int sentAsWritten = 0;
};

// Reads and optimizes one document as optimize_file does, and checks every pair and figure.
void checkDocument(const Model& m, const std::string& path, DocumentFormat format,
                   Outcome& outcome) {
  SCOPED_TRACE(path);
  std::string raw = MCPTools::parseFile(path, format).text;
  OptimizationResult r = Optimizer::shared().optimize(raw, {}, format);
  ++outcome.documents;
  if (r.stats.sentAsWritten) {
    ++outcome.sentAsWritten;
    ASSERT_EQ(r.text, raw);
    return;
  }
  std::map<std::pair<std::string, std::string>, size_t> pairs;
  for (const Row& row : m.rows) ++pairs[{row.label, row.value}];
  for (const auto& [pair, count] : pairs) {
    Row row{pair.first, pair.second};
    ASSERT_GE(countPairLines(r.text, row), count)
        << row.label << " -> " << row.value << "\n--- read:\n"
        << raw << "\n--- sent:\n"
        << r.text;
  }
  for (const std::string& value : kValues) {
    ASSERT_GE(countFigure(r.text, value), countFigure(raw, value)) << value << "\n--- read:\n"
                                                                   << raw << "\n--- sent:\n"
                                                                   << r.text;
  }
  OptimizerFidelity::Check check = OptimizerFidelity::check(raw, r.text, format);
  ASSERT_TRUE(check.lost.empty()) << check.lost.front().first;
}

class FiguresProperty : public ::testing::TestWithParam<DocumentFormat> {};

TEST_P(FiguresProperty, EveryPairAndEveryOccurrenceSurvives) {
  const DocumentFormat format = GetParam();
  testing::TempDir dir;
  // PDFs are drawn and parsed by full libraries: fewer of them cover the same ground.
  const int documents = format == DocumentFormat::pdf ? 60 : 400;
  std::mt19937 rng(static_cast<unsigned>(format) * 7919u + 17u);
  Outcome outcome;
  for (int i = 0; i < documents; ++i) {
    Model m = generate(rng);
    bool tsv = format == DocumentFormat::csv && i % 2 == 1;
    std::string path = write(m, format, dir.path(), i, tsv);
    checkDocument(m, path, format, outcome);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A check that sent everything as written would pass the checks above without optimizing.
  EXPECT_LT(outcome.sentAsWritten * 10, outcome.documents)
      << outcome.sentAsWritten << " of " << outcome.documents << " sent as written";
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FiguresProperty,
                         ::testing::Values(DocumentFormat::txt, DocumentFormat::md,
                                           DocumentFormat::csv, DocumentFormat::json,
                                           DocumentFormat::html, DocumentFormat::docx,
                                           DocumentFormat::pptx, DocumentFormat::xlsx,
                                           DocumentFormat::pdf),
                         [](const ::testing::TestParamInfo<DocumentFormat>& info) {
                           return DocumentFormats::toString(info.param);
                         });

// Stored cells come back as stored: random long decimals, exponents, zeros, negative zero,
// percentages and dates, written as a CSV's text and as a workbook's number cells, read and
// optimized as optimize_file does. A CSV cell comes back as written; a workbook number comes back
// as a text that reads as the same double, in plain notation where that is short, with no more
// digits than the double needs.
struct StoredCell {
  std::string stored;    // the CSV text, or the number cell's <v> text
  int style = 0;         // 0 plain, 1 percent (0.00%), 2 date (yyyy-mm-dd)
  std::string expected;  // for percentages, dates and CSV cells: the exact text
};

StoredCell randomCell(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  char buf[64];
  switch (pick(0, 7)) {
    case 0: {  // a long binary fraction, as Excel writes it (17 digits, an exponent below 0.1)
      double x = std::uniform_real_distribution<double>(-1, 1)(rng) * std::pow(10.0, pick(-6, 20));
      std::snprintf(buf, sizeof buf, std::fabs(x) < 0.1 ? "%.16E" : "%.17g", x);
      return {buf, 0, ""};
    }
    case 1: {  // the same as exceljs writes it: the shortest text
      double x = std::uniform_real_distribution<double>(0, 1)(rng) * std::pow(10.0, pick(-4, 6));
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
      return {std::string(buf, end), 0, ""};
    }
    case 2:
      return {pick(0, 1) ? "0" : "-0", 0, ""};
    case 3:
      return {"0.30000000000000004", 0, ""};
    case 4: {  // basis points with a percent format: exact, the point moved two places
      int bp = pick(1, 99999);
      std::snprintf(buf, sizeof buf, "%d.%04d", bp / 10000, bp % 10000);
      std::string stored = buf;
      std::string shown = std::to_string(bp / 100);
      if (bp % 100) {
        std::snprintf(buf, sizeof buf, ".%02d", bp % 100);
        shown += buf;
        if (shown.back() == '0') shown.pop_back();
      }
      return {stored, 1, shown + "%"};
    }
    case 5: {  // a date serial: 45000 is 2023-03-15
      int day = pick(1, 28);
      std::snprintf(buf, sizeof buf, "2023-03-%02d", day);
      return {std::to_string(45000 - 15 + day), 2, buf};
    }
    case 6:
      return {std::to_string(pick(0, 2000000000)), 0, ""};
    default: {
      std::snprintf(buf, sizeof buf, "%d.%0*d", pick(0, 99999), pick(1, 9), pick(0, 999999999));
      return {buf, 0, ""};
    }
  }
}

// The value of row `label` in a CSV answer ("label,value").
std::optional<std::string> cellOf(std::string_view text, const std::string& label) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with(label + ",")) return std::string(line.substr(label.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

TEST(StoredCellsProperty, EveryStoredValueComesBack) {
  testing::TempDir dir;
  std::mt19937 rng(20241213);
  for (int doc = 0; doc < 40; ++doc) {
    std::vector<StoredCell> cells;
    for (int i = 0; i < 60; ++i) cells.push_back(randomCell(rng));
    // The CSV holds the texts; percentages and dates as a person would type them.
    std::string csv = "Row,Value\n";
    for (size_t i = 0; i < cells.size(); ++i) {
      const StoredCell& c = cells[i];
      csv += "r" + std::to_string(i) + "," + (c.style ? c.expected : c.stored) + "\n";
    }
    std::string csvPath = dir.file("cells" + std::to_string(doc) + ".csv");
    testing::writeBytes(csvPath, csv);
    testing::WorkbookSpec spec;
    spec.sharedStrings = {"Row", "Value"};
    spec.numFmtsXML = "<numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>";
    spec.cellXfs = {0, 10, 164};
    std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\">"
        "<v>1</v></c></row>";
    for (size_t i = 0; i < cells.size(); ++i) {
      std::string n = std::to_string(i + 2);
      rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>r" +
              std::to_string(i) + "</t></is></c><c r=\"B" + n + "\" s=\"" +
              std::to_string(cells[i].style) + "\"><v>" + cells[i].stored + "</v></c></row>";
    }
    spec.sheets = {{"Cells", rows, ""}};
    std::string xlsxPath = dir.path() + "/cells" + std::to_string(doc) + ".xlsx";
    testing::writeZip(xlsxPath, testing::xlsxPackage(spec));

    for (DocumentFormat format : {DocumentFormat::csv, DocumentFormat::xlsx}) {
      const std::string& path = format == DocumentFormat::csv ? csvPath : xlsxPath;
      std::string raw = MCPTools::parseFile(path, format).text;
      std::string sent = Optimizer::shared().optimize(raw, {}, format).text;
      for (size_t i = 0; i < cells.size(); ++i) {
        const StoredCell& c = cells[i];
        std::optional<std::string> got = cellOf(sent, "r" + std::to_string(i));
        ASSERT_TRUE(got) << path << " r" << i << "\n" << sent;
        if (format == DocumentFormat::csv || c.style) {
          EXPECT_EQ(*got, c.style ? c.expected : c.stored) << path << " r" << i;
          continue;
        }
        double stored = std::strtod(c.stored.c_str(), nullptr);
        EXPECT_EQ(std::strtod(got->c_str(), nullptr), stored) << c.stored << " -> " << *got;
        double magnitude = std::fabs(stored);
        if (stored == 0 || (magnitude >= 1e-9 && magnitude < 1e15)) {
          EXPECT_EQ(got->find_first_of("eE"), std::string::npos) << c.stored << " -> " << *got;
        }
        // Leading zeros of a small value hold its place; the digits after them, up to an
        // exponent, are the double's: never the long exact binary value of a large one.
        size_t first = got->find_first_not_of("-0.");
        size_t significant = 0;
        for (size_t k = first; k < got->size() && first != std::string::npos; ++k) {
          if ((*got)[k] == 'e' || (*got)[k] == 'E') break;
          significant += (*got)[k] >= '0' && (*got)[k] <= '9';
        }
        EXPECT_LE(significant, 17u) << c.stored << " -> " << *got;
      }
    }
  }
}

}  // namespace
}  // namespace zelk
