// The executor as a service of a real systemd user manager: a private
// `systemd --user` (support/UserManager.h) with its own bus and a throwaway
// keyring, the development coordinator on loopback and the fake runtime.
// What the stand-in systemctl cannot show is shown here: the ready notice,
// the watchdog, the restart wait, the stop, and the tray app's service from
// a bundle that moved. Where the machine cannot host a manager, the tests
// say why and skip.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/support/Json.h"
#include "platform/LoginItem.h"
#include "support/CodexCredentials.h"
#include "support/ReadFile.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/UserManager.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Polls condition until it holds; the bound only keeps a broken build from
// hanging the suite.
bool eventually(const std::function<bool()>& condition, double seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

ino_t inodeOf(const fs::path& file) {
  struct stat status {};
  return stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

class UserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::UserManager::unavailable()) GTEST_SKIP() << "no user manager on this machine: " << *reason;
    manager = std::make_unique<test::UserManager>();
  }

  test::RunResult tool(const std::vector<std::string>& arguments, const std::string& input = "") const {
    test::RunOptions options;
    options.input = input;
    options.environment = manager->environment();
    return test::runProgram(CORVANE_TOOL_PATH, arguments, options);
  }

  std::unique_ptr<test::UserManager> manager;
  test::TemporaryDirectory directory;
};

class UserManagerInstallTest : public UserManagerTest {
 protected:
  void SetUp() override {
    UserManagerTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(data);
    data = fs::canonical(data);
    Json pairing = server.createPairingCode();
    auto paired = tool(arguments("pair"), pairing["code"].get<std::string>() + "\n");
    ASSERT_EQ(paired.status, 0) << paired.err;
    for (const char* credential : {"reader", "connector"}) {
      fs::path home = data / "codex" / credential;
      fs::create_directories(home);
      test::CodexCredentials{.email = "a@example.com", .planType = "pro"}.plantInKeyring(manager->busAddress(), home);
    }
    // The connector's sign-in waits for the user far longer than any test.
    std::ofstream(data / "codex/connector/fake-codex.json")
        << Json{{"deviceCode", {{"completeAfterMs", 600000}}}}.dump();
  }

  std::vector<std::string> arguments(const std::string& command) const {
    return {"--url",       server.httpOrigin(), "--development-loopback", "--data-dir",
            data.string(), "--codex",           FAKE_CODEX_PATH,          command};
  }

  static Json status(const test::RunResult& run) { return parseJSON(run.out).value_or(Json()); }

  void offer(const std::string& id, const std::string& action, const std::string& credential) const {
    server.control("executor/offers", {{"offer",
                                        {{"id", id},
                                         {"accountId", "account-" + credential},
                                         {"credentialId", credential},
                                         {"bindingVersion", 1},
                                         {"action", action},
                                         {"expiresAt", "2099-01-01T00:00:00Z"}}}});
  }

  void read(const std::string& id) const {
    offer(id, "read", "reader");
    bool done = eventually([&] {
      return !server.control("executor/tasks", {{"id", id}})["tasks"][0]["completions"].empty();
    });
    ASSERT_TRUE(done) << id;
    EXPECT_EQ(server.control("executor/tasks", {{"id", id}})["tasks"][0]["completions"][0]["result"], "succeeded");
  }

  test::DevCoordinator server;
  fs::path data = directory / "Executor";
};

TEST_F(UserManagerInstallTest, RunsRestartsWhenFrozenStopsAndUninstalls) {
  const std::string label = status(tool(arguments("agent-status")))["label"];
  const std::string unit = label + ".service";
  // The watchdog's minute and the restart's 15 seconds, shortened for the
  // test by a drop-in of the user's own, as the manager allows for any unit.
  // The executor tells the watchdog it is alive every 10 seconds.
  fs::create_directories(manager->unitFolder() / (unit + ".d"));
  std::ofstream(manager->unitFolder() / (unit + ".d/test.conf")) << "[Service]\nWatchdogSec=25\nRestartSec=5\n";

  auto installed = tool(arguments("install"));
  ASSERT_EQ(installed.status, 0) << installed.err << manager->log();
  EXPECT_EQ(status(installed), (Json{{"installed", true}, {"label", label}, {"loaded", true}}));
  // install returned after the ready notice: the service is up, not starting.
  EXPECT_EQ(manager->property(unit, "ActiveState"), "active");
  EXPECT_EQ(manager->property(unit, "StandardError"), "journal");
  EXPECT_EQ(manager->property(unit, "IOSchedulingClass"), "2") << "best-effort";
  auto described = tool(arguments("status"));
  EXPECT_NE(described.out.find("\nBackground service: installed and running (" + unit + ")\n"), std::string::npos)
      << described.out << described.err;
  read("read-1");

  // A frozen executor sends no more watchdog notices: the manager kills it
  // and, after the restart wait, starts it again.
  pid_t frozen = std::stoi(manager->property(unit, "MainPID"));
  ASSERT_GT(frozen, 0);
  kill(frozen, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return manager->property(unit, "SubState") == "auto-restart"; }))
      << manager->property(unit, "SubState");
  EXPECT_EQ(manager->property(unit, "Result"), "watchdog");
  // Waiting to be restarted, the executor is still the manager's.
  EXPECT_EQ(status(tool(arguments("agent-status")))["loaded"], true);
  ASSERT_TRUE(eventually([&] { return manager->property(unit, "ActiveState") == "active"; }));
  EXPECT_NE(std::stoi(manager->property(unit, "MainPID")), frozen);
  EXPECT_EQ(manager->property(unit, "NRestarts"), "1");
  read("read-2");

  // A stop ends the executor on its own, well within the stop timeout, also
  // while a sign-in waits for the user: a kill at the timeout would leave
  // the result "timeout".
  offer("connect-1", "connect", "connector");
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "pending-logins/connect-1.json"); }));
  auto stopped = manager->systemctl({"stop", unit});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(manager->property(unit, "ActiveState"), "inactive");
  EXPECT_EQ(manager->property(unit, "Result"), "success");
  EXPECT_EQ(manager->property(unit, "TimeoutStopUSec"), "5s");
  // Stopped but enabled: it comes back at the next login.
  EXPECT_EQ(status(tool(arguments("agent-status")))["loaded"], true);
  described = tool(arguments("status"));
  EXPECT_NE(described.out.find("\nBackground service: installed and enabled, not running right now (" + unit + ")\n"),
            std::string::npos)
      << described.out << described.err;

  auto uninstalled = tool(arguments("uninstall"));
  ASSERT_EQ(uninstalled.status, 0) << uninstalled.err;
  EXPECT_EQ(status(uninstalled), (Json{{"installed", false}, {"label", label}, {"loaded", false}}));
  EXPECT_EQ(manager->property(unit, "LoadState"), "not-found");
  EXPECT_FALSE(fs::exists(manager->unitFolder() / unit));
}

// An upgrade by apt while a task runs: the new executable is renamed over
// the one the service runs. The executor finishes the task, ends on its own
// (status 0, not a failure), and the manager starts the new build from the
// same path after its restart wait; every task has exactly one result.
TEST_F(UserManagerInstallTest, AnUpgradeInPlaceIsHandedOverToTheNewBuild) {
  fs::path bundle = directory / "Corvane.app";
  fs::path built = fs::path(CORVANE_TOOL_PATH).parent_path().parent_path();
  fs::create_directories(bundle / "Contents/MacOS");
  for (const char* part : {"Info.plist", "Frameworks", "Resources"})
    fs::copy(built / part, bundle / "Contents" / part, fs::copy_options::recursive);
  fs::path program = bundle / "Contents/MacOS/corvane-mac";
  fs::copy_file(CORVANE_TOOL_PATH, program);
  std::ofstream(data / "codex/reader/fake-codex.json")
      << Json{{"methods", {{"account/read", {{"delayMs", 8000}}}}}}.dump();

  test::RunOptions options;
  options.environment = manager->environment();
  auto installed = test::runProgram(program, arguments("install"), options);
  ASSERT_EQ(installed.status, 0) << installed.err << manager->log();
  const std::string unit = status(installed)["label"].get<std::string>() + ".service";
  ASSERT_NE(manager->property(unit, "ExecStart").find("path=" + program.string() + " "), std::string::npos);
  const std::string oldRun = manager->property(unit, "MainPID");

  offer("running", "read", "reader");
  auto calls = [&] {
    auto counts = parseJSON(test::readFile(data / "codex/reader/fake-codex-calls.json"));
    return counts && counts->contains("account/read") ? (*counts)["account/read"].get<int>() : 0;
  };
  ASSERT_TRUE(eventually([&] { return calls() == 1; })) << manager->log();
  fs::path beside = program;
  beside += ".dpkg-new";
  fs::copy_file(CORVANE_TOOL_PATH, beside);
  fs::rename(beside, program);
  const ino_t newBuild = inodeOf(program);
  offer("later", "read", "connector");

  // The old build ends by itself once the task's result is out; the manager
  // waits its RestartSec before it starts the path again.
  ASSERT_TRUE(eventually([&] { return manager->property(unit, "SubState") == "auto-restart"; }, 90))
      << manager->property(unit, "SubState") << manager->log();
  EXPECT_EQ(manager->property(unit, "Result"), "success");
  EXPECT_EQ(server.control("executor/tasks", {{"id", "running"}})["tasks"][0]["completions"].size(), 1u);
  EXPECT_EQ(server.control("executor/tasks", {{"id", "later"}})["tasks"][0]["claims"], 0);

  ASSERT_TRUE(eventually([&] { return manager->property(unit, "ActiveState") == "active"; }));
  const std::string newRun = manager->property(unit, "MainPID");
  EXPECT_NE(newRun, oldRun);
  EXPECT_EQ(inodeOf("/proc/" + newRun + "/exe"), newBuild) << "the new build runs";
  EXPECT_TRUE(eventually([&] {
    return !server.control("executor/tasks", {{"id", "later"}})["tasks"][0]["completions"].empty();
  }));
  for (const char* id : {"running", "later"}) {
    Json record = server.control("executor/tasks", {{"id", id}})["tasks"][0];
    EXPECT_EQ(record["claims"], 1) << id;
    EXPECT_EQ(record["completions"].size(), 1u) << id;
    EXPECT_EQ(record["completions"][0]["result"], "succeeded") << id;
  }
  ASSERT_EQ(test::runProgram(program, arguments("uninstall"), options).status, 0);
}

TEST_F(UserManagerInstallTest, AnExecutorThatCannotStartIsNotKept) {
  const std::string unit = status(tool(arguments("agent-status")))["label"].get<std::string>() + ".service";
  fs::create_directories(manager->unitFolder() / (unit + ".d"));
  std::ofstream(manager->unitFolder() / (unit + ".d/test.conf")) << "[Service]\nExecStartPre=/bin/false\n";

  auto installed = tool(arguments("install"));
  EXPECT_EQ(installed.status, 2);
  EXPECT_EQ(installed.err, "Corvane: The background task could not start; it was not kept\n");
  EXPECT_EQ(status(tool(arguments("agent-status")))["loaded"], false);
  EXPECT_FALSE(fs::exists(manager->unitFolder() / unit));
  EXPECT_EQ(manager->property(unit, "ActiveState"), "inactive") << "nothing restarts it in the background";
}

// The tray app registers its bundle's unit; a bundle that has moved since it
// was built, or since it last registered, runs its own tool.
TEST_F(UserManagerTest, TheTrayAppsServiceRunsTheToolOfAMovedBundle) {
  fs::path built = fs::path(CORVANE_TOOL_PATH).parent_path().parent_path().parent_path();
  const std::string identifier = CORVANE_BUNDLE_IDENTIFIER;
  auto copy = [&](const fs::path& to) {
    for (const char* part : {"Contents/Info.plist", "Contents/MacOS/corvane-mac", "Contents/Frameworks",
                             "Contents/Resources", "Contents/Library"}) {
      fs::create_directories((to / part).parent_path());
      fs::copy(built / part, to / part, fs::copy_options::recursive);
    }
  };
  auto item = [&](const fs::path& bundle) {
    return platform::LoginItem(platform::LoginItem::unitTemplate(bundle, identifier), manager->manager(),
                               manager->unitFolder());
  };
  const std::string unit = identifier + ".executor.service";
  const std::string firstTool = (directory / "First/Corvane.app/Contents/MacOS/corvane-mac").string();
  const std::string movedTool = (directory / "Second/Corvane.app/Contents/MacOS/corvane-mac").string();
  // The tool ends at once here (no runtime on the unit's PATH), so the
  // manager's record of its last run is what shows which program ran.
  auto ranAfter = [&](const std::string& pid) {
    return eventually([&] {
      return manager->property(unit, "ExecMainPID") != pid && manager->property(unit, "ExecMainCode") == "1";
    });
  };

  copy(directory / "First/Corvane.app");
  auto first = item(directory / "First/Corvane.app").registerService();
  ASSERT_TRUE(first) << first.message;
  ASSERT_TRUE(ranAfter("0")) << manager->property(unit, "ExecStart");
  EXPECT_NE(manager->property(unit, "ExecStart").find("path=" + firstTool + " "), std::string::npos);
  EXPECT_NE(manager->property(unit, "ExecMainStatus"), "203");
  const std::string firstRun = manager->property(unit, "ExecMainPID");

  // Moved: the first place is gone, so a service still naming it could not
  // run at all (status 203, the program is missing).
  fs::create_directories(directory / "Second");
  fs::rename(directory / "First/Corvane.app", directory / "Second/Corvane.app");
  fs::path moved = directory / "Second/Corvane.app";
  auto second = item(moved).registerService();
  ASSERT_TRUE(second) << second.message;
  EXPECT_EQ(manager->property(unit, "UnitFileState"), "enabled");
  ASSERT_TRUE(ranAfter(firstRun)) << manager->property(unit, "ExecStart");
  EXPECT_NE(manager->property(unit, "ExecStart").find("path=" + movedTool + " "), std::string::npos)
      << manager->property(unit, "ExecStart");
  EXPECT_NE(manager->property(unit, "ExecMainStatus"), "203");

  auto gone = item(moved).unregisterService();
  ASSERT_TRUE(gone) << gone.message;
  EXPECT_EQ(manager->property(unit, "LoadState"), "not-found");
}

// The manager's own words reach the user when it refuses.
TEST_F(UserManagerTest, ARefusalSaysWhatTheManagerSaid) {
  auto refused = manager->manager().enableNow("missing.service");
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message.find("missing.service"), std::string::npos) << refused.message;
}

}  // namespace
}  // namespace corvane
