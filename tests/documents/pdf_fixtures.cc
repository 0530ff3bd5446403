/*
 * Builds test PDFs in code: PDFBuilder collects Page records through chained calls, and write
 * replays them in order onto one cairo PDF surface, resizing it for each page. Text and placed
 * pages draw real text, while scanned and chart pages first paint into a white raster at kScanDPI
 * and then paint that raster onto the page, so what they show is an image rather than a text
 * layer. encryptedPDFBytes skips cairo and assembles a small encrypted file by hand, using
 * OpenSSL's MD5, a local RC4 and exact byte offsets for its cross-reference table. The rest are
 * helpers that produce repeatable prose, word lists and file bytes.
 */
#include "documents/pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zelk::testing {
namespace {

// The margin in points applies on every side, so text width is the page width minus 108; a letter
// page at 612 points wide gives 504.
constexpr double kMargin = 54;
// Rasters are drawn at 200/72 pixels per point, so a full letter page becomes a 1700 x 2200 pixel
// image.
constexpr double kScanDPI = 200;
// Font family handed to cairo's toy font selection by every path that draws text.
const char* const kFont = "DejaVu Sans";

// Greedy word wrap by the width cairo measures for the current font.
std::vector<std::string> wrap(cairo_t* cr, const std::string& text, double width) {
  std::vector<std::string> lines;
  std::istringstream paragraphs(text);
  std::string paragraph;
  // Each newline-separated paragraph wraps on its own, so line breaks in the input survive as line
  // breaks on the page.
  while (std::getline(paragraphs, paragraph)) {
    std::istringstream words(paragraph);
    std::string word, line;
    // Extraction with >> splits on any whitespace, so runs of spaces or tabs inside a paragraph
    // collapse to one space.
    while (words >> word) {
      std::string candidate = line.empty() ? word : line + " " + word;
      cairo_text_extents_t ext;
      cairo_text_extents(cr, candidate.c_str(), &ext);
      // Checking for a non-empty line puts a single word wider than `width` on a line by itself
      // instead of emitting an empty line before it.
      if (!line.empty() && ext.x_advance > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
    }
    // Pushes the last partial line; an empty paragraph pushes "", which still takes up one line
    // height in drawText.
    lines.push_back(line);
  }
  return lines;
}

// Draws wrapped text from the top-left margin down; returns the y below the last line.
double drawText(cairo_t* cr, const std::string& text, double fontSize, double x, double y,
                double width) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, fontSize);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const std::string& line : wrap(cr, text, width)) {
    // The baseline moves down before each line, so the first line sits one line height (1.3 x
    // size) below `y`; at size 10 and y 54 its baseline is 67, and the value returned is the last
    // baseline.
    y += fontSize * 1.3;
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, line.c_str());
  }
  return y;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// An opaque white raster of w x h points at kScanDPI; `draw` paints on it in points.
template <typename Draw>
Surface raster(double w, double h, Draw draw) {
  // Pixels per point; the surface size below is truncated to whole pixels, so a 612-point width
  // becomes 1700 pixels.
  double scale = kScanDPI / 72;
  // RGB24 has no alpha channel, so painting it white makes the whole image opaque and the page
  // beneath never shows through.
  Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w * scale),
                                           static_cast<int>(h * scale)),
                &cairo_surface_destroy);
  Context cr(cairo_create(image.get()), &cairo_destroy);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  // Scaling comes after the white fill so that `draw` works in points, the same units the PDF page
  // uses.
  cairo_scale(cr.get(), scale, scale);
  draw(cr.get());
  // Flushing finishes all drawing on the image before it is used as a source in placeImage.
  cairo_surface_flush(image.get());
  return image;
}

// Places a raster at (x, y) points, sized w x h points.
void placeImage(cairo_t* cr, cairo_surface_t* image, double x, double y) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // This is the inverse of raster's scale, so a raster built for w x h points covers exactly w x h
  // points on the page.
  cairo_scale(cr, 72 / kScanDPI, 72 / kScanDPI);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Draws two axes and six bars inside a w x h point box; with `labelled` it also prints a region
// name under each bar and a wrapped caption across the top.
void drawChart(cairo_t* cr, double w, double h, bool labelled) {
  const double values[] = {0.55, 0.8, 0.35, 0.95, 0.6, 0.7};
  const char* const names[] = {"North 1250", "South 1820", "East 790",
                               "West 2160",  "Coast 1365", "Inland 1590"};
  // With h 300 and labels, the baseline is at 260 and the top at 60, which leaves room above for
  // the caption and below for the names; bars are w/9 wide, so 56 points when w is 504.
  double baseY = h - 40, top = labelled ? 60 : 10, barW = w / 9;
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, 30, top);
  cairo_line_to(cr, 30, baseY);
  cairo_line_to(cr, w - 10, baseY);
  cairo_stroke(cr);
  for (int i = 0; i < 6; ++i) {
    // Bars step by width plus 18, so for w 504 the sixth bar starts at 415 and ends at 471, inside
    // the axis end at 494; a bar's height is its value times (span - 10), e.g. 0.95 x 180 = 171
    // when labelled.
    double x = 45 + i * (barW + 18), bh = values[i] * (baseY - top - 10);
    // Only the red channel changes, so neighbouring bars differ slightly in colour.
    cairo_set_source_rgb(cr, 0.25 + 0.1 * i, 0.35, 0.6);
    cairo_rectangle(cr, x, baseY - bh, barW, bh);
    cairo_fill(cr);
    if (labelled) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 9);
      cairo_move_to(cr, x, baseY + 14);
      cairo_show_text(cr, names[i]);
    }
  }
  if (labelled) {
    // The caption starts at y 0, so its first baseline falls at 11 x 1.3 = 14.3, above the top of
    // the axis at 60.
    drawText(cr,
             "Quarterly revenue by sales region in thousands of dollars for the fiscal year "
             "ending in June, compared with the targets the board approved in the spring",
             11, 30, 0, w - 40);
  }
}

// Writes two upper-case hex digits per byte; the 3-byte buffer holds both digits and the
// terminating NUL.
std::string hex(const unsigned char* bytes, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// RC4 that XORs `data` in place, so running it again with the same key restores the input; keyLen
// must be nonzero because the key is indexed by i % keyLen.
void rc4(const unsigned char* key, size_t keyLen, unsigned char* data, size_t n) {
  std::array<unsigned char, 256> s;
  // Key schedule: start from the identity permutation, then swap each entry with one chosen by the
  // running sum of the state and the key bytes.
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keyLen]) & 255;
    std::swap(s[i], s[j]);
  }
  // Keystream: each step updates i and j, swaps, and XORs one output byte into data[k].
  for (size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 255];
  }
}

// One-shot digest through OpenSSL's EVP interface, returned as a 16-byte array.
std::array<unsigned char, 16> md5(const std::string& data) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// A fixed 32-byte table that padded appends after a password and that encryptedPDFBytes encrypts
// to form U.
const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Always returns exactly 32 bytes: it keeps at most 32 bytes of the password and fills the rest
// from the start of kPad, so "owner" (5 bytes) is followed by kPad's first 27 bytes.
std::string padded(const std::string& password) {
  std::string out = password.substr(0, 32);
  out.append(reinterpret_cast<const char*>(kPad), 32 - out.size());
  return out;
}

}  // namespace

PDFBuilder& PDFBuilder::textPage(const std::string& text, double fontSize) {
  // Aggregate order is kind, text, fontSize; width and height keep the letter-size defaults.
  pages_.push_back({Kind::text, text, fontSize});
  return *this;
}

PDFBuilder& PDFBuilder::scannedPage(const std::string& text, double fontSize) {
  pages_.push_back({Kind::scanned, text, fontSize});
  return *this;
}

PDFBuilder& PDFBuilder::chartPage(const std::string& text, bool labelledChart) {
  // The text layer above the chart is drawn at size 10; the chart raster itself is sized in write.
  Page page{Kind::chart, text, 10};
  page.labelled = labelledChart;
  pages_.push_back(page);
  return *this;
}

// Only the size is recorded; write draws nothing but still emits the page.
PDFBuilder& PDFBuilder::emptyPage(double widthPt, double heightPt) {
  Page page{Kind::empty, "", 10};
  page.width = widthPt;
  page.height = heightPt;
  pages_.push_back(page);
  return *this;
}

// write wraps at width - 108, so a page 108 points wide or narrower leaves a non-positive width,
// and each word then lands on a line by itself.
PDFBuilder& PDFBuilder::sizedTextPage(double widthPt, double heightPt, const std::string& text) {
  Page page{Kind::text, text, 10};
  page.width = widthPt;
  page.height = heightPt;
  pages_.push_back(page);
  return *this;
}

// Items are kept in the order given, which is also the order write draws them into the content
// stream.
PDFBuilder& PDFBuilder::placedTextPage(std::vector<Placed> texts, double fontSize) {
  Page page{Kind::placed, "", fontSize};
  page.placed = std::move(texts);
  pages_.push_back(std::move(page));
  return *this;
}

bool PDFBuilder::write(const std::string& path) const {
  // The creation size is only a starting size, since each page sets its own size before anything
  // is drawn on it.
  Surface pdf(cairo_pdf_surface_create(path.c_str(), 612, 792), &cairo_surface_destroy);
  // cairo reports a failed creation through the surface status, which is checked before any page
  // is drawn.
  if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS) return false;
  for (const Page& page : pages_) {
    // A PDF page's size must be set before drawing starts on it, which is why this comes before
    // the context is created.
    cairo_pdf_surface_set_size(pdf.get(), page.width, page.height);
    // A new context for each page resets font, colour and transform, so no state carries over from
    // the page before.
    Context cr(cairo_create(pdf.get()), &cairo_destroy);
    double textWidth = page.width - 2 * kMargin;
    switch (page.kind) {
      case Kind::text:
        drawText(cr.get(), page.text, page.fontSize, kMargin, kMargin, textWidth);
        break;
      case Kind::scanned: {
        // The raster covers the whole page and nothing else is drawn, so the page's only content
        // is the image.
        Surface image = raster(page.width, page.height, [&](cairo_t* r) {
          drawText(r, page.text, page.fontSize, kMargin, kMargin, textWidth);
        });
        placeImage(cr.get(), image.get(), 0, 0);
        break;
      }
      case Kind::chart: {
        // y is the last baseline of the text layer; the chart goes 30 points below it, at the
        // text's left margin.
        double y = drawText(cr.get(), page.text, page.fontSize, kMargin, kMargin, textWidth);
        double chartW = textWidth, chartH = 300;
        // The chart raster is as wide as the text column (504 points on letter) and 300 points
        // tall.
        Surface image = raster(chartW, chartH,
                               [&](cairo_t* r) { drawChart(r, chartW, chartH, page.labelled); });
        placeImage(cr.get(), image.get(), kMargin, y + 30);
        break;
      }
      case Kind::empty:
        break;
      case Kind::placed:
        cairo_select_font_face(cr.get(), kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr.get(), page.fontSize);
        for (const Placed& item : page.placed) {
          // cairo's origin is the top-left corner, so y is the baseline measured down from the top
          // of the page.
          cairo_move_to(cr.get(), item.x, item.y);
          cairo_show_text(cr.get(), item.text.c_str());
        }
        break;
    }
    // Ends the page; an empty page still gets this call, so it appears in the file.
    cairo_show_page(cr.get());
  }
  // Finishing writes the rest of the file, and an error in writing shows up in the status checked
  // after it.
  cairo_surface_finish(pdf.get());
  return cairo_surface_status(pdf.get()) == CAIRO_STATUS_SUCCESS;
}

bool writeLongScan(const std::string& path, int pages) {
  PDFBuilder scan;
  for (int i = 0; i < pages; ++i) {
    // Numbers run from 1000 upward, so each page's text differs while every page uses the same
    // size-20 type.
    scan.scannedPage("Invoice " + std::to_string(1000 + i) + " total due 4,210.55", 20);
  }
  return scan.write(path);
}

std::string proseOfLength(size_t characters, unsigned seed) {
  static const char* const kWords[] = {
      "annual", "report", "income",  "balance", "account", "market", "growth", "revenue",
      "cost",   "profit", "summary", "review",  "budget",  "plan",   "region", "sales",
      "year",   "total",  "change",  "policy",  "board",   "notes",  "cash",   "asset"};
  std::string out;
  // Mixing the seed with a large multiplier makes neighbouring seeds start from distant states;
  // unsigned arithmetic wraps modulo 2^32, so the same seed always yields the same prose.
  unsigned state = seed * 2654435761u + 12345;
  while (out.size() < characters) {
    state = state * 1103515245u + 12345;
    if (!out.empty()) out += ' ';
    // Takes bits 16 and up of the state, modulo the 24 words, to pick each word.
    out += kWords[(state >> 16) % (sizeof kWords / sizeof *kWords)];
  }
  // Cuts to the exact length, possibly in the middle of a word; the loop after it turns trailing
  // spaces into 'x', so with "annual report" and 7 characters the result is "annualx".
  out.resize(characters);
  while (!out.empty() && out.back() == ' ') out.back() = 'x';
  return out;
}

std::vector<std::string> knownWords(size_t count) {
  static const char* const kWords[] = {
      "garden",   "window",   "river",    "mountain", "letter",   "basket",   "candle",
      "doctor",   "engine",   "forest",   "harbor",   "island",   "kitchen",  "ladder",
      "market",   "number",   "orange",   "pencil",   "question", "rabbit",   "silver",
      "table",    "umbrella", "valley",   "winter",   "yellow",   "bottle",   "castle",
      "dinner",   "finger",   "guitar",   "hammer",   "jacket",   "kettle",   "lemon",
      "mirror",   "needle",   "pillow",   "rocket",   "saddle",   "ticket",   "violin",
      "wallet",   "anchor",   "bridge",   "carpet",   "desert",   "feather",  "planet",
      "meadow",   "country",  "morning",  "evening",  "station",  "picture",  "weather",
      "library",  "teacher",  "history",  "journey",  "language", "mountain", "machine",
      "hospital", "printer",  "village",  "student",  "problem",  "reason",   "product",
      "service",  "company",  "building", "chapter",  "element",  "frequent", "general",
      "holiday",  "interest", "judgment", "material", "natural",  "opinion",  "passage",
      "quality",  "research", "shoulder", "thousand", "universe", "vehicle",  "welcome",
      "boundary", "calendar", "daughter", "evidence", "festival", "graduate", "heritage",
      "industry", "keyboard", "location", "midnight", "notebook", "operator", "painting"};
  std::vector<std::string> out;
  // The table has 105 entries and is indexed modulo its size, so counts above 105 start again from
  // "garden"; knownWords(111) ends with its first six words.
  size_t n = sizeof kWords / sizeof *kWords;
  for (size_t i = 0; i < count; ++i) out.push_back(kWords[i % n]);
  return out;
}

std::string encryptedPDFBytes() {
  // The user password is the one that would open the file; the owner password only feeds the key
  // for O.
  const std::string userPassword = "secret", ownerPassword = "owner";
  // These 16 bytes go into the file key input and also appear in hex as both /ID entries in the
  // trailer.
  const std::string id = "0123456789ABCDEF";  // 16 bytes
  // As an unsigned 32-bit value -44 is 0xFFFFFFD4, so the loop below appends the bytes D4 FF FF
  // FF.
  const int32_t permissions = -44;
  // O: RC4 of the padded user password under MD5(padded owner password).
  auto ownerKey = md5(padded(ownerPassword));
  std::string o = padded(userPassword);
  // Only the first 5 digest bytes act as the key, both here and for the file key.
  rc4(ownerKey.data(), 5, reinterpret_cast<unsigned char*>(o.data()), 32);
  // File key: MD5(padded user password, O, P little-endian, first ID), first 5 bytes.
  std::string keyInput = padded(userPassword) + o;
  for (int i = 0; i < 4; ++i) {
    keyInput += static_cast<char>((static_cast<uint32_t>(permissions) >> (8 * i)) & 0xFF);
  }
  keyInput += id;
  // All 16 digest bytes are computed, but U and the object key use only the first 5.
  auto fileKey = md5(keyInput);
  // U is kPad encrypted under the 5-byte file key.
  std::string u(reinterpret_cast<const char*>(kPad), 32);
  rc4(fileKey.data(), 5, reinterpret_cast<unsigned char*>(u.data()), 32);

  // Unencrypted content of object 4: it draws one word in font F1, which no resource dictionary on
  // the page defines.
  std::string content = "BT /F1 24 Tf 72 700 Td (Secret!) Tj ET";
  // Each object's data is encrypted with MD5(file key, object number, generation).
  std::string objectKeyInput(reinterpret_cast<const char*>(fileKey.data()), 5);
  // Object key input is the file key, then the object number in 3 little-endian bytes, then the
  // generation in 2 bytes; object 4 at generation 0 gives 04 00 00 00 00.
  objectKeyInput += std::string("\x04\x00\x00\x00\x00", 5);
  auto objectKey = md5(objectKeyInput);
  // Uses the first 10 digest bytes, the 5 key bytes plus 5, as the stream's RC4 key.
  rc4(objectKey.data(), 10, reinterpret_cast<unsigned char*>(content.data()), content.size());

  // Object numbers follow position from 1, so the content stream is object 4 and the encryption
  // dictionary is object 5; /Length counts the encrypted bytes, which can include any byte value,
  // and O and U are written in hex so no bytes need escaping.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Filter /Standard /V 1 /R 2 /O <" +
          hex(reinterpret_cast<const unsigned char*>(o.data()), 32) + "> /U <" +
          hex(reinterpret_cast<const unsigned char*>(u.data()), 32) + "> /P " +
          std::to_string(permissions) + " >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the "N 0 obj" header is appended, so each cross-reference entry
    // points at the start of its object.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The subsection starts at object 0 and counts one more than the objects, for the free head
  // entry; every entry, this one included, is exactly 20 bytes.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t offset : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  std::string idHex = hex(reinterpret_cast<const unsigned char*>(id.data()), id.size());
  // /Size is 6, one more than the five objects, and /Encrypt names object 5; the same ID is given
  // twice.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /Encrypt 5 0 R /ID [<" + idHex + "> <" + idHex + ">] >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // Opens in binary mode and truncates, so the file holds exactly `bytes`; a failed open or write
  // leaves the stream failed, and that raises the exception naming the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zelk::testing
