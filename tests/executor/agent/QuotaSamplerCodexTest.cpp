/*
 * Runs the quota sampler against the Codex adapter, the supervisor tool and the fake runtime, with
 * each account's state planted in its own home under the data directory. SetUp points TMPDIR at a
 * private folder before building the adapter. TearDown reads each home's invocation log to record
 * the process groups the fake runtime started, and checks that no working directory was left. The
 * test syncs two sampling plans through the coordinator and ticks the agent before sampling. It
 * then checks the coordinator, the journal and the stored diagnostic rows.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AgentFixture.h"
#include "QuotaDiagnosticRows.h"
#include "executor/agent/QuotaSampler.h"
#include "executor/codex/CodexAdapter.h"
#include "support/CodexCredentials.h"
#include "support/ProcessGroups.h"
#include "support/TestKeyring.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The runtime keeps each account's sign-in in this keyring.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// The sampler reading through the real adapter, the real supervisor and the
// fake runtime, each account scripted through its home.
class QuotaSamplerCodexTest : public AgentFixture {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(temporary);
    // The old TMPDIR is saved here so TearDown can restore it, or unset it if there was none.
    const char* saved = std::getenv("TMPDIR");
    savedTemporary = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TMPDIR", temporary.c_str(), 1);
    // Built only after TMPDIR is redirected, which is why the adapter is held in an optional.
    adapter.emplace(CodexAdapter::Configuration{.directory = data,
                                                .executable = FAKE_CODEX_PATH,
                                                .model = "gpt-5.6-luna",
                                                .supervisor = fs::path(CORVANE_TOOL_PATH),
                                                .supportEvents = {}});
  }

  void TearDown() override {
    // A test may plant no account, and directory_iterator throws on a missing folder.
    if (fs::exists(data / "codex"))
      for (const auto& home : fs::directory_iterator(data / "codex")) {
        std::ifstream file(home.path() / "fake-codex-invocations.jsonl");
        for (std::string line; std::getline(file, line);) {
          // With exceptions turned off, a malformed line parses to a discarded value whose
          // contains is false, so it is skipped.
          Json invocation = Json::parse(line, nullptr, false);
          if (invocation.contains("processGroup")) recordProcessGroup(invocation["processGroup"].get<pid_t>());
        }
      }
    EXPECT_TRUE(fs::is_empty(temporary)) << "a working directory was left behind";
    if (savedTemporary)
      setenv("TMPDIR", savedTemporary->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Plants the sign-in where the runtime, configured with the keyring store, keeps it.
  void signIn(const std::string& credential, const Json& account) {
    fs::create_directories(data / "codex" / credential);
    CodexCredentials credentials;
    // An email that is present but not a string is planted as empty.
    if (account.contains("email")) credentials.email = account["email"].is_string() ? account["email"] : "";
    if (account.contains("planType")) credentials.planType = account["planType"];
    credentials.plantInKeyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"), data / "codex" / credential);
  }
  void signedOut(const std::string& credential) {
    fs::create_directories(data / "codex" / credential);
    // An empty state file gives the home no sign-in.
    std::ofstream(data / "codex" / credential / "fake-codex.json") << "{}";
  }

  TemporaryDirectory root;
  fs::path data = root / "data";
  fs::path temporary = root / "tmp";
  std::optional<std::string> savedTemporary;
  std::optional<CodexAdapter> adapter;
};

// Builds a plan whose validUntil is far in the future, so it does not lapse during the test.
Json plan(const std::string& account, const std::string& credential) {
  return Json{{"accountId", account},
              {"credentialId", credential},
              {"bindingVersion", 1},
              {"intervalSeconds", 60},
              {"validUntil", "2099-01-01T00:00:00Z"}};
}

TEST_F(QuotaSamplerCodexTest, ASignedInAccountIsReportedAndASignedOutOneLeavesAnErrorReport) {
  signIn("cred-in", {{"email", "person@example.com"}, {"planType", "pro"}});
  signedOut("cred-out");
  // Both plans must be on the coordinator before the tick so the agent picks them up.
  coordinator.control("executor/sync", {{"samplingPlans", {plan("acct-in", "cred-in"), plan("acct-out", "cred-out")}}});
  Agent agent(*client, *journal, hooks(), timer);
  agent.tick();
  QuotaSampler sampler(*adapter);
  sampler.sample(agent);

  Json received = coordinator.control("executor/quota-reports")["received"];
  // Only one report arrives: the signed-out account sends nothing to the coordinator.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["accountId"], "acct-in");
  EXPECT_EQ(received[0]["data"]["planType"], "pro");
  EXPECT_TRUE(received[0]["data"]["rateLimits"].is_object());
  EXPECT_TRUE(received[0]["data"]["windowStates"].is_object());
  EXPECT_FALSE(received[0]["data"].contains("_resetDiagnostic"));
  // Once delivered, acct-in's report is not kept in the journal.
  EXPECT_FALSE(journal->quotaReport("acct-in"));

  auto error = journal->quotaReport("acct-out");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["errorCode"], "not_authenticated");

  // What stays for support names no one.
  for (const auto& row : quotaDiagnosticRows(directory / "agent.sqlite3")) {
    // Each row is dumped whole, so a match anywhere in it fails the test.
    EXPECT_EQ(row.value.dump().find("person@example.com"), std::string::npos) << row.reason;
    EXPECT_EQ(row.value.dump().find("\"pro\""), std::string::npos) << row.reason;
  }
}

}  // namespace
}  // namespace corvane::test
