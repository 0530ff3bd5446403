/*
 * Reads and writes a base's index as JSON text. decode walks the text once with index_json::Reader
 * and dispatches on each member key. It checks types and integer ranges, skips unknown keys, and
 * fails the whole index on any bad member. encode writes the same keys back pretty-printed into
 * one reserved string, using an ObjectWriter for the top level and one for each entry and each
 * skipped file. Optional members are left out on encode, and on decode both a missing key and a
 * null read as absent.
 */
#include "index/base_index.h"

#include <cctype>
#include <limits>

#include "index/index_json.h"
#include "json/json_value.h"
#include "platform/iso_date.h"
#include "platform/uuid.h"

namespace zelk {
namespace {

using index_json::Reader;

// Top-level integers, and the page and version counts of entries, must fit in 32 bits; a larger
// value fails the read.
constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
// Integers above 2^53 cannot come through a double exactly.
constexpr int64_t kInt64Max = int64_t(1) << 53;

// The text is converted to seconds by platform::parseISO8601; a string it cannot parse fails
// through r.fail(), and that fails the whole enclosing object.
bool readDate(Reader& r, double& out) {
  std::string text;
  if (!r.readString(text)) return false;
  auto date = platform::parseISO8601(text);
  if (!date) return r.fail();
  out = *date;
  return true;
}

bool readStrings(Reader& r, std::vector<std::string>& out) {
  // Cleared first so that a repeated key replaces the earlier list instead of appending to it; any
  // non-string element fails the whole array.
  out.clear();
  if (!r.beginArray()) return false;
  bool first = true;
  while (r.nextElement(first)) {
    out.emplace_back();
    if (!r.readString(out.back())) return false;
  }
  return r.ok();
}

// Optional members: null reads as absent, as Swift's decoders do.
template <class T, class F>
bool optional(Reader& r, std::optional<T>& out, F read) {
  // The value is read into a fresh local T and stored only on success, so a failed read leaves out
  // unchanged.
  if (r.readNull()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(value)) return false;
  out = std::move(value);
  return true;
}

// filename and reason are required, and path and fileModified are optional; other keys are
// skipped, so a record with extra members still reads.
bool readSkipped(Reader& r, SkippedFile& file) {
  if (!r.beginObject()) return false;
  bool first = true, hasName = false, hasReason = false;
  std::string key;
  while (r.nextMember(first, key)) {
    if (key == "filename") {
      if (!r.readString(file.filename)) return false;
      hasName = true;
    } else if (key == "reason") {
      if (!r.readString(file.reason)) return false;
      hasReason = true;
    } else if (key == "path") {
      if (!optional(r, file.path, [&](std::string& v) { return r.readString(v); })) return false;
    } else if (key == "fileModified") {
      if (!optional(r, file.fileModified, [&](double& v) { return readDate(r, v); })) {
        return false;
      }
    } else if (!r.skipValue()) {
      return false;
    }
  }
  // A record missing filename or reason fails, even when every member that was present read fine.
  return r.ok() && hasName && hasReason;
}

// Each required key sets one bit of required: id 1, filename 2, filePath 4, sections 8,
// originalTokens 16, optimizedTokens 32. An entry that lacks only sections ends with 55, not 63,
// and fails.
bool readEntry(Reader& r, BaseIndex::IndexEntry& entry) {
  if (!r.beginObject()) return false;
  bool first = true;
  unsigned required = 0;
  std::string key;
  // Optional integers are bounded symmetrically; a value outside -max..max fails the entry.
  auto integer = [&](std::optional<int64_t>& out, int64_t max) {
    return optional(r, out, [&](int64_t& v) { return r.readInteger(v, -max, max); });
  };
  while (r.nextMember(first, key)) {
    bool done;
    if (key == "id") {
      // The comma sets the bit whether or not the read worked; a failed read returns below anyway,
      // so the bit only counts for entries that read completely.
      done = r.readString(entry.id), required |= 1;
    } else if (key == "filename") {
      done = r.readString(entry.filename), required |= 2;
    } else if (key == "filePath") {
      done = r.readString(entry.filePath), required |= 4;
    } else if (key == "sections") {
      done = readStrings(r, entry.sections), required |= 8;
    } else if (key == "chunks") {
      // Cleared before reading so that null leaves no chunks, just as a missing key does.
      entry.chunks.clear();
      done = r.readNull() || readStrings(r, entry.chunks);
    } else if (key == "originalTokens") {
      done = r.readInteger(entry.originalTokens, -kInt64Max, kInt64Max), required |= 16;
    } else if (key == "optimizedTokens") {
      done = r.readInteger(entry.optimizedTokens, -kInt64Max, kInt64Max), required |= 32;
    } else if (key == "ocrPages") {
      done = integer(entry.ocrPages, kIntMax);
    } else if (key == "fileModified") {
      done = optional(r, entry.fileModified, [&](double& v) { return readDate(r, v); });
    } else if (key == "fileSize") {
      done = integer(entry.fileSize, kInt64Max);
    } else if (key == "readerVersion") {
      done = integer(entry.readerVersion, kIntMax);
    } else if (key == "chunkerVersion") {
      done = integer(entry.chunkerVersion, kIntMax);
    } else if (key == "hiddenValues") {
      done = readStrings(r, entry.hiddenValues);
    } else {
      done = r.skipValue();
    }
    // Any failed member fails the entry through r.fail(), and decode then returns nullopt for the
    // whole index.
    if (!done) return r.fail();
  }
  return r.ok() && required == 63;
}

void quoted(const std::string& text, std::string& out) { encodeJSONString(text, out); }

// Members of one pretty-printed object at a given indentation, written in order.
class ObjectWriter {
 public:
  // Writes only the opening brace; the caller writes any indentation before it, as encode does
  // with four spaces before each entry.
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) { out_ += "{"; }
  // Writes the separator (a bare newline before the first member, a comma and newline after that),
  // indent+2 spaces and the quoted name followed by " : ". It then returns the buffer so the
  // caller appends the value. Names are written without escaping, so they must be plain literals.
  std::string& key(const char* name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(size_t(indent_ + 2), ' ');
    out_ += '"';
    out_ += name;
    out_ += "\" : ";
    return out_;
  }
  void string(const char* name, const std::string& value) { quoted(value, key(name)); }
  void integer(const char* name, int64_t value) { key(name) += std::to_string(value); }
  void date(const char* name, double value) { quoted(platform::iso8601(value), key(name)); }
  // An empty list is written as [] on the key's line. Otherwise each item goes on its own line at
  // indent+4 and the bracket closes at indent+2; at indent 4 that is 8 and 6 spaces.
  void strings(const char* name, const std::vector<std::string>& list) {
    std::string& out = key(name);
    if (list.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
      out.append(size_t(indent_ + 4), ' ');
      quoted(list[i], out);
      out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out.append(size_t(indent_ + 2), ' ');
    out += "]";
  }
  // An object with no members closes as {} on one line; otherwise the closing brace goes on a new
  // line at the writer's own indent.
  void close() {
    if (!first_) {
      out_ += "\n";
      out_.append(size_t(indent_), ' ');
    }
    out_ += "}";
  }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

}  // namespace

size_t BaseIndex::totalChunks() const {
  size_t total = 0;
  // The indexer requires exactly one vector per chunk counted here.
  for (const auto& e : entries) total += e.chunks.size();
  return total;
}

bool BaseIndex::hasEmbeddings() const {
  // For example, version 2 with vectorDimension 384 has embeddings; version 1, or a dimension that
  // is absent or 0, does not.
  return version && *version >= kVersion && vectorDimension && *vectorDimension > 0;
}

std::optional<BaseIndex> BaseIndex::decode(std::string_view json) {
  Reader r(json);
  BaseIndex index;
  if (!r.beginObject()) return std::nullopt;
  // baseID, indexedAt and entries are required and tracked by flags; a repeated key overwrites the
  // earlier value.
  bool first = true, hasID = false, hasDate = false, hasEntries = false;
  std::string key;
  auto integer = [&](std::optional<int64_t>& out) {
    return optional(r, out, [&](int64_t& v) { return r.readInteger(v, kIntMin, kIntMax); });
  };
  auto text = [&](std::optional<std::string>& out) {
    return optional(r, out, [&](std::string& v) { return r.readString(v); });
  };
  while (r.nextMember(first, key)) {
    bool done;
    if (key == "version") {
      done = integer(index.version);
    } else if (key == "baseID") {
      std::string id;
      done = r.readString(id);
      if (done) {
        // Stored in the form canonicalUUID returns; text it rejects fails the whole decode.
        auto uuid = platform::canonicalUUID(id);
        done = uuid.has_value();
        if (uuid) index.baseID = *uuid;
      }
      hasID = true;
    } else if (key == "indexedAt") {
      done = readDate(r, index.indexedAt), hasDate = true;
    } else if (key == "embeddingModel") {
      done = text(index.embeddingModel);
    } else if (key == "vectorDimension") {
      done = integer(index.vectorDimension);
    } else if (key == "entries") {
      hasEntries = true;
      // Cleared so that a repeated entries key replaces the list; one bad entry fails the whole
      // index.
      index.entries.clear();
      done = r.beginArray();
      bool firstEntry = true;
      while (done && r.nextElement(firstEntry)) {
        index.entries.emplace_back();
        done = readEntry(r, index.entries.back());
      }
      done = done && r.ok();
    } else if (key == "skippedFiles") {
      if (r.readNull()) {
        index.skippedFiles.reset();
        done = true;
      } else {
        // emplace starts an empty vector, so [] reads as present but empty while null reads as
        // absent; encode keeps that difference.
        index.skippedFiles.emplace();
        done = r.beginArray();
        bool firstSkip = true;
        while (done && r.nextElement(firstSkip)) {
          index.skippedFiles->emplace_back();
          done = readSkipped(r, index.skippedFiles->back());
        }
        done = done && r.ok();
      }
    } else if (key == "placesVersion") {
      done = integer(index.placesVersion);
    } else if (key == "vectorsChecksum") {
      done = text(index.vectorsChecksum);
    } else if (key == "placesChecksum") {
      done = text(index.placesChecksum);
    } else {
      done = r.skipValue();
    }
    if (!done) return std::nullopt;
  }
  // atEnd rejects any text left after the closing brace.
  if (!r.ok() || !r.atEnd() || !hasID || !hasDate || !hasEntries) return std::nullopt;
  return index;
}

std::string BaseIndex::encode() const {
  // A capacity guess. The top level gets 256 bytes. Each entry gets 512 plus its filename and
  // path, plus each section and chunk with 16 for quoting and indentation, and reserve adds a
  // sixteenth. One entry with a 10-byte name, a 40-byte path and two 100-byte chunks gives
  // 256+512+50+232 = 1050, and reserve 1050+65 = 1115.
  size_t estimate = 256;
  for (const auto& e : entries) {
    estimate += 512 + e.filename.size() + e.filePath.size();
    for (const auto& s : e.sections) estimate += s.size() + 16;
    for (const auto& c : e.chunks) estimate += c.size() + 16;
  }
  std::string out;
  out.reserve(estimate + estimate / 16);
  ObjectWriter top(out, 0);
  if (version) top.integer("version", *version);
  top.string("baseID", baseID);
  top.date("indexedAt", indexedAt);
  if (embeddingModel) top.string("embeddingModel", *embeddingModel);
  if (vectorDimension) top.integer("vectorDimension", *vectorDimension);
  // The entries array is written by hand. Each object is preceded by four spaces and written by an
  // ObjectWriter at indent 4 into the same string, and the array closes at two spaces, the
  // indentation of the top-level keys.
  std::string& list = top.key("entries");
  if (entries.empty()) {
    list += "[]";
  } else {
    list += "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      const IndexEntry& e = entries[i];
      out += "    ";
      ObjectWriter w(out, 4);
      w.string("id", e.id);
      w.string("filename", e.filename);
      w.string("filePath", e.filePath);
      w.strings("sections", e.sections);
      // chunks is always written, as [] when empty; hiddenValues is written only when it has
      // values.
      w.strings("chunks", e.chunks);
      w.integer("originalTokens", e.originalTokens);
      w.integer("optimizedTokens", e.optimizedTokens);
      if (e.ocrPages) w.integer("ocrPages", *e.ocrPages);
      if (e.fileModified) w.date("fileModified", *e.fileModified);
      if (e.fileSize) w.integer("fileSize", *e.fileSize);
      if (e.readerVersion) w.integer("readerVersion", *e.readerVersion);
      if (e.chunkerVersion) w.integer("chunkerVersion", *e.chunkerVersion);
      if (!e.hiddenValues.empty()) w.strings("hiddenValues", e.hiddenValues);
      w.close();
      out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  // An absent skippedFiles is left out; a present but empty one is written as [].
  if (skippedFiles) {
    std::string& skips = top.key("skippedFiles");
    if (skippedFiles->empty()) {
      skips += "[]";
    } else {
      skips += "[\n";
      for (size_t i = 0; i < skippedFiles->size(); ++i) {
        const SkippedFile& s = (*skippedFiles)[i];
        out += "    ";
        ObjectWriter w(out, 4);
        w.string("filename", s.filename);
        w.string("reason", s.reason);
        if (s.path) w.string("path", *s.path);
        if (s.fileModified) w.date("fileModified", *s.fileModified);
        w.close();
        out += i + 1 < skippedFiles->size() ? ",\n" : "\n";
      }
      out += "  ]";
    }
  }
  if (placesVersion) top.integer("placesVersion", *placesVersion);
  if (vectorsChecksum) top.string("vectorsChecksum", *vectorsChecksum);
  if (placesChecksum) top.string("placesChecksum", *placesChecksum);
  top.close();
  return out;
}

}  // namespace zelk
