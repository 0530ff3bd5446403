/*
 * Settles the bases AI apps proposed. pending() lists the proposals still waiting in the ledger
 * within kWindowDays, and find() picks one by its full id or by a prefix that only one id starts
 * with. approve() writes the new base into bases.json and only then records the decision;
 * decline() only records it. Each decision is a suggestion event by the user carrying the proposal
 * id and its outcome, which zelk-mcp reads as settling the proposal.
 */
#include "dashboard/proposal_answers.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>

#include "dashboard/bases_file.h"
#include "platform/iso_date.h"
#include "platform/unicode.h"
#include "platform/uuid.h"

namespace zelk::dashboard::ProposalAnswers {
namespace {

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// Converts through unsigned char so bytes above 127 are not passed to toupper as negative values;
// only ASCII letters change.
std::string upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The decision row zelk-mcp reads: it settles the proposal once it is newer than it.
void recordDecision(ActivityLedger& ledger, const ActivityLedger::Proposal& proposal,
                    const std::string& outcome, const std::optional<std::string>& baseID) {
  // A row that can't be recorded is a Refusal, so the caller learns that the proposal still waits.
  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::suggestion;
  event.actor = ActivityLedger::Actor::you;
  event.detail["proposal_id"] = proposal.id;
  event.detail["outcome"] = outcome;
  // Only an approval carries base_id, the id of the base it made.
  if (baseID) event.detail["base_id"] = *baseID;
  if (!ledger.record(event)) {
    throw Refusal("the answer could not be written to the activity ledger (" + ledger.url() +
                  "); try again");
  }
}

}  // namespace

std::vector<ActivityLedger::Proposal> pending(ActivityLedger& ledger) {
  return ledger.pendingProposals(kWindowDays);
}

ActivityLedger::Proposal find(ActivityLedger& ledger, const std::string& wanted) {
  std::vector<ActivityLedger::Proposal> waiting = pending(ledger);
  // The id is canonicalized when it parses as a UUID and used as typed otherwise; both sides are
  // uppercased. An exact match returns at once. A prefix counts only from kShortestIDPrefix
  // characters, so "3f2a9c1b" can match "3F2A9C1B-…" but "3f2a" matches nothing.
  std::string key = upper(platform::canonicalUUID(wanted).value_or(wanted));
  std::vector<const ActivityLedger::Proposal*> matches;
  for (const auto& proposal : waiting) {
    std::string id = upper(proposal.id);
    if (id == key) return proposal;
    if (key.size() >= kShortestIDPrefix && id.rfind(key, 0) == 0) matches.push_back(&proposal);
  }
  // One prefix match is taken; two or more are refused instead of picking one.
  if (matches.size() == 1) return *matches[0];
  if (matches.size() > 1)
    throw Refusal(wanted + " starts more than one proposal id; give more of it");
  throw Refusal("no proposal waiting has the id " + wanted + " (zelk proposals list shows them)");
}

Approved approve(ActivityLedger& ledger, const ActivityLedger::Proposal& proposal,
                 const std::optional<std::string>& name) {
  // Loaded before the checks, so the name clash is tested against the saved bases.
  std::vector<Base> bases = loadBases();
  Approved out;
  Base& base = out.base;
  base.name = name.value_or(proposal.name);
  // A name made only of spaces, tabs and newlines counts as no name.
  if (platform::lowercased(base.name).find_first_not_of(" \t\n") == std::string::npos) {
    throw Refusal("the proposal has no name; approve it with --name NAME");
  }
  if (std::optional<size_t> taken = findBase(bases, base.name)) {
    throw Refusal("there is already a base named " + inQuotes(bases[*taken].name) +
                  "; approve it under another name with --name NAME");
  }
  // Each path is tested with stat; paths that are gone are reported in out.gone rather than
  // failing the approval.
  for (const std::string& path : proposal.paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      base.paths.push_back(path);
    } else {
      out.gone.push_back(path);
    }
  }
  if (base.paths.empty()) {
    throw Refusal("none of the proposal's documents exist any more; decline it instead");
  }
  if (proposal.description) base.description = proposal.description;
  base.id = platform::randomUUID();
  // Creation time in whole seconds.
  base.createdAt = std::floor(platform::now());
  bases.push_back(base);
  // The base is saved before the decision is recorded.
  saveBases(bases);
  recordDecision(ledger, proposal, "approved", base.id);
  return out;
}

void decline(ActivityLedger& ledger, const ActivityLedger::Proposal& proposal) {
  recordDecision(ledger, proposal, "declined", std::nullopt);
}

}  // namespace zelk::dashboard::ProposalAnswers
