// Claimed tasks end to end against the development coordinator: the claim
// and its checks, the journal row and its stage, the send protocol of pings
// and the one stored result of every path. The Codex side is a small double
// where its behaviour is beside the point, and the fake runtime through the
// real adapter where it is not.

#include "executor/agent/TaskExecution.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "executor/codex/CodexAdapter.h"
#include "executor/support/CVError.h"
#include "support/CodexCredentials.h"
#include "support/ErrorOf.h"
#include "support/TestKeyring.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The runtime keeps each account's sign-in in this keyring.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// Account operations that answer at once and count what they were asked.
class CodexDouble final : public CodexOperations {
 public:
  // Kept behind a shared_ptr so that every copy forTask makes counts into the same place the test
  // reads; the mutex guards the counters and lists against calls from more than one copy at once.
  struct State {
    std::mutex mutex;
    int reads = 0;
    int pings = 0;
    int removes = 0;
    // When set, readAccount throws this error after counting the read; readThrowsForeign throws a
    // std::runtime_error instead, but only while readError is empty, since readError is checked
    // first.
    std::optional<CVError> readError;
    bool readThrowsForeign = false;
    std::vector<std::string> labels;  // the task ids of the copies made
  };

  // Records "taskId:action" (for example "read-1:read") and returns a copy of this double; the
  // default copy carries the same state pointer, so work done through the copy shows up in the
  // test's counters.
  std::unique_ptr<CodexOperations> forTask(const CodexTaskLabel& task) const override {
    std::lock_guard guard(state->mutex);
    state->labels.push_back(task.taskId + ":" + task.action);
    return std::make_unique<CodexDouble>(*this);
  }
  // Reports one sign-in step through progress before returning fixed plan data and fixed start and
  // end times, which the connect test expects back as a published login, as coordinator progress
  // and in the stored result.
  Connection connect(const std::string&, double, const Progress& progress) override {
    progress("https://auth.openai.com/codex/device", "ABCD-EFGH");
    return Connection{Json{{"planType", "plus"}}, "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z"};
  }
  // The count goes up before either throw, so failing reads are counted too.
  Json readAccount(const std::string&, double) override {
    std::lock_guard guard(state->mutex);
    ++state->reads;
    if (state->readError) throw *state->readError;
    if (state->readThrowsForeign) throw std::runtime_error("not ours");
    return Json{{"planType", "pro"}};
  }
  // The receipt returned here is what the removal test expects under cleanupReceipt in the stored
  // result.
  Json remove(const std::string&, double) override {
    std::lock_guard guard(state->mutex);
    ++state->removes;
    return Json{{"credentialsAbsent", true}};
  }
  // Every ping succeeds, so in the send-protocol cases the outcome depends only on the
  // coordinator's answers.
  Json ping(const std::string&, double) override {
    std::lock_guard guard(state->mutex);
    ++state->pings;
    return Json{{"result", "succeeded"}};
  }

  std::shared_ptr<State> state = std::make_shared<State>();
};

// Each test starts an agent on top of AgentFixture, feeds it offers through the coordinator and
// reads back the stored result, the journal row and the coordinator's record of the task.
class TaskExecutionTest : public AgentFixture {
 protected:
  // An agent on the system clock (the operations' deadlines are readings of
  // it) that has synchronised once, so it knows the coordinator's time.
  void startAgent(CodexOperations& operations, AgentHooks extra = {}) {
    // The callback collects quota diagnostics as "account:reason" and keeps any report; its last
    // argument is ignored.
    execution = std::make_unique<TaskExecution>(operations, nullptr,
                                                [this](const std::string& account, const std::string& reason,
                                                       const std::optional<Json>& report, std::optional<int>) {
                                                  std::lock_guard guard(diagnosticsMutex);
                                                  quotaReasons.push_back(account + ":" + reason);
                                                  if (report) quotaReports.push_back(*report);
                                                });
    // The fixture's hooks are kept except signingOut and onLogin, which always come from extra and
    // so are empty unless the test sets them.
    AgentHooks all = hooks();
    all.signingOut = extra.signingOut;
    all.onLogin = extra.onLogin;
    agent = std::make_unique<Agent>(*client, *journal, all, systemAgentTimer());
    agent->tick();
  }

  // The window_reset trigger is what makes a ping automatic here: such a ping asks authorize-send
  // and is journalled as "ping", while a plain ping offer is journalled as "manual_ping".
  static Json automaticOffer(const std::string& id, const std::string& credential) {
    Json offer = AgentFixture::offer(id, "ping", credential);
    offer["payload"] = {{"triggers", {"window_reset"}}};
    return offer;
  }

  // Queues queued on the coordinator, runs the task as the executor saw it
  // offered (seen, by default the same) and returns its stored result.
  Json run(const Json& queued, const std::optional<Json>& seen = std::nullopt) {
    // The stored result is looked up by the queued id even when a different offer is passed as
    // seen.
    addOffers({queued});
    execution->execute(*agent, ExecutorTask(seen.value_or(queued)));
    return stored(queued["id"]);
  }

  // The stored, undelivered result of the task without its lease; null when
  // there is none.
  Json stored(const std::string& id) {
    // The first pending result of the task is used; the lease is dropped so that tests can compare
    // whole results without knowing which lease the claim received.
    for (auto& [task, result] : journal->pending()) {
      if (task != id) continue;
      Json copy = result;
      copy.erase("leaseId");
      return copy;
    }
    return Json();
  }

  // The task's journal row: {"stage", "action"}; null when there is none.
  Json row(const std::string& id) {
    // Opens the agent's database read-only; if opening fails, found stays null and the test sees
    // no row.
    sqlite3* db = nullptr;
    Json found;
    if (sqlite3_open_v2((directory / "agent.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "SELECT stage,action FROM tasks WHERE id=?", -1, &statement, nullptr);
      sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW)
        found = {{"stage", reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))},
                 {"action", reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))}};
      sqlite3_finalize(statement);
    }
    // Called even when opening failed, because sqlite3_open_v2 can hand out a handle on failure,
    // and closing a null handle does nothing.
    sqlite3_close(db);
    return found;
  }

  // What the coordinator recorded of the task.
  Json record(const std::string& id) { return coordinator.control("executor/tasks", {{"id", id}})["tasks"][0]; }

  // Returns a copy taken under the same mutex the diagnostics callback uses.
  std::vector<std::string> reasons() {
    std::lock_guard guard(diagnosticsMutex);
    return quotaReasons;
  }

  std::unique_ptr<TaskExecution> execution;
  std::unique_ptr<Agent> agent;
  CodexDouble codex;
  std::mutex diagnosticsMutex;
  std::vector<std::string> quotaReasons;
  std::vector<Json> quotaReports;
};

Json outcome(const std::string& result, const std::string& code) {
  return Json{{"result", result}, {"errorCode", code}};
}

TEST_F(TaskExecutionTest, ReadStoresTheAccountWithItsTimesAndJournalsTheClaimAsSending) {
  startAgent(codex);
  Json result = run(offer("read-1", "read", "c1"));
  EXPECT_EQ(result["result"], "succeeded");
  EXPECT_EQ(result["data"], (Json{{"planType", "pro"}}));
  EXPECT_NO_THROW(parseTime(&result["readStartedAt"]));
  EXPECT_NO_THROW(parseTime(&result["readCompletedAt"]));
  EXPECT_EQ(row("read-1"), (Json{{"stage", "sending"}, {"action", "read"}}));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"account-c1:task_sample", "account-c1:task_succeeded"}));
  // The report carries the task; the stored result does not.
  EXPECT_EQ(quotaReports.back()["taskId"], "read-1");
  EXPECT_FALSE(result.contains("taskId"));
  EXPECT_EQ(codex.state->labels, std::vector<std::string>{"read-1:read"});
}

// The send protocol of pings: every answer of the coordinator and what it
// leaves in the journal and at the runtime.
TEST_F(TaskExecutionTest, PingsSendOnlyWithPermissionAndAConfirmedStart) {
  struct Case {
    std::string name;
    bool automatic;
    Json authorize;  // the authorize-send answer
    Json sendStart;  // the send-start answer
    std::optional<int> sendStartStatus;
    Json expected;
    bool sendStartAsked;
  };
  const Json allowed = {{"allowed", true}};
  const Json ok = {{"ok", true}};
  // The same coordinator answer ends differently by kind: a 409 on send-start gives skipped for an
  // automatic ping but failed for a manual one, and a 500 gives skipped against unknown; an
  // allowed that is the text "true" or a permit already expired counts as no permission.
  const std::vector<Case> cases = {
      {"auto_not_full",
       true,
       {{"allowed", false}, {"errorCode", "quota_not_full"}},
       ok,
       {},
       outcome("skipped", "quota_not_full"),
       false},
      {"auto_refused_without_code", true, {{"allowed", false}}, ok, {}, outcome("skipped", "quota_unavailable"), false},
      {"auto_allowed_as_text", true, {{"allowed", "true"}}, ok, {}, outcome("skipped", "quota_unavailable"), false},
      {"auto_permit_already_expired",
       true,
       {{"allowed", true}, {"permitExpiresAt", "2001-01-01T00:00:00Z"}},
       ok,
       {},
       outcome("skipped", "quota_unavailable"),
       false},
      {"auto_allowed", true, allowed, ok, {}, Json{{"result", "succeeded"}}, true},
      {"auto_send_start_409", true, allowed, ok, 409, outcome("skipped", "send_not_permitted"), true},
      {"auto_send_start_500", true, allowed, ok, 500, outcome("skipped", "send_start_unconfirmed"), true},
      {"auto_send_start_not_ok",
       true,
       allowed,
       {{"ok", false}},
       {},
       outcome("skipped", "send_start_unconfirmed"),
       true},
      {"manual_sent", false, allowed, ok, {}, Json{{"result", "succeeded"}}, true},
      {"manual_send_start_409", false, allowed, ok, 409, outcome("failed", "send_not_permitted"), true},
      {"manual_send_start_500", false, allowed, ok, 500, outcome("unknown", "send_start_unconfirmed"), true},
      {"manual_send_start_without_ok",
       false,
       allowed,
       Json::object(),
       {},
       outcome("unknown", "send_start_unconfirmed"),
       true},
  };
  startAgent(codex);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are set before each case; each case uses its name as task id and credential, so
    // faults, records and rows of one case never meet another's.
    coordinator.control("executor/answers", {{"authorizeSend", c.authorize}, {"sendStart", c.sendStart}});
    if (c.sendStartStatus)
      coordinator.addFault({{"path", "/v1/executor/tasks/" + c.name + "/send-start"}, {"status", *c.sendStartStatus}});
    // The counter accumulates over all cases, so only the difference made by this case is checked.
    int pingsBefore = codex.state->pings;
    Json queued = c.automatic ? automaticOffer(c.name, c.name) : offer(c.name, "ping", c.name);

    EXPECT_EQ(run(queued), c.expected);
    bool pinged = c.expected["result"] == "succeeded";
    EXPECT_EQ(codex.state->pings - pingsBefore, pinged ? 1 : 0);
    Json task = record(c.name);
    // Only automatic pings ask authorize-send, and they ask it exactly once.
    EXPECT_EQ(task["authorizeSend"].size(), c.automatic ? 1u : 0u);
    // The row moves to sending exactly when the start is announced.
    EXPECT_EQ(row(c.name)["stage"], c.sendStartAsked ? "sending" : "preflight");
    EXPECT_EQ(row(c.name)["action"], c.automatic ? "ping" : "manual_ping");
    // The count of send-starts is checked only where send-start answered without an injected
    // fault.
    if (c.sendStartAsked && !c.sendStartStatus) {
      EXPECT_EQ(task["sendStarts"].size(), 1u);
    }
  }
}

TEST_F(TaskExecutionTest, APreflightReadThatFailsSkipsTheAutomaticPing) {
  // The failing read happens before authorize-send, so the coordinator is never asked and the row
  // stays in preflight.
  codex.state->readError = CVError::runtime("codex_account_read_timeout");
  startAgent(codex);
  EXPECT_EQ(run(automaticOffer("auto-1", "c1")), outcome("skipped", "quota_unavailable"));
  EXPECT_EQ(record("auto-1")["authorizeSend"].size(), 0u);
  EXPECT_EQ(row("auto-1")["stage"], "preflight");
}

TEST_F(TaskExecutionTest, ErrorsAfterTheClaimMapToOneCode) {
  struct Case {
    std::string name;
    std::optional<CVError> error;  // none: an error that is not ours
    std::string code;
  };
  // Runtime codes are stored as they come, even the odd "Not A Code" that loggedCode would replace
  // in the log; other kinds map to fixed codes, for example network(503) to
  // coordinator_unavailable, and a foreign exception to executor_error.
  const std::vector<Case> cases = {
      {"runtime", CVError::runtime("codex_account_read_timeout"), "codex_account_read_timeout"},
      {"odd_runtime_text", CVError::runtime("Not A Code"), "Not A Code"},
      {"invalid", CVError::invalid("whatever"), "invalid_response"},
      {"network", CVError::network(503), "coordinator_unavailable"},
      {"timeout", CVError::timeout(), "runtime_timeout"},
      {"foreign", std::nullopt, "executor_error"},
  };
  startAgent(codex);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set on every pass so that the previous case's error does not carry over.
    codex.state->readError = c.error;
    codex.state->readThrowsForeign = !c.error;
    // Stored unchanged, whatever the log makes of it.
    EXPECT_EQ(run(offer(c.name, "read", c.name)), outcome("failed", c.code));
  }
}

// A storage failure is the one error that leaves execute: it is rethrown, yet a lease_expired
// result is still stored and the health turns to storageError.
TEST_F(TaskExecutionTest, AStorageFailureAfterTheClaimStillStoresAResultAndIsThrown) {
  codex.state->readError = CVError::storage();
  startAgent(codex);
  addOffers({offer("read-1", "read", "c1")});
  EXPECT_EQ(errorOf([&] { execution->execute(*agent, ExecutorTask(offer("read-1", "read", "c1"))); }),
            CVError::storage());
  EXPECT_EQ(stored("read-1"), outcome("failed", "lease_expired"));
  ASSERT_FALSE(healths().empty());
  EXPECT_EQ(healths().back().state, AgentHealthState::storageError);
}

TEST_F(TaskExecutionTest, OnlyAClaimThatMatchesTheOfferIsJournalled) {
  startAgent(codex);
  Json manual = offer("m1", "ping", "c1");

  Json otherBinding = offer("b1", "read", "c2");
  // Only the binding version differs from the queued offer, and that is enough for the claim to be
  // refused before anything is journalled.
  otherBinding["bindingVersion"] = 2;
  EXPECT_EQ(errorOf([&] { run(offer("b1", "read", "c2"), otherBinding); }),
            CVError::invalid("Claimed task does not match"));
  EXPECT_TRUE(row("b1").is_null());

  // Offered automatic, claimed manual: the permit check would be skipped.
  EXPECT_EQ(errorOf([&] { run(offer("a1", "ping", "c3"), automaticOffer("a1", "c3")); }),
            CVError::invalid("Claimed task does not match"));
  EXPECT_TRUE(row("a1").is_null());

  // Offered manual, claimed automatic: runs as automatic.
  coordinator.control("executor/answers", {{"authorizeSend", {{"allowed", false}}}});
  // Automatic is the stricter kind, so it is accepted: authorize-send refuses without a code, the
  // ping is skipped as quota_unavailable, and the row is journalled as "ping".
  EXPECT_EQ(run(automaticOffer("m1", "c1"), manual), outcome("skipped", "quota_unavailable"));
  EXPECT_EQ(row("m1")["action"], "ping");

  // The injected claim answer matches the offer, but its lease id is 257 characters long, which
  // the claim rejects as an invalid lease before journalling.
  Json claimAnswer = {{"task", offer("l1", "read", "c4")},
                      {"leaseId", std::string(257, 'x')},
                      {"leaseExpiresAt", "2099-01-01T00:00:00Z"}};
  coordinator.addFault({{"path", "/v1/executor/tasks/l1/claim"}, {"body", claimAnswer}});
  EXPECT_EQ(errorOf([&] { run(offer("l1", "read", "c4")); }), CVError::invalid("Invalid lease"));
  EXPECT_TRUE(row("l1").is_null());
}

TEST_F(TaskExecutionTest, DuplicatesExpiredOffersAndOffersWhileRevokedAreNotClaimed) {
  startAgent(codex);
  addOffers({offer("known", "read", "c1")});
  // "known" is claimed and finished once and then offered again; the second execute must not claim
  // it a second time.
  claimAndFinish("known", "read", Json{{"result", "succeeded"}});
  addOffers({offer("known", "read", "c1")});
  execution->execute(*agent, ExecutorTask(offer("known", "read", "c1")));

  Json expired = offer("expired", "read", "c2");
  expired["expiresAt"] = "2001-01-01T00:00:00Z";
  run(expired);

  // The sync reports the device as revoked and the tick lets the agent learn it before the next
  // offer.
  coordinator.control("executor/sync", {{"revoked", true}});
  agent->tick();
  run(offer("while-revoked", "read", "c3"));
  // The second offer of "known" is still waiting: only the first was claimed.
  EXPECT_TRUE(record("known")["offered"]);
  EXPECT_EQ(record("expired")["claims"], 0);
  EXPECT_EQ(record("while-revoked")["claims"], 0);
  EXPECT_TRUE(row("expired").is_null());
  EXPECT_TRUE(row("while-revoked").is_null());

  // A removal is what a revoked device still does; nothing of the account
  // stays to be reported.
  journal->saveQuotaReport("account-c4", Json{{"accountId", "account-c4"}});
  Json removed = run(offer("remove-1", "remove", "c4"));
  EXPECT_EQ(removed["result"], "succeeded");
  EXPECT_EQ(removed["cleanupReceipt"]["credentialsAbsent"], true);
  EXPECT_NO_THROW(parseTime(&removed["cleanupReceipt"]["verifiedAt"]));
  EXPECT_EQ(journal->quotaReport("account-c4"), std::nullopt);
  EXPECT_EQ(reasons(), std::vector<std::string>{}) << "a removal records no quota diagnostics";
}

TEST_F(TaskExecutionTest, ALeaseAboutToExpireOrASignOutAfterTheClaimStoresAResultWithoutWork) {
  bool signOut = false;
  AgentHooks extra;
  // True only once the "signing-out" task is in the journal, so the sign-out is seen after the
  // claim and never affects the earlier task.
  extra.signingOut = [&] { return signOut && journal->contains("signing-out"); };
  startAgent(codex, extra);

  // With a five-second lease the claimed ping is given up at once as lease_expired and the next
  // task gets a long lease again.
  coordinator.control("executor/answers", {{"leaseSeconds", 5}});
  EXPECT_EQ(run(offer("short-lease", "ping", "c1")), outcome("failed", "lease_expired"));
  coordinator.control("executor/answers", {{"leaseSeconds", 300}});

  signOut = true;
  EXPECT_EQ(run(offer("signing-out", "ping", "c2")), outcome("failed", "device_revoked"));
  // Neither the short-lease nor the signing-out task reached the runtime.
  EXPECT_EQ(codex.state->pings, 0);
  EXPECT_EQ(codex.state->reads, 0);
}

TEST_F(TaskExecutionTest, AConnectPublishesItsSignInAndClearsIt) {
  std::vector<std::pair<std::string, Json>> logins;
  AgentHooks extra;
  extra.onLogin = [&](const std::string& id, const std::optional<Json>& payload) {
    logins.emplace_back(id, payload.value_or(Json()));
  };
  startAgent(codex, extra);
  Json result = run(offer("connect-1", "connect", "c1"));
  EXPECT_EQ(result, (Json{{"result", "succeeded"},
                          {"data", {{"planType", "plus"}}},
                          {"readStartedAt", "2026-01-01T00:00:00Z"},
                          {"readCompletedAt", "2026-01-01T00:00:01Z"}}));
  // Two calls: the first publishes the sign-in with its id and an added expiry, the second passes
  // null to clear it once the connect ends.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].first, "connect-1");
  EXPECT_EQ(logins[0].second["userCode"], "ABCD-EFGH");
  EXPECT_EQ(logins[0].second["verificationUrl"], "https://auth.openai.com/codex/device");
  EXPECT_EQ(logins[0].second["id"], "connect-1");
  EXPECT_NO_THROW(parseTime(&logins[0].second["expiresAt"]));
  EXPECT_TRUE(logins[1].second.is_null());
  // The coordinator received one progress step carrying only the address and user code, without
  // the id or the expiry.
  Json progress = record("connect-1")["progress"];
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["login"],
            (Json{{"verificationUrl", "https://auth.openai.com/codex/device"}, {"userCode", "ABCD-EFGH"}}));
}

TEST_F(TaskExecutionTest, APingRestartsTheAccountsSampling) {
  startAgent(codex);
  double before = platform::continuousSeconds();
  run(offer("ping-1", "ping", "c1"));
  double after = platform::continuousSeconds();
  auto cursors = agent->samplingCursors();
  ASSERT_TRUE(cursors.contains("account-c1"));
  const QuotaSamplingCursor& cursor = cursors["account-c1"];
  // An attempt time of minus infinity means the account is due for sampling at once; the
  // confirmation window ends 120 seconds after the ping, bracketed by continuous-clock readings
  // taken before and after the run.
  EXPECT_EQ(cursor.lastAttempt, -std::numeric_limits<double>::infinity());
  EXPECT_GE(cursor.confirmationUntil, before + 120);
  EXPECT_LE(cursor.confirmationUntil, after + 120);
}

// Examples of what loggedCode passes: a plain code, one letter and 80 characters pass as they are;
// 81 characters, the empty string, spaces or capitals and an embedded newline are all logged as
// executor_error.
TEST(TaskExecutionLogTest, OnlyPlainCodesReachTheLog) {
  for (auto [code, logged] :
       std::vector<std::pair<std::string, std::string>>{{"codex_account_read_timeout", "codex_account_read_timeout"},
                                                        {"a", "a"},
                                                        {std::string(80, 'x'), std::string(80, 'x')},
                                                        {std::string(81, 'x'), "executor_error"},
                                                        {"", "executor_error"},
                                                        {"Not A Code", "executor_error"},
                                                        {"code\nforged line", "executor_error"}})
    EXPECT_EQ(TaskExecution::loggedCode(code), logged) << code;
}

// The fake runtime through the real adapter.
class TaskExecutionRuntimeTest : public TaskExecutionTest {
 protected:
  // Builds the real adapter over the test directory, by default with the fake runtime as its
  // executable.
  CodexAdapter adapter(const fs::path& executable = FAKE_CODEX_PATH) {
    return CodexAdapter(CodexAdapter::Configuration{.directory = directory.path(),
                                                    .executable = executable,
                                                    .model = "gpt-5.6-luna",
                                                    .supervisor = fs::path(CORVANE_TOOL_PATH),
                                                    .supportEvents = {}});
  }
  // Gives a credential its own folder with signed-in credentials in the keyring and a scenario
  // file, which the tests use to make a method of the fake runtime hang.
  void home(const std::string& credential, const Json& scenario) {
    fs::create_directories(directory / "codex" / credential);
    CodexCredentials{.planType = "pro"}.plantInKeyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                       directory / "codex" / credential);
    std::ofstream(directory / "codex" / credential / "fake-codex.json") << scenario.dump();
  }
};

TEST_F(TaskExecutionRuntimeTest, AReadThatTimesOutStoresTheReadsFailureCode) {
  home("c1", Json::object());
  home("c2", {{"methods", {{"account/read", {{"hang", true}}}}}});
  CodexAdapter runtime = adapter();
  startAgent(runtime);
  Json read = run(offer("read-ok", "read", "c1"));
  EXPECT_EQ(read["result"], "succeeded");
  EXPECT_EQ(read["data"]["planType"], "pro");

  // Five seconds of the eleven are the margin before the lease ends.
  coordinator.control("executor/answers", {{"leaseSeconds", 11}});
  EXPECT_EQ(run(offer("read-hangs", "read", "c2")), outcome("failed", "codex_account_read_timeout"));
}

// The runtime executable does not exist, so the ping cannot start after the send was announced:
// the result is unknown without a code and the row is already in sending.
TEST_F(TaskExecutionRuntimeTest, APingWhoseRuntimeDoesNotStartIsUnknown) {
  CodexAdapter runtime = adapter(directory / "no-such-codex");
  startAgent(runtime);
  EXPECT_EQ(run(offer("ping-1", "ping", "c1")), (Json{{"result", "unknown"}}));
  EXPECT_EQ(row("ping-1")["stage"], "sending");
}

}  // namespace
}  // namespace corvane::test
