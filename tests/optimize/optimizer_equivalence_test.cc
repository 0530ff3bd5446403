// The rules written as byte loops, and the expressions run only after a screen, give exactly what
// their ICU expressions give, over many random texts made of the characters each rule looks at.
#include <gtest/gtest.h>

#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "optimizer_reference.h"

namespace zelk {
namespace {

using testing::icuReplace;
using testing::TokenText;

// Number of random texts each test draws. A failing round stops its test through ASSERT and prints
// the text that broke, and SignificantNumbersOfProse runs three times this many.
constexpr int kRounds = 3000;

// Applies the rules one after another, each to the output of the one before, so the order of the
// vector is the order the byte loops must reproduce. For example, {"a","b"} then {"b","c"} turns
// "a" into "c", while the reverse order leaves "b".
std::string applyAll(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& rules) {
  for (const auto& [pattern, replacement] : rules) text = icuReplace(text, pattern, replacement);
  return text;
}

// Tokens for the formatting rules. They include lowercase and capitalized words for the
// sentence-spacing lookarounds, runs of dots, dashes and underscores at and below the lengths the
// rules start at, the "@", "/" and ":" that block a space, and multi-byte characters written as
// UTF-8 bytes.
const std::vector<std::string> kPunctuationTokens = {"a",
                                                     "b",
                                                     "Zq",
                                                     "Ab",
                                                     "ab",
                                                     "NASA",
                                                     " ",
                                                     "  ",
                                                     "\t",
                                                     "\n",
                                                     "\n\n",
                                                     ".",
                                                     "..",
                                                     "....",
                                                     ",",
                                                     "!",
                                                     "?",
                                                     ";",
                                                     ":",
                                                     "@",
                                                     "/",
                                                     "-",
                                                     "---",
                                                     "_",
                                                     "___",
                                                     "x1",
                                                     "1",
                                                     "\xC3\xA9",
                                                     "\xE2\x80\x83",
                                                     "\xE2\x80\xA8",
                                                     "\xE2\x80\x9C",
                                                     "\xE2\x80\x99",
                                                     "\xE2\x80\x8B",
                                                     "\xEF\xBB\xBF",
                                                     "\xE2\x97\x8F",
                                                     "\xE2\x80\xA2",
                                                     "%",
                                                     "+",
                                                     "The",
                                                     "end",
                                                     "Next",
                                                     "john",
                                                     "Smith",
                                                     "\r"};

// Two joins are checked here. A hyphen at a line end before a lowercase letter joins the word:
// "a-\nb" becomes "ab". A newline between a lowercase letter or ",;:" and a lowercase letter
// becomes a space: "a,\nb" becomes "a, b".
TEST(OptimizerEquivalence, LineBreakJoins) {
  TokenText gen({"a", "z", "Q", "-", "\n", ",", ";", ":", " ", "-\n", "\nb", "\xC3\xA9"}, 1);
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(30);
    // The hyphen rule runs first, so by the time the second rule looks, a hyphenated break has
    // already lost its newline.
    std::string expected = applyAll(t, {{"-\\n([a-z])", "$1"}, {"(?<=[a-z,;:])\\n(?=[a-z])", " "}});
    ASSERT_EQ(Optimizer::fixLineBreakArtifacts(t), expected) << t;
  }
}

// The optimizer's single pass must equal all nine expressions run in sequence. For example,
// "end.Next" gains a space after the dot, but "john.Smith@" does not, because "@" follows the
// capitalized word.
TEST(OptimizerEquivalence, FormattingArtifacts) {
  TokenText gen(kPunctuationTokens, 2);
  // The rules run in this order. Zero-width characters are removed before the
  // space-before-punctuation rule, so removing one can bring spaces directly before a dot, and
  // that later rule then sees them.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"(?m)^[\\u2022\\u25CF\\u25CB\\u25E6\\u25AA\\u25AB]\\s*", "\xE2\x80\xA2 "},
      {"\\.{4,}", "..."},
      {"-{3,}", "--"},
      {"_{3,}", "__"},
      {"[\\u201C\\u201D]", "\""},
      {"[\\u2018\\u2019]", "'"},
      {"[\\u200B\\u200C\\u200D\\uFEFF]", ""},
      {"[ \\t]+([.,!?;:])(?=\\s|$)", "$1"},
      {"(?<=[a-z]{2})([.!?])(?=[A-Z][a-z]+\\b(?![.@/:]))(?![A-Za-z0-9._%+-]*@)", "$1 "},
  };
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(40);
    ASSERT_EQ(Optimizer::cleanFormattingArtifacts(t), applyAll(t, rules)) << t;
  }
}

// Tokens include a broken scheme "http:/" and ready-made "[link]" placeholders, so that runs of
// placeholders and lines holding only one appear with and without real addresses.
TEST(OptimizerEquivalence, Links) {
  TokenText gen({"http://",
                 "https://",
                 "http:/",
                 "x.com",
                 "/a",
                 "12345",
                 " ",
                 "\n",
                 ",",
                 ")",
                 "]",
                 ">",
                 "\"",
                 "'",
                 "\t",
                 "[link]",
                 "\xE2\x80\x83",
                 "\xC3\xA9",
                 "text",
                 "\n\n"},
                3);
  // Each address becomes "[link]". Two or more placeholders, with the whitespace between them,
  // become one "[link] ". A line holding nothing but a placeholder is emptied.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {std::string(Optimizer::urlPattern), "[link]"},
      {"(\\[link\\]\\s*){2,}", "[link] "},
      {"(?m)^\\[link\\]\\s*$", ""},
  };
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(30);
    ASSERT_EQ(Optimizer::stripURLs(t), applyAll(t, rules)) << t;
  }
}

// Braces, revision brackets, field names and figures are mixed so that the byte loops meet
// near-misses, such as "{12}" or "[+12]", which must survive, next to "{ PAGE }" or "[+a]", which
// must go.
TEST(OptimizerEquivalence, DocxMarks) {
  TokenText gen({"{",          "}",       "{{",           "}}",       "[",     "]",    "[+",
                 "[-",         "a",       "bcdefghij",    "\n",       "....",  ".",    "12",
                 " ",          "\t",      "\\",           "\xC3\xA9", "Title", "\n\n", "PAGE",
                 "MERGEFIELD", "SECTION", "SECTIONPAGES", "X"},
                4);
  // The Word field names the second alternative accepts. A field code is removed only when its
  // name, optional switches and closing brace hold no figure.
  const std::string fields =
      "ADDRESSBLOCK|ASK|AUTHOR|AUTONUM|AUTOTEXT|BIBLIOGRAPHY|CITATION|COMMENTS|CREATEDATE|DATE|"
      "DOCPROPERTY|DOCVARIABLE|EDITTIME|EQ|FILENAME|FILESIZE|FILLIN|FORMCHECKBOX|FORMDROPDOWN|"
      "FORMTEXT|GOTOBUTTON|GREETINGLINE|HYPERLINK|IF|INCLUDEPICTURE|INCLUDETEXT|INDEX|KEYWORDS|"
      "LASTSAVEDBY|LINK|LISTNUM|MACROBUTTON|MERGEFIELD|MERGEREC|MERGESEQ|NEXT|NEXTIF|NOTEREF|"
      "NUMCHARS|NUMPAGES|NUMWORDS|PAGE|PAGEREF|PRINTDATE|QUOTE|REF|REVNUM|SAVEDATE|SECTION|"
      "SECTIONPAGES|SEQ|SET|SKIPIF|STYLEREF|SUBJECT|SYMBOL|TA|TC|TEMPLATE|TIME|TITLE|TOA|TOC|"
      "USERADDRESS|USERINITIALS|USERNAME|XE";
  // Template fields and Word field codes go; braces around figures or other text stay, and so
  // do revision marks that hold a figure.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"\\{\\{(?=[^}]{0,100}\\}\\})(?= *[A-Za-z_.\\-])[A-Za-z_.\\- ]*\\}\\}|"
       "\\{(?=[^}]{0,100}\\})[ \\t]*(?:" +
           fields + ")(?:[ \\\\][^{}\\p{N}]*)?[ \\t]*\\}",
       ""},
      {"\\[[+\\-][^\\]\\p{N}]*\\]", ""},
      {std::string(Optimizer::tocLeaderPattern), "$1"},
  };
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(60);
    ASSERT_EQ(Optimizer::optimizeDocxContent(t), applyAll(t, rules)) << t;
  }
}

// finalCleanup empties every line holding no word character and then trims; "a\n--\nb" becomes
// "a\n\nb", while a line of "_" stays because "_" counts as a word character. The non-ASCII tokens
// test which characters beyond ASCII the byte loop must treat as word characters.
TEST(OptimizerEquivalence, FinalCleanupAndBlankLines) {
  TokenText gen({"a", "_", "-", "--", " ", "\n", "\n\n\n", "\xE2\x80\xA2", "\xE2\x80\xA8", "\r",
                 "\xCC\x81", "\xD9\xA3", "!", "\t", "\xE2\x80\x83"},
                5);
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(30);
    ASSERT_EQ(Optimizer::finalCleanup(t),
              testing::referenceTrimAll(icuReplace(t, "(?m)^[^\\w\\n]*$", "")))
        << t;
    // Both steps are checked on the same random text t, not on each other's output.
    ASSERT_EQ(Optimizer::collapseBlankLines(t), icuReplace(t, "\\n{3,}", "\n\n")) << t;
  }
}

TEST(OptimizerEquivalence, Whitespace) {
  // Tokens pair CR and CRLF with tabs, space runs and two non-ASCII space characters. The
  // reference never touches the non-ASCII spaces, so the optimizer must leave them in place.
  TokenText gen({"a", " ", "  ", "\t", "\r\n", "\r", "\n", "\xE2\x80\x83", "\xC2\xA0", "b c"}, 6);
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(30);
    // Tabs stay one for one and take the spaces beside them; other space runs become one.
    std::string s = applyAll(t, {{"\\r\\n", "\n"}, {"\\r", "\n"}, {" *\t *", "\t"}, {" +", " "}});
    // Rebuilds the text line by line. Each line loses its leading spaces and its trailing spaces
    // and tabs, but leading tabs stay.
    std::string lines;
    size_t start = 0;
    while (true) {
      size_t end = s.find('\n', start);
      std::string line =
          s.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t b = line.find_first_not_of(' ');
      size_t e = line.find_last_not_of(" \t");
      lines += b == std::string::npos || e == std::string::npos || e < b
                   ? ""
                   : line.substr(b, e - b + 1);
      // The last piece has no newline after it. A text ending in "\n" therefore yields a final
      // empty line, and the newline before it is kept.
      if (end == std::string::npos) break;
      lines += "\n";
      start = end + 1;
    }
    ASSERT_EQ(Optimizer::cleanWhitespace(t), testing::referenceTrimAll(lines)) << t;
  }
}

// The screens in front of the expressions never skip a text the expressions would change.
TEST(OptimizerEquivalence, ScreenedExpressions) {
  // Tokens hold the literal starts of the notice, page, draft, placeholder, heading and slide
  // expressions, in several cases, next to near-misses. Multi-byte characters placed inside
  // otherwise ASCII words check that a screen keyed on literal text never skips a text the
  // case-insensitive expression matches.
  TokenText gen({"Page 1",
                 "page",
                 " of 3",
                 "PAGE",
                 "Copyright",
                 " 2020",
                 "\xC2\xA9",
                 " 1999",
                 "All Rights Reserved",
                 "all right\xC5\xBF reserved",
                 ".",
                 "\n",
                 " ",
                 "- 4 -",
                 "[ 7 ]",
                 "[",
                 "]",
                 "-",
                 "draft",
                 "Draft",
                 "\xEF\xAC\x81nal",
                 "Status:",
                 " Final",
                 "Classification:",
                 "[TBD]",
                 "[todo]",
                 "<Insert x>",
                 "[Insert y]",
                 "[DRAFT]",
                 "[PLACEHOLDER]",
                 "Do not distribute",
                 "Attorney-client privilege",
                 "con\xEF\xAC\x81"
                 "dential",
                 "confidential",
                 "This document is ",
                 "Internal",
                 "\xE2\x84\xAA",
                 "text",
                 "12",
                 "#",
                 "##",
                 "***",
                 "-*-",
                 "== Slide 2 ==",
                 "slide",
                 "[Slide 1]",
                 "[slide 2]",
                 "\nAgenda",
                 "\nQ&A",
                 "\nThanks",
                 "Y",
                 "P",
                 "X ",
                 "\xE2\x80\xA8",
                 ":",
                 "\n   ",
                 "value",
                 "\xE2\x97\x8F",
                 "\nA long line of prose that runs well past thirty-two characters",
                 "\n1234567890123456789012345678901234567890",
                 "\n\n  \n"},
                7);
  // Each notice pattern, then each metadata pattern, deletes its matches. removeBoilerplate must
  // equal this exact sequence.
  std::vector<std::pair<std::string, std::string>> boilerplate;
  for (const auto& p : Optimizer::noticePatterns()) boilerplate.emplace_back(p, "");
  for (const auto& p : Optimizer::metadataPatterns()) boilerplate.emplace_back(p, "");
  // Three section rules. A line of one to six "#" and nothing else is emptied. Three or more
  // consecutive rule lines such as "***" or "-*-" collapse into one "---". A banner such as "==
  // Slide 2 ==" is removed.
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"(?m)^#{1,6}\\s*$", ""},
      {"(?m)((?:^[-*_]{3,}\\s*\\n){3,})", "---\n"},
      {"(?im)^[-=]{2,}\\s*slide\\s*\\d+\\s*[-=]{2,}\\s*$", ""},
  };
  // Each rule deletes a slide marker together with the next line when that line is only a closing
  // or agenda title, such as "[Slide 1]\nAgenda".
  const std::vector<std::pair<std::string, std::string>> slides = {
      {"(?im)^\\[Slide \\d+\\]\\s*\\nQ&?A\\s*$", ""},
      {"(?im)^\\[Slide \\d+\\]\\s*\\nQuestions\\???\\s*$", ""},
      {"(?im)^\\[Slide \\d+\\]\\s*\\nThank You\\.?\\s*$", ""},
      {"(?im)^\\[Slide \\d+\\]\\s*\\nAny Questions\\???\\s*$", ""},
      {"(?im)^\\[Slide \\d+\\]\\s*\\nAgenda\\s*$", ""},
      {"(?im)^\\[Slide \\d+\\]\\s*\\nTable of Contents\\s*$", ""},
  };
  // Notices and marks, then page numbers, then links.
  std::vector<std::pair<std::string, std::string>> onPurpose(boilerplate.begin(),
                                                             boilerplate.begin() + 12);
  // The slices use fixed positions in the combined notice and metadata list. Entries 12 to 14 are
  // moved after all the others, so this test depends on both lists keeping their length and order,
  // and on there being at least 15 entries.
  onPurpose.insert(onPurpose.end(), boilerplate.begin() + 15, boilerplate.end());
  onPurpose.insert(onPurpose.end(), boilerplate.begin() + 12, boilerplate.begin() + 15);
  onPurpose.emplace_back(std::string(Optimizer::tocLeaderPattern), "$1");
  onPurpose.push_back(sections[2]);
  // Unlike in stripURLs, addresses here become a single space, not "[link]".
  onPurpose.emplace_back(std::string(Optimizer::urlPattern), " ");
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(25);
    // All three functions are run on the same input t, each compared with its own sequence.
    ASSERT_EQ(Optimizer::removeBoilerplate(t), applyAll(t, boilerplate)) << t;
    ASSERT_EQ(Optimizer::cleanSectionMarkers(t), applyAll(t, sections)) << t;
    ASSERT_EQ(Optimizer::removedOnPurpose(t), applyAll(t, onPurpose)) << t;
    // With one slide marker or none, the slide step is its six expressions alone.
    std::string s = applyAll(t, slides);
    // Counts "[Slide " occurrences left after the six slide rules. With two or more,
    // optimizePptxContent does work beyond these expressions, so no comparison is made.
    size_t markers = 0;
    for (size_t at = s.find("[Slide "); at != std::string::npos; at = s.find("[Slide ", at + 1)) {
      ++markers;
    }
    if (markers <= 1) {
      ASSERT_EQ(Optimizer::optimizePptxContent(t), s) << t;
    }
  }
}

// The first rule empties lines holding only P, Y, N or X. The second joins an indented line of 1
// to 60 characters to a line ending in a colon: "text:\n  value\n" becomes "text:  value\n".
TEST(OptimizerEquivalence, PdfArtifactExpressions) {
  TokenText gen({"P", "Y", "N", "X", "y", " ", "\n", "\t", "\xE2\x80\x83", "\xE2\x80\xA8", "text",
                 "Name", ":", "   ", "  value", "\n\n"},
                8);
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(25);
    // Without short capital lines between blank lines the middle rule does nothing.
    std::string expected = applyAll(t, {{"(?m)^[PYNX]\\s*$", ""}});
    bool middleRuleMayAct = false;
    // This screen is broad. Any of the four capitals left anywhere, including the N of the "Name"
    // token, skips the round, so only texts where the middle rule cannot act are compared.
    for (char c : expected) middleRuleMayAct |= (c == 'P' || c == 'Y' || c == 'N' || c == 'X');
    if (middleRuleMayAct) continue;
    expected = applyAll(expected, {{"(?m)(:\\s*)\\n(\\s{2,}[^\\n]{1,60})\\n", "$1$2\n"}});
    ASSERT_EQ(Optimizer::cleanPdfArtifacts(t), expected) << t;
  }
}

TEST(OptimizerEquivalence, SignificantNumbersOfProse) {
  // Tokens include digit groups with commas and spaces, decimals, percent and currency signs,
  // literal backslash-u escapes, non-ASCII digits and an exponent letter. These check which runs
  // the fidelity check counts as significant numbers in prose.
  TokenText gen({"1",
                 "12",
                 "123",
                 "1234",
                 ",",
                 ", ",
                 " ,",
                 "000",
                 ".",
                 "5",
                 "%",
                 "$",
                 "\xE2\x82\xAC",
                 "\xC2\xA3",
                 "\xC2\xA5",
                 " ",
                 "\t",
                 "\\u00e9",
                 "\\u12",
                 "a",
                 "\xD9\xA3",
                 "\xD9\xA1\xD9\xA2",
                 "\n",
                 "-",
                 "e",
                 "\xE2\x80\x83"},
                9);
  for (int i = 0; i < kRounds * 3; ++i) {
    std::string t = gen.next(30);
    ASSERT_EQ(OptimizerFidelity::significantNumbers(t), testing::referenceProseNumbers(t)) << t;
  }
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Tables are read with the spreadsheet optimizer's own record and cell rules.
TEST(OptimizerEquivalence, SignificantNumbersOfTables) {
  // Tokens build CSV with quoted cells, "## " heading lines, dates, exponents, currency and
  // non-ASCII digits, so cells parse sometimes as numbers and sometimes as prose.
  TokenText gen(
      {",", "\"", "\"\"", "\n", " ", "\t", "12", "1234", "3.14159", "1,234.50", "## ", "x",
       "2024-01-05", "1e5", "0.000123", "$5", "\xC2\xA0", "\xD9\xA3\xD9\xA4\xD9\xA5", "%"},
      10);
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(40);
    // The expected numbers form a set, so a value that appears in several cells counts once.
    std::set<std::string> expected;
    for (const std::string& record : SpreadsheetOptimizer::records(t)) {
      // A record is read only if it holds an ASCII digit or any byte of 0x80 or above. Every
      // non-ASCII record is therefore read, since it may hold digits beyond ASCII.
      bool number = false;
      for (char c : record)
        number |= (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
      if (!number) continue;
      // A record that starts with "## " is read as prose, not split into cells.
      if (record.starts_with("## ")) {
        expected.merge(testing::referenceProseNumbers(record));
        continue;
      }
      for (const std::string& cell : SpreadsheetOptimizer::parseCSVLine(record)) {
        // A cell that numericCell accepts contributes its returned value. Any other cell is
        // scanned as prose.
        if (auto v = OptimizerFidelity::numericCell(cell)) {
          expected.insert(*v);
        } else {
          expected.merge(testing::referenceProseNumbers(cell));
        }
      }
    }
    ASSERT_EQ(OptimizerFidelity::significantNumbers(t, DocumentFormat::csv), expected) << t;
  }
}

}  // namespace
}  // namespace zelk

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "documents/csv_parser.h"
#include "documents/text_util.h"
#include "optimize/internal/text_rules.h"
#include "optimize/spreadsheet_optimizer.h"

namespace zelk {
namespace {

using SpreadsheetOptimizer::Removed;
using SpreadsheetOptimizer::Row;
using SpreadsheetOptimizer::Rows;

// Draws 0 to maxRows rows. Each fresh row has 0 to maxWidth cells, each drawn with
// cells.next(maxTokens). Rows can therefore be empty, and the whole table can have no rows.
Rows randomRows(TokenText& cells, std::mt19937& rng, size_t maxRows, size_t maxWidth,
                size_t maxTokens) {
  std::uniform_int_distribution<size_t> rowCount(0, maxRows), width(0, maxWidth);
  Rows rows;
  for (size_t r = rowCount(rng); r > 0; --r) {
    // Every third row repeats an earlier one, so that duplicates occur.
    if (!rows.empty() && rng() % 3 == 0) {
      rows.push_back(rows[rng() % rows.size()]);
      continue;
    }
    Row row;
    for (size_t c = width(rng); c > 0; --c) row.push_back(cells.next(maxTokens));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows-to-CSV rule as first written: each cell quoted into a list, the list joined, the line
// tested without its commas.
std::optional<std::string> reference_csvLine(const std::vector<std::string>& row) {
  // Trims each cell, quotes a cell holding a comma, quote or newline, drops trailing empty cells
  // and joins with commas. For example, {" a ", "x,y", ""} gives `a,"x,y"`.
  std::vector<std::string> cells;
  for (const std::string& raw : row) {
    std::string_view cell = documents::trimWhitespace(raw);
    // Quotes inside a quoted cell are doubled: `say "hi"` becomes `"say ""hi"""`. A "\r" alone
    // does not cause quoting.
    if (cell.find_first_of(",\"\n") != std::string_view::npos) {
      std::string quoted = "\"";
      for (char c : cell) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
      }
      quoted.push_back('"');
      cells.push_back(std::move(quoted));
    } else {
      cells.emplace_back(cell);
    }
  }
  while (!cells.empty() && cells.back().empty()) cells.pop_back();
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) line.push_back(',');
    line += cells[i];
  }
  // With trailing empties already gone, a row is dropped only when every cell trimmed to nothing.
  // {" ", ""} gives nullopt, while {","} gives the kept line `","`.
  std::string withoutCommas;
  for (char c : line) {
    if (c != ',') withoutCommas.push_back(c);
  }
  if (documents::trimWhitespace(withoutCommas).empty()) return std::nullopt;
  return line;
}

// Joins the kept lines with single newlines. A dropped row leaves no blank line, and the result
// has no trailing newline.
std::string reference_rowsToCSV(const Rows& rows) {
  std::string out;
  bool first = true;
  for (const Row& row : rows) {
    std::optional<std::string> line = reference_csvLine(row);
    if (!line) continue;
    if (!first) out.push_back('\n');
    out += *line;
    first = false;
  }
  return out;
}

// Rows are written back to CSV by the reader's rule, line by line as by the reader itself.
TEST(OptimizerEquivalence, CSVLinesFollowTheReadersRule) {
  // The lone lead byte, the two continuation bytes and "\xFF" let cells hold malformed UTF-8, or a
  // complete character when the pieces land together. "\r" tests a control character the reference
  // does not quote.
  TokenText cells({"", "a", "Bc", ",", "\"", "\n", " ", "\t", "\xE2\x80\x83", "\xC2\xA0", "\xE2",
                   "\x80\x83", "\xFF", "1", "\xC3\xA9", "\r"},
                  21);
  std::mt19937 rng(22);
  for (int i = 0; i < kRounds; ++i) {
    Rows rows = randomRows(cells, rng, 6, 5, 4);
    // The whole table is checked first, then each row alone through the parser's two single-line
    // entry points.
    ASSERT_EQ(SpreadsheetOptimizer::toCSV(rows), reference_rowsToCSV(rows));
    for (const Row& row : rows) {
      std::string out = "kept";
      std::optional<std::string> line = reference_csvLine(row);
      ASSERT_EQ(CSVParser::csvLine(row), line);
      // appendLine reports whether it wrote. It must add a newline before the line and leave
      // "kept" untouched when the row is dropped.
      ASSERT_EQ(CSVParser::appendLine(out, row, true), line.has_value());
      ASSERT_EQ(out, line ? "kept\n" + *line : "kept");
    }
  }
}

// The sheet pass against its steps run one after the other through the general entry points.
std::string referenceSheet(Rows rows, Removed& removed) {
  using namespace SpreadsheetOptimizer;
  using optimize_internal::trimWhite;
  // Drops rows whose cells all trim to nothing and counts them as empty rows.
  Rows kept;
  for (Row& row : rows) {
    bool any = std::any_of(row.begin(), row.end(),
                           [](const std::string& c) { return !trimWhite(c).empty(); });
    if (any)
      kept.push_back(std::move(row));
    else
      ++removed.emptyRows;
  }
  if (kept.empty()) return "";
  // A single row is written as it is, without padding, column removal or boilerplate clearing.
  if (kept.size() == 1) return CSVParser::rowsToCSV(kept);
  size_t width = 0;
  for (const Row& row : kept) width = std::max(width, row.size());
  // Pads every row with empty cells to the widest row's width, so that the column steps see a
  // rectangle.
  for (Row& row : kept) row.resize(width);
  int dropped = 0;
  Rows table = removeContentlessRows(kept, &dropped);
  removed.emptyRows += dropped;
  // Fewer than two rows left means no data under a header, and the sheet gives no text.
  if (table.size() < 2) return "";
  Rows reduced = removeEmptyColumns(table);
  // An empty result from removeEmptyColumns leaves the table unchanged. Otherwise the drop in
  // width is counted: a width of 5 reduced to 3 adds 2.
  if (!reduced.empty()) {
    removed.emptyColumns += static_cast<int>(table[0].size() - reduced[0].size());
    table = reduced;
  }
  // Data rows only. A cell with no ASCII digit that matches cell boilerplate is cleared and
  // counted as a note; for example, "Do not delete" is cleared, while "page 3" keeps its text.
  // Every other cell is stored trimmed.
  for (size_t r = 1; r < table.size(); ++r) {
    for (std::string& cell : table[r]) {
      std::string t(trimWhite(cell));
      bool figure = std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!t.empty() && !figure && matchesCellBoilerplate(t)) {
        cell.clear();
        ++removed.notes;
        continue;
      }
      cell = t;
    }
  }
  // Header cells are trimmed unless they match boilerplate. A matching header cell is neither
  // cleared nor counted.
  for (std::string& cell : table[0]) {
    std::string t(trimWhite(cell));
    if (!t.empty() && !matchesCellBoilerplate(t)) cell = t;
  }
  if (table.size() < 2) return "";
  return CSVParser::rowsToCSV(table);
}

TEST(OptimizerEquivalence, SheetPassFollowsItsSteps) {
  TokenText cells({"",
                   " ",
                   "0",
                   "-",
                   "N/A",
                   "Alice",
                   "Smith",
                   "Do not delete",
                   "3.14159265",
                   "2023",
                   "12",
                   "x",
                   "Total",
                   "1,234",
                   "$5",
                   "0.00",
                   "repeated text",
                   "page 3",
                   "0.000123456",
                   "a, b",
                   "\"q\"",
                   "\xC3\xA9t\xC3\xA9",
                   "1.235e-05",
                   " 7 "},
                  24);
  // A separate generator decides row counts, widths and repeats, so the cell tokens and the table
  // shapes vary independently.
  std::mt19937 rng(25);
  for (int i = 0; i < kRounds; ++i) {
    Rows rows = randomRows(cells, rng, 14, 5, 2);
    Removed fast, reference;
    ASSERT_EQ(SpreadsheetOptimizer::optimizeSheet(rows, fast), referenceSheet(rows, reference));
    // Besides the text, the removal tallies (empty rows, empty columns, notes) must agree field
    // for field.
    ASSERT_EQ(fast, reference);
  }
}

// The check, struck out occurrence by occurrence, against the difference of two whole tallies.
TEST(OptimizerEquivalence, MissingNumbersOfTables) {
  // Tokens repeat figures such as "1234", so values often occur several times and tallies exceed
  // one.
  TokenText gen({",", "\"", "\n", " ", "12", "1234", "3.14159", "1,234.50", "## ", "x", "$5",
                 "2024-01-05", "0.000123", "%", "99.5", "1234", "$0.00", "n/a"},
                26);
  for (int i = 0; i < kRounds; ++i) {
    std::string before = gen.next(30), after = gen.next(30);
    // On odd rounds the output keeps the first half of the input plus part of a fresh text, so
    // some numbers survive and some are lost.
    if (i % 2) after = before.substr(0, before.size() / 2) + after.substr(0, after.size() / 3);
    for (DocumentFormat format : {DocumentFormat::csv, DocumentFormat::txt}) {
      // The input is tallied after contentOnly, the output as it stands, and each pair of texts is
      // checked under both csv and txt rules.
      auto in = OptimizerFidelity::numberOccurrences(OptimizerFidelity::contentOnly(before, format),
                                                     format);
      auto out = OptimizerFidelity::numberOccurrences(after, format);
      int64_t total = 0;
      std::vector<std::pair<std::string, int64_t>> lost;
      // Every input occurrence adds to the total. A value found fewer times in the output is
      // listed with the shortfall, in the tally's own iteration order; for example, "12" three
      // times in and once out gives ("12", 2).
      for (const auto& [value, n] : in) {
        total += n;
        auto it = out.find(value);
        int64_t kept = it == out.end() ? 0 : it->second;
        if (n > kept) lost.emplace_back(value, n - kept);
      }
      // The check must give the same total and the same lost list in the same order, and its
      // missing list holds at most 25 entries.
      OptimizerFidelity::Check check = OptimizerFidelity::check(before, after, format);
      ASSERT_EQ(check.numbersIn, total);
      ASSERT_EQ(check.lost, lost) << before << "|" << after;
      ASSERT_EQ(check.missing.size(), std::min<size_t>(25, lost.size()));
    }
  }
}

// The instruction and boilerplate tests, screened by their literal starts, against every
// expression run case-insensitively by ICU.
bool referenceAnyMatch(const std::vector<std::string>& patterns, const std::string& text) {
  // Compiles each pattern case-insensitively. A pattern ICU cannot compile is skipped, not failed.
  // The result is true at the first pattern found anywhere in the text, so only a pattern's own
  // anchors make it whole-cell.
  for (const std::string& pattern : patterns) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        platform::toUnicode(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status)) continue;
    icu::UnicodeString subject = platform::toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(subject, status));
    if (m->find(status)) return true;
  }
  return false;
}

TEST(OptimizerEquivalence, InstructionAndBoilerplateCells) {
  // The cell list anchors most patterns at both ends: "Do not delete it" fails here. The sheet
  // list below mostly anchors only the start, so the same text matches its "do not delete" prefix.
  const std::vector<std::string> cell = {R"(^Dot?\s+n[o']?t\s+delete$)",
                                         R"(^Do\s+not\s+delete$)",
                                         R"(^\(click\s+for\s+\w+\)$)",
                                         R"(^click\s+for\s+\w+$)",
                                         R"(^\(from\s+below\)$)",
                                         R"(^from\s+below$)",
                                         R"(^Automatic\s+calculation$)",
                                         R"(^Please\s+(indicate|enter|fill|specify))",
                                         R"(^__+$)"};
  const std::vector<std::string> sheet = {R"(^(confidential|internal use|draft|preliminary))",
                                          R"(^(generated|created|printed|exported)\s+(on|at|date))",
                                          R"(^(report|document)\s+(date|title|name))",
                                          R"(^(company|organization)\s+name)",
                                          R"(^page\s+\d+)",
                                          R"(^(copyright|©|\(c\)))",
                                          R"(^(total|sum|average|mean|count|grand total)\s*$)",
                                          R"(^please\s+(indicate|enter|fill|input|specify))",
                                          R"(^do\s*n[o']?t\s+delete)",
                                          R"(^dot?\s+n[o']?t\s+delete)",
                                          R"(^automatic\s+calculation)",
                                          R"(^\*+\s*please)",
                                          R"(^click\s+(for|to))",
                                          R"(^\(click\s+for)",
                                          R"(^from\s+below$)",
                                          R"(^\(from\s+below\)$)",
                                          R"(^__+$)"};
  // Short texts of up to five tokens assemble whole phrases. Mixed case and non-ASCII tokens check
  // the case-insensitive agreement of the literal screens.
  TokenText gen(
      {"Do",          "DO",        "dot",         "not",       "n't",          "delete",
       " ",           "\t",        "(",           ")",         "click",        "CLICK",
       "for",         "to",        "x",           "from",      "below",        "automatic",
       "calculation", "please",    "enter",       "_",         "__",           "confidential",
       "draft",       "generated", "on",          "report",    "date",         "company",
       "name",        "page",      "3",           "copyright", "\xC2\xA9",     "(c)",
       "total",       "sum",       "grand total", "*",         "\xE2\x84\xAA", "\xC5\xBF",
       "um",          "1",         "Zz",          "\xC3\xA9"},
      27);
  for (int i = 0; i < kRounds; ++i) {
    std::string t = gen.next(5);
    // Both tests get the trimmed text, as the sheet pass gives them, so leading whitespace never
    // hides an anchored start.
    std::string trimmed(optimize_internal::trimWhite(t));
    ASSERT_EQ(SpreadsheetOptimizer::matchesCellBoilerplate(trimmed),
              referenceAnyMatch(cell, trimmed))
        << trimmed;
    ASSERT_EQ(SpreadsheetOptimizer::matchesSheetBoilerplate(trimmed),
              referenceAnyMatch(sheet, trimmed))
        << trimmed;
  }
}

}  // namespace
}  // namespace zelk
