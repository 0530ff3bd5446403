// The DOCX, PPTX and XLSX readers over packages built in code, one fault per fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "documents/document_parser.h"
#include "documents/docx_parser.h"
#include "documents/office_package.h"
#include "documents/pptx_parser.h"
#include "documents/xlsx_parser.h"
#include "test_support.h"
#include "zip_builder.h"

namespace zelk {
namespace {

using testing::Part;
using testing::SheetSpec;
using testing::TempDir;
using testing::WorkbookSpec;
using testing::ZipEntries;

// Runs the read and gives back the message of the ParseError it throws, or "(no failure)" when it
// returns normally; any other exception type is not caught here and ends the test.
std::string failureOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const DocumentParser::ParseError& e) {
    return e.what();
  }
  return "(no failure)";
}

// Zips the entries in memory and reads them through parseBytes, so no file is written for most
// DOCX cases.
std::string docxText(const ZipEntries& entries) {
  return DOCXParser::parseBytes(testing::zipBytes(entries));
}

// The part with a document type that declares one entity, after its XML declaration if any.
std::string withEntity(std::string xml) {
  // rfind from position 100 looks backwards, so only a "?>" that starts within the first 101
  // characters counts as the declaration's end. For "<?xml version=\"1.0\"?><w:document>" it is at
  // 19 and the doctype goes in at 21. With none there, the doctype goes first.
  size_t at = xml.rfind("?>", 100);
  xml.insert(at == std::string::npos ? 0 : at + 2, "<!DOCTYPE root [<!ENTITY e \"y\">]>");
  return xml;
}

// Works on a copy. Every entry with exactly this name gets the entity; if no entry has the name,
// the entries come back unchanged.
ZipEntries withEntityIn(ZipEntries entries, const std::string& part) {
  for (auto& e : entries) {
    if (e.name == part) e.data = withEntity(e.data);
  }
  return entries;
}

// ---- DOCX

TEST(DOCXParser, ParagraphsBreaksAndTabs) {
  // Expected trace: tab gives \t, br and cr each give \n, and each paragraph ends with \n, so the
  // first paragraph is "One\ttwo\nthree\n\n". The preserved leading and trailing spaces survive,
  // and two runs join with nothing between them: " spaced run\n". The field instruction "PAGE"
  // adds no text, so the third paragraph is only its "\n".
  std::string body =
      "<w:p><w:r><w:t>One</w:t><w:tab/><w:t>two</w:t><w:br/><w:t>three</w:t><w:cr/></w:r></w:p>"
      "<w:p><w:r><w:t xml:space=\"preserve\"> spaced </w:t></w:r><w:r><w:t>run</w:t></w:r></w:p>"
      "<w:p><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>";
  EXPECT_EQ(docxText(testing::docxPackage(body)), "One\ttwo\nthree\n\n spaced run\n\n");
}

// The w:tcPr block is written only when properties are given, so a plain cell holds nothing but
// its content.
std::string wordCell(const std::string& innerXML, const std::string& properties = "") {
  return "<w:tc>" + (properties.empty() ? "" : "<w:tcPr>" + properties + "</w:tcPr>") + innerXML +
         "</w:tc>";
}

// A table of rows of cells, each cell one paragraph (an empty text: an empty paragraph).
std::string wordTable(const std::vector<std::vector<std::string>>& rows) {
  // Every table gets an empty table-properties element, so the parser sees it ahead of the first
  // row, as in a real table.
  std::string xml = "<w:tbl><w:tblPr/>";
  for (const auto& row : rows) {
    xml += "<w:tr>";
    for (const std::string& c : row) {
      // An empty text still gets a paragraph, "<w:p/>", so the cell is present and must come out
      // as an empty field between tabs.
      xml += wordCell(c.empty() ? "<w:p/>" : testing::wordParagraph(c));
    }
    xml += "</w:tr>";
  }
  return xml + "</w:tbl>";
}

TEST(DOCXParser, TableRowsAreOneLineEach) {
  // A one-paragraph cell holding "x", used as the second cell in the last case.
  std::string p = testing::wordParagraph("x");
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  } cases[] = {
      {"two cells", wordTable({{"A", "B"}}), "A\tB\n"},
      {"empty cells stay fields", wordTable({{"a", "", "c"}, {"", "b", ""}}), "a\t\tc\n\tb\t\n"},
      {"text around the table is unchanged",
       testing::wordParagraph("before") + wordTable({{"A", "B"}}) + testing::wordParagraph("after"),
       "before\nA\tB\nafter\n"},
      {"a cell's paragraphs, breaks and tabs are joined by single spaces",
       "<w:tbl><w:tr>" +
           wordCell(
               testing::wordParagraph("Net") + testing::wordParagraph("amount") + "<w:p/>" +
               "<w:p><w:r><w:t>due</w:t><w:br/><w:t>in</w:t><w:tab/><w:t>May</w:t></w:r></w:p>") +
           wordCell(testing::wordParagraph("2,450.00")) + "</w:tr></w:tbl>",
       "Net amount due in May\t2,450.00\n"},
      {"a nested table's text stays in its outer cell",
       "<w:tbl><w:tr>" +
           wordCell(testing::wordParagraph("outer") + wordTable({{"in1", "in2"}, {"in3", ""}}) +
                    testing::wordParagraph("after")) +
           wordCell(testing::wordParagraph("last")) + "</w:tr></w:tbl>",
       "outer in1 in2 in3 after\tlast\n"},
      {"a merged cell is followed by an empty field for each further column",
       "<w:tbl><w:tr>" + wordCell(testing::wordParagraph("wide"), "<w:gridSpan w:val=\"2\"/>") +
           wordCell(testing::wordParagraph("c")) + "</w:tr></w:tbl>" + wordTable({{"a", "b", "c"}}),
       "wide\t\tc\na\tb\tc\n"},
      {"a vertically merged continuation is an empty field",
       "<w:tbl><w:tr>" + wordCell(testing::wordParagraph("top"), "<w:vMerge w:val=\"restart\"/>") +
           wordCell(testing::wordParagraph("1")) + "</w:tr><w:tr>" +
           wordCell("<w:p/>", "<w:vMerge/>") + wordCell(testing::wordParagraph("2")) +
           "</w:tr></w:tbl>",
       "top\t1\n\t2\n"},
      {"tab stop definitions are not tabs in the text",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
       "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>",
       "a\tb\n"},
      {"tabs and line feeds written inside a cell's text are spaces",
       "<w:tbl><w:tr>" +
           wordCell("<w:p><w:r><w:t xml:space=\"preserve\">a\tb\nc</w:t></w:r></w:p>") +
           wordCell(p) + "</w:tr></w:tbl>",
       "a b c\tx\n"},
  };
  // Each case is read as the whole body of a fresh package; the case name is streamed so a failure
  // says which one.
  for (const Case& c : cases) {
    EXPECT_EQ(docxText(testing::docxPackage(c.body)), c.expected) << c.name;
  }
}

// Twelve months and one more, the same amount in each: every row is its own line, so no amount
// can merge with another row's.
TEST(DOCXParser, RepeatedAmountsStayInTheirRows) {
  // The header row comes first, and the expected text starts with the "Rent" paragraph written
  // ahead of the table.
  std::vector<std::vector<std::string>> rows = {{"Month", "Note", "Amount"}};
  std::string expected = "Rent\nMonth\tNote\tAmount\n";
  const char* months[] = {"2024-01", "2024-02", "2024-03", "2024-04", "2024-05",
                          "2024-06", "2024-07", "2024-08", "2024-09", "2024-10",
                          "2024-11", "2024-12", "2025-01"};
  for (const char* month : months) {
    // Only June has an empty note, so its line must be "2024-06\t\t2,450.00" with the empty field
    // kept between two tabs.
    std::string note = std::string(month) == "2024-06" ? "" : "paid";
    rows.push_back({month, note, "2,450.00"});
    expected += std::string(month) + "\t" + note + "\t2,450.00\n";
  }
  std::string text =
      docxText(testing::docxPackage(testing::wordParagraph("Rent") + wordTable(rows)));
  EXPECT_EQ(text, expected);
  // Checks the June line on its own, bounded by line feeds on both sides, so its amount cannot sit
  // on a neighbour's line.
  EXPECT_NE(text.find("\n2024-06\t\t2,450.00\n"), std::string::npos);
}

TEST(DOCXParser, ARowOpenAtAnXMLFaultIsKept) {
  // The third entry of the built package is the main part; the entity test's message names it
  // word/document.xml.
  ZipEntries entries = testing::docxPackage("");
  entries[2].data = testing::wordDocument(testing::wordParagraph("kept") + "<w:tbl><w:tr>" +
                                          wordCell(testing::wordParagraph("A")) +
                                          wordCell(testing::wordParagraph("B")) + "</w:oops>");
  // The mismatched "</w:oops>" ends the read while the row is still open. The cells read so far
  // still come out as their row, "A\tB", after the paragraph before the table.
  EXPECT_EQ(docxText(entries), "kept\nA\tB\n");
}

// Each case gives the package-level relationships and places a second main part; "second" in the
// output means the relationship was followed, and "first" means the default word/document.xml was
// read.
TEST(DOCXParser, MainPartFromTheRelationships) {
  struct Case {
    const char* rels;
    const char* mainEntry;
    const char* expected;
  } cases[] = {
      {"<Relationships><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
       "officeDocument/2006/relationships/officeDocument\" Target=\"/word/document2.xml\"/>"
       "</Relationships>",
       "word/document2.xml", "second\n"},
      {"<Relationships><Relationship Id=\"rId2\" "
       "Type=\"http://x/relationships/extended-properties\""
       " Target=\"docProps/app.xml\"/><Relationship Id=\"rId1\" Target=\"main/doc.xml\" "
       "Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument\"/>"
       "</Relationships>",
       "main/doc.xml", "second\n"},
      // No usable officeDocument relationship: the default part is read.
      {"<Relationships><Relationship Id=\"rId1\" Type=\"http://x/relationships/officeDocument\" "
       "Target=\"\"/></Relationships>",
       "word/document2.xml", "first\n"},
      {"not xml at all \xFF\xFE", "word/document2.xml", "first\n"},
  };
  for (const Case& c : cases) {
    // Both the default part and the case's target are present, so the output alone shows which one
    // was chosen.
    ZipEntries entries = {
        {"_rels/.rels", c.rels},
        {"word/document.xml", testing::wordDocument(testing::wordParagraph("first"))},
        {c.mainEntry, testing::wordDocument(testing::wordParagraph("second"))}};
    EXPECT_EQ(docxText(entries), c.expected) << c.rels;
  }
  // Without any relationships part, mainDocument names the default main part.
  TempDir dir;
  testing::writeZip(dir.file("a.docx"), {{"word/document.xml", testing::wordDocument("")}});
  EXPECT_EQ(DOCXParser::mainDocument(dir.file("a.docx")), "word/document.xml");
}

// ---- DOCX notes

const char kWordNS[] = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Builds a run holding a footnote or endnote reference of the given id. With custom set, the
// reference carries customMarkFollows, and the mark text follows in the same run.
std::string noteReference(const char* kind, const std::string& id, bool custom = false,
                          const std::string& mark = "") {
  return std::string("<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr><w:") + kind +
         "Reference w:id=\"" + id + "\"" + (custom ? " w:customMarkFollows=\"1\"" : "") + "/>" +
         (mark.empty() ? "" : "<w:t>" + mark + "</w:t>") + "</w:r>";
}

// A notes part as Word writes it: the separator and continuation notes first, then the notes.
std::string notesPart(const char* kind,
                      const std::vector<std::pair<std::string, std::string>>& notes) {
  // The tag names are built from kind: "footnote" gives w:footnotes, w:footnote and w:footnoteRef.
  std::string k = kind;
  // The separator (id -1) and continuation (id 0) notes carry the texts "SEPARATOR 99" and
  // "CONTINUED 98", and neither may appear in the output.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:" + k + "s " + kWordNS + ">" +
                    "<w:" + k + " w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/>" +
                    "<w:t>SEPARATOR 99</w:t></w:r></w:p></w:" + k + ">" + "<w:" + k +
                    " w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r>"
                    "<w:continuationSeparator/><w:t>CONTINUED 98</w:t></w:r></w:p></w:" +
                    k + ">";
  for (const auto& [id, body] : notes) {
    // Each note starts with its own reference-mark run, then the body; a body may close the
    // paragraph and open another, as note 2 does below.
    xml += "<w:" + k + " w:id=\"" + id + "\"><w:p><w:r><w:" + k + "Ref/></w:r>" + body +
           "</w:p></w:" + k + ">";
  }
  return xml + "</w:" + k + "s>";
}

// xml:space="preserve" keeps leading spaces, such as the one between a note mark and its text.
std::string run(const std::string& text) {
  return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

// The footnotes target is relative to word/ and the endnotes target is absolute from the package
// root, so both ways of naming a part are resolved. A settings relationship and part are added
// only when settings are given.
ZipEntries notesPackage(const std::string& body, const std::string& footnotes,
                        const std::string& endnotes, const std::string& settings = "") {
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/footnotes\" Target=\"footnotes.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/endnotes\" Target=\"/word/endnotes.xml\"/>";
  if (!settings.empty()) {
    rels +=
        "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
        "2006/relationships/settings\" Target=\"settings.xml\"/>";
  }
  rels += "</Relationships>";
  ZipEntries entries = testing::docxPackage(body);
  entries.push_back({"word/_rels/document.xml.rels", rels});
  entries.push_back({"word/footnotes.xml", footnotes});
  entries.push_back({"word/endnotes.xml", endnotes});
  if (!settings.empty()) entries.push_back({"word/settings.xml", settings});
  return entries;
}

TEST(DOCXParser, FootnotesAndEndnotesFollowTheBodyUnderTheirMarks) {
  // Marks follow the order of first reference in the body, not the note ids. Footnote 2 comes
  // first and is [1], footnote 1 is [2], footnote 3 in the table cell is [3], and endnote 1 takes
  // the default lower-roman mark [i].
  std::string body = "<w:p>" + run("Revenue rose to 4,250.00") + noteReference("footnote", "2") +
                     run(" and costs fell") + noteReference("endnote", "1") + run(".") +
                     "</w:p><w:p>" + run("Margin 31.5%") + noteReference("footnote", "1") +
                     "</w:p>" +
                     // a reference inside a table cell stays in its row
                     "<w:tbl><w:tr>" + wordCell(testing::wordParagraph("Fees")) +
                     wordCell("<w:p>" + run("12.40") + noteReference("footnote", "3") + "</w:p>") +
                     "</w:tr></w:tbl>";
  std::string footnotes = notesPart(
      "footnote", {{"1", run(" Before the 2.5% rebate.")},
                   {"2", run(" Audited: 4,250.00 in 2023.") + "</w:p><w:p>" + run("Second line.")},
                   {"3", run(" Card fees only.")},
                   {"7", run(" Never referenced, still 77.10.")}});
  std::string endnotes = notesPart("endnote", {{"1", run(" Costs net of 310.00 refunds.")}});
  // After the body come a blank line and "Notes"; each note's later paragraphs go on their own
  // lines. The never-referenced footnote 7 is listed without a mark after the marked footnotes,
  // and neither separator text appears.
  EXPECT_EQ(docxText(notesPackage(body, footnotes, endnotes)),
            "Revenue rose to 4,250.00[1] and costs fell[i].\n"
            "Margin 31.5%[2]\n"
            "Fees\t12.40[3]\n"
            "\n"
            "Notes\n"
            "[1] Audited: 4,250.00 in 2023.\nSecond line.\n"
            "[2] Before the 2.5% rebate.\n"
            "[3] Card fees only.\n"
            "Never referenced, still 77.10.\n"
            "[i] Costs net of 310.00 refunds.\n");
}

TEST(DOCXParser, NoteMarksFollowTheDocumentsNumbering) {
  // The settings part asks for upper-letter footnote marks and decimal endnote marks. Footnote 1
  // becomes [A]. The custom-mark footnote shows its own "*" in the body and "[*]" in the notes,
  // and endnote 1 becomes [1].
  std::string body = "<w:p>" + run("A") + noteReference("footnote", "1") + run(" B") +
                     noteReference("footnote", "2", true, "*") + run(" C") +
                     noteReference("endnote", "1") + "</w:p>";
  std::string settings = std::string("<w:settings ") + kWordNS +
                         "><w:footnotePr><w:numFmt w:val=\"upperLetter\"/></w:footnotePr>"
                         "<w:endnotePr><w:numFmt w:val=\"decimal\"/></w:endnotePr></w:settings>";
  std::string footnotes =
      notesPart("footnote", {{"1", run(" First.")}, {"2", run(" Starred 5.00.")}});
  std::string endnotes = notesPart("endnote", {{"1", run(" Last.")}});
  EXPECT_EQ(docxText(notesPackage(body, footnotes, endnotes, settings)),
            "A[A] B* C[1]\n\nNotes\n[A] First.\n[*] Starred 5.00.\n[1] Last.\n");

  struct Case {
    int n;
    NoteNumbering numbering;
    const char* mark;
  } cases[] = {
      {4, NoteNumbering::decimal, "4"},
      {4, NoteNumbering::lowerRoman, "iv"},
      {1994, NoteNumbering::upperRoman, "MCMXCIV"},
      {4000, NoteNumbering::lowerRoman, "4000"},
      {27, NoteNumbering::lowerLetter, "aa"},
      {26, NoteNumbering::upperLetter, "Z"},
      {105, NoteNumbering::lowerLetter, "105"},
  };
  // Worked cases: 1994 gives MCMXCIV, 27 in lower letters gives the doubled "aa", and 26 gives
  // "Z". For 4000 in roman and 105 in letters, the plain decimal digits come back.
  for (const Case& c : cases) EXPECT_EQ(DOCXParser::noteMark(c.n, c.numbering), c.mark) << c.n;
}

TEST(DOCXParser, MissingOrDamagedNotesLeaveTheBody) {
  std::string body = "<w:p>" + run("Total 90.00") + noteReference("footnote", "1") + "</w:p>";
  // No relationships for the main part: the notes part is not looked for by its usual name.
  ZipEntries noRels = testing::docxPackage(body);
  noRels.push_back({"word/footnotes.xml", notesPart("footnote", {{"1", run(" Hidden.")}})});
  EXPECT_EQ(docxText(noRels), "Total 90.00[1]\n");
  // A notes part that breaks off keeps the notes read before the fault.
  std::string broken = notesPart("footnote", {{"1", run(" Kept 1.25.")}});
  // Replaces everything from the closing root tag to the end with a started note 2 and an unclosed
  // element, so the part breaks off after note 1.
  broken.replace(broken.rfind("</w:footnotes>"), std::string::npos,
                 "<w:footnote w:id=\"2\"><oops>");
  // The endnotes part is not XML at all and adds nothing, while the damaged footnotes part still
  // gives its first note.
  EXPECT_EQ(docxText(notesPackage(body, broken, "not xml")),
            "Total 90.00[1]\n\nNotes\n[1] Kept 1.25.\n");
}

TEST(DOCXParser, Failures) {
  TempDir dir;
  // The temporary stream writes its text and is closed at the end of the statement. The file
  // starts with "PK" but is not a zip.
  std::ofstream(dir.file("fake.docx")) << "PK but not a zip";
  testing::writeZip(dir.file("nomain.docx"), {{"word/other.xml", "<x/>"}});
  EXPECT_EQ(failureOf([&] { DOCXParser::parse(dir.file("fake.docx")); }),
            "Could not read file: Failed to read DOCX");
  EXPECT_EQ(failureOf([&] { DOCXParser::parse(dir.file("nomain.docx")); }),
            "Could not read file: Failed to read DOCX");
  // Asking for a missing entry fails with the same message as a file that cannot be read.
  EXPECT_EQ(failureOf([&] { DOCXParser::extractEntry("word/none.xml", dir.file("nomain.docx")); }),
            "Could not read file: Failed to read DOCX");
  // An entry that exists comes back as its raw bytes, without being parsed.
  EXPECT_EQ(DOCXParser::extractEntry("word/other.xml", dir.file("nomain.docx")), "<x/>");
}

TEST(DOCXParser, MalformedXMLKeepsWhatCameBefore) {
  ZipEntries entries = testing::docxPackage("");
  // The mismatched "</w:oops>" inside the third paragraph stops the read. The two complete
  // paragraphs before it are kept, and "lost" after it never appears.
  entries[2].data = "<w:document><w:body>" + testing::wordParagraph("kept") +
                    testing::wordParagraph("also") + "<w:p></w:oops>" +
                    testing::wordParagraph("lost") + "</w:body></w:document>";
  EXPECT_EQ(docxText(entries), "kept\nalso\n");
}

TEST(DOCXParser, EntityDeclarationsFailTheRead) {
  // A billion-laughs document: the entities are never expanded, and the read says why it fails.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity a1 to a9 holds ten references to the one before, so a9 would expand to 10^10
  // copies of the ten-letter text of a.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "a" + std::to_string(i - 1), cur = "a" + std::to_string(i);
    // The first entity is named "a", not "a0", so a1 refers to it by that name.
    if (i == 1) prev = "a";
    bomb += "<!ENTITY " + cur + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&" + prev + ";";
    bomb += "\">";
  }
  bomb += "]><w:document><w:body><w:p><w:r><w:t>&a9;</w:t></w:r></w:p></w:body></w:document>";
  ZipEntries entries = testing::docxPackage("");
  entries[2].data = bomb;
  EXPECT_EQ(failureOf([&] { docxText(entries); }),
            "Could not read file: Could not read DOCX: word/document.xml declares XML entities, "
            "which zelk does not expand for safety. Save the document again from Word or "
            "LibreOffice and share that copy.");
  // A document type without entities reads as usual.
  entries[2].data = "<!DOCTYPE w:document><w:document><w:body>" + testing::wordParagraph("ok") +
                    "</w:body></w:document>";
  EXPECT_EQ(docxText(entries), "ok\n");
}

TEST(DOCXParser, InflatedSizeIsBounded) {
  // A main part that unpacks past the 100 MB limit for one document.
  std::string run = "<w:p><w:r><w:t>" + std::string(4000, 'x') + "</w:t></w:r></w:p>";
  std::string body;
  // Reserving 105 MiB up front avoids repeated reallocation while the body grows past 101 MiB.
  body.reserve(105 << 20);
  while (body.size() < (101u << 20)) body += run;
  ZipEntries entries = testing::docxPackage(body);
  // The large strings are released before zipping and before the read, so the test does not hold
  // several 100 MiB copies at once.
  body.clear();
  body.shrink_to_fit();
  std::string bytes = testing::zipBytes(entries);
  entries.clear();
  // The repeated text compresses well, so the zipped package stays under 8 MiB while it unpacks
  // past the limit.
  EXPECT_LT(bytes.size(), 8u << 20);
  EXPECT_EQ(failureOf([&] { DOCXParser::parseBytes(bytes); }),
            "Could not read file: word/document.xml unpacks past zelk's 100 MB limit for the "
            "unpacked parts of one document");
}

// A name with "[", "]", "*" or "?" is read in place: no clear-text copy is ever written.
TEST(DOCXParser, OddPathIsReadInPlaceWithoutACopy) {
  TempDir dir, tmp;
  // TMPDIR points to an empty directory for this test, so any temporary copy made by the reads
  // would show up there.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  std::string good = dir.file("report [final]*?.docx");
  std::string bad = dir.file("broken [v2].docx");
  testing::writeZip(good, testing::docxPackage(testing::wordParagraph("final text")));
  std::ofstream(bad) << "not a zip";
  EXPECT_EQ(DOCXParser::parse(good), "final text\n");
  EXPECT_EQ(failureOf([&] { DOCXParser::parse(bad); }), "Could not read file: Failed to read DOCX");
  // For an odd name, the safe location offers no copy and keeps the original path.
  SafeURL safe = PPTXParser::makeSafeURL(good);
  EXPECT_FALSE(safe.copy().has_value());
  EXPECT_EQ(safe.path(), good);
  // The temporary directory is still empty after both reads, the failing one included.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// ---- PPTX

std::string pptxText(const std::vector<Part>& slides, const std::vector<Part>& masters = {},
                     const std::vector<Part>& layouts = {}) {
  // Builds the presentation package from slide, master and layout parts and reads its bytes in
  // memory.
  return PPTXParser::parseBytes(testing::zipBytes(testing::pptxPackage(slides, masters, layouts)));
}

TEST(PPTXParser, SlidesInNumericOrderNumberedByPosition) {
  // slide10, slide2 and slide1 are read in numeric order 1, 2, 10 and headed by position 1 to 3.
  // The blank "  " line is dropped, " first  " is trimmed, and the rels entry is not a slide.
  EXPECT_EQ(pptxText({{"ppt/slides/slide10.xml", {"ten"}},
                      {"ppt/slides/slide2.xml", {"two"}},
                      {"ppt/slides/slide1.xml", {"one", "  ", " first  "}},
                      {"ppt/slides/_rels/slide1.xml.rels", {"rels"}}}),
            "[Slide 1]\none\nfirst\n\n[Slide 2]\ntwo\n\n[Slide 3]\nten");
  EXPECT_EQ(PPTXParser::slideNumber("ppt/slides/slide12.xml"), 12u);
  EXPECT_EQ(PPTXParser::slideNumber("ppt/slides/slide.xml"), 0u);
  // The 2 in the folder name does not count, but the file name's 1 and 3 do, giving 13.
  EXPECT_EQ(PPTXParser::slideNumber("ppt/slides2/s1lide3.xml"), 13u);
}

TEST(PPTXParser, MasterAndLayoutLinesAreRemoved) {
  std::string longLine(100, 'm');
  std::string layoutLong(80, 'l');
  // "ACME Corp" on slide 1 and "acme corp" on slide 2 match the master's "  ACME CORP " regardless
  // of case and outer spaces, and "Confidential" matches the layout's "confidential". Matching
  // lines are removed.
  std::string text =
      pptxText({{"ppt/slides/slide1.xml",
                 {"Revenue grew", "ACME Corp", longLine, "Confidential", layoutLong}},
                {"ppt/slides/slide2.xml", {"acme corp"}},
                {"ppt/slides/slide3.xml", {"Last"}}},
               {{"ppt/slideMasters/slideMaster1.xml", {"  ACME CORP ", longLine}}},
               {{"ppt/slideLayouts/slideLayout1.xml", {"confidential", layoutLong}}});
  // Master lines of 100 characters or more and layout lines of 80 or more stay; the slide with
  // only master text has no block, and the next slide keeps its number.
  EXPECT_EQ(text,
            "[Slide 1]\nRevenue grew\n" + longLine + "\n" + layoutLong + "\n\n[Slide 3]\nLast");
}

TEST(PPTXParser, Failures) {
  EXPECT_EQ(failureOf([] {
              // A package with only a layout part has no slides, so the read fails.
              pptxText({{"ppt/slideLayouts/slideLayout1.xml", {"x"}}});
            }),
            "Could not read file: No slides found in PPTX");
  EXPECT_EQ(failureOf([] { PPTXParser::parseBytes("not a zip"); }),
            "Could not read file: No slides found in PPTX");
  // A slide with no text gives an empty result rather than a failure.
  EXPECT_EQ(pptxText({{"ppt/slides/slide1.xml", {}}}), "");
  TempDir dir;
  testing::writeZip(dir.file("d.pptx"), testing::pptxPackage({{"ppt/slides/slide1.xml", {"a"}}}));
  std::vector<std::string> names = PPTXParser::listZipEntries(dir.file("d.pptx"));
  EXPECT_NE(std::find(names.begin(), names.end(), "ppt/slides/slide1.xml"), names.end());
  // A missing file gives an empty list of names rather than a thrown error.
  EXPECT_TRUE(PPTXParser::listZipEntries(dir.file("missing.pptx")).empty());
}

// Starts with a space so it can follow an element name directly, as in "<p:sld" + kPresentationNS.
const char kPresentationNS[] =
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string drawingParagraphs(const std::vector<std::string>& paragraphs) {
  std::string xml;
  for (const std::string& p : paragraphs) {
    // An empty text becomes a paragraph with only end-of-paragraph properties and no run, as an
    // empty line in a real slide.
    xml += p.empty() ? "<a:p><a:endParaRPr lang=\"en-US\"/></a:p>"
                     : "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" + p + "</a:t></a:r></a:p>";
  }
  return xml;
}

// A shape with these paragraphs; a placeholder of the given type when type is not empty.
std::string shape(const std::vector<std::string>& paragraphs, const std::string& type = "") {
  // The placeholder element is written only when a type is given; its idx is always 1.
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" +
         (type.empty() ? "" : "<p:ph type=\"" + type + "\" idx=\"1\"/>") +
         "</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>" + drawingParagraphs(paragraphs) +
         "</p:txBody></p:sp>";
}

// A table whose cells are lists of paragraphs; a cell given as {"@merged"} continues the one
// before it (hMerge), and a cell given as {"@span2", text} spans two columns.
std::string slideTable(const std::vector<std::vector<std::vector<std::string>>>& rows) {
  std::string xml =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"4\" name=\"t\"/><p:cNvGraphicFramePr/>"
      "<p:nvPr/></p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl><a:tblPr/>"
      "<a:tblGrid><a:gridCol w=\"100\"/></a:tblGrid>";
  for (const auto& row : rows) {
    xml += "<a:tr h=\"100\">";
    // The cell is taken by value so the marker entries can be rewritten without touching the
    // caller's rows.
    for (std::vector<std::string> cell : row) {
      std::string attrs;
      // A merged continuation is written as one empty paragraph with hMerge set.
      if (!cell.empty() && cell[0] == "@merged") attrs = " hMerge=\"1\"", cell = {""};
      // The span marker is removed, and the remaining paragraphs become the spanning cell's text.
      if (!cell.empty() && cell[0] == "@span2") attrs = " gridSpan=\"2\"", cell.erase(cell.begin());
      xml += "<a:tc" + attrs + "><a:txBody><a:bodyPr/><a:lstStyle/>" + drawingParagraphs(cell) +
             "</a:txBody><a:tcPr/></a:tc>";
    }
    xml += "</a:tr>";
  }
  return xml + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

std::string slideXML(const std::string& shapes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><p:sld" +
         std::string(kPresentationNS) + "><p:cSld><p:spTree><p:nvGrpSpPr/><p:grpSpPr/>" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}

// Replaces the data of the first entry with this name, or appends a new entry when none has it.
void setEntry(ZipEntries& entries, const std::string& name, const std::string& data) {
  for (auto& e : entries) {
    if (e.name == name) {
      e.data = data;
      return;
    }
  }
  entries.push_back({name, data});
}

// Two empty slides are replaced below with hand-built XML; the master's two lines are what the
// removal compares against.
TEST(PPTXParser, TableRowsAreOneLineEach) {
  ZipEntries entries =
      testing::pptxPackage({{"ppt/slides/slide1.xml", {}}, {"ppt/slides/slide2.xml", {}}},
                           {{"ppt/slideMasters/slideMaster1.xml", {"Confidential", "2,450.00"}}});
  // The first row starts and the last row ends with an empty cell: both stay fields.
  setEntry(entries, "ppt/slides/slide1.xml",
           slideXML(slideTable({{{""}, {"Q1"}, {"Q2"}},
                                {{"Net", "amount"}, {"2,450.00"}, {"2,450.00"}},
                                {{""}, {""}, {""}},
                                {{"@span2", "Total"}, {"@merged"}, {"4,900.00"}},
                                {{"Fees"}, {"80.00"}, {""}}})));
  // A row that equals a master line stays; an ordinary line that does is removed.
  setEntry(entries, "ppt/slides/slide2.xml",
           slideXML(shape({"Costs by quarter", "Confidential"}) +
                    slideTable({{{"Rent"}, {"2,450.00"}}, {{"2,450.00"}}, {{"Confidential"}}}) +
                    shape({"2,450.00", "Source: ledger"})));
  // Slide 1: the all-empty row is dropped, the two paragraphs of "Net amount" join with a space,
  // and the span plus its merged cell leave one empty field. Slide 2: the shape lines
  // "Confidential" and "2,450.00" are removed as master lines, but the table rows "2,450.00" and
  // "Confidential" stay.
  EXPECT_EQ(
      PPTXParser::parseBytes(testing::zipBytes(entries)),
      "[Slide 1]\n\tQ1\tQ2\nNet amount\t2,450.00\t2,450.00\nTotal\t\t4,900.00\nFees\t80.00\t"
      "\n\n[Slide 2]\nCosts by quarter\nRent\t2,450.00\n2,450.00\nConfidential\nSource: ledger");
}

// Besides the body, the notes slide holds image, slide-number, header, date and footer
// placeholders; only the body's text is expected in the output.
std::string notesXML(const std::vector<std::string>& body, const std::string& slideNumber) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><p:notes" +
         std::string(kPresentationNS) + "><p:cSld><p:spTree><p:nvGrpSpPr/><p:grpSpPr/>" +
         shape({}, "sldImg") + shape(body, "body") + shape({slideNumber}, "sldNum") +
         shape({"Quarterly review"}, "hdr") + shape({"2024-05-01"}, "dt") +
         shape({"ACME footer"}, "ftr") + "</p:spTree></p:cSld></p:notes>";
}

// Every slide's relationships name layout 1 and one notes slide, at the target given.
std::string slideRels(const std::string& notesTarget) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships/notesSlide\" Target=\"" +
         notesTarget + "\"/></Relationships>";
}

ZipEntries deckWithNotes() {
  // Slides 4 to 7 each carry one kind of damage to their notes, named by their text. Slide 3 has
  // no text of its own but does have notes.
  ZipEntries entries = testing::pptxPackage({{"ppt/slides/slide1.xml", {"Revenue grew"}},
                                             {"ppt/slides/slide2.xml", {"No notes here"}},
                                             {"ppt/slides/slide3.xml", {}},
                                             {"ppt/slides/slide4.xml", {"Missing notes"}},
                                             {"ppt/slides/slide5.xml", {"Garbled notes"}},
                                             {"ppt/slides/slide6.xml", {"Garbled rels"}},
                                             {"ppt/slides/slide7.xml", {"Empty notes"}}});
  // The notes master's body line "Company confidential" is the line removed from notes that repeat
  // it.
  entries.push_back(
      {"ppt/notesMasters/notesMaster1.xml", slideXML(shape({"Company confidential"}, "body"))});
  // The notes parts are found through the relationships, whatever their numbers.
  entries.push_back(
      {"ppt/slides/_rels/slide1.xml.rels", slideRels("../notesSlides/notesSlide9.xml")});
  entries.push_back(
      {"ppt/notesSlides/notesSlide9.xml",
       notesXML({"Say that Q3 was 1,240,000.", "", "Company confidential", "Then pause."}, "1")});
  // An absolute target with a name that does not follow the usual numbering.
  entries.push_back({"ppt/slides/_rels/slide3.xml.rels", slideRels("/ppt/notesSlides/n3.xml")});
  entries.push_back({"ppt/notesSlides/n3.xml", notesXML({"Only notes"}, "3")});
  // The relationship points to notesSlide4.xml, but no such entry is added.
  entries.push_back(
      {"ppt/slides/_rels/slide4.xml.rels", slideRels("../notesSlides/notesSlide4.xml")});
  entries.push_back(
      {"ppt/slides/_rels/slide5.xml.rels", slideRels("../notesSlides/notesSlide5.xml")});
  entries.push_back({"ppt/notesSlides/notesSlide5.xml", "\x01 not xml"});
  // A relationships part cut off mid-element.
  entries.push_back({"ppt/slides/_rels/slide6.xml.rels", "<Relationships><Relat"});
  entries.push_back(
      {"ppt/slides/_rels/slide7.xml.rels", slideRels("../notesSlides/notesSlide7.xml")});
  // Notes with only empty or blank paragraphs.
  entries.push_back({"ppt/notesSlides/notesSlide7.xml", notesXML({"", " "}, "7")});
  return entries;
}

TEST(PPTXParser, SpeakerNotesFollowTheirSlide) {
  // Notes follow their slide's text after a blank line under "Notes:". Empty paragraphs and the
  // notes master's line are dropped, and slide 3 starts directly with "Notes:". Slides 4 to 7 show
  // only their own text, with no notes heading and no failure.
  EXPECT_EQ(PPTXParser::parseBytes(testing::zipBytes(deckWithNotes())),
            "[Slide 1]\nRevenue grew\n\nNotes:\nSay that Q3 was 1,240,000.\nThen pause.\n\n"
            "[Slide 2]\nNo notes here\n\n"
            "[Slide 3]\nNotes:\nOnly notes\n\n"
            "[Slide 4]\nMissing notes\n\n"
            "[Slide 5]\nGarbled notes\n\n"
            "[Slide 6]\nGarbled rels\n\n"
            "[Slide 7]\nEmpty notes");
}

TEST(PPTXParser, RelationshipTargets) {
  struct Case {
    const char* folder;
    const char* target;
    std::optional<std::string> resolved;
  } cases[] = {
      {"ppt/slides/", "../notesSlides/notesSlide3.xml", "ppt/notesSlides/notesSlide3.xml"},
      {"ppt/slides/", "./notes.xml", "ppt/slides/notes.xml"},
      {"ppt/slides/", "/ppt/notesSlides/n.xml", "ppt/notesSlides/n.xml"},
      {"ppt/slides/", "../../../etc/passwd", std::nullopt},
      {"ppt/slides/", "", std::nullopt},
  };
  // "../" climbs out of the folder and "./" stays in it. A leading "/" starts at the package root.
  // Climbing above the root, or an empty target, gives no part.
  for (const Case& c : cases) {
    EXPECT_EQ(PPTXParser::resolveTarget(c.folder, c.target), c.resolved) << c.target;
  }
}

// ---- Parts that declare entities

TEST(OfficeReaders, EntityDeclarationsFailTheReadNamingThePart) {
  // The workbook holds one shared-string cell and one style, so the shared-strings and styles
  // parts both exist and can each take the entity.
  ZipEntries deck = deckWithNotes();
  WorkbookSpec book = testing::withSheets(
      {{"S", "<row>" + std::string("<c r=\"A1\" t=\"s\"><v>0</v></c>") + "</row>", ""}});
  book.sharedStrings = {"text"};
  book.cellXfs = {0};
  ZipEntries workbook = testing::xlsxPackage(book);
  const std::string pptxRemedy =
      " declares XML entities, which zelk does not expand for safety. Save the presentation "
      "again from PowerPoint or LibreOffice and share that copy.";
  const std::string xlsxRemedy =
      " declares XML entities, which zelk does not expand for safety. Save the workbook again "
      "from Excel or LibreOffice and share that copy.";
  struct Case {
    std::string part;
    std::string expected;
  } cases[] = {
      {"ppt/slides/slide2.xml", "Could not read PPTX: ppt/slides/slide2.xml" + pptxRemedy},
      {"ppt/notesSlides/notesSlide9.xml",
       "Could not read PPTX: ppt/notesSlides/notesSlide9.xml" + pptxRemedy},
      {"ppt/slides/_rels/slide1.xml.rels",
       "Could not read PPTX: ppt/slides/_rels/slide1.xml.rels" + pptxRemedy},
      {"xl/sharedStrings.xml", "Could not read XLSX: xl/sharedStrings.xml" + xlsxRemedy},
      {"xl/worksheets/sheet1.xml", "Could not read XLSX: xl/worksheets/sheet1.xml" + xlsxRemedy},
      {"xl/workbook.xml", "Could not read XLSX: xl/workbook.xml" + xlsxRemedy},
      {"xl/styles.xml", "Could not read XLSX: xl/styles.xml" + xlsxRemedy},
  };
  for (const Case& c : cases) {
    // rfind at position 0 only matches at the start, so this tests whether the part name starts
    // with "ppt/".
    bool pptx = c.part.rfind("ppt/", 0) == 0;
    // Only the named part gets the entity declaration; every other part of the package is left as
    // built.
    std::string bytes = testing::zipBytes(withEntityIn(pptx ? deck : workbook, c.part));
    std::string failure = failureOf([&] {
      if (pptx)
        PPTXParser::parseBytes(bytes);
      else
        XLSXParser::parseBytes(bytes);
    });
    // Each failure names the part that declared the entities, relationships parts included, with
    // the remedy for that file kind.
    EXPECT_EQ(failure, "Could not read file: " + c.expected) << c.part;
  }
}

// ---- XLSX

std::string xlsxText(const WorkbookSpec& spec) {
  return XLSXParser::parseBytes(testing::zipBytes(testing::xlsxPackage(spec)));
}

// Builds one cell with an optional attribute string that begins with a space, such as " t=\"s\"".
std::string cell(const std::string& ref, const std::string& value, const std::string& attrs = "") {
  return "<c r=\"" + ref + "\"" + attrs + "><v>" + value + "</v></c>";
}

TEST(XLSXParser, CellsAsAPersonSeesThem) {
  WorkbookSpec spec;
  spec.sharedStrings = {"Name", "Total, net"};
  spec.numFmtsXML =
      "<numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd;@\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"[h]:mm:ss\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"0.00%\"/>"
      "<numFmt numFmtId=\"167\" formatCode=\"#,##0\"/>"
      "<numFmt numFmtId=\"168\" formatCode=\"[Red]0.00\"/>";
  // Style index s picks from this list: s=2 is built-in format 22, s=3 is built-in 10, and s=4 to
  // s=8 are the custom formats 164 to 168.
  spec.cellXfs = {0, 14, 22, 10, 164, 165, 166, 167, 168};
  spec.sheets = {
      {"Data",
       "<row r=\"1\">" + cell("A1", "0", " t=\"s\"") + cell("B1", "1", " t=\"s\"") +
           cell("C1", "7", " t=\"s\"") +
           "</row>"
           "<row r=\"2\">" +
           cell("A2", "45000.5", " s=\"2\"") + cell("B2", "0.125", " s=\"3\"") +
           cell("C2", "0.30000000000000004") + cell("D2", "1234567890123456789") +
           cell("E2", "1.7452406437283512E-2") + cell("F2", "0.29999999999999999") +
           cell("G2", "4.89290024005183e+17") +
           "</row>"
           "<row r=\"3\">" +
           cell("A3", "45000", " s=\"4\"") + cell("B3", "1.5", " s=\"5\"") +
           cell("C3", "0.5", " s=\"6\"") + cell("D3", "1234.5", " s=\"7\"") +
           cell("E3", "2.5", " s=\"8\"") +
           "</row>"
           "<row r=\"4\">" +
           cell("A4", "1", " t=\"b\"") + cell("B4", "#DIV/0!", " t=\"e\"") +
           cell("C4", "\u2014", " t=\"str\"") + cell("D4", "0", " t=\"b\"") +
           "<c r=\"E4\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>"
           "<row r=\"5\">" +
           cell("A5", "x", " s=\"99\"") + cell("B5", " 42 ") + "</row>",
       ""}};
  // Row 1: C1 refers to string 7 of two and is empty, and "Total, net" is quoted for its comma.
  // Row 2: 45000.5 under format 22 is a date and time, and 0.125 under format 10 is 12.5%. Row 3:
  // 0.5 under 0.00% is 50%, and 1234.5 under #,##0 stays 1234.5. Row 4: booleans are TRUE and
  // FALSE, and the inline runs join. Row 5: style 99 is out of range and the value stays as is; "
  // 42 " is trimmed.
  EXPECT_EQ(xlsxText(spec),
            "## Data\nName,\"Total, net\"\n"
            // Every stored digit: a decimal is the stored double's shortest text, an integer
            // stays as written.
            "2023-03-15 12:00,12.5%,0.30000000000000004,1234567890123456789,0.01745240643728351,"
            "0.3,4.89290024005183e+17\n"
            "2023-03-15,12:00,50%,1234.5,2.5\n"
            "TRUE,,,FALSE,inline\n"
            "x,42");
}

TEST(XLSXParser, DatesInBothSystems) {
  auto dates = [](bool date1904, const std::vector<std::string>& serials) {
    WorkbookSpec spec;
    spec.date1904 = date1904;
    spec.cellXfs = {0, 14};
    std::string rows;
    for (size_t i = 0; i < serials.size(); ++i) {
      rows += "<row>" + cell("A" + std::to_string(i + 1), serials[i], " s=\"1\"") + "</row>";
    }
    spec.sheets = {{"S", rows, ""}};
    return xlsxText(spec);
  };
  // In the 1904 system, serial 0 is 1904-01-01.
  EXPECT_EQ(dates(true, {"0", "1"}), "## S\n1904-01-01\n1904-01-02");
  // In the 1900 system, serial 60 is the date that system counts for 29 February 1900, and it
  // comes out as the plain number. Serial 61 is 1900-03-01.
  EXPECT_EQ(dates(false, {"1", "59", "60", "61", "45000"}),
            "## S\n1900-01-01\n1900-02-28\n60\n1900-03-01\n2023-03-15");
}

TEST(XLSXParser, GapsArePaddedAndEmptyRowsDropped) {
  WorkbookSpec spec;
  spec.sheets = {{"S",
                  "<row>" + cell("A1", "1") + cell("D1", "4") +
                      "</row>"
                      "<row>" +
                      cell("A2", "") + cell("B2", " ") +
                      "</row>"
                      "<row>" +
                      cell("B3", "b") + cell("C3", "", " t=\"e\"") +
                      "</row>"
                      "<row><c><v>n1</v></c><c><v>n2</v></c></row>"
                      // A crafted reference far past the last column is not padded out.
                      "<row>" +
                      cell("ZZZZZZZZZZZZZZ5", "far") + "</row>",
                  ""}};
  // A1 and D1 are padded to "1,,,4". Row 2 has only empty or blank values and is dropped. The
  // trailing empty error cell in row 3 adds no field. Cells without a reference take the next
  // columns. The far reference stays one field.
  EXPECT_EQ(xlsxText(spec), "## S\n1,,,4\n,b\nn1,n2\nfar");
  EXPECT_EQ(WorksheetParser::column("A1"), 0);
  // Letters are read in either case: "aa" is column 26 counting from A as 0.
  EXPECT_EQ(WorksheetParser::column("aa7"), 26);
  // XFD, 16383, is the last column allowed; one past it, XFE, gives no column.
  EXPECT_EQ(WorksheetParser::column("XFD1"), 16383);
  EXPECT_EQ(WorksheetParser::column("XFE1"), std::nullopt);
  EXPECT_EQ(WorksheetParser::column("12"), std::nullopt);
}

TEST(XLSXParser, HiddenSheetsAreMarked) {
  WorkbookSpec spec;
  spec.sheets = {{"Visible", "<row>" + cell("A1", "1") + "</row>", ""},
                 {"Empty", "", ""},
                 {"Hidden", "<row>" + cell("A1", "2") + "</row>", "hidden"},
                 {"Very", "<row>" + cell("A1", "3") + "</row>", "veryHidden"}};
  // The empty sheet has no block in the text. Hidden and veryHidden sheets are both kept and both
  // marked.
  EXPECT_EQ(xlsxText(spec),
            "## Visible\n1\n\n## Hidden (hidden in the workbook)\n2\n\n"
            "## Very (hidden in the workbook)\n3");
  TempDir dir;
  testing::writeZip(dir.file("b.xlsx"), testing::xlsxPackage(spec));
  // The workbook listing keeps all four sheets, the empty one included, each with its part path
  // and hidden flag.
  XLSXParser::Workbook book = XLSXParser::workbook(dir.file("b.xlsx"));
  ASSERT_EQ(book.sheets.size(), 4u);
  EXPECT_EQ(book.sheets[3].name, "Very");
  EXPECT_EQ(book.sheets[3].file, "xl/worksheets/sheet4.xml");
  EXPECT_TRUE(book.sheets[3].hidden);
  EXPECT_FALSE(book.sheets[0].hidden);
}

TEST(XLSXParser, WorkbookWithoutWorkbookPartListsTheSheets) {
  ZipEntries entries = {
      {"xl/worksheets/sheet10.xml", testing::worksheet("<row>" + cell("A1", "ten") + "</row>")},
      {"xl/worksheets/sheet2.xml", testing::worksheet("<row>" + cell("A1", "two") + "</row>")},
      {"xl/worksheets/sheet1.xml", testing::worksheet("<row>" + cell("A1", "one") + "</row>")},
      {"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships/>"}};
  // Without a workbook part, the worksheet parts are taken in numeric order 1, 2, 10 and named
  // Sheet1 to Sheet3 by position. The rels entry is not a sheet.
  EXPECT_EQ(XLSXParser::parseBytes(testing::zipBytes(entries)),
            "## Sheet1\none\n\n## Sheet2\ntwo\n\n## Sheet3\nten");
}

TEST(XLSXParser, SheetTargetsAndNames) {
  ZipEntries entries = {
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><workbookPr date1904=\"true\"/><sheets>"
       "<sheet r:id=\"a\"/><sheet name=\"Abs\" r:id=\"b\"/><sheet name=\"Gone\" r:id=\"c\"/>"
       "<sheet name=\"NoId\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"a\" Target=\"worksheets/one.xml\"/>"
       "<Relationship Id=\"b\" Target=\"/custom/two.xml\"/><Relationship "
       "Id=\"c\"/></Relationships>"},
      {"xl/worksheets/one.xml", testing::worksheet("<row>" + cell("A1", "1") + "</row>")},
      {"custom/two.xml", testing::worksheet("<row>" + cell("A1", "2") + "</row>")}};
  TempDir dir;
  testing::writeZip(dir.file("t.xlsx"), entries);
  XLSXParser::Workbook book = XLSXParser::workbook(dir.file("t.xlsx"));
  // Of four sheet entries, only two remain: "Gone" has a relationship without a target, and "NoId"
  // has no relationship id.
  ASSERT_EQ(book.sheets.size(), 2u);
  // A sheet without a name is called Sheet1, after its position.
  EXPECT_EQ(book.sheets[0].name, "Sheet1");
  EXPECT_EQ(book.sheets[0].file, "xl/worksheets/one.xml");
  EXPECT_EQ(book.sheets[1].name, "Abs");
  // An absolute target is resolved from the package root, not from xl/.
  EXPECT_EQ(book.sheets[1].file, "custom/two.xml");
  EXPECT_TRUE(book.format.date1904);
  // There is no styles part, so the format has no styles.
  EXPECT_TRUE(book.format.styles.empty());
  EXPECT_EQ(XLSXParser::parse(dir.file("t.xlsx")), "## Sheet1\n1\n\n## Abs\n2");
}

TEST(XLSXParser, SharedStringsJoinRichTextRuns) {
  ZipEntries entries = testing::xlsxPackage(testing::withSheets(
      {{"S", "<row>" + cell("A1", "0", " t=\"s\"") + cell("B1", "5", " t=\"s\"") + "</row>", ""}}));
  entries.push_back(
      {"xl/sharedStrings.xml",
       "<sst><si><r><t>Bold</t></r><r><t xml:space=\"preserve\"> plain</t></r></si></sst>"});
  // The shared string's two runs join into "Bold plain"; B1 refers to a missing index and adds no
  // trailing field.
  EXPECT_EQ(XLSXParser::parseBytes(testing::zipBytes(entries)), "## S\nBold plain");
}

// An index the shared strings can't resolve is an empty cell, never the index as a figure.
TEST(XLSXParser, UnresolvedSharedStringsAreEmptyCells) {
  std::string rows = "<row>" + cell("A1", "0", " t=\"s\"") + cell("B1", "5", " t=\"s\"") +
                     cell("C1", "7") + "</row><row>" + cell("A2", "1", " t=\"s\"") +
                     cell("B2", "5", " t=\"s\"") + cell("C2", "-1", " t=\"s\"") +
                     cell("D2", "x", " t=\"s\"") + cell("E2", "8") + "</row>";
  WorkbookSpec spec = testing::withSheets({{"S", rows, ""}});
  spec.sharedStrings = {"Label", "Second"};
  // Row 2: index 5, index -1 and the non-number "x" each give an empty field, so E2 lands after
  // four commas.
  EXPECT_EQ(xlsxText(spec), "## S\nLabel,,7\nSecond,,,,8");
  spec.sharedStrings.clear();  // no shared-strings part at all
  ZipEntries entries = testing::xlsxPackage(spec);
  // With the list empty, the package has no shared-strings part, which the second read depends on.
  ASSERT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const auto& e) { return e.name == "xl/sharedStrings.xml"; }));
  EXPECT_EQ(xlsxText(spec), "## S\n,,7\n,,,,8");
  // Called directly with no shared strings, a very large index still gives an empty text.
  EXPECT_EQ(XLSXParser::cellText("1000000000", "s", 0, {}, CellFormat{}), "");
}

// A shared-strings part that is there but gives no string at all fails the read, rather than
// emptying every text cell; one that breaks after some strings keeps them.
TEST(XLSXParser, DamagedSharedStrings) {
  std::string rows = "<row>" + cell("A1", "0", " t=\"s\"") + cell("B1", "1", " t=\"s\"") +
                     cell("C1", "3") + "</row>";
  const std::string damaged =
      "Could not read file: Could not read XLSX: xl/sharedStrings.xml, which holds the "
      "workbook's text cells, is damaged. Save the workbook again from Excel or LibreOffice and "
      "share that copy.";
  struct Case {
    const char* name;
    std::string sharedStrings;
    std::string expected;
  } cases[] = {
      {"malformed before any string", "<sst><si><t>first</sst>", damaged},
      {"not XML", "\x01\x02 binary", damaged},
      {"empty", "", damaged},
      {"malformed after one string", "<sst><si><t>first</t></si><si><t>sec", "## S\nfirst,,3"},
      {"well formed without strings", "<sst count=\"0\"/>", "## S\n,,3"},
  };
  for (const Case& c : cases) {
    ZipEntries entries = testing::xlsxPackage(testing::withSheets({{"S", rows, ""}}));
    entries.push_back({"xl/sharedStrings.xml", c.sharedStrings});
    std::string bytes = testing::zipBytes(entries);
    std::string outcome;
    // Each outcome is either the text or the failure message, so both compare against the one
    // expected string.
    try {
      outcome = XLSXParser::parseBytes(bytes);
    } catch (const DocumentParser::ParseError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

TEST(XLSXParser, PrefixedSpreadsheetElementsAreRead) {
  // Every element carries a namespace prefix: s:, p: or x:.
  ZipEntries entries = {
      {"xl/workbook.xml",
       "<s:workbook xmlns:s=\"m\" xmlns:r=\"r\"><s:workbookPr date1904=\"1\"/><s:sheets>"
       "<s:sheet name=\"Data\" r:id=\"rId1\"/></s:sheets></s:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<p:Relationships xmlns:p=\"p\"><p:Relationship Id=\"rId1\" "
       "Target=\"worksheets/sheet1.xml\"/>"
       "</p:Relationships>"},
      {"xl/sharedStrings.xml", "<x:sst xmlns:x=\"m\"><x:si><x:t>shared</x:t></x:si></x:sst>"},
      {"xl/styles.xml",
       "<x:styleSheet xmlns:x=\"m\"><x:cellXfs><x:xf numFmtId=\"14\"/></x:cellXfs></x:styleSheet>"},
      {"xl/worksheets/sheet1.xml",
       "<x:worksheet xmlns:x=\"m\"><x:sheetData><x:row><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c>"
       "<x:c r=\"C1\" s=\"0\"><x:v>0</x:v></x:c><x:c r=\"D1\" t=\"inlineStr\"><x:is><x:t>in</x:t>"
       "</x:is></x:c></x:row></x:sheetData></x:worksheet>"}};
  // B1 is absent and leaves an empty field. C1 uses style 0, which is format 14, so serial 0 in
  // the 1904 system is 1904-01-01. The inline string's text sits directly under its string
  // element, without runs.
  EXPECT_EQ(XLSXParser::parseBytes(testing::zipBytes(entries)), "## Data\nshared,,1904-01-01,in");
}

TEST(XLSXParser, NoWorksheets) {
  // Bytes that are not a zip give the same no-worksheets failure as a zip without sheets.
  EXPECT_EQ(failureOf([] { XLSXParser::parseBytes("\xD0\xCF\x11\xE0 OLE container"); }),
            "Could not read file: No worksheets found in XLSX");
  EXPECT_EQ(failureOf([] {
              XLSXParser::parseBytes(testing::zipBytes({{"xl/styles.xml", "<x/>"}}));
            }),
            "Could not read file: No worksheets found in XLSX");
}

// Counts rows and stops after a given number.
class RowCounter : public documents::XMLHandler {
 public:
  // The handler stops asking for more once the count reaches this number.
  explicit RowCounter(int stopAfter) : stopAfter_(stopAfter) {}
  // Counts a row when its end tag is seen, so a row counts only once it is finished.
  void endElement(std::string_view name) override {
    if (name == "row") ++rows;
  }
  // Once this returns false, the stream is expected to stop; the test checks that the count then
  // stays where it stopped.
  bool keepGoing() override { return rows < stopAfter_; }
  // Public so the test can read how many rows were seen.
  int rows = 0;

 private:
  int stopAfter_;
};

TEST(XLSXParser, StreamEntryStopsWhenAsked) {
  std::string rows;
  for (int i = 1; i <= 50000; ++i)
    rows += "<row>" + cell("A" + std::to_string(i), std::to_string(i)) + "</row>";
  TempDir dir;
  testing::writeZip(dir.file("big.xlsx"),
                    testing::xlsxPackage(testing::withSheets({{"S", rows, ""}})));
  // One counter never asks to stop; the other asks to stop after ten rows.
  RowCounter all(1 << 30), some(10);
  XLSXParser::streamEntry("xl/worksheets/sheet1.xml", dir.file("big.xlsx"), all);
  XLSXParser::streamEntry("xl/worksheets/sheet1.xml", dir.file("big.xlsx"), some);
  EXPECT_EQ(all.rows, 50000);
  // Exactly ten rows are counted, so nothing past the tenth end tag reached the handler.
  EXPECT_EQ(some.rows, 10);
  RowCounter none(1);
  EXPECT_EQ(failureOf([&] {
              XLSXParser::streamEntry("xl/worksheets/nope.xml", dir.file("big.xlsx"), none);
            }),
            "Could not read file: Failed to extract xl/worksheets/nope.xml");
  EXPECT_EQ(failureOf([&] {
              // The last argument sets the unpacked limit to 1 MB, which the 50,000-row sheet
              // passes.
              XLSXParser::streamEntry("xl/worksheets/sheet1.xml", dir.file("big.xlsx"), all, 1);
            }),
            "Could not read file: xl/worksheets/sheet1.xml unpacks past zelk's 1 MB limit for the "
            "unpacked parts of one document");
  EXPECT_EQ(failureOf([&] { XLSXParser::extractEntry("xl/nope.xml", dir.file("big.xlsx")); }),
            "Could not read file: Failed to extract xl/nope.xml");
}

// The text is built in blocks of a few megabytes: a sheet that spans several comes out whole.
TEST(XLSXParser, LargeSheetsComeOutWhole) {
  std::string rows, expected = "## First\nonly";
  for (int i = 1; i <= 200000; ++i) {
    std::string n = std::to_string(i);
    // Column C holds x,"y", which comes out quoted with its inner quotes doubled: "x,""y""".
    rows += "<row>" + cell("A" + n, n) +
            cell("B" + n, "a fairly long text cell " + n, " t=\"str\"") +
            cell("C" + n, "x,\"y\"", " t=\"str\"") + "</row>";
    expected +=
        (i == 1 ? "\n\n## Big\n" : "\n") + n + ",a fairly long text cell " + n + ",\"x,\"\"y\"\"\"";
  }
  WorkbookSpec spec = testing::withSheets(
      {{"First", "<row>" + cell("A1", "only", " t=\"str\"") + "</row>", ""}, {"Big", rows, ""}});
  std::string text = xlsxText(spec);
  ASSERT_GT(text.size(), size_t{8} << 20);  // past two blocks
  EXPECT_EQ(text, expected);
}

// A sheet whose entry fails only at its end (a wrong checksum, found after every row was read)
// is left out with its title; the sheets around it stay.
TEST(XLSXParser, ASheetThatFailsAtItsEndIsLeftOutWhole) {
  std::string rows;
  for (int i = 1; i <= 20000; ++i) {
    std::string n = std::to_string(i);
    rows += "<row>" + cell("A" + n, std::to_string(i * 7919 % 100003)) + "</row>";
  }
  WorkbookSpec spec = testing::withSheets({{"Before", "<row>" + cell("A1", "1") + "</row>", ""},
                                           {"Broken", rows, ""},
                                           {"After", "<row>" + cell("A1", "3") + "</row>", ""}});
  std::string bytes = testing::zipBytes(testing::xlsxPackage(spec));
  // The name's first occurrence is in the entry's local header, its second in the central
  // directory; both carry the checksum.
  const std::string name = "xl/worksheets/sheet2.xml";
  // The first match of the name is in the local header, and the search for the second starts after
  // it.
  size_t local = bytes.find(name);
  ASSERT_NE(local, std::string::npos);
  size_t central = bytes.find(name, local + name.size());
  ASSERT_NE(central, std::string::npos);
  // The local header is 30 bytes before the name and the central header 46 bytes before it, so
  // these checks keep the offsets below from going negative.
  ASSERT_GE(local, 30u);
  ASSERT_GE(central, 46u);
  // The CRC-32 sits at offset 14 of the local header and offset 16 of the central directory
  // header. XOR with 0x5A changes both copies alike, so the mismatch is only found after the data
  // is read.
  bytes[local - 30 + 14] ^= 0x5A;
  bytes[central - 46 + 16] ^= 0x5A;
  // The broken sheet and its title are both gone, while the sheets before and after it are read in
  // full.
  EXPECT_EQ(XLSXParser::parseBytes(bytes), "## Before\n1\n\n## After\n3");
}

}  // namespace
}  // namespace zelk
