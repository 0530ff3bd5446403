// nDCG@10 of the keyword ranking on a standard test collection, beside a plain BM25 configured as
// Lucene's EnglishAnalyzer with BM25Similarity (Porter stems, its 33 stop words, k1 1.2, b 0.75,
// repeated query words counted, whole documents) and the keyword ranking before stemming
// (distinct words of 2+ characters, 16 stop words, passages alone).
//
// Usage: ranking_eval <folder> [--query-ids=position] [--passage-characters=N]
// The folder holds either a SMART-style collection (documents in *.ALL or cran.all*, queries in
// *.QRY or cran.qry, judgements in *.REL or *qrel*, as Cranfield, CISI and MED come), or a BEIR
// one (corpus.jsonl, queries.jsonl, qrels/test.tsv). --query-ids=position numbers the queries
// 1, 2, ... in file order, as Cranfield's judgements do. --passage-characters=N cuts prose into
// passages of at most N characters (the indexer's limit by default).
//
// Judgements: "q d" pairs (relevant), "q d code" (Cranfield's codes 1 to 4, 1 the best: gain
// 5 - code; -1 and others: 0), "q 0 d grade" (TREC) or "q d 0 0.0" (CISI); BEIR "q d grade".
// Documents are cut into passages by the indexer's chunker; a document ranks by its best passage.
#include <libstemmer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "embedding/retrieval_chunker.h"
#include "ranking/bm25.h"
#include "ranking/keyword_selection.h"
#include "ranking/term_lists.h"
#include "ranking/terms.h"

namespace {

namespace fs = std::filesystem;
using zelk::SmartSelect::PassageTerms;
using zelk::SmartSelect::TermLists;

// Ranks nDCG is cut at.
constexpr size_t kCut = 10;

struct Collection {
  std::vector<std::string> docIDs;
  std::vector<std::string> docTexts;
  std::vector<std::string> queryIDs;
  std::vector<std::string> queryTexts;
  std::map<std::string, std::map<std::string, double>> gains;  // query -> document -> gain
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Records of a SMART file: ".I id" then fields ".T", ".W", ... Keeps .T and .W.
std::vector<std::pair<std::string, std::string>> smartRecords(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  char field = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line[0] == '.' && std::isupper(static_cast<unsigned char>(line[1])) &&
        (line.size() == 2 || line[2] == ' ' || line[2] == '\t')) {
      field = line[1];
      if (field == 'I') {
        std::string id = line.substr(2);
        id.erase(0, id.find_first_not_of(" \t"));
        id.erase(id.find_last_not_of(" \t") + 1);
        while (id.size() > 1 && id[0] == '0') id.erase(0, 1);
        out.emplace_back(id, "");
      }
      continue;
    }
    if (out.empty() || (field != 'T' && field != 'W')) continue;
    std::string& body = out.back().second;
    body += line;
    body += '\n';
  }
  return out;
}

// A document id as judgements write it: "MED-13" and "13" are the same document.
std::string bareID(const std::string& id) {
  size_t dash = id.rfind('-');
  std::string s = dash == std::string::npos ? id : id.substr(dash + 1);
  while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
  return s;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789.-") == std::string::npos;
}

bool loadSmart(const fs::path& folder, Collection& c) {
  fs::path docs, queries, rels;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = lower(e.path().filename().string());
    if (name.ends_with(".all") || name.starts_with("cran.all")) docs = e.path();
    if (name.ends_with(".qry")) queries = e.path();
    if (name.ends_with(".rel") || name.ends_with("qrel")) rels = e.path();
  }
  if (docs.empty() || queries.empty() || rels.empty()) return false;
  for (auto& [id, text] : smartRecords(readFile(docs))) {
    c.docIDs.push_back(id);
    c.docTexts.push_back(text);
  }
  for (auto& [id, text] : smartRecords(readFile(queries))) {
    c.queryIDs.push_back(id);
    c.queryTexts.push_back(text);
  }
  std::istringstream in(readFile(rels));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 2) continue;
    std::string q = bareID(f[0]), d;
    double gain = 1;
    if (f.size() == 2) {
      d = bareID(f[1]);
    } else if (f.size() == 3) {  // Cranfield's relevance codes
      d = bareID(f[1]);
      int code = std::atoi(f[2].c_str());
      gain = code >= 1 && code <= 4 ? 5 - code : 0;
    } else if (!numeric(f[2])) {  // TREC: q iteration document grade
      d = bareID(f[2]);
      gain = std::atof(f[3].c_str());
    } else {  // CISI: q d 0 0.000000
      d = bareID(f[1]);
    }
    if (gain > 0) c.gains[q][d] = std::max(c.gains[q][d], gain);
  }
  return true;
}

bool loadBeir(const fs::path& folder, Collection& c) {
  if (!fs::exists(folder / "corpus.jsonl") || !fs::exists(folder / "queries.jsonl")) return false;
  {
    std::ifstream in(folder / "corpus.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      c.docIDs.push_back(j.value("_id", ""));
      c.docTexts.push_back(j.value("title", "") + "\n\n" + j.value("text", ""));
    }
  }
  std::map<std::string, std::string> queries;
  {
    std::ifstream in(folder / "queries.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      queries[j.value("_id", "")] = j.value("text", "");
    }
  }
  std::ifstream in(folder / "qrels" / "test.tsv");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string q, d, g;
    if (!(fields >> q >> d >> g) || !numeric(g)) continue;
    double gain = std::atof(g.c_str());
    if (gain > 0) c.gains[q][d] = gain;
  }
  for (const auto& [q, judged] : c.gains) {
    auto it = queries.find(q);
    if (it == queries.end()) continue;
    c.queryIDs.push_back(q);
    c.queryTexts.push_back(it->second);
  }
  return true;
}

double ndcgAt10(const std::vector<uint32_t>& ranked, const Collection& c, const std::string& q,
                const std::vector<std::string>& docKey) {
  auto judged = c.gains.find(q);
  if (judged == c.gains.end() || judged->second.empty()) return -1;
  double dcg = 0;
  for (size_t i = 0; i < ranked.size() && i < kCut; ++i) {
    auto g = judged->second.find(docKey[ranked[i]]);
    if (g != judged->second.end()) dcg += g->second / std::log2(double(i) + 2);
  }
  std::vector<double> ideal;
  for (const auto& [d, g] : judged->second) ideal.push_back(g);
  std::sort(ideal.rbegin(), ideal.rend());
  double idcg = 0;
  for (size_t i = 0; i < ideal.size() && i < kCut; ++i) idcg += ideal[i] / std::log2(double(i) + 2);
  return idcg > 0 ? dcg / idcg : -1;
}

// Documents by score, highest first; ties in collection order.
std::vector<uint32_t> rankDocuments(const std::vector<double>& scores) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
  return order;
}

// Lucene's EnglishAnalyzer, closely enough: letters and digits (bytes above ASCII count as
// letters), lower case, possessive "'s" dropped, its stop words, the original Porter stemmer.
class LuceneAnalyzer {
 public:
  LuceneAnalyzer() : porter_(sb_stemmer_new("porter", "UTF_8")) {}
  ~LuceneAnalyzer() { sb_stemmer_delete(porter_); }
  std::vector<std::string> terms(const std::string& text) {
    static const char* stop[] = {
        "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
        "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
        "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
    std::vector<std::string> out;
    size_t i = 0;
    auto word = [](unsigned char b) { return b >= 0x80 || std::isalnum(b); };
    while (i < text.size()) {
      while (i < text.size() && !word(static_cast<unsigned char>(text[i]))) ++i;
      size_t start = i;
      // An apostrophe between letters stays inside the token, as StandardTokenizer keeps it.
      while (i < text.size() && (word(static_cast<unsigned char>(text[i])) ||
                                 (text[i] == '\'' && i + 1 < text.size() &&
                                  word(static_cast<unsigned char>(text[i + 1])) && i > start))) {
        ++i;
      }
      if (i == start) continue;
      std::string t = lower(text.substr(start, i - start));
      if (t.size() >= 2 && t.compare(t.size() - 2, 2, "'s") == 0) t.resize(t.size() - 2);
      if (std::find(std::begin(stop), std::end(stop), t) != std::end(stop)) continue;
      const sb_symbol* s =
          sb_stemmer_stem(porter_, reinterpret_cast<const sb_symbol*>(t.data()), int(t.size()));
      out.emplace_back(reinterpret_cast<const char*>(s), size_t(sb_stemmer_length(porter_)));
    }
    return out;
  }

 private:
  sb_stemmer* porter_;
};

struct Figures {
  double sum = 0;
  size_t count = 0;
  void add(double v) {
    if (v >= 0) {
      sum += v;
      ++count;
    }
  }
  double mean() const { return count ? sum / double(count) : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: ranking_eval <folder> [--query-ids=position] [--passage-characters=N]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  bool byPosition = false;
  // Shorter passages than the indexer's make documents of several passages, so that the way a
  // document's passages combine can be measured on collections of abstracts.
  int sectionLimit = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--query-ids=position") byPosition = true;
    if (arg.starts_with("--passage-characters=")) sectionLimit = std::atoi(arg.c_str() + 21);
  }
  Collection c;
  if (!loadBeir(folder, c) && !loadSmart(folder, c)) {
    std::fprintf(stderr, "ranking_eval: no collection in %s\n", argv[1]);
    return 2;
  }
  if (byPosition) {
    for (size_t i = 0; i < c.queryIDs.size(); ++i) c.queryIDs[i] = std::to_string(i + 1);
  }
  std::vector<std::string> docKey = c.docIDs;
  for (auto& k : docKey) k = bareID(k);
  const bool beir = fs::exists(folder / "corpus.jsonl");
  if (beir) docKey = c.docIDs;

  // Passages as the indexer cuts them.
  zelk::RetrievalChunker chunker;
  if (sectionLimit > 0) chunker.sectionLimit = sectionLimit;
  std::vector<std::string> passages;
  std::vector<uint32_t> documentOf;
  for (size_t d = 0; d < c.docTexts.size(); ++d) {
    for (auto& p : chunker.chunk(c.docTexts[d])) {
      passages.push_back(std::move(p));
      documentOf.push_back(uint32_t(d));
    }
  }
  TermLists::Builder stemmed, raw;
  for (const auto& p : passages) {
    stemmed.addKeywordText(p);
    stemmed.endPassage();
    raw.addText(p);
    raw.endPassage();
  }
  TermLists ours = stemmed.finish(), before = raw.finish();
  zelk::SmartSelect::TermCounts ourCounts = zelk::SmartSelect::termCounts(ours);
  zelk::SmartSelect::TermCounts beforeCounts = zelk::SmartSelect::termCounts(before);

  // Lucene: whole documents.
  LuceneAnalyzer lucene;
  std::vector<std::vector<std::string>> luceneDocs;
  for (const auto& t : c.docTexts) luceneDocs.push_back(lucene.terms(t));
  TermLists luceneLists = TermLists::fromLists(luceneDocs);

  const size_t docs = c.docTexts.size();
  auto byBestPassage = [&](const std::vector<double>& scores) {
    std::vector<double> best(docs, -1e300);
    for (size_t p = 0; p < scores.size(); ++p) {
      best[documentOf[p]] = std::max(best[documentOf[p]], scores[p]);
    }
    return rankDocuments(best);
  };

  struct Variant {
    const char* name;
    zelk::SmartSelect::KeywordTuning tuning;
    bool variants;
  };
  std::vector<Variant> variants{{"ours (as shipped)", {}, true}};
  std::vector<std::string> names;
  names.reserve(64);  // the variants keep pointers to these
  auto variant = [&](std::string name, zelk::SmartSelect::KeywordTuning t, bool spelling) {
    names.push_back(std::move(name));
    variants.push_back({names.back().c_str(), t, spelling});
  };
  variant("ours without spelling variants", {}, false);
  for (double share : {0.0, 0.5, 1.0, 2.0}) {
    zelk::SmartSelect::KeywordTuning t;
    t.documentShare = share;
    variant("ours, document share " + std::to_string(share).substr(0, 3), t, true);
  }
  for (size_t fb : {size_t(0), size_t(3), size_t(5)}) {
    for (double keep : {0.5, 0.7}) {
      for (size_t terms : {size_t(10), size_t(20)}) {
        if (fb == 0 && (keep != 0.5 || terms != 10)) continue;
        zelk::SmartSelect::KeywordTuning t;
        t.feedbackPassages = fb;
        t.originalWeight = keep;
        t.feedbackTerms = terms;
        variant("ours, feedback " + std::to_string(fb) + " passages, " + std::to_string(terms) +
                    " terms, keep " + std::to_string(keep).substr(0, 3),
                t, true);
      }
    }
  }

  Figures beforeFig, luceneFig;
  std::vector<Figures> ourFig(variants.size());
  for (size_t qi = 0; qi < c.queryIDs.size(); ++qi) {
    const std::string& q = c.queryIDs[qi];
    const std::string& text = c.queryTexts[qi];
    if (!c.gains.count(q)) continue;
    // Before: distinct unstemmed words and their spelling variants, passages alone.
    std::vector<std::string> words = zelk::SmartSelect::questionTerms(text);
    for (auto& v : zelk::SmartSelect::spellingVariants(words, beforeCounts)) words.push_back(v);
    std::vector<std::string> once;
    for (const auto& [w, n] : zelk::SmartSelect::weighted(words)) once.push_back(w);
    beforeFig.add(
        ndcgAt10(byBestPassage(zelk::SmartSelect::bm25Scores(PassageTerms{&before, {}, {}}, once)),
                 c, q, docKey));
    luceneFig.add(ndcgAt10(rankDocuments(zelk::SmartSelect::bm25Scores(
                               PassageTerms{&luceneLists, {}, {}}, lucene.terms(text))),
                           c, q, docKey));
    for (size_t v = 0; v < variants.size(); ++v) {
      auto scores = zelk::SmartSelect::keywordScores(
          PassageTerms{&ours, {}, {}}, documentOf, variants[v].variants ? &ourCounts : nullptr,
          text, variants[v].tuning, [&](size_t p) { return std::string_view(passages[p]); });
      ourFig[v].add(ndcgAt10(byBestPassage(scores), c, q, docKey));
    }
  }
  std::printf("%s: %zu documents (%zu passages), %zu judged queries\n", argv[1], docs,
              passages.size(), luceneFig.count);
  std::printf("  nDCG@10 keyword ranking before stemming:       %.4f\n", beforeFig.mean());
  std::printf("  nDCG@10 Lucene-configured BM25 (documents):   %.4f\n", luceneFig.mean());
  for (size_t v = 0; v < variants.size(); ++v) {
    std::printf("  nDCG@10 %-46s %.4f\n", (std::string(variants[v].name) + ":").c_str(),
                ourFig[v].mean());
  }
  return 0;
}
