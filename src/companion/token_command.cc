/*
 * Handles `zelk token`: it takes exactly one positional word, picks ext-token or http-token in the
 * support directory, writes a new random hex token there atomically and prints the file's path,
 * either plain or as a JSON object {"path": ...}. A failed write becomes a problem error that
 * carries strerror(errno).
 */
#include "companion/token_command.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "companion/command_args.h"
#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace zelk::companion {
namespace {

constexpr const char* kHelp =
    "zelk token http|ext [--json]: write a fresh secret token file and print its path\n"
    "\n"
    "  http   <support dir>/http-token, for: zelk-mcp --http PORT --token-file PATH\n"
    "  ext    <support dir>/ext-token, for the browser extension server and the Safari relay\n"
    "\n"
    "A server reads its token when it starts: restart it after a new token.\n";

// 24 random bytes written as 48 hexadecimal digits: 192 bits, past the 32 characters the
// servers require.
constexpr size_t kTokenBytes = 24;

// Each call draws a new token through platform::randomHex; the command writes it followed by a
// newline.
std::string freshToken() { return platform::randomHex(kTokenBytes); }

}  // namespace

int tokenCommand(const std::vector<std::string>& words) {
  CommandArgs args(words, "zelk token", {"--json"});
  if (args.has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  // Exactly one positional word is allowed, so "zelk token" alone and "zelk token http ext" both
  // fail here, before the word's value is checked.
  args.expect(1, 1, "zelk token http|ext");
  const std::string& which = args.positional()[0];
  if (which != "http" && which != "ext") {
    throw usageError("zelk token: say http or ext, not \"" + which + "\" (see zelk token --help)");
  }
  const std::string path =
      platform::joinPath(platform::supportDir(), which == "ext" ? "ext-token" : "http-token");
  // The support directory may not exist on a first run, so it is created before
  // writeFileAtomically needs a folder to write into.
  platform::createDirectories(platform::supportDir());
  // errno is read right after the failed write, before anything else can change it.
  if (!platform::writeFileAtomically(path, freshToken() + "\n")) {
    throw problem("can't write " + path + ": " + std::strerror(errno));
  }
  if (args.has("--json")) {
    std::cout << JSONValue(JSONObject{{"path", path}}).encode(JSONValue::Slashes::plain) << "\n";
  } else {
    std::cout << path << "\n";
  }
  return kExitOK;
}

}  // namespace zelk::companion
