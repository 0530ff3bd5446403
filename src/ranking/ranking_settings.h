// The ranking's settings from the environment, read once per process.
#pragma once

#include <cstdint>
#include <optional>

namespace zelk {

// Any thread may read current(); reloadForTesting is for tests only.
struct RankingSettings {
  float placeWeight = 0;              // ZELK_PLACE_WEIGHT; 0 when unset or not a number
  float namedPlaceWeight = 0.7;       // ZELK_NAMED_PLACE_WEIGHT; 0.7 when unset or not a number
  std::optional<int64_t> shortlistK;  // ZELK_SHORTLIST_K; unset: none; not an integer: 0
  std::optional<int64_t> shortlistKInteger;  // ZELK_SHORTLIST_K when it is an integer
  bool nearCopies = true;                    // ZELK_NEAR_COPIES != "0"
  bool versionsLast = true;                  // ZELK_VERSIONS_LAST != "0"

  static const RankingSettings& current();
  // Reads the environment again. For tests, before any ranking runs on another thread.
  static void reloadForTesting();
};

namespace SmartSelect {
inline float placeWeight() { return RankingSettings::current().placeWeight; }
}  // namespace SmartSelect

}  // namespace zelk
