#include "companion/proposals_command.h"

#include <sys/stat.h>

#include <cmath>
#include <iostream>

#include "companion/bases_file.h"
#include "companion/command_args.h"
#include "companion/index_command.h"
#include "json/json_value.h"
#include "ledger/activity_ledger.h"
#include "platform/iso_date.h"
#include "platform/unicode.h"
#include "platform/uuid.h"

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

// The window zelk-mcp counts waiting proposals in: older ones no longer wait.
constexpr double kProposalWindowDays = 14;
// The shortest id prefix taken for a whole id: 8 hexadecimal digits rarely repeat.
constexpr size_t kShortestIDPrefix = 8;

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

ActivityLedger::Proposal findProposal(const std::string& wanted) {
  std::vector<ActivityLedger::Proposal> pending =
      ActivityLedger::shared().pendingProposals(kProposalWindowDays);
  std::string key = platform::canonicalUUID(wanted).value_or(wanted);
  for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::vector<const ActivityLedger::Proposal*> matches;
  for (const auto& proposal : pending) {
    std::string id = proposal.id;
    for (char& c : id) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (id == key) return proposal;
    if (key.size() >= kShortestIDPrefix && id.rfind(key, 0) == 0) matches.push_back(&proposal);
  }
  if (matches.size() == 1) return *matches[0];
  if (matches.size() > 1)
    throw problem(wanted + " starts more than one proposal id; give more of it");
  throw problem("no proposal waiting has the id " + wanted + " (zelk proposals list shows them)");
}

// The decision row zelk-mcp reads: it settles the proposal once it is newer than it.
void recordDecision(const ActivityLedger::Proposal& proposal, const std::string& outcome,
                    const std::optional<std::string>& baseID) {
  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::suggestion;
  event.actor = ActivityLedger::Actor::you;
  event.detail["proposal_id"] = proposal.id;
  event.detail["outcome"] = outcome;
  if (baseID) event.detail["base_id"] = *baseID;
  if (!ActivityLedger::shared().record(event)) {
    throw problem("the answer could not be written to the activity ledger (" +
                  ActivityLedger::shared().url() + "); try again");
  }
}

int list(const CommandArgs& args) {
  args.expect(0, 0, "zelk proposals list [--json]");
  std::vector<ActivityLedger::Proposal> pending =
      ActivityLedger::shared().pendingProposals(kProposalWindowDays);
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
  ActivityLedger::Proposal proposal = findProposal(args.positional()[0]);
  std::vector<Base> bases = loadBases();
  Base base;
  base.name = args.value("--name").value_or(proposal.name);
  if (platform::lowercased(base.name).find_first_not_of(" \t\n") == std::string::npos) {
    throw problem("the proposal has no name; approve it with --name NAME");
  }
  if (std::optional<size_t> taken = findBase(bases, base.name)) {
    throw problem("there is already a base named " + inQuotes(bases[*taken].name) +
                  "; approve it under another name with --name NAME");
  }
  std::vector<std::string> gone;
  for (const std::string& path : proposal.paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      base.paths.push_back(path);
    } else {
      gone.push_back(path);
    }
  }
  if (base.paths.empty()) {
    throw problem("none of the proposal's documents exist any more; decline it instead");
  }
  if (proposal.description) base.description = proposal.description;
  base.id = platform::randomUUID();
  base.createdAt = std::floor(platform::now());
  bases.push_back(base);
  saveBases(bases);
  recordDecision(proposal, "approved", base.id);
  std::cout << "Approved: base " << inQuotes(base.name) << " with " << base.paths.size()
            << " document" << (base.paths.size() == 1 ? "" : "s") << ".\n";
  for (const std::string& path : gone)
    std::cout << "  left out (no longer there): " << path << "\n";
  return buildIndexes({base});
}

int decline(const CommandArgs& args) {
  args.expect(1, 1, "zelk proposals decline ID");
  ActivityLedger::Proposal proposal = findProposal(args.positional()[0]);
  recordDecision(proposal, "declined", std::nullopt);
  std::cout << "Declined " << inQuotes(proposal.name) << ".\n";
  return kExitOK;
}

}  // namespace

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
  if (args->has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  return handler(*args);
}

}  // namespace zelk::companion
