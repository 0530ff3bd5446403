// propose_base: the checks in a fixed order, then one suggestion event in the ledger.
#include "tools/propose_base_tool.h"

#include <unicode/brkiter.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "bases/base_manager.h"
#include "ledger/activity_ledger.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "settings/zelk_shared.h"
#include "tools/internal/trimmed.h"
#include "tools/mcp_tool_error.h"
#include "tools/mcp_tools.h"

namespace zelk::MCPTools {

namespace {

// The tool's name, used both as the ledger event's tool and as the stored suggestion kind.
constexpr const char* kTool = "propose_base";

// The first `count` user-perceived characters of text.
std::string firstCharacters(const std::string& text, size_t count) {
  // Boundaries come from ICU's character break iterator over the UTF-16 form, so a letter with its
  // combining marks, or an emoji sequence, counts as one character.
  icu::UnicodeString u = platform::toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) {
    // Without grapheme data, code points (never half of a pair).
    return platform::toUtf8(u.tempSubString(0, u.moveIndex32(0, static_cast<int32_t>(count))));
  }
  characters->setText(u);
  int32_t end = 0;
  for (size_t n = 0; n < count; ++n) {
    int32_t next = characters->next();
    // When the text has fewer than count characters, it is returned unchanged; for example, a
    // 120-character reason under a limit of 300.
    if (next == icu::BreakIterator::DONE) return text;
    end = next;
  }
  return platform::toUtf8(u.tempSubString(0, end));
}

// "a.pdf, b.pdf" for the first kMaxNamedFiles paths.
std::string fileNames(const std::vector<std::string>& paths) {
  std::string out;
  // Only the first kMaxNamedFiles names are joined; callers add the count of the rest themselves,
  // as the unread-files refusal does.
  for (size_t i = 0; i < paths.size() && i < kMaxNamedFiles; ++i) {
    if (i > 0) out += ", ";
    out += platform::lastPathComponent(paths[i]);
  }
  return out;
}

}  // namespace

// For example, "/private/tmp/a" gives "/tmp/a", "/tmp/a" gives "/private/tmp/a", and "/private"
// alone gives "/". The prefix test includes the slash, so "/privatex" counts as having no prefix
// and becomes "/private/privatex".
std::string privateTwin(const std::string& path) {
  if (path == "/private") return "/";
  if (path.rfind("/private/", 0) == 0) return path.substr(8);
  return "/private" + path;
}

// The checks run cheapest first: setting, name, file list and its size, read-or-in-a-base,
// existence, then waiting proposals. Only when all of them pass is one suggestion event recorded,
// so a refused call records nothing.
std::string proposeBase(const ToolCall& call) {
  if (!ZelkShared::aiOrganizeBases()) {
    throw MCPToolError::refused(
        "The user has turned off \"Let AI apps organize bases\" in zelk Settings, so bases can't "
        "be proposed.");
  }
  std::optional<std::string> given = call.string("name");
  // A name made only of whitespace is treated as missing.
  std::string name = given ? tools_internal::trimmed(*given) : "";
  if (name.empty()) throw MCPToolError::missingArgument("name");

  // The proposal's documents in the order first given; an empty text names no file.
  std::vector<std::string> paths;
  std::set<std::string> proposed;
  // Paths are canonicalised before the duplicate check, so two spellings of one file count once
  // and keep the position of the first.
  for (const std::string& path : call.strings("file_paths")) {
    if (path.empty()) continue;
    std::string canonical = platform::canonicalPath(path);
    if (proposed.insert(canonical).second) paths.push_back(std::move(canonical));
  }
  if (paths.empty()) throw MCPToolError::missingArgument("file_paths");
  // The limit applies after duplicates are removed, so 600 entries naming 500 distinct files are
  // accepted.
  if (paths.size() > kMaxProposedDocuments) {
    throw MCPToolError::refused("A proposal can include at most 500 documents.");
  }

  ActivityLedger& ledger = ActivityLedger::shared();
  std::optional<ActivityLedger::Client> client = ledger.client();
  // With no client known, reads and waiting proposals are looked up under "unknown".
  const std::string app = client ? client->name : "unknown";

  // What the app has read, asked under both names a file may have been read by.
  std::vector<std::string> asked;
  // Each file is asked under both of its names, which doubles the list, so a read recorded under
  // either name counts.
  for (const std::string& path : paths) {
    asked.push_back(path);
    asked.push_back(privateTwin(path));
  }
  // A read under the twin name counts for the file: where "/private" is no link (off macOS), the
  // canonical forms of the two names differ.
  std::set<std::string> known;
  // Each returned path is added in both its own canonical form and its twin's, so the test against
  // the canonical proposal paths succeeds whichever name was read.
  for (const std::string& path : ledger.readByClient(app, asked)) {
    known.insert(platform::canonicalPath(path));
    known.insert(platform::canonicalPath(privateTwin(path)));
  }
  // This is recomputed on each use, since the base listing below adds to known between the two
  // calls.
  auto unknown = [&] {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
      if (!known.count(path)) out.push_back(path);
    }
    return out;
  };
  // The documents of the bases are listed only when the reads don't cover the proposal: walking
  // every base's folders is the costly part.
  if (!unknown().empty()) {
    BaseManager& manager = BaseManager::shared();
    // The manager is reloaded before its bases are listed, and the call's cancellation is checked
    // before each base is resolved.
    manager.reload();
    for (const Base& base : manager.bases()) {
      call.checkCancelled();
      for (const BaseManager::ResolvedFile& file : BaseManager::resolve(base).files) {
        known.insert(platform::canonicalPath(file.url));
      }
    }
  }
  if (std::vector<std::string> unread = unknown(); !unread.empty()) {
    // For example, with 13 unread files, ten names are listed, then " and 3 more".
    std::string more = unread.size() > kMaxNamedFiles
                           ? " and " + std::to_string(unread.size() - kMaxNamedFiles) + " more"
                           : "";
    throw MCPToolError::refused(
        "zelk can only propose documents you've already read through zelk or that are already in "
        "a base. Not read yet: " +
        fileNames(unread) + more + ". Read them with optimize_file first, or leave them out.");
  }

  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    // An error while checking counts as missing, since exists with an error_code returns false in
    // that case.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) missing.push_back(path);
  }
  if (!missing.empty()) {
    throw MCPToolError::refused("These files no longer exist: " + fileNames(missing) + ".");
  }

  size_t waiting = 0;
  // Only this app's proposals within kProposalWindowDays count; once kMaxWaitingProposals of them
  // are waiting, the call is refused.
  for (const ActivityLedger::Proposal& proposal : ledger.pendingProposals(kProposalWindowDays)) {
    if (proposal.client == app) ++waiting;
  }
  if (waiting >= kMaxWaitingProposals) {
    throw MCPToolError::refused("There are already " + std::to_string(waiting) +
                                " proposals waiting for the user. Let them review those first.");
  }

  // The id is made before storing, so the same value goes into the ledger's detail and into the
  // answer.
  const std::string id = platform::randomUUID();
  JSONArray stored;
  for (const std::string& path : paths) stored.push_back(path);
  JSONObject detail{
      {"suggestion", kTool}, {"proposal_id", id}, {"name", name}, {"paths", std::move(stored)}};
  // The description is trimmed and kept only when something remains. The reason is kept untrimmed
  // when non-empty and cut to kMaxReasonCharacters characters.
  if (std::optional<std::string> description = call.string("description")) {
    if (std::string d = tools_internal::trimmed(*description); !d.empty()) {
      detail["description"] = std::move(d);
    }
  }
  if (std::optional<std::string> reason = call.string("reason"); reason && !reason->empty()) {
    detail["reason"] = firstCharacters(*reason, kMaxReasonCharacters);
  }
  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::suggestion;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = kTool;
  event.detail = std::move(detail);
  // The ledger is the proposal's only home: a proposal it did not take must not be reported as
  // made.
  if (!call.record(event)) {
    throw MCPToolError::refused(
        "zelk couldn't store the proposal, so the user won't see it. Try again in a moment.");
  }

  // documents counts the distinct canonical paths, which may be fewer than the paths given.
  JSONObject answer{
      {"status", "proposed"},
      {"proposal_id", id},
      {"documents", paths.size()},
      {"message",
       "The user will see this proposal in zelk (Bases) and can approve, edit or decline it. The "
       "base isn't searchable until they approve; don't assume it exists yet."}};
  return prettyOrEmpty(std::move(answer));
}

ToolDefinition proposeBaseTool() {
  using namespace ToolSchema;
  return {"propose_base",
          "Propose a new Base (a named document collection the user's AI apps can search with "
          "smart_select) made of documents you have already read through zelk (optimize_file, "
          "fuse_files, smart_select on a file) or that are already in one of the user's bases. Use "
          "it when the user keeps working with the same set of documents. zelk shows the proposal "
          "to the user, who approves, edits or declines it in the zelk app; nothing becomes "
          "searchable until they approve. Documents you haven't read through zelk are refused.",
          JSONObject{{"title", "Propose a document base"},
                     {"readOnlyHint", false},
                     {"destructiveHint", false},
                     {"idempotentHint", false},
                     {"openWorldHint", false}},
          {{"name", text("Short name for the base, e.g. \"Q3 Board\"")},
           {"description", text("What's in it, in a sentence. AI apps read this (list_bases) to "
                                "decide when to search the base.")},
           {"file_paths", texts("Absolute paths of the documents to include")},
           {"reason", text("Why grouping these helps, in one sentence the user will see")}},
          names({"name", "file_paths"}),
          proposeBase};
}

}  // namespace zelk::MCPTools
