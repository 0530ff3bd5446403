// The shared secret a network front end checks (--http, the extension server), read from the file
// that the desktop app or the user wrote. Reading it is the one place that decides whether the
// file is fit to hold a secret, so every front end refuses the same files with the same words.
#pragma once

#include <cstddef>
#include <string>

namespace zelk {

class TokenFile {
 public:
  // A token file holds one token and a line feed; anything much larger is not a token file, and
  // reading more than this would let a wrong path (a log, a device) cost memory.
  static constexpr size_t kMaxBytes = 4096;
  // 32 characters of a random alphabet are far beyond guessing over a loopback socket.
  static constexpr size_t kMinCharacters = 32;
  // A token of 32 characters drawn from fewer than 10 (a repeated word, a row of one key) is a
  // placeholder someone typed, not a random secret.
  static constexpr size_t kMinDistinctCharacters = 10;

  enum class Problem {
    none,
    unreadable,    // missing, or not openable by this user
    notRegular,    // a folder, a named pipe, a device, a socket
    openToOthers,  // group or others have any permission on it
    tooLarge,      // more than kMaxBytes
    notText,       // not UTF-8
    tooShort,      // fewer than kMinCharacters after trimming
    whiteSpaceInside,
    tooFewDistinct,
  };

  struct Result {
    Problem problem = Problem::none;
    std::string token;    // problem none: the text trimmed of white space at both ends
    std::string message;  // otherwise: one line, without prefix or line feed, saying what is
                          // wrong with the file and how to fix it
  };

  // Reads and judges the file at `path` (a link is followed). Never blocks on a named pipe or
  // device and never reads more than kMaxBytes + 1 bytes. Thread-safe.
  static Result read(const std::string& path);

  // For a front end's start-up: the token, or "{prefix}: {message}\n" on standard error and exit
  // status 3.
  static std::string readOrExit(const std::string& path, const char* prefix);
};

}  // namespace zelk
