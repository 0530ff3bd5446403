/*
 * Reads a token file and judges whether it is fit to hold a secret, giving either the trimmed
 * token or a one-line message that names the problem and a shell command to fix it. read runs its
 * checks in a fixed order: the file's kind by path, its kind again on the opened descriptor, its
 * permissions, its size, UTF-8 validity, its length in grapheme clusters after trimming, white
 * space inside, and the count of distinct characters. The first check that fails decides the
 * Problem. shellWord quotes the path so that commands in the messages can be pasted, and
 * readOrExit turns any problem into a line on standard error and exit status 3.
 */
#include "transports/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace zelk {
namespace {

// The path as one shell word on one line, so that a message stays one line and the command in it
// can be pasted as it is.
std::string shellWord(const std::string& path) {
  // plain starts false for an empty path, so that it is quoted as '' rather than vanishing from
  // the command. control records whether any byte is a C0 control or DEL, which plain single
  // quotes cannot keep on one line.
  bool plain = !path.empty(), control = false;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    control = control || u < 0x20 || u == 0x7f;
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("/._-+:=@%,", c) != nullptr);
  }
  // Only letters, digits and /._-+:=@%, pass unquoted; for example, /home/a/token.txt comes back
  // as it is.
  if (plain) return path;
  if (!control) {
    std::string quoted = "'";
    // Inside single quotes only the quote itself is special, so each quote closes the quoting,
    // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  // With control bytes, ANSI-C quoting is used, so a line feed in the path becomes \x0a and the
  // message stays on one line. Only the quote and the backslash need a backslash before them, and
  // bytes of 0x80 and above pass as they are.
  std::string quoted = "$'";
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u == 0x7f) {
      char escape[8];
      // Each escape is a backslash, an x and two hex digits, five of the eight bytes with the
      // terminator.
      std::snprintf(escape, sizeof(escape), "\\x%02x", u);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// How to make a good token file at the path, for the messages about its content.
std::string makeOne(const std::string& path) {
  // 36 random bytes encode to 48 base64 characters with no padding, above kMinCharacters. The
  // umask in the subshell leaves the new file at mode 600, so it passes the permission check.
  return "write a random one: (umask 077; head -c 36 /dev/urandom | base64 > " + shellWord(path) +
         ")";
}

// Gives the kind of a non-regular file for the notRegular message; any kind not listed falls to
// "not a file".
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Gives a Result with an empty token, so callers must test problem rather than the token.
TokenFile::Result refuse(TokenFile::Problem problem, std::string message) {
  TokenFile::Result result;
  result.problem = problem;
  result.message = std::move(message);
  return result;
}

// Uses ICU's Unicode white space test for both the trimming and the check inside the token, so the
// two always agree on what counts.
bool whiteSpace(UChar32 c) { return u_isUWhiteSpace(c); }

// Distinct user-perceived characters, the unit the length is counted in.
size_t distinctCharacters(const std::string& text) {
  // When ICU cannot make a character break iterator, the fallback below counts code points instead
  // of grapheme clusters, so a letter and its combining mark count as two entries.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString unicode = platform::toUnicode(text);
  std::set<std::string> seen;
  if (U_FAILURE(status) || !it) {
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
      seen.insert(platform::toUtf8(icu::UnicodeString(unicode.char32At(i))));
    }
    return seen.size();
  }
  it->setText(unicode);
  // Each span from one boundary to the next is one grapheme cluster, and the set keeps each
  // distinct cluster once, so "abab" yields 2.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    seen.insert(platform::toUtf8(icu::UnicodeString(unicode, start, end - start)));
  }
  return seen.size();
}

}  // namespace

// Every failure returns early with a message that quotes the path through shellWord; only when
// every check passes does the Result carry the token.
TokenFile::Result TokenFile::read(const std::string& path) {
  const std::string word = shellWord(path);
  // errno is passed in as an argument when the lambda is called, before any of the message
  // building that follows could change it.
  auto unreadable = [&](int error) {
    return refuse(Problem::unreadable, "missing or short token file: can't read " + word + " (" +
                                           std::strerror(error) + "); " + makeOne(path));
  };
  auto notRegular = [&](mode_t mode) {
    return refuse(Problem::notRegular, "token file " + word + " is not a regular file (it is " +
                                           kindOf(mode) +
                                           "); point to a file that holds the token alone");
  };
  // The kind is judged before opening: opening a device can itself do something.
  struct stat info {};
  // stat follows a symbolic link, so a link to a regular file is accepted while a link to a device
  // or pipe is refused here.
  if (::stat(path.c_str(), &info) != 0) return unreadable(errno);
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  // Without blocking, and judged again on what was opened: the path may have been replaced since.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return unreadable(errno);
  if (::fstat(fd.get(), &info) != 0) return unreadable(errno);
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  // As ssh judges a private key: any permission for group or others lets another local user read
  // the secret, or write one they know.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    // Only the permission and special bits are printed; for example, a file with mode 644 shows as
    // 0644.
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return refuse(Problem::openToOthers, "token file " + word + " is open to other users (mode " +
                                             mode + "); run: chmod 600 " + word);
  }

  // One byte beyond kMaxBytes is read, so a file of exactly 4096 bytes is accepted and a larger
  // one is detected without reading it whole.
  std::string text(kMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // A read interrupted by a signal is retried. A short read just loops again, until end of file
    // or the buffer is full.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // got can exceed kMaxBytes only by reaching kMaxBytes + 1, which happens only when the file
  // holds more than kMaxBytes bytes.
  if (got > kMaxBytes) {
    return refuse(Problem::tooLarge, "token file " + word + " is larger than " +
                                         std::to_string(kMaxBytes) +
                                         " bytes; it must hold the token alone");
  }
  text.resize(got);
  if (!platform::isValidUtf8(text)) {
    return refuse(Problem::notText, "token file " + word + " is not UTF-8 text; " + makeOne(path));
  }
  // Trims only at both ends, so the usual trailing line feed is dropped; for example, 48 base64
  // characters plus a line feed leave 48.
  std::string token(platform::trimCodePoints(text, whiteSpace));
  // The length is counted in grapheme clusters, so a token of multi-byte or combining sequences
  // cannot pass on its byte count.
  size_t characters = platform::graphemeCount(token);
  if (characters < kMinCharacters) {
    return refuse(Problem::tooShort, "missing or short token file: " + word +
                                         " holds too short a token (" + std::to_string(characters) +
                                         " of the " + std::to_string(kMinCharacters) +
                                         " characters needed); " + makeOne(path));
  }
  bool inside = false;
  // Walks the trimmed token one code point at a time with U8_NEXT and stops at the first white
  // space; the text has passed the UTF-8 check above. The int32_t index holds any size up to
  // kMaxBytes.
  for (int32_t i = 0, n = static_cast<int32_t>(token.size()); i < n && !inside;) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(token.data()), i, n, c);
    inside = whiteSpace(c);
  }
  if (inside) {
    return refuse(Problem::whiteSpaceInside,
                  "token file " + word + " holds white space inside the token; " + makeOne(path));
  }
  // Checked after the length: for example, "ab" repeated 16 times is 32 characters long but has 2
  // distinct ones, below the 10 needed.
  size_t distinct = distinctCharacters(token);
  if (distinct < kMinDistinctCharacters) {
    return refuse(Problem::tooFewDistinct,
                  "token file " + word + " holds a weak token (too few different characters: " +
                      std::to_string(distinct) + " of the " +
                      std::to_string(kMinDistinctCharacters) + " needed); " + makeOne(path));
  }
  // On success, problem stays none and message stays empty.
  Result result;
  result.token = std::move(token);
  return result;
}

std::string TokenFile::readOrExit(const std::string& path, const char* prefix) {
  Result result = read(path);
  if (result.problem != Problem::none) {
    std::fprintf(stderr, "%s: %s\n", prefix, result.message.c_str());
    // Status 3 keeps a token file problem apart from statuses 2 and 4, which exitFailed uses for
    // listening failures.
    std::exit(3);
  }
  return std::move(result.token);
}

}  // namespace zelk
