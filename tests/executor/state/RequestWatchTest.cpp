/*
 * Runs RequestWatch on a background thread and checks which changes in a data directory it
 * reports. Update preparation's begin and cancel and the sign-out marker count; the agent health
 * and diagnostics files do not. run takes a keep-going predicate and a change callback, and the
 * tests stop it by clearing the predicate and waiting for it to return. A linked or missing
 * directory makes run return without ever asking the predicate, and removing the watched directory
 * ends the watch after one more report.
 */
#include "executor/state/RequestWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "executor/state/UpdatePreparation.h"
#include "executor/support/DataDirectory.h"
#include "executor/support/PrivateFiles.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Polls every 5 ms for up to 20 s of steady-clock time, then asks once more so a condition that
// turns true at the deadline still counts; false means timeout.
bool eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The watch on a thread of its own, counting what it reports.
struct Watching {
  explicit Watching(const fs::path& directory) {
    // The lambda captures this, and the destructor joins before the atomics are destroyed, so the
    // thread never outlives what it touches.
    thread = std::thread([this, directory] {
      // active serves as the keep-going predicate and each reported change bumps changes; ended
      // marks that run has returned.
      RequestWatch(directory).run([this] { return active.load(); }, [this] { changes++; });
      ended = true;
    });
  }
  ~Watching() {
    // Clearing active stops the watch only when run next consults the predicate; join waits for
    // that.
    active = false;
    thread.join();
  }
  std::atomic<bool> active{true};
  std::atomic<int> changes{0};
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(RequestWatchTest, ReportsTheRequestsAndNothingElse) {
  test::TemporaryDirectory directory;
  Watching watching(directory.path());
  // The watch is in place once a change is seen; until then, keep asking.
  UpdatePreparation preparation(directory.path());
  // begin repeats inside the poll because the watch may not be in place yet, and an earlier change
  // would go unseen.
  ASSERT_TRUE(eventually([&] {
    preparation.begin(currentWallTime());
    return watching.changes > 0;
  }));

  // The executor's own files change all the time; they are not requests.
  int before = watching.changes;
  atomicPrivateJSON(Json::object(), directory / DataDirectory::agentHealth);
  atomicPrivateJSON(Json::object(), directory / DataDirectory::codexDiagnostics);
  // Absence of a report cannot be polled for, so a fixed 200 ms wait gives the watch time to
  // report wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(watching.changes, before);

  preparation.cancel();
  ASSERT_TRUE(eventually([&] { return watching.changes > before; }));
  before = watching.changes;
  atomicPrivateJSON(Json::object(), directory / DataDirectory::signOutMarker);
  ASSERT_TRUE(eventually([&] { return watching.changes > before; }));

  watching.active = false;
  EXPECT_TRUE(eventually([&] { return watching.ended.load(); }));
}

TEST(RequestWatchTest, ALinkedOrMissingDirectoryIsNotWatched) {
  test::TemporaryDirectory root;
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  for (const fs::path& path : {root / "linked", root / "missing"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> asked{false};
    RequestWatch(path).run(
        [&] {
          asked = true;
          return true;
        },
        [] {});
    // The predicate was never called, so run returned before its loop began.
    EXPECT_FALSE(asked) << "returned at once, without watching";
  }
}

TEST(RequestWatchTest, ARemovedDirectoryEndsTheWatch) {
  test::TemporaryDirectory root;
  fs::create_directory(root / "data");
  Watching watching(root / "data");
  ASSERT_TRUE(eventually([&] {
    atomicPrivateJSON(Json::object(), root / "data" / DataDirectory::signOutMarker);
    return watching.changes > 0;
  }));
  int before = watching.changes;
  fs::remove_all(root / "data");
  EXPECT_TRUE(eventually([&] { return watching.ended.load(); }));
  // Removing the directory is itself reported as a change before the watch ends.
  EXPECT_GT(watching.changes, before) << "anything may have changed";
}

}  // namespace
}  // namespace corvane
