// Real-world Office files from public projects' test corpora: each reads, or fails with the
// reader's own message, and agrees with the expectations the corpora give.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "documents/document_parser.h"
#include "documents/docx_parser.h"
#include "documents/pptx_parser.h"
#include "documents/xlsx_parser.h"
#include "json/json_value.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Root of the Office corpus; ZELK_TESTDATA_DIR comes from the build, and every path in the tests
// below is built under this directory.
const std::string kOffice = std::string(ZELK_TESTDATA_DIR) + "/office";

std::string readText(const std::string& path) {
  // Binary mode keeps the bytes as stored, so CR LF pairs in expected outputs reach the
  // comparisons unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One read's result: ok tells text from a failure, and on failure text holds the reader's whole
// message, which the tests compare as a string.
struct Outcome {
  bool ok;
  std::string text;  // the text, or the failure's message
};

// Chooses the parser by extension alone: .docx and .pptx go to their own parsers, and everything
// else, .xlsm included, goes to XLSXParser. Only ParseError is caught, so any other exception
// escapes and fails the calling test.
Outcome read(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  try {
    if (ext == ".docx") return {true, DOCXParser::parse(path)};
    if (ext == ".pptx") return {true, PPTXParser::parse(path)};
    return {true, XLSXParser::parse(path)};
  } catch (const DocumentParser::ParseError& e) {
    return {false, e.what()};
  }
}

// Extensions match case-sensitively, so a file ending in ".XLSX" is not collected.
std::vector<std::string> officeFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kOffice)) {
    std::string ext = entry.path().extension().string();
    if (ext == ".docx" || ext == ".pptx" || ext == ".xlsx" || ext == ".xlsm") {
      files.push_back(entry.path().string());
    }
  }
  // recursive_directory_iterator gives no order, so sorting keeps runs and failure listings
  // stable.
  std::sort(files.begin(), files.end());
  return files;
}

// Removes only space, tab, LF and CR; other whitespace such as a non-breaking space is kept and
// still compared.
std::string withoutWhitespace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool isSlideMarker(const std::string& line) {
  // The size check of 9 needs at least one character between "[Slide " (7 characters) and "]".
  if (line.rfind("[Slide ", 0) != 0 || line.size() < 9 || line.back() != ']') return false;
  // From position 7, the first non-digit must be the closing bracket: "[Slide 12]" passes, while
  // "[Slide 1a]" and "[Slide ]" fail.
  return line.find_first_not_of("0123456789", 7) == line.size() - 1;
}

std::string withoutSlideMarkers(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  // Every kept line is rejoined with "\n", so non-empty output always ends in a newline even if
  // the input did not.
  for (std::string line; std::getline(in, line);) {
    if (!isSlideMarker(line)) out += line + "\n";
  }
  return out;
}

// "yyyy-mm-dd" or "yyyy-mm-dd hh:mm".
bool isISODate(const std::string& s) {
  // The shape is chosen by length: exactly 10 characters gets the date shape, and any other length
  // gets the 16-character shape, which the next line then also checks. "2021-01-01 10:10" passes,
  // while "2021-01-01T10:10" fails at the 'T'.
  const std::string shape = s.size() == 10 ? "dddd-dd-dd" : "dddd-dd-dd dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
      return false;
  }
  return true;
}

// The number after "key=" in a manifest count field, or -1.
int countOf(const std::string& counts, const std::string& key) {
  size_t at = counts.find(key + "=");
  if (at == std::string::npos) return -1;
  // atoi reads only leading digits and gives 0 when none follow, so "slides=" counts as 0 slides,
  // not as absent.
  return std::atoi(counts.c_str() + at + key.size() + 1);
}

// A minimal CSV reader for comparing rows: quoted cells, "" inside quotes.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  // Starts with one empty row so the final cell always has a row to join; a trailing newline
  // therefore leaves a last row with one empty cell, which normalized() drops.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  // wasQuoted marks a cell whose quoted part has closed, so a later quote in that cell is kept as
  // a literal character instead of reopening quoting.
  bool quoted = false, wasQuoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote is one literal quote and the second one is skipped: "a""b"
      // gives a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
        cell.push_back('"'), ++i;
      else if (c == '"')
        quoted = false;
      else
        cell.push_back(c);
    } else if (c == '"' && cell.empty() && !wasQuoted) {
      // A quote opens quoting only at the very start of a cell; mid-cell quotes are ordinary
      // characters.
      quoted = wasQuoted = true;
    } else if (c == ',') {
      rows.back().push_back(cell), cell.clear(), wasQuoted = false;
    } else if (c == '\n') {
      rows.back().push_back(cell), cell.clear(), wasQuoted = false;
      // Newlines inside quotes never reach this branch because the quoted branch takes them first,
      // so a quoted newline stays within its cell.
      rows.emplace_back();
    } else if (c != '\r') {
      // CR outside quotes is dropped, so CR LF files split into the same rows as LF files.
      cell.push_back(c);
    }
  }
  // The last cell is pushed even when empty, so empty text gives one row holding one empty cell.
  rows.back().push_back(cell);
  return rows;
}

// Cells trimmed, trailing empty cells and empty rows dropped.
std::vector<std::vector<std::string>> normalized(std::vector<std::vector<std::string>> rows) {
  std::vector<std::vector<std::string>> out;
  for (auto& row : rows) {
    for (auto& c : row) {
      size_t b = c.find_first_not_of(" \t"), e = c.find_last_not_of(" \t");
      // b is npos only for an all-blank cell, which becomes empty; otherwise the cell keeps the
      // characters from b through e.
      c = b == std::string::npos ? "" : c.substr(b, e - b + 1);
    }
    while (!row.empty() && row.back().empty()) row.pop_back();
    // A row vanishes only when every cell is blank after trimming, so row indices after this no
    // longer match sheet row numbers.
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

// The sheet sections of a workbook's text: name -> CSV.
std::vector<std::pair<std::string, std::string>> sections(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      // A section starts at each line beginning "## "; lines before the first header belong to no
      // section and are dropped.
      out.push_back({line.substr(3), ""});
    } else if (!out.empty()) {
      out.back().second += line + "\n";
    }
  }
  return out;
}

TEST(RealOfficeFiles, EveryFileReadsOrFailsWithTheReadersMessage) {
  // The only accepted refusals; the password message names the file, so only pass_protected.xlsx
  // can produce it, and any other failure must begin with "Failed to extract ".
  const std::set<std::string> failures = {
      "Could not read file: Failed to read DOCX",
      "Could not read file: No slides found in PPTX",
      "Could not read file: No worksheets found in XLSX",
      "Could not read file: pass_protected.xlsx is password-protected, so zelk can't read it. "
      "Save an unprotected copy and try again.",
  };
  std::vector<std::string> files = officeFiles();
  // These lower bounds stop the test passing when the corpus has lost files and few or none are
  // checked.
  EXPECT_GE(files.size(), 70u);
  int readCount = 0;
  for (const std::string& file : files) {
    Outcome o = read(file);
    if (o.ok) {
      ++readCount;
    } else {
      EXPECT_TRUE(failures.count(o.text) ||
                  o.text.rfind("Could not read file: Failed to extract ", 0) == 0)
          << file << ": " << o.text;
    }
  }
  EXPECT_GE(readCount, 60);
}

TEST(RealOfficeFiles, ManifestSlideAndSheetCounts) {
  std::istringstream manifest(readText(kOffice + "/MANIFEST-ooxml.tsv"));
  std::string line;
  std::getline(manifest, line);  // header
  int checked = 0;
  while (std::getline(manifest, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) f.push_back(field);
    // Short lines are padded to six fields so f[5] always exists; missing fields read as empty
    // strings.
    if (f.size() < 6) f.resize(6);
    std::string path = kOffice + "/" + f[0];
    const std::string& kind = f[3];
    const std::string& counts = f[4];
    if (kind == "pptx" && countOf(counts, "slides") >= 0) {
      int slides = countOf(counts, "slides");
      Outcome o = read(path);
      // A manifest count of zero slides must produce the reader's no-slides refusal rather than
      // empty text.
      if (slides == 0) {
        EXPECT_EQ(o.text, "Could not read file: No slides found in PPTX") << f[0];
      } else {
        ASSERT_TRUE(o.ok) << f[0] << ": " << o.text;
        // Slides with text only on their master produce no block.
        int blocks = 0;
        std::istringstream lines(o.text);
        // A bool adds as 0 or 1, so this counts marker lines.
        for (std::string l; std::getline(lines, l);) blocks += isSlideMarker(l);
        EXPECT_LE(blocks, slides) << f[0];
      }
      ++checked;
    } else if ((kind == "xlsx" || kind == "xlsm")) {
      // The expected sheet names sit between the first '[' and the last ']' of the counts field.
      size_t open = counts.find('['), close = counts.rfind(']');
      if (countOf(counts, "sheets") < 0 || open == std::string::npos ||
          close == std::string::npos) {
        // Files that are no zip package: a workbook saved with a password says so.
        std::string name = f[0].substr(f[0].rfind('/') + 1);
        std::string text = read(path).text;
        EXPECT_TRUE(text == "Could not read file: No worksheets found in XLSX" ||
                    text == "Could not read file: " + name +
                                " is password-protected, so zelk can't read it. Save an "
                                "unprotected copy and try again.")
            << f[0] << ": " << text;
        ++checked;
        continue;
      }
      // workbook() is called outside read(), so a ParseError here is not caught and fails the
      // test.
      XLSXParser::Workbook book = XLSXParser::workbook(path);
      std::string names;
      // Names are joined with '|' to match the manifest, for example "Sheet1|Data".
      for (const auto& sheet : book.sheets) names += (names.empty() ? "" : "|") + sheet.name;
      EXPECT_EQ(names, counts.substr(open + 1, close - open - 1)) << f[0];
      EXPECT_EQ(static_cast<int>(book.sheets.size()), countOf(counts, "sheets")) << f[0];
      // date1904 must be set exactly when column 5 mentions "date1904".
      EXPECT_EQ(book.format.date1904, f[5].find("date1904") != std::string::npos) << f[0];
      ++checked;
    } else if (kind == "docx") {
      EXPECT_TRUE(read(path).ok) << f[0];
      ++checked;
    }
  }
  EXPECT_GE(checked, 75);
}

TEST(RealOfficeFiles, TextractExpectedText) {
  for (const char* name : {"docx/raw_text", "docx/paragraphs_and_tables", "pptx/raw_text"}) {
    std::string base = kOffice + "/textract/tests/" + name;
    // The name's first four characters give both the subdirectory and the extension:
    // "pptx/raw_text" reads raw_text.pptx.
    std::string ext = std::string(name).substr(0, 4);
    Outcome o = read(base + "." + ext);
    ASSERT_TRUE(o.ok) << name << ": " << o.text;
    // textract breaks lines differently; the characters in order agree.
    EXPECT_EQ(withoutWhitespace(withoutSlideMarkers(o.text)),
              withoutWhitespace(readText(base + ".txt")))
        << name;
  }
  // Workbook rows: textract joins cells with spaces and writes TRUE as 1 and FALSE as nothing.
  Outcome o = read(kOffice + "/textract/tests/xlsx/raw_text.xlsx");
  ASSERT_TRUE(o.ok);
  // ours holds each row's cells joined with a trailing space; theirs holds textract's non-blank
  // lines. The two are compared word by word.
  std::vector<std::string> ours, theirs;
  for (const auto& [sheet, csv] : sections(o.text)) {
    for (const auto& row : normalized(csvRows(csv))) {
      std::string words;
      for (std::string cell : row) {
        if (cell == "TRUE") cell = "1";
        if (cell == "FALSE") cell = "";
        words += cell + " ";
      }
      ours.push_back(words);
    }
  }
  std::istringstream expected(readText(kOffice + "/textract/tests/xlsx/raw_text.txt"));
  std::string line;
  while (std::getline(expected, line)) {
    // Blank lines are skipped on their side, just as normalized() drops empty rows on ours.
    if (line.find_first_not_of(" \t\r") != std::string::npos) theirs.push_back(line);
  }
  // ASSERT because the loop below indexes both vectors by the same i.
  ASSERT_EQ(ours.size(), theirs.size());
  // Splitting on whitespace removes spacing differences, and a FALSE cell mapped to "" adds no
  // word.
  auto words = [](const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  };
  // textract writes whole numbers as floats (83.0); compare numbers by value.
  auto sameWord = [](const std::string& a, const std::string& b) {
    if (a == b) return true;
    char *ea = nullptr, *eb = nullptr;
    double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
    // Both strings must parse completely, with the end pointer at the terminating NUL, so "83" and
    // "83.0" match as 83, but "83x" never matches.
    return !a.empty() && !b.empty() && *ea == 0 && *eb == 0 && x == y;
  };
  for (size_t i = 0; i < ours.size(); ++i) {
    std::vector<std::string> a = words(ours[i]), b = words(theirs[i]);
    bool same = a.size() == b.size();
    for (size_t k = 0; same && k < a.size(); ++k) same = sameWord(a[k], b[k]);
    EXPECT_TRUE(same) << "row " << i << ": " << ours[i] << " vs " << theirs[i];
  }

  for (const char* name : {"docx/standardized_text.docx", "pptx/standardized_text.pptx",
                           "xlsx/standardized_text.xlsx"}) {
    Outcome s = read(kOffice + "/textract/tests/" + name);
    ASSERT_TRUE(s.ok) << name;
    std::string text = withoutWhitespace(withoutSlideMarkers(s.text));
    // Removing whitespace turns the workbook's header "## Sheet1" into "##Sheet1", and erasing 8
    // characters removes it.
    if (text.rfind("##Sheet1", 0) == 0) text.erase(0, 8);
    // Commas come from the CSV cell separators, not from the sentence itself.
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    EXPECT_EQ(text, "thequickbrownfoxjumpsoverthelazydog") << name;
  }
}

TEST(RealOfficeFiles, CalamineCellFacts) {
  std::string dir = kOffice + "/xlsx-calamine/tests/";
  // Read failures are recorded with EXPECT and do not abort; a missing section gives no rows, and
  // the ASSERT_GE checks below then stop the test.
  auto firstSection = [&](const std::string& file) {
    Outcome o = read(dir + file);
    EXPECT_TRUE(o.ok) << file << ": " << o.text;
    auto s = sections(o.text);
    return s.empty() ? std::vector<std::vector<std::string>>{} : normalized(csvRows(s[0].second));
  };
  // Serial 44197 in the 1900 system and 42735 in the 1904 system are both 2021-01-01. A3 holds
  // a duration (255:10:10) under a time format: the text shows its time of day.
  for (const char* file : {"date.xlsx", "date_1904.xlsx"}) {
    auto rows = firstSection(file);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "2021-01-01") << file;
    // 255 hours is 10 days and 15 hours, so the time of day is 15:10:10.
    EXPECT_EQ(rows[2][0], "15:10:10") << file;
  }
  auto iso = firstSection("date_iso.xlsx");
  ASSERT_GE(iso.size(), 3u);
  EXPECT_EQ(iso[0][0], "2021-01-01");
  EXPECT_EQ(iso[1][0], "2021-01-01T10:10:10");
  EXPECT_EQ(iso[2][0], "10:10:10");
  // normalized() keeps only non-empty rows, so row[0] always exists; an empty result checks
  // nothing.
  for (const auto& row : firstSection("date_quoted_format.xlsx")) EXPECT_EQ(row[0], "2021-01-01");

  XLSXParser::Workbook any = XLSXParser::workbook(dir + "any_sheets.xlsx");
  ASSERT_EQ(any.sheets.size(), 4u);
  std::vector<bool> hidden;
  for (const auto& s : any.sheets) hidden.push_back(s.hidden);
  EXPECT_EQ(hidden, (std::vector<bool>{false, true, true, false}));

  // Error cells show nothing.
  XLSXParser::Workbook errors = XLSXParser::workbook(dir + "errors.xlsx");
  // Not even section headers appear, although the workbook has three sheets.
  EXPECT_EQ(read(dir + "errors.xlsx").text, "");
  EXPECT_EQ(errors.sheets.size(), 3u);

  // A workbook saved with a password is an encrypted package inside a compound file.
  EXPECT_EQ(read(dir + "pass_protected.xlsx").text,
            "Could not read file: pass_protected.xlsx is password-protected, so zelk can't read "
            "it. Save an unprotected copy and try again.");
  // The workbook part is not at xl/workbook.xml and its sheets are not under xl/worksheets/.
  EXPECT_EQ(read(dir + "minimal_package.xlsx").text,
            "Could not read file: No worksheets found in XLSX");
  auto spc = sections(read(dir + "issues.xlsx").text);
  ASSERT_EQ(spc.size(), 6u);
  EXPECT_EQ(spc[5].first, "spc_chrs");
  // The sixth section must contain U+263A, written as UTF-8 in the reader's text.
  EXPECT_NE(spc[5].second.find("\u263A"), std::string::npos);
}

// One trailing '%' is stripped first, so "12.5%" reads as 12.5; the value counts only if strtod
// consumes the whole remaining string.
bool isNumber(const std::string& s, double& x) {
  std::string t = s;
  if (!t.empty() && t.back() == '%') t.pop_back();
  if (t.empty()) return false;
  char* end = nullptr;
  x = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

// Rows agree with xlsx2csv's rendering, cell by cell, apart from the display rules the two
// tools define differently: xlsx2csv rounds numbers to their format's decimals and writes dates
// in the format's own pattern; this reader keeps the stored digits and writes ISO dates.
TEST(RealOfficeFiles, Xlsx2csvValues) {
  JSONValue expected = JSONValue::parse(readText(kOffice + "/EXPECTED-xlsx.json"));
  const JSONObject* runs = expected.find("xlsx2csv")->object();
  ASSERT_NE(runs, nullptr);
  int compared = 0, exact = 0, rounded = 0, dates = 0;
  for (const auto& [file, run] : *runs) {
    std::vector<std::string> options;
    for (const JSONValue& o : *run.find("xlsx2csv_options")->array())
      options.push_back(*o.string());
    // "-a" compares every sheet; any other accepted run compares only the first section.
    bool all = options == std::vector<std::string>{"-a"};
    if (!options.empty() && !all &&
        options != std::vector<std::string>{"--dateformat=%Y-%m-%d %H:%M:%S"}) {
      // Runs with no options, with "-a" or with that date format reach the comparison.
      continue;  // runs whose options change the rendering (hyperlinks, delimiters, escapes)
    }
    Outcome o = read(kOffice + "/" + file);
    ASSERT_TRUE(o.ok) << file << ": " << o.text;
    std::vector<std::vector<std::string>> ours;
    auto secs = sections(o.text);
    for (size_t i = 0; i < secs.size() && (all || i == 0); ++i) {
      for (auto& row : csvRows(secs[i].second)) ours.push_back(row);
    }
    ours = normalized(ours);
    std::vector<std::vector<std::string>> theirs;
    for (auto& row : csvRows(readText(kOffice + "/" + *run.find("expected_csv")->string()))) {
      // Skips the "-------- " separator lines that xlsx2csv writes between sheets.
      if (!row.empty() && row[0].rfind("-------- ", 0) == 0) continue;
      theirs.push_back(row);
    }
    theirs = normalized(theirs);
    ASSERT_EQ(ours.size(), theirs.size()) << file;
    for (size_t r = 0; r < ours.size(); ++r) {
      // The shorter row is padded with empty cells, so missing trailing cells compare as "".
      for (size_t c = 0; c < std::max(ours[r].size(), theirs[r].size()); ++c) {
        std::string a = c < ours[r].size() ? ours[r][c] : "";
        std::string b = c < theirs[r].size() ? theirs[r][c] : "";
        ++compared;
        double x, y;
        if (a == b) {
          ++exact;
        } else if (isNumber(a, x) && isNumber(b, y)) {
          size_t dot = b.find('.');
          // Decimals are counted on their side, excluding a trailing '%': "12.35%" has size 6 and
          // its dot at 2, so 6 - 2 - 1 - 1 = 2, giving a tolerance of 0.005 plus 1e-9.
          int decimals = dot == std::string::npos
                             ? 0
                             : static_cast<int>(b.size() - dot - 1 - (b.back() == '%'));
          EXPECT_LE(std::fabs(x - y), 0.5 * std::pow(10.0, -decimals) + 1e-9)
              << file << " " << a << " vs " << b;
          ++rounded;
        } else if (isISODate(a)) {
          // A date in another pattern only needs to contain a digit; the pattern itself is not
          // compared.
          EXPECT_NE(b.find_first_of("0123456789"), std::string::npos)
              << file << " " << a << " vs " << b;
          ++dates;
        } else {
          ADD_FAILURE() << file << " row " << r << ": " << a << " vs " << b;
        }
      }
    }
  }
  EXPECT_GT(compared, 400);
  // RecordProperty stores the counts in gtest's XML report next to the stderr summary.
  RecordProperty("exact", exact);
  RecordProperty("rounded", rounded);
  RecordProperty("dates", dates);
  std::cerr << "xlsx2csv cells compared " << compared << ": " << exact << " equal, " << rounded
            << " rounded by format, " << dates << " dates in another pattern\n";
}

}  // namespace
}  // namespace zelk
