/*
 * Implements `zelk proposals`: shows, approves or declines the bases that AI apps proposed,
 * working on the shared ActivityLedger through dashboard::ProposalAnswers. proposalsCommand picks
 * the subcommand from the first word, builds CommandArgs with the flags that subcommand allows and
 * runs its handler. Approving creates the base and then builds its index, whose status becomes the
 * exit status.
 */
#include "companion/proposals_command.h"

#include <iostream>

#include "companion/command_args.h"
#include "companion/index_command.h"
#include "dashboard/proposal_answers.h"
#include "json/json_value.h"
#include "ledger/activity_ledger.h"
#include "platform/iso_date.h"

namespace zelk::companion {

namespace {

constexpr const char* kHelp =
    "zelk proposals: bases the AI apps proposed with propose_base, waiting for your answer\n"
    "\n"
    "  zelk proposals list [--json]           the waiting proposals, newest first\n"
    "  zelk proposals approve ID [--name N]   make the base (named N instead) and index it\n"
    "  zelk proposals decline ID              say no; the AI app may propose again\n"
    "\n"
    "ID may be shortened to its first 8 characters.\n";

namespace Answers = dashboard::ProposalAnswers;

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// The JSON form prints an empty array when nothing waits; reason and client are null there when
// absent.
int list(const CommandArgs& args) {
  args.expect(0, 0, "zelk proposals list [--json]");
  std::vector<ActivityLedger::Proposal> pending = Answers::pending(ActivityLedger::shared());
  if (args.has("--json")) {
    JSONArray out;
    for (const auto& p : pending) {
      JSONArray paths(p.paths.begin(), p.paths.end());
      out.push_back(JSONObject{{"id", p.id},
                               {"name", p.name},
                               {"paths", std::move(paths)},
                               {"reason", p.reason ? JSONValue(*p.reason) : JSONValue()},
                               {"client", p.client ? JSONValue(*p.client) : JSONValue()},
                               {"proposed_at", platform::iso8601(p.at)}});
    }
    std::cout << JSONValue(std::move(out)).encode(JSONValue::Slashes::plain) << "\n";
    return kExitOK;
  }
  if (pending.empty()) {
    std::cout << "No proposals are waiting.\n";
    return kExitOK;
  }
  for (const auto& p : pending) {
    // A proposal without a client is shown as coming from "an AI app".
    std::cout << p.id << "  " << inQuotes(p.name) << " from " << p.client.value_or("an AI app")
              << ", " << platform::iso8601(p.at) << "\n";
    if (p.reason) std::cout << "    why: " << *p.reason << "\n";
    for (const std::string& path : p.paths) std::cout << "    " << path << "\n";
  }
  std::cout << "Answer with: zelk proposals approve ID   or   zelk proposals decline ID\n";
  return kExitOK;
}

int approve(const CommandArgs& args) {
  args.expect(1, 1, "zelk proposals approve ID [--name NAME]");
  ActivityLedger& ledger = ActivityLedger::shared();
  // Answers::find resolves the ID typed by the user to one proposal before anything is changed.
  ActivityLedger::Proposal proposal = Answers::find(ledger, args.positional()[0]);
  Answers::Approved approved = Answers::approve(ledger, proposal, args.value("--name"));
  const Base& base = approved.base;
  std::cout << "Approved: base " << inQuotes(base.name) << " with " << base.paths.size()
            << " document" << (base.paths.size() == 1 ? "" : "s") << ".\n";
  // Paths listed in approved.gone are not in the base; each is named so the user sees what was
  // dropped.
  for (const std::string& path : approved.gone)
    std::cout << "  left out (no longer there): " << path << "\n";
  // The new base is indexed at once; the build's status is this command's exit status.
  return buildIndexes({base});
}

int decline(const CommandArgs& args) {
  args.expect(1, 1, "zelk proposals decline ID");
  ActivityLedger& ledger = ActivityLedger::shared();
  ActivityLedger::Proposal proposal = Answers::find(ledger, args.positional()[0]);
  Answers::decline(ledger, proposal);
  std::cout << "Declined " << inQuotes(proposal.name) << ".\n";
  return kExitOK;
}

}  // namespace

// Each subcommand gets its own set of accepted flags: --json for list, the valued --name for
// approve, none for decline.
int proposalsCommand(const std::vector<std::string>& words) {
  if (words.empty()) {
    throw usageError(
        "zelk proposals: say which: list, approve or decline (see zelk proposals "
        "--help)");
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    std::cout << kHelp;
    return kExitOK;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string command = "zelk proposals " + words[0];
  std::optional<CommandArgs> args;
  int (*handler)(const CommandArgs&) = nullptr;
  if (words[0] == "list") {
    args.emplace(rest, command, std::set<std::string>{"--json"});
    handler = list;
  } else if (words[0] == "approve") {
    args.emplace(rest, command, std::set<std::string>{}, std::set<std::string>{"--name"});
    handler = approve;
  } else if (words[0] == "decline") {
    args.emplace(rest, command);
    handler = decline;
  } else {
    throw usageError("zelk proposals: no subcommand " + inQuotes(words[0]) +
                     "; use list, approve or decline (see zelk proposals --help)");
  }
  // --help after a subcommand prints the whole help instead of running it.
  if (args->has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  return handler(*args);
}

}  // namespace zelk::companion
