#include "executor/codex/WorkDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Working directories go under TMPDIR, here a folder of the test's own.
class WorkDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temporary);
    const char* saved = std::getenv("TMPDIR");
    savedTemporary = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TMPDIR", temporary.c_str(), 1);
  }
  void TearDown() override {
    if (savedTemporary)
      setenv("TMPDIR", savedTemporary->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // What a process killed in the middle of a run leaves: its directory with
  // the lock file, locked by nobody.
  fs::path leftover(const std::string& name) const {
    fs::path path = temporary / name;
    fs::create_directories(path / "sub");
    std::ofstream(path / std::string(WorkDirectory::lockName)) << "";
    std::ofstream(path / "sub" / "state.json") << "{}";
    return path;
  }

  test::TemporaryDirectory root;
  fs::path temporary = root / "tmp";
  std::optional<std::string> savedTemporary;
  const std::vector<std::string> prefixes = {"corvane-codex-", "corvane-ping-"};
};

TEST_F(WorkDirectoryTest, ARunsDirectoryIsPrivateAndGoesWithIt) {
  fs::path path;
  {
    WorkDirectory work("corvane-codex-");
    path = work.path();
    EXPECT_EQ(path.parent_path(), temporary);
    EXPECT_TRUE(path.filename().string().starts_with("corvane-codex-"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(path / "written-by-the-runtime") << "x";
    // Its owner lives: no start may take it for abandoned.
    EXPECT_EQ(WorkDirectory::removeAbandoned(prefixes), 0u);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(WorkDirectoryTest, OnlyDirectoriesProvablyOursAndAbandonedAreRemoved) {
  fs::path deadServer = leftover("corvane-codex-dead");
  fs::path deadPing = leftover("corvane-ping-dead");
  // A link inside a dead directory goes as a link; what it names stays.
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "keep") << "keep";
  fs::create_directory_symlink(root / "outside", deadServer / "sub" / "link");

  // In use: its lock is held, as a live executor holds it.
  fs::path live = leftover("corvane-codex-live");
  int held = open((live / std::string(WorkDirectory::lockName)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // No lock file: nothing proves its owner is dead.
  fs::create_directories(temporary / "corvane-codex-unproven");
  // A link named like a working directory, to an abandoned-looking one.
  fs::path target = leftover("elsewhere");
  fs::create_directory_symlink(target, temporary / "corvane-codex-link");
  // Another program's folder, and the bare prefix.
  fs::path other = leftover("other-program");
  fs::create_directories(temporary / "corvane-ping-");
  // Another user's, where the test may hand one over.
  std::optional<fs::path> foreign;
  if (geteuid() == 0) {
    foreign = leftover("corvane-codex-foreign");
    for (const auto& entry : fs::recursive_directory_iterator(*foreign))
      ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(foreign->c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(WorkDirectory::removeAbandoned(prefixes), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(deadServer)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(deadPing)));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(live / "sub" / "state.json"));
  EXPECT_TRUE(fs::exists(temporary / "corvane-codex-unproven"));
  EXPECT_TRUE(fs::is_symlink(temporary / "corvane-codex-link"));
  EXPECT_TRUE(fs::exists(target / "sub" / "state.json"));
  EXPECT_TRUE(fs::exists(other / "sub" / "state.json"));
  EXPECT_TRUE(fs::exists(temporary / "corvane-ping-"));
  if (foreign) {
    EXPECT_TRUE(fs::exists(*foreign / "sub" / "state.json"));
  }

  // Once its owner is gone, the live one is abandoned too.
  close(held);
  EXPECT_EQ(WorkDirectory::removeAbandoned(prefixes), 1u);
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace corvane
