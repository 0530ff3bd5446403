// Index files: the formats read back by a reader of the test's own, the cache keyed by file
// stamps, staged saves and what a killed writer leaves, the summary and the progress marker.
#include "index/base_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "index/base_indexer.h"
#include "index/index_checksum.h"
#include "index/index_summary.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Every test writes and reads files named after this base ID; decode compares it with a lowercase
// ID as equal, so the ID is matched without regard to case.
const std::string kID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Floats of a raw little-endian float32 file, read without the project's code.
std::vector<float> floatsOf(const std::string& path) {
  // Any trailing bytes that do not make a whole float are dropped by the division, so a torn file
  // reads short rather than failing.
  std::string bytes = slurp(path);
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    // Assembles the four bytes lowest first, so the result does not depend on the host's byte
    // order; memcpy then reinterprets the bits without breaking aliasing rules.
    uint32_t bits = uint32_t(uint8_t(bytes[4 * i])) | uint32_t(uint8_t(bytes[4 * i + 1])) << 8 |
                    uint32_t(uint8_t(bytes[4 * i + 2])) << 16 |
                    uint32_t(uint8_t(bytes[4 * i + 3])) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// Builds an entry whose chunk texts end with the tag, so two builds can be told apart by their
// passages; the id is the name's std::hash in decimal, so it is the same for a given name within
// one run.
BaseIndex::IndexEntry entry(const std::string& name, size_t chunks, const std::string& tag = "") {
  BaseIndex::IndexEntry e;
  e.id = std::to_string(std::hash<std::string>()(name));
  e.filename = name;
  e.filePath = "/docs/" + name;
  e.sections = {"# " + name, "Body of " + name};
  for (size_t k = 0; k < chunks; ++k)
    e.chunks.push_back(name + " passage " + std::to_string(k) + tag);
  e.originalTokens = 100;
  e.optimizedTokens = 80;
  e.fileModified = 1760000000;
  e.fileSize = 4096;
  e.chunkerVersion = 2;
  return e;
}

// Three entries with 2, 0 and 5 chunks give 7 passages; the empty middle entry checks that an
// entry without chunks adds no vectors. Only the third entry sets readerVersion, so its JSON key
// is absent on the others.
BaseIndex sampleIndex(int d, const std::string& tag = "") {
  BaseIndex index;
  index.version = 2;
  index.baseID = kID;
  index.indexedAt = 1760000100;
  index.embeddingModel = "bge-small-en-v1.5";
  index.vectorDimension = d;
  index.entries = {entry("a.pdf", 2, tag), entry("b.md", 0, tag), entry("Taxes/c.xlsx", 5, tag)};
  index.entries[2].readerVersion = 2;
  index.skippedFiles = std::vector<SkippedFile>{
      {"huge.pdf", "could not be read (parse error)", "/docs/huge.pdf", 1760000000.0}};
  index.placesVersion = 1;
  return index;
}

// One vector per chunk whose values say which passage (and build) it belongs to.
std::vector<std::vector<float>> vectorsFor(const BaseIndex& index, float build) {
  // g counts passages across all entries, so the vector of passage g holds build*1000 + g + i/1000
  // in slot i; for build 1, passage 6, slot 383 that is 1006.383.
  std::vector<std::vector<float>> out;
  size_t g = 0;
  for (const auto& e : index.entries) {
    for (size_t k = 0; k < e.chunks.size(); ++k, ++g) {
      std::vector<float> v(size_t(*index.vectorDimension));
      for (size_t i = 0; i < v.size(); ++i) v[i] = build * 1000 + float(g) + float(i) / 1000;
      out.push_back(v);
    }
  }
  return out;
}

// One place vector per entry, every slot holding build + entry index; for build 1 the third entry
// is all 3.
std::vector<std::vector<float>> placesFor(const BaseIndex& index, float build) {
  std::vector<std::vector<float>> out;
  for (size_t e = 0; e < index.entries.size(); ++e) {
    out.push_back(std::vector<float>(size_t(*index.vectorDimension), build + float(e)));
  }
  return out;
}

// Fixture with a fresh directory per test; dir_ is declared before indexer_, so the directory
// exists when the indexer is constructed on its indexes folder.
class IndexFilesTest : public ::testing::Test {
 protected:
  // Path of one of this base's files in the indexes folder, such as ".vec" or ".json.new".
  std::string file(const std::string& suffix) const { return dir_.file("indexes/" + kID + suffix); }
  TempDir dir_;
  BaseIndexer indexer_{dir_.file("indexes")};
};

// The expected digests carry an "xxh64:" prefix and 16 lowercase hex digits, and the empty input
// has a digest of its own.
TEST(IndexChecksum, MatchesTheXXH64ReferenceValues) {
  EXPECT_EQ(IndexChecksum::of(""), "xxh64:ef46db3751d8e999");
  EXPECT_EQ(IndexChecksum::of("a"), "xxh64:d24ec4f1a98c6e5b");
  EXPECT_EQ(IndexChecksum::of("abc"), "xxh64:44bc2cf5ad770999");
  std::string text = "Nobody inspects the spammish repetition";
  EXPECT_EQ(IndexChecksum::of(text), "xxh64:fbcea83c8a378bf1");
  // Fed in uneven pieces, the digest is the same.
  IndexChecksum pieces;
  // The 39-byte text goes in as five 7-byte pieces and a final 4-byte piece; min keeps the last
  // piece inside the string.
  for (size_t i = 0; i < text.size(); i += 7)
    pieces.update(text.data() + i, std::min<size_t>(7, text.size() - i));
  EXPECT_EQ(pieces.text(), IndexChecksum::of(text));
}

// Writes a 7-passage, 3-entry index with 384-wide vectors and checks each file byte by byte with
// the reader helpers above, so the formats are pinned down without relying on the project's own
// decoder.
TEST_F(IndexFilesTest, SavedFilesReadBackWithAReaderOfTheirFormatsAlone) {
  BaseIndex index = sampleIndex(384);
  // 2 + 0 + 5 chunks across the three entries.
  EXPECT_EQ(index.totalChunks(), 7u);
  auto vectors = vectorsFor(index, 1);
  auto places = placesFor(index, 1);
  indexer_.save(index, &vectors, &places);

  // {ID}.vec: 7 x 384 little-endian floats, entries then chunks in order, no header.
  EXPECT_EQ(fs::file_size(file(".vec")), 10752u);
  // 7 passages x 384 floats x 4 bytes gives the 10752 bytes checked above.
  std::vector<float> vec = floatsOf(file(".vec"));
  ASSERT_EQ(vec.size(), 7u * 384);
  EXPECT_FLOAT_EQ(vec[0], 1000);
  // Passage 2 is the third entry's first chunk, because the second entry has none; build 1 gives
  // 1000 + 2.
  EXPECT_FLOAT_EQ(vec[384 * 2], 1002);  // the first passage of the third entry
  EXPECT_FLOAT_EQ(vec[384 * 6 + 383], 1006.383f);
  std::vector<float> place = floatsOf(file(".place"));
  ASSERT_EQ(place.size(), 3u * 384);
  // Entry 2 of build 1 holds 1 + 2 in every slot.
  EXPECT_FLOAT_EQ(place[384 * 2], 3);

  // {ID}.json: pretty JSON with the shared keys.
  std::string text = slurp(file(".json"));
  // Pretty output puts each top-level key on its own line at two-space indent with " : " between
  // key and value.
  EXPECT_NE(text.find("\n  \"entries\" : [\n"), std::string::npos);
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["version"], 2);
  EXPECT_EQ(json["baseID"], kID);
  // Times are written as ISO 8601 UTC strings, not as the numbers held in memory.
  EXPECT_EQ(json["indexedAt"], "2025-10-09T08:55:00Z");
  EXPECT_EQ(json["embeddingModel"], "bge-small-en-v1.5");
  EXPECT_EQ(json["vectorDimension"], 384);
  EXPECT_EQ(json["placesVersion"], 1);
  ASSERT_EQ(json["entries"].size(), 3u);
  const auto& third = json["entries"][2];
  EXPECT_EQ(third["filename"], "Taxes/c.xlsx");
  EXPECT_EQ(third["filePath"], "/docs/Taxes/c.xlsx");
  EXPECT_EQ(third["chunks"].size(), 5u);
  EXPECT_EQ(third["readerVersion"], 2);
  EXPECT_EQ(third["chunkerVersion"], 2);
  EXPECT_EQ(third["fileSize"], 4096);
  EXPECT_EQ(third["fileModified"], "2025-10-09T08:53:20Z");
  EXPECT_FALSE(json["entries"][0].contains("readerVersion"));
  EXPECT_FALSE(json["entries"][0].contains("ocrPages"));
  EXPECT_EQ(json["skippedFiles"][0]["reason"], "could not be read (parse error)");
  // The checksums stored in the JSON are of the exact bytes of the vector and place files, which
  // lets a reader reject files from another build.
  EXPECT_EQ(json["vectorsChecksum"], IndexChecksum::of(slurp(file(".vec"))));
  EXPECT_EQ(json["placesChecksum"], IndexChecksum::of(slurp(file(".place"))));

  // {ID}.summary.json: compact, one file per entry.
  std::string summaryText = slurp(file(".summary.json"));
  // The summary is compact: a single line with no newlines.
  EXPECT_EQ(summaryText.find('\n'), std::string::npos);
  auto summary = nlohmann::json::parse(summaryText);
  EXPECT_EQ(summary["indexedAt"], "2025-10-09T08:55:00Z");
  // Each summary file record keeps path, modified time, name and the reader and chunker versions
  // taken from the entry.
  EXPECT_EQ(summary["files"][2], (nlohmann::json{{"path", "/docs/Taxes/c.xlsx"},
                                                 {"modified", "2025-10-09T08:53:20Z"},
                                                 {"name", "Taxes/c.xlsx"},
                                                 {"reader", 2},
                                                 {"chunker", 2}}));
  EXPECT_EQ(summary["skippedReasons"], nlohmann::json({"could not be read (parse error)"}));
  EXPECT_EQ(summary["skipped"][0]["name"], "huge.pdf");
  EXPECT_EQ(summary["hasEmbeddings"], true);
  EXPECT_EQ(summary["places"], 1);

  // No staging copies are left behind.
  for (const char* s : {".vec.new", ".place.new", ".json.new"}) EXPECT_FALSE(fs::exists(file(s)));

  // And this program reads it back the same.
  auto loaded = indexer_.load(kID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries[2].chunks[4], "Taxes/c.xlsx passage 4");
  EXPECT_EQ(loaded->skippedFiles->at(0).fileModified, 1760000000.0);
  auto flat = indexer_.cachedFlatVectors(kID);
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, vec);
}

// Decodes a text as the other app writes it: keys in any order, unknown keys skipped however
// nested, null read as an absent optional, a missing chunks key read as empty.
TEST(BaseIndex, ReadsAnIndexAsTheDesktopAppWritesIt) {
  // Compact spacing, keys in another order, unknown keys, nulls for absent values, no chunks
  // key, escapes and a surrogate pair.
  std::string text =
      R"({"entries":[{"sections":["caf\u00e9 \ud83d\ude00 a\/b"],"filePath":"/x/y.txt",
    "filename":"y.txt","id":"12","originalTokens":3,"optimizedTokens":2.0,"ocrPages":null,
    "future":{"nested":[1,{"a":[]}]}}],"baseID":"0f8fad5b-d9cb-469f-a165-70867728950e",
    "indexedAt":"2026-10-11T22:16:00Z","skippedFiles":null,"somethingNew":[true,false,null,-1.5e3]})";
  auto index = BaseIndex::decode(text);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->baseID, kID);
  // No version key means no embeddings, so hasEmbeddings is false.
  EXPECT_FALSE(index->version);
  EXPECT_FALSE(index->hasEmbeddings());
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_TRUE(index->entries[0].chunks.empty());
  EXPECT_EQ(index->entries[0].sections[0], "caf\xC3\xA9 \xF0\x9F\x98\x80 a/b");
  // A whole number written as 2.0 is accepted for an integer field, while 1.5 is refused in the
  // next test.
  EXPECT_EQ(index->entries[0].optimizedTokens, 2);
  EXPECT_FALSE(index->entries[0].ocrPages);
  EXPECT_FALSE(index->skippedFiles);
  EXPECT_EQ(index->indexedAt, *platform::parseISO8601("2026-10-11T22:16:00Z"));
  // Encoding and decoding again gives the same records.
  auto again = BaseIndex::decode(index->encode());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries[0].sections, index->entries[0].sections);
  EXPECT_EQ(again->encode(), index->encode());
}

// Each case pairs a text with whether decode must accept it: missing baseID, date or entries,
// wrong types, a bad UUID or date, and malformed JSON must all give nothing.
TEST(BaseIndex, RefusesTextsThatAreNotAValidIndex) {
  const std::string head =
      R"({"baseID":"0F8FAD5B-D9CB-469F-A165-70867728950E","indexedAt":"2026-10-11T22:16:00Z",)";
  const std::string goodEntry =
      R"({"id":"1","filename":"a","filePath":"/a","sections":[],"originalTokens":1,"optimizedTokens":1})";
  // With the outer object, 999 nested arrays are accepted and 1001 refused, so decode has a
  // nesting limit between the two.
  std::string deep(1001, '['), deepClose(1001, ']');
  std::string shallow(999, '['), shallowClose(999, ']');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {head + R"("entries":[)" + goodEntry + "]}", true},
      {head + R"("entries":[]})", true},
      {R"({"indexedAt":"2026-10-11T22:16:00Z","entries":[]})", false},               // no baseID
      {R"({"baseID":"0F8FAD5B-D9CB-469F-A165-70867728950E","entries":[]})", false},  // no date
      {head + R"("version":2})", false},                                             // no entries
      {head + R"("entries":{}})", false},
      {head +
           R"("entries":[{"id":"1","filename":"a","filePath":"/a","sections":[],"originalTokens":1}]})",
       false},
      {head +
           R"("entries":[{"id":"1","filename":"a","filePath":"/a","sections":[],"originalTokens":1.5,"optimizedTokens":1}]})",
       false},
      {head +
           R"("entries":[{"id":1,"filename":"a","filePath":"/a","sections":[],"originalTokens":1,"optimizedTokens":1}]})",
       false},
      {head + R"("entries":[)" + goodEntry + R"(],"version":"2"})", false},
      {head + R"("entries":[],"vectorDimension":1e400})", false},
      {R"({"baseID":"not-a-uuid","indexedAt":"2026-10-11T22:16:00Z","entries":[]})", false},
      {R"({"baseID":"0F8FAD5B-D9CB-469F-A165-70867728950E","indexedAt":"yesterday","entries":[]})",
       false},
      {head + R"("entries":[]} x)", false},          // trailing text
      {head + R"("entries":[)" + goodEntry, false},  // torn
      {head + R"("entries":[],})", false},           // trailing comma
      {head + R"("entries":[)" + goodEntry + ",]}", false},
      {head + "\"entries\":[],\"x\":\"a\tb\"}", false},  // raw tab in a string
      {head + R"("entries":[],"x":"\x"})", false},
      {head + R"("entries":[],"x":01})", false},
      {head + R"("entries":[],"x":)" + deep + deepClose + "}", false},
      {head + R"("entries":[],"x":)" + shallow + shallowClose + "}", true},
      {head + R"("entries":[],"x":[1,2})", false},
      {head + R"("entries":[],"x":{"a":1,"b"}})", false},
      {"", false},
      {"[]", false},
  };
  // The first 200 characters are printed on failure, so the deep cases do not flood the log.
  for (const auto& c : cases) {
    EXPECT_EQ(BaseIndex::decode(c.text).has_value(), c.valid) << c.text.substr(0, 200);
  }
}

// Load returns one shared object while the files are unchanged, and a new object once the JSON is
// replaced.
TEST_F(IndexFilesTest, LoadServesTheCacheUntilTheFileIsReplaced) {
  EXPECT_FALSE(indexer_.load(kID));
  BaseIndex index = sampleIndex(4);
  auto vectors = vectorsFor(index, 1);
  auto places = placesFor(index, 1);
  indexer_.save(index, &vectors, &places);
  auto first = indexer_.load(kID);
  ASSERT_TRUE(first);
  EXPECT_EQ(indexer_.load(kID), first);  // same object: not read again
  // A new build right after, within the clock's granularity, is still picked up.
  BaseIndex next = sampleIndex(4, " v2");
  indexer_.save(next, &vectors, &places);
  auto second = indexer_.load(kID);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->entries[0].chunks[0], "a.pdf passage 0 v2");
  // An unreadable file gives nothing, and the record goes with the base.
  platform::writeFileAtomically(file(".json"), "{broken");
  EXPECT_FALSE(indexer_.load(kID));
  // Remove deletes the JSON, vectors, places and summary files of the base.
  indexer_.remove(kID);
  for (const char* s : {".json", ".vec", ".place", ".summary.json"})
    EXPECT_FALSE(fs::exists(file(s)));
}

// cachedFlatVectors returns vectors only when they match the index: its checksum when one is
// recorded, otherwise the passage count.
TEST_F(IndexFilesTest, VectorsThatDoNotBelongToTheIndexAreIgnored) {
  BaseIndex index = sampleIndex(4);
  auto vectors = vectorsFor(index, 1);
  indexer_.save(index, &vectors);
  ASSERT_TRUE(indexer_.cachedFlatVectors(kID));

  // A vectors file of another build with the same number of passages, as a writer killed
  // between its swaps leaves it: the count agrees, the checksum does not.
  BaseIndexer other(dir_.file("other"));
  BaseIndex build2 = sampleIndex(4, " v2");
  auto vectors2 = vectorsFor(build2, 2);
  other.save(build2, &vectors2);
  // Copying to .vec.new and renaming mimics the last step of a save, putting the other build's
  // vectors beside this JSON.
  fs::copy_file(dir_.file("other/" + kID + ".vec"), file(".vec.new"));
  fs::rename(file(".vec.new"), file(".vec"));
  EXPECT_FALSE(indexer_.cachedFlatVectors(kID));
  // The refusal is remembered for the same files, so the mismatched vectors are not read again.
  EXPECT_FALSE(indexer_.cachedFlatVectors(kID));  // remembered, not read again

  // An index from a builder that records no checksum falls back on the count.
  BaseIndex desktop = sampleIndex(4);
  desktop.placesVersion.reset();
  std::string json = desktop.encode();
  // Rewriting the JSON replaces the file the refusal was remembered for, so the vectors are
  // checked again, this time by count.
  platform::writeFileAtomically(file(".json"), json);
  EXPECT_TRUE(indexer_.cachedFlatVectors(kID));
  std::string bytes = slurp(file(".vec"));
  // Dropping 16 bytes and adding 2 leaves 98 bytes where 7 x 4 floats need 112, so the count check
  // refuses.
  platform::writeFileAtomically(file(".vec"), bytes.substr(0, bytes.size() - 16) + "ab");
  EXPECT_FALSE(indexer_.cachedFlatVectors(kID));
  // A keyword-only index never uses a vectors file.
  desktop.version.reset();
  platform::writeFileAtomically(file(".json"), desktop.encode());
  platform::writeFileAtomically(file(".vec"), bytes);
  EXPECT_FALSE(indexer_.cachedFlatVectors(kID));
}

// Writes builds that differ in content but not in size, until killed.
[[noreturn]] void saveForever(const std::string& dir) {
  // Runs in a forked child and only ends when killed; [[noreturn]] records that it never returns
  // into the test framework.
  BaseIndexer indexer(dir);
  for (int build = 1;; ++build) {
    // The build number ends every chunk text, so a reader can tell which build a loaded index came
    // from.
    BaseIndex index = sampleIndex(64, " build " + std::to_string(build));
    auto vectors = vectorsFor(index, float(build));
    auto places = placesFor(index, float(build));
    indexer.save(index, &vectors, &places);
  }
}

TEST_F(IndexFilesTest, AWriterKilledAtAnyMomentLeavesAWholeIndexOrNone) {
  // A fixed seed gives the same sequence of kill delays, between 2 and 42 milliseconds, on every
  // run.
  std::mt19937 rng(7);
  int whole = 0, refused = 0;
  for (int round = 0; round < 24; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns from here, so only the parent runs the rest of the loop.
    if (child == 0) saveForever(dir_.file("indexes"));
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    kill(child, SIGKILL);
    // Reaping the child makes sure it has stopped writing before the files are read.
    waitpid(child, nullptr, 0);
    // A new indexer each round, so nothing cached from an earlier round hides the files on disk.
    BaseIndexer reader(dir_.file("indexes"));
    auto index = reader.load(kID);
    if (!index) continue;  // killed before the first save finished
    std::string chunk = index->entries[0].chunks[0];
    // Reads the number after the last space of a chunk such as "a.pdf passage 0 build 12".
    int build = std::stoi(chunk.substr(chunk.rfind(' ') + 1));
    // Passing the loaded index checks the vectors against that same index rather than a second
    // read of the JSON.
    auto flat = reader.cachedFlatVectors(kID, index);
    // Vectors refused as not matching are allowed; mismatched vectors returned as valid are not.
    if (!flat) {
      ++refused;
      continue;
    }
    ++whole;
    // The vectors are this build's, passage by passage.
    for (size_t g = 0; g < index->totalChunks(); ++g) {
      // Slot 0 of passage g must be build*1000 + g, proving the vectors come from the same build
      // as the loaded JSON.
      ASSERT_FLOAT_EQ((*flat)[g * 64], float(build) * 1000 + float(g)) << "round " << round;
    }
  }
  // At least one round must leave a usable index; the number of refusals is only counted.
  EXPECT_GT(whole, 0);
  (void)refused;
}

// What a killed save leaves (clear text of the user's documents) is removed at the next start,
// once it is older than any save takes; a save in progress elsewhere and the index stay.
TEST_F(IndexFilesTest, AStartRemovesTheTemporariesOfAKilledSave) {
  BaseIndex index = sampleIndex(2);
  auto vectors = vectorsFor(index, 2);
  indexer_.save(index, &vectors);
  const std::string indexes = dir_.file("indexes");
  // Creates a file and sets its modification time the given number of minutes back.
  auto make = [&](const std::string& name, int minutesOld) {
    std::string path = indexes + "/" + name;
    std::ofstream(path) << "clear text of a document";
    auto when = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutesOld);
    std::filesystem::last_write_time(path, when);
    return path;
  };
  // A hidden temporary with a random suffix next to the JSON, and a staged .new file, both half an
  // hour old.
  std::string staleAtomic = make("." + kID + ".json.a1B2c3", 30);
  std::string staleNew = make(kID + ".vec.new", 30);
  // A fresh temporary stands for a save still running in another process, so it must stay.
  std::string fresh = make("." + kID + ".json.Zz9Yy8", 0);
  std::string other = make("notes.txt", 30);
  // Constructing an indexer performs the cleanup.
  BaseIndexer restarted(indexes);
  EXPECT_FALSE(std::filesystem::exists(staleAtomic));
  EXPECT_FALSE(std::filesystem::exists(staleNew));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(restarted.load(kID));
}

// A save that throws must leave the previous JSON and vectors in place and no staged vectors file.
TEST_F(IndexFilesTest, ASaveThatFailsWhileStagingLeavesThePreviousFiles) {
  BaseIndex index = sampleIndex(4);
  auto vectors = vectorsFor(index, 1);
  indexer_.save(index, &vectors);
  std::string json = slurp(file(".json")), vec = slurp(file(".vec"));

  BaseIndex next = sampleIndex(4, " v2");
  auto wrong = vectorsFor(next, 2);
  // Six vectors for seven passages: save refuses before replacing anything.
  wrong.pop_back();
  EXPECT_THROW(indexer_.save(next, &wrong), IndexSaveError);
  // A directory where the staged JSON goes makes writing it fail after the vectors have been
  // staged.
  fs::create_directory(file(".json.new"));  // staging the index cannot succeed
  auto right = vectorsFor(next, 2);
  EXPECT_THROW(indexer_.save(next, &right), IndexSaveError);
  EXPECT_EQ(slurp(file(".json")), json);
  EXPECT_EQ(slurp(file(".vec")), vec);
  EXPECT_FALSE(fs::exists(file(".vec.new")));
  // An index that claims embeddings is never saved without its vectors.
  EXPECT_THROW(indexer_.save(next), IndexSaveError);
}

// No entries means zero-byte vector and place files.
TEST_F(IndexFilesTest, ABaseWithoutDocumentsHasEmptyVectorFiles) {
  BaseIndex index = sampleIndex(384);
  index.entries.clear();
  std::vector<std::vector<float>> none;
  indexer_.save(index, &none, &none);
  EXPECT_EQ(fs::file_size(file(".vec")), 0u);
  EXPECT_EQ(fs::file_size(file(".place")), 0u);
  // An empty array is returned, not nothing, so an empty base still counts as having its vectors.
  auto flat = indexer_.cachedFlatVectors(kID);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->empty());
}

// Without version and vectorDimension, save writes no vectors file.
TEST_F(IndexFilesTest, AKeywordOnlyIndexIsWrittenWithoutVectors) {
  BaseIndex index = sampleIndex(384);
  index.version.reset();
  index.vectorDimension.reset();
  indexer_.save(index);
  auto json = nlohmann::json::parse(slurp(file(".json")));
  EXPECT_FALSE(json.contains("version"));
  // placesVersion, set to 1 by sampleIndex, is not written either.
  EXPECT_FALSE(json.contains("placesVersion"));
  EXPECT_FALSE(fs::exists(file(".vec")));
  auto summary = indexer_.summary(kID);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->hasEmbeddings, false);
  EXPECT_TRUE(summary->isCurrent());
}

// A summary lacking names is rebuilt from the index and written back, as long as the index is
// under the size limit.
TEST_F(IndexFilesTest, SummaryOfAnOlderFormIsRebuiltFromASmallIndex) {
  EXPECT_FALSE(indexer_.summary(kID));
  BaseIndex index = sampleIndex(4);
  auto vectors = vectorsFor(index, 1);
  indexer_.save(index, &vectors);
  // Dropping the cached index makes summary read the index from disk.
  indexer_.evictCache(kID);
  // The older form: no "skipped", no names.
  std::string old =
      R"({"indexedAt":"2020-01-01T00:00:00Z","files":[{"path":"/docs/a.pdf"}],"skippedReasons":["x"]})";
  platform::writeFileAtomically(file(".summary.json"), old);
  auto summary = indexer_.summary(kID);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->isCurrent());
  EXPECT_EQ(summary->files.size(), 3u);
  EXPECT_TRUE(IndexSummary::decode(slurp(file(".summary.json")))->isCurrent());  // written anew
  bool cached = true;
  // withCached passes nullptr when no index is held in memory for the base.
  indexer_.withCached(kID, [&](BaseIndexer::Cached* c) { cached = c != nullptr; });
  EXPECT_FALSE(cached);  // a status query leaves no index in memory

  // Over 25,000,000 bytes the index is not loaded: the old summary comes back.
  BaseIndex big = sampleIndex(4);
  // The version is removed so the oversized index needs no vectors.
  big.version.reset();
  // One section of 25,000,001 characters pushes the JSON past the size limit.
  big.entries[0].sections.push_back(std::string(25'000'001, 'x'));
  platform::writeFileAtomically(file(".json"), big.encode());
  platform::writeFileAtomically(file(".summary.json"), old);
  summary = indexer_.summary(kID);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->isCurrent());
  ASSERT_EQ(summary->failedFiles().size(), 1u);
  // The old summary knows skipped files only by reason, so each failed file is named "a file".
  EXPECT_EQ(summary->failedFiles()[0].filename, "a file");
  // With no name recorded, the name is the last part of the path.
  EXPECT_EQ(summary->fileNames(), std::set<std::string>{"a.pdf"});
}

// Names come from "name" when present and otherwise the path's last component; failed files take
// the name, else the path's last component, else "a file".
TEST(IndexSummary, FailedFilesAndNamesFollowTheRecordsTheyHave) {
  auto s = IndexSummary::decode(
      R"({"indexedAt":"2020-01-01T00:00:00Z","files":[{"path":"/d/a.pdf","name":"A/a.pdf"},{"path":"/d/b.md"}],
          "skippedReasons":["r1","r2","r3"],"skipped":[{"reason":"r1","name":"x.pdf"},{"reason":"r2","path":"/d/y.docx"},{"reason":"r3"}],
          "hasEmbeddings":true})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->isCurrent());  // b.md has no name
  EXPECT_EQ(s->fileNames(), (std::set<std::string>{"A/a.pdf", "b.md"}));
  auto failed = s->failedFiles();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].filename, "x.pdf");
  EXPECT_EQ(failed[1].filename, "y.docx");
  EXPECT_EQ(failed[2].filename, "a file");
  // A summary without indexedAt, a file without a path, or places given as a string is refused.
  EXPECT_FALSE(IndexSummary::decode(R"({"files":[],"skippedReasons":[]})"));
  EXPECT_FALSE(IndexSummary::decode(
      R"({"indexedAt":"2020-01-01T00:00:00Z","files":[{}],"skippedReasons":[]})"));
  EXPECT_FALSE(IndexSummary::decode(
      R"({"indexedAt":"2020-01-01T00:00:00Z","files":[],"skippedReasons":[],"places":"1"})"));
}

// A progress marker is JSON with done, total, the writer's pid and an update time; one whose pid
// is missing, invalid or no longer running is deleted when read.
TEST_F(IndexFilesTest, ProgressMarkersOfEndedProcessesAreDeleted) {
  EXPECT_FALSE(indexer_.indexingStatus(kID));
  indexer_.writeIndexingStatus(kID, 64, 130);
  auto status = indexer_.indexingStatus(kID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->done, 64);
  EXPECT_EQ(status->total, 130);
  auto marker = nlohmann::json::parse(slurp(file(".indexing")));
  EXPECT_EQ(marker["pid"], getpid());
  EXPECT_TRUE(marker["updated"].is_number());

  // The child ends at once, and waitpid reaps it, so its pid belongs to a process that has ended;
  // _exit skips the test framework's exit handlers.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  struct Case {
    std::string text;
    bool status;
    bool kept;
  } cases[] = {
      {R"({"done":1,"total":2,"pid":)" + std::to_string(child) + "}", false, false},  // ended
      {R"({"pid":)" + std::to_string(getpid()) + "}", true, true},  // done and total read as 0
      {R"({"done":1,"total":2,"pid":0})", false, false},
      {R"({"done":1,"total":2,"pid":"12"})", false, false},
      {R"({"done":1,"total":2})", false, false},
      {R"([1,2])", false, true},  // not an object: left alone
      {R"({"done":)", false, true},
  };
  // Each marker is written and then read; only a live pid gives a status, and a text that is not a
  // JSON object is left in place.
  for (const auto& c : cases) {
    platform::writeFileAtomically(file(".indexing"), c.text);
    auto s = indexer_.indexingStatus(kID);
    EXPECT_EQ(s.has_value(), c.status) << c.text;
    EXPECT_EQ(fs::exists(file(".indexing")), c.kept) << c.text;
    if (s) {
      EXPECT_EQ(s->done, 0);
      EXPECT_EQ(s->total, 0);
    }
  }
  // Removing the marker deletes the file even after a 0-of-0 write.
  indexer_.writeIndexingStatus(kID, 0, 0);
  indexer_.removeIndexingStatus(kID);
  EXPECT_FALSE(fs::exists(file(".indexing")));
}

TEST(UnindexedFiles, AreTheResolvedFilesNeitherIndexedNorSkipped) {
  // Files are matched by name: the index's paths are under /docs and these under /d, yet a.pdf and
  // b.md still count as indexed.
  std::vector<BaseManager::ResolvedFile> files{{"/d/a.pdf", "a.pdf"},
                                               {"/d/b.md", "b.md"},
                                               {"/d/new.txt", "new.txt"},
                                               {"/d/huge.pdf", "huge.pdf"}};
  BaseIndex index = sampleIndex(4);
  auto names = [](const std::vector<BaseManager::ResolvedFile>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.name);
    return out;
  };
  // a.pdf and b.md are indexed, huge.pdf is skipped, and c.xlsx is absent from the list, so only
  // new.txt remains.
  EXPECT_EQ(names(unindexedFiles(files, index)), std::vector<std::string>{"new.txt"});
  IndexSummary summary(index);
  EXPECT_EQ(names(unindexedFiles(files, summary)), std::vector<std::string>{"new.txt"});
  // A summary of the older form knows skipped files only as "a file".
  summary.skipped.reset();
  EXPECT_EQ(names(unindexedFiles(files, summary)),
            (std::vector<std::string>{"new.txt", "huge.pdf"}));
}

}  // namespace
}  // namespace zelk
