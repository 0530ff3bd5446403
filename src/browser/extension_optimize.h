// The browser's whole-file path: a file the user dropped into a page is read, optimized inside the
// fidelity check and redacted, as optimize_file does for an AI app, and recorded as the user's own
// action. The text before redaction comes back too, so that the user may reveal values later.
#pragma once

#include <string>

#include "documents/document_format.h"
#include "json/json_value.h"
#include "sensitive/sensitive_rules.h"

namespace zelk::MCPTools {

struct ExtensionOptimized {
  std::string optimized;  // the optimized text before redaction
  std::string docID;      // of the text as read
  DocumentFormat format = DocumentFormat::txt;
  JSONObject result;  // text, tokens, reduction, format, fidelity, summary, hidden, ...
};

// Reads the file at path, shown as name. Throws MCPToolError (unsupported format) and the readers'
// errors (too large, unreadable). Runs on any thread; one call at a time per document read.
ExtensionOptimized extensionOptimize(const std::string& path, const std::string& name);

}  // namespace zelk::MCPTools
