// The background executor as one real process: `corvane-mac agent` with the
// fake runtime as its Codex, against the development coordinator, on a
// directory paired through the tool itself and a throwaway keyring. Every
// claimed task must end in exactly one delivered result, also across a
// kill -9 at each boundary of a task.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/state/TokenVault.h"
#include "executor/support/Json.h"
#include "support/CodexCredentials.h"
#include "support/ProcessGroups.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

std::string readFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

// Polls condition until it holds; false after a minute. Not a timing check:
// the bound only keeps a broken build from hanging the suite.
bool eventually(const std::function<bool()>& condition, double seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// One run of the tool that goes on until it is stopped, in a process group
// of its own (its supervisors and runtimes below it), with both output
// streams in files. The destructor kills the group.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& arguments, const fs::path& logs,
               const fs::path& program = CORVANE_TOOL_PATH)
      : out_(logs / "out"), err_(logs / "err") {
    static int runs = 0;
    ++runs;
    out_ += std::to_string(runs);
    err_ += std::to_string(runs);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<std::string> strings = {program.string()};
      strings.insert(strings.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& s : strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    group_ = pid_;
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (group_ > 0) kill(-group_, SIGKILL);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void signal(int number) const { kill(pid_, number); }
  pid_t pid() const { return pid_; }
  // Its exit status (128 + signal when killed); nothing while it runs on.
  std::optional<int> wait(double seconds = 60) {
    auto status = test::waitForChild(pid_, seconds);
    if (!status) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  // kill -9 of the executor alone, as a crash would end it.
  void crash() {
    kill(pid_, SIGKILL);
    wait();
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  pid_t pid_ = -1;
  pid_t group_ = 0;
  fs::path out_;
  fs::path err_;
};

class AgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs);
    Json pairing = server.createPairingCode();
    auto result = tool("pair", pairing["code"].get<std::string>() + "\n");
    ASSERT_EQ(result.status, 0) << result.err;
    data = fs::canonical(data);
  }

  std::vector<std::string> arguments(const std::string& command) const {
    return {"--url", server.httpOrigin(), "--development-loopback", "--data-dir", data.string(), "--codex", codex,
            command};
  }
  test::RunResult tool(const std::string& command, const std::string& input = "") const {
    test::RunOptions options;
    options.input = input;
    return test::runProgram(CORVANE_TOOL_PATH, arguments(command), options);
  }
  std::unique_ptr<AgentProcess> startAgent(const std::string& word = "agent",
                                           const fs::path& program = CORVANE_TOOL_PATH) {
    auto agent = std::make_unique<AgentProcess>(arguments(word), logs, program);
    EXPECT_TRUE(eventually([&] { return agent->out().find("executor started") != std::string::npos; })) << agent->err();
    return agent;
  }

  // A signed-in account home for credential, scripted for the fake runtime.
  void account(const std::string& credential, const Json& scenario = Json::object()) const {
    fs::path home = data / "codex" / credential;
    fs::create_directories(home);
    test::CodexCredentials{.email = "a@example.com", .planType = "pro"}.plantInKeyring(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"), home);
    std::ofstream(home / "fake-codex.json") << scenario.dump();
  }
  int calls(const std::string& credential, const std::string& method) const {
    auto counts = parseJSON(readFile(data / "codex" / credential / "fake-codex-calls.json"));
    if (!counts || !counts->contains(method)) return 0;
    return (*counts)[method].get<int>();
  }

  static Json offer(const std::string& id, const std::string& action, const std::string& credential,
                    bool automatic = false) {
    Json offer{
        {"id", id},         {"accountId", "account-" + credential}, {"credentialId", credential}, {"bindingVersion", 1},
        {"action", action}, {"expiresAt", "2099-01-01T00:00:00Z"}};
    if (automatic) offer["payload"] = {{"triggers", {"window_reset"}}};
    return offer;
  }
  void addOffer(const Json& offer) const { server.control("executor/offers", {{"offer", offer}}); }
  Json task(const std::string& id) const { return server.control("executor/tasks", {{"id", id}})["tasks"][0]; }

  // Waits for the task's one completion and returns its body without the
  // lease; null when none came.
  Json delivered(const std::string& id) const {
    if (!eventually([&] { return !task(id)["completions"].empty(); })) return Json();
    Json record = task(id);
    EXPECT_EQ(record["completions"].size(), 1u) << id;
    EXPECT_EQ(record["claims"], 1) << id;
    Json body = record["completions"][0];
    EXPECT_EQ(body["leaseId"], record["leaseId"]) << id;
    body.erase("leaseId");
    return body;
  }
  bool requested(const std::string& path) const { return !server.requests(path).empty(); }

  Json health() const { return parseJSON(readFile(data / "agent-health.json")).value_or(Json()); }

  // Whether executor.lock is free, as a restarted executor needs it. The
  // runtimes below a crashed executor never hold it; the restart ends them.
  bool lockFree() const {
    int fd = open((data / "executor.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  test::DevCoordinator server;
  test::TemporaryDirectory directory;
  fs::path data = directory / "Executor";
  fs::path logs = directory / "logs";
  std::string codex = FAKE_CODEX_PATH;
};

TEST_F(AgentCommandTest, EveryKindOfTaskEndsInOneDeliveredResult) {
  account("reader");
  account("connector", {{"deviceCode", {{"completeAfterMs", 3000}}}});
  account("manual");
  account("auto-yes");
  account("auto-no");
  account("conflict");
  account("failing");
  // The sign-in waits for the user for a while: the pending login is on
  // disk until it ends.
  server.addFault({{"path", "/v1/executor/tasks/connect-1/progress"}, {"delayMs", 2000}});
  server.addFault({{"path", "/v1/executor/tasks/ping-409/send-start"}, {"status", 409}});
  server.addFault({{"path", "/v1/executor/tasks/ping-500/send-start"}, {"status", 500}});
  auto agent = startAgent();

  addOffer(offer("read-1", "read", "reader"));
  Json read = delivered("read-1");
  EXPECT_EQ(read["result"], "succeeded");
  EXPECT_EQ(read["data"]["planType"], "pro");
  EXPECT_TRUE(read.contains("readStartedAt") && read.contains("readCompletedAt"));

  // Its support events reach the coordinator through the upload (events
  // name tasks and accounts by the coordinator's UUIDs).
  const std::string taskID = "0b8a7c1e-2f3d-4e5a-9b6c-7d8e9f0a1b2c";
  Json tracked = offer(taskID, "read", "reader");
  tracked["accountId"] = "5d4c3b2a-1f0e-4d9c-8b7a-695847362514";
  addOffer(tracked);
  EXPECT_EQ(delivered(taskID)["result"], "succeeded");
  auto uploaded = [&](const std::string& code) {
    Json received = server.control("diagnostics");
    for (const auto& event : received["events"])
      if (event.value("code", "") == code && event.value("taskId", "") == taskID) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return uploaded("task_started") && uploaded("task_succeeded"); }));

  addOffer(offer("connect-1", "connect", "connector"));
  fs::path login = data / "pending-logins" / "connect-1.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(login); }));
  Json pending = parseJSON(readFile(login)).value_or(Json());
  EXPECT_EQ(pending["userCode"], "ABCD-EFGH");
  EXPECT_EQ(pending["verificationUrl"], "https://auth.openai.com/codex/device");
  Json connected = delivered("connect-1");
  EXPECT_EQ(connected["result"], "succeeded") << connected;
  EXPECT_FALSE(fs::exists(login));

  addOffer(offer("ping-manual", "ping", "manual"));
  EXPECT_EQ(delivered("ping-manual"), (Json{{"result", "succeeded"}}));
  EXPECT_EQ(calls("manual", "exec"), 1);

  server.control("executor/answers", {{"authorizeSend", {{"allowed", true}}}});
  addOffer(offer("ping-auto-yes", "ping", "auto-yes", true));
  EXPECT_EQ(delivered("ping-auto-yes"), (Json{{"result", "succeeded"}}));
  EXPECT_EQ(calls("auto-yes", "exec"), 1);

  server.control("executor/answers", {{"authorizeSend", {{"allowed", false}, {"errorCode", "quota_not_full"}}}});
  addOffer(offer("ping-auto-no", "ping", "auto-no", true));
  EXPECT_EQ(delivered("ping-auto-no"), (Json{{"result", "skipped"}, {"errorCode", "quota_not_full"}}));
  EXPECT_EQ(calls("auto-no", "exec"), 0);

  addOffer(offer("ping-409", "ping", "conflict"));
  EXPECT_EQ(delivered("ping-409"), (Json{{"result", "failed"}, {"errorCode", "send_not_permitted"}}));
  addOffer(offer("ping-500", "ping", "failing"));
  EXPECT_EQ(delivered("ping-500"), (Json{{"result", "unknown"}, {"errorCode", "send_start_unconfirmed"}}));
  EXPECT_EQ(calls("conflict", "exec") + calls("failing", "exec"), 0);

  // A revoked device still removes what it holds.
  server.control("executor/sync", {{"revoked", true}});
  server.control("wake");
  ASSERT_TRUE(eventually([&] { return health()["state"] == "revoked"; })) << health();
  addOffer(offer("remove-1", "remove", "reader"));
  Json removed = delivered("remove-1");
  EXPECT_EQ(removed["result"], "succeeded") << removed;
  EXPECT_TRUE(removed["cleanupReceipt"].contains("verifiedAt"));
  EXPECT_FALSE(fs::exists(data / "codex" / "reader"));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->err();
}

// kill -9 of the executor at each boundary of a ping; after a restart the
// coordinator gets exactly one result per claimed task, the one restart
// recovery gives, and nothing reaches the runtime twice.
TEST_F(AgentCommandTest, ACrashAtEachBoundaryEndsInOneResultAfterTheRestart) {
  struct Case {
    std::string name;
    bool automatic;
    Json hold;                // the fault that stops the task at the boundary
    std::string reachedPath;  // the request that shows it is there
    Json expected;
    int execs;
  };
  const std::vector<Case> cases = {
      {"preflight",
       true,
       {{"path", "/v1/executor/tasks/preflight/authorize-send"}, {"hold", true}},
       "/v1/executor/tasks/preflight/authorize-send",
       Json{{"result", "skipped"}, {"errorCode", "quota_unavailable"}},
       0},
      {"sending",
       false,
       {{"path", "/v1/executor/tasks/sending/send-start"}, {"hold", true}},
       "/v1/executor/tasks/sending/send-start",
       Json{{"result", "unknown"}, {"errorCode", "executor_restarted"}},
       0},
      {"stored",
       false,
       {{"path", "/v1/executor/tasks/stored/complete"}, {"hold", true}},
       "/v1/executor/tasks/stored/complete",
       Json{{"result", "succeeded"}},
       1},
  };
  server.control("executor/answers", {{"authorizeSend", {{"allowed", true}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account(c.name);
    server.addFault(c.hold);
    auto agent = startAgent();
    addOffer(offer(c.name, "ping", c.name, c.automatic));
    ASSERT_TRUE(eventually([&] { return requested(c.reachedPath); })) << agent->err();
    agent->crash();
    ASSERT_TRUE(eventually([&] { return lockFree(); }));

    auto restarted = startAgent();
    EXPECT_EQ(delivered(c.name), c.expected);
    EXPECT_EQ(calls(c.name, "exec"), c.execs);
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->wait(), 0) << restarted->err();
  }
}

TEST_F(AgentCommandTest, OneExecutorPerDirectoryAndSigtermStopsItCleanly) {
  fs::create_directories(data / "pending-logins");
  std::ofstream(data / "pending-logins" / "x.json") << "{}";
  std::ofstream(data / "pending-logins" / "notes.txt") << "kept";
  auto agent = startAgent("service-agent");
  EXPECT_FALSE(fs::exists(data / "pending-logins" / "x.json"));
  EXPECT_TRUE(fs::exists(data / "pending-logins" / "notes.txt"));
  EXPECT_EQ(agent->out(), "Corvane local executor started.\n");
  ASSERT_TRUE(eventually([&] { return health()["state"] == "online"; })) << health();

  auto second = tool("agent");
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "Corvane: An executor is already running in this directory\n");
  EXPECT_EQ(second.out, "");
  // The first one goes on working.
  size_t syncs = server.control("executor/counts")["syncs"].get<size_t>();
  server.control("wake");
  EXPECT_TRUE(eventually([&] { return server.control("executor/counts")["syncs"].get<size_t>() > syncs; }));
  EXPECT_EQ(health()["state"], "online");

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->err();
  EXPECT_EQ(health()["state"], "stopped");
  EXPECT_TRUE(health()["lastErrorCode"].is_null());

  auto again = startAgent();
  ASSERT_TRUE(eventually([&] { return health()["state"] == "online"; })) << health();
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(), 0) << again->err();
  EXPECT_EQ(health()["state"], "stopped");
}

// The supervisors the executor runs its runtimes under, each the leader of
// the group that holds a runtime.
std::vector<pid_t> supervisorsOf(pid_t executor) {
  std::vector<pid_t> found;
  for (const auto& entry : test::listProcesses())
    if (entry.parent == executor && entry.commandLine.find("--internal-codex-supervisor") != std::string::npos)
      found.push_back(entry.pid);
  return found;
}

// A stop ends the process even while a sign-in waits for the user and the
// coordinator answers nothing: what the task leaves unfinished the journal
// finishes at the next start, and no runtime outlives the executor. A second
// signal is never ignored.
TEST_F(AgentCommandTest, AStopEndsTheProcessWhateverItsThreadsWaitFor) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    std::string id = "waiting-" + std::to_string(signals);
    account(id, {{"deviceCode", {{"outcome", "pending"}}}});
    auto agent = startAgent();
    addOffer(offer(id, "connect", id));
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "pending-logins" / (id + ".json")); })) << agent->err();
    std::vector<pid_t> supervisors = supervisorsOf(agent->pid());
    ASSERT_EQ(supervisors.size(), 1u);

    // Every request from now on is held unanswered, the synchronisation the
    // wake brings among them.
    size_t held = server.requests("/v1/executor/sync").size();
    server.addFault({{"path", "/v1/executor/*"}, {"hold", true}, {"times", 0}});
    server.control("wake");
    ASSERT_TRUE(eventually([&] { return server.requests("/v1/executor/sync").size() > held; }));

    for (int i = 0; i < signals; ++i) agent->signal(SIGTERM);
    // Without the stop the process would live on until the sign-in's lease
    // runs out, minutes away; the bound tells the two apart.
    EXPECT_EQ(agent->wait(20), 0) << agent->err();
    EXPECT_EQ(health()["state"], "stopped");
    EXPECT_TRUE(test::waitUntilGroupGone(supervisors[0], 10)) << "a runtime outlived the executor";

    server.control("faults/clear");
    auto restarted = startAgent();
    EXPECT_EQ(delivered(id), (Json{{"result", "unknown"}, {"errorCode", "executor_restarted"}}));
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->wait(), 0) << restarted->err();
  }
}

TEST_F(AgentCommandTest, StartUpFailuresLeaveTheReasonInTheHealthFile) {
  TokenVault(data).remove();
  auto missing = tool("agent");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "Corvane: Pairing credentials are missing from the keyring\n") << missing.err;
  EXPECT_EQ(health()["state"], "offline");
  EXPECT_EQ(health()["lastErrorCode"], "startup_failed");

  // A directory of the old development setup is refused before anything is
  // written.
  fs::remove(data / "agent-health.json");
  std::ofstream(data / "state.sqlite3") << "";
  auto legacy = tool("agent");
  EXPECT_EQ(legacy.status, 2);
  EXPECT_EQ(legacy.err, "Corvane: Cannot reuse the local development directory\n");
  EXPECT_FALSE(fs::exists(data / "agent-health.json"));
}

// The tray app drains the executor before installing an update, running
// prepare-update and cancel-update as commands of their own; the running
// executor acts on them at once, not at its next synchronisation (30 s away
// while the wake channel is up).
TEST_F(AgentCommandTest, TheUpdateDrainStartsAndEndsWithoutWaitingForASync) {
  auto agent = startAgent();
  ASSERT_TRUE(eventually([&] { return health()["state"] == "online"; })) << health();
  auto lastSync = [&] { return server.requests("/v1/executor/sync").back()["json"]; };

  auto prepared = tool("prepare-update");
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  std::string id = parseJSON(prepared.out).value_or(Json())["id"];
  // Bounded well below the 30 s interval, which alone would bring it.
  EXPECT_TRUE(eventually([&] { return health()["updatePreparationID"] == id && health()["updateReady"] == true; }, 10))
      << health();
  EXPECT_TRUE(eventually([&] { return lastSync()["canExecute"] == false; }, 10));

  ASSERT_EQ(tool("cancel-update").status, 0);
  EXPECT_TRUE(eventually([&] { return health()["updatePreparationID"].is_null(); }, 10)) << health();
  EXPECT_TRUE(eventually([&] { return lastSync()["canExecute"] == true; }, 10));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->err();
}

ino_t inodeOf(const fs::path& file) {
  struct stat status {};
  return stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// An upgrade from outside the app (apt) writes the new executable beside the
// old one and renames it over it while the executor runs a task. The old
// build finishes the task, delivers its one result, claims nothing new and
// ends by itself; started again from the same path (as the service manager
// does), the new build runs and takes the task the old one left.
TEST_F(AgentCommandTest, AnExecutableReplacedOnDiskHandsOverWithOneResultPerTask) {
  // A bundle of its own, so that its executable can be replaced.
  fs::path bundle = directory / "Corvane.app";
  fs::path built = fs::path(CORVANE_TOOL_PATH).parent_path().parent_path();
  fs::create_directories(bundle / "Contents/MacOS");
  for (const char* part : {"Info.plist", "Frameworks", "Resources"})
    if (fs::exists(built / part)) fs::copy(built / part, bundle / "Contents" / part, fs::copy_options::recursive);
  fs::path program = bundle / "Contents/MacOS/corvane-mac";
  fs::copy_file(CORVANE_TOOL_PATH, program);

  account("slow", {{"methods", {{"account/read", {{"delayMs", 8000}}}}}});
  account("later");
  auto agent = startAgent("agent", program);
  ASSERT_TRUE(eventually([&] { return health()["state"] == "online"; })) << health();
  addOffer(offer("running", "read", "slow"));
  ASSERT_TRUE(eventually([&] { return calls("slow", "account/read") == 1; })) << agent->err();

  fs::path beside = program;
  beside += ".dpkg-new";
  fs::copy_file(CORVANE_TOOL_PATH, beside);
  fs::rename(beside, program);
  ino_t newBuild = inodeOf(program);

  // Offered while the old build drains: it must not claim it.
  EXPECT_TRUE(eventually(
      [&] {
        Json body = server.requests("/v1/executor/sync").back()["json"];
        return body["canExecute"] == false && body["failureCode"] == "shutting_down";
      },
      10));
  addOffer(offer("later", "read", "later"));
  EXPECT_TRUE(task("running")["completions"].empty()) << "the replacement should come while the task runs";

  EXPECT_EQ(agent->wait(), 0) << agent->err();
  EXPECT_EQ(agent->out(),
            "Corvane local executor started.\nA new version of Corvane replaced this program on disk; the "
            "executor stopped so that the new version can start.\n");
  EXPECT_EQ(delivered("running")["result"], "succeeded");
  EXPECT_EQ(task("later")["claims"], 0);
  EXPECT_EQ(health()["state"], "stopped");

  auto restarted = startAgent("agent", program);
  EXPECT_EQ(inodeOf("/proc/" + std::to_string(restarted->pid()) + "/exe"), newBuild) << "the new build runs";
  EXPECT_EQ(delivered("later")["result"], "succeeded");
  EXPECT_EQ(task("running")["completions"].size(), 1u);
  EXPECT_EQ(task("running")["claims"], 1);
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(), 0) << restarted->err();
}

// A kill -9 leaves the runtime's working directory in the temporary folder;
// the next start removes it, and nothing else there.
TEST_F(AgentCommandTest, AStartRemovesTheWorkingDirectoriesOfAKilledExecutor) {
  fs::path temporary = directory / "tmp";
  fs::create_directories(temporary);
  const char* saved = std::getenv("TMPDIR");
  std::optional<std::string> savedTemporary = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TMPDIR", temporary.c_str(), 1);
  struct Restore {
    std::optional<std::string> value;
    ~Restore() {
      if (value)
        setenv("TMPDIR", value->c_str(), 1);
      else
        unsetenv("TMPDIR");
    }
  } restore{savedTemporary};
  fs::create_directories(temporary / "corvane-codex-not-ours");  // no lock file: not provably ours

  account("stuck", {{"methods", {{"account/read", {{"hang", true}}}}}});
  auto agent = startAgent();
  addOffer(offer("stuck-read", "read", "stuck"));
  auto workDirectories = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary))
      if (entry.path().filename().string().starts_with("corvane-codex-") &&
          entry.path().filename() != "corvane-codex-not-ours")
        found.push_back(entry.path());
    return found;
  };
  ASSERT_TRUE(eventually([&] { return calls("stuck", "account/read") == 1; })) << agent->err();
  ASSERT_EQ(workDirectories().size(), 1u);
  fs::path left = workDirectories()[0];
  agent->crash();
  ASSERT_TRUE(eventually([&] { return lockFree(); }));
  EXPECT_TRUE(fs::exists(left)) << "nothing removes it but the next start";

  auto restarted = startAgent();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(temporary / "corvane-codex-not-ours"));
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(), 0) << restarted->err();
}

// A revoked pairing is retired only with the executor stopped and the
// coordinator's word that the old device is disabled and cleaned up; then
// the tray app sees an unpaired directory.
TEST_F(AgentCommandTest, PrepareRepairRetiresARevokedPairingOnlyWithTheExecutorStopped) {
  auto agent = startAgent();
  auto running = tool("prepare-repair");
  EXPECT_EQ(running.status, 2);
  EXPECT_EQ(running.err, "Corvane: Stop the background service first\n");
  EXPECT_FALSE(requested("/v1/executor/heartbeat")) << "refused before any request";
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);

  auto unconfirmed = tool("prepare-repair");
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_EQ(unconfirmed.err, "Corvane: The old device is not disabled or credential cleanup is unconfirmed\n");
  EXPECT_TRUE(parseJSON(tool("app-status").out).value_or(Json())["paired"]);

  server.control("executor/sync", {{"revoked", true}, {"cleanupPending", false}});
  auto repaired = tool("prepare-repair");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  Json status = parseJSON(tool("app-status").out).value_or(Json());
  EXPECT_EQ(status["paired"], false) << status.dump();
}

// The fake runtime with scenario given to every account home that has none
// yet: how a test scripts a home the executor itself creates.
std::string scriptedRuntime(const fs::path& folder, const Json& scenario) {
  fs::path script = folder / "scripted-codex";
  fs::path file = folder / "scenario.json";
  std::ofstream(file) << scenario.dump();
  std::ofstream(script) << "#!/bin/sh\n"
                        << "[ -e \"$CODEX_HOME/fake-codex.json\" ] || cp '" << file.string()
                        << "' \"$CODEX_HOME/fake-codex.json\"\n"
                        << "exec '" << FAKE_CODEX_PATH << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// A sign-in the user never finishes leaves nothing that holds up a later
// sign-out: the home the connect made for it goes with it, logged out of.
// A home that was there before may hold a sign-in and stays until the
// coordinator asks for its removal.
TEST_F(AgentCommandTest, AnAbandonedSignInDoesNotHoldUpTheSignOut) {
  codex = scriptedRuntime(directory.path(), {{"deviceCode", {{"outcome", "pending"}}}});
  account("known", {{"deviceCode", {{"outcome", "pending"}}}});
  // The lease runs out while the sign-in waits for the user.
  server.control("executor/answers", {{"leaseSeconds", 10}});
  auto agent = startAgent();
  addOffer(offer("connect-new", "connect", "newcomer"));
  addOffer(offer("connect-known", "connect", "known"));
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "pending-logins" / "connect-new.json"); })) << agent->err();
  EXPECT_TRUE(fs::exists(data / "codex" / "newcomer"));

  EXPECT_EQ(delivered("connect-new")["result"], "failed");
  EXPECT_EQ(delivered("connect-known")["result"], "failed");
  EXPECT_FALSE(fs::exists(data / "codex" / "newcomer"));
  EXPECT_EQ(calls("known", "account/logout"), 0);
  EXPECT_TRUE(test::CodexCredentials::inKeyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"), data / "codex" / "known"));

  ASSERT_EQ(tool("sign-out").status, 0);
  // The coordinator takes back the account it knows of, as it does at a
  // sign-out, and then has nothing left to clean.
  addOffer(offer("remove-known", "remove", "known"));
  EXPECT_EQ(delivered("remove-known")["result"], "succeeded");
  server.control("executor/sync", {{"revoked", true}, {"cleanupPending", false}});
  server.control("wake");
  ASSERT_TRUE(eventually([&] { return health()["rePairReady"] == true; })) << health();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(), 0) << agent->err();

  auto repaired = tool("prepare-repair");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(parseJSON(tool("app-status").out).value_or(Json())["paired"], false);
}

// A sign-in cut off by the executor's own end leaves its home marked; the
// next start logs out of it and removes it.
TEST_F(AgentCommandTest, TheNextStartRemovesTheHomeOfASignInCutOffByAStop) {
  codex = scriptedRuntime(directory.path(), {{"deviceCode", {{"outcome", "pending"}}}});
  auto agent = startAgent();
  addOffer(offer("connect-cut", "connect", "cut"));
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "pending-logins" / "connect-cut.json"); })) << agent->err();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  ASSERT_TRUE(fs::exists(data / "codex" / "cut"));

  auto restarted = startAgent();
  EXPECT_FALSE(fs::exists(data / "codex" / "cut"));
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(), 0) << restarted->err();
}

// A coordinator that no longer knows the device refuses its sign-out: the
// executor then logs out of and removes what it holds itself, and the
// directory is ready to pair again, with the result the coordinator will
// never take left behind.
TEST_F(AgentCommandTest, ASignOutTheCoordinatorCannotTakeStillEnds) {
  account("held");
  server.addFault({{"path", "/v1/executor/tasks/unreported/complete"}, {"status", 503}, {"times", 0}});
  auto agent = startAgent();
  addOffer(offer("unreported", "read", "held"));
  ASSERT_TRUE(eventually([&] { return requested("/v1/executor/tasks/unreported/complete"); })) << agent->err();

  server.addFault({{"path", "/v1/executor/*"}, {"status", 401}, {"times", 0}});
  ASSERT_EQ(tool("sign-out").status, 0);
  ASSERT_TRUE(eventually([&] { return health()["rePairReady"] == true; })) << health();
  EXPECT_EQ(health()["state"], "revoked");
  EXPECT_FALSE(fs::exists(data / "codex" / "held"));
  EXPECT_FALSE(test::CodexCredentials::inKeyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"), data / "codex" / "held"));
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(), 0) << agent->err();

  auto repaired = tool("prepare-repair");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(parseJSON(tool("app-status").out).value_or(Json())["paired"], false);
}

}  // namespace
}  // namespace corvane
