// The user's answers to the bases AI apps proposed with propose_base: the decision rows zelk-mcp
// reads back from the ledger, and the base an approval makes. Shared by `zelk proposals` and the
// dashboard.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bases/base.h"
#include "dashboard/refusal.h"
#include "ledger/activity_ledger.h"

namespace zelk::dashboard::ProposalAnswers {

// The window zelk-mcp counts waiting proposals in: older ones no longer wait.
inline constexpr double kWindowDays = 14;
// The shortest id prefix taken for a whole id: 8 hexadecimal digits rarely repeat.
inline constexpr size_t kShortestIDPrefix = 8;

// The waiting proposals, newest first.
std::vector<ActivityLedger::Proposal> pending(ActivityLedger& ledger);
// The waiting proposal whose id is `wanted` (any case), or starts with it (8 characters at
// least); a Refusal when none or several are.
ActivityLedger::Proposal find(ActivityLedger& ledger, const std::string& wanted);

struct Approved {
  Base base;                      // added to bases.json
  std::vector<std::string> gone;  // proposed paths that no longer exist, left out
};
// Adds the proposal's base (named `name` when given) with the paths that still exist and records
// the approval. Refused: no name, a name taken, nothing left, a ledger that can't be written.
Approved approve(ActivityLedger& ledger, const ActivityLedger::Proposal& proposal,
                 const std::optional<std::string>& name);
// Records the decline; the AI app may propose again.
void decline(ActivityLedger& ledger, const ActivityLedger::Proposal& proposal);

}  // namespace zelk::dashboard::ProposalAnswers
