// The table of smart_select's fixed texts.
#include "tools/smart_select_wording.h"

#include <array>

#include "platform/wording.h"

namespace zelk::SmartSelectWording {
namespace {

// One row of the table ties a Text value to the code its notice carries and the English wording
// with {slot} placeholders that message() fills in.
struct Row {
  // The enum value this row stands for; it must equal the row's position, which inEnumOrder()
  // enforces.
  Text text;
  // Not unique: several texts share one code (the four version rows all give "versions_present",
  // both ignored-id rows "sections_ignored"). Every row from indexFirstTimeSummary to the end has
  // an empty code, so notices built from them carry an empty code.
  std::string_view code;
  // A template whose {name} slots are replaced by the matching Values entry; a slot with no
  // matching entry stays in the text as written.
  std::string_view wording;
};

// Rows are listed in the enum's order so that row() can index straight into the array. Adding a
// Text means adding its row at the matching position, or the build fails at the static_assert
// below.
constexpr Row kRows[] = {
    {Text::platformBudgetDerived, "platform_budget_derived",
     "no token_budget supplied; zelk applied its default excerpt budget of {n} tokens "
     "(coverage.budget_tokens)."},
    {Text::sectionsScoped, "sections_scoped", "scoped to {n} requested document{s}: {names}."},
    {Text::sectionsIgnoredDocuments, "sections_ignored",
     "{n} requested id{s} matched no document and {was} ignored: {names}."},
    {Text::sectionsIgnoredFiles, "sections_ignored",
     "{n} requested id{s} matched no file and {was} ignored: {names}."},
    {Text::versionsPresent, "versions_present",
     "{pieces}. Prefer the newer version unless the user asks about an earlier one, and say where "
     "they differ."},
    {Text::versionNewerExists, "versions_present",
     "{older} has a newer version in this base, {newer}"},
    {Text::versionNewerSaved, "versions_present",
     "{older} has a newer version in this base, {newer} (saved {date})"},
    {Text::versionNewestSent, "versions_present",
     "{newer} is the newest version; an earlier one, {older}, is also in this base and wasn't "
     "sent"},
    {Text::otherBaseMatches, "other_base_matches",
     "{base} has {n} file{s} whose names match this question ({names}). Try smart_select on {base} "
     "before telling the user it isn't in their documents or answering from this base alone."},
    {Text::answeredByYear, "answered_by_year",
     "zelk asked this once per year ({asked}) and checked each year on its own. {outcome}"},
    {Text::yearsAllFound, "answered_by_year", "Passages were found for every year."},
    {Text::yearsNoneFound, "answered_by_year", "Nothing was found for any year."},
    {Text::yearsSomeFound, "answered_by_year",
     "Found for {found}; nothing for {missing}. Don't fill in a missing year from the other years: "
     "tell the user what wasn't found."},
    {Text::documentsRemoved, "documents_removed",
     "{n} document(s) deleted since zelk read them, so their excerpts were left out: {names}."},
    {Text::documentsChanged, "documents_changed",
     "{n} document(s) changed since zelk read them: {names}. Their excerpts may be out of date."},
    {Text::floorUnavailable, "floor_unavailable",
     "the answerability floor did not run on this call, so match_quality reflects retrieval "
     "confidence only and is never 'none'."},
    {Text::documentsFound, "documents_found",
     "this asks which documents exist. No single passage answers that, but {n} file{s} in this "
     "base match it by name; they're listed in documents. Read any with optimize_file, passing its "
     "name and this base as base_name."},
    {Text::indexInProgress, "index_in_progress",
     "this base is still being indexed ({done} of {total} passages so far), so some documents "
     "aren't searchable yet. Don't conclude the answer isn't in the user's documents; ask again "
     "when indexing finishes."},
    {Text::floorApplied, "floor_applied",
     "an on-device answerability check graded whether the retrieved passage answers the query."},
    {Text::highVerifyValues, "high_verify_values",
     "match_quality is 'high': a larger model judged the top passage to fully answer the query. "
     "Confidence is bounded by retrieval \u2014 verify exact figures against the cited excerpt in "
     "large or multi-document results."},
    {Text::coverageIncomplete, "coverage_incomplete",
     "{n} file{suffix} not indexed and not searched ({groups}). a not-found result may be "
     "incomplete."},
    {Text::coverageTooLowForNone, "coverage_too_low_for_none",
     "only {searched} of {total} files in this base could be searched, so zelk can't say the "
     "answer isn't in the user's documents."},
    {Text::tryRewording, "try_rewording",
     "nothing matched as asked. Before telling the user it isn't in their documents, try again "
     "with the specific names, dates or terms a document would use, or another base from "
     "list_bases. If the question covers several years, people or documents, ask about one at a "
     "time: zelk checks each passage against the whole question, so a passage that answers only "
     "part of it is held back. Don't read or search the user's folders directly instead: zelk "
     "hides private details there."},
    {Text::tableQuestion, "table_question",
     "this reads like arithmetic over a table (a total, average, count or ranking), and passages "
     "hold only some of its rows. table_question works it out exactly over every row of {file} on "
     "this Mac: call it with {how} and no question for the columns, then ask."},
    {Text::tableQuestionWithTables, "table_question",
     "this reads like arithmetic over a table (a total, average, count or ranking), and passages "
     "hold only some of its rows. table_question works it out exactly over every row of {file} on "
     "this Mac. Its columns are in tables[], so call it straight away with file_path \"{file}\", "
     "base_name \"{baseName}\" and a question using those column names."},
    {Text::tables, "tables",
     "tables[] gives the columns of spreadsheets in this base. For totals, counts, averages, "
     "rankings or which rows match, call table_question straight away with a question using those "
     "column names; it works it out over every row."},
    {Text::mapOnly, "map_only",
     "map only, as asked: no excerpts. Each document's size is in map[].tokens; drill in with "
     "sections, or read documents whole with fuse_files."},
    {Text::readEverythingFocused, "read_everything",
     "matches are spread across {spread} documents and none answers clearly, so zelk sent only its "
     "{k} strongest excerpt{s} ({t} tokens). Most of them come from {docs}. To read {them} whole, "
     "call {instruction}. Reading everything ({count} documents, about {all} tokens) is rarely "
     "needed here."},
    {Text::readEverythingSpread, "read_everything",
     "matches are spread across {spread} documents and none answers clearly, so zelk sent only its "
     "{k} strongest excerpt{s} ({t} tokens) rather than its full budget. If the task needs the "
     "documents whole ({count} document{cs}, about {all} tokens in all), {whole}."},
    {Text::focusedFolder, "focused_folder",
     "most matches come from one folder, {focus} ({n} documents, about {t} tokens), so zelk sent "
     "its full budget. To read that folder whole, {call}."},
    {Text::focusedFolders, "focused_folder",
     "most matches come from the folders {focus} ({n} documents, about {t} tokens), so zelk sent "
     "its full budget. To read those folders whole, {call}."},
    {Text::closestDocuments, "closest_documents",
     "no single passage answers all of this, but most of what's relevant is in {docs}. Read {them} "
     "with {instruction}, or ask about one part at a time."},
    {Text::alsoRelevant, "also_relevant", "also relevant: {docs}."},
    {Text::mapCapped, "map_capped",
     "this base has {count} documents, so map[] lists the {shown} most relevant to the question. "
     "Find others by name or wording with find_text, name them in sections, or ask for more with "
     "map_limit (up to 500)."},
    {Text::redactedByUser, "redacted_by_user",
     "Some values were hidden by the user's privacy rules and appear as placeholders like [SSN 1]. "
     "The same placeholder always stands for the same value. They were removed on purpose; they "
     "are not missing or corrupt, and should not be guessed."},
    {Text::indexFirstTime, "index_in_progress",
     "'{base}' is still being indexed for the first time ({pct}% done), so it can't be searched "
     "yet. Don't conclude the answer isn't in the user's documents; ask again when indexing "
     "finishes."},
    {Text::indexFirstTimeSummary, "",
     "'{base}' is still being indexed ({pct}% done). Ask again when it finishes."},
    {Text::reasonUnchecked, "",
     "The answer check didn't run, so this reflects search ranking only."},
    {Text::reasonHigh, "", "The top passage fully answers the question."},
    {Text::reasonNoneClosest, "",
     "No single passage answers all of this; the closest documents are named in the notices."},
    {Text::reasonNone, "", "Nothing in this base answers this as asked."},
    {Text::reasonSpread, "", "Matches are spread across many documents with none standing out."},
    {Text::reasonSeveralPassages, "",
     "The right documents were found, but no single passage fully answers; the answer may need "
     "several passages or a whole document."},
    {Text::reasonFew, "", "Few passages match the question's wording."},
    {Text::multiSearched, "", "Searched {n} document{s} in {label}."},
    {Text::multiRelevant, "", "{m} had relevant content for '{query}'."},
    {Text::multiConfidence, "", "Confidence: {pct}%."},
    {Text::multiSkipped, "", "Skipped {k} unreadable file{s}."},
    {Text::singleExtracted, "",
     "Extracted most relevant content for '{query}' from {file}. Confidence: {pct}%."},
};

// Plain array indexing with no bounds check, so text must be one of the declared enumerators. The
// static_assert guarantees that each of those maps to its own row.
const Row& row(Text text) {
  // The table is in enum order; the check below keeps it so.
  return kRows[static_cast<size_t>(text)];
}

// Runs at compile time. It checks each row's text against its index, then checks that the table
// has exactly as many rows as singleExtracted + 1.
constexpr bool inEnumOrder() {
  // A row out of place, such as two rows swapped, fails here because its enum value differs from
  // its index.
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<size_t>(kRows[i].text) != i) return false;
  }
  // The index check alone would pass a table missing its trailing rows. This count closes that
  // gap, as long as singleExtracted is the highest enumerator.
  return std::size(kRows) == static_cast<size_t>(Text::singleExtracted) + 1;
}
// Evaluated during compilation, so a misordered or incomplete table never builds rather than
// returning the wrong wording at run time.
static_assert(inEnumOrder(), "one row per text, in enum order");

}  // namespace

// The view points into the constexpr table's string literals, so it remains valid for the life of
// the program.
std::string_view code(Text text) { return row(text).code; }

// Scans the wording once, left to right, copying characters and substituting each {name} slot that
// has a value. For example, "{n} file{s}" with n="3" and s="s" gives "3 files". With only n given,
// it gives "3 file{s}".
std::string message(Text text, Values values) {
  // Slots are filled in the string platform::localWording returns, not in the table text. Whatever
  // it returns must therefore still contain the {name} slots for substitution to happen.
  const std::string wording = platform::localWording(std::string(row(text).wording));
  std::string out;
  // Only a capacity hint for the wording plus some room for filled values. The result may still
  // grow past it.
  out.reserve(wording.size() + 64);
  // The index advances by one per copied character, or jumps past a whole slot when one is filled.
  // Filled values are never rescanned, so braces inside a value are kept literally.
  for (size_t at = 0; at < wording.size();) {
    if (wording[at] == '{') {
      // The search runs to the first closing brace after this '{'. In "{a{b}", the slot read here
      // is "a{b", which usually matches nothing. The '{' is then copied and the later "{b}" is
      // filled on its own.
      size_t end = wording.find('}', at);
      // An unclosed '{' is copied like any other character.
      if (end != std::string::npos) {
        // The slot name excludes both braces: for "{n}" at position at, the name is the single
        // character at at + 1.
        std::string_view slot(wording.data() + at + 1, end - at - 1);
        const std::string* value = nullptr;
        // The loop does not stop at the first hit, so if Values names a slot twice, the last entry
        // is used.
        for (const auto& [name, filled] : values) {
          if (name == slot) value = &filled;
        }
        // Only a matched slot is replaced; the index then resumes just after its closing brace.
        if (value) {
          out += *value;
          at = end + 1;
          continue;
        }
      }
    }
    // Reached for ordinary characters, for an unclosed '{', and for a slot with no value. In the
    // last case only the '{' is copied here, and the slot name and '}' follow as plain text.
    out += wording[at++];
  }
  return out;
}

// Builds a Notice from the row's code and the filled message, in that order, by brace
// initialisation. For the rows with an empty code, the first part is an empty string.
Notice notice(Text text, Values values) { return {std::string(code(text)), message(text, values)}; }

}  // namespace zelk::SmartSelectWording
