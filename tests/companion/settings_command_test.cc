// `zelk settings`, `zelk token`, `zelk model install`, `zelk activity` and the help of every
// command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "companion/activity_command.h"
#include "companion/companion_driver.h"
#include "settings/zelk_shared.h"

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::jsonOut;
using testing::mcpCall;
using testing::mcpInitialize;
using testing::readWhole;
using testing::runSession;
using testing::runZelk;
using testing::writeFile;

TEST(SettingsCommand, SetStoresTypedValuesAndKeepsUnknownMembers) {
  IsolatedHome home;
  const std::string prefs = home.supportDir() + "/prefs.json";
  // The file starts with a key zelk doesn't know and a known one; every set must rewrite only its
  // own key and keep someFutureKey as it is.
  writeFile(prefs, R"({"someFutureKey":[1,2],"aiOrganizeBases":true})");
  struct Case {
    std::string key, value;
    std::string stored;  // the member as prefs.json then holds it
  };
  // Values are parsed by the key's type. Booleans take words such as off (stored false) and yes
  // (stored true). sensitiveRules takes comma-separated key=action pairs or a JSON object, and
  // "email=redact, dob=off" is stored with its keys sorted. extensionDevIDs takes a comma list or
  // a JSON array, and text values are stored as JSON strings.
  const Case cases[] = {
      {"aiOrganizeBases", "false", "false"},
      {"reviewBeforeCopying", "off", "false"},
      {"highAccuracyFloor", "yes", "true"},
      {"placeholderStyle", "last4", "\"last4\""},
      {"sensitiveRules", "email=redact, dob=off", R"({"dob":"off","email":"redact"})"},
      {"sensitiveRules", R"({"ssn":"flag"})", R"({"ssn":"flag"})"},
      {"extensionDevIDs", "abc,def", R"(["abc","def"])"},
      {"extensionDevIDs", R"(["x"])", R"(["x"])"},
      {"judgeEndpoint", "http://127.0.0.1:8080", "\"http://127.0.0.1:8080\""},
      {"judgeModel", "qwen2.5:3b-instruct", "\"qwen2.5:3b-instruct\""},
  };
  // prefs.json is parsed again after every set, so each case checks the file that one command
  // left. The second sensitiveRules case shows that a new value replaces the old object rather
  // than merging into it.
  for (const Case& c : cases) {
    auto run = runZelk({"settings", "set", c.key, c.value});
    ASSERT_EQ(run.status, 0) << c.key << ": " << run.err;
    JSONValue file = JSONValue::parse(readWhole(prefs));
    EXPECT_EQ(file.find(c.key)->encode(JSONValue::Slashes::plain), c.stored) << c.key;
    EXPECT_EQ(file.find("someFutureKey")->encode(), "[1,2]");
  }
  // After every write the file has mode 0600, so only its owner can read or write it.
  struct stat st {};
  ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What zelk-mcp's settings layer reads from the file just written.
  testing::ScopedEnv prefsPath("ZELK_PREFS_PATH", prefs);
  // The last boolean written to aiOrganizeBases was false (the first case), and the endpoint and
  // model are the last values the table set.
  EXPECT_FALSE(ZelkShared::aiOrganizeBases());
  EXPECT_EQ(ZelkShared::judgeEndpoint(), "http://127.0.0.1:8080");
  EXPECT_EQ(ZelkShared::judgeModel(), "qwen2.5:3b-instruct");

  // get prints the bare value and a newline; with --json it prints the stored JSON form instead.
  EXPECT_EQ(runZelk({"settings", "get", "judgeModel"}).out, "qwen2.5:3b-instruct\n");
  EXPECT_EQ(runZelk({"settings", "get", "sensitiveRules", "--json"}).out, "{\"ssn\":\"flag\"}\n");
  // unset removes the member from the file, and the command's line shows the key as not set, at
  // its default.
  auto unset = runZelk({"settings", "unset", "judgeModel"});
  EXPECT_EQ(unset.out, "judgeModel = (not set)  (default)\n");
  EXPECT_EQ(JSONValue::parse(readWhole(prefs)).find("judgeModel"), nullptr);
}

TEST(SettingsCommand, RefusesUnknownKeysAndValuesOfTheWrongType) {
  IsolatedHome home;
  const std::string prefs = home.supportDir() + "/prefs.json";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Refused keys and values exit with status 1 and name the accepted choices; set with no value is
  // a usage error and exits with status 2.
  const Case cases[] = {
      {{"settings", "set", "darkMode", "true"},
       1,
       "zelk: no setting is called \"darkMode\"; the settings are placeholderStyle, "
       "sensitiveRules, reviewBeforeCopying, highAccuracyFloor, aiOrganizeBases, extensionDevIDs, "
       "judgeEndpoint, judgeModel\n"},
      {{"settings", "set", "aiOrganizeBases", "maybe"},
       1,
       "zelk: aiOrganizeBases is true or false, not \"maybe\"\n"},
      {{"settings", "set", "placeholderStyle", "stars"},
       1,
       "zelk: placeholderStyle is labeled or last4, not \"stars\"\n"},
      {{"settings", "set", "sensitiveRules", "shoe_size=redact"},
       1,
       "zelk: no category is called \"shoe_size\"; the categories are ssn, ein, card, iban, "
       "routing, passport_mrz, ca_sin, nz_ird, uk_nino, au_tfn, passport, drivers_license, "
       "bank_account, dob, name, address, phone, email\n"},
      {{"settings", "set", "sensitiveRules", "ssn=hide"},
       1,
       "zelk: the action for ssn is redact, flag or off\n"},
      {{"settings", "set", "judgeEndpoint", "http://192.168.1.20:8080"},
       1,
       "zelk: 192.168.1.20 is not this computer: the judge endpoint must be a loopback address "
       "(127.0.0.1, ::1 or localhost), so that passages of the user's documents never leave it\n"},
      {{"settings", "set", "judgeEndpoint", "https://127.0.0.1:8080"},
       1,
       "zelk: use http://, not https://: the endpoint runs on this computer\n"},
      {{"settings", "set", "judgeEndpoint", "http://example.com/v1"},
       1,
       "zelk: example.com is not a loopback address: use 127.0.0.1, ::1 or localhost\n"},
      {{"settings", "set", "judgeModel"},
       2,
       "zelk: usage: zelk settings set KEY VALUE (see zelk settings set --help)\n"},
      {{"settings", "get", "nope"},
       1,
       "zelk: no setting is called \"nope\"; the settings are placeholderStyle, sensitiveRules, "
       "reviewBeforeCopying, highAccuracyFloor, aiOrganizeBases, extensionDevIDs, judgeEndpoint, "
       "judgeModel\n"},
  };
  for (const Case& c : cases) {
    auto run = runZelk(c.args);
    // c.args[2] is the key in every case, so it labels a failing case.
    EXPECT_EQ(run.status, c.status) << c.args[2];
    EXPECT_EQ(run.err, c.err);
  }
  // Reading an empty string shows that none of the refused commands wrote prefs.json.
  EXPECT_EQ(readWhole(prefs), "");  // nothing was written

  // A prefs.json that doesn't parse is refused with status 1 and left byte for byte as it was,
  // rather than overwritten.
  writeFile(prefs, "{\"aiOrganizeBases\": tru");
  auto broken = runZelk({"settings", "set", "judgeModel", "m"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "zelk: " + prefs +
                            " is not a JSON object, so it is left as it is; fix it or remove it, "
                            "then try again\n");
  EXPECT_EQ(readWhole(prefs), "{\"aiOrganizeBases\": tru");
}

TEST(TokenCommand, WritesAFresh48CharacterPrivateTokenEachTime) {
  IsolatedHome home;
  for (const char* which : {"http", "ext"}) {
    auto first = runZelk({"token", which});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string path =
        home.supportDir() + (which == std::string("ext") ? "/ext-token" : "/http-token");
    EXPECT_EQ(first.out, path + "\n");
    std::string token = readWhole(path);
    // The file holds 49 bytes: find_first_not_of returning 48 shows that the first 48 are
    // lowercase hex digits and the 49th is not.
    ASSERT_EQ(token.size(), 49u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 48u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second run for the same kind replaces the token, so each run writes a new value.
    ASSERT_EQ(runZelk({"token", which}).status, 0);
    EXPECT_NE(readWhole(path), token);
  }
  // Only http and ext are token kinds; anything else is a usage error with status 2.
  auto wrong = runZelk({"token", "ssh"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "zelk: zelk token: say http or ext, not \"ssh\" (see zelk token --help)\n");
}

TEST(ModelCommand, RefusesAFolderWithoutTheModel) {
  IsolatedHome home;
  auto run = runZelk({"model", "install", home.dir().path()});
  EXPECT_EQ(run.status, 1);
  // rfind(..., 0) == 0 checks only that the error starts with this text; whatever follows is not
  // pinned.
  EXPECT_EQ(run.err.rfind("zelk model install: no model.safetensors in " + home.dir().path(), 0),
            0u)
      << run.err;
  // remove is not a model subcommand, so the usage line for install is printed with status 2.
  auto usage = runZelk({"model", "remove"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "zelk: usage: zelk model install FOLDER (see zelk model --help)\n");
}

TEST(ActivityCommand, ShowsTheAppToolDocumentsTokensAndHiddenValuesByCategory) {
  IsolatedHome home;
  std::string file = writeFile(home.dir().file("Tax/letter.txt"),
                               "Dear Ana, your SSN 123-45-6789 was used to file. Refund 1,204.00.");
  // One optimize_file call on a file holding an SSN-shaped value is enough to record an event
  // whose hidden counts show ssn 1.
  auto session =
      runSession(mcpInitialize("claude-ai") + mcpCall(2, "optimize_file", {{"file_path", file}}));
  ASSERT_TRUE(testing::toolAnswer(session.out, 2)) << session.out;

  JSONValue events = jsonOut(runZelk({"activity", "--json"}));
  const JSONValue* read = nullptr;
  // The event is picked by its tool rather than by its position; when several match, the last one
  // seen is kept.
  for (const JSONValue& e : *events.array()) {
    if (e.find("tool")->string() && *e.find("tool")->string() == "optimize_file") read = &e;
  }
  ASSERT_NE(read, nullptr) << events.encode();
  EXPECT_EQ(*read->find("client")->string(), "claude-ai");
  EXPECT_EQ(*read->find("kind")->string(), "optimize");
  EXPECT_EQ(read->find("documents")->encode(JSONValue::Slashes::plain), "[\"" + file + "\"]");
  EXPECT_EQ(read->find("hidden")->encode(), "{\"ssn\":1}");
  // Only the sign of tokens_before is checked, because the count depends on how the text is
  // tokenized.
  EXPECT_GT(*read->find("tokens_before")->number(), 0);

  // The event was just recorded, so --since 1h includes it; the text line shows the client, the
  // tool and the file's base name.
  auto text = runZelk({"activity", "--since", "1h"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("  claude-ai  optimize_file  letter.txt  "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(" tokens  hidden: ssn 1\n"), std::string::npos) << text.out;

  auto bad = runZelk({"activity", "--since", "yesterday"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "zelk: zelk activity: --since takes 30m, 12h, 7d or a date like "
            "2026-10-11T00:00:00Z, not \"yesterday\"\n");
}

TEST(ActivityCommand, SinceTakesMinutesHoursDaysOrADate) {
  const double now = 1'800'000'000;
  // A span is subtracted from now in seconds: 30m gives 1800, 12h gives 43200 and 7d gives 604800.
  EXPECT_EQ(companion::sinceTime("30m", now), now - 1800);
  EXPECT_EQ(companion::sinceTime("12h", now), now - 43200);
  EXPECT_EQ(companion::sinceTime("7d", now), now - 604800);
  // A date is an absolute UTC time and does not depend on now; the expected value is that instant
  // in Unix seconds.
  EXPECT_EQ(companion::sinceTime("2026-10-11T22:16:00Z", now), 1791756960);
  // An empty text, a unit with no count, an unknown unit, a negative, a fraction and 99999999d all
  // give nullopt.
  for (const char* bad : {"", "d", "7w", "-1d", "1.5h", "99999999d"}) {
    EXPECT_EQ(companion::sinceTime(bad, now), std::nullopt) << bad;
  }
}

TEST(CompanionHelp, EveryCommandHasHelpAndExitsZero) {
  IsolatedHome home;
  const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                          {"bases", "--help"},
                                                          {"bases", "add", "--help"},
                                                          {"index", "--help"},
                                                          {"watch", "--help"},
                                                          {"proposals", "--help"},
                                                          {"proposals", "approve", "--help"},
                                                          {"settings", "--help"},
                                                          {"token", "--help"},
                                                          {"model", "--help"},
                                                          {"activity", "--help"}};
  // Every help request must exit with 0, print text mentioning zelk on stdout and leave stderr
  // empty.
  for (const auto& words : commands) {
    auto run = runZelk(words);
    EXPECT_EQ(run.status, 0) << words[0];
    EXPECT_NE(run.out.find("zelk"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  // With no words at all, zelk exits with usage status 2.
  auto none = runZelk({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "zelk: say what to do (see zelk --help)\n");
}

}  // namespace
}  // namespace zelk
