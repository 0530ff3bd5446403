// The index builder over small generated bases, with a small random model and without any:
// what a rebuild reuses, skip records, cancellation, hung readers, killed builds, the ledger
// record, and the builder's own JSON and HTML readers.
#include "indexing/index_builder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "bounded_run.h"
#include "documents/document_parser.h"
#include "documents/pdf_fixtures.h"
#include "documents/release_fontconfig.h"
#include "documents/zip_builder.h"
#include "embedding/embedder.h"
#include "embedding/random_bert.h"
#include "indexing/index_readers.h"
#include "json/json_value.h"
#include "ledger/activity_ledger.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using Options = IndexBuilder::BuildOptions;
using Outcome = IndexBuilder::BuildOutcome;

// The fixed base ID. The fixture's base, the index files that file() names, and every indexer_
// lookup in these tests use it.
const std::string kID = "6E2D0B44-93A1-4C57-9F3B-0B3C6A1E2F10";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  // Creates the parent folders first, so nested names such as "sub/table.csv" can be written
  // directly.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Moves the file's modification time by `seconds`, keeping its content and size.
void touch(const std::string& path, int seconds) {
  // Only the time changes. A rebuild that reads the file again therefore shows the builder judges
  // change by modification time, not by size or content.
  auto t = fs::last_write_time(path);
  fs::last_write_time(path, t + std::chrono::seconds(seconds));
}

// A prose paragraph of about 200 characters that differs by seed.
std::string paragraph(int seed) {
  // Words are picked as (seed + 3i) mod 8. Because 3 and 8 share no factor, this cycles through
  // all eight words. For seed 0 the text runs "quick lazy cat brown ...". The loop stops once the
  // text reaches 200 characters.
  std::string out = "Paragraph " + std::to_string(seed) + ":";
  static const char* words[] = {"quick", "brown", "fox", "lazy", "dog", "mat", "cat", "sat"};
  for (int i = 0; out.size() < 200; ++i) out += std::string(" ") + words[(seed + i * 3) % 8];
  return out + ".";
}

// A Markdown text of n sections, each one passage.
std::string sections(int n, int seed = 0) {
  // Section i uses paragraph(seed + i). So sections(2, 7) holds paragraphs 7 and 8, and different
  // seeds give different vectors.
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "# Heading " + std::to_string(i) + "\n" + paragraph(seed + i) + "\n\n";
  return out;
}

// The files each build read, by display name, shared with reading threads that may outlive the
// test's frame.
struct ReadLog {
  // The mutex guards names, because the builder may call the read callback on threads other than
  // the test's own.
  std::mutex mutex;
  std::vector<std::string> names;
  // Swaps the list out under the lock. Each check sees only the reads made since the previous
  // take().
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(names, {});
  }
};

class IndexBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared embedder is reset before and after each test. Whether a model is in use then
    // depends only on this test's installModel call.
    Embedder::resetShared();
    docs_ = home_.dir().file("root/docs");
    fs::create_directories(docs_);
    base_.id = kID;
    base_.name = "Test base";
    base_.paths = {docs_};
    base_.createdAt = 1760000000;
  }
  void TearDown() override { Embedder::resetShared(); }

  // A small random model of hidden size 64, installed in the models directory.
  void installModel(uint64_t seed = 5) {
    // The vocabulary has the four special tokens first, then the words the generated documents
    // use. The model file and vocab.txt go into the same models directory.
    std::string dir = platform::modelsDir();
    ASSERT_TRUE(platform::createDirectories(dir));
    std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    for (const char* w : {"paragraph", "quick", "brown", "fox", "lazy", "dog", "mat", "cat", "sat",
                          "heading", "the", ":", ".", ",", "#", "notes", "report"}) {
      vocab += std::string(w) + "\n";
    }
    auto model = testing::makeRandomBert(testing::RandomBertSpec{.vocab = 40, .seed = seed});
    ASSERT_TRUE(testing::writeRandomBert(model, dir + "/model.safetensors"));
    ASSERT_TRUE(testing::writeFile(dir + "/vocab.txt", vocab));
  }

  Options options() {
    Options o;
    // Each build records its run in this fixture's ledger. The bundle path points at a location
    // that is never created.
    o.ledger = &ledger_;
    o.bundle = home_.dir().file("no-bundle");
    // Search is never reported busy, so runs built from these options never step aside.
    o.searchBusy = [] { return false; };
    o.ingestLog = false;
    // The lambda holds its own copy of the shared pointer. A reading thread the builder abandons
    // can then still log after the test's frame is gone.
    auto log = reads_;
    o.read = [log](const std::string& path, const std::string& name) {
      {
        std::lock_guard<std::mutex> hold(log->mutex);
        log->names.push_back(name);
      }
      // Only the display name is logged; the entry itself comes from the builder's own buildEntry.
      return IndexBuilder::buildEntry(path, name);
    };
    return o;
  }

  BaseIndex build(IndexBuilder::RunStats* stats = nullptr, Options o = {}, bool useDefaults = true,
                  const IndexBuilder::Progress& progress = nullptr) {
    // Without a caller's stats, the run's counts go to a local and are dropped.
    IndexBuilder::RunStats local;
    IndexBuilder::RunStats& run = stats ? *stats : local;
    // The paused callback is left null here. When useDefaults is true, the passed options are
    // ignored. Callers that pass their own options must therefore also pass false.
    return IndexBuilder(indexer_).indexRun(base_, run, progress, nullptr,
                                           useDefaults ? options() : o);
  }

  std::string file(const std::string& suffix) const {
    // For example, suffix ".vec" names the base's vectors file next to its ".json", ".place" and
    // ".indexing" files.
    return home_.dir().file("indexes/" + kID + suffix);
  }
  std::string doc(const std::string& name) const { return docs_ + "/" + name; }

  // The floats of one entry's passages in the saved vectors file.
  std::vector<float> vectorsOf(const BaseIndex& index, const std::string& name) {
    // The vectors file is read as one flat array of 4-byte floats: entries in index order, d
    // floats per passage.
    std::string bytes = slurp(file(".vec"));
    std::vector<float> flat(bytes.size() / 4);
    std::memcpy(flat.data(), bytes.data(), flat.size() * 4);
    // vectorDimension is dereferenced, so this only works on an index built with a model.
    size_t d = size_t(*index.vectorDimension), offset = 0;
    for (const auto& e : index.entries) {
      // Entries before the named one advance the offset by their passage count times d. With d =
      // 64 and a first entry of 3 passages, the second entry starts at float 192. An absent name
      // gives an empty vector.
      if (e.filename == name) {
        return std::vector<float>(flat.begin() + ptrdiff_t(offset),
                                  flat.begin() + ptrdiff_t(offset + e.chunks.size() * d));
      }
      offset += e.chunks.size() * d;
    }
    return {};
  }

  // home_ is declared first on purpose. Members are initialised in declaration order, and indexer_
  // and ledger_ take their paths from home_.dir().
  testing::IsolatedHome home_;
  std::string docs_;
  Base base_;
  BaseIndexer indexer_{home_.dir().file("indexes")};
  ActivityLedger ledger_{home_.dir().file("activity.sqlite")};
  std::shared_ptr<ReadLog> reads_ = std::make_shared<ReadLog>();
};

// A mixed folder: prose, Markdown, CSV, JSON, HTML, Word, a workbook and a PDF.
void writeMixedDocuments(const std::string& docs) {
  writeText(docs + "/notes.txt", sections(3, 1));
  writeText(docs + "/guide.md", sections(2, 7));
  writeText(docs + "/sub/table.csv",
            "name,amount,year\nalpha,12.5,2021\nbeta,7,2022\ngamma,3,2023\n");
  writeText(docs + "/data.json", R"({"a":{"b":[1,"x"]},"flag":true})");
  writeText(docs + "/page.html",
            "<html><script>var x;</script><p>Quarterly report &amp; notes</p></html>");
  testing::writeZip(
      docs + "/letter.docx",
      testing::docxPackage(testing::wordParagraph("Dear reader, the report is due.")));
  testing::writeZip(
      docs + "/sheet.xlsx",
      testing::xlsxPackage(testing::withSheets(
          {{"Data",
            R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Item</t></is></c><c r="B1" t="inlineStr"><is><t>Cost</t></is></c></row>)"
            R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Desk</t></is></c><c r="B2"><v>120</v></c></row>)",
            ""}})));
  ASSERT_TRUE(testing::PDFBuilder()
                  .textPage("Annual summary of the project budget.")
                  .write(docs + "/summary.pdf"));
}

// The pointer refers into index.entries and stays valid only while that index lives unchanged. It
// is null when no entry has the name.
const BaseIndex::IndexEntry* entryNamed(const BaseIndex& index, const std::string& name) {
  for (const auto& e : index.entries) {
    if (e.filename == name) return &e;
  }
  return nullptr;
}

TEST_F(IndexBuilderTest, WithoutAModelAKeywordOnlyIndexIsWrittenAndRebuiltWithoutReading) {
  writeMixedDocuments(docs_);
  IndexBuilder::RunStats first;
  BaseIndex index = build(&first);
  // All eight documents are read and none embedded, since no model is installed.
  EXPECT_EQ(first.files, 8);
  EXPECT_EQ(first.embedded, 0);
  EXPECT_EQ(reads_->take().size(), 8u);
  auto json = nlohmann::json::parse(slurp(file(".json")));
  // A keyword-only index is saved without the version, dimension and places keys, and without
  // vector files. The in-progress marker is gone once the build returns.
  EXPECT_FALSE(json.contains("version"));
  EXPECT_FALSE(json.contains("vectorDimension"));
  EXPECT_FALSE(json.contains("placesVersion"));
  EXPECT_FALSE(fs::exists(file(".vec")));
  EXPECT_FALSE(fs::exists(file(".place")));
  EXPECT_FALSE(fs::exists(file(".indexing")));

  const auto* pdf = entryNamed(index, "summary.pdf");
  ASSERT_TRUE(pdf);
  // The PDF entry records an OCR page count, zero for this text page. The JSON entry below has no
  // count at all.
  EXPECT_EQ(pdf->ocrPages, 0);
  const auto* sheet = entryNamed(index, "sheet.xlsx");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->readerVersion, 5);
  const auto* data = entryNamed(index, "data.json");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->readerVersion, 5);
  EXPECT_EQ(data->chunkerVersion, 2);
  EXPECT_EQ(data->ocrPages, std::nullopt);
  // Nested objects become a "[a]" heading line followed by one line per dotted path. true is
  // written as 1.
  EXPECT_EQ(data->chunks, std::vector<std::string>{"[a]\na.b[0]: 1\na.b[1]: x\nflag: 1"});
  const auto* page = entryNamed(index, "page.html");
  ASSERT_TRUE(page);
  // Script contents are dropped and the &amp; entity is decoded in the HTML entry.
  EXPECT_EQ(page->chunks.at(0).find("var x"), std::string::npos);
  EXPECT_NE(page->chunks.at(0).find("Quarterly report & notes"), std::string::npos);
  const auto* letter = entryNamed(index, "letter.docx");
  ASSERT_TRUE(letter);
  EXPECT_NE(letter->chunks.at(0).find("the report is due"), std::string::npos);
  ASSERT_TRUE(entryNamed(index, "sub/table.csv"));
  EXPECT_EQ(indexer_.load(kID)->entries.size(), 8u);

  IndexBuilder::RunStats second;
  BaseIndex again = build(&second);
  EXPECT_TRUE(reads_->take().empty());
  // reused counts passages, not files. A rebuild with nothing read carries over every passage of
  // the first index.
  EXPECT_EQ(second.reused, int64_t(index.totalChunks()));
  EXPECT_EQ(again.entries.size(), 8u);
}

// Each listed document is reported before it is looked at, reused or not, then the whole count.
TEST_F(IndexBuilderTest, DocumentsDoneAreReportedForEveryListedFile) {
  writeText(doc("a.txt"), "alpha");
  writeText(doc("b.txt"), "beta");
  // An empty file is skipped, yet it still counts towards the done and total figures.
  writeText(doc("c.bin.txt"), "");  // skipped, still counted
  std::vector<std::pair<size_t, size_t>> reported;
  Options o = options();
  o.filesProgress = [&](size_t done, size_t total) { reported.emplace_back(done, total); };
  build(nullptr, o, false);
  using Steps = std::vector<std::pair<size_t, size_t>>;
  // Three files give four reports: (0, 3) before any file, then one after each.
  EXPECT_EQ(reported, (Steps{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  reported.clear();
  build(nullptr, o, false);  // all reused: the same steps
  EXPECT_EQ(reported, (Steps{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

// Documents read before the readers kept table rows and repeated figures are read again once.
TEST_F(IndexBuilderTest, DocumentsReadByOlderReadersAreReadAgain) {
  writeMixedDocuments(docs_);
  build();
  reads_->take();
  // The saved JSON is edited in place to look like an older build. One entry has no reader version
  // and another has version 2, below the 5 recorded for both formats earlier.
  auto json = nlohmann::json::parse(slurp(file(".json")));
  int older = 0;
  for (auto& entry : json["entries"]) {
    if (entry["filename"] == "data.json") {
      entry.erase("readerVersion");  // as written by a build before versions for every format
      ++older;
    } else if (entry["filename"] == "sheet.xlsx") {
      entry["readerVersion"] = 2;
      ++older;
    }
  }
  ASSERT_EQ(older, 2);
  writeText(file(".json"), json.dump());
  IndexBuilder::RunStats again;
  build(&again);
  auto reread = reads_->take();
  std::sort(reread.begin(), reread.end());
  // Only the two entries with a missing or older reader version are read again. The other six are
  // carried over.
  EXPECT_EQ(reread, (std::vector<std::string>{"data.json", "sheet.xlsx"}));
  EXPECT_EQ(again.files, 8);
  // The rereading stored current versions, so a third build reads nothing.
  build();
  EXPECT_TRUE(reads_->take().empty());
}

TEST_F(IndexBuilderTest, AnUnchangedBaseIsRebuiltWithoutReadingOrEmbedding) {
  installModel();
  writeMixedDocuments(docs_);
  IndexBuilder::RunStats first;
  std::vector<std::pair<int64_t, int64_t>> calls;
  // Progress is reported in passages while embedding. The last call is (embedded, embedded).
  BaseIndex index = build(&first, {}, true, [&](int64_t done, int64_t total) {
    calls.push_back({done, total});
    // The marker says a build of this base is under way.
    EXPECT_TRUE(indexer_.indexingStatus(kID).has_value());
  });
  ASSERT_EQ(index.version, 2);
  // The index records the configured model name even though a small random model was installed
  // under the expected file names.
  EXPECT_EQ(index.embeddingModel, "bge-small-en-v1.5");
  EXPECT_EQ(index.vectorDimension, 64);
  EXPECT_EQ(index.placesVersion, 1);
  EXPECT_EQ(first.embedded, int64_t(index.totalChunks()));
  EXPECT_EQ(first.reused, 0);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(first.embedded, first.embedded));
  EXPECT_FALSE(fs::exists(file(".indexing")));
  // Each passage is 64 float32 values, 256 bytes. The place file holds one such vector per entry,
  // so 8 entries give 2048 bytes.
  EXPECT_EQ(fs::file_size(file(".vec")), index.totalChunks() * 64 * 4);
  EXPECT_EQ(fs::file_size(file(".place")), index.entries.size() * 64 * 4);
  reads_->take();
  std::string vec = slurp(file(".vec")), place = slurp(file(".place"));

  IndexBuilder::RunStats second;
  calls.clear();
  build(&second, {}, true, [&](int64_t done, int64_t total) { calls.push_back({done, total}); });
  EXPECT_TRUE(reads_->take().empty());
  EXPECT_EQ(second.embedded, 0);
  EXPECT_EQ(second.reused, int64_t(index.totalChunks()));
  // Nothing was embedded on the second build, so the progress callback was never called. Both
  // vector files come out byte for byte the same.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(slurp(file(".vec")), vec);
  EXPECT_EQ(slurp(file(".place")), place);
  // The rebuilt index's vectors load through the indexer's cache, so the reused files match the
  // saved index.
  ASSERT_TRUE(indexer_.cachedFlatVectors(kID));
}

TEST_F(IndexBuilderTest, ATouchedFileIsReadAndEmbeddedAlone) {
  installModel();
  writeText(doc("a.md"), sections(3, 1));
  writeText(doc("b.md"), sections(2, 5));
  writeText(doc("c.md"), sections(4, 9));
  BaseIndex index = build();
  reads_->take();
  std::vector<float> a = vectorsOf(index, "a.md"), c = vectorsOf(index, "c.md");
  // Only b.md's time moves.
  touch(doc("b.md"), 10);

  IndexBuilder::RunStats run;
  BaseIndex again = build(&run);
  EXPECT_EQ(reads_->take(), std::vector<std::string>{"b.md"});
  // With one passage per section, as sections() makes them, b.md's 2 passages are embedded and the
  // other 7 are reused.
  EXPECT_EQ(run.embedded, int64_t(entryNamed(again, "b.md")->chunks.size()));
  EXPECT_EQ(run.reused, int64_t(again.totalChunks()) - run.embedded);
  // Reuse is per entry. a.md and c.md keep their exact floats even though b.md's passages are
  // written between them again.
  EXPECT_EQ(vectorsOf(again, "a.md"), a);
  EXPECT_EQ(vectorsOf(again, "c.md"), c);
}

TEST_F(IndexBuilderTest, ARenamedDisplayNameKeepsItsVectors) {
  installModel();
  writeText(doc("a.md"), sections(2, 1));
  BaseIndex index = build();
  reads_->take();
  std::vector<float> before = vectorsOf(index, "a.md");
  std::string place = slurp(file(".place"));
  // Listing the parent folder shows the same file as "docs/a.md".
  base_.paths = {fs::path(docs_).parent_path().string()};
  IndexBuilder::RunStats run;
  BaseIndex again = build(&run);
  // Nothing is read or embedded. Reuse does not depend on the display name.
  EXPECT_TRUE(reads_->take().empty());
  EXPECT_EQ(run.embedded, 0);
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries[0].filename, "docs/a.md");
  EXPECT_EQ(vectorsOf(again, "docs/a.md"), before);
  // The place vector is derived from the name and folder, so it is computed afresh.
  EXPECT_NE(slurp(file(".place")), place);  // the new place text "a · docs" has its own vector
}

TEST_F(IndexBuilderTest, APreviousIndexOfAnotherModelOrWithoutVectorsIsNotReused) {
  writeText(doc("a.md"), sections(2, 1));
  writeText(doc("b.md"), sections(2, 3));
  // The first build has no model, so there are no vectors to carry over. The next one reads both
  // files again.
  build();  // keyword-only: no model yet
  reads_->take();
  installModel();
  IndexBuilder::RunStats run;
  BaseIndex index = build(&run);
  EXPECT_EQ(reads_->take().size(), 2u);
  EXPECT_EQ(run.reused, 0);
  EXPECT_EQ(run.embedded, int64_t(index.totalChunks()));

  // The same files, but recorded as another model's.
  auto json = nlohmann::json::parse(slurp(file(".json")));
  // Changing only the recorded model name is enough to make every file be read and embedded again.
  json["embeddingModel"] = "another-model";
  ASSERT_TRUE(platform::writeFileAtomically(file(".json"), json.dump()));
  IndexBuilder::RunStats other;
  build(&other);
  EXPECT_EQ(reads_->take().size(), 2u);
  EXPECT_EQ(other.reused, 0);

  // A vectors file that does not belong to the index is not carried over either.
  writeText(file(".vec"), std::string(64 * 4, '\0'));
  IndexBuilder::RunStats broken;
  build(&broken);
  EXPECT_EQ(reads_->take().size(), 2u);
  EXPECT_EQ(broken.reused, 0);
}

TEST_F(IndexBuilderTest, PreviousSkipsAreKeptOrReadAgainByTheirReason) {
  struct Case {
    std::string name, content, reason;
    bool readAgain;
  };
  const std::vector<Case> cases = {
      {"old.txt", "text", "unsupported file type", false},
      {"blank.md", "   \n", "no extractable text", false},
      {"broken.docx", "not a zip", "could not be read (parse error)", true},
      {"empty.docx", "", "could not be read (parse error)", false},
      {"cloud.md", "now here",
       "online-only in Dropbox, not on this computer (make it available "
       "offline in Dropbox to include it)",
       true},
  };
  BaseIndex previous;
  previous.baseID = kID;
  // emplace makes the skip list present even before any skip is added.
  previous.skippedFiles.emplace();
  for (const Case& c : cases) {
    writeText(doc(c.name), c.content);
    struct stat st;
    ASSERT_EQ(::stat(doc(c.name).c_str(), &st), 0);
    // Only the seconds of st_mtim are kept. The builder must compare at whole seconds, or every
    // recorded skip would look changed.
    double modified = double(st.st_mtim.tv_sec);  // as the index file keeps it: whole seconds
    // Each skip is recorded under a stale display name, "old name", so the test can check that the
    // name is refreshed.
    previous.skippedFiles->push_back({"old name", c.reason, doc(c.name), modified});
  }
  indexer_.save(previous);
  BaseIndex index = build();
  std::set<std::string> read;
  for (const auto& n : reads_->take()) read.insert(n);
  ASSERT_TRUE(index.skippedFiles);
  for (const Case& c : cases) {
    // Rereading depends on the reason. Parse errors of files with content are read again, as is
    // the cloud file, since these options give no online-only check. Unsupported types, blank text
    // and the parse error of an empty file are kept.
    EXPECT_EQ(read.count(c.name), c.readAgain ? 1u : 0u) << c.name;
    if (c.readAgain) continue;
    bool kept = false;
    for (const auto& s : *index.skippedFiles) {
      if (s.path == doc(c.name)) {
        kept = true;
        EXPECT_EQ(s.filename, c.name);  // the current display name
        EXPECT_EQ(s.reason, c.reason);
      }
    }
    EXPECT_TRUE(kept) << c.name;
  }
  // With no online-only reason given now, the cloud file is read and indexed normally.
  EXPECT_TRUE(entryNamed(index, "cloud.md"));  // present now, so indexed

  // A skip whose file has changed since is read again; a parse error of a file with content
  // always is.
  touch(doc("old.txt"), 10);
  build();
  auto again = reads_->take();
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()),
            (std::set<std::string>{"broken.docx", "old.txt"}));
}

TEST_F(IndexBuilderTest, SkipReasonsOfTheBuilder) {
  writeText(doc("blank.txt"), " \n\t\n");
  writeText(doc("bad.json"), "{not json");
  writeText(doc("bad.xlsx"), "plain bytes");
  writeText(doc("cloud.md"), "content");
  // The byte after "latin" is a lone byte that is not valid UTF-8, so the file's path cannot be
  // stored in the UTF-8 index.
  writeText(doc("latin\xE9.txt"), "A name an old system wrote.");
  {
    std::ofstream big(doc("big.csv"), std::ios::binary);
    // Seeking past the end and writing one byte makes a sparse file of 104857611 bytes, just over
    // 100 MiB. It costs almost nothing on disk. The reason shows the size in whole MB.
    big.seekp(100 * 1048576 + 10);
    big.put('x');
  }
  Options o = options();
  // The callback's text becomes the skip reason unchanged. Returning nullopt lets a file be read
  // normally.
  o.onlineOnlyReason = [this](const std::string& path) -> std::optional<std::string> {
    if (path == doc("cloud.md"))
      return std::string("online-only, not downloaded to this Mac (download it to include it)");
    return std::nullopt;
  };
  BaseIndex index = build(nullptr, o, false);
  std::map<std::string, std::string> reasons;
  for (const auto& s : *index.skippedFiles) reasons[s.filename] = s.reason;
  EXPECT_EQ(reasons["blank.txt"], "no extractable text");
  EXPECT_EQ(reasons["bad.json"], "could not be read (parse error)");
  EXPECT_EQ(reasons["bad.xlsx"], "could not be read (parse error)");
  EXPECT_EQ(reasons["cloud.md"],
            "online-only, not downloaded to this Mac (download it to include it)");
  EXPECT_EQ(reasons["big.csv"], "100 MB, over zelk's 100 MB limit");
  // Its path could not be written in the index and name the file again.
  EXPECT_EQ(reasons["latin\xE9.txt"], "its name is not valid UTF-8 (rename the file to index it)");
  EXPECT_TRUE(index.entries.empty());
  // notes.doc was never written. The unsupported type is decided from the name before any opening.
  EXPECT_EQ(IndexBuilder::buildEntry(doc("notes.doc"), "notes.doc").reason,
            "unsupported file type");
}

TEST_F(IndexBuilderTest, WhatIsNotARegularFileIsSkippedWithoutWaitingOrReading) {
  // Opening a FIFO for reading would block until a writer came. /dev/zero never ends. Both must be
  // refused from their file type alone.
  ASSERT_EQ(mkfifo(doc("pipe.csv").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", doc("zero.txt"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IndexBuilder::buildEntry(doc("pipe.csv"), "pipe.csv").reason, "not a regular file");
  EXPECT_EQ(IndexBuilder::buildEntry(doc("zero.txt"), "zero.txt").reason, "not a regular file");
  // The five-second bound shows that neither entry waited on an open or read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(IndexBuilderTest, ABaseWithoutDocumentsHasNoEntriesAndEmptyVectorFiles) {
  installModel();
  BaseIndex index = build();
  EXPECT_TRUE(index.entries.empty());
  // An empty base with a model still gets a version 2 index and zero-length vector files, so later
  // loads find the files they expect.
  EXPECT_EQ(fs::file_size(file(".vec")), 0u);
  EXPECT_EQ(fs::file_size(file(".place")), 0u);
  EXPECT_EQ(indexer_.load(kID)->version, 2);
}

TEST_F(IndexBuilderTest, CancellingDuringEmbeddingLeavesThePreviousIndexAndNoMarker) {
  installModel();
  // 150 sections give enough passages for more than one embedding batch.
  writeText(doc("long.md"), sections(150, 2));
  build();
  std::string json = slurp(file(".json")), vec = slurp(file(".vec")), place = slurp(file(".place"));
  // The touch forces the next build to read and embed long.md again.
  touch(doc("long.md"), 10);

  std::stop_source stop;
  Options o = options();
  o.stop = stop.get_token();
  int batches = 0;
  EXPECT_THROW(IndexBuilder(indexer_).index(
                   base_,
                   [&](int64_t, int64_t) {
                     // The progress callback runs after each batch. Requesting the stop from the
                     // first one and seeing exactly one call shows the stop is checked between
                     // batches.
                     ++batches;
                     stop.request_stop();
                   },
                   nullptr, o),
               CancellationError);
  EXPECT_EQ(batches, 1);
  // The cancelled run leaves the previous JSON and vector files untouched. It removes its marker
  // and its staged ".vec.new" file.
  EXPECT_EQ(slurp(file(".json")), json);
  EXPECT_EQ(slurp(file(".vec")), vec);
  EXPECT_EQ(slurp(file(".place")), place);
  EXPECT_FALSE(fs::exists(file(".indexing")));
  EXPECT_FALSE(fs::exists(file(".vec.new")));
}

// The ledger's index_run events, detail as stored.
std::vector<nlohmann::json> indexRunEvents(const std::string& path) {
  std::vector<nlohmann::json> out;
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can return a handle even when it fails, so it is closed before the empty
  // result is returned.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          db, "SELECT actor, detail FROM events WHERE kind = 'index_run' ORDER BY ts, rowid", -1,
          &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto detail =
          nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      // The actor column is merged into the detail under a parenthesised key, which the detail's
      // own keys do not use here.
      detail["(actor)"] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out.push_back(detail);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

TEST_F(IndexBuilderTest, EachRunIsRecordedInTheLedger) {
  installModel();
  writeText(doc("a.md"), sections(2, 1));
  // The first run succeeds, giving a started and a finished event.
  IndexBuilder(indexer_).index(base_, nullptr, nullptr, options());
  // A save that cannot stage its files fails the run and leaves a record of it.
  touch(doc("a.md"), 10);
  // A directory where the staged ".json.new" file must go makes the save fail. The touch ensures
  // the second run has something to save.
  fs::create_directories(file(".json.new"));
  EXPECT_THROW(IndexBuilder(indexer_).index(base_, nullptr, nullptr, options()), IndexSaveError);
  // Even a failed save removes the in-progress marker.
  EXPECT_FALSE(fs::exists(file(".indexing")));

  auto events = indexRunEvents(home_.dir().file("activity.sqlite"));
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> outcomes;
  for (const auto& e : events) {
    outcomes.push_back(e["outcome"]);
    EXPECT_EQ(e["base_id"], kID);
    EXPECT_EQ(e["base"], "Test base");
    EXPECT_EQ(e["(actor)"], "zelk");
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"started", "finished", "started", "failed"}));
  // A started event holds only outcome, base_id and base, plus the merged actor.
  EXPECT_EQ(events[0].size(), 4u);  // the three keys and the actor
  const auto& finished = events[1];
  for (const char* key :
       {"files", "passages_embedded", "passages_reused", "pauses", "paused_seconds", "seconds"}) {
    EXPECT_TRUE(finished.contains(key)) << key;
  }
  EXPECT_EQ(finished["files"], 1);
  EXPECT_EQ(finished["passages_reused"], 0);
  EXPECT_GT(finished["passages_embedded"].get<int>(), 0);
}

TEST_F(IndexBuilderTest, ARunStepsAsideWhileASearchRuns) {
  writeText(doc("a.md"), sections(1));
  Options o = options();
  auto busyCalls = std::make_shared<std::atomic<int>>(0);
  // The counter lives in a shared pointer because the builder keeps its own copy of the callback.
  // The first three checks report busy, the rest idle.
  o.searchBusy = [busyCalls] { return ++*busyCalls <= 3; };  // busy for the first checks
  o.pauseStepSeconds = 0.01;
  std::vector<bool> pausedCalls;
  IndexBuilder::RunStats run;
  IndexBuilder(indexer_).indexRun(
      base_, run, nullptr, [&](bool p) { pausedCalls.push_back(p); }, o);
  // Several busy checks in a row count as one pause. The paused callback hears true when the pause
  // starts and false when it ends.
  EXPECT_EQ(run.pauses, 1);
  EXPECT_GT(run.pausedFor, 0);
  EXPECT_EQ(pausedCalls, (std::vector<bool>{true, false}));

  // Cancelled while stepping aside: the run ends, and says it resumed.
  std::stop_source stop;
  o.stop = stop.get_token();
  // Search stays busy for good but requests the stop at its first check. The pause then ends by
  // cancellation.
  o.searchBusy = [&stop] {
    stop.request_stop();
    return true;
  };
  pausedCalls.clear();
  EXPECT_THROW(IndexBuilder(indexer_).indexRun(
                   base_, run, nullptr, [&](bool p) { pausedCalls.push_back(p); }, o),
               CancellationError);
  // Even when cancelled, the run still reports false after true, so a listener never stays in the
  // paused state.
  EXPECT_EQ(pausedCalls, (std::vector<bool>{true, false}));
}

TEST_F(IndexBuilderTest, AHungReaderCostsOnlyTheReadLimit) {
  writeText(doc("a.md"), sections(1, 1));
  writeText(doc("slow.md"), sections(1, 2));
  writeText(doc("z.md"), sections(1, 3));
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false, finished = false;
  };
  auto gate = std::make_shared<Gate>();
  Options o = options();
  // Each document read may take at most 0.2 seconds before the builder abandons it.
  o.readLimitSeconds = 0.2;
  // slow.md blocks until the gate opens, which happens only after the build has returned. Its read
  // therefore always exceeds the limit.
  o.read = [gate](const std::string& path, const std::string& name) {
    if (name == "slow.md") {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    Outcome out = IndexBuilder::buildEntry(path, name);
    if (name == "slow.md") {
      std::lock_guard<std::mutex> hold(gate->mutex);
      gate->finished = true;
      gate->cv.notify_all();
    }
    return out;
  };
  ::testing::internal::CaptureStderr();
  BaseIndex index = build(nullptr, o, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The builder notes the abandoned read on stderr with the limit given to one decimal.
  EXPECT_NE(err.find("zelk: skipped slow.md (parse exceeded 0.2s)\n"), std::string::npos) << err;
  // The two other documents are indexed. The hung one becomes the only skip.
  ASSERT_EQ(index.entries.size(), 2u);
  ASSERT_EQ(index.skippedFiles->size(), 1u);
  EXPECT_EQ(index.skippedFiles->at(0).reason, "parse timed out (>0.2s)");
  // The abandoned reading ends on its own; its result goes nowhere.
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->open = true;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&] { return gate->finished; });
}

TEST_F(IndexBuilderTest, TheIngestLogNamesEachFileRead) {
  writeText(doc("a.md"), sections(1, 1));
  Options o = options();
  o.ingestLog = true;
  ::testing::internal::CaptureStderr();
  build(nullptr, o, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each read is logged as a "[parse]" line followed directly by a "[done Ns]" line. A small file
  // takes under a second, hence "0.".
  EXPECT_NE(err.find("  [parse] a.md\n  [done 0."), std::string::npos) << err;
  EXPECT_NE(err.find("s] a.md\n"), std::string::npos) << err;
}

// A child that builds the base again and again, each time with a changed document, until it is
// killed. It uses only what it makes itself after the fork.
[[noreturn]] void buildForever(const std::string& indexes, const Base& base, const std::string& doc,
                               const std::string& bundle, const std::string& ledgerPath) {
  // The child makes its own indexer and ledger after the fork. Its ledger is a separate file from
  // the parent's.
  BaseIndexer indexer(indexes);
  ActivityLedger ledger(ledgerPath);
  Options o;
  o.ledger = &ledger;
  o.bundle = bundle;
  o.searchBusy = [] { return false; };
  o.ingestLog = false;
  for (int round = 0;; ++round) {
    // Each round rewrites the document with a new seed, so every build has a passage to embed and
    // files to save.
    writeText(doc, sections(40, round));
    try {
      IndexBuilder(indexer).index(base, nullptr, nullptr, o);
    } catch (...) {
      // Any failed build exits with status 3 rather than being killed. The parent's WIFSIGNALED
      // check then reports it. _exit also keeps the child out of the test framework's own
      // shutdown.
      _exit(3);
    }
  }
}

TEST_F(IndexBuilderTest, ABuildKilledAtAnyMomentLeavesAnIndexThatLoadsWholeOrIsIgnored) {
  installModel();
  writeText(doc("fixed.md"), sections(30, 100));
  // A fixed seed makes the kill times repeatable across runs.
  std::mt19937 rng(11);
  int whole = 0;
  bool lastWhole = false;  // whether the files the last kill left load whole with vectors
  for (int round = 0; round < 10; ++round) {
    lastWhole = false;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      buildForever(home_.dir().file("indexes"), base_, doc("changing.md"),
                   home_.dir().file("no-bundle"), home_.dir().file("child.sqlite"));
    }
    // The kill comes between 100 and 999 ms after the fork, at a different point of the build loop
    // each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    BaseIndexer reader(home_.dir().file("indexes"));
    // The killed build's marker names a process that is gone.
    EXPECT_FALSE(reader.indexingStatus(kID).has_value());
    auto index = reader.load(kID);
    // An index that does not load, or vectors refused as another build's, count as ignored, not
    // broken.
    if (!index) continue;  // killed before the first save
    auto flat = reader.cachedFlatVectors(kID, index);
    if (!flat) continue;  // the vectors of another build: refused, as they must be
    ++whole;
    lastWhole = true;
    // Vectors that are accepted hold exactly 64 floats per passage of the loaded index.
    EXPECT_EQ(flat->size(), index->totalChunks() * 64);
  }
  // At least one of the ten kills must leave files that load whole.
  EXPECT_GT(whole, 0);
  // A build after all that succeeds, and reuses the untouched document when the last kill left
  // files that load whole (vectors refused as another build's are embedded again).
  IndexBuilder::RunStats run;
  BaseIndex index = build(&run);
  if (lastWhole) {
    // Only when the last kill left whole files can fixed.md's passages be reused. Otherwise they
    // may all be embedded again.
    EXPECT_GE(run.reused, int64_t(entryNamed(index, "fixed.md")->chunks.size()));
  }
  EXPECT_TRUE(indexer_.cachedFlatVectors(kID));
}

// What a stopped or killed run read is saved as it goes: the next run reads only the rest, and
// the finished index replaces what was saved.
TEST_F(IndexBuilderTest, AStoppedOrKilledBuildResumesWhereItStopped) {
  for (int i = 0; i < 20; ++i) {
    writeText(doc("note" + std::to_string(100 + i) + ".md"),
              "# Note " + std::to_string(i) + "\n\nThe amount paid was " + std::to_string(40 + i) +
                  ".00 on the invoice.\n");
  }
  // A run in progress saves its finished documents to this partial file.
  const std::string saved = indexer_.fileURL(kID, ".partial.json");

  // Stopped after eight documents.
  std::stop_source stop;
  Options stopping = options();
  auto readOne = stopping.read;
  // The count is atomic because the builder may call read from several threads. The stop is
  // requested during the eighth read.
  std::atomic<int> count{0};
  stopping.read = [&](const std::string& path, const std::string& name) {
    if (++count == 8) stop.request_stop();
    return readOne(path, name);
  };
  stopping.stop = stop.get_token();
  EXPECT_THROW(build(nullptr, stopping, false), CancellationError);
  EXPECT_TRUE(fs::exists(saved));
  // The partial file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  reads_->take();
  BaseIndex first = build();
  EXPECT_EQ(first.entries.size(), 20u);
  // The seven read before the stop are not read again; the eighth, stopped while it was read,
  // is read again unless its reading ended before the stop was seen.
  const size_t readAgain = reads_->take().size();
  // Of 20 documents, 7 were saved before the stop. The eighth may or may not have been saved, so
  // 12 or 13 are read.
  EXPECT_GE(readAgain, 12u);
  EXPECT_LE(readAgain, 13u);
  // A finished build removes the partial file.
  EXPECT_FALSE(fs::exists(saved));

  // Killed at some point of a slow build, saving after every document.
  for (int i = 0; i < 20; ++i) {
    // Every document changes, so nothing from the first part can be reused.
    writeText(doc("note" + std::to_string(100 + i) + ".md"), "# Changed " + std::to_string(i));
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    BaseIndexer indexer(home_.dir().file("indexes"));
    ActivityLedger ledger(home_.dir().file("child.sqlite"));
    Options o;
    o.ledger = &ledger;
    o.bundle = home_.dir().file("no-bundle");
    o.searchBusy = [] { return false; };
    o.ingestLog = false;
    // A checkpoint interval of zero saves the partial file after every document.
    o.checkpointSeconds = 0;
    o.read = [&](const std::string& path, const std::string& name) {
      auto outcome = IndexBuilder::buildEntry(path, name);
      // One byte is written to the pipe per finished read. The 100 ms sleep then gives the kill
      // time to land between documents.
      [[maybe_unused]] ssize_t n = write(ready[1], "r", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return outcome;
    };
    try {
      IndexBuilder(indexer).index(base_, nullptr, nullptr, o);
    } catch (...) {
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  // The parent waits for ten signalled reads. It stops early if the pipe closes because the child
  // has ended.
  for (int got = 0; got < 10 && read(ready[0], &c, 1) == 1;) ++got;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  BaseIndex resumed = build();
  EXPECT_EQ(resumed.entries.size(), 20u);
  // Ten reads were signalled before the kill. The bound of 11 allows the last of them to go
  // unsaved.
  EXPECT_LE(reads_->take().size(), 11u) << "what the killed build read and saved is not read again";
  // Every entry's first section starts with "# Changed". No content saved before the change
  // survives the resume.
  for (const auto& e : resumed.entries) EXPECT_EQ(e.sections.at(0).rfind("# Changed", 0), 0u);
}

TEST(IndexReaders, JSONIsFlattenedIntoOneLinePerValue) {
  struct Case {
    std::string json, text;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"b":[1,"x"]}})", "[a]\na.b[0]: 1\na.b[1]: x"},
      {R"({"z":1,"a":true,"m":false,"n":null})", "a: 1\nm: 0\nz: 1"},
      {R"([{"k":"  padded  "},{"k":" "}, 2.5])", "[[0]]\n[0].k: padded\n[[1]]\n[2]: 2.5"},
      {R"("top")", ": top"},
      {"42", ": 42"},
      {R"({"a":{"b":{"c":-0.5}}})", "[a]\n[a.b]\na.b.c: -0.5"},
      {"{\"a\":1}\nTrailing note", "a: 1\nTrailing note"},
  };
  // Keys come out sorted. false is written as 0 and null is dropped. Strings are trimmed, and a
  // blank one is dropped while its element heading stays. A bare scalar gets an empty path. Text
  // after the JSON is kept as its own line.
  for (const Case& c : cases) EXPECT_EQ(IndexReaders::jsonText(c.json), c.text) << c.json;
  for (const char* bad : {"{not json", "", "[1,2", "\xFF\xFE{}"}) {
    EXPECT_THROW(IndexReaders::jsonText(bad), DocumentParser::ParseError) << bad;
  }
  // A long key over many elements cannot multiply the file without bound.
  std::string key(100000, 'k');
  std::string json = "{\"" + key + "\":[";
  for (int i = 0; i < 2000; ++i) json += i ? ",1" : "1";
  json += "]}";
  EXPECT_THROW(IndexReaders::jsonText(json), DocumentParser::ParseError);
}

TEST(IndexReaders, HTMLKeepsTheTextOfTheMarkup) {
  testing::TempDir dir;
  struct Case {
    std::string html, text;
  };
  // The index reads a page exactly as the tools do: block elements part lines, table rows stay
  // whole, entities are decoded once.
  const std::vector<Case> cases = {
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"a<SCRIPT type=x>var y;</script>b<style>p{}</style>c", "abc"},
      {"x<br>y<hr >z<hr/>", "x\ny\nz"},
      {"<blockquote>q</blockquote><span>s</span>", "q\ns"},
      {"&AMP;lt; &lt;b&gt;", "&lt; <b>"},
      {"<table><tr><td class=\"c\">Rent</td><td>$7,000</td><td>$7,000</td></tr></table>",
       "Rent\t$7,000\t$7,000"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("page.html");
    writeText(path, c.html);
    EXPECT_EQ(IndexReaders::html(path), c.text) << c.html;
  }
  // Latin-1 bytes are read as such.
  writeText(dir.file("latin.html"), "caf\xE9");
  // The lone byte is taken as Latin-1 and returned as UTF-8.
  EXPECT_EQ(IndexReaders::html(dir.file("latin.html")), "caf\u00E9");
  // Many unclosed tags are read in one pass.
  std::string unclosed;
  // 200000 repeats of an unclosed tag, 2.2 million characters, must be handled in one pass.
  for (int i = 0; i < 200000; ++i) unclosed += "<p <script ";
  writeText(dir.file("unclosed.html"), unclosed);
  // (One tag that never closes: no text, as in a browser.)
  EXPECT_EQ(IndexReaders::html(dir.file("unclosed.html")), "");
  try {
    IndexReaders::html(dir.file("missing.html"));
    ADD_FAILURE() << "no error";
  } catch (const DocumentParser::ParseError& e) {
    // A missing file raises a ParseError with this exact message.
    EXPECT_EQ(std::string(e.what()), "Could not read file: Could not read HTML");
  }
}

// ---- File modes through the program ------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Only the permission and special bits are kept. A failed stat returns 07777, which no expected
  // mode equals.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(IndexFileModes, IndexAllWritesEveryIndexFileForTheUserAlone) {
  testing::IsolatedHome home;
  std::string docs = home.dir().file("docs"), support = home.supportDir();
  fs::create_directories(docs);
  // Two documents written through temporary streams, each closed at the end of its statement.
  std::ofstream(docs + "/a.md") << "# Notes\n\nThe quick brown fox sat on the mat.\n";
  std::ofstream(docs + "/b.txt") << "The lazy dog read the report.\n";
  // The folders exist already, private, as the desktop app makes them; an index file of an older
  // version is open to everyone.
  std::string models = platform::modelsDir();
  for (const std::string& folder :
       {home.dir().file("data"), support, support + "/indexes", models}) {
    fs::create_directories(folder);
    // The folders are made private beforehand. Any open mode found later must then come from the
    // program.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  std::string oldSummary = support + "/indexes/" + kID + ".summary.json";
  std::ofstream(oldSummary)
      << R"({"indexedAt":"2025-01-01T00:00:00Z","files":[],"skippedReasons":[]})";
  // An existing summary open to all must be narrowed to the user by the run.
  ASSERT_EQ(::chmod(oldSummary.c_str(), 0644), 0);
  // The base list names the docs folder. The run is expected to index these documents.
  std::ofstream(support + "/bases.json") << R"([{"id":")" + kID + R"(","name":"Docs","paths":[")" +
                                                docs + R"("],"createdAt":"2026-01-01T00:00:00Z"}])";
  ASSERT_TRUE(
      testing::writeRandomBert(testing::makeRandomBert(testing::RandomBertSpec{.vocab = 40}),
                               models + "/model.safetensors"));
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (const char* w : {"the", "quick", "brown", "fox", "sat", "on", "mat", "lazy", "dog", "read",
                        "report", "notes", "."}) {
    vocab += std::string(w) + "\n";
  }
  ASSERT_TRUE(testing::writeFile(models + "/vocab.txt", vocab));

  auto run =
      testing::runBounded({ZELK_BINARY, "--index-all"}, "",
                          {.wallSeconds = 240, .addressSpaceBytes = rlim_t(4) << 30, .umask = 0});
  ASSERT_FALSE(run.timedOut) << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  // The program's output starts with the base's name and its file count.
  ASSERT_EQ(run.out.rfind("Docs: 2 files, ", 0), 0u) << run.out << run.err;

  std::set<std::string> indexFiles;
  for (const auto& entry : fs::directory_iterator(support + "/indexes")) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      EXPECT_EQ(modeOf(entry.path().string()), 0700u) << name;
      continue;
    }
    indexFiles.insert(name);
    // Every index file is 0600 and every folder 0700.
    EXPECT_EQ(modeOf(entry.path().string()), 0600u) << name;
  }
  // Exactly these four files are left; no staging or marker files remain.
  EXPECT_EQ(indexFiles, (std::set<std::string>{kID + ".json", kID + ".vec", kID + ".place",
                                               kID + ".summary.json"}));
  EXPECT_EQ(modeOf(support + "/indexes"), 0700u);
  EXPECT_EQ(modeOf(support + "/activity.sqlite"), 0600u);  // the index run is recorded
  // No line prefixed "zelk: " appears on stderr, so the run logged no skip or warning.
  EXPECT_EQ(run.err.find("zelk: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zelk
