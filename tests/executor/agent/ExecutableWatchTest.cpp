#include "executor/agent/ExecutableWatch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using State = ExecutableWatch::State;

ExecutableWatch::Identity identityOf(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(lstat(file.c_str(), &status), 0) << file;
  return {status.st_dev, status.st_ino};
}

void writeExecutable(const fs::path& file, const std::string& contents) {
  std::ofstream(file) << contents;
  fs::permissions(file, fs::perms::owner_all);
}

// A new build written beside the old one and renamed over it, as dpkg does.
void replaceInPlace(const fs::path& file) {
  fs::path beside = file;
  beside += ".dpkg-new";
  writeExecutable(beside, "new build");
  fs::rename(beside, file);
}

class ExecutableWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    writeExecutable(program, "old build");
  }

  test::TemporaryDirectory directory;
  fs::path folder = directory / "Corvane.app/Contents/MacOS";
  fs::path program = folder / "corvane-mac";
};

// Only a regular executable file of another identity is a new build to hand
// over to; a link is never followed, whatever it points at.
TEST_F(ExecutableWatchTest, OnlyARegularExecutableFileInThePathIsAReplacement) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& program, const fs::path& folder)> change;
    State expected;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&, const fs::path&) {}, State::same},
      {"renamed over", [](const fs::path& p, const fs::path&) { replaceInPlace(p); }, State::replaced},
      {"rewritten in place", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "patched"; }, State::same},
      {"removed", [](const fs::path& p, const fs::path&) { fs::remove(p); }, State::missing},
      {"folder removed", [](const fs::path&, const fs::path& f) { fs::remove_all(f); }, State::missing},
      {"a link to a new build",
       [](const fs::path& p, const fs::path& f) {
         writeExecutable(f / "elsewhere", "new build");
         fs::remove(p);
         fs::create_symlink(f / "elsewhere", p);
       },
       State::unusable},
      {"a link to the running file",
       [](const fs::path& p, const fs::path& f) {
         fs::rename(p, f / "moved");
         fs::create_symlink(f / "moved", p);
       },
       State::unusable},
      {"a file nobody may execute",
       [](const fs::path& p, const fs::path&) {
         replaceInPlace(p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       State::unusable},
      {"a directory",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p);
         fs::create_directory(p);
       },
       State::unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    SetUp();
    ExecutableWatch watch(program, identityOf(program));
    c.change(program, folder);
    EXPECT_EQ(watch.check(), c.expected);
  }
}

// The folder watch sees the rename at once, long before the slow look, and
// the look tells a replacement from a removal: a removal calls nothing.
TEST_F(ExecutableWatchTest, RunCallsReplacedWhenTheFileIsRenamedOver) {
  ExecutableWatch watch(program, identityOf(program));
  std::atomic<bool> active{true};
  std::atomic<int> replaced{0};
  std::thread thread([&] { watch.run([&] { return active.load(); }, [&] { ++replaced; }); });

  auto waitFor = [](const std::function<bool()>& condition) {
    // Not a timing check: fallbackInterval is the slow path; this bound only
    // keeps a broken build from hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  // Let the watch start before the change it must see.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::rename(program, folder / "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(replaced.load(), 0) << "a missing file is no replacement";

  replaceInPlace(program);
  EXPECT_TRUE(waitFor([&] { return replaced.load() > 0; }));
  active = false;
  thread.join();
  EXPECT_NE(watch.describeReplacement().find("inode " + std::to_string(identityOf(program).inode)), std::string::npos)
      << watch.describeReplacement();
}

}  // namespace
}  // namespace corvane
