// The tools whose handlers have not landed yet.
#include "tools/pending_tools.h"

namespace zelk::MCPTools {

// Builds the catalogue entry for smart_select from its name, the description with kPrivacyNote
// appended, annotations made by readOnly, the argument schemas and the handler slot, which here
// holds nullptr.
ToolDefinition smartSelectTool() {
  using namespace ToolSchema;
  // The description asks for exactly one of file_path, file_paths or base_name, but the schema
  // makes none of them required. names lists query alone, in the slot where propose_base lists its
  // two required arguments, so the exactly-one rule is not part of this definition. map_limit,
  // map_only and token_budget are written as raw JSON objects because they are integer or boolean,
  // while every other argument goes through text or texts.
  return {
      "smart_select",
      std::string(
          "Searches the user's documents, files and bases on this Mac. Use this first for any "
          "question about the user's documents, rather than reading or searching their files "
          "yourself. Extracts the most relevant section(s) for a query. For a task that needs "
          "every word, like proofreading or checking chapters against each other, read the "
          "documents whole with fuse_files instead (base_name alone reads a whole base). Works "
          "on a single file, an array of files, or a saved Base (named document collection). "
          "Provide exactly one of: file_path, file_paths, or base_name. More token-efficient "
          "than optimizing whole documents when you only need specific information.") +
          kPrivacyNote,
      readOnly("Find relevant passages"),
      {{"file_path", text("Absolute path to a single file")},
       {"file_paths", texts("Array of absolute file paths to search across")},
       {"base_name", text("Name of a saved Base (document collection defined in zelk)")},
       {"sections",
        texts("Progressive disclosure: source_file ids from a prior response's map[] to scope "
              "this call to just those documents. Read the map, then drill into the "
              "document(s) you want. For an EXACT VALUE (a figure, date, id) that a first call "
              "missed, drill into the likely document AND raise token_budget to pull more of it "
              "-- that reliably surfaces values which rank low. For conceptual questions keep "
              "the budget focused.")},
       {"query", text("The question in plain words, with the specific names, dates and terms the "
                      "documents would use (for example: \"notice period in the Acme services "
                      "contract\"), not just keywords.")},
       {"map_limit", JSONObject{{"type", "integer"},
                                {"description",
                                 "How many documents map[] lists on a big base (default 50, "
                                 "most relevant first; up to 500)"}}},
       {"map_only",
        JSONObject{{"type", "boolean"},
                   {"description",
                    "Return only the map (every document with its token count), coverage and "
                    "notices, with no excerpts. Use it to plan before deciding what to read."}}},
       {"token_budget",
        JSONObject{{"type", "integer"},
                   {"description",
                    "Ceiling on the excerpt payload in tokens. zelk fills up to this with "
                    "relevant content and stops; the map/coverage/notices are always returned in "
                    "full. coverage.budget_tokens reports the effective ceiling."}}},
       {"platform", aiPlatform(nullptr)}},
      names({"query"}),
      nullptr};
}

}  // namespace zelk::MCPTools
