// The propose_base tool: an AI app suggests a new base made of documents it has read through this
// program or that already belong to a base. The suggestion is stored in the activity ledger for
// the desktop app, where only the user can turn it into a base.
//
// Thread safety: may be called from any thread; a call owns everything it builds.
#pragma once

#include <string>

#include "tools/tool_call.h"
#include "tools/tool_definition.h"

namespace zelk::MCPTools {

// At most this many documents in one proposal.
inline constexpr size_t kMaxProposedDocuments = 500;
// An app with this many proposals waiting is refused another.
inline constexpr size_t kMaxWaitingProposals = 5;
// Proposals older than this many days no longer count as waiting.
inline constexpr double kProposalWindowDays = 14;
// Refusals name at most this many files.
inline constexpr size_t kMaxNamedFiles = 10;
// The stored reason is cut to this many characters.
inline constexpr size_t kMaxReasonCharacters = 300;

// The handler of propose_base: {"status": "proposed", "proposal_id", "documents", "message"} as
// pretty-printed JSON. Throws MCPToolError when proposing is turned off, an argument is missing,
// a document is unread, gone or one too many, the app has too many proposals waiting, or the
// proposal could not be stored.
std::string proposeBase(const ToolCall& call);
// Its definition in the catalogue.
ToolDefinition proposeBaseTool();

// The path with "/private" taken off its front, or put there when it has none: the two names
// macOS gives one file under /tmp, /var and /etc.
std::string privateTwin(const std::string& path);

}  // namespace zelk::MCPTools
