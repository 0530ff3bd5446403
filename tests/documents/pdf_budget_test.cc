// The PDF reader's bounds: a file's poppler work stops at its time or memory budget or when the
// call is cancelled, the pages read before are kept and the rest listed unread; and the lines
// rebuilt for pages whose superscripts and subscripts poppler set apart.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bounded_run.h"
#include "documents/internal/script_lines.h"
#include "documents/pdf_parser.h"
#include "test_support.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using documents::PdfStop;

// A PDF of one page per content stream given, each stream Flate-compressed.
std::string pdfOfPages(const std::vector<std::string>& compressedStreams) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  const size_t font = 3 + 2 * compressedStreams.size();
  for (size_t i = 0; i < compressedStreams.size(); ++i) {
    size_t page = 3 + 2 * i;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(page + 1) + " 0 R /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(compressedStreams[i].size()) +
                      " /Filter /FlateDecode >>\nstream\n" + compressedStreams[i] + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
               std::to_string(compressedStreams.size()) + " >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// `body` deflated; repeated `times` times after it, each megabyte-sized copy compressed alone
// (a full flush between them) so that a gigabyte costs a thousand copies of one small block.
std::string deflated(const std::string& head, const std::string& body, size_t times,
                     const std::string& tail) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  auto pass = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string out = pass(head, Z_FULL_FLUSH);
  std::string block = pass(body, Z_FULL_FLUSH);
  for (size_t i = 0; i < times; ++i) out += block;
  out += pass(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string repeated(const std::string& op) {
  std::string chunk;
  while (chunk.size() + op.size() <= (1u << 20)) chunk += op;
  return chunk;
}

// A page with one line of text, then a page whose stream inflates to 1.2 GB of glyphs.
// "memory": one glyph at one spot, which a text layout keeps every copy of; "time": glyphs
// running off the page, which take minutes in little memory.
std::string bombAfterTextPage(const std::string& kind) {
  std::string op = kind == "memory" ? "1 0 0 1 300 400 Tm (x) Tj\n" : "(x) Tj\n";
  std::string page1 =
      deflated("BT /F1 12 Tf 72 700 Td (Opening balance 1,204.50) Tj ET\n", "", 0, "");
  std::string page2 = deflated("BT /F1 12 Tf\n", repeated(op), 1200, "ET\n");
  return pdfOfPages({page1, page2});
}

class PDFBudgetTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    std::string path = dir_.file("bomb.pdf");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(PDFBudgetTest, TimeBudgetKeepsThePagesReadAndListsTheRestUnread) {
  std::string path = write(bombAfterTextPage("time"));
  PDFParser::Options options;
  options.timeBudget = std::chrono::seconds(1);
  PDFParser parser(options);
  auto start = Clock::now();
  std::string text = parser.parse(path);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 5);
  EXPECT_EQ(text, "Opening balance 1,204.50");
  EXPECT_EQ(parser.pageCount(), 2);
  EXPECT_EQ(parser.unreadPages(), std::vector<int>{2});
  EXPECT_EQ(parser.unreadBecause(), PdfStop::timeBudget);
}

TEST_F(PDFBudgetTest, MemoryBudgetStopsTheReaderProcess) {
  if (!testing::kAddressSpaceBound) GTEST_SKIP() << "no address-space bound under ASan";
  std::string path = write(bombAfterTextPage("memory"));
  PDFParser::Options options;
  options.memoryBudget = uint64_t(300) << 20;
  PDFParser parser(options);
  std::string text = parser.parse(path);
  EXPECT_EQ(text, "Opening balance 1,204.50");
  EXPECT_EQ(parser.unreadPages(), std::vector<int>{2});
  EXPECT_EQ(parser.unreadBecause(), PdfStop::memoryBudget);
}

// A long document's text layers are read by two reader processes, each half the pages: the text
// is the same, in page order, as one reader gives.
TEST_F(PDFBudgetTest, TwoReadersGiveTheTextOfOne) {
  std::vector<std::string> pages;
  std::string expected;
  for (int p = 1; p <= 40; ++p) {
    std::string line = "Page " + std::to_string(p) + " total " + std::to_string(p * 37) + ".50";
    pages.push_back(deflated("BT /F1 12 Tf 72 700 Td (" + line + ") Tj ET\n", "", 0, ""));
    expected += (expected.empty() ? "" : "\n\n") + line;
  }
  std::string path = write(pdfOfPages(pages));
  for (int threads : {1, 2}) {
    PDFParser parser(PDFParser::Options{threads});
    EXPECT_EQ(parser.parse(path), expected) << threads << " threads";
    EXPECT_EQ(parser.pageCount(), 40);
    EXPECT_TRUE(parser.unreadPages().empty());
  }
}

TEST_F(PDFBudgetTest, CancelledReadStopsWithinASecond) {
  std::string path = write(bombAfterTextPage("time"));
  auto cancelAt = Clock::now() + std::chrono::milliseconds(500);
  PDFParser::Options options;
  options.cancelled = [&] { return Clock::now() >= cancelAt; };
  PDFParser parser(options);
  parser.parse(path);
  double late = std::chrono::duration<double>(Clock::now() - cancelAt).count();
  EXPECT_LT(late, 1.0);
  // A cancelled read is thrown away by its caller; it lists nothing.
  EXPECT_TRUE(parser.unreadPages().empty());
}

// ---- lines with scripts ------------------------------------------------------------------------

documents::PlacedWord word(const std::string& text, double left, double baseline, double size) {
  // Boxes as poppler gives them: from the ascent to the descent of the font.
  double width = 0.5 * size * static_cast<double>(text.size());
  return {text, left, left + width, baseline - 0.9 * size, baseline + 0.2 * size, size};
}

struct ScriptCase {
  const char* name;
  std::vector<documents::PlacedWord> words;
  std::optional<std::string> lines;
};

TEST(ScriptLines, PutsEachScriptOnItsHostsLine) {
  const std::vector<ScriptCase> cases = {
      {"footnote mark after a label",
       {word("Revenue", 50, 100, 10), word("a", 85.5, 96, 6), word("95.97", 250, 100, 10),
        word("458.87", 340, 100, 10), word("Cost", 50, 114, 10), word("25.10", 250, 114, 10)},
       "Revenuea  95.97  458.87\nCost  25.10"},
      {"mark after a figure stays a word of its own",
       {word("Fee", 50, 100, 10), word("95.97", 250, 100, 10), word("4", 275.5, 96, 6),
        word("101.40", 340, 100, 10)},
       "Fee  95.97 4  101.40"},
      {"a run of note numbers",
       {word("apparent", 50, 100, 10), word("1\u20139", 90.5, 96, 6), word(",", 99, 100, 10),
        word("the", 104, 100, 10), word("12.00", 250, 100, 10)},
       "apparent1\u20139, the  12.00"},
      {"subscript",
       {word("CO", 50, 100, 10), word("2", 60.5, 103, 6), word("offset", 67, 100, 10),
        word("12.00", 250, 100, 10)},
       "CO2 offset  12.00"},
      {"a paragraph gap stays one empty line",
       {word("Title", 50, 60, 14), word("Fee", 50, 100, 10), word("1", 65.5, 96, 6),
        word("9.40", 250, 100, 10)},
       "Title\n\nFee1  9.40"},
      {"small words that touch nothing are no scripts",
       {word("Revenue", 50, 100, 10), word("95.97", 250, 100, 10), word("p. 3", 300, 700, 6)},
       std::nullopt},
      {"words of one size on one baseline are no scripts",
       {word("Revenue", 50, 100, 10), word("a", 86, 100, 10)},
       std::nullopt},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(documents::linesWithScripts(c.words), c.lines) << c.name;
  }
}

TEST(ScriptLines, OnlyLayoutsWithAShortLineBesideAnotherMayHoldScripts) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"         a\nRevenue           95.97   458.87\n", true},
      {"Cost of sales     25.10\n              2\n", true},
      {"Revenue a         95.97   458.87\nCost of sales 2   25.10\n", false},
      {"Revenue           95.97\n\n                  3\n", false},  // a page number
      {"1   2   3\n4   5   6\n", false},                            // a table of short cells
      // a paragraph's last line of short words
      {"net income of 95.97 grew while the cost of sales fell to\nthe of by\n", false},
      {"", false},
  };
  for (const auto& [layout, may] : cases) {
    EXPECT_EQ(documents::mayHoldScripts(layout), may) << layout;
  }
}

}  // namespace
}  // namespace zelk
