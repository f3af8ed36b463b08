// A Codex runtime that misuses the descriptor the executor hands it: it lets
// go of the lock it finds there, or leaves a child behind outside the process
// group its supervisor ends. Neither lets a second executor onto the
// directory, costs a running task its real result, or keeps the next
// executor or prepare-repair out.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "executor/support/Json.h"
#include "reliability/AgentProcess.h"
#include "reliability/PairedDirectory.h"
#include "reliability/ReliabilityRun.h"
#include "support/CodexCredentials.h"
#include "support/ProcessGroups.h"
#include "support/ReadFile.h"
#include "support/RunResult.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::AgentProcess;
using test::eventually;
using test::readFile;

bool running(pid_t pid) {
  for (const auto& process : test::listProcesses())
    if (process.pid == pid) return process.state != 'Z' && process.state != 'X';
  return false;
}

class HostileRuntimeTest : public test::PairedDirectoryTest {
 protected:
  void TearDown() override {
    for (pid_t pid : strays)
      if (running(pid)) kill(pid, SIGKILL);
  }

  // The tool's arguments with the hostile runtime as its Codex.
  std::vector<std::string> hostile(const std::string& command) const {
    auto list = arguments(command);
    std::replace(list.begin(), list.end(), std::string(FAKE_CODEX_PATH), std::string(HOSTILE_RUNTIME_PATH));
    return list;
  }

  fs::path home(const std::string& credential) const { return data / "codex" / credential; }

  // A signed-in account whose runtime does what words say (HostileRuntime.cpp).
  void account(const std::string& credential, const std::string& words, const Json& scenario) const {
    fs::create_directories(home(credential));
    test::CodexCredentials{.email = "a@example.com", .planType = "pro"}.plantInKeyring(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"), home(credential));
    std::ofstream(home(credential) / "fake-codex.json") << scenario.dump();
    std::ofstream(home(credential) / "hostile-runtime") << words;
  }

  void offerRead(const std::string& id, const std::string& credential) const {
    server.control("executor/offers", {{"offer",
                                        {{"id", id},
                                         {"accountId", "account-" + credential},
                                         {"credentialId", credential},
                                         {"bindingVersion", 1},
                                         {"action", "read"},
                                         {"expiresAt", "2099-01-01T00:00:00Z"}}}});
  }

  // The task's one delivered result ("result errorCode"); "" when none came.
  std::string delivered(const std::string& id) const {
    auto record = [&] { return server.control("executor/tasks", {{"id", id}})["tasks"][0]; };
    if (!eventually([&] { return !record()["completions"].empty(); })) return "";
    Json body = record()["completions"][0];
    EXPECT_EQ(record()["completions"].size(), 1u) << id;
    return body.value("result", "") + (body.contains("errorCode") ? " " + body["errorCode"].get<std::string>() : "");
  }

  // Whether the agent printed its start line (false as soon as it ended).
  static bool started(const AgentProcess& agent) {
    auto said = [&] { return agent.out().find("executor started") != std::string::npos; };
    eventually([&] { return said() || !running(agent.pid()); });
    return said();
  }

  std::vector<pid_t> strays;
};

TEST_F(HostileRuntimeTest, ARuntimeThatLetsGoOfItsLockLetsNoSecondExecutorIn) {
  // A slow read, so that the second executor comes while it runs.
  account("slow", "release", {{"methods", {{"account/rateLimits/read", {{"delayMs", 3000}}}}}});
  AgentProcess first(hostile("agent"), logs);
  ASSERT_TRUE(started(first)) << first.err();
  offerRead("read-1", "slow");
  ASSERT_TRUE(eventually([&] { return fs::exists(home("slow") / "fake-codex-invocations.jsonl"); })) << first.err();

  AgentProcess second(hostile("agent"), logs);
  auto status = second.wait(20);
  ASSERT_TRUE(status.has_value()) << "a second executor runs on the directory";
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(second.err(), "Corvane: An executor is already running in this directory\n");

  // The read ends with its own result, not the one a restart would give it.
  EXPECT_EQ(delivered("read-1"), "succeeded");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST_F(HostileRuntimeTest, ARuntimesStrayChildKeepsNeitherRepairNorTheNextExecutorOut) {
  account("leaky", "stray", Json::object());
  for (const std::string next : {"prepare-repair", "agent"}) {
    SCOPED_TRACE(next);
    fs::remove(home("leaky") / "stray.pid");
    {
      AgentProcess agent(hostile("agent"), logs);
      ASSERT_TRUE(started(agent)) << agent.err();
      offerRead("read-before-" + next, "leaky");
      EXPECT_EQ(delivered("read-before-" + next), "succeeded");
      agent.signal(SIGTERM);
      EXPECT_EQ(agent.wait(), 0) << agent.err();
    }
    pid_t stray = std::stoi("0" + readFile(home("leaky") / "stray.pid"));
    ASSERT_GT(stray, 1);
    strays.push_back(stray);
    test::recordProcessGroup(stray);
    ASSERT_TRUE(running(stray)) << "the stray did not outlive its executor; the case shows nothing";

    if (next == "prepare-repair") {
      test::RunOptions options;
      options.timeoutSeconds = 60;
      auto repair = test::runProgram(CORVANE_TOOL_PATH, arguments("prepare-repair"), options);
      EXPECT_EQ(repair.status, 2);
      // Past the lock: it asked the coordinator, which has not revoked the device.
      EXPECT_EQ(repair.err, "Corvane: The old device is not disabled or credential cleanup is unconfirmed\n");
    } else {
      AgentProcess again(arguments("agent"), logs);
      ASSERT_TRUE(started(again)) << again.err();
      again.signal(SIGTERM);
      EXPECT_EQ(again.wait(), 0) << again.err();
    }
    EXPECT_TRUE(eventually([&] { return !running(stray); })) << "the stray still runs";
  }
}

}  // namespace
}  // namespace corvane
