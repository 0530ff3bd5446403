// find_text over the synthetic base of base_query_bench (100,000 passages in 20,000 sections):
// the whole tool call on a warm cache (p50 and p99 of CPU time, bases file read, ledger event and
// answer included) against one plain scan of the same section texts with the same compiled ICU
// expression, in the same run. For a rare phrase, for a common word whose matches fill the 200
// shown sentences, and for a whole-word search. Also the first call, which loads the index.
// The machine may be shared, so CPU time is what is compared.
#include <time.h>
#include <unicode/regex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "json/json_value.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "synthetic_base.h"
#include "tools/find_text_tool.h"

namespace {

const std::string kID = "11111111-2222-4333-8444-555555555555";

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The pattern find_text makes of a phrase: every ASCII character that is not a letter or digit
// quoted.
std::string literal(const std::string& phrase) {
  std::string out;
  for (char c : phrase) {
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)))
      out += '\\';
    out += c;
  }
  return out;
}

// The baseline: each section converted to UTF-16 and scanned once with the expression.
long long plainScan(const zelk::BaseIndex& index, const std::string& pattern) {
  icu::UnicodeString text;
  auto matcher =
      zelk::platform::RegexCache::shared().matcher(pattern, text, UREGEX_CASE_INSENSITIVE);
  long long count = 0;
  for (const auto& entry : index.entries) {
    for (const std::string& section : entry.sections) {
      text = zelk::platform::toUnicode(section);
      matcher->reset(text);
      UErrorCode status = U_ZERO_ERROR;
      while (matcher->find(status) && U_SUCCESS(status)) ++count;
    }
  }
  return count;
}

struct Figures {
  double p50, p99;
  long long matches;
};

Figures timeTool(const zelk::JSONObject& arguments, int rounds) {
  std::vector<double> cpu;
  long long matches = -1;
  for (int r = 0; r < rounds; ++r) {
    double c = threadCpuMs();
    std::string text = zelk::MCPTools::findText(zelk::ToolCall(arguments));
    cpu.push_back(threadCpuMs() - c);
    const zelk::JSONValue* total = zelk::JSONValue::parse(text).find("total_matches");
    matches = total && total->number() ? (long long)*total->number() : -1;
  }
  return {percentile(cpu, 0.5), percentile(cpu, 0.99), matches};
}

Figures timePlain(const zelk::BaseIndex& index, const std::string& pattern, int rounds) {
  std::vector<double> cpu;
  long long matches = 0;
  for (int r = 0; r < rounds; ++r) {
    double c = threadCpuMs();
    matches = plainScan(index, pattern);
    cpu.push_back(threadCpuMs() - c);
  }
  return {percentile(cpu, 0.5), percentile(cpu, 0.99), matches};
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-find-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  setenv("ZELK_BASES_DIR", (dir + "/bases").c_str(), 1);
  setenv("ZELK_LEDGER_PATH", (dir + "/activity.sqlite").c_str(), 1);
  setenv("ZELK_PREFS_PATH", (dir + "/prefs.json").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  int status = 0;

  std::mt19937_64 rng(42);
  zelk::bench::Words words(rng);
  zelk::BaseIndex index = zelk::bench::syntheticIndex(kID, rng, words);
  // A rare phrase: two words from the middle of one passage.
  std::string rare;
  {
    const std::string& text = index.entries[2345].chunks[7];
    size_t a = text.find(' ', 100) + 1, b = text.find(' ', a) + 1, c = text.find(' ', b);
    rare = text.substr(a, c - a);
  }
  size_t sections = 0;
  for (const auto& e : index.entries) sections += e.sections.size();
  zelk::BaseIndexer::shared().save(index);
  zelk::Base base;
  base.id = kID;
  base.name = "Synthetic";
  base.paths = {dir + "/none"};
  base.createdAt = 1760000000;
  zelk::BaseManager::shared().save({base});
  std::printf("synthetic base: %zu documents, %zu passages, %zu sections\n", index.entries.size(),
              index.totalChunks(), sections);

  double c = threadCpuMs();
  zelk::MCPTools::findText(
      zelk::ToolCall(zelk::JSONObject{{"base_name", "Synthetic"}, {"text", rare}}));
  std::printf("first call (loads the index): %.0f ms CPU\n", threadCpuMs() - c);

  struct Case {
    const char* label;
    std::string phrase;
    bool wholeWord;
  } cases[] = {{"rare phrase", rare, false},
               {"common word", "the", false},
               {"common word, whole words", "the", true}};
  const int rounds = 15;
  for (const Case& k : cases) {
    zelk::JSONObject arguments{{"base_name", "Synthetic"}, {"text", k.phrase}};
    if (k.wholeWord) arguments["whole_word"] = true;
    Figures tool = timeTool(arguments, rounds);
    std::string pattern = literal(k.phrase);
    if (k.wholeWord) pattern = "\\b" + pattern + "\\b";
    Figures plain = timePlain(index, pattern, rounds);
    std::printf(
        "%s \"%s\": find_text CPU p50 %.1f ms, p99 %.1f ms (%lld matches); plain scan p50 %.1f ms "
        "(%lld matches); ratio %.2f\n",
        k.label, k.phrase.c_str(), tool.p50, tool.p99, tool.matches, plain.p50, plain.matches,
        tool.p50 / plain.p50);
    if (tool.matches != plain.matches) {
      std::printf("  the counts differ\n");
      status = 1;
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
