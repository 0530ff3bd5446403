// The PDF reader: text layers, the typical-page and thin-page rule, recognition of scanned
// pages, the page report, damaged and hostile files, and real PDFs from public test suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "documents/document_parser.h"
#include "documents/internal/pdf_render.h"
#include "documents/ocr.h"
#include "documents/parse_file.h"
#include "documents/pdf_fixtures.h"
#include "documents/pdf_parser.h"
#include "documents/release_fontconfig.h"
#include "platform/atomic_file.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::PDFBuilder;
using testing::proseOfLength;

// Message for any file that does not open; the password and damaged-page-tree messages extend it
// after a colon.
const std::string kNotAPDF = "Could not read file: Could not open PDF";

// Results copied from one parser after one parse; ocr and thin hold 1-based page numbers.
struct Parsed {
  std::string text;
  int pages, ocrCount;
  std::vector<int> ocr, thin;
};

// threads is the first member of Options and is passed unchanged.
Parsed parse(const std::string& path, int threads = 0) {
  PDFParser::Options options{threads};
  // The sanitizers make reading several times slower: the product's budget, scaled alike.
  options.timeBudget = documents::kPdfTimeBudget * testing::kSlowdown;
  PDFParser parser(options);
  std::string text = parser.parse(path);
  // Every count is read from the same parser that parsed, after the parse has returned.
  return {text, parser.pageCount(), parser.ocrPageCount(), parser.ocrPages(), parser.thinPages()};
}

// Returns the message of the parser's ParseError and checks its kind; "(no failure)" makes an
// equality check against an expected message fail with readable output when the parse succeeds
// instead.
std::string failure(const std::string& path) {
  try {
    PDFParser().parse(path);
  } catch (const DocumentParser::ParseError& e) {
    EXPECT_EQ(e.kind(), DocumentParser::ParseError::Kind::parseFailure);
    return e.what();
  }
  return "(no failure)";
}

// Any character that is not a letter or digit ends a word, so "$4,210.55" gives "4", "210" and
// "55"; the space appended to the text flushes the last word.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The share of `expected` words (with repeats) found among the words of `text`.
double wordRecall(const std::vector<std::string>& expected, const std::string& text) {
  // A multiset lets each word in the text match only once, so expected "a a b" against text "a b"
  // scores 2/3.
  std::multiset<std::string> found;
  for (const std::string& w : wordsOf(text)) found.insert(w);
  size_t hits = 0;
  for (const std::string& w : expected) {
    auto it = found.find(w);
    if (it != found.end()) {
      ++hits;
      found.erase(it);
    }
  }
  // An empty expectation scores 1 rather than dividing by zero.
  return expected.empty() ? 1 : static_cast<double>(hits) / expected.size();
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class PDFParserTest : public ::testing::Test {
 protected:
  // A failed write is recorded but the path is still returned, so the test goes on and fails where
  // the file is read.
  std::string write(const PDFBuilder& builder, const std::string& name = "doc.pdf") {
    std::string path = dir_.file(name);
    EXPECT_TRUE(builder.write(path));
    return path;
  }
  // A fresh temporary directory for each test.
  testing::TempDir dir_;
};

TEST_F(PDFParserTest, JoinsTextLayersWithOneEmptyLine) {
  Parsed r = parse(write(PDFBuilder()
                             .textPage("Alpha beta gamma")
                             .textPage("Delta epsilon\nzeta eta")
                             .textPage("Theta iota")));
  // Pages are joined by one empty line, and a newline inside a page's text stays a single newline.
  EXPECT_EQ(r.text, "Alpha beta gamma\n\nDelta epsilon\nzeta eta\n\nTheta iota");
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.ocrCount, 0);
  EXPECT_TRUE(r.ocr.empty());
  EXPECT_TRUE(r.thin.empty());
}

// A card statement in two columns whose producer wrote every label first and every amount after:
// each visual line still comes out whole, left to right, label and amount split by one tab.
TEST_F(PDFParserTest, KeepsEachLabelOnTheLineOfItsAmount) {
  // Labels go at x 72 and 330 and amounts at x 220 and 470, with rows on baselines 100, 120, 140
  // and 160.
  const std::vector<std::pair<std::string, std::string>> left = {{"Previous balance", "$4,210.55"},
                                                                 {"Payments", "-$1,500.00"},
                                                                 {"Purchases", "$2,745.85"},
                                                                 {"New balance", "$5,456.40"}};
  const std::vector<std::pair<std::string, std::string>> right = {{"Credit limit", "$12,000.00"},
                                                                  {"Available credit", "$6,543.60"},
                                                                  {"Minimum payment", "$35.00"},
                                                                  {"Payment due", "02/25/2024"}};
  std::vector<PDFBuilder::Placed> placed;
  // Every label is pushed before any amount, so the content stream's order differs from the visual
  // order the expectation checks.
  for (size_t i = 0; i < left.size(); ++i) placed.push_back({72, 100 + 20.0 * i, left[i].first});
  for (size_t i = 0; i < right.size(); ++i) {
    placed.push_back({330, 100 + 20.0 * i, right[i].first});
  }
  for (size_t i = 0; i < left.size(); ++i) placed.push_back({220, 100 + 20.0 * i, left[i].second});
  for (size_t i = 0; i < right.size(); ++i) {
    placed.push_back({470, 100 + 20.0 * i, right[i].second});
  }
  Parsed r = parse(write(PDFBuilder().placedTextPage(placed).textPage("Page two")));
  EXPECT_EQ(r.text,
            "Previous balance\t$4,210.55\tCredit limit\t$12,000.00\n\n"
            "Payments\t-$1,500.00\tAvailable credit\t$6,543.60\n\n"
            "Purchases\t$2,745.85\tMinimum payment\t$35.00\n\n"
            "New balance\t$5,456.40\tPayment due\t02/25/2024\n\nPage two");
}

TEST_F(PDFParserTest, RecognisesEveryPageOfAScannedDocumentTheSameOnOneOrTwoThreads) {
  // 111 words split 37/37/37; past the 105th word the list repeats from its start, so the third
  // page ends with the first page's first six words.
  std::vector<std::string> words = testing::knownWords(111);
  std::vector<std::string> first(words.begin(), words.begin() + 37),
      second(words.begin() + 37, words.begin() + 74), third(words.begin() + 74, words.end());
  std::string path = write(PDFBuilder()
                               .scannedPage(joined(first))
                               .scannedPage(joined(second))
                               .scannedPage(joined(third)));
  Parsed one = parse(path, 1);
  EXPECT_EQ(one.pages, 3);
  EXPECT_EQ(one.ocrCount, 3);
  EXPECT_EQ(one.ocr, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(one.thin.empty());
  // Page texts come in page order, one empty line apart.
  size_t a = one.text.find(first.front()), b = one.text.find(second.front()),
         c = one.text.find(third.front());
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // There must be a blank line between where page one starts and where page two starts.
  EXPECT_NE(one.text.substr(a, b - a).find("\n\n"), std::string::npos);

  // Two threads must produce the same text and the same page list as one thread.
  Parsed two = parse(path, 2);
  EXPECT_EQ(two.text, one.text);
  EXPECT_EQ(two.ocr, one.ocr);
  EXPECT_EQ(two.ocrCount, one.ocrCount);
}

TEST_F(PDFParserTest, RecognisesAtMostTheCappedNumberOfPagesAndListsTheRest) {
  // Page 1 is a scan, 2 is text, 3 and 4 are scans and 5 is empty; with a cap of 2, only pages 1
  // and 3 are attempted, and page 4 is left listed.
  std::string path = write(PDFBuilder()
                               .scannedPage("harbor lantern meadow", 24)
                               .textPage(testing::proseOfLength(900))
                               .scannedPage("copper willow summit", 24)
                               .scannedPage("violet thunder canyon", 24)
                               .emptyPage());
  PDFParser::Options options;
  options.maxOCRPages = 2;
  PDFParser parser(options);
  std::string text = parser.parse(path);
  // The empty page draws blank: it costs no recognition and is not left out.
  EXPECT_EQ(parser.ocrAttempts(), 2);
  EXPECT_EQ(parser.ocrPages(), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(parser.unrecognisedPages(), (std::vector<int>{4}));
  EXPECT_NE(text.find("copper"), std::string::npos);
  // Page 4 was never recognised, so its words are missing from the text.
  EXPECT_EQ(text.find("violet"), std::string::npos);

  PDFParser unlimited;
  unlimited.parse(path);
  EXPECT_TRUE(unlimited.unrecognisedPages().empty());
  // The default cap is the public constant, so production reads use the same limit the test names.
  EXPECT_EQ(PDFParser::Options().maxOCRPages, PDFParser::kMaxOCRPages);
}

TEST_F(PDFParserTest, RecognisesAtLeast95PercentOfTheWordsOfACleanPage) {
  std::vector<std::string> words = testing::knownWords(110);
  // 110 words means the last five repeat the first five, which the multiset in wordRecall allows
  // for.
  Parsed r = parse(write(PDFBuilder().scannedPage(joined(words), 12)));
  EXPECT_GE(wordRecall(words, r.text), 0.95) << r.text;
}

TEST_F(PDFParserTest, RecognisesAnImageDirectly) {
  // A one-colour image has nothing to read; a page image holds its words.
  auto white = std::make_shared<std::vector<uint8_t>>(300 * 100 * 3, 255);
  RGBImage blank{300, 100, 900, 144, std::shared_ptr<const uint8_t>(white, white->data())};
  EXPECT_TRUE(isOneColour(blank));
  EXPECT_EQ(OCR::recognize(blank, {"en-US"}), "");
  // A default-constructed image gives empty text rather than an error.
  EXPECT_EQ(OCR::recognize(RGBImage{}, {"en-US"}), "");

  ASSERT_TRUE(OCR::available());
  std::string path = write(PDFBuilder().scannedPage("harbor lantern meadow", 24));
  std::string bytes = *platform::readFile(path);
  std::unique_ptr<documents::PdfFile> doc = documents::openPdf(bytes);
  ASSERT_TRUE(doc);
  std::optional<RGBImage> image = documents::renderPage(*doc, 0, 2);
  ASSERT_TRUE(image);
  // Scale 2 on a 612 x 792 page gives 1224 x 1584 pixels at 144 dpi.
  EXPECT_EQ(image->width, 1224);
  EXPECT_EQ(image->height, 1584);
  EXPECT_EQ(image->dpi, 144);
  EXPECT_FALSE(isOneColour(*image));
  EXPECT_EQ(wordsOf(OCR::recognize(*image, {"en-US"})),
            (std::vector<std::string>{"harbor", "lantern", "meadow"}));
}

// A document whose typical page holds 2,000 characters, with a 100-character page and a chart
// at `thinAt` (1-based) among `pages` pages.
PDFBuilder thinPageDocument(int pages, int thinAt, bool labelledChart) {
  // Text pages use seed p and the chart page uses seed 50 + p, so tests can regenerate the chart
  // page's text; thinAt 0 gives a document with no chart page.
  PDFBuilder b;
  for (int p = 1; p <= pages; ++p) {
    if (p == thinAt)
      b.chartPage(proseOfLength(100, 50 + p), labelledChart);
    else
      b.textPage(proseOfLength(2000, p));
  }
  return b;
}

TEST_F(PDFParserTest, ThinPageIsReplacedByRecognitionOnlyWhenItGivesTwiceTheText) {
  struct Case {
    bool labelledChart;
    std::vector<int> ocr, thin;
  };
  // With labels, recognition finds more text, so page 3 is recognised; with bars only it finds too
  // little, so page 3 is listed as thin instead.
  for (const Case& c : {Case{true, {3}, {}}, Case{false, {}, {3}}}) {
    SCOPED_TRACE(c.labelledChart ? "labelled chart" : "bars only");
    Parsed r = parse(write(thinPageDocument(5, 3, c.labelledChart)));
    EXPECT_EQ(r.pages, 5);
    EXPECT_EQ(r.ocr, c.ocr);
    EXPECT_EQ(r.ocrCount, static_cast<int>(c.ocr.size()));
    EXPECT_EQ(r.thin, c.thin);
    // The recognised page brings the chart's printed words; a thin page keeps its text layer.
    bool chartWords = r.text.find("Quarterly revenue") != std::string::npos;
    EXPECT_EQ(chartWords, c.labelledChart);
    if (!c.labelledChart) {
      // Seed 53 is the chart page's own text layer (50 + 3), and its first 40 characters must
      // survive on the thin page.
      EXPECT_NE(r.text.find(proseOfLength(100, 53).substr(0, 40)), std::string::npos);
    }
  }
}

TEST_F(PDFParserTest, ThinLastPageIsNeverRecognised) {
  // The chart page is page 3 of 3, so it is the last page, and its text layer is kept with no
  // recognition.
  Parsed r = parse(write(thinPageDocument(3, 3, true)));
  EXPECT_TRUE(r.ocr.empty());
  EXPECT_TRUE(r.thin.empty());
  EXPECT_EQ(r.text.find("Quarterly"), std::string::npos);
  EXPECT_NE(r.text.find(proseOfLength(100, 53).substr(0, 20)), std::string::npos);
}

TEST_F(PDFParserTest, TypicalPageUnder800CharactersMakesNoPageThin) {
  // Every text page holds 700 characters, below the 800 at which a page starts to count as
  // typical.
  Parsed r = parse(write(PDFBuilder()
                             .textPage(proseOfLength(700, 1))
                             .chartPage("Short page", true)
                             .textPage(proseOfLength(700, 2))
                             .textPage(proseOfLength(700, 3))));
  EXPECT_EQ(r.ocrCount, 0);
  EXPECT_TRUE(r.ocr.empty());
  EXPECT_TRUE(r.thin.empty());
  EXPECT_EQ(r.text.find("Quarterly"), std::string::npos);
}

TEST_F(PDFParserTest, EmptyPageCountsAsRecognisedButLeavesNoGap) {
  Parsed r = parse(write(PDFBuilder().textPage("First page").emptyPage().textPage("Last page")));
  // The empty page adds no text and no extra blank line, but it is still listed among the
  // recognised pages.
  EXPECT_EQ(r.text, "First page\n\nLast page");
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.ocrCount, 1);
  EXPECT_EQ(r.ocr, (std::vector<int>{2}));
  EXPECT_TRUE(r.thin.empty());
}

TEST_F(PDFParserTest, DocumentOfOnlyEmptyPagesGivesTheEmptyText) {
  Parsed r = parse(write(PDFBuilder().emptyPage().emptyPage()));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.ocr, (std::vector<int>{1, 2}));
}

TEST_F(PDFParserTest, FilesThatAreNoPDFCannotBeOpened) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A valid four-page text PDF, whose bytes are then cut at several points.
  std::string real = testing::readBytes(write(thinPageDocument(4, 0, false), "real.pdf"));
  for (const Case& c : {Case{"text.pdf", "This is a plain text file, named .pdf by mistake.\n"},
                        Case{"empty.pdf", ""}, Case{"header-only.pdf", "%PDF-1.4\n%%EOF\n"},
                        Case{"cut-at-10-bytes.pdf", real.substr(0, 10)},
                        Case{"cut-in-half.pdf", real.substr(0, real.size() / 2)},
                        Case{"cut-before-trailer.pdf", real.substr(0, real.size() - 200)}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file(c.name);
    testing::writeBytes(path, c.bytes);
    PDFParser parser;
    try {
      parser.parse(path);
      ADD_FAILURE() << "opened";
    } catch (const DocumentParser::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), kNotAPDF);
    }
    // A failed parse leaves the page and recognition counts at zero.
    EXPECT_EQ(parser.pageCount(), 0);
    EXPECT_EQ(parser.ocrPageCount(), 0);
  }
  // A missing file gives the same message as one that is not a PDF.
  EXPECT_EQ(failure(dir_.file("missing.pdf")), kNotAPDF);
}

TEST_F(PDFParserTest, PasswordProtectedPDFSaysNoPasswordIsKnown) {
  std::string path = dir_.file("locked.pdf");
  testing::writeBytes(path, testing::encryptedPDFBytes());
  EXPECT_EQ(failure(path),
            "Could not read file: Could not open PDF: it is password-protected, and zelk has no "
            "password to open it. The user can save a copy without a password and share that "
            "instead.");
}

TEST_F(PDFParserTest, TenThousandEmptyPagesAreCountedWithoutDrawingEachInFull) {
  PDFBuilder b;
  // Ten thousand letter-size empty pages, each listed as recognised without producing any text.
  for (int i = 0; i < 10000; ++i) b.emptyPage();
  Parsed r = parse(write(b));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.pages, 10000);
  EXPECT_EQ(r.ocrCount, 10000);
  ASSERT_EQ(r.ocr.size(), 10000u);
  EXPECT_EQ(r.ocr.front(), 1);
  EXPECT_EQ(r.ocr.back(), 10000);
}

// A page tree that cannot be walked is a read error, never an empty document.
TEST_F(PDFParserTest, PageTreeClaimingTwoBillionPagesIsRefused) {
  // The page tree names itself among its kids and claims more pages than the file has objects.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2000000000 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length 44 >>\nstream\nBT /F1 24 Tf 72 700 Td (Hello hostile) Tj ET\nendstream"};
  std::string pdf = "%PDF-1.4\n", xref;
  for (size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    // The offset is taken before the object is appended, so each entry points at its "N 0 obj"
    // header; the content stream's /Length of 44 matches its byte count.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t start = pdf.size();
  // The xref covers the free entry plus four objects, and the trailer has no /Encrypt or /ID.
  pdf += "xref\n0 5\n0000000000 65535 f \n" + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\n" +
         "startxref\n" + std::to_string(start) + "\n%%EOF\n";
  std::string path = dir_.file("count.pdf");
  testing::writeBytes(path, pdf);
  EXPECT_EQ(failure(path),
            "Could not read file: Could not open PDF: its list of pages is damaged, so zelk could "
            "not find any page. The user can open it in a PDF viewer and save or print it to a "
            "new PDF, and share that.");
}

TEST(PDFRender, ScaleIsBoundedTo100Megapixels) {
  struct Case {
    double w, h;
    bool bounded;
    double fill;  // the least share of the bound a bounded page's bitmap fills
  };
  // A very thin strip loses most to rounding its short side.
  for (const Case& c : {Case{612, 792, false, 0}, Case{3000, 3000, false, 0},
                        Case{7071, 7071, true, 0.99}, Case{14400, 14400, true, 0.99},
                        Case{200000, 200000, true, 0.99}, Case{1e7, 100, true, 0.9}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    // Each case asks for scale 2, and the pixel count below rounds each side just as a rendered
    // bitmap would.
    double s = documents::boundedScale(c.w, c.h, 2);
    // 612 x 792 at scale 2 is 1224 x 1584 pixels, well below the bound, so its scale stays 2.
    double pixels = std::floor(c.w * s + 0.5) * std::floor(c.h * s + 0.5);
    EXPECT_LE(pixels, documents::kMaxRenderPixels);
    if (c.bounded) {
      EXPECT_LT(s, 2);
      // A strip 100 points high loses up to half a pixel of its short side to rounding, which is
      // why it only has to fill 0.9 of the bound.
      EXPECT_GT(pixels, c.fill * documents::kMaxRenderPixels);
    } else {
      EXPECT_EQ(s, 2);
    }
  }
}

TEST_F(PDFParserTest, GiantMediaBoxIsDrawnWithinTheBound) {
  // 20,000 points square is 6.4 gigapixels at scale 2; it is drawn at 100 megapixels.
  std::string path = write(PDFBuilder().emptyPage(20000, 20000).emptyPage(612, 792));
  std::string bytes = *platform::readFile(path);
  std::unique_ptr<documents::PdfFile> doc = documents::openPdf(bytes);
  ASSERT_TRUE(doc);
  std::optional<RGBImage> image = documents::renderPage(*doc, 0, 2);
  ASSERT_TRUE(image);
  EXPECT_LE(static_cast<double>(image->width) * image->height, documents::kMaxRenderPixels);
  // Width must come close to the side of a square that fills the bound, showing the page was
  // shrunk rather than refused.
  EXPECT_GE(image->width, 9990);
  EXPECT_TRUE(isOneColour(*image));
  // Frees the large bitmap before the full parse renders the page again.
  image.reset();

  Parsed r = parse(path);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.ocr, (std::vector<int>{1, 2}));
}

// The report comes back with the text, so calls on several threads never see each other's.
TEST_F(PDFParserTest, ParseFileReturnsTheReportWithTheText) {
  std::string scanned =
      write(PDFBuilder().textPage("Cover page").scannedPage("river harbor", 24), "scan.pdf");
  MCPTools::ReadDocument read = MCPTools::parseFile(scanned, DocumentFormat::pdf);
  EXPECT_NE(read.text.find("harbor"), std::string::npos);
  EXPECT_EQ(read.ocrPages, 1);
  ASSERT_TRUE(read.pdf);
  EXPECT_EQ(read.pdf->pages, 2);
  EXPECT_EQ(read.pdf->ocr, (std::vector<int>{2}));
  EXPECT_TRUE(read.pdf->thin.empty());

  // A recognition budget is spent by what the file drew, and only that.
  int left = 5;
  std::vector<std::pair<int, int>> pages;
  MCPTools::ReadOptions options;
  options.ocrPagesLeft = &left;
  options.pageRecognised = [&](int done, int total) { pages.emplace_back(done, total); };
  MCPTools::parseFile(scanned, DocumentFormat::pdf, options);
  EXPECT_EQ(left, 4);
  EXPECT_EQ(pages, (std::vector<std::pair<int, int>>{{1, 1}}));

  // A cancelled read leaves its pages undone.
  options.cancelled = [] { return true; };
  MCPTools::ReadDocument cancelled = MCPTools::parseFile(scanned, DocumentFormat::pdf, options);
  EXPECT_EQ(cancelled.text.find("harbor"), std::string::npos);

  std::string notes = dir_.file("notes.txt");
  testing::writeBytes(notes, "plain notes");
  MCPTools::ReadDocument text = MCPTools::parseFile(notes, DocumentFormat::txt);
  EXPECT_EQ(text.text, "plain notes");
  EXPECT_EQ(text.ocrPages, 0);
  // Only PDF reads carry a page report.
  EXPECT_FALSE(text.pdf);
}

TEST_F(PDFParserTest, DocumentParserReadsPDFs) {
  std::string path = write(PDFBuilder().textPage("Quarterly figures"), "figures.pdf");
  // Reads through the general document entry point, which picks the PDF reader for the file.
  Document doc = DocumentParser::parse(path);
  EXPECT_EQ(doc.format, DocumentFormat::pdf);
  EXPECT_EQ(doc.filename, "figures.pdf");
  EXPECT_EQ(doc.rawText, "Quarterly figures");
  EXPECT_EQ(doc.fileSize, static_cast<int64_t>(fs::file_size(path)));
}

// Real PDFs from public test suites: each is read, or fails with "Could not open PDF" (a
// password-protected one with its explanation), and never crashes or hangs. One test per file,
// so that the scans (recognised page by page) spread over the test runner's jobs.
const std::string kOffice = std::string(ZELK_TESTDATA_DIR) + "/office";

std::vector<std::string> realPDFs() {
  std::vector<std::string> files;
  for (const char* folder : {"pdf-pypdf", "pdf-ocrmypdf", "textract/tests/pdf"}) {
    // An error code instead of exceptions makes a missing folder yield no files rather than throw.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kOffice + "/" + folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string ext = it->path().extension().string();
      // Extensions are lower-cased, so ".PDF" files count too.
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (ext == ".pdf") files.push_back(fs::relative(it->path(), kOffice).string());
    }
  }
  // Sorting gives a stable order and stable test names from one run to the next.
  std::sort(files.begin(), files.end());
  return files;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Page counts (and whether a password is needed) from the suite's manifest.
std::map<std::string, std::pair<std::string, std::string>> manifest() {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::istringstream lines(fileText(kOffice + "/MANIFEST-pdf.tsv"));
  std::string line;
  // Skips the header row.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) cols.push_back(cell);
    // Column 0 is the path, 3 the page count and 6 the status; a later row with the same path
    // overwrites an earlier one.
    if (cols.size() >= 7) out[cols[0]] = {cols[3], cols[6]};
  }
  return out;
}

std::string withoutWhitespace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

class RealPDF : public ::testing::TestWithParam<std::string> {};

TEST_P(RealPDF, ReadsOrFailsCleanly) {
  const std::string& name = GetParam();
  std::string path = kOffice + "/" + name;
  // The manifest is read again for every parameterised test.
  auto info = manifest();
  ASSERT_TRUE(info.count(name)) << "not in the manifest";
  const auto& [pages, status] = info[name];

  PDFParser parser;
  std::string text, error;
  try {
    text = parser.parse(path);
  } catch (const DocumentParser::ParseError& e) {
    error = e.what();
  }
  if (status.find("needs-password") != std::string::npos) {
    // rfind with start position 0 returns 0 only when the message begins with the
    // password-protected prefix.
    EXPECT_EQ(error.rfind(kNotAPDF + ": it is password-protected", 0), 0u) << error;
    return;
  }
  // An empty page count marks a file that must fail with exactly the plain message.
  if (pages.empty()) {
    EXPECT_EQ(error, kNotAPDF);
    return;
  }
  ASSERT_EQ(error, "");
  // The manifest stores page counts as text, so the count is converted before comparing.
  EXPECT_EQ(parser.pageCount(), std::stoi(pages));
  EXPECT_TRUE(std::is_sorted(parser.ocrPages().begin(), parser.ocrPages().end()));
  EXPECT_EQ(parser.ocrPageCount(), static_cast<int>(parser.ocrPages().size()));

  // Where the suite gives the expected text, the words match.
  struct Expectation {
    const char* file;
    const char* expected;
    double recall;
  };
  const Expectation expectations[] = {
      {"pdf-pypdf/resources/crazyones.pdf", "pdf-pypdf/resources/crazyones.txt", 0.98},
      {"textract/tests/pdf/raw_text.pdf", "textract/tests/pdf/raw_text.txt", 0.98},
      {"textract/tests/pdf/two_column.pdf", "textract/tests/pdf/two_column.txt", 0.98},
      // Recognised text is approximate on both sides.
      {"textract/tests/pdf/ocr_text.pdf", "textract/tests/pdf/ocr_text.txt", 0.85},
      {"pdf-ocrmypdf/tests/resources/linn.pdf", "pdf-ocrmypdf/tests/resources/linn.txt", 0.7},
  };
  for (const Expectation& e : expectations) {
    // Only the expectation for this file applies; files not listed are checked only for reading or
    // failing cleanly.
    if (name != e.file) continue;
    std::vector<std::string> expected = wordsOf(fileText(kOffice + "/" + e.expected));
    ASSERT_FALSE(expected.empty());
    EXPECT_GE(wordRecall(expected, text), e.recall) << text;
  }
  if (name == "textract/tests/pdf/standardized_text.pdf") {
    EXPECT_EQ(withoutWhitespace(text), "thequickbrownfoxjumpsoverthelazydog");
  }
  if (name == "textract/tests/pdf/ocr_text.pdf") {
    EXPECT_EQ(parser.ocrPages(), (std::vector<int>{1, 2, 3}));
  }
  if (name.find("encryption/") != std::string::npos) {
    // Files under an encryption folder that are not marked as needing a password must open and
    // yield their text.
    EXPECT_NE(text.find("pdf encryption test"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, RealPDF, ::testing::ValuesIn(realPDFs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character of the path becomes '_'.
                           std::string name;
                           for (char c : info.param) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// Guards against missing test data, which would otherwise instantiate no RealPDF tests and still
// pass.
TEST(RealPDFs, SuitesArePresent) { EXPECT_GE(realPDFs().size(), 50u); }

}  // namespace
}  // namespace zelk
