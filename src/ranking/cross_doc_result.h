// What a passage search returns: the passages chosen with their places and relevance, and the
// figures about the documents searched. Every ranking fills it; the floor and the answer read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class MatchQuality { high, low, none, unknown };
const char* toString(MatchQuality quality);
std::optional<MatchQuality> matchQualityFromString(std::string_view text);

struct CrossDocHit {
  std::string excerpt;
  std::string filename;
  std::string sourceLocation;
  double relevance = 0;
  std::string sectionID;
  int64_t tokens = 0;
  bool follows = false;
};

struct CrossDocResult {
  std::vector<CrossDocHit> hits;
  double confidence = 0;
  int64_t documentsSearched = 0;
  int64_t documentsWithHits = 0;
  MatchQuality matchQuality = MatchQuality::unknown;
  std::map<std::string, double> docRelevance;
  std::vector<CrossDocHit> heldBack;
  std::vector<std::string> namedFolders;
  std::set<std::string> supersededFiles;
};

struct SmartSelectResult {
  std::string text;
  std::string location;
  double confidence = 0;
};

}  // namespace zelk
