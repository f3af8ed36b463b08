// The executor against the real Codex runtime: `corvane-mac agent` as one
// process, the development coordinator, a throwaway keyring whose bus and
// runtime directory are not under /run/user, and the pinned release of the
// runtime (from scripts/bundle-codex's cache, named by CORVANE_REAL_CODEX, or
// beside the tool in the bundle). The runtime talks to a stand-in for the
// ChatGPT backend on loopback, to which a small wrapper points it; nothing
// else differs from what a user's machine runs. Without the runtime every
// test says so and is skipped (scripts/test always fetches it).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChatGptBackend.h"
#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/support/Json.h"
#include "support/CodexCredentials.h"
#include "support/ProcessGroups.h"
#include "support/ReadFile.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using chatgptbackend::ChatGptBackend;

const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

// The real runtime to run, or nothing when this machine has none.
std::optional<fs::path> realRuntime() {
  fs::path runtime;
  if (const char* named = std::getenv("CORVANE_REAL_CODEX"); named && *named)
    runtime = named;
  else
    runtime = fs::path(CORVANE_TOOL_PATH).parent_path() / "codex";
  if (access(runtime.c_str(), X_OK) != 0) return std::nullopt;
  return runtime;
}

// Polls condition until it holds; false after two minutes. Not a timing
// check: the bound only keeps a broken build from hanging the suite.
bool eventually(const std::function<bool()>& condition, double seconds = 120) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// `corvane-mac agent` in a process group of its own (its supervisors and
// runtimes below it), output in files; the destructor kills the group.
class Agent {
 public:
  // environment: variables set (a value) or unset (nothing) for the agent.
  Agent(const std::vector<std::string>& arguments, const fs::path& logs,
        const std::map<std::string, std::optional<std::string>>& environment = {})
      : out_(logs / "out"), err_(logs / "err") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const auto& [name, value] : environment)
        value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<std::string> strings = {CORVANE_TOOL_PATH};
      strings.insert(strings.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& s : strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    test::recordProcessGroup(pid_);
  }
  ~Agent() {
    kill(-pid_, SIGKILL);
    test::waitForChild(pid_, 30);
    test::waitUntilGroupGone(pid_, 30);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string out() const { return test::readFile(out_); }
  std::string err() const { return test::readFile(err_); }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  fs::path err_;
};

class RealCodexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The runtime reaches the keyring through the bus address and runtime
    // directory the executor hands on; neither is the usual /run/user one.
    static test::TemporaryDirectory runtimeDirectory;
    chmod(runtimeDirectory.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtimeDirectory.path().c_str(), 1);
  }

  void SetUp() override {
    auto found = realRuntime();
    if (!found)
      GTEST_SKIP() << "No real Codex runtime here: run scripts/bundle-codex (or set CORVANE_REAL_CODEX); "
                      "scripts/test fetches it.";
    runtime = *found;
    bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(bus.find("/run/user"), std::string::npos);
    fs::create_directories(logs);
    setIssuer(backend.issuer());
    writeWrapper();
    Json pairing = server.createPairingCode();
    test::RunOptions options;
    options.environment = environment();
    options.input = pairing["code"].get<std::string>() + "\n";
    auto paired = test::runProgram(CORVANE_TOOL_PATH, arguments("pair"), options);
    ASSERT_EQ(paired.status, 0) << paired.err;
    data = fs::canonical(data);
  }

  // The real runtime, pointed at the stand-in backend for the ChatGPT service
  // and its model, and at the sign-in service named in the issuer file.
  void writeWrapper() const {
    backend.writeRuntimeWrapper(wrapper.string(), runtime.string(), (directory / "issuer").string());
  }
  void setIssuer(const std::string& issuer) const { std::ofstream(directory / "issuer") << issuer; }

  std::vector<std::string> arguments(const std::string& command) const {
    return {"--url",       server.httpOrigin(), "--development-loopback", "--data-dir",
            data.string(), "--codex",           wrapper.string(),         command};
  }
  // What the executor's commands run with beside the test's own environment.
  virtual std::map<std::string, std::optional<std::string>> environment() const { return {}; }

  std::unique_ptr<Agent> startAgent() {
    auto agent = std::make_unique<Agent>(arguments("agent"), logs, environment());
    EXPECT_TRUE(eventually([&] { return agent->out().find("executor started") != std::string::npos; })) << agent->err();
    return agent;
  }

  // The account's Codex home, signed in through the keyring as the runtime
  // keeps a sign-in.
  fs::path signIn(const std::string& credential, const test::CodexCredentials& credentials = {}) const {
    fs::path home = data / "codex" / credential;
    fs::create_directories(home);
    fs::permissions(data / "codex", fs::perms::owner_all);
    fs::permissions(home, fs::perms::owner_all);
    credentials.plantInKeyring(bus, home);
    return home;
  }

  static Json offer(const std::string& id, const std::string& action, const std::string& credential) {
    return {
        {"id", id},         {"accountId", "account-" + credential}, {"credentialId", credential}, {"bindingVersion", 1},
        {"action", action}, {"expiresAt", "2099-01-01T00:00:00Z"}};
  }
  // Offers the task and returns its one delivered result; null when none came.
  Json run(const std::string& id, const std::string& action, const std::string& credential) const {
    server.control("executor/offers", {{"offer", offer(id, action, credential)}});
    auto task = [&] { return server.control("executor/tasks", {{"id", id}})["tasks"][0]; };
    if (!eventually([&] { return !task()["completions"].empty(); })) return Json();
    Json record = task();
    EXPECT_EQ(record["completions"].size(), 1u) << id;
    Json body = record["completions"][0];
    body.erase("leaseId");
    return body;
  }
  bool pendingLogins() const {
    fs::path folder = data / "pending-logins";
    return fs::exists(folder) && !fs::is_empty(folder);
  }

  fs::path runtime;
  std::string bus;
  ChatGptBackend backend;
  test::DevCoordinator server;
  test::TemporaryDirectory directory;
  fs::path data = directory / "Executor";
  fs::path logs = directory / "logs";
  fs::path wrapper = directory / "codex";
};

TEST_F(RealCodexTest, ReadsAnAccountSignedInThroughTheKeyring) {
  signIn("reader", {.email = "reader@example.com", .planType = "pro"});
  auto agent = startAgent();
  Json read = run("read-1", "read", "reader");
  ASSERT_EQ(read["result"], "succeeded") << read << agent->err();
  EXPECT_EQ(read["data"]["planType"], "pro");
  EXPECT_EQ(read["data"]["email"], "reader@example.com");
  EXPECT_EQ(read["data"]["rateLimits"]["rateLimits"]["primary"]["usedPercent"], 42) << read;
  EXPECT_EQ(read["data"]["rateLimits"]["rateLimits"]["secondary"]["windowDurationMins"], 10080) << read;
  // The runtime asked the backend with the planted access token.
  bool authorized = false;
  for (const auto& request : backend.requests())
    if (request.path == "/backend-api/wham/usage") authorized = request.authorization.starts_with("Bearer ey");
  EXPECT_TRUE(authorized);
}

// The backend refusing the runtime's requests reaches the user as what it
// means: an expired sign-in asks for a new authorisation, and so on.
TEST_F(RealCodexTest, UpstreamRefusalsAreClassifiedByTheirStatus) {
  signIn("reader");
  auto agent = startAgent();
  struct Case {
    const char* path;
    int status;
    const char* errorCode;
  };
  const Case cases[] = {
      {"/backend-api/wham/usage", 401, "codex_quota_read_authentication"},
      {"/backend-api/wham/usage", 429, "codex_quota_read_rate_limited"},
      {"/backend-api/wham/usage", 500, "codex_quota_read_service_unavailable"},
      {"/backend-api/wham/accounts/check", 401, "codex_account_read_authentication"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    backend.reset();
    backend.answer(c.path, {c.status, "text/plain", "upstream says no"});
    Json read = run("read-" + std::to_string(++number), "read", "reader");
    EXPECT_EQ(read, (Json{{"result", "failed"}, {"errorCode", c.errorCode}}));
    EXPECT_GE(backend.count(c.path), 1u);
  }
  // The account's failure history keeps the status too.
  auto history = parseJSON(test::readFile(data / "codex-diagnostics.json")).value_or(Json());
  ASSERT_FALSE(history["entries"].empty()) << history;
  EXPECT_EQ(history["entries"].back()["httpStatus"], 401);
}

TEST_F(RealCodexTest, RemoveSignsOutOfTheKeyringAndDeletesTheHome) {
  fs::path home = signIn("leaving");
  ASSERT_TRUE(test::CodexCredentials::inKeyring(bus, home));
  auto agent = startAgent();
  Json removed = run("remove-1", "remove", "leaving");
  EXPECT_EQ(removed["result"], "succeeded") << removed << agent->err();
  EXPECT_EQ(removed["cleanupReceipt"]["logoutAcknowledged"], true) << removed;
  EXPECT_FALSE(test::CodexCredentials::inKeyring(bus, home));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(RealCodexTest, AConnectThatCannotStartASignInLeavesNothingPending) {
  auto agent = startAgent();
  // Nothing listens at the sign-in service.
  setIssuer("http://127.0.0.1:1");
  Json unreachable = run("connect-1", "connect", "newcomer");
  EXPECT_EQ(unreachable, (Json{{"result", "failed"}, {"errorCode", "codex_login_start_network"}}));
  EXPECT_FALSE(pendingLogins());
  // A sign-in page anywhere but on the service's own hosts is never shown.
  setIssuer(backend.issuer());
  Json elsewhere = run("connect-2", "connect", "newcomer");
  EXPECT_EQ(elsewhere, (Json{{"result", "failed"}, {"errorCode", "protocol_error"}}));
  EXPECT_EQ(backend.count("/api/accounts/deviceauth/usercode"), 1u);
  EXPECT_FALSE(pendingLogins());
}

// A signed-in runtime sends its turn to the account's workspace, which the
// backend names (always an https origin, so out of this stand-in's reach):
// here the backend fails that discovery, the turn fails before anything is
// sent, and the ping says so at once instead of waiting out its deadline.
TEST_F(RealCodexTest, AManualPingWhoseTurnFailsIsReportedFailed) {
  signIn("pinger");
  backend.answer("/backend-api/wham/accounts/check", {503, "text/plain", "down for maintenance"});
  auto agent = startAgent();
  Json ping = run("ping-1", "ping", "pinger");
  EXPECT_EQ(ping, (Json{{"result", "failed"}})) << agent->err();
  EXPECT_GE(backend.count("/backend-api/wham/accounts/check"), 1u);
  EXPECT_EQ(backend.count("/backend-api/codex/responses"), 0u);
}

// A computer without a desktop session: no session bus for the executor or
// the runtime, so pairing keeps the device token in a file and the runtime
// keeps each sign-in in its account home. The test's keyring is still there
// for the test to look into, and nothing may reach it.
class RealCodexHeadlessTest : public RealCodexTest {
 protected:
  std::map<std::string, std::optional<std::string>> environment() const override {
    return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", noBus.path().string()}};
  }
  fs::path signInThroughTheFile(const std::string& credential, const test::CodexCredentials& credentials) const {
    fs::path home = data / "codex" / credential;
    fs::create_directories(home);
    fs::permissions(data / "codex", fs::perms::owner_all);
    fs::permissions(home, fs::perms::owner_all);
    credentials.plantInFile(home);
    return home;
  }
  test::TemporaryDirectory noBus;
};

TEST_F(RealCodexHeadlessTest, ReadsAndRemovesAnAccountSignedInThroughItsFile) {
  auto record = parseJSON(test::readFile(data / "coordinator.json")).value_or(Json());
  ASSERT_EQ(record["tokenStore"], "file") << record;
  fs::path home = signInThroughTheFile("reader", {.email = "reader@example.com", .planType = "pro"});
  auto agent = startAgent();
  Json read = run("read-1", "read", "reader");
  ASSERT_EQ(read["result"], "succeeded") << read << agent->err();
  EXPECT_EQ(read["data"]["email"], "reader@example.com");
  EXPECT_EQ(read["data"]["planType"], "pro");
  EXPECT_EQ(test::readFile(home / "config.toml").rfind("cli_auth_credentials_store = \"file\"\n", 0), 0u);

  Json removed = run("remove-1", "remove", "reader");
  EXPECT_EQ(removed["result"], "succeeded") << removed << agent->err();
  EXPECT_EQ(removed["cleanupReceipt"]["logoutAcknowledged"], true) << removed;
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(test::CodexCredentials::inKeyring(bus, home)) << "the keyring was never used";
}

}  // namespace
}  // namespace corvane
