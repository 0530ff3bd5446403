// The tools whose handlers have not landed yet.
#include "tools/pending_tools.h"

namespace zelk::MCPTools {

ToolDefinition findTextTool() {
  using namespace ToolSchema;
  return {
      "find_text",
      "Finds exact words in the user's documents and files in a base on this Mac: every place a "
      "word, phrase or name appears, grouped by file, with where in the file and the sentence "
      "around it. Use it for exact wording, continuity and consistency checks (every mention of "
      "a name, a number or a phrase); use smart_select for questions. Searches zelk's index, so "
      "it's fast. Sensitive identifiers may appear as placeholders like [SSN 1], hidden on "
      "purpose by the user's privacy rules.",
      readOnly("Find exact words"),
      {{"base_name", text("The base to search (list_bases shows them)")},
       {"text", text("The word or phrase to find. Letter case is ignored.")},
       {"any_of", texts("Several words or phrases to find at once, instead of text; results "
                        "say which one matched")},
       {"whole_word", JSONObject{{"type", "boolean"},
                                 {"description",
                                  "Match whole words only, so \"hand\" doesn't match \"handle\" "
                                  "(default false)"}}},
       {"files", texts("Only search these documents (names from map or a previous result)")}},
      names({"base_name"}),
      nullptr};
}

ToolDefinition listBasesTool() {
  using namespace ToolSchema;
  return {"list_bases",
          "Lists the user's bases on this Mac: saved collections of their documents and files "
          "defined in zelk, with each base's description of what it contains when the user has "
          "written one. Call this when the user refers to a collection of documents, a project, or "
          "asks what document sets are available, and use the descriptions to pick the right base.",
          readOnly("List document bases"),
          JSONObject{},
          JSONArray{},
          nullptr};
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
          nullptr};
}

}  // namespace zelk::MCPTools
