// The fixed texts of smart_select's answers: every notice (its code and its wording), the match
// reasons and the summaries, kept as one table so that a change to any of them shows in one
// place. Wordings hold {name} slots that the caller fills; the system's own words are said for
// this computer (platform::localWording) before the slots are filled, so a user's file name is
// never rewritten. Pure; any thread may call it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_value.h"

namespace zelk {

// One notice of a smart_select answer.
struct Notice {
  std::string code;
  std::string message;

  JSONObject json() const { return {{"code", code}, {"message", message}}; }
  bool operator==(const Notice&) const = default;
};

namespace SmartSelectWording {

enum class Text {
  // Notices made by the routes.
  platformBudgetDerived,
  sectionsScoped,
  sectionsIgnoredDocuments,
  sectionsIgnoredFiles,
  versionsPresent,
  versionNewerExists,
  versionNewerSaved,
  versionNewestSent,
  otherBaseMatches,
  answeredByYear,
  yearsAllFound,
  yearsNoneFound,
  yearsSomeFound,
  documentsRemoved,
  documentsChanged,
  // Notices of the grounding object.
  floorUnavailable,
  documentsFound,
  indexInProgress,
  floorApplied,
  highVerifyValues,
  coverageIncomplete,
  coverageTooLowForNone,
  tryRewording,
  tableQuestion,
  tableQuestionWithTables,
  tables,
  mapOnly,
  readEverythingFocused,
  readEverythingSpread,
  focusedFolder,
  focusedFolders,
  closestDocuments,
  alsoRelevant,
  mapCapped,
  redactedByUser,
  // The answer while a base is indexed for the first time.
  indexFirstTime,
  indexFirstTimeSummary,
  // match_reason sentences.
  reasonUnchecked,
  reasonHigh,
  reasonNoneClosest,
  reasonNone,
  reasonSpread,
  reasonSeveralPassages,
  reasonFew,
  // The keyword fallbacks' summaries.
  multiSearched,
  multiRelevant,
  multiConfidence,
  multiSkipped,
  singleExtracted,
};

using Values = std::initializer_list<std::pair<std::string_view, std::string>>;

// The notice code a text belongs to ("" for texts that are no notice).
std::string_view code(Text text);
// The wording with its slots filled by values; a slot without a value stays as written.
std::string message(Text text, Values values = {});
// {code, message}.
Notice notice(Text text, Values values = {});

// "s" unless n is 1.
inline std::string plural(long long n) { return n == 1 ? "" : "s"; }

}  // namespace SmartSelectWording

}  // namespace zelk
