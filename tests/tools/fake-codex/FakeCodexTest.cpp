// The fake runtime driven as the executor drives the real one, checked against what the real runtime
// printed in the same exchanges.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CredentialStore.h"
#include "support/CodexCredentials.h"
#include "support/ProcessGroups.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"
#include "tools/fake-codex/LineClient.h"

namespace corvane::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Path of the fake runtime's executable, taken from a preprocessor definition; every test starts
// this one binary, either as a line-exchange server or through runProgram.
const fs::path fakeCodex = FAKE_CODEX_PATH;

// With the executor's overrides the runtime keeps each home's sign-in in this keyring.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// Read from the process environment on each call, so helpers and tests see the address in effect
// when they run; the Account, its sign-in checks and planted items all use this one bus.
std::string bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// Credentials for an account given as the fake's scenarios name it (email, planType, userId,
// chatgptAccountId); a null e-mail leaves the claim out.
CodexCredentials credentialsFor(const Json& account) {
  // Only keys present in the account are copied, so absent ones keep the defaults of
  // CodexCredentials; the four names match the keys the scenarios use.
  CodexCredentials credentials;
  // A null e-mail becomes an empty string: converting a Json null to std::string would throw, so
  // this is the only way the null case reaches the credentials at all.
  if (account.contains("email")) credentials.email = account["email"].is_string() ? account["email"] : "";
  if (account.contains("planType")) credentials.planType = account["planType"];
  if (account.contains("userId")) credentials.userId = account["userId"];
  if (account.contains("chatgptAccountId")) credentials.accountId = account["chatgptAccountId"];
  return credentials;
}

// The executor's overrides, as it passes them to every runtime.
std::vector<std::string> overrides(const fs::path& work) {
  // Each entry is one key=value setting; the two path settings are built from the work folder so
  // the runtime's logs and state land inside the account's temporary home.
  std::vector<std::string> pairs = {R"(cli_auth_credentials_store="keyring")",
                                    R"(forced_login_method="chatgpt")",
                                    R"(model_provider="corvane-openai")",
                                    R"(model_reasoning_effort="low")",
                                    R"(approval_policy="never")",
                                    R"(web_search="disabled")",
                                    "features.shell_tool=false",
                                    "features.unified_exec=false",
                                    "project_doc_max_bytes=0",
                                    R"(history.persistence="none")",
                                    "analytics.enabled=false",
                                    R"(model_providers.corvane-openai.name="OpenAI")",
                                    "model_providers.corvane-openai.request_max_retries=0",
                                    "log_dir=\"" + (work / "logs").string() + "\"",
                                    "sqlite_home=\"" + (work / "state").string() + "\"",
                                    "mcp_servers={}",
                                    "plugins={}"};
  // Every setting gets its own -c flag, e.g. two settings A and B yield the four arguments -c A -c
  // B, in the same order as the list.
  std::vector<std::string> arguments;
  for (auto& pair : pairs) {
    arguments.push_back("-c");
    arguments.push_back(pair);
  }
  return arguments;
}

// One account's Codex home, scripted through the files the fake reads there.
class Account {
 public:
  fs::path path() const { return directory_.path(); }
  // The stream truncates the file, so a later call replaces the whole scenario instead of merging
  // with it; the temporary stream closes at the end of the statement, so the file is complete
  // before any server is started.
  void scenario(const Json& value) const { write("fake-codex.json", value); }
  // Where the executor's keyring store keeps the sign-in.
  void signIn(const Json& account = Json::object()) const { credentialsFor(account).plantInKeyring(bus(), path()); }
  // Checks only the keyring item, never auth.json; tests that need the file store check the file
  // separately.
  bool signedIn() const { return CodexCredentials::inKeyring(bus(), path()); }
  // Reads a JSON Lines file the fake writes into the home; a missing file gives an empty vector
  // because getline fails at once, while a line that is not JSON makes Json::parse throw.
  std::vector<Json> log(const char* name) const {
    std::vector<Json> lines;
    std::ifstream file(path() / name);
    for (std::string line; std::getline(file, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  // A deliberately small environment; ExitsEarlyAndRecordsHowItWasStarted expects the fake to
  // record exactly these four variables, so adding one here changes that expectation too.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
            {"CODEX_HOME", path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus()}};
  }

 private:
  void write(const char* name, const Json& value) const { std::ofstream(path() / name) << value.dump(); }
  TemporaryDirectory directory_;
};

// One fake runtime process in app-server mode, exchanging one JSON message per line with the test
// through LineClient; CanSurviveSigtermAndLeaveChildrenInItsGroup relies on the client killing the
// process group with SIGKILL when the Server is destroyed.
class Server {
 public:
  explicit Server(const Account& account) : Server(account, account.environment()) {}
  // withOverrides false starts the runtime with no -c settings at all, which the store matrix uses
  // to get the file store instead of the keyring store.
  Server(const Account& account, const std::map<std::string, std::string>& environment, bool withOverrides = true)
      : client_(fakeCodex, arguments(account.path(), withOverrides), environment) {}

  // Static and public so a test can compare the arguments the fake recorded with the ones it was
  // given; the executable itself is not in the list.
  static std::vector<std::string> arguments(const fs::path& work, bool withOverrides = true) {
    std::vector<std::string> list = {"app-server", "--listen", "stdio://"};
    auto extra = overrides(work);
    if (withOverrides) list.insert(list.end(), extra.begin(), extra.end());
    return list;
  }

  // dump() with no indent gives a single-line text, which the line-based exchange needs; a
  // pretty-printed message would be split into several lines.
  void send(const Json& message) { client_.send(message.dump()); }
  // An empty result from receive, meaning no line within the timeout in seconds, becomes an
  // exception, so a silent fake fails the test instead of handing back an empty string.
  std::string line(double timeout = 10) {
    auto text = client_.receive(timeout);
    if (!text) throw std::runtime_error("no line from the fake runtime");
    return *text;
  }
  // Use line() instead when the fake is scripted to print text that is not JSON, since parse
  // throws on it.
  Json next(double timeout = 10) { return Json::parse(line(timeout)); }
  // Returns the very next line, which is not always the answer to this request: a notification
  // printed first comes back instead, as ReadFailuresCarryTheRealCodesAndTexts handles.
  Json request(int id, const std::string& method, std::optional<Json> params = std::nullopt) {
    Json message{{"id", id}, {"method", method}};
    if (params) message["params"] = *params;
    send(message);
    return next();
  }
  // initialize and initialized, as the executor sends them; returns the notifications that followed.
  std::vector<Json> initialize() {
    // Id 1 is spent on initialize, which is why the tests number their own requests from 2.
    Json answer = request(1, "initialize", Json{{"clientInfo", {{"name", "corvane_local"}, {"version", "0.1.0"}}}});
    EXPECT_TRUE(answer.contains("result")) << answer;
    send(Json{{"method", "initialized"}, {"params", Json::object()}});
    // Elements of a braced initializer list are evaluated left to right, so the two next() calls
    // read the notifications in order: configWarning first, then remoteControl/status/changed. A
    // signed-in account's account/updated comes after these and is left for the caller.
    return {next(), next()};
  }
  // Exposes the process for tests that check how the fake ends, with endsWithin and wait.
  LineClient& client() { return client_; }

 private:
  LineClient client_;
};

// Builds the error member exactly as the fake prints it, code before message, so whole answers can
// be compared with ==.
Json error(int code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

TEST(FakeCodexAppServer, AnswersWithTheRealEnvelopesAndProtocolErrors) {
  Account account;
  Server server(account);
  server.send(Json{{"id", 0}, {"method", "account/read"}, {"params", {{"refreshToken", false}}}});
  // Compared as raw text rather than parsed JSON so that the order of members (error before id)
  // and the absence of any other member are checked as well.
  EXPECT_EQ(R"({"error":{"code":-32600,"message":"Not initialized"},"id":0})", server.line());

  server.send(Json{{"id", 1},
                   {"method", "initialize"},
                   {"params", {{"clientInfo", {{"name", "corvane_local"}, {"version", "0.1.0"}}}}}});
  std::string raw = server.line();
  // Only the prefix is checked (find returning 0); the user agent starts with the client name from
  // clientInfo followed by the runtime's own version, not the 0.1.0 the client sent.
  EXPECT_EQ(0u, raw.find(R"({"id":1,"result":{"userAgent":"corvane_local/0.171.0 )")) << raw;
  Json init = Json::parse(raw)["result"];
  EXPECT_EQ(account.path().string(), init["codexHome"]);
  EXPECT_EQ("unix", init["platformFamily"]);

  Json warning = server.next();
  EXPECT_EQ("configWarning", warning["method"]);
  EXPECT_TRUE(warning["emittedAtMs"].is_number_integer());
  // Notifications carry no jsonrpc member, just as answers do not.
  EXPECT_FALSE(warning.contains("jsonrpc"));
  Json remote = server.next();
  EXPECT_EQ("remoteControl/status/changed", remote["method"]);
  EXPECT_EQ("disabled", remote["params"]["status"]);

  // Each case is sent once more after initialize and must draw an error envelope that echoes its
  // id unchanged; the string id "s1" checks that non-numeric ids are echoed as strings.
  struct Case {
    Json id;
    std::string method;
    std::optional<Json> params;
    Json error;
  } cases[] = {
      {"s1", "initialize", Json{{"clientInfo", {{"name", "p"}, {"version", "1"}}}},
       error(-32600, "Already initialized")},
      {3, "account/login/start", Json{{"type", "bogus"}},
       error(-32600,
             "Invalid request: unknown variant `bogus`, expected one of `apiKey`, `chatgpt`, "
             "`chatgptDeviceCode`, `chatgptAuthTokens`, `amazonBedrock`, `amazonBedrockAccessKeys`")},
      {4, "account/login/start", std::nullopt, error(-32600, "Invalid request: missing field `params`")},
      {5, "account/read", std::nullopt, error(-32600, "Invalid request: missing field `params`")},
      {6, "account/login/cancel", Json::object(), error(-32600, "Invalid request: missing field `loginId`")},
      {7, "account/login/cancel", Json{{"loginId", "not-a-uuid"}}, error(-32600, "invalid login id: not-a-uuid")},
  };
  // An empty params optional leaves the member out entirely, which is how the "missing field
  // `params`" cases are produced.
  for (const auto& c : cases) {
    Json message{{"id", c.id}, {"method", c.method}};
    if (c.params) message["params"] = *c.params;
    server.send(message);
    EXPECT_EQ((Json{{"error", c.error}, {"id", c.id}}), server.next()) << c.method;
  }
  // The message goes on to list every method, so only its start is compared.
  Json unknown = server.request(8, "account/frobnicate", Json::object());
  EXPECT_EQ(-32600, unknown["error"]["code"]);
  EXPECT_EQ(0u, unknown["error"]["message"].get<std::string>().find(
                    "Invalid request: unknown variant `account/frobnicate`, expected one of `initialize`, "));
  // Size 2 means code and message only, with no data member.
  EXPECT_EQ(2u, unknown["error"].size()) << "error objects carry no data";
}

TEST(FakeCodexAppServer, SignedOutAccountAnswersAsTheRealRuntime) {
  Account account;
  Server server(account);
  server.initialize();
  // Parsing the literal ignores its line break and spacing, so the comparison is between JSON
  // values and not between texts.
  EXPECT_EQ(Json::parse(R"({"id":2,"result":{"account":null,"userId":null,"requiresOpenaiAuth":true,
                            "workspaceRouting":null}})"),
            server.request(2, "account/read", Json{{"refreshToken", false}}));
  EXPECT_EQ((Json{{"error", error(-32600, "codex account authentication required to read rate limits")}, {"id", 3}}),
            server.request(3, "account/rateLimits/read"));
  EXPECT_EQ((Json{{"id", 4}, {"result", {{"status", "notFound"}}}}),
            server.request(4, "account/login/cancel", Json{{"loginId", "123e4567-e89b-42d3-a456-426614174000"}}));
  // Signing out succeeds even with nobody signed in, and it is still followed by an
  // account/updated whose three fields are all null.
  EXPECT_EQ((Json{{"id", 5}, {"result", Json::object()}}), server.request(5, "account/logout", Json::object()));
  Json update = server.next();
  EXPECT_EQ("account/updated", update["method"]);
  EXPECT_EQ((Json{{"authMode", nullptr}, {"planType", nullptr}, {"reason", nullptr}}), update["params"]);
}

TEST(FakeCodexAppServer, DeviceCodeSignInSignsTheHomeInForLaterRuns) {
  Account account;
  // A null e-mail plants no e-mail claim, and the completion is scripted to arrive 100 ms after
  // the start.
  account.scenario(Json{{"account", {{"email", nullptr}, {"planType", "pro"}}},
                        {"deviceCode", {{"completeAfterMs", 100}, {"userCode", "WXYZ-1234"}}}});
  {
    // Scoped so this process ends before the keyring is inspected and a second process reads what
    // the first one left behind.
    Server server(account);
    server.initialize();
    Json started = server.request(2, "account/login/start", Json{{"type", "chatgptDeviceCode"}})["result"];
    EXPECT_EQ("chatgptDeviceCode", started["type"]);
    EXPECT_EQ("https://auth.openai.com/codex/device", started["verificationUrl"]);
    EXPECT_EQ("WXYZ-1234", started["userCode"]);
    // The completion arrives as a notification after the start's answer, and it carries the
    // loginId that answer gave.
    Json completed = server.next();
    EXPECT_EQ("account/login/completed", completed["method"]);
    EXPECT_EQ(
        (Json{
            {"loginId", started["loginId"]}, {"success", true}, {"error", nullptr}, {"onboardingEntrypoint", nullptr}}),
        completed["params"]);
    EXPECT_EQ((Json{{"authMode", "chatgpt"}, {"planType", "pro"}, {"reason", nullptr}}), server.next()["params"]);
  }
  // ASSERT and not EXPECT: the second run below only makes sense if the sign-in was stored.
  ASSERT_TRUE(account.signedIn());
  EXPECT_FALSE(fs::exists(account.path() / "auth.json")) << "the keyring store keeps no file";

  // A fresh process on the same home; it must find the sign-in through the keyring alone, since no
  // auth.json was written.
  Server server(account);
  server.initialize();
  Json update = server.next();
  EXPECT_EQ("account/updated", update["method"]) << "a signed-in runtime announces the account after initialize";
  EXPECT_EQ((Json{{"authMode", "chatgpt"}, {"planType", "pro"}, {"reason", "workspaceRoutingReady"}}),
            update["params"]);
  // The account has no e-mail because the scenario planted none, yet routing information is still
  // present as an object.
  Json read = server.request(2, "account/read", Json{{"refreshToken", false}})["result"];
  EXPECT_EQ((Json{{"type", "chatgpt"}, {"email", nullptr}, {"planType", "pro"}, {"workspaceName", nullptr}}),
            read["account"]);
  EXPECT_TRUE(read["workspaceRouting"].is_object());

  // With no rateLimits in the scenario, these are the values the test pins down: 42 percent used
  // over a 300-minute window.
  Json limits = server.request(3, "account/rateLimits/read")["result"];
  for (const char* member : {"rateLimits", "rateLimitsByLimitId", "rateLimitResetCredits", "ordinaryUsageAllowed",
                             "accountId", "rateLimitUpsell"})
    EXPECT_TRUE(limits.contains(member)) << member;
  EXPECT_EQ(Json::parse(R"({"usedPercent":42,"windowDurationMins":300,"resetsAt":1796861446})"),
            limits["rateLimits"]["primary"]);
  // The same limits are also given under the limit id codex.
  EXPECT_EQ(limits["rateLimits"], limits["rateLimitsByLimitId"]["codex"]);
  EXPECT_EQ("pro", limits["rateLimits"]["planType"]);
  EXPECT_EQ(2, limits["rateLimitResetCredits"]["availableCount"]);
  EXPECT_EQ("codexRateLimits", limits["rateLimitResetCredits"]["credits"][0]["resetType"]);

  // Signing out deletes the keyring item, which signedIn then no longer finds.
  EXPECT_EQ((Json{{"id", 4}, {"result", Json::object()}}), server.request(4, "account/logout"));
  EXPECT_FALSE(account.signedIn());
}

TEST(FakeCodexAppServer, ReadsTheSignInWhereTheConfiguredStoreKeepsIt) {
  const Json planted = {
      {"email", "planted@example.com"}, {"planType", "pro"}, {"userId", "user-9"}, {"chatgptAccountId", "acct-9"}};
  const Json account = {
      {"type", "chatgpt"}, {"email", "planted@example.com"}, {"planType", "pro"}, {"workspaceName", nullptr}};
  struct Case {
    const char* name;
    bool keyringStore;  // the executor's overrides; otherwise none and no config.toml: the file store
    bool inKeyring;     // else in auth.json
    Json plantedAccount;
    Json expected;  // the account/read "account", null when signed out
  } cases[] = {
      {"keyring item, keyring store", true, true, planted, account},
      {"auth.json, keyring store", true, false, planted, nullptr},
      {"auth.json, file store", false, false, planted, account},
      {"keyring item, file store", false, true, planted, nullptr},
      {"no e-mail, a plan the protocol does not name",
       true,
       true,
       {{"email", nullptr}, {"planType", "galaxy"}},
       {{"type", "chatgpt"}, {"email", nullptr}, {"planType", "unknown"}, {"workspaceName", nullptr}}},
  };
  // Each case gets a fresh Account, and with it a fresh home and keyring path, so nothing planted
  // in one case is seen by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account home;
    // The record goes either into the keyring under the home's path or into auth.json in the home,
    // and the store setting decides which of the two the runtime reads.
    if (c.inKeyring)
      credentialsFor(c.plantedAccount).plantInKeyring(bus(), home.path());
    else
      credentialsFor(c.plantedAccount).plantInFile(home.path());
    // With accountUpdatedDelayMs at 0, the test expects account/updated as the very next line
    // whenever the planted record is readable.
    home.scenario(Json{{"accountUpdatedDelayMs", 0}});
    Server server(home, home.environment(), c.keyringStore);
    server.initialize();
    // Only a readable sign-in is announced; in the null cases the next line is already the answer
    // to account/read.
    if (!c.expected.is_null()) {
      EXPECT_EQ("account/updated", server.next()["method"]);
    }
    Json read = server.request(2, "account/read", Json{{"refreshToken", false}})["result"];
    EXPECT_EQ(c.expected, read["account"]);
    // Signed-out cases stop here, since there is nothing to sign out.
    if (c.expected.is_null()) continue;
    // Only the record planted with userId and chatgptAccountId checks them; the galaxy case plants
    // neither.
    if (c.plantedAccount.contains("userId")) {
      EXPECT_EQ("user-9", read["userId"]);
      EXPECT_EQ("acct-9", read["workspaceRouting"]["chatgptAccountId"]);
    }
    // Signing out removes the record from where it was read, file and item alike.
    EXPECT_EQ((Json{{"id", 3}, {"result", Json::object()}}), server.request(3, "account/logout", Json::object()));
    // Both places are checked after signing out, whichever one the record came from, so a copy
    // left in the other store would also fail the test.
    EXPECT_FALSE(CodexCredentials::inKeyring(bus(), home.path()));
    EXPECT_FALSE(fs::exists(home.path() / "auth.json"));
  }
}

// A keyring item that exists but cannot be read as a sign-in reads as signed out, yet the logout
// fails with an internal error and leaves the item in place.
TEST(FakeCodexAppServer, AnUnreadableKeyringItemIsNoSignInAndBlocksTheSignOut) {
  // Two item texts, each of which the fake fails to read as a sign-in; the second one is valid
  // JSON, so the failure does not depend on parsing alone.
  for (const char* secret : {"not json", R"({"auth_mode":"chatgpt","tokens":{"id_token":"no-jwt"}})"}) {
    SCOPED_TRACE(secret);
    Account account;
    // Written through the fake's own CredentialStore so that the raw secret text is stored exactly
    // as given, which a CodexCredentials record would not allow.
    fakecodex::CredentialStore::writeKeyringItem(account.path(), secret);
    Server server(account);
    server.initialize();
    EXPECT_TRUE(server.request(2, "account/read", Json{{"refreshToken", false}})["result"]["account"].is_null());
    Json refused = server.request(3, "account/logout", Json::object());
    EXPECT_EQ(-32603, refused["error"]["code"]);
    EXPECT_EQ(0u, refused["error"]["message"].get<std::string>().find(
                      "logout failed: failed to deserialize CLI auth from keyring: "))
        << refused;
    EXPECT_TRUE(account.signedIn()) << "the item stays";
  }
}

TEST(FakeCodexAppServer, TheKeyringStoreWithoutASecretServiceFailsAsTheRealRuntime) {
  const std::string cause =
      "Platform secure storage failure: no secret service provider or dbus session found: Platform secure storage "
      "failure: no secret service provider or dbus session found: no secret service provider or dbus session found";
  Account account;
  // The item is planted through the test's own bus, so it really exists; only the server below is
  // kept from reaching it.
  account.signIn();
  account.scenario(Json{{"deviceCode", {{"completeAfterMs", 0}}}});
  auto environment = account.environment();
  // Only the server's copy of the environment loses the bus address; the test process keeps its
  // own for the signedIn check at the end.
  environment.erase("DBUS_SESSION_BUS_ADDRESS");
  {
    Server server(account, environment);
    auto notices = server.initialize();
    // notices holds the two lines after initialize; the second one is still the remote-control
    // status, as with any other account.
    EXPECT_EQ("remoteControl/status/changed", notices[1]["method"]) << "no account to announce";
    EXPECT_TRUE(server.request(2, "account/read", Json{{"refreshToken", false}})["result"]["account"].is_null());
    EXPECT_EQ(error(-32603, "logout failed: failed to load CLI auth from keyring: " + cause),
              server.request(3, "account/logout", Json::object())["error"]);
    // The start's answer is not checked here; the failure shows up in the completion that follows
    // it.
    server.request(4, "account/login/start", Json{{"type", "chatgptDeviceCode"}});
    Json completed = server.next()["params"];
    EXPECT_EQ("failed to write OAuth tokens to keyring: " + cause, completed["error"]);
  }
  EXPECT_TRUE(account.signedIn()) << "the item the runtime could not reach is untouched";

  // The exec mode is checked the same way, run once through runProgram: CODEX_HOME points at the
  // home, and the two nullopt entries keep both the bus address and the runtime folder from
  // reaching the run.
  RunOptions options;
  options.environment["CODEX_HOME"] = account.path().string();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
  std::vector<std::string> arguments = {"exec", "--json", "--skip-git-repo-check"};
  auto extra = overrides(account.path());
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back("say OK");
  RunResult run = runProgram(fakeCodex, arguments, options);
  // A keyring failure in exec prints nothing on standard output, a single error line on standard
  // error, and ends with status 1.
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("failed to load CLI auth from keyring: " + cause + "\n", run.err);
}

TEST(FakeCodexAppServer, SignOutEndsAPendingSignInBeforeItAnswers) {
  Account account;
  account.scenario(Json{{"deviceCode", {{"outcome", "pending"}}}});
  Server server(account);
  server.initialize();
  std::string loginId =
      server.request(2, "account/login/start", Json{{"type", "chatgptDeviceCode"}})["result"]["loginId"];
  // Sent with send() and not request(), because the first line back is the pending sign-in's
  // completion, not the logout's answer.
  server.send(Json{{"id", 3}, {"method", "account/logout"}, {"params", Json::object()}});
  Json completed = server.next();
  EXPECT_EQ("account/login/completed", completed["method"]);
  EXPECT_EQ(loginId, completed["params"]["loginId"]);
  EXPECT_EQ("Login was not completed", completed["params"]["error"]);
  // The logout's answer arrives only after the completion, and the signed-out account/updated
  // comes after the answer.
  EXPECT_EQ((Json{{"id", 3}, {"result", Json::object()}}), server.next());
  EXPECT_EQ((Json{{"authMode", nullptr}, {"planType", nullptr}, {"reason", nullptr}}), server.next()["params"]);
}

TEST(FakeCodexAppServer, SignInFailuresEndAsTheRealRuntimeEndsThem) {
  struct Case {
    const char* name;
    Json scenario;
    bool cancel;
    // startError null means the start succeeds and a failed completion must follow; a non-null
    // value is the exact error expected from the start itself.
    Json startError;      // null: the start succeeds
    std::string failure;  // the completion's error text
  } cases[] = {
      {"device auth fails", Json{{"deviceCode", {{"outcome", "failure"}, {"completeAfterMs", 0}}}}, false, nullptr,
       "device auth failed with status 500 Internal Server Error"},
      {"cancelled", Json{{"deviceCode", {{"outcome", "pending"}}}}, true, nullptr, "Login was not completed"},
      {"keyring", Json{{"keyring", "unavailable"}, {"deviceCode", {{"completeAfterMs", 0}}}}, false, nullptr,
       "failed to write OAuth tokens to keyring: Platform secure storage failure: no secret service provider or dbus "
       "session found: Platform secure storage failure: no secret service provider or dbus session found: no secret "
       "service provider or dbus session found"},
      {"offline", Json{{"network", "offline"}}, false,
       error(-32603,
             "failed to request device code: error sending request for url "
             "(https://auth.openai.com/api/accounts/deviceauth/usercode)"),
       ""},
      {"disabled", Json{{"deviceCode", {{"enabled", false}}}}, false,
       error(-32600,
             "device code login is not enabled for this Codex server. Use the browser login or verify the "
             "server URL."),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    account.scenario(c.scenario);
    Server server(account);
    server.initialize();
    Json started = server.request(2, "account/login/start", Json{{"type", "chatgptDeviceCode"}});
    // When the start fails there is no loginId and no completion to wait for, so the case ends
    // here.
    if (!c.startError.is_null()) {
      EXPECT_EQ(c.startError, started["error"]);
      continue;
    }
    std::string loginId = started["result"]["loginId"];
    // The cancel is answered with canceled before the completion notification arrives.
    if (c.cancel) {
      EXPECT_EQ((Json{{"status", "canceled"}}),
                server.request(3, "account/login/cancel", Json{{"loginId", loginId}})["result"]);
    }
    Json completed = server.next()["params"];
    EXPECT_EQ(loginId, completed["loginId"]);
    EXPECT_EQ(false, completed["success"]);
    EXPECT_EQ(c.failure, completed["error"]);
    // No failed sign-in may leave a keyring item behind.
    EXPECT_FALSE(account.signedIn());
  }
}

TEST(FakeCodexAppServer, ReadFailuresCarryTheRealCodesAndTexts) {
  const std::string usage = "https://chatgpt.com/backend-api/wham/usage";
  struct Case {
    const char* name;
    Json scenario;
    std::string method;
    Json error;
  } cases[] = {
      {"usage 429", Json{{"usageStatus", 429}}, "account/rateLimits/read",
       error(-32603, "failed to fetch codex rate limits: GET " + usage +
                         " failed: 429 Too Many Requests; content-type=text/plain; body=upstream says no")},
      {"usage 500 by step", Json{{"methods", {{"account/rateLimits/read", {{"failure", "http"}, {"status", 500}}}}}},
       "account/rateLimits/read",
       error(-32603, "failed to fetch codex rate limits: GET " + usage +
                         " failed: 500 Internal Server Error; content-type=text/plain; body=upstream says no")},
      {"offline limits", Json{{"network", "offline"}}, "account/rateLimits/read",
       error(-32603, "failed to fetch codex rate limits: error sending request for url (" + usage + ")")},
      {"offline read", Json{{"network", "offline"}}, "account/read",
       error(-32603, "workspace routing discovery failed")},
      {"routing 401", Json{{"routingStatus", 401}}, "account/read",
       error(-32603, "workspace routing discovery unauthorized (401)")},
      {"keyring limits", Json{{"keyring", "unavailable"}}, "account/rateLimits/read",
       error(-32600, "codex account authentication required to read rate limits")},
      {"keyring logout", Json{{"keyring", "unavailable"}}, "account/logout",
       error(-32603,
             "logout failed: failed to load CLI auth from keyring: Platform secure storage failure: no secret "
             "service provider or dbus session found: Platform secure storage failure: no secret service "
             "provider or dbus session found: no secret service provider or dbus session found")},
      {"literal error", Json{{"methods", {{"account/read", {{"error", error(-32603, "boom")}}}}}}, "account/read",
       error(-32603, "boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    // Every case signs in first, so each error comes from the scenario and not from a missing
    // account.
    account.signIn();
    account.scenario(c.scenario);
    Server server(account);
    server.initialize();
    // account/read needs params carrying refreshToken (without them the first test shows a
    // missing-field error); the other methods get an empty object.
    Json params = c.method == "account/read" ? Json{{"refreshToken", false}} : Json::object();
    Json answer = server.request(2, c.method, params);
    // The signed-in account/updated may arrive before the answer; if the line read is a
    // notification, the next line is taken as the answer.
    if (answer.contains("method")) answer = server.next();  // the signed-in account/updated
    EXPECT_EQ((Json{{"error", c.error}, {"id", 2}}), answer);
  }
}

// Scripted lists are consumed one entry per call and keep counting across processes on the same
// home: call 1 gets the offline failure, call 2 the second rateLimits entry (90 percent, with the
// window filled in as 300), and call 3 the third, whose primary is null.
TEST(FakeCodexAppServer, PerCallScriptsCountAcrossRunsOfOneHome) {
  Account account;
  account.signIn();
  account.scenario(
      Json{{"accountUpdatedDelayMs", 0},
           {"methods", {{"account/rateLimits/read", {{{"failure", "offline"}}, Json::object()}}}},
           {"rateLimits", {Json::object(), {{"primary", {{"usedPercent", 90}}}}, {{"primary", nullptr}}}}});
  std::vector<Json> answers;
  for (int run = 0; run < 3; ++run) {
    Server server(account);
    server.initialize();
    // Drops the account/updated that a signed-in home produces after initialize.
    server.next();  // account/updated
    answers.push_back(server.request(2, "account/rateLimits/read"));
  }
  EXPECT_EQ(-32603, answers[0]["error"]["code"]);
  EXPECT_EQ(90, answers[1]["result"]["rateLimits"]["primary"]["usedPercent"]);
  EXPECT_EQ(300, answers[1]["result"]["rateLimits"]["primary"]["windowDurationMins"]);
  EXPECT_EQ(90, answers[1]["result"]["rateLimitsByLimitId"]["codex"]["primary"]["usedPercent"]);
  EXPECT_TRUE(answers[2]["result"]["rateLimits"]["primary"].is_null());
}

TEST(FakeCodexAppServer, ScriptedProtocolFaults) {
  Account account;
  account.scenario(Json::parse(R"({
    "afterInitialize": [{"serverRequest": "item/tool/requestUserInput", "params": {"q": 1}}],
    "methods": {
      "account/read": [{"before": [{"raw": "garbage"}, {"oversized": 1048577},
                                   {"raw": "{\"id\":$requestId,\"method\":\"x\"}\n{\"a\":1}"}],
                        "after": [{"chunks": ["{\"id\":$requestId,", "\"result\":{}}\n"], "pauseMs": 20}]},
                       {}],
      "account/logout": {"hang": true},
      "account/rateLimits/read": {"delayMs": 300},
      "account/login/cancel": {"exit": 7}
    }})"));
  Server server(account);
  server.initialize();
  // The afterInitialize server request arrives after the two initialize notifications, with id 0.
  Json request = server.next();
  EXPECT_EQ((Json{{"id", 0}, {"method", "item/tool/requestUserInput"}, {"params", {{"q", 1}}}}), request);
  server.send(Json{{"id", 0}, {"error", error(-32601, "Client action is not supported.")}});

  // The first account/read script prints, in order: garbage, an oversized line, and a raw text
  // with $requestId replaced by 2 that splits into two lines; then the real answer; then a second
  // answer written in chunks with a pause between them.
  server.send(Json{{"id", 2}, {"method", "account/read"}, {"params", Json::object()}});
  EXPECT_EQ("garbage", server.line());
  EXPECT_EQ(1048577u, server.line().size());
  // Shows the $requestId substitution: the raw text's id came out as 2.
  EXPECT_EQ((Json{{"id", 2}, {"method", "x"}}), server.next());
  EXPECT_EQ((Json{{"a", 1}}), server.next());
  EXPECT_TRUE(server.next()["result"]["account"].is_null());
  EXPECT_EQ((Json{{"id", 2}, {"result", Json::object()}}), server.next()) << "a late duplicate answer";

  // A hanging and a slow answer do not hold up the next request.
  server.send(Json{{"id", 3}, {"method", "account/logout"}});
  server.send(Json{{"id", 4}, {"method", "account/rateLimits/read"}});
  EXPECT_EQ(5, server.request(5, "account/read", Json::object())["id"]);
  EXPECT_EQ(4, server.next()["id"]);

  // The cancel script answers and then ends the process with status 7, which wait() returns.
  server.send(Json{{"id", 6}, {"method", "account/login/cancel"}, {"params", {{"loginId", "x"}}}});
  EXPECT_EQ(6, server.next()["id"]);
  EXPECT_TRUE(server.client().endsWithin(10));
  EXPECT_EQ(7, server.client().wait());

  // Entries 0 and 1 are initialize and initialized, so entry 2 is the client's answer to the
  // server request.
  std::vector<Json> received = account.log("fake-codex-received.jsonl");
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(-32601, received[2]["error"]["code"]) << "the client's answer to the server request is recorded";
}

TEST(FakeCodexAppServer, ExitsEarlyAndRecordsHowItWasStarted) {
  Account account;
  // onStart runs before any message is read: one raw line is printed, then the process exits with
  // status 3.
  account.scenario(Json{{"onStart", {{{"raw", "not json"}}, {{"exit", 3}}}}});
  // Written so the test can check that the fake records the config file's text verbatim.
  std::ofstream(account.path() / "config.toml") << "cli_auth_credentials_store = \"keyring\"\n";
  Server server(account);
  EXPECT_EQ("not json", server.line());
  EXPECT_TRUE(server.client().endsWithin(10));
  EXPECT_EQ(3, server.client().wait());

  Json invocation = account.log("fake-codex-invocations.jsonl").at(0);
  // The recorded arguments are exactly the ones Server passed, without the executable's path.
  EXPECT_EQ(Json(Server::arguments(account.path())), invocation["arguments"]);
  EXPECT_EQ(Json(account.environment()), invocation["environment"]);
  // Only standard input, output and error were open in the fake.
  EXPECT_EQ(Json::array({0, 1, 2}), invocation["descriptors"]);
  EXPECT_EQ("cli_auth_credentials_store = \"keyring\"\n", invocation["configToml"]);
}

TEST(FakeCodexAppServer, CanSurviveSigtermAndLeaveChildrenInItsGroup) {
  // ignoreSigterm together with two children gives a group that outlives SIGTERM, so ending it
  // takes the client's SIGKILL.
  Account account;
  account.scenario(Json{{"ignoreSigterm", true}, {"children", 2}});
  pid_t group = 0;
  std::vector<pid_t> children;
  {
    Server server(account);
    server.initialize();
    Json invocation = account.log("fake-codex-invocations.jsonl").at(0);
    group = invocation["processGroup"];
    recordProcessGroup(group);  // the suite's stray-process check looks at it again at the end
    // The fake leads its own process group, so the group id is its pid.
    EXPECT_EQ(invocation["pid"], group);
    for (const auto& child : invocation["children"]) children.push_back(child);
    ASSERT_EQ(2u, children.size());
    EXPECT_EQ(3u, livingMembers(group).size()) << "the fake and its two children share one group";
    // A negative pid makes kill signal every member of the group.
    ASSERT_EQ(0, kill(-group, SIGTERM));
    EXPECT_EQ(2, server.request(2, "account/read", Json::object())["id"]) << "SIGTERM did not end it";
  }  // the client kills the group with SIGKILL
  // Runs after the Server's destruction; the group must be empty within 10 seconds, children
  // included.
  EXPECT_TRUE(waitUntilGroupGone(group, 10)) << "children of the fake outlived the group kill";
}

// Runs the exec mode once on the account's home with the executor's settings and a fixed prompt,
// giving up after timeoutSeconds.
RunResult exec(const Account& account, double timeoutSeconds = 5) {
  std::vector<std::string> arguments = {"exec",
                                        "--ignore-user-config",
                                        "--ignore-rules",
                                        "--ephemeral",
                                        "--skip-git-repo-check",
                                        "--sandbox",
                                        "read-only",
                                        "--json",
                                        "--color",
                                        "never",
                                        "--cd",
                                        account.path().string(),
                                        "--model",
                                        "gpt-5.6-luna"};
  auto extra = overrides(account.path());
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back("Reply with exactly OK. Do not use any tools.");
  RunOptions options;
  options.environment["CODEX_HOME"] = account.path().string();
  options.timeoutSeconds = timeoutSeconds;
  return runProgram(fakeCodex, arguments, options);
}

// Reduces each stream line to its type, adding the item's type after a colon when an item is
// present, e.g. item.completed with a reasoning item becomes "item.completed:reasoning"; a line
// that is not JSON throws.
std::vector<std::string> eventTypes(const std::string& out) {
  std::vector<std::string> types;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json event = Json::parse(line);
    std::string type = event["type"];
    if (event.contains("item")) type += ":" + event["item"]["type"].get<std::string>();
    types.push_back(type);
  }
  return types;
}

TEST(FakeCodexExec, PrintsTheEventStreamOfEachOutcome) {
  using Types = std::vector<std::string>;
  // The prefix that every non-empty stream in the table starts with; the error item in it is the
  // warning that FailedTurnRepeatsTheErrorAndTheWarningNamesWhatIsMissing looks at.
  const Types start = {"thread.started", "item.completed:error", "turn.started"};
  // Builds a full expected stream: the common prefix followed by the case's own events.
  auto with = [&](Types rest) {
    Types all = start;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Case {
    const char* name;
    bool signedIn;
    Json scenario;
    int status;
    Types types;
  } cases[] = {
      {"ok", true, Json::object(), 0,
       with({"item.completed:reasoning", "item.completed:agent_message", "turn.completed"})},
      {"reasoning only", true, Json{{"exec", {{"outcome", "reasoningOnly"}}}}, 0,
       with({"item.completed:reasoning", "turn.completed"})},
      {"tool", true, Json{{"exec", {{"outcome", "tool"}}}}, 0,
       with({"item.completed:reasoning", "item.started:command_execution", "item.completed:command_execution",
             "item.completed:agent_message", "turn.completed"})},
      {"failed", true, Json{{"exec", {{"outcome", "failed"}}}}, 1, with({"error", "turn.failed"})},
      {"signed out", false, Json::object(), 1, with({"error", "turn.failed"})},
      // Offline, a signed-in run fails on workspace routing at once; a signed-out one retries at once and
      // then only 5 s later.
      {"offline, signed in", true, Json{{"network", "offline"}}, 1, with({"error", "turn.failed"})},
      {"offline, signed out", false, Json{{"network", "offline"}}, 128 + SIGKILL, with({"error"})},
      {"keyring", true, Json{{"keyring", "unavailable"}}, 1, {}},
      {"hang", true, Json{{"exec", {{"outcome", "hang"}}}}, 128 + SIGKILL, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    if (c.signedIn) account.signIn();
    account.scenario(c.scenario);
    // Cases that expect death by SIGKILL get a 1-second timeout instead of 5, so the runs that
    // hang do not slow the suite down more than needed.
    RunResult run = exec(account, c.status == 128 + SIGKILL ? 1 : 5);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_EQ(c.types, eventTypes(run.out));
    // Only this case checks the message, to tell an offline routing failure apart from the other
    // turn failures.
    if (std::string(c.name) == "offline, signed in") {
      EXPECT_NE(std::string::npos, run.out.find(R"("message":"workspace routing discovery failed")")) << run.out;
    }
  }
}

TEST(FakeCodexExec, FailedTurnRepeatsTheErrorAndTheWarningNamesWhatIsMissing) {
  Account account;
  account.signIn();
  // The exec list is consumed one entry per run, as in PerCallScriptsCountAcrossRunsOfOneHome: the
  // first run succeeds with the given text and the second fails with the given message.
  account.scenario(Json{{"exec",
                         {{{"outcome", "ok"}, {"text", "Hi there!"}},
                          {{"outcome", "failed"}, {"message", "You’ve hit your usage limit."}}}}});
  RunResult ok = exec(account);
  auto lines = [](const std::string& out) {
    std::vector<Json> events;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) events.push_back(Json::parse(line));
    return events;
  };
  auto events = lines(ok.out);
  // Six events: the three-event prefix, then reasoning, agent_message and turn.completed, so index
  // 4 is the reply and index 5 carries the usage.
  ASSERT_EQ(6u, events.size());
  EXPECT_EQ("item_0", events[1]["item"]["id"]);
  // The model works only in code mode, whose host the runtime looks for beside itself.
  EXPECT_NE(std::string::npos, events[1]["item"]["message"].get<std::string>().find(
                                   (fakeCodex.parent_path() / "codex-code-mode-host").string() + ": host executable"));
  EXPECT_EQ("Hi there!", events[4]["item"]["text"]);
  EXPECT_TRUE(events[5]["usage"]["output_tokens"].is_number_integer());

  events = lines(exec(account).out);
  // Five events: the prefix, then error and turn.failed, both carrying the same message.
  ASSERT_EQ(5u, events.size());
  EXPECT_EQ((Json{{"type", "error"}, {"message", "You’ve hit your usage limit."}}), events[3]);
  EXPECT_EQ((Json{{"type", "turn.failed"}, {"error", {{"message", "You’ve hit your usage limit."}}}}), events[4]);
}

TEST(FakeCodexArguments, RefusesWhatTheRealRuntimeRefuses) {
  Account account;
  RunOptions options;
  options.environment["CODEX_HOME"] = account.path().string();
  std::vector<std::vector<std::string>> refused = {
      {"frobnicate"},     {"app-server", "--bogus"},          {"app-server", "--listen", "ws://127.0.0.1:1"},
      {"exec", "--json"}, {"exec", "--json", "--bogus", "x"}, {"exec", "-c", "novalue", "--json", "x"}};
  // Every refused argument list must end with a non-zero status, print nothing on standard output
  // and write something on standard error; the last argument identifies the failing case in the
  // output.
  for (const auto& arguments : refused) {
    RunResult run = runProgram(fakeCodex, arguments, options);
    EXPECT_NE(0, run.status) << arguments.back();
    EXPECT_EQ("", run.out);
    EXPECT_FALSE(run.err.empty());
  }
  // The version line reports the same 0.171.0 that the initialize user agent carries.
  EXPECT_EQ("codex-cli 0.171.0\n", runProgram(fakeCodex, {"--version"}, options).out);
}

}  // namespace
}  // namespace corvane::test
