// The executor's service on a computer without a desktop session: a real
// systemd user manager started as lingering starts one, outside any login
// session, so its services get no session bus address. The login manager is
// the stand-in loginctl, found first on the tool's PATH: no test may change
// the lingering of a real user. Where the machine cannot host a manager, the
// tests say why and skip.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/support/Json.h"
#include "platform/Linger.h"
#include "support/Files.h"
#include "support/LoginManagerStandIn.h"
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

// A headless computer: the lingering user manager, the development
// coordinator on loopback, a data directory, and the stand-in login manager
// on the PATH of every tool run. pair() and install() are the README's
// steps on the terminal; a test adds what it checks.
class LingeringServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::UserManager::unavailable()) GTEST_SKIP() << "no user manager on this machine: " << *reason;
    manager = std::make_unique<test::UserManager>(test::UserManager::Start::lingering);
    // The bus daemon puts its address into the manager's environment when it
    // starts, and it starts when something first uses the bus (here the
    // test's keyring). At boot a lingering manager starts the executor
    // before that, so the executor comes up without the address: taken back
    // here, it finds the bus, and its token, where the runtime folder holds
    // it.
    auto unset = manager->systemctl({"unset-environment", "DBUS_SESSION_BUS_ADDRESS"});
    ASSERT_EQ(unset.status, 0) << unset.err;
    fs::create_directories(data);
    data = fs::canonical(data);
  }

  // corvane-mac with a data directory's options and then arguments, as the
  // user runs it in a terminal of the computer.
  test::RunResult tool(const fs::path& dataDirectory, const std::vector<std::string>& arguments,
                       const std::string& input = "") const {
    std::vector<std::string> all = {"--url",        server.httpOrigin(),    "--development-loopback",
                                    "--data-dir",   dataDirectory.string(), "--codex",
                                    FAKE_CODEX_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    test::RunOptions options;
    options.input = input;
    options.environment = manager->environment();
    options.environment["PATH"] = login.folder().string() + ":/usr/bin:/bin";
    return test::runProgram(CORVANE_TOOL_PATH, all, options);
  }

  test::RunResult tool(const std::vector<std::string>& arguments, const std::string& input = "") const {
    return tool(data, arguments, input);
  }

  // Pairs a data directory with a code the phone would show.
  void pair(const fs::path& dataDirectory) const {
    fs::create_directories(dataDirectory);
    Json code = server.createPairingCode();
    auto paired = tool(dataDirectory, {"pair"}, code["code"].get<std::string>() + "\n");
    ASSERT_EQ(paired.status, 0) << paired.err;
  }
  void pair() const { pair(data); }

  // install with options, for a data directory paired before.
  test::RunResult install(const std::vector<std::string>& options = {}, const fs::path& dataDirectory = {}) const {
    std::vector<std::string> arguments = {"install"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return tool(dataDirectory.empty() ? data : dataDirectory, arguments);
  }

  std::string label() const {
    auto status = parseJSON(tool({"agent-status"}).out);
    return status && (*status)["label"].is_string() ? (*status)["label"].get<std::string>() : "";
  }

  std::string unit() const { return label() + ".service"; }

  // The health the executor last published; empty before the first.
  std::string health() const {
    auto record = parseJSON(test::readFile(data / "agent-health.json"));
    return record && record->is_object() && (*record)["state"].is_string() ? (*record)["state"].get<std::string>() : "";
  }

  // What the service's main process was started with.
  std::string environmentOf(const std::string& pid) const { return test::readFile("/proc/" + pid + "/environ"); }

  std::unique_ptr<test::UserManager> manager;
  test::LoginManagerStandIn login;
  test::DevCoordinator server;
  test::TemporaryDirectory directory;
  fs::path data = directory / "Executor";
  const std::string user = platform::Linger("/usr/bin/loginctl", {}, getuid()).userName();
};

TEST_F(LingeringServiceTest, WithoutLingeringTheServiceRunsAndTheUserIsToldItStopsAtLogout) {
  pair();
  auto installed = install();
  ASSERT_EQ(installed.status, 0) << installed.err << manager->log();
  EXPECT_EQ(parseJSON(installed.out), (Json{{"installed", true}, {"label", label()}, {"loaded", true}}))
      << "the JSON stays what it was";
  EXPECT_EQ(installed.err,
            "Corvane: The background service stops when you log out. To keep it running, run: "
            "loginctl enable-linger " +
                user + " (install --enable-linger does this for you)\n");
  EXPECT_EQ(login.calls(), std::vector<std::string>{"--no-pager show-user " + std::to_string(getuid()) +
                                                    " --property=Linger --value"});

  // The executor runs with no session bus address, as under lingering, and
  // reaches the coordinator.
  const std::string pid = manager->property(unit(), "MainPID");
  ASSERT_NE(pid, "0");
  EXPECT_EQ(environmentOf(pid).find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos);
  ASSERT_TRUE(eventually([&] { return health() == "online"; })) << health() << manager->log();
  // And it stays: the process the manager started is the one still running.
  EXPECT_EQ(manager->property(unit(), "ActiveState"), "active");
  EXPECT_EQ(manager->property(unit(), "MainPID"), pid);
  EXPECT_EQ(manager->property(unit(), "NRestarts"), "0");
  EXPECT_EQ(parseJSON(tool({"agent-status"}).out)->value("loaded", false), true);
}

TEST_F(LingeringServiceTest, EnableLingerAsksTheLoginManagerAndThenSaysNothing) {
  pair();
  auto installed = install({"--enable-linger"});
  ASSERT_EQ(installed.status, 0) << installed.err << manager->log();
  EXPECT_EQ(installed.err, "");
  EXPECT_TRUE(login.isLingering());
  EXPECT_EQ(login.calls().back(), "--no-ask-password enable-linger " + std::to_string(getuid()));
  EXPECT_EQ(manager->property(unit(), "ActiveState"), "active");

  // Lingering already: a second directory's install asks nothing more.
  const fs::path second = directory / "Second";
  pair(second);
  const size_t callsBefore = login.calls().size();
  auto again = install({"--enable-linger"}, second);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(login.calls().size(), callsBefore + 1) << "only the question";
}

TEST_F(LingeringServiceTest, ARefusedLingeringLeavesTheServiceRunningAndSaysHowWithRoot) {
  pair();
  login.refuseEnable("Access denied");
  auto installed = install({"--enable-linger"});
  EXPECT_EQ(installed.status, 2);
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(installed.err,
            "Corvane: The background service is installed and running, but lingering could not be turned on (Could "
            "not enable linger: Access denied). To keep it running after you log out, run: sudo loginctl "
            "enable-linger " +
                user + "\n");
  // As the message says: installed and running.
  EXPECT_EQ(manager->property(unit(), "ActiveState"), "active");
  EXPECT_EQ(parseJSON(tool({"agent-status"}).out), (Json{{"installed", true}, {"label", label()}, {"loaded", true}}));
  EXPECT_FALSE(login.isLingering());
}

// The README's steps on a server, from pairing to a task done: no keyring
// anywhere in reach of the pairing, so the token goes to the file and every
// sign-in to the account's home, and the service under the lingering
// manager does the work.
TEST_F(LingeringServiceTest, OnAComputerWithoutAKeyringTheServerStepsEndInTasksDone) {
  test::TemporaryDirectory noBus;  // a runtime folder without a bus socket
  Json code = server.createPairingCode();
  test::RunOptions options;
  options.input = code["code"].get<std::string>() + "\n";
  options.environment = manager->environment();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  options.environment["XDG_RUNTIME_DIR"] = noBus.path().string();
  auto paired = test::runProgram(CORVANE_TOOL_PATH,
                                 {"--url", server.httpOrigin(), "--development-loopback", "--data-dir", data.string(),
                                  "--codex", FAKE_CODEX_PATH, "pair"},
                                 options);
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_TRUE(paired.err.starts_with("No keyring answers on this computer")) << paired.err;

  auto installed = install({"--enable-linger"});
  ASSERT_EQ(installed.status, 0) << installed.err << manager->log();
  EXPECT_EQ(installed.err, "");
  ASSERT_TRUE(eventually([&] { return health() == "online"; })) << health() << manager->log();

  // A ChatGPT sign-in by device code, then a read of the account.
  fs::path home = data / "codex" / "server-account";
  fs::create_directories(home);
  std::ofstream(home / "fake-codex.json") << Json{{"deviceCode", {{"completeAfterMs", 200}}}}.dump();
  auto done = [&](const std::string& id, const std::string& action) {
    server.control("executor/offers", {{"offer",
                                        {{"id", id},
                                         {"accountId", "account-1"},
                                         {"credentialId", "server-account"},
                                         {"bindingVersion", 1},
                                         {"action", action},
                                         {"expiresAt", "2099-01-01T00:00:00Z"}}}});
    auto task = [&] { return server.control("executor/tasks", {{"id", id}})["tasks"][0]; };
    EXPECT_TRUE(eventually([&] { return !task()["completions"].empty(); })) << id << manager->log();
    return task()["completions"][0];
  };
  EXPECT_EQ(done("connect-1", "connect")["result"], "succeeded");
  EXPECT_EQ(test::modeOf(home / "auth.json"), 0600u) << "the sign-in is in the account's home";
  Json read = done("read-1", "read");
  EXPECT_EQ(read["result"], "succeeded") << read;
  EXPECT_EQ(read["data"]["email"], "user@example.com") << read;

  auto summary = tool({"status"});
  EXPECT_NE(summary.out.find("Background service: installed and running"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("Device token: in a private file"), std::string::npos) << summary.out;
}

}  // namespace
}  // namespace corvane
