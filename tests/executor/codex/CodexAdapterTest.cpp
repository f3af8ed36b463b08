#include "executor/codex/CodexAdapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "executor/support/CVError.h"
#include "executor/support/Parsing.h"
#include "platform/Clock.h"
#include "support/CodexCredentials.h"
#include "support/Files.h"
#include "support/ProcessGroups.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::continuousSeconds;

// The runtime keeps each account's sign-in in this keyring.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

std::vector<Json> readJsonLines(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  return lines;
}

// What a call ended with: the runtime code, "timeout", "storage", or the
// text of any other error.
template <typename Body>
std::string failureOf(Body body) {
  try {
    body();
  } catch (const CVError& error) {
    if (error.kind() == CVError::Kind::timeout) return "timeout";
    if (error.kind() == CVError::Kind::storage) return "storage";
    return error.message();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// The adapter against the fake runtime through the real supervisor (the
// built corvane-mac). Each account is scripted through its home under the
// data directory, which is where the adapter points the runtime.
class CodexAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(directory);
    fs::create_directories(temporary);
    // Working directories go under TMPDIR, so the test can see that none is
    // left behind.
    const char* saved = std::getenv("TMPDIR");
    savedTemporary = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TMPDIR", temporary.c_str(), 1);
  }

  void TearDown() override {
    // Every runtime the adapter started is in the fake's records: the stray
    // check at the end of the run proves none of their groups survived.
    if (fs::exists(directory / "codex"))
      for (const auto& home : fs::directory_iterator(directory / "codex"))
        for (const auto& invocation : readJsonLines(home.path() / "fake-codex-invocations.jsonl"))
          if (invocation.contains("processGroup")) test::recordProcessGroup(invocation["processGroup"].get<pid_t>());
    EXPECT_TRUE(fs::is_empty(temporary)) << "a working directory was left behind";
    if (savedTemporary)
      setenv("TMPDIR", savedTemporary->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  CodexAdapter adapter(std::optional<CodexTaskLabel> task = std::nullopt,
                       CodexCredentialsStore store = CodexCredentialsStore::keyring) {
    return CodexAdapter(
        CodexAdapter::Configuration{
            .directory = directory,
            .executable = FAKE_CODEX_PATH,
            .model = "gpt-5.6-luna",
            .supervisor = fs::path(CORVANE_TOOL_PATH),
            .supportEvents = [this](const CodexAdapter::SupportEvent& event) { events.push_back(event); },
            .credentialsStore = store,
        },
        std::move(task));
  }

  fs::path home(const std::string& id) const { return directory / "codex" / id; }
  void scenario(const std::string& id, const Json& script) const {
    fs::create_directories(home(id));
    std::ofstream(home(id) / "fake-codex.json") << script.dump();
  }
  // Plants the sign-in where the runtime, configured with the keyring store, keeps it.
  void signIn(const std::string& id, const Json& account = Json::object()) const {
    fs::create_directories(home(id));
    test::CodexCredentials credentials;
    if (account.contains("email")) credentials.email = account["email"].is_string() ? account["email"] : "";
    if (account.contains("planType")) credentials.planType = account["planType"];
    credentials.plantInKeyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"), home(id));
  }
  bool signedIn(const std::string& id) const {
    return test::CodexCredentials::inKeyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"), home(id));
  }
  std::vector<Json> received(const std::string& id) const {
    return readJsonLines(home(id) / "fake-codex-received.jsonl");
  }
  std::vector<std::string> methods(const std::string& id) const {
    std::vector<std::string> names;
    for (const auto& line : received(id))
      if (line.contains("method")) names.push_back(line["method"]);
    return names;
  }

  static double soon() { return continuousSeconds() + 30; }

  test::TemporaryDirectory root;
  fs::path directory = root / "data";
  fs::path temporary = root / "tmp";
  std::optional<std::string> savedTemporary;
  std::vector<CodexAdapter::SupportEvent> events;
};

TEST_F(CodexAdapterTest, ReadsASignedInAccountWithItsWindowsAndEvidence) {
  signIn("acct-1", {{"email", "a@example.com"}, {"planType", "pro"}});
  Json data = adapter().readAccount("acct-1", soon());
  EXPECT_EQ(data["planType"], "pro");
  EXPECT_EQ(data["email"], "a@example.com");
  EXPECT_TRUE(data["rateLimits"].is_object());
  EXPECT_TRUE(data.contains("windowStates"));
  EXPECT_TRUE(data.contains("_resetDiagnostic"));
  EXPECT_TRUE(fs::is_regular_file(home("acct-1") / "corvane-observation.json"));
  EXPECT_TRUE(fs::is_regular_file(home("acct-1") / "corvane-window-state.json"));
  EXPECT_EQ(methods("acct-1"),
            (std::vector<std::string>{"initialize", "initialized", "account/read", "account/rateLimits/read"}));
  EXPECT_EQ(received("acct-1")[2]["params"], (Json{{"refreshToken", false}}));
}

TEST_F(CodexAdapterTest, AccountReadRules) {
  // A null e-mail is no e-mail; one over 320 characters is not believable.
  signIn("no-mail", {{"email", nullptr}});
  EXPECT_FALSE(adapter().readAccount("no-mail", soon()).contains("email"));
  signIn("long-mail", {{"email", std::string(309, 'a') + "@example.com"}});
  EXPECT_EQ(failureOf([&] { adapter().readAccount("long-mail", soon()); }), "protocol_error");
  signIn("max-mail", {{"email", std::string(308, 'a') + "@example.com"}});
  EXPECT_EQ(adapter().readAccount("max-mail", soon())["email"].get<std::string>().size(), 320u);

  scenario("signed-out", Json::object());
  EXPECT_EQ(failureOf([&] { adapter().readAccount("signed-out", soon()); }), "not_authenticated");
  EXPECT_EQ(failureOf([&] { adapter().readAccount("../escape", soon()); }), "invalid_account");
  EXPECT_EQ(failureOf([&] { adapter().readAccount("acct", continuousSeconds() - 1); }), "timeout");
  EXPECT_FALSE(fs::exists(home("acct"))) << "a passed deadline starts nothing";
}

// A link, a directory or a FIFO where the executor keeps one of the
// account's files, or a linked home: the runtime can plant any of them in
// its own home. The account's operations fail with a code of their own,
// never as the executor's storage failure, and nothing is written through
// a link.
TEST_F(CodexAdapterTest, AFaultInAnAccountsHomeFailsThatAccountWithItsOwnCode) {
  fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  auto link = [&](const fs::path& path) { fs::create_symlink(elsewhere, path); };
  auto folder = [](const fs::path& path) { fs::create_directory(path); };
  auto fifo = [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
  struct Case {
    std::string file;  // in the home; "" for the home itself
    std::function<void(const fs::path&)> plant;
    bool pingPreparesIt;  // a ping writes only config.toml
  };
  const Case cases[] = {
      {"config.toml", link, true},
      {"config.toml", folder, true},
      {"config.toml", fifo, true},
      {"corvane-observation.json", link, false},
      {"corvane-observation.json", folder, false},
      {"corvane-observation.json", fifo, false},
      {"corvane-window-state.json", link, false},
      {"corvane-window-state.json", folder, false},
      {"", link, true},
  };
  const Json failedPing = {{"result", "failed"}, {"errorCode", "account_home_unavailable"}};
  int n = 0;
  std::string moved;  // the account whose real home went elsewhere
  for (const auto& c : cases) {
    std::string id = "acct-" + std::to_string(n++);
    SCOPED_TRACE(id + " " + (c.file.empty() ? "home" : c.file));
    signIn(id);
    if (c.file.empty()) {
      moved = id;
      fs::rename(home(id), elsewhere / id);
      c.plant(home(id));
    } else {
      c.plant(home(id) / c.file);
    }
    EXPECT_EQ(failureOf([&] { adapter().readAccount(id, soon()); }), "account_home_unavailable");
    if (c.pingPreparesIt) {
      EXPECT_EQ(adapter().ping(id, soon()), failedPing);
    } else {
      EXPECT_EQ(adapter().ping(id, soon()), (Json{{"result", "succeeded"}}));
    }
  }
  // A sign-in that works and whose state then cannot be kept says so,
  // rather than blaming the quota read.
  scenario("signing-in", {{"deviceCode", {{"completeAfterMs", 50}}}});
  link(home("signing-in") / "corvane-window-state.json");
  EXPECT_EQ(failureOf([&] { adapter().connect("signing-in", soon(), [](auto&, auto&) {}); }),
            "account_home_unavailable");

  std::vector<fs::path> touched;
  for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
    if (entry.path() != elsewhere / moved && entry.path() != elsewhere / moved / "auth.json")
      touched.push_back(entry.path());
  EXPECT_TRUE(touched.empty()) << "written through a link: " << touched.front();
}

TEST_F(CodexAdapterTest, AFailedRequestIsRecordedForDiagnosticsAndSupport) {
  signIn("acct-1");
  scenario("acct-1", {{"methods", {{"account/rateLimits/read", {{"failure", "http"}, {"status", 429}}}}}});
  CodexTaskLabel task{.taskId = "task-1", .accountId = "acct-1", .action = "read"};
  std::string code = failureOf([&] { adapter(task).readAccount("acct-1", soon()); });
  EXPECT_NE(code, "no error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, code);
  EXPECT_NE(code.find("quota_read"), std::string::npos) << code;
  EXPECT_EQ(events[0].rpcCode, -32603);
  ASSERT_TRUE(events[0].task);
  EXPECT_EQ(events[0].task->taskId, "task-1");
  ASSERT_EQ(CodexDiagnostics(directory).entries(currentWallTime()).size(), 1u);
  EXPECT_EQ(CodexDiagnostics(directory).entries(currentWallTime())[0].code, code);
}

TEST_F(CodexAdapterTest, ConnectSignsInReportsProgressAndReads) {
  scenario("acct-1", {{"deviceCode", {{"completeAfterMs", 100}}}});
  std::vector<std::pair<std::string, std::string>> progress;
  auto task = CodexTaskLabel{.taskId = "task-1", .accountId = "acct-1", .action = "connect"};
  auto connection = adapter().forTask(task)->connect(
      "acct-1", soon(), [&](const std::string& url, const std::string& code) { progress.emplace_back(url, code); });
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::string, std::string>>{{"https://auth.openai.com/codex/device", "ABCD-EFGH"}}));
  EXPECT_EQ(connection.data["email"], "user@example.com");
  Json started = connection.readStartedAt;
  EXPECT_NO_THROW(parseTime(&started));
  EXPECT_LE(connection.readStartedAt, connection.readCompletedAt);
  EXPECT_EQ(connection.readStartedAt.size(), std::string("2026-01-02T03:04:05Z").size());
  std::vector<std::string> codes;
  for (const auto& event : events) codes.push_back(event.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"codex_initialize_succeeded", "codex_login_start_succeeded",
                                             "codex_login_wait_succeeded", "codex_account_read_succeeded",
                                             "codex_quota_read_succeeded"}));
}

TEST_F(CodexAdapterTest, OnlyARealSignInPageReachesTheUser) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://auth.openai.com/codex/device", "no error"},
      {"https://CHATGPT.com/device", "no error"},
      {"https://evil.example/codex/device", "protocol_error"},
      {"http://auth.openai.com/codex/device", "protocol_error"},
      {"https://user@auth.openai.com/codex/device", "protocol_error"},
      {"https://user:secret@auth.openai.com/", "protocol_error"},
      {"https://auth.openai.com.evil.example/", "protocol_error"},
      {"not a url", "protocol_error"},
  };
  int n = 0;
  for (const auto& [url, expected] : cases) {
    std::string id = "acct-" + std::to_string(n++);
    scenario(id, {{"deviceCode", {{"verificationUrl", url}, {"completeAfterMs", 50}}}});
    bool reported = false;
    EXPECT_EQ(failureOf([&] { adapter().connect(id, soon(), [&](auto&, auto&) { reported = true; }); }), expected)
        << url;
    EXPECT_EQ(reported, expected == "no error") << url;
  }
}

TEST_F(CodexAdapterTest, SignInDataIsBounded) {
  const std::pair<size_t, std::string> cases[] = {{64, "no error"}, {65, "protocol_error"}};
  for (const auto& [length, expected] : cases) {
    std::string id = "code-" + std::to_string(length);
    scenario(id, {{"deviceCode", {{"userCode", std::string(length, 'A')}, {"completeAfterMs", 50}}}});
    EXPECT_EQ(failureOf([&] { adapter().connect(id, soon(), [](auto&, auto&) {}); }), expected) << length;
  }
  scenario("long-login", {{"deviceCode", {{"loginId", std::string(257, 'l')}}}});
  EXPECT_EQ(failureOf([&] { adapter().connect("long-login", soon(), [](auto&, auto&) {}); }), "protocol_error");
}

TEST_F(CodexAdapterTest, AFailedProgressReportCancelsTheSignIn) {
  scenario("acct-1", {{"deviceCode", {{"outcome", "pending"}}}});
  EXPECT_EQ(failureOf([&] {
              adapter().connect("acct-1", soon(), [](auto&, auto&) { throw CVError::invalid("Progress rejected"); });
            }),
            "Progress rejected");
  auto sent = received("acct-1");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["method"], "account/login/cancel");
  EXPECT_TRUE(sent.back()["params"]["loginId"].is_string());
}

TEST_F(CodexAdapterTest, AReadThatFailsAfterASignInIsQuotaUnavailable) {
  scenario("acct-1", {{"deviceCode", {{"completeAfterMs", 50}}},
                      {"methods", {{"account/rateLimits/read", {{"failure", "offline"}}}}}});
  EXPECT_EQ(failureOf([&] { adapter().connect("acct-1", soon(), [](auto&, auto&) {}); }), "quota_unavailable");
  scenario("acct-2", {{"deviceCode", {{"completeAfterMs", 50}, {"outcome", "failure"}}}});
  EXPECT_NE(failureOf([&] { adapter().connect("acct-2", soon(), [](auto&, auto&) {}); }), "quota_unavailable");
}

TEST_F(CodexAdapterTest, RemoveSignsOutAndDeletesTheHome) {
  auto receiptWith = [](bool acknowledged) {
    return Json{{"credentialsAbsent", true},
                {"activeJobsStopped", true},
                {"logoutAcknowledged", acknowledged},
                {"namespaceAbsent", true}};
  };
  Json receipt = adapter().remove("never-there", soon());
  EXPECT_EQ(receipt, receiptWith(false));
  EXPECT_FALSE(fs::exists(home("never-there"))) << "nothing was started or created";

  signIn("acct-1");
  EXPECT_EQ(adapter().remove("acct-1", soon()), receiptWith(true));
  EXPECT_FALSE(fs::exists(home("acct-1")));

  EXPECT_EQ(failureOf([&] { adapter().remove("a b", soon()); }), "invalid_account");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", home("linked"));
  EXPECT_EQ(failureOf([&] { adapter().remove("linked", soon()); }), "account_home_unavailable");
  EXPECT_TRUE(fs::exists(root / "elsewhere"));

  signIn("stuck");
  scenario("stuck", {{"methods", {{"account/logout", {{"failure", "keyring"}}}}}});
  EXPECT_EQ(failureOf([&] { adapter().remove("stuck", soon()); }), "codex_logout_keychain");
  EXPECT_TRUE(signedIn("stuck")) << "no receipt, nothing deleted";
}

// A pairing without a keyring has the runtime keep sign-ins in each home's
// auth.json. The keyring of the test run is reachable, so a sign-in that
// went there instead, or a run that was handed the bus, shows.
TEST_F(CodexAdapterTest, TheFileStoreKeepsEverySignInInTheHome) {
  auto files = [&] { return adapter(std::nullopt, CodexCredentialsStore::file); };
  auto task = CodexTaskLabel{.taskId = "task-1", .accountId = "acct-1", .action = "connect"};
  scenario("acct-1", {{"deviceCode", {{"completeAfterMs", 100}}}});
  auto connection = adapter(task, CodexCredentialsStore::file).connect("acct-1", soon(), [](auto&, auto&) {});
  EXPECT_EQ(connection.data["email"], "user@example.com");
  EXPECT_EQ(test::modeOf(home("acct-1") / "auth.json"), 0600u);
  EXPECT_FALSE(signedIn("acct-1")) << "nothing in the keyring";

  EXPECT_EQ(files().readAccount("acct-1", soon())["email"], "user@example.com");
  EXPECT_EQ(files().ping("acct-1", soon()), (Json{{"result", "succeeded"}}));
  for (const auto& invocation : readJsonLines(home("acct-1") / "fake-codex-invocations.jsonl")) {
    EXPECT_FALSE(invocation["environment"].contains("DBUS_SESSION_BUS_ADDRESS")) << invocation.dump();
    EXPECT_FALSE(invocation["environment"].contains("XDG_RUNTIME_DIR")) << invocation.dump();
  }

  EXPECT_EQ(files().remove("acct-1", soon())["logoutAcknowledged"], true);
  EXPECT_FALSE(fs::exists(home("acct-1")));
}

// A lease may run for hours; the supervisor starts nothing for more than an
// hour. Every operation still runs, within what the supervisor accepts.
TEST_F(CodexAdapterTest, ADeadlineHoursAwayStillRunsEveryOperation) {
  double hoursAway = continuousSeconds() + 6 * 3600;
  signIn("acct-1", {{"email", "a@example.com"}});
  EXPECT_EQ(adapter().readAccount("acct-1", hoursAway)["email"], "a@example.com");
  EXPECT_EQ(adapter().ping("acct-1", hoursAway), (Json{{"result", "succeeded"}}));
  scenario("acct-2", {{"deviceCode", {{"completeAfterMs", 10}}}});
  EXPECT_EQ(adapter().connect("acct-2", hoursAway, [](const std::string&, const std::string&) {}).data["email"],
            "user@example.com");
  EXPECT_EQ(adapter().remove("acct-1", hoursAway)["logoutAcknowledged"], true);
  EXPECT_TRUE(events.empty()) << events.front().code;
}

TEST_F(CodexAdapterTest, PingOutcomesComeFromTheEventStream) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "succeeded"},  // with the runtime's usual warning item first
      {{{"outcome", "tool"}}, "unknown"},
      {{{"outcome", "reasoningOnly"}}, "unknown"},
      {{{"outcome", "ok"}, {"text", " \n\t "}}, "unknown"},
      {{{"outcome", "failed"}}, "failed"},
  };
  int n = 0;
  for (const auto& [exec, expected] : cases) {
    std::string id = "ping-" + std::to_string(n++);
    signIn(id);
    scenario(id, {{"exec", exec}});
    EXPECT_EQ(adapter().ping(id, soon()), (Json{{"result", expected}})) << exec.dump();
  }
  EXPECT_EQ(adapter().ping("not an id", soon()), (Json{{"result", "unknown"}}));
  EXPECT_FALSE(fs::exists(home("not an id")));
}

TEST_F(CodexAdapterTest, APingThatHangsIsUnknownAtItsDeadline) {
  signIn("acct-1");
  scenario("acct-1", {{"exec", {{"outcome", "hang"}}}});
  EXPECT_EQ(adapter().ping("acct-1", continuousSeconds() + 1.5), (Json{{"result", "unknown"}}));
}

TEST_F(CodexAdapterTest, PingRunsTheExactCommandLine) {
  signIn("acct-1");
  adapter().ping("acct-1", soon());
  auto invocations = readJsonLines(home("acct-1") / "fake-codex-invocations.jsonl");
  ASSERT_EQ(invocations.size(), 1u);
  std::vector<std::string> arguments = invocations[0]["arguments"];
  ASSERT_GE(arguments.size(), 16u);
  std::vector<std::string> head(arguments.begin(), arguments.begin() + 15);
  EXPECT_EQ(head[0], "exec");
  EXPECT_EQ(std::vector<std::string>(head.begin() + 1, head.begin() + 11),
            (std::vector<std::string>{"--ignore-user-config", "--ignore-rules", "--ephemeral", "--skip-git-repo-check",
                                      "--sandbox", "read-only", "--json", "--color", "never", "--cd"}));
  EXPECT_EQ(fs::path(head[11]).parent_path(), temporary);
  EXPECT_EQ(fs::path(head[11]).filename().string().rfind("corvane-ping-", 0), 0u);
  EXPECT_EQ(head[12], "--model");
  EXPECT_EQ(head[13], "gpt-5.6-luna");
  EXPECT_EQ(head[14], "-c");
  EXPECT_EQ(arguments.back(), "Reply with exactly OK. Do not use any tools.");
}

}  // namespace
}  // namespace corvane
