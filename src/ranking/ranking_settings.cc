/*
 * Reads the ranking's tuning from ZELK_ environment variables into one RankingSettings, built on
 * the first call to current() and kept for the process. Numbers must parse whole and be finite, or
 * the default stays. ZELK_SHORTLIST_K is recorded only when set. The two switches turn off only on
 * the exact text "0".
 */
#include "ranking/ranking_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/paths.h"

namespace zelk {

namespace {

// The whole text must be a finite number: "0.5x", "", "inf" and "nan" all give nullopt.
std::optional<double> parseNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInteger(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  // errno is cleared first so that an ERANGE left by an earlier call does not reject a valid
  // number.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
  return int64_t(v);
}

RankingSettings readSettings() {
  RankingSettings s;
  s.placeWeight = float(parseNumber(platform::env("ZELK_PLACE_WEIGHT")).value_or(0));
  s.namedPlaceWeight = float(parseNumber(platform::env("ZELK_NAMED_PLACE_WEIGHT")).value_or(0.7));
  // A value such as "ten" leaves shortlistKInteger empty and shortlistK 0, which callers needing k
  // > 0 treat as no shortlist.
  if (const char* k = platform::env("ZELK_SHORTLIST_K")) {
    s.shortlistKInteger = parseInteger(k);
    s.shortlistK = s.shortlistKInteger.value_or(0);
  }
  const char* near = platform::env("ZELK_NEAR_COPIES");
  s.nearCopies = !(near && std::string_view(near) == "0");
  const char* versions = platform::env("ZELK_VERSIONS_LAST");
  s.versionsLast = !(versions && std::string_view(versions) == "0");
  return s;
}

RankingSettings& settingsSlot() {
  // Initialised once, on first use, by the language's guarded static initialisation;
  // reloadForTesting assigns over this same object.
  static RankingSettings settings = readSettings();
  return settings;
}

}  // namespace

const RankingSettings& RankingSettings::current() { return settingsSlot(); }
void RankingSettings::reloadForTesting() { settingsSlot() = readSettings(); }

}  // namespace zelk
