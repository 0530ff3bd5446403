// The search over every base the browser asks: the question's framing taken off, the merge of two
// bases' results, the base that answers, files deleted since indexing, the early passages, and the
// answers when no base has an index or there are no bases at all.
#include "tools/all_bases_search.h"

#include <gtest/gtest.h>

#include "base_tools_support.h"
#include "floor/floor_judge.h"
#include "indexing/index_builder.h"

namespace zelk {
namespace {

using testing::homeFile;
using testing::makeBase;
using testing::setBases;
using testing::toolHome;

// Fixed identifiers, so that each base made with makeBase keeps a stable, distinct identity.
const std::string kLeases = "0A1B2C3D-0000-4000-8000-0000000000A1";
const std::string kRecipes = "0A1B2C3D-0000-4000-8000-0000000000A2";
const std::string kArchive = "0A1B2C3D-0000-4000-8000-0000000000A3";

std::string folder(const std::string& name, const std::map<std::string, std::string>& files) {
  std::string path = toolHome().path() + "/files/" + name;
  // Removes whatever an earlier test left in the folder, so a base holds only the files given
  // here.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  // homeFile takes a path relative to the files folder, hence the folder name prefix. The absolute
  // folder path is returned for makeBase.
  for (const auto& [file, text] : files) homeFile(name + "/" + file, text);
  return path;
}

// Indexes every base and makes them the user's bases.
void indexed(const std::vector<Base>& bases) {
  setBases(bases);
  // The bases are registered before indexing, and each one is indexed with a fresh IndexBuilder.
  for (const Base& base : bases) IndexBuilder().index(base);
}

std::vector<std::string> excerptFiles(const std::string& json) {
  std::vector<std::string> files;
  JSONValue answer = JSONValue::parse(json);
  // Returns an empty list when the answer has no "excerpts" array. Every excerpt is expected to
  // carry a string source_file, because the lookup below is not checked.
  if (const JSONValue* excerpts = answer.find("excerpts"); excerpts && excerpts->array()) {
    for (const JSONValue& e : *excerpts->array()) files.push_back(*e.find("source_file")->string());
  }
  return files;
}

TEST(ExtensionSearch, RewriteTakesTheChatFramingOff) {
  struct Case {
    const char* asked;
    const char* searched;
  } cases[] = {
      {"hey, can you please find the lease renewal date in my files?", "the lease renewal date?"},
      {"Okay so could you check the invoice total across all of my documents", "the invoice total"},
      {"I think there is a clause about pets - take another look at the lease",
       "clause about pets the lease"},
      // Nothing with a key word would be left: the question is searched as asked.
      {"please, can you look again", "please, can you look again"},
  };
  // For example, "hey, can you please find the lease renewal date in my files?" loses its
  // greeting, request and "in my files" and becomes "the lease renewal date?", keeping the
  // question mark.
  for (const Case& c : cases) EXPECT_EQ(ExtensionSearch::rewrite(c.asked), c.searched) << c.asked;
}

CrossDocHit hit(const std::string& file, const std::string& excerpt, double relevance) {
  CrossDocHit h;
  h.filename = file;
  h.excerpt = excerpt;
  h.relevance = relevance;
  // Every hit gets the same location, so only file, excerpt and relevance vary between hits.
  h.sourceLocation = "Section 1";
  return h;
}

TEST(AllBasesSearch, InterleavedTakesHitsRankByRankWithinTheBudget) {
  CrossDocResult leader;
  leader.confidence = 0.8;
  leader.documentsSearched = 3;
  leader.hits = {hit("a.txt", std::string(40, 'a'), 1.0), hit("b.txt", std::string(40, 'b'), 0.5)};
  leader.docRelevance = {{"a.txt", 1.0}, {"shared.txt", 0.2}};
  CrossDocResult second;
  second.confidence = 0.4;
  second.documentsSearched = 2;
  second.hits = {hit("c.txt", std::string(40, 'c'), 1.0), hit("d.txt", std::string(200, 'd'), 1)};
  second.docRelevance = {{"c.txt", 1.0}, {"shared.txt", 0.8}};

  // 40 + 2 + 40 + 2 + 40 fit in 130; d.txt's 200 characters do not and are skipped.
  CrossDocResult merged = MCPTools::interleaved({leader, second}, 130);
  ASSERT_EQ(merged.hits.size(), 3u);
  EXPECT_EQ(merged.hits[0].filename, "a.txt");
  EXPECT_EQ(merged.hits[1].filename, "c.txt");
  EXPECT_EQ(merged.hits[2].filename, "b.txt");
  EXPECT_DOUBLE_EQ(merged.hits[1].relevance, 0.5);  // scaled by 0.4 / 0.8
  EXPECT_DOUBLE_EQ(merged.confidence, 0.8);
  EXPECT_EQ(merged.documentsSearched, 5);
  EXPECT_EQ(merged.documentsWithHits, 3);
  EXPECT_EQ(merged.matchQuality, MatchQuality::unknown);
  EXPECT_DOUBLE_EQ(merged.docRelevance["shared.txt"], 0.4);  // the larger of 0.2 and 0.5 * 0.8

  // The first hit is taken even when it alone is over the budget; nothing after it then fits.
  CrossDocResult tight = MCPTools::interleaved({second, leader}, 10);
  ASSERT_EQ(tight.hits.size(), 1u);
  EXPECT_EQ(tight.hits[0].filename, "c.txt");
}

TEST(AllBasesSearch, AnswersFromTheBaseThatHoldsTheAnswerAndHandsOverItsPassagesEarly) {
  indexed({
      makeBase(kRecipes, "Recipes",
               {folder("recipes", {{"soup.txt", "Tomato soup needs basil, garlic and stock.\n"}})}),
      makeBase(kLeases, "Leases",
               {folder("leases", {{"lease.txt",
                                   "The lease renewal date is March 3, 2027. Tenant SSN "
                                   "123-45-6789 is on file.\n"}})}),
  });
  std::string earlyBase;
  JSONArray earlyPassages;
  // Captures the base and passages handed over before smartSelectAllBases returns, so they can be
  // checked afterwards.
  auto early = [&](const std::string& base, const JSONArray& passages) {
    earlyBase = base;
    earlyPassages = passages;
  };
  MCPTools::AllBasesAnswer answer = MCPTools::smartSelectAllBases(
      ToolCall(JSONObject{}), "hey, can you please find the lease renewal date in my files?",
      std::nullopt, std::nullopt, early, true);
  EXPECT_EQ(answer.base, "Leases");
  EXPECT_EQ(answer.bases, std::vector<std::string>{"Leases"});
  EXPECT_EQ(excerptFiles(answer.json), std::vector<std::string>{"lease.txt"});
  // The SSN in the lease text must not appear in the answer. In the early passage it is masked
  // behind a "[SSN " marker.
  EXPECT_EQ(answer.json.find("123-45-6789"), std::string::npos);

  EXPECT_EQ(earlyBase, "Leases");
  ASSERT_EQ(earlyPassages.size(), 1u);
  const JSONValue& passage = earlyPassages[0];
  EXPECT_EQ(*passage.find("source_file")->string(), "lease.txt");
  EXPECT_EQ(passage.find("location_label")->string()->rfind("lease.txt \u00b7 ", 0), 0u);
  const std::string& text = *passage.find("text")->string();
  EXPECT_NE(text.find("[SSN "), std::string::npos) << text;
  EXPECT_EQ(text.find("123-45-6789"), std::string::npos) << text;
  // Early passages carry the file, a location label starting with the file name and " · ", and the
  // text, but no section id or relevance.
  EXPECT_EQ(passage.find("section_id"), nullptr);
  EXPECT_EQ(passage.find("relevance"), nullptr);
}

TEST(AllBasesSearch, TwoBasesEquallyCloseAreMergedAndBothNamed) {
  const std::string text = "The parking permit renewal costs 45 dollars a year.\n";
  // Leases and Archive hold the same text, so they tie on the question, while Recipes does not
  // match. With merging on, both tied bases are named, and both files are quoted.
  indexed({
      makeBase(kLeases, "Leases", {folder("leases", {{"permit-a.txt", text}})}),
      makeBase(kArchive, "Archive", {folder("archive", {{"permit-b.txt", text}})}),
      makeBase(kRecipes, "Recipes", {folder("recipes", {{"soup.txt", "Basil and garlic.\n"}})}),
  });
  MCPTools::AllBasesAnswer answer =
      MCPTools::smartSelectAllBases(ToolCall(JSONObject{}), "parking permit renewal cost",
                                    std::nullopt, std::nullopt, nullptr, true);
  ASSERT_TRUE(answer.base);
  EXPECT_EQ(answer.bases.size(), 2u);
  std::vector<std::string> files = excerptFiles(answer.json);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"permit-a.txt", "permit-b.txt"}));

  // Without the extension's merge, only the leader answers; a preferred base wins the tie.
  MCPTools::AllBasesAnswer preferred =
      MCPTools::smartSelectAllBases(ToolCall(JSONObject{}), "parking permit renewal cost",
                                    "Archive", std::nullopt, nullptr, false);
  EXPECT_EQ(preferred.base, "Archive");
  EXPECT_EQ(preferred.bases, std::vector<std::string>{"Archive"});
  EXPECT_EQ(excerptFiles(preferred.json), std::vector<std::string>{"permit-b.txt"});
}

// The index may be older than the files: a deleted file neither ranks its base first nor is
// quoted.
TEST(AllBasesSearch, FilesDeletedSinceIndexingDoNotRankTheirBase) {
  // gone.txt repeats the query terms, so the stale index would rank Leases first. Once the file is
  // removed, Archive must lead and gone.txt must not be quoted.
  std::string leases = folder("leases", {{"gone.txt", "Boat slip renewal: boat slip renewal.\n"},
                                         {"other.txt", "Utilities are paid by the landlord.\n"}});
  indexed({
      makeBase(kLeases, "Leases", {leases}),
      makeBase(kArchive, "Archive",
               {folder("archive", {{"notes.txt",
                                    "Old notes: the boat slip renewal was in May "
                                    "with many other things noted here.\n"}})}),
  });
  std::filesystem::remove(leases + "/gone.txt");
  MCPTools::AllBasesAnswer answer = MCPTools::smartSelectAllBases(
      ToolCall(JSONObject{}), "boat slip renewal", std::nullopt, std::nullopt, nullptr, true);
  EXPECT_EQ(answer.base, "Archive");
  EXPECT_EQ(excerptFiles(answer.json), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(answer.json.find("gone.txt"), std::string::npos);
}

// A judge that finds an answer only in passages that name the renewal.
class RenewalJudge : public FloorJudge {
 public:
  // The question is ignored; only the passage text decides the verdict.
  FloorVerdict judge(const std::string&, const std::string& passage) override {
    return passage.find("renewal") != std::string::npos ? FloorVerdict::answers
                                                        : FloorVerdict::none;
  }
};

TEST(AllBasesSearch, TheFloorGradesTheAnswerOfTheLeadingBase) {
  indexed({
      makeBase(kLeases, "Leases",
               {folder("leases", {{"lease.txt", "The lease renewal date is March 3, 2027.\n"}})}),
      makeBase(kRecipes, "Recipes",
               {folder("recipes", {{"soup.txt", "Lease the soup pot; the date is open.\n"}})}),
  });
  // The provider is shared across the process. It is reset right after the two calls, so later
  // tests run without this judge.
  FloorJudgeProvider::shared().setJudge(std::make_shared<RenewalJudge>());
  MCPTools::AllBasesAnswer found = MCPTools::smartSelectAllBases(
      ToolCall(JSONObject{}), "lease renewal date", std::nullopt, std::nullopt, nullptr, true);
  MCPTools::AllBasesAnswer missing = MCPTools::smartSelectAllBases(
      ToolCall(JSONObject{}), "soup pot", std::nullopt, std::nullopt, nullptr, true);
  FloorJudgeProvider::shared().setJudge(nullptr);
  EXPECT_EQ(found.base, "Leases");
  EXPECT_EQ(*JSONValue::parse(found.json).find("match_quality")->string(), "high");
  EXPECT_EQ(missing.base, "Recipes");
  EXPECT_EQ(*JSONValue::parse(missing.json).find("match_quality")->string(), "none");
  EXPECT_TRUE(excerptFiles(missing.json).empty());
}

TEST(AllBasesSearch, WithoutIndexesThePreferredOrFirstBaseAnswers) {
  // Bases are set but never indexed. The first listed base answers unless a preferred one is
  // named, and the preferred base's file text still reaches the JSON.
  setBases({
      makeBase(kRecipes, "Recipes", {folder("recipes", {{"soup.txt", "Basil and garlic.\n"}})}),
      makeBase(kLeases, "Leases", {folder("leases", {{"lease.txt", "Renewal in March.\n"}})}),
  });
  MCPTools::AllBasesAnswer first = MCPTools::smartSelectAllBases(
      ToolCall(JSONObject{}), "renewal", std::nullopt, std::nullopt, nullptr, true);
  EXPECT_EQ(first.base, "Recipes");
  EXPECT_EQ(first.bases, std::vector<std::string>{"Recipes"});
  MCPTools::AllBasesAnswer preferred = MCPTools::smartSelectAllBases(
      ToolCall(JSONObject{}), "renewal", "Leases", std::nullopt, nullptr, true);
  EXPECT_EQ(preferred.base, "Leases");
  EXPECT_NE(preferred.json.find("Renewal in March."), std::string::npos) << preferred.json;
}

TEST(AllBasesSearch, NoBasesIsRefusedWithWhatToDo) {
  // With no bases, the search throws a std::exception whose message tells the user to add a
  // folder.
  setBases({});
  try {
    MCPTools::smartSelectAllBases(ToolCall(JSONObject{}), "anything", std::nullopt, std::nullopt,
                                  nullptr, true);
    FAIL() << "no refusal";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "There are no bases yet. Add a folder in zelk first.");
  }
}

}  // namespace
}  // namespace zelk
