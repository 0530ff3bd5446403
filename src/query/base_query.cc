/*
 * Answers a question against one base's index. query ranks by embedding similarity when the index
 * has vectors and the question has a vector of their dimension; otherwise it hands over to
 * keywordPath. Both paths may pass the result to applyFloor, where a judge model can hold every
 * hit back. What follows from an index (its passage list, term lists, term counts, place vectors
 * and version groups) is kept in the indexer's cache record for the base, tied to that index
 * object. placeVectors embeds small batches of named-folder texts at once and large ones on a
 * detached thread sharing state_. queryEphemeralOnDemand works on passages given by the caller and
 * embeds only a BM25 shortlist.
 */
#include "query/base_query.h"

#include <unicode/brkiter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "embedding/embedder.h"
#include "floor/floor_judge.h"
#include "index/index_checksum.h"
#include "platform/paths.h"

namespace zelk {

// The passages of a whole index in order, with the entry of each. Their texts are views into
// the index, which this keeps alive.
struct BaseQuery::AllPassages {
  // Kept so that the passages' text views stay valid as long as this list lives, even after the
  // indexer loads another index.
  std::shared_ptr<const BaseIndex> index;
  std::vector<SmartSelect::Passage> passages;
  // passageEntry[p] is the position in index->entries of the document of passages[p].
  std::vector<uint32_t> passageEntry;
};

namespace {

using SmartSelect::PassageTerms;
using SmartSelect::TermCounts;
using SmartSelect::TermLists;

// What the query side keeps with a base's cache record.
struct QueryData : BaseIndexer::Derived {
  // Each slot starts empty and is filled on first use by the cached functions below.
  std::shared_ptr<const BaseQuery::AllPassages> allPassages;
  std::shared_ptr<const TermLists> chunkTokens;
  std::shared_ptr<const TermCounts> termCounts;
  std::shared_ptr<const BaseQuery::Places> places;
  std::shared_ptr<const BaseQuery::Versions> versions;
};

// The base's query data when its record still holds this index (creating it); else nullptr.
// Call under the cache lock only (inside withCached).
QueryData* dataFor(BaseIndexer::Cached* c, const std::shared_ptr<const BaseIndex>& index) {
  // Pointer comparison: a caller holding an index the record no longer holds neither reads nor
  // stores data.
  if (!c || c->index != index) return nullptr;
  auto* data = dynamic_cast<QueryData*>(c->derived.get());
  // An empty derived slot, or one of another type, gets a fresh QueryData.
  if (!data) {
    c->derived = std::make_shared<QueryData>();
    data = static_cast<QueryData*>(c->derived.get());
  }
  return data;
}

// The derived value in one slot of the base's query data for this index: the one kept there, or
// a new one from build() (run outside the cache lock), kept for the next question.
template <typename T, typename Build>
std::shared_ptr<const T> cachedSlot(BaseIndexer& indexer, const std::string& baseID,
                                    const std::shared_ptr<const BaseIndex>& index,
                                    std::shared_ptr<const T> QueryData::*slot, Build&& build) {
  std::shared_ptr<const T> cached;
  indexer.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) cached = d->*slot;
  });
  // The lock is released while build runs, so two callers may both build, and the later store
  // replaces the earlier. When the record has moved on to another index, the value built is
  // returned but not kept.
  if (cached) return cached;
  std::shared_ptr<const T> built = build();
  indexer.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) d->*slot = built;
  });
  return built;
}

// The passages of the entries in scope (every entry without one), in index order, with each
// one's entry and, when asked, its position among all the index's passages.
void listPassages(const BaseIndex& index, const std::set<std::string>* scope,
                  std::vector<SmartSelect::Passage>& passages, std::vector<uint32_t>& entryOf,
                  std::vector<uint32_t>* globalOf) {
  // g counts every passage of the index, in scope or not, so globalOf holds positions in the
  // base's flat vector array.
  size_t g = 0;
  for (size_t e = 0; e < index.entries.size(); ++e) {
    const auto& entry = index.entries[e];
    const size_t count = entry.chunks.size();
    if (scope && !scope->count(entry.filename)) {
      g += count;
      continue;
    }
    for (size_t k = 0; k < count; ++k, ++g) {
      // Chunk numbers are 1-based: the third of five chunks gets 3 and 5.
      passages.push_back({entry.chunks[k], entry.filename, {}, uint32_t(k + 1), uint32_t(count)});
      entryOf.push_back(uint32_t(e));
      if (globalOf) globalOf->push_back(uint32_t(g));
    }
  }
}

const std::set<std::string, std::less<>>& folderStopwords() {
  static const std::set<std::string, std::less<>> words{"the", "an", "and", "of"};
  return words;
}

std::vector<std::string> withoutFolderStopwords(std::vector<std::string> terms) {
  terms.erase(std::remove_if(terms.begin(), terms.end(),
                             [](const std::string& t) { return folderStopwords().count(t) > 0; }),
              terms.end());
  return terms;
}

// Only a whole-string parse counts: 2023 does, while v2, the empty string and a digit string
// beyond int64's range do not.
bool readsAsInt64(const std::string& term) {
  int64_t value;
  auto r = std::from_chars(term.data(), term.data() + term.size(), value);
  return r.ec == std::errc() && r.ptr == term.data() + term.size();
}

int64_t floorTopK() {
  static const int64_t k = [] {
    // Read once per process. Example: 5 gives 5; 5x or an empty value gives 3; 0 and -2 give 1.
    const char* text = platform::env("ZELK_FLOOR_TOPK");
    int64_t value = 3;
    if (text && *text) {
      auto r = std::from_chars(text, text + std::strlen(text), value);
      if (r.ec != std::errc() || *r.ptr != '\0') value = 3;
    }
    return std::max<int64_t>(value, 1);
  }();
  return k;
}

// a/report.v2.pdf gives report.v2; .env stays .env, since a leading dot is not taken as an
// extension.
std::string nameWithoutExtension(const std::string& path) {
  std::string last = platform::lastPathComponent(path);
  size_t dot = last.rfind('.');
  return dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
}

// The question's vector from the installed model; nullopt when there is none or it fails.
std::optional<std::vector<float>> embedQuestion(const std::string& query) {
  // With no model installed the result is nullopt, and query falls back to keywords.
  std::shared_ptr<Embedder> embedder = Embedder::makeSharedIfInstalled();
  if (!embedder) return std::nullopt;
  try {
    return embedder->embed(Embedder::kQuestionPrefix + query);
  } catch (const std::exception& e) {
    std::cerr << "zelk query: question embedding failed, searching by keywords: " << e.what()
              << std::endl;
    return std::nullopt;
  }
}

// The term lists of passages gathered for one question (a scope's, or a base's without its cached
// lists), each led by its document's place terms when places count.
std::shared_ptr<const TermLists> passageTermLists(const std::vector<SmartSelect::Passage>& passages,
                                                  bool placeTerms) {
  TermLists::Builder builder;
  for (const auto& p : passages) {
    // The document's place terms lead every passage's list, ahead of its own text.
    if (placeTerms) builder.addKeywordText(SmartSelect::place(p.filename));
    builder.addKeywordText(p.text);
    builder.endPassage();
  }
  return std::make_shared<const TermLists>(builder.finish());
}

}  // namespace

BaseQuery& BaseQuery::shared() {
  static BaseQuery* instance = new BaseQuery(BaseIndexer::shared());  // lives with the process
  return *instance;
}

BaseQuery::BaseQuery(BaseIndexer& indexer) : indexer_(indexer) {}

std::shared_ptr<const TermLists> BaseQuery::cachedChunkTokens(
    const std::string& baseID, const std::shared_ptr<const BaseIndex>& index) {
  std::shared_ptr<const TermLists> cached;
  indexer_.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) cached = d->chunkTokens;
  });
  // Unlike cachedSlot, this accepts a kept list only when it has one list per chunk of this index.
  if (cached && cached->size() == index->totalChunks()) return cached;
  const bool places = SmartSelect::placeWeight() > 0;
  // A position in the passages' global order: an entry and one of its chunks.
  struct Span {
    size_t entry, chunk;
  };
  // The total chunk text, used to reserve the builder and to find the halfway point.
  size_t textBytes = 0;
  for (const auto& e : index->entries) {
    for (const auto& chunk : e.chunks) textBytes += chunk.size();
  }
  // Builds the lists from chunk from up to, but not including, chunk to. end = {entries.size(), 0}
  // reaches past the last entry, so {0, 0} to end covers the whole base.
  auto build = [&](Span from, Span to, size_t bytes) {
    TermLists::Builder builder;
    builder.reserve(bytes);
    for (size_t e = from.entry; e < index->entries.size() && e <= to.entry; ++e) {
      const auto& entry = index->entries[e];
      std::string place = places ? SmartSelect::place(entry.filename) : std::string();
      size_t first = e == from.entry ? from.chunk : 0;
      size_t last = e == to.entry ? to.chunk : entry.chunks.size();
      for (size_t k = first; k < last; ++k) {
        if (places) builder.addKeywordText(place);
        builder.addKeywordText(entry.chunks[k]);
        builder.endPassage();
      }
    }
    return builder;
  };
  const Span end{index->entries.size(), 0};
  TermLists::Builder builder;
  // Two threads for a large base: the second half is built apart and appended, which gives the
  // same lists as one pass.
  if (textBytes >= kParallelTermBytes && std::thread::hardware_concurrency() >= 2) {
    // middle is the first chunk at which the bytes before it reach half of textBytes. Example:
    // four 10-byte chunks give textBytes 40; seen runs 0, 10, 20, so middle is chunk 2 with seen
    // 20. When only a large last chunk would cross the half (sizes 1 and 100), middle stays end
    // and the second thread builds nothing.
    Span middle = end;
    size_t seen = 0;
    // The outer condition ends the search once middle is set, since the break leaves only the
    // inner loop.
    for (size_t e = 0; e < index->entries.size() && middle.entry == end.entry; ++e) {
      const auto& chunks = index->entries[e].chunks;
      for (size_t k = 0; k < chunks.size(); ++k) {
        if (seen >= textBytes / 2) {
          middle = {e, k};
          break;
        }
        seen += chunks[k].size();
      }
    }
    TermLists::Builder later;
    std::exception_ptr failure;
    std::optional<std::thread> worker;
    try {
      worker.emplace([&] {
        try {
          // A failure on the worker is captured and rethrown on this thread after the join.
          later = build(middle, end, textBytes - seen);
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: one pass below.
    }
    if (worker) {
      try {
        builder = build({0, 0}, middle, seen);
      } catch (...) {
        // Joined before rethrowing, because destroying a std::thread that is still joinable ends
        // the program.
        worker->join();
        throw;
      }
      worker->join();
      if (failure) std::rethrow_exception(failure);
      builder.append(std::move(later));
    } else {
      builder = build({0, 0}, end, textBytes);
    }
  } else {
    builder = build({0, 0}, end, textBytes);
  }
  auto built = std::make_shared<const TermLists>(builder.finish());
  indexer_.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) d->chunkTokens = built;
  });
  return built;
}

std::shared_ptr<const TermCounts> BaseQuery::cachedTermCounts(
    const std::string& baseID, const std::shared_ptr<const BaseIndex>& index,
    const std::shared_ptr<const TermLists>& chunkTokens) {
  std::shared_ptr<const TermCounts> cached;
  indexer_.withCached(baseID, [&](BaseIndexer::Cached* c) {
    QueryData* d = dataFor(c, index);
    // Counts are reused only when the kept term lists have as many passages as the lists given,
    // which are the lists they would be counted from.
    if (d && d->termCounts && d->chunkTokens && d->chunkTokens->size() == chunkTokens->size()) {
      cached = d->termCounts;
    }
  });
  if (cached) return cached;
  auto built = std::make_shared<const TermCounts>(SmartSelect::termCounts(*chunkTokens));
  indexer_.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) d->termCounts = built;
  });
  return built;
}

std::shared_ptr<const BaseQuery::Places> BaseQuery::cachedPlaces(
    const std::string& baseID, const std::shared_ptr<const BaseIndex>& index,
    const std::vector<float>& flat, size_t dim) {
  // Returns nullptr for an index whose places were written in another version or not at all; query
  // then tries named folders instead.
  if (!index->placesVersion || *index->placesVersion != BaseIndex::kPlacesVersion) return nullptr;
  std::string path = indexer_.fileURL(baseID, ".place");
  // The .place file's stamp decides whether the kept vectors are still those on disk; a rewritten
  // file is read again.
  std::optional<FileStamp> stamp = fileStamp(path);
  std::shared_ptr<const Places> cached;
  indexer_.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) cached = d->places;
  });
  if (cached && cached->modified == stamp) return cached;
  auto read = VectorStore::read(path);
  if (!read) return nullptr;
  const size_t entries = index->entries.size();
  // There must be one place vector per document and one passage vector per chunk, both of
  // dimension dim; anything else, or a checksum that differs from the one the index recorded,
  // gives nullptr.
  if (read->floats.size() != dim * entries || flat.size() != dim * index->totalChunks()) {
    return nullptr;
  }
  if (index->placesChecksum && *index->placesChecksum != read->checksum) return nullptr;
  auto places = std::make_shared<Places>();
  places->flat = std::move(read->floats);
  places->modified = read->stamp;
  places->passageDot.reserve(index->totalChunks());
  // passageDot[g] is the dot product of passage g's vector with its own document's place vector,
  // computed once per load instead of once per question.
  size_t g = 0;
  for (size_t e = 0; e < entries; ++e) {
    const float* place = places->flat.data() + e * dim;
    for (size_t k = 0; k < index->entries[e].chunks.size(); ++k, ++g) {
      places->passageDot.push_back(SmartSelect::dot(place, flat.data() + g * dim, dim));
    }
  }
  std::shared_ptr<const Places> result = places;
  indexer_.withCached(baseID, [&](BaseIndexer::Cached* c) {
    if (QueryData* d = dataFor(c, index)) d->places = result;
  });
  return result;
}

std::vector<std::string> BaseQuery::namedFolders(const std::string& query,
                                                 const std::vector<std::string>& filenames,
                                                 const std::vector<uint32_t>& chunkEntry,
                                                 const PassageTerms& chunkTokens) {
  // Stop words are removed from both the question and the folder names before the run comparison
  // below.
  std::vector<std::string> question = withoutFolderStopwords(SmartSelect::tokenize(query));
  if (question.empty()) return {};
  std::map<std::string, std::set<size_t>> folders;
  for (size_t i = 0; i < filenames.size(); ++i) {
    std::string folder = filenames[i];
    // Every ancestor of each file becomes a folder: a/b/c.txt adds entry i to a/b and to a.
    while (true) {
      size_t slash = folder.rfind('/');
      if (slash == std::string::npos) break;
      folder.resize(slash);
      if (folder.empty()) break;
      folders[folder].insert(i);
    }
  }
  std::vector<std::string> named;
  for (const auto& [folder, members] : folders) {
    // Folders holding more than half the documents are skipped: of 10 files, a folder of 5 stays
    // and one of 6 is dropped.
    if (filenames.size() < 2 * members.size()) continue;
    std::vector<std::string> nameTerms =
        withoutFolderStopwords(SmartSelect::tokenize(platform::lastPathComponent(folder)));
    std::set<std::string> content;
    for (const auto& t : nameTerms) {
      if (!readsAsInt64(t)) content.insert(t);
    }
    // Numeric name terms still take part in the run test but never count as content, so a folder
    // named only by numbers is skipped.
    if (content.empty()) continue;
    bool run = false;
    // The folder's whole name, as consecutive terms, must occur in the question.
    for (size_t start = 0; !run && start + nameTerms.size() <= question.size(); ++start) {
      run = std::equal(nameTerms.begin(), nameTerms.end(), question.begin() + long(start));
    }
    if (!run) continue;
    double best = 0;
    for (const auto& t : content) {
      std::set<size_t> holding;
      // The passages' lists hold keyword terms: look the word up in that form. A stop word is
      // in nearly every passage, so it never shows that a folder is meant.
      std::vector<std::string> keyword = SmartSelect::keywordTerms(t);
      if (keyword.size() != 1) continue;
      if (chunkTokens.lists) {
        if (auto id = chunkTokens.lists->find(keyword.front())) {
          for (const auto& post : chunkTokens.lists->postings(*id)) {
            if (post.passage < chunkEntry.size()) holding.insert(chunkEntry[post.passage]);
          }
        }
      }
      // share is the fraction of the documents containing the term that lie in the folder; a term
      // found in no passage gives 1. Example: a term in 4 documents, 2 of them in the folder,
      // gives 0.5, enough to name the folder.
      double share = 1;
      if (!holding.empty()) {
        size_t inside = 0;
        for (size_t e : holding) inside += members.count(e);
        share = double(inside) / double(holding.size());
      }
      best = std::max(best, share);
    }
    if (best >= 0.5) named.push_back(folder);
  }
  std::sort(named.begin(), named.end());
  return named;
}

std::shared_ptr<const BaseQuery::Versions> BaseQuery::cachedVersions(
    const std::string& baseID, const std::shared_ptr<const BaseIndex>& index) {
  return cachedSlot(indexer_, baseID, index, &QueryData::versions,
                    [&] { return std::make_shared<const Versions>(Versions::of(*index)); });
}

// paths follow entry order, so each group member's index leads back to its path and file name.
BaseQuery::Versions BaseQuery::Versions::of(const BaseIndex& index) {
  Versions v;
  for (const auto& e : index.entries) {
    v.paths.push_back(e.filePath);
    v.nameOfPath.emplace(e.filePath, e.filename);
  }
  v.analysis = VersionGroups::analyze(v.paths);
  for (const auto& group : v.analysis.groups) {
    for (const auto& member : group) {
      const std::string& path = v.paths[member.index];
      std::vector<std::string> own = SmartSelect::tokenize(nameWithoutExtension(path));
      std::vector<std::string> stemWords = SmartSelect::tokenize(member.stem.stem);
      std::set<std::string> stemSet(stemWords.begin(), stemWords.end());
      // ownWords[path] holds the words of the file name without its extension that the group's
      // stem lacks: the words a question would use to name that one version.
      std::set<std::string>& words = v.ownWords[path];
      for (auto& w : own) {
        if (!stemSet.count(w)) words.insert(std::move(w));
      }
    }
  }
  return v;
}

std::set<std::string> BaseQuery::supersededFiles(const BaseIndex& index, const std::string& query,
                                                 const Versions* versions) {
  // Returns the file names, not paths, of confidently superseded versions; it is empty when
  // versionsLast is off or there are no version groups.
  std::set<std::string> out;
  if (!RankingSettings::current().versionsLast) return out;
  std::optional<Versions> own;
  // Built here when the caller passes none, at the cost of analysing every path again.
  if (!versions) versions = &own.emplace(Versions::of(index));
  if (versions->analysis.groups.empty()) return out;
  std::vector<std::string> words = SmartSelect::tokenize(query);
  std::unordered_set<std::string> question(words.begin(), words.end());
  for (const auto& pair : VersionGroups::superseded(versions->analysis, versions->paths)) {
    if (!pair.confident) continue;
    // A question that names the old version keeps it in the running.
    bool named = false;
    auto it = versions->ownWords.find(pair.old);
    if (it != versions->ownWords.end()) {
      for (const auto& w : it->second) named = named || question.count(w) > 0;
    }
    if (named) continue;
    auto name = versions->nameOfPath.find(pair.old);
    if (name != versions->nameOfPath.end()) out.insert(name->second);
  }
  return out;
}

bool BaseQuery::namedPlacesPending() {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->namedPlacesPending;
}

std::optional<std::map<std::string, std::vector<float>>> BaseQuery::placeVectors(
    const std::vector<std::string>& texts) {
  // Known vectors are read under the lock; missing texts are listed once each, however often they
  // repeat.
  std::map<std::string, std::vector<float>> known;
  std::vector<std::string> missing;
  bool pending;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::set<std::string> listed;
    for (const auto& t : texts) {
      auto it = state_->namedPlaceVectors.find(t);
      if (it != state_->namedPlaceVectors.end()) {
        known.emplace(t, it->second);
      } else if (listed.insert(t).second) {
        missing.push_back(t);
      }
    }
    pending = state_->namedPlacesPending;
  }
  // When every text is known, no model is needed.
  if (missing.empty()) return known;
  std::shared_ptr<Embedder> embedder = Embedder::makeSharedIfInstalled();
  if (!embedder) return std::nullopt;
  // Small batches are embedded on this thread and stored; a failure or a count mismatch returns
  // nullopt without storing anything.
  if (missing.size() <= kPlaceEmbedNow) {
    std::vector<std::vector<float>> vectors;
    try {
      vectors = embedder->embed(missing, 64, [] { return false; });
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (vectors.size() != missing.size()) return std::nullopt;
    std::lock_guard<std::mutex> hold(state_->lock);
    for (size_t i = 0; i < missing.size(); ++i) {
      state_->namedPlaceVectors[missing[i]] = vectors[i];
      known.emplace(missing[i], std::move(vectors[i]));
    }
    return known;
  }
  // Larger batches go to one background thread, and this call returns nullopt; a later call finds
  // the vectors once the thread has stored them.
  if (pending) return std::nullopt;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Checked again under the lock, since another caller may have started a thread after pending
    // was read; only one runs at a time.
    if (state_->namedPlacesPending) return std::nullopt;
    state_->namedPlacesPending = true;
  }
  // The thread holds state_ weakly, so its results are dropped when the state is gone. pending is
  // cleared even after a failure, so a later call can try again.
  std::weak_ptr<State> weak = state_;
  std::thread([weak, embedder, missing = std::move(missing)] {
    std::vector<std::vector<float>> vectors;
    bool ok = false;
    try {
      vectors = embedder->embed(missing, 64, [] { return false; });
      ok = vectors.size() == missing.size();
    } catch (const std::exception&) {
    }
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> hold(state->lock);
    if (ok) {
      for (size_t i = 0; i < missing.size(); ++i) {
        state->namedPlaceVectors[missing[i]] = std::move(vectors[i]);
      }
    }
    state->namedPlacesPending = false;
  }).detach();
  return std::nullopt;
}

CrossDocResult BaseQuery::applyFloor(CrossDocResult result, const std::string& query) {
  std::shared_ptr<FloorJudge> judge = FloorJudgeProvider::shared().judge();
  // Without a judge, or with no hits, the result passes unchanged.
  if (!judge || result.hits.empty()) return result;
  // Example with k = 3: of hits A (a follow-on), B, C, D and E, only B, C and D are judged;
  // follow-on hits are neither judged nor counted.
  const int64_t k = floorTopK();
  std::optional<std::string> unclear;
  int64_t judged = 0;
  for (const CrossDocHit& hit : result.hits) {
    if (hit.follows) continue;
    if (judged++ >= k) break;
    std::string passage = hit.excerpt;
    // The first 1500 characters; the judge is a small model with a short context.
    if (SmartSelect::characters(passage) > 1500) {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(passage);
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> it(
          icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_SUCCESS(status) && it) {
        it->setText(u);
        // end moves one character boundary at a time; after 1500 steps it is the UTF-16 offset
        // that ends the 1500th character. A text with fewer boundaries reaches DONE and is sent
        // whole.
        int32_t end = it->first();
        for (int i = 0; i < 1500 && end != icu::BreakIterator::DONE; ++i) end = it->next();
        if (end != icu::BreakIterator::DONE) {
          passage.clear();
          icu::UnicodeString(u, 0, end).toUTF8String(passage);
        }
      }
    }
    FloorVerdict verdict = judge->judge(query, passage);
    // The first passage judged to answer makes the match high and ends the judging.
    if (verdict == FloorVerdict::answers) {
      result.matchQuality = MatchQuality::high;
      return result;
    }
    if (verdict == FloorVerdict::unclear && !unclear) unclear = passage;
  }
  // When no judged passage answered and none was unclear, every hit moves to heldBack and the
  // result reports no match.
  if (!unclear) {
    result.heldBack = std::move(result.hits);
    result.hits.clear();
    result.documentsWithHits = 0;
    result.matchQuality = MatchQuality::none;
    result.namedFolders.clear();
    result.supersededFiles.clear();
    return result;
  }
  std::shared_ptr<FloorJudge> confirmer = FloorJudgeProvider::shared().confirmer();
  // With an unclear passage, a second model, when there is one, judges the first such passage:
  // answers gives high, and anything else gives low.
  result.matchQuality = confirmer && confirmer->judge(query, *unclear) == FloorVerdict::answers
                            ? MatchQuality::high
                            : MatchQuality::low;
  return result;
}

std::optional<CrossDocResult> BaseQuery::keywordPath(const std::string& baseID,
                                                     const std::shared_ptr<const BaseIndex>& index,
                                                     const std::set<std::string>* scope,
                                                     const std::string& query, int64_t charBudget,
                                                     bool floor) {
  int64_t searched = 0;
  // searched counts the documents in scope, or every document when there is no scope.
  for (const auto& e : index->entries) searched += !scope || scope->count(e.filename) ? 1 : 0;
  // The passages the vector path ranks, with the same terms and statistics. An index written
  // before passages existed offers its sections instead.
  const bool chunked = index->totalChunks() > 0;
  std::shared_ptr<const AllPassages> all;
  std::vector<SmartSelect::Passage> own;
  std::vector<uint32_t> ownEntry;
  // A deque, so the strings already stored stay in place as more are pushed.
  std::deque<std::string> locations;  // of the sections
  std::shared_ptr<const TermLists> lists;
  std::shared_ptr<const TermCounts> counts;
  // Only the whole base's lists and counts are cached; a scope or a sectioned index builds its own
  // for this question.
  if (chunked && !scope) {
    all = allPassages(baseID, index);
    lists = cachedChunkTokens(baseID, index);
    counts = cachedTermCounts(baseID, index, lists);
  } else {
    if (chunked) {
      listPassages(*index, scope, own, ownEntry, nullptr);
    } else {
      for (const auto& e : index->entries) {
        if (scope && !scope->count(e.filename)) continue;
        for (size_t k = 0; k < e.sections.size(); ++k) {
          locations.push_back("Section " + std::to_string(k + 1) + " of " +
                              std::to_string(e.sections.size()));
          // Section passages carry chunk numbers 0 of 0 and a location such as Section 2 of 5
          // instead.
          own.push_back({e.sections[k], e.filename, locations.back(), 0, 0});
        }
      }
    }
    lists = passageTermLists(own, SmartSelect::placeWeight() > 0);
    counts = std::make_shared<const TermCounts>(SmartSelect::termCounts(*lists));
  }
  const std::vector<SmartSelect::Passage>& passages = all ? all->passages : own;
  CrossDocResult result = SmartSelect::selectByKeywords(passages, PassageTerms{lists.get(), {}, {}},
                                                        counts.get(), query, searched, charBudget);
  if (floor) result = applyFloor(std::move(result), query);
  return result;
}

std::shared_ptr<const BaseQuery::AllPassages> BaseQuery::allPassages(
    const std::string& baseID, const std::shared_ptr<const BaseIndex>& index) {
  return cachedSlot(indexer_, baseID, index, &QueryData::allPassages, [&] {
    auto built = std::make_shared<AllPassages>();
    built->index = index;
    built->passages.reserve(index->totalChunks());
    built->passageEntry.reserve(index->totalChunks());
    listPassages(*index, nullptr, built->passages, built->passageEntry, nullptr);
    return std::shared_ptr<const AllPassages>(std::move(built));
  });
}

std::optional<CrossDocResult> BaseQuery::query(const std::string& baseID, const std::string& query,
                                               const std::set<std::string>* scopeFiles,
                                               std::optional<int64_t> tokenBudget, bool floor,
                                               std::optional<std::span<const float>> queryVector,
                                               int64_t nextPassages) {
  const RankingSettings& settings = RankingSettings::current();
  std::shared_ptr<const BaseIndex> index = indexer_.load(baseID);
  if (!index) return std::nullopt;
  // An empty scope set means the whole base.
  const std::set<std::string>* scope = scopeFiles && !scopeFiles->empty() ? scopeFiles : nullptr;
  // A tokenBudget below 1 counts as 1 token; no budget gives the default character budget.
  const int64_t charBudget = tokenBudget ? std::max<int64_t>(*tokenBudget, 1) * kCharactersPerToken
                                         : kDefaultCharacterBudget;

  // The vector path needs the index's vectors and a question vector of their length.
  const size_t total = index->totalChunks();
  // Each fallback to keywordPath is taken before any passage is listed: when there are no vectors,
  // the flat vectors have the wrong size, there is no question vector, or it has another
  // dimension.
  if (!index->hasEmbeddings() || total == 0)
    return keywordPath(baseID, index, scope, query, charBudget, floor);
  const size_t d = size_t(*index->vectorDimension);
  std::shared_ptr<const std::vector<float>> flat = indexer_.cachedFlatVectors(baseID, index);
  if (!flat || flat->size() != d * total)
    return keywordPath(baseID, index, scope, query, charBudget, floor);
  std::vector<float> ownVector;
  std::span<const float> question;
  if (queryVector) {
    question = *queryVector;
  } else {
    auto embedded = embedQuestion(query);
    if (!embedded) return keywordPath(baseID, index, scope, query, charBudget, floor);
    ownVector = std::move(*embedded);
    question = ownVector;
  }
  if (question.size() != d) return keywordPath(baseID, index, scope, query, charBudget, floor);

  // Passages in scope. The whole base's list is kept with its cache record: listing it touches
  // every chunk's text, which costs a question more than scoring the chunks does.
  std::shared_ptr<const AllPassages> all;
  std::vector<SmartSelect::Passage> scopedPassages;
  std::vector<uint32_t> scopedEntry, globalIndex;
  std::vector<float> scopedVectors;
  if (!scope) {
    all = allPassages(baseID, index);
  } else {
    listPassages(*index, scope, scopedPassages, scopedEntry, &globalIndex);
    scopedVectors.reserve(globalIndex.size() * d);
    // Copies passage g's row of the flat array, so row p of scopedVectors belongs to
    // scopedPassages[p].
    for (uint32_t g : globalIndex) {
      scopedVectors.insert(scopedVectors.end(), flat->begin() + long(g * d),
                           flat->begin() + long((g + 1) * d));
    }
  }
  const std::vector<SmartSelect::Passage>& passages = scope ? scopedPassages : all->passages;
  const std::vector<uint32_t>& passageEntry = scope ? scopedEntry : all->passageEntry;
  // A scope matching no document returns nullopt rather than falling back to keywords.
  if (passages.empty()) return std::nullopt;
  std::span<const float> vectors =
      scope ? std::span<const float>(scopedVectors) : std::span<const float>(*flat);

  // Terms.
  std::shared_ptr<const TermLists> lists =
      scope ? passageTermLists(passages, settings.placeWeight > 0)
            : cachedChunkTokens(baseID, index);
  PassageTerms terms{lists.get(), {}, {}};

  // Place blends.
  std::optional<SmartSelect::PlaceBlend> blend;
  std::vector<std::string> named;
  std::shared_ptr<const Places> places;
  // The named-folder blend below is tried only when precomputed places are off or could not be
  // loaded.
  if (settings.placeWeight > 0) places = cachedPlaces(baseID, index, *flat, d);
  if (places) {
    // qe[e] is the question's dot product with document e's place vector.
    std::vector<float> qe(index->entries.size());
    for (size_t e = 0; e < qe.size(); ++e) {
      qe[e] = SmartSelect::dot(places->flat.data() + e * d, question.data(), d);
    }
    blend.emplace();
    blend->weight = settings.placeWeight;
    blend->queryDot.resize(passages.size());
    blend->passageDot.resize(passages.size());
    for (size_t p = 0; p < passages.size(); ++p) {
      blend->queryDot[p] = qe[passageEntry[p]];
      // Without a scope, p is already the global passage position.
      blend->passageDot[p] = places->passageDot[scope ? globalIndex[p] : p];
    }
  } else if (settings.namedPlaceWeight > 0) {
    std::vector<std::string> filenames;
    for (const auto& e : index->entries) filenames.push_back(e.filename);
    named = namedFolders(query, filenames, passageEntry, terms);
    if (!named.empty()) {
      std::vector<bool> isNamed(index->entries.size(), false);
      std::vector<std::string> texts;
      std::map<size_t, std::string> placeOf;
      std::set<std::string> listed;
      for (size_t e = 0; e < filenames.size(); ++e) {
        for (const auto& f : named) {
          // A document lies in a named folder when its name starts with the folder and a slash, so
          // ab/x is not inside a.
          if (filenames[e].size() > f.size() && filenames[e].compare(0, f.size(), f) == 0 &&
              filenames[e][f.size()] == '/') {
            isNamed[e] = true;
            break;
          }
        }
        if (!isNamed[e]) continue;
        placeOf[e] = SmartSelect::place(filenames[e]);
        if (listed.insert(placeOf[e]).second) texts.push_back(placeOf[e]);
      }
      auto vectorsByPlace = placeVectors(texts);
      // When the vectors are still being embedded or cannot be had, there is no blend and the
      // result names no folders.
      if (!vectorsByPlace) {
        named.clear();
      } else {
        blend.emplace();
        blend->weight = settings.namedPlaceWeight;
        // Passages outside the named folders keep queryDot NaN, passageDot 0 and prefixOf -1.
        blend->queryDot.assign(passages.size(), std::numeric_limits<float>::quiet_NaN());
        blend->passageDot.assign(passages.size(), 0);
        terms.prefixOf.assign(passages.size(), -1);
        std::map<size_t, int32_t> prefixOfEntry;
        for (size_t p = 0; p < passages.size(); ++p) {
          size_t e = passageEntry[p];
          if (!isNamed[e]) continue;
          auto v = vectorsByPlace->find(placeOf[e]);
          // A place whose vector is missing or of another length leaves the passage unblended.
          if (v == vectorsByPlace->end() || v->second.size() != d) continue;
          blend->passageDot[p] = SmartSelect::dot(v->second.data(), vectors.data() + p * d, d);
          blend->queryDot[p] = SmartSelect::dot(v->second.data(), question.data(), d);
          // Each document gets one prefix list, shared by its passages; prefixOf[p] indexes
          // terms.prefixes.
          auto [it, fresh] = prefixOfEntry.emplace(e, int32_t(terms.prefixes.size()));
          if (fresh) terms.prefixes.push_back(SmartSelect::keywordTerms(placeOf[e]));
          terms.prefixOf[p] = it->second;
        }
      }
    }
  }

  // Statistics and versions.
  std::shared_ptr<const TermCounts> counts;
  // Counts are cached only for the whole base; a scope's lists are counted afresh.
  if (!scope) {
    counts = cachedTermCounts(baseID, index, lists);
  } else {
    counts = std::make_shared<const TermCounts>(SmartSelect::termCounts(*lists));
  }
  std::shared_ptr<const Versions> versions;
  // Version groups are computed only when versionsLast is on.
  if (settings.versionsLast) versions = cachedVersions(baseID, index);
  std::set<std::string> superseded = supersededFiles(*index, query, versions.get());

  CrossDocResult result = SmartSelect::selectEmbedPrimary(
      passages, vectors, int64_t(d), query, question, &terms, counts.get(), charBudget,
      std::nullopt, nextPassages, blend ? &*blend : nullptr, std::nullopt, superseded);
  if (floor) result = applyFloor(std::move(result), query);
  result.namedFolders = std::move(named);
  result.supersededFiles = std::move(superseded);
  return result;
}

std::optional<CrossDocResult> BaseQuery::queryEphemeralOnDemand(
    const std::vector<QueryPassage>& chunks, const std::string& query,
    const std::set<std::string>& scopeFiles, std::optional<int64_t> tokenBudget,
    std::optional<int64_t> shortlistK, const std::function<bool()>& isCancelled,
    const std::function<void(size_t done, size_t total)>& progress) {
  std::shared_ptr<Embedder> embedder = Embedder::makeSharedIfInstalled();
  // With no model installed, or when the question fails to embed, the result is nullopt, with no
  // keyword fallback.
  if (!embedder) return std::nullopt;
  std::vector<float> question;
  try {
    question = embedder->embed(Embedder::kQuestionPrefix + query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (chunks.empty()) return std::nullopt;
  const int64_t charBudget = tokenBudget ? std::max<int64_t>(*tokenBudget, 1) * kCharactersPerToken
                                         : kDefaultCharacterBudget;
  std::vector<const QueryPassage*> inScope;
  for (const auto& c : chunks) {
    // An empty scopeFiles keeps every passage.
    if (scopeFiles.empty() || scopeFiles.count(c.filename)) inScope.push_back(&c);
  }
  if (inScope.empty()) return std::nullopt;

  TermLists::Builder builder;
  for (const QueryPassage* p : inScope) {
    builder.addKeywordText(p->text);
    builder.endPassage();
  }
  TermLists lists = builder.finish();
  // Without shortlistK, the setting's shortlist size is used, or 400 when it has none.
  int64_t k = shortlistK ? *shortlistK : RankingSettings::current().shortlistKInteger.value_or(400);
  std::vector<uint32_t> shortlist =
      SmartSelect::bm25Shortlist(PassageTerms{&lists, {}, {}}, query, k);
  std::vector<std::string> texts;
  // shortlist holds positions in inScope; only those passages are embedded, under the caller's
  // cancellation and progress callbacks.
  for (uint32_t i : shortlist) texts.push_back(inScope[i]->text);
  std::vector<std::vector<float>> embedded;
  try {
    embedded = embedder->embed(
        texts, 64, isCancelled ? isCancelled : [] { return false; }, progress);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (embedded.size() != shortlist.size()) return std::nullopt;
  // The model's own dimension (384 for bge-small-en-v1.5).
  const size_t d = question.size();
  std::vector<SmartSelect::Passage> kept;
  std::vector<float> vectors;
  TermLists::Builder keptTerms;
  for (size_t s = 0; s < shortlist.size(); ++s) {
    // A passage whose vector length differs from the question's is dropped; an empty question
    // vector drops every passage, which returns nullopt.
    if (d == 0 || embedded[s].size() != d) continue;
    const QueryPassage* p = inScope[shortlist[s]];
    kept.push_back({p->text, p->filename, p->location, 0, 0});
    vectors.insert(vectors.end(), embedded[s].begin(), embedded[s].end());
    keptTerms.addKeywordText(p->text);
    keptTerms.endPassage();
  }
  if (kept.empty()) return std::nullopt;
  TermLists keptLists = keptTerms.finish();
  PassageTerms terms{&keptLists, {}, {}};
  // No term counts are passed for these caller-given passages, and the floor is always applied
  // here.
  CrossDocResult result =
      SmartSelect::selectEmbedPrimary(kept, vectors, int64_t(d), query, question, &terms, nullptr,
                                      charBudget, std::nullopt, 0, nullptr, std::nullopt, {});
  return applyFloor(std::move(result), query);
}

}  // namespace zelk
