#include "tables/table_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "documents/bounded_file.h"
#include "documents/document_format.h"
#include "platform/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk {

namespace {

// Windows-1252 code points for 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A field's bytes made text in place: kept when valid UTF-8, else read as Windows-1252, else
// emptied.
void fieldText(std::string& bytes) {
  if (platform::isAscii(bytes) || platform::isValidUtf8(bytes)) return;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0xA0) {
      uint16_t cp = kCp1252High[c - 0x80];
      if (cp == 0) {
        out.clear();
        break;
      }
      platform::appendUtf8(cp, out);
    } else {
      platform::appendUtf8(c, out);
    }
  }
  bytes.swap(out);
}

// Drops a UTF-8 sequence cut off at the end of a truncated field, so that the kept part stays
// valid instead of falling back to Windows-1252.
void trimCutSequence(std::string& bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) bytes.resize(n - back);
    return;
  }
}

// The first byte in [p, end) that the field state machine must look at (one of the four in
// `a`..`d`), or end. `highBit` is set when a byte before it is not ASCII, so that fields of plain
// ASCII skip the UTF-8 check. Sixteen bytes at a time where SSE2 is there, byte by byte otherwise.
inline const char* findSpecial(const char* p, const char* end, char a, char b, char c, char d,
                               bool& highBit) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c),
                vd = _mm_set1_epi8(d);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) {
      if (high & ((mask & (0u - mask)) - 1)) highBit = true;
      return p + __builtin_ctz(mask);
    }
    if (high != 0) highBit = true;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    char x = *p;
    if (x == a || x == b || x == c || x == d) return p;
    if (static_cast<unsigned char>(x) >= 0x80) highBit = true;
  }
  return end;
}

// The field state machine of one delimited reading. Runs of bytes that change no state are
// found with findSpecial and appended whole; the state machine steps only on the quote, the
// delimiter, line feeds and carriage returns.
class DelimitedParser {
 public:
  DelimitedParser(char delimiter, const TableReader::RowCallback& row)
      : delimiter_(delimiter), row_(row) {
    beginField();
  }
  // field_ points into the parser itself.
  DelimitedParser(const DelimitedParser&) = delete;
  DelimitedParser& operator=(const DelimitedParser&) = delete;

  // Parses bytes; false once the callback asked to stop.
  bool feed(std::string_view data) {
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
      if (!inQuotes_) {
        const char* s = findSpecial(p, end, delimiter_, '\n', '"', '\r', fieldHighBit_);
        if (s != p) {
          append(p, static_cast<size_t>(s - p));
          justClosed_ = false;
        }
        if (s == end) break;
        const char c = *s;
        p = s + 1;
        if (c == delimiter_) {
          justClosed_ = false;
          endField();
        } else if (c == '\n') {
          ++line_;
          if (!endRow()) return false;
          rowStart_ = line_;
        } else if (c == '"') {
          if (justClosed_) {
            append("\"", 1);  // a doubled quote is a literal quote
            inQuotes_ = true;
            justClosed_ = false;
          } else if (field_->empty() && !fieldCut_) {
            inQuotes_ = true;
          } else {
            append("\"", 1);  // a quote inside an unquoted field
          }
        } else {
          justClosed_ = false;  // a carriage return outside quotes is dropped
        }
      } else {
        // Inside quotes the delimiter and carriage returns are field bytes like any other.
        const char* s = findSpecial(p, end, '"', '\n', '"', '\n', fieldHighBit_);
        if (s != p) {
          append(p, static_cast<size_t>(s - p));
          justClosed_ = false;
        }
        if (s == end) break;
        p = s + 1;
        if (*s == '"') {
          inQuotes_ = false;
          justClosed_ = true;
        } else {
          ++line_;
          append("\n", 1);
          justClosed_ = false;
        }
      }
    }
    return true;
  }

  void finish() {
    if (!field_->empty() || fieldCut_ || count_ > 0) endRow();
  }

 private:
  void append(const char* bytes, size_t n) {
    size_t room = TableReader::kMaxFieldBytes - field_->size();
    if (n > room) {
      n = room;
      fieldCut_ = true;
    }
    field_->append(bytes, n);
  }

  // Fields are gathered straight into the row's next cell string, which saves a copy per cell;
  // once the row is full they go to a scratch buffer and are dropped.
  void beginField() {
    if (!rowFull_ && count_ < TableReader::kMaxRowFields) {
      if (count_ == fields_.size()) fields_.emplace_back();
      field_ = &fields_[count_];
    } else {
      field_ = &scratch_;
    }
    field_->clear();
    fieldCut_ = false;
    fieldHighBit_ = false;
  }

  // Ends the pending field without beginning the next.
  void commitField() {
    std::string& cell = *field_;
    if (fieldCut_) trimCutSequence(cell);
    // Once one field is dropped, so are the rest of the row, so that cells keep their columns.
    if (field_ != &scratch_ && rowBytes_ + cell.size() <= TableReader::kMaxRowBytes) {
      rowBytes_ += cell.size();
      ++count_;
      if (fieldHighBit_) fieldText(cell);
    } else {
      rowFull_ = true;
      cell.clear();
    }
    // Reused capacity stays near the cell's size, so one wide row doesn't pin its memory.
    if (cell.capacity() > 2 * cell.size() + 1024) cell.shrink_to_fit();
  }

  void endField() {
    // The common field: whole, plain ASCII, in a row far from its bounds.
    std::string& cell = *field_;
    if (!fieldCut_ && !fieldHighBit_ && field_ != &scratch_ &&
        rowBytes_ + cell.size() <= TableReader::kMaxRowBytes &&
        count_ + 1 < TableReader::kMaxRowFields && cell.capacity() <= 2 * cell.size() + 1024) {
      rowBytes_ += cell.size();
      ++count_;
      if (count_ == fields_.size()) fields_.emplace_back();
      field_ = &fields_[count_];
      field_->clear();
      return;
    }
    commitField();
    beginField();
  }

  bool endRow() {
    commitField();
    inQuotes_ = justClosed_ = false;
    if (count_ == 1 && fields_[0].empty()) count_ = 0;
    // Rows of one width keep their cell strings, and with them their capacity.
    if (fields_.size() != count_) fields_.resize(count_);
    bool go = row_(rowStart_, fields_);
    count_ = 0;
    rowBytes_ = 0;
    rowFull_ = false;
    beginField();
    return go;
  }

  const char delimiter_;
  const TableReader::RowCallback& row_;
  std::string* field_ = nullptr;  // the field being read: the next cell, or scratch_
  std::string scratch_;
  bool fieldCut_ = false;
  bool fieldHighBit_ = false;        // the field holds a byte above 0x7F: its text needs the check
  std::vector<std::string> fields_;  // the row's cells; the first count_ are this row's
  size_t count_ = 0;
  size_t rowBytes_ = 0;
  bool rowFull_ = false;
  bool inQuotes_ = false;
  bool justClosed_ = false;
  int64_t line_ = 1;
  int64_t rowStart_ = 1;
};

// UTF-16 to UTF-8, chunk by chunk: an odd last byte and a last high surrogate wait for the next
// chunk. An unpaired surrogate becomes U+FFFD rather than costing the chunk's text.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool bigEndian) : bigEndian_(bigEndian) {}

  void decode(std::string_view data, std::string& out) {
    out.clear();
    std::string_view in = data;
    if (!carry_.empty()) {
      carry_.append(data);
      joined_.swap(carry_);
      carry_.clear();
      in = joined_;
    }
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    while (i + 1 < n) {
      uint32_t u = unit(in, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 3 >= n) break;  // the low half may be in the next chunk
        uint32_t low = unit(in, i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          platform::appendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
          i += 4;
        } else {
          platform::appendUtf8(0xFFFD, out);
          i += 2;
        }
        continue;
      }
      platform::appendUtf8((u >= 0xDC00 && u <= 0xDFFF) ? 0xFFFD : u, out);
      i += 2;
    }
    carry_.assign(in.substr(i));
    joined_.clear();
  }

 private:
  uint32_t unit(std::string_view s, size_t i) const {
    uint32_t a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return bigEndian_ ? (a << 8) | b : (b << 8) | a;
  }
  bool bigEndian_;
  std::string carry_;
  std::string joined_;
};

}  // namespace

TableReader::TableReader(std::filesystem::path url) : url_(std::move(url)), safeURL_(url_) {
  if (DocumentFormats::lowerExtension(url_.string()) == "xlsx")
    throw ReadError(ReadError::Kind::unreadable);
}

TableReader::TableReader(std::filesystem::path url, std::unique_ptr<TableWorkbook> workbook)
    : url_(std::move(url)), safeURL_(url_), workbook_(std::move(workbook)) {
  if (workbook_) {
    sheets_ = workbook_->sheets();
    tmpURL_ = workbook_->temporaryCopy();
    if (tmpURL_) safeURL_ = *tmpURL_;
  }
}

TableReader::~TableReader() {
  if (tmpURL_) {
    std::error_code ec;
    std::filesystem::remove(*tmpURL_, ec);
  }
}

void TableReader::readRows(const Sheet* sheet, const RowCallback& row) {
  RowCallback watched = row;
  if (checkpoint_) {
    watched = [this, &row, rows = int64_t{0}](int64_t number,
                                              const std::vector<std::string>& cells) mutable {
      if (++rows % kCheckpointRows == 0) checkpoint_(rows);
      return row(number, cells);
    };
  }
  if (!workbook_) {
    readDelimited(watched);
    return;
  }
  if (sheets_.empty()) throw ReadError(ReadError::Kind::unreadable);
  workbook_->streamSheet(sheet ? *sheet : sheets_.front(), watched);
}

void TableReader::readDelimited(const RowCallback& row) {
  // The shared bounded open: a pipe or a device is refused instead of read without end.
  documents::BoundedFile file(safeURL_.string(), kMaxTableMB);

  enum class Mode { bytes, utf16le, utf16be } mode = Mode::bytes;
  std::vector<char> chunk(kChunkSize);
  std::optional<Utf16Decoder> decoder;
  std::string converted;
  std::optional<DelimitedParser> parser;
  const std::string extension = DocumentFormats::lowerExtension(url_.string());
  bool first = true;
  for (;;) {
    // A full buffer unless the file ends, so that the first chunk is a full sample.
    size_t n = file.readFull(chunk.data(), chunk.size());
    if (n == 0) break;
    std::string_view data(chunk.data(), n);
    if (first) {
      first = false;
      auto at = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
      if (data.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        mode = Mode::utf16le;
        data.remove_prefix(2);
      } else if (data.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        mode = Mode::utf16be;
        data.remove_prefix(2);
      } else if (data.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        data.remove_prefix(3);
      }
      if (mode != Mode::bytes) decoder.emplace(mode == Mode::utf16be);
    }
    if (decoder) {
      decoder->decode(data, converted);
      data = converted;
    }
    if (!parser) parser.emplace(delimiter(data.substr(0, kDelimiterSample), extension), row);
    if (!parser->feed(data)) return;
  }
  if (parser) parser->finish();
}

char TableReader::delimiter(std::string_view sample, std::string_view extension) {
  std::string ext(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "tsv") return '\t';

  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= sample.size() && lines.size() < 60) {
    size_t lf = sample.find('\n', start);
    size_t end = lf == std::string_view::npos ? sample.size() : lf;
    if (end > start) lines.push_back(sample.substr(start, end - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  char best = ',';
  int bestScore = 0;
  for (char candidate : {',', ';', '\t', '|'}) {
    std::map<size_t, int> tally;
    for (std::string_view line : lines) {
      size_t count = static_cast<size_t>(std::count(line.begin(), line.end(), candidate));
      if (count > 0) ++tally[count];
    }
    int score = 0;
    for (const auto& [count, agree] : tally) score = std::max(score, agree);
    if (score > bestScore) {
      best = candidate;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace zelk
