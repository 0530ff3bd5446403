/*
 * Tests the small platform helpers one at a time: data paths, whole-file writes and bounded reads,
 * identifiers, digests and encodings, dates, Unicode handling, socket sends, a regex cache with
 * time limits, a serial job queue, process facts, notifications and wording. Tests that read the
 * environment set it with ScopedEnv and work inside a TempDir, so every path they check is one
 * they made. SHA-256 is checked three ways: against fixed known digests, against the system
 * sha256sum over many lengths, and by running the portable compression rounds against the
 * dispatched hash.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/civil_date.h"
#include "platform/iso_date.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/regex_cache.h"
#include "platform/serial_queue.h"
#include "platform/sha256.h"
#include "platform/socket_io.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "platform/wording.h"
#include "test_support.h"

namespace zelk::platform {
namespace {

using zelk::testing::ScopedEnv;
using zelk::testing::TempDir;

// supportDir is XDG_DATA_HOME plus '/zelk' while that variable is set. With it unset it falls back
// to HOME plus '/.local/share/zelk', and modelsDir and prefsPath hang off it.
TEST(Paths, SupportDirFollowsXdgDataHomeOrHome) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir.path() + "/xdg");
    EXPECT_EQ(supportDir(), dir.path() + "/xdg/zelk");
  }
  ScopedEnv home("HOME", dir.path());
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(supportDir(), dir.path() + "/.local/share/zelk");
  EXPECT_EQ(modelsDir(), dir.path() + "/.local/share/zelk/models");
  EXPECT_EQ(prefsPath(), dir.path() + "/.local/share/zelk/prefs.json");
}

// Each variable replaces its derived path outright, and indexesDir follows the overridden
// basesDir.
TEST(Paths, OverridesForBasesAndPrefs) {
  ScopedEnv bases("ZELK_BASES_DIR", "/tmp/b");
  ScopedEnv prefs("ZELK_PREFS_PATH", "/tmp/p/prefs.json");
  EXPECT_EQ(basesDir(), "/tmp/b");
  EXPECT_EQ(indexesDir(), "/tmp/b/indexes");
  EXPECT_EQ(prefsPath(), "/tmp/p/prefs.json");
}

TEST(Paths, Components) {
  EXPECT_EQ(lastPathComponent("/a/b/c.pdf"), "c.pdf");
  // A trailing slash is ignored, '/a' has the root as its parent, and joinPath writes no doubled
  // slash.
  EXPECT_EQ(lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(parentPath("/a/b/c.pdf"), "/a/b");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("f.json");
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  EXPECT_EQ(readFile(path), "second");
  size_t entries = 0;
  // Exactly one entry after two writes means the second replaced the first and no temporary file
  // was left beside it.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicFile, FailsCleanlyInAMissingFolder) {
  TempDir dir;
  // The write does not create the missing folder; it fails, and reading the path gives no value.
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/f"), "x"));
  EXPECT_FALSE(readFile(dir.file("missing/f")).has_value());
}

TEST(AtomicFile, ReadRefusesFilesOverTheLimitAndFolders) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("big"), std::string(100, 'x')));
  // The limit is inclusive: a 100-byte file is refused at 99 and read at 100, and a directory is
  // never read as a file.
  EXPECT_FALSE(readFile(dir.file("big"), 99).has_value());
  EXPECT_EQ(readFile(dir.file("big"), 100)->size(), 100u);
  EXPECT_FALSE(readFile(dir.path()).has_value());
}

TEST(AtomicFile, CreatesNestedDirectories) {
  TempDir dir;
  EXPECT_TRUE(createDirectories(dir.file("a/b/c")));
  struct stat st {};
  EXPECT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
  ASSERT_TRUE(writeFileAtomically(dir.file("plain"), "x"));
  // A regular file in the path makes createDirectories fail.
  EXPECT_FALSE(createDirectories(dir.file("plain/sub")));
}

TEST(UUID, IsUpperCaseVersion4) {
  // The third group starts with 4 and the fourth with 8, 9, A or B; digits are upper case.
  std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::string a = randomUUID(), b = randomUUID();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

TEST(SHA256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first padded block.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes spans thousands of 64-byte blocks.
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding edges, and longer texts, against coreutils.
TEST(SHA256, AgreesWithSha256sumAtEveryEdge) {
  TempDir dir;
  // A fixed seed makes any failure repeat with the same bytes.
  std::mt19937 random(7);
  std::vector<std::string> texts;
  // Lengths 0 to 200 pass every position around the 64-byte block and the 55/56-byte padding edge;
  // the larger lengths cross page-sized and multi-block boundaries.
  for (size_t length = 0; length <= 200; ++length) texts.emplace_back(length, '\0');
  for (size_t length : {1000, 4095, 4096, 65537, 1 << 20}) texts.emplace_back(length, '\0');
  // Each text goes into a file named by its index, so one sha256sum run hashes them all.
  std::string command = "cd " + dir.path() + " && sha256sum";
  for (size_t i = 0; i < texts.size(); ++i) {
    for (char& c : texts[i]) c = static_cast<char>(random());
    ASSERT_TRUE(writeFileAtomically(dir.file(std::to_string(i)), texts[i]));
    command += " " + std::to_string(i);
  }
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  size_t checked = 0;
  while (fgets(line, sizeof line, pipe)) {
    // A line is 64 hex digits, two separator characters and the file name; for '<digest>  17\n'
    // the name starts at 66 and stoul stops at the newline, giving 17.
    std::string digest(line, 64);
    size_t index = std::stoul(std::string(line + 66));
    EXPECT_EQ(sha256Hex(texts[index]), digest) << "length " << texts[index].size();
    ++checked;
  }
  // A zero status and one line per file show that sha256sum read every file.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(checked, texts.size());
}

// The portable rounds, which a processor with SHA instructions never takes, give the same state.
TEST(SHA256, PortableRoundsMatchTheDispatchedOnes) {
  std::mt19937 random(11);
  std::string data(64 * 9, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // The standard SHA-256 initial hash values, which the portable rounds update in place.
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // 9 blocks of data and the padding block of a 576-byte message.
  std::string padded = data;
  // The message is already a whole number of blocks, so the padding forms one block of its own:
  // 0x80, 55 zeros and an 8-byte length, 1 + 55 + 8 = 64 bytes.
  padded += '\x80';
  padded.append(55, '\0');
  uint64_t bits = data.size() * 8;
  // The length is in bits and big-endian: 576 × 8 = 4608. padded is then 640 bytes, which is 10
  // blocks.
  for (int i = 7; i >= 0; --i) padded += static_cast<char>(bits >> (8 * i));
  sha256_internal::compressPortableForTest(
      state, reinterpret_cast<const unsigned char*>(padded.data()), padded.size() / 64);
  std::array<unsigned char, 32> expected = sha256(data);
  // The digest is the final state written big-endian, so each word is rebuilt from four bytes
  // before comparing.
  for (int i = 0; i < 8; ++i) {
    uint32_t word = (uint32_t(expected[4 * i]) << 24) | (uint32_t(expected[4 * i + 1]) << 16) |
                    (uint32_t(expected[4 * i + 2]) << 8) | expected[4 * i + 3];
    EXPECT_EQ(state[i], word) << i;
  }
}

TEST(Base64, Vectors) {
  EXPECT_EQ(base64Encode(""), "");
  // One leftover byte gets two '=' signs and two leftover bytes get one.
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hexEncode(""), "");
  // The explicit length keeps the leading zero byte from ending the string.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Base64, DecodesOnlyStrictPaddedText) {
  for (const char* bytes : {"", "f", "fo", "foo", "foobar", "\xff\x00\xfe"}) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), std::string(bytes)) << bytes;
  }
  // '+' and '/' are the last two symbols of the standard alphabet.
  EXPECT_EQ(base64Decode("+/+/"), std::string("\xfb\xff\xbf"));
  // Missing, extra or inner padding, white space, the URL-safe '-' and a leading '=' each make
  // decoding fail.
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "Zm8=Zm8=", "Zm9v\n", "Zm 9", "Zm9-", "=Zm9"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(ISODate, WholeSecondsInUTC) {
  // The fraction is dropped, not rounded: .9 still gives :00.
  EXPECT_EQ(iso8601(1760220960.9), "2025-10-11T22:16:00Z");
  EXPECT_EQ(iso8601(0), "1970-01-01T00:00:00Z");
}

TEST(ISODate, ParsesAndRejects) {
  EXPECT_EQ(*parseISO8601("2025-10-11T22:16:00Z"), 1760220960.0);
  // The offset is applied, so 23:16 at +01:00 is the same instant as 22:16Z; a parsed fraction is
  // kept.
  EXPECT_EQ(*parseISO8601("2025-10-11T23:16:00+01:00"), 1760220960.0);
  EXPECT_EQ(*parseISO8601("2025-10-11T22:16:00.5Z"), 1760220960.5);
  // A date alone, month 13, a missing zone and trailing text are each rejected.
  for (const char* bad : {"", "2025-10-11", "2025-13-11T22:16:00Z", "2025-10-11T22:16:00",
                          "2025-10-11T22:16:00Zjunk"}) {
    EXPECT_FALSE(parseISO8601(bad).has_value()) << bad;
  }
}

TEST(Unicode, CountsUserPerceivedCharactersAndUtf16Units) {
  struct Case {
    const char* text;
    size_t graphemes;
    size_t utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\r\nb", 3, 4},
      {"e\xCC\x81", 1, 2},                         // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, 4},  // thumbs up with skin tone
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xA6", 1, 4},  // flag: two regional indicators
      {"caf\xC3\xA9", 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.graphemes) << c.text;
    EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
  }
}

TEST(Unicode, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},                        // truncated two-byte sequence
      {"\xE2\x82", fffd},                    // truncated three-byte sequence: one maximal subpart
      {"\xED\xA0\x80", fffd + fffd + fffd},  // encoded surrogate
      {"\xC0\xAF", fffd + fffd},             // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeUtf8(c.in), c.out);
    // Whatever the input, the sanitized text passes isValidUtf8.
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.in)));
  }
}

TEST(Unicode, CanonicalEquivalenceAndLowerCasing) {
  EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
  EXPECT_FALSE(canonicallyEqual("cafe", "caf\xC3\xA9"));
  EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
}

TEST(Unicode, AppendsCodePointsAsUtf8) {
  std::string out;
  // One, two, three and four-byte forms, up to the highest code point U+10FFFF.
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) appendUtf8(c, out);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(isValidUtf8(out));
}

TEST(Unicode, TrimsCodePointsThePredicateAccepts) {
  auto white = [](UChar32 c) { return u_isUWhiteSpace(c); };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  two words \t\n", "two words"},
      {"\xC2\xA0\xE2\x80\x83x\xE2\x80\xA8", "x"},  // no-break space, em space, line separator
      {" \t ", ""},
      {"", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},  // an ill-formed byte is never trimmed and stops the trim
      {" \xE2\x80 ", "\xE2\x80"},      // nor is a truncated sequence
  };
  for (const Case& c : cases) EXPECT_EQ(trimCodePoints(c.in, white), c.out) << c.in;
  // Another predicate: the characters around a version marker.
  EXPECT_EQ(trimCodePoints("_-plan-.", [](UChar32 c) { return c == '_' || c == '-' || c == '.'; }),
            "plan");

  // UTF-16: the range narrows, a pair counts as one code point.
  icu::UnicodeString text = toUnicode("\xE2\x80\x83 a \xF0\x9F\x98\x80 \xC2\xA0");
  // start and end are UTF-16 indexes, narrowed in place. The text is em space 0, space 1, 'a' 2,
  // space 3, the pair 4–5, space 6 and no-break space 7.
  int32_t start = 0, end = text.length();
  trimCodePoints(text, start, end, white);
  EXPECT_EQ(toUtf8(text.tempSubStringBetween(start, end)), "a \xF0\x9F\x98\x80");
  // Only the space at 3 is white, so start moves to 4; end stays at 6 because the pair before it
  // is not white.
  start = 3, end = 6;  // a space and the pair
  trimCodePoints(text, start, end, white);
  EXPECT_EQ(start, 4);
  EXPECT_EQ(end, 6);
  start = 0, end = 2;  // white space only
  trimCodePoints(text, start, end, white);
  // When every unit is white space, start meets end.
  EXPECT_EQ(start, end);
}

TEST(SocketIO, SendAllToAHungUpPeerFailsWithoutASignal) {
  struct sigaction previous;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  // With the default action a SIGPIPE would end the process, so the test passing shows that
  // sendAll raises no signal against a closed peer; the previous action is restored at the end.
  ASSERT_EQ(::sigaction(SIGPIPE, &byDefault, &previous), 0);  // a SIGPIPE would end the test
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_FALSE(platform::sendAll(pair[0], "question\n"));
  ::close(pair[0]);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(RegexCache, CompilesOnceAndRejectsBadPatterns) {
  auto& cache = RegexCache::shared();
  auto a = cache.pattern("\\b\\d{3}-\\d{2}-\\d{4}\\b");
  auto b = cache.pattern("\\b\\d{3}-\\d{2}-\\d{4}\\b");
  ASSERT_NE(a, nullptr);
  // The same pattern text gives the very same compiled object, while a pattern that fails to
  // compile gives null.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(cache.pattern("(unclosed"), nullptr);
  icu::UnicodeString text = toUnicode("id 123-45-6789 end");
  auto m = cache.matcher("\\d{3}-\\d{2}-\\d{4}", text);
  ASSERT_NE(m, nullptr);
  UErrorCode status = U_ZERO_ERROR;
  ASSERT_TRUE(m->find(status));
  // 'id ' is three UTF-16 units, so the match starts at 3.
  EXPECT_EQ(m->start(status), 3);
}

TEST(RegexCache, CatastrophicPatternStopsAtTheTimeLimit) {
  std::string runaway(40, 'a');
  runaway += '!';
  icu::UnicodeString text = toUnicode(runaway);
  // Nested quantifiers over 40 a's ending in '!' make the matcher backtrack on and on; the limit
  // passed here stops it.
  auto m = RegexCache::shared().matcher("(a+)+$", text, 0, 50);
  ASSERT_NE(m, nullptr);
  UErrorCode status = U_ZERO_ERROR;
  // find gives up, returns false and reports U_REGEX_TIME_OUT in status.
  EXPECT_FALSE(m->find(status));
  EXPECT_EQ(status, U_REGEX_TIME_OUT);
}

TEST(SerialQueue, RunsJobsInOrderAndSyncWaits) {
  std::vector<int> order;
  {
    SerialQueue queue("test.queue");
    for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
    int seen = -1;
    // sync runs after every job queued before it, so it sees all 100 pushes.
    queue.sync([&] { seen = static_cast<int>(order.size()); });
    EXPECT_EQ(seen, 100);
    queue.sync([&] { queue.sync([&] { order.push_back(100); }); });  // re-entrant sync runs inline
  }
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Process, ReadsParentAndExecutable) {
  EXPECT_EQ(parentProcess(getpid()), getppid());
  auto exe = selfExecutable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_NE(exe->find("platform_test"), std::string::npos);
  EXPECT_TRUE(processExists(getpid()));
  // pid 0 counts as no process, and a negative pid has no parent.
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(parentProcess(-5).has_value());
  // Only a floor: more than 1 MiB (1 << 20 bytes).
  EXPECT_GT(physicalMemory(), 1ull << 20);
}

TEST(Notifier, InProcessObserversAndSilentSystemPost) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path());
  int calls = 0;
  int token = Notifier::observe("zelk.test", [&](const std::string&) { ++calls; });
  Notifier::post("zelk.test");
  Notifier::post("zelk.other");
  Notifier::removeObserver(token);
  Notifier::post("zelk.test");
  // Only the observed name reaches the callback, and after removeObserver nothing does, so it runs
  // once.
  EXPECT_EQ(calls, 1);
  // The temporary XDG_DATA_HOME means nothing is bound to receive the post, and postSystemWide
  // reports false.
  EXPECT_FALSE(Notifier::postSystemWide("app.zelk.desktop.calls-changed"));  // nobody listens
}

TEST(Notifier, SystemPostReachesABoundListener) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path());
  ASSERT_TRUE(createDirectories(supportDir()));
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = Notifier::systemSocketPath();
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // The test binds a datagram socket at systemSocketPath, after making the support folder that
  // XDG_DATA_HOME now points into.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_TRUE(Notifier::postSystemWide("app.zelk.desktop.ledger-changed"));
  char buf[256];
  // MSG_DONTWAIT keeps the test from blocking: if nothing arrived, n is -1 and the assertion
  // fails.
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "app.zelk.desktop.ledger-changed");
}

}  // namespace
}  // namespace zelk::platform

namespace zelk {
namespace {

TEST(LocalWording, SaysComputerForTheMacAndLeavesTheAppsName) {
  struct Case {
    const char* written;
    const char* said;
  };
  const Case cases[] = {
      {"Lists the user's bases on this Mac.", "Lists the user's bases on this computer."},
      {"zelk runs on the user's Mac and", "zelk runs on the user's computer and"},
      {"files on the user's Mac only", "files on the user's computer only"},
      {"this Mac, this Mac", "this computer, this computer"},
      {"Get zelk for Mac at the website", "Get zelk for Mac at the website"},
      {"a Macintosh, MacBook or mac", "a Macintosh, MacBook or mac"},
      {"on this Macintosh", "on this Macintosh"},
      {"", ""},
  };
  // In these cases only 'this Mac' and 'user's Mac' change; 'for Mac', 'Macintosh', 'MacBook' and
  // a lower-case 'mac' are left as written.
  for (const Case& c : cases) EXPECT_EQ(platform::localWording(c.written), c.said) << c.written;
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Dates on both sides of the epoch, leap days and century rules; each converts both ways.
TEST(CivilDate, DaysAndDatesRoundTrip) {
  struct Case {
    int64_t year, month, day, days;
  } cases[] = {{1970, 1, 1, 0},      {1969, 12, 31, -1},    {2000, 2, 29, 11016},
               {1900, 3, 1, -25508}, {2024, 12, 31, 20088}, {1600, 1, 1, -135140}};
  for (const Case& c : cases) {
    EXPECT_EQ(platform::daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    platform::CivilDate d = platform::civilFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
  }
}

TEST(CivilDate, ImpossibleDatesHaveNoDays) {
  // 1900 is divisible by 100 but not by 400, so it has no leap day.
  EXPECT_EQ(platform::daysFromCivil(1900, 2, 29), std::nullopt);  // a century without a leap day
  EXPECT_EQ(platform::daysFromCivil(2023, 2, 29), std::nullopt);
  EXPECT_EQ(platform::daysFromCivil(2024, 13, 1), std::nullopt);
  EXPECT_EQ(platform::daysFromCivil(2024, 4, 31), std::nullopt);
  // April has no 31st, and day 0 is never a date.
  EXPECT_EQ(platform::daysFromCivil(2024, 1, 0), std::nullopt);
}

}  // namespace
}  // namespace zelk
