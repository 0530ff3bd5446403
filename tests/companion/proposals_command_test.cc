// `zelk proposals`: the other half of propose_base. An AI app proposes a base through zelk-mcp,
// the user approves it here, and the AI app then finds it indexed.
#include <gtest/gtest.h>

#include <filesystem>

#include "companion/companion_driver.h"

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::jsonOut;
using testing::mcpCall;
using testing::mcpInitialize;
using testing::runSession;
using testing::runZelk;
using testing::toolAnswer;
using testing::writeFile;

// Reads the files through zelk-mcp as claude-ai, then proposes them as a base; the proposal's id.
std::string propose(const std::string& name, const std::vector<std::string>& files,
                    const std::string& reason) {
  // Each session opens with the MCP initialize message under this client name, and the proposals
  // list later reports the same name as the proposal's client.
  std::string input = mcpInitialize("claude-ai");
  JSONArray paths;
  // Reads take request ids from 2 upward and the proposal takes 100, so toolAnswer can pick the
  // proposal's answer out of the session's output as long as fewer than 98 files are given.
  int id = 2;
  for (const std::string& file : files) {
    // Every file is read with optimize_file in the same session before propose_base names it.
    input += mcpCall(id++, "optimize_file", {{"file_path", file}});
    paths.push_back(file);
  }
  input +=
      mcpCall(100, "propose_base", {{"name", name}, {"file_paths", paths}, {"reason", reason}});
  // All requests go to one session as a single input, and the answers are matched to them by id
  // afterwards.
  auto run = runSession(input);
  std::optional<testing::ToolAnswer> answer = toolAnswer(run.out, 100);
  // A missing or failed answer records a failure and returns an empty id, which each caller stops
  // on with ASSERT_FALSE(id.empty()).
  if (!answer || answer->isError) {
    ADD_FAILURE() << run.out << run.err;
    return "";
  }
  // The tool's answer text is itself JSON; the id is its proposal_id member.
  return *JSONValue::parse(answer->text).find("proposal_id")->string();
}

TEST(ProposalsCommand, AnApprovedProposalBecomesAnIndexedBaseTheAIAppFinds) {
  IsolatedHome home;
  std::string report = writeFile(home.dir().file("Clients/report.txt"),
                                 "Acme retainer invoice: total due 4,250.00 by 2024-05-31.");
  std::string id = propose("Client work", {report}, "The user keeps asking about Acme.");
  ASSERT_FALSE(id.empty());

  // Only this one proposal waits, so it is element 0 of the list.
  JSONValue pending = jsonOut(runZelk({"proposals", "list", "--json"}));
  ASSERT_EQ(pending.array()->size(), 1u);
  const JSONValue& p = (*pending.array())[0];
  EXPECT_EQ(*p.find("id")->string(), id);
  EXPECT_EQ(*p.find("name")->string(), "Client work");
  // Slashes::plain leaves the path's slashes unescaped, so the encoded one-element array can be
  // compared with the path as written.
  EXPECT_EQ(p.find("paths")->encode(JSONValue::Slashes::plain), "[\"" + report + "\"]");
  EXPECT_EQ(*p.find("reason")->string(), "The user keeps asking about Acme.");
  EXPECT_EQ(*p.find("client")->string(), "claude-ai");
  // Only the length of proposed_at is checked, 20 characters, because its value changes from run
  // to run.
  EXPECT_EQ(p.find("proposed_at")->string()->size(), 20u);

  // Only the first 8 characters of the id are passed, so approve accepts a prefix that picks out
  // one waiting proposal.
  auto approved = runZelk({"proposals", "approve", id.substr(0, 8)});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_NE(approved.out.find("Approved: base \"Client work\" with 1 document.\n"),
            std::string::npos);
  // Approval also builds the base's index at once, and the output reports 1 document indexed and 0
  // skipped.
  EXPECT_NE(approved.out.find("Client work: 1 document indexed, 0 skipped"), std::string::npos)
      << approved.out;
  // An approved proposal no longer waits, so the list is now an empty JSON array.
  EXPECT_EQ(jsonOut(runZelk({"proposals", "list", "--json"})).encode(), "[]");

  // A fresh session under the same client runs list_bases to see the approved base as the AI app
  // would.
  auto session = runSession(mcpInitialize("claude-ai") + mcpCall(2, "list_bases", JSONObject{}));
  std::optional<testing::ToolAnswer> listed = toolAnswer(session.out, 2);
  ASSERT_TRUE(listed) << session.out;
  JSONValue bases = JSONValue::parse(listed->text);
  ASSERT_EQ(*bases.find("count")->number(), 1) << listed->text;
  const JSONValue& base = (*bases.find("bases")->array())[0];
  EXPECT_EQ(*base.find("name")->string(), "Client work");
  EXPECT_EQ(*base.find("indexed")->boolean(), true);
  EXPECT_EQ(*base.find("documents_indexed")->number(), 1);
}

TEST(ProposalsCommand, DeclineSettlesItAndRefusalsExplain) {
  IsolatedHome home;
  std::string a = writeFile(home.dir().file("a.txt"), "Lease of the office, rent 1,900.00");
  std::string b = writeFile(home.dir().file("b.txt"), "Car insurance premium 610.00");
  // An empty reason is accepted when proposing.
  std::string first = propose("Office", {a}, "");
  std::string second = propose("Car", {b}, "");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // A base named "office" is added by hand so that approving the proposal "Office" clashes with
  // it; the refusal below shows that names are compared ignoring case.
  ASSERT_EQ(runZelk({"bases", "add", "office", home.dir().file("a.txt")}).status, 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Usage errors (a missing ID, an unknown subcommand) exit with status 2, while refused actions
  // (an unknown id, a name clash) exit with status 1.
  const Case refusals[] = {
      {{"proposals", "approve", "00000000-0000-4000-8000-000000000000"},
       1,
       "zelk: no proposal waiting has the id 00000000-0000-4000-8000-000000000000 (zelk proposals "
       "list shows them)\n"},
      {{"proposals", "approve", first},
       1,
       "zelk: there is already a base named \"office\"; approve it under another name with --name "
       "NAME\n"},
      {{"proposals", "approve"},
       2,
       "zelk: usage: zelk proposals approve ID [--name NAME] (see zelk proposals approve "
       "--help)\n"},
      {{"proposals", "accept", first},
       2,
       "zelk: zelk proposals: no subcommand \"accept\"; use list, approve or decline (see zelk "
       "proposals --help)\n"},
  };
  // These run before any decline or approval, so both proposals are still waiting, and the refused
  // approval of `first` leaves it waiting for the renamed approval below.
  for (const Case& c : refusals) {
    auto run = runZelk(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.err, c.err);
  }

  auto declined = runZelk({"proposals", "decline", second});
  ASSERT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.out, "Declined \"Car\".\n");
  // With --name the base gets a name that doesn't clash, so the same proposal is now approved.
  auto renamed = runZelk({"proposals", "approve", first, "--name", "Office lease"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(jsonOut(runZelk({"proposals", "list", "--json"})).encode(), "[]");
  auto text = runZelk({"proposals", "list"});
  // Without --json, an empty list is reported as a sentence rather than as "[]".
  EXPECT_EQ(text.out, "No proposals are waiting.\n");
  JSONValue bases = jsonOut(runZelk({"bases", "list", "--json"}));
  // The hand-added "office" base was added first, so "Office lease" is second in the list.
  ASSERT_EQ(bases.array()->size(), 2u);
  EXPECT_EQ(*(*bases.array())[1].find("name")->string(), "Office lease");
}

}  // namespace
}  // namespace zelk
