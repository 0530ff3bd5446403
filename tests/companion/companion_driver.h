// What the tests of the `zelk` program share: a temporary home for each test, the program run
// there as a person runs it, and zelk-mcp run there as an AI app runs it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bounded_run.h"
#include "json/json_value.h"
#include "test_support.h"

namespace zelk::testing {

struct ZelkRun {
  int status = -1;
  std::string out, err;
};

// `zelk args...` in the test's environment (its IsolatedHome).
inline ZelkRun runZelk(const std::vector<std::string>& args, double wallSeconds = 120) {
  std::vector<std::string> argv = {ZELK_COMPANION};
  argv.insert(argv.end(), args.begin(), args.end());
  BoundedRun run = runBounded(argv, "", Bounds{.wallSeconds = wallSeconds * kSlowdown});
  EXPECT_FALSE(run.timedOut) << "zelk " << (args.empty() ? "" : args[0]);
  return {run.status, run.out, run.err};
}

inline JSONValue jsonOut(const ZelkRun& run) {
  try {
    return JSONValue::parse(run.out);
  } catch (const JSONParseError&) {
    ADD_FAILURE() << "not JSON: " << run.out << run.err;
    return JSONValue();
  }
}

inline std::string writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- zelk-mcp as an AI app drives it ---------------------------------------------------------

inline std::string mcpInitialize(const std::string& client = "companion-test") {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-06-18","clientInfo":{"name":")" +
         client + R"(","version":"1"}}})" + "\n" +
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
}

inline std::string mcpCall(int id, const std::string& tool, const JSONObject& arguments) {
  JSONObject params{{"name", tool}, {"arguments", arguments}};
  JSONObject request{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
  return JSONValue(std::move(request)).encode() + "\n";
}

// The text of the answer to request `id` in a session's output, and whether it is an error.
struct ToolAnswer {
  std::string text;
  bool isError = false;
};
inline std::optional<ToolAnswer> toolAnswer(const std::string& output, int id) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    try {
      JSONValue message = JSONValue::parse(line);
      const JSONValue* got = message.find("id");
      if (!got || !got->number() || *got->number() != id) continue;
      const JSONValue* result = message.find("result");
      if (!result) return std::nullopt;
      ToolAnswer answer;
      if (const JSONValue* error = result->find("isError"); error && error->boolean()) {
        answer.isError = *error->boolean();
      }
      for (const JSONValue& item : *result->find("content")->array()) {
        answer.text += *item.find("text")->string();
      }
      return answer;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The JSON details of a tool answer: the first '{' to the end.
inline JSONValue answerJSON(const ToolAnswer& answer) {
  size_t brace = answer.text.find('{');
  if (brace == std::string::npos) return JSONValue();
  try {
    return JSONValue::parse(answer.text.substr(brace));
  } catch (const JSONParseError&) {
    return JSONValue();
  }
}

inline BoundedRun runSession(const std::string& input) {
  return runBounded({ZELK_BINARY}, input, Bounds{.wallSeconds = 120.0 * kSlowdown});
}

}  // namespace zelk::testing
