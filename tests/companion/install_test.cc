// `make install`: zelk-mcp with its modules and reader, zelk beside it (where zelk-mcp looks for
// the judge helper), and a user unit for `zelk watch` that systemd accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "companion/companion_driver.h"

namespace zelk {
namespace {

using testing::readWhole;
using testing::TempDir;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::optional<std::string> onPath(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + program;
    if (executable(path)) return path;
  }
  return std::nullopt;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    auto make = onPath("make");
    ASSERT_TRUE(make);
    // The browsers' manifests go to the real user's (or, as root, the system's) folders: not
    // from a test. scripts/install-browser-hosts.sh has tests of its own.
    auto run = testing::runBounded({*make, "-s", "-C", ZELK_SOURCE_DIR, "install",
                                    "PREFIX=" + prefix_.path() + "/usr", "BUILD=" ZELK_BUILD_DIR,
                                    "BROWSER_HOSTS=0"},
                                   "", {.wallSeconds = 120});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  std::string installed(const std::string& relative) const {
    return prefix_.path() + "/usr/" + relative;
  }
  TempDir prefix_;
};

TEST_F(Install, PutsTheProgramsTogetherAndFillsInTheUnitsPrefix) {
  for (const char* program : {"bin/zelk-mcp", "bin/zelk", "bin/zelk-pdf-reader"}) {
    EXPECT_TRUE(executable(installed(program))) << program;
  }
  for (const auto& entry : std::filesystem::directory_iterator(ZELK_BUILD_DIR)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("lib", 0) == 0 && entry.path().extension() == ".so") {
      EXPECT_TRUE(std::filesystem::exists(installed("bin/" + name))) << name;
    }
  }
  std::string unit = readWhole(installed("lib/systemd/user/zelk-watch.service"));
  EXPECT_NE(unit.find("\nExecStart=" + installed("bin/zelk") + " watch\n"), std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("@PREFIX@"), std::string::npos);
  // The installed zelk-mcp finds the installed zelk as its judge helper: the same folder.
  auto help = testing::runBounded({installed("bin/zelk"), "--help"}, "");
  EXPECT_EQ(help.status, 0);
}

TEST_F(Install, TheUnitPassesSystemdsCheck) {
  std::optional<std::string> analyze = onPath("systemd-analyze");
  if (!analyze) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit file "
                    "is not checked";
  }
  auto run = testing::runBounded(
      {*analyze, "verify", installed("lib/systemd/user/zelk-watch.service")}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  // systemd-analyze only warns about unknown keys and missing programs: any line is a fault.
  EXPECT_EQ(run.out + run.err, "");
}

}  // namespace
}  // namespace zelk
