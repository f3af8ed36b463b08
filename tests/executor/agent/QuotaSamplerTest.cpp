/*
 * Tests for the quota sampler, run against a scripted Codex and the fixture's coordinator. Each
 * test installs sampling plans through the coordinator's sync control and applies them with
 * tick(). It then runs sampler passes by hand, moving the manual clock between them. Finally it
 * checks the Codex reads, the reports the coordinator received, the journal's outbox entry, the
 * diagnostic rows, the sampling cursors and the agent's read/ping claims. ScriptedCodex records
 * every credential read and answers from a queue per credential; gates hold task bodies until a
 * test opens them.
 */
#include "executor/agent/QuotaSampler.h"

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "QuotaDiagnosticRows.h"
#include "executor/support/CVError.h"
#include "support/ErrorOf.h"

namespace corvane::test {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The Codex read as a test scripts it: per credential a queue of answers (a
// sample, or an error to throw), the last one repeated. Only reads are used.
class ScriptedCodex final : public CodexOperations {
 public:
  using Answer = std::function<Json()>;

  // Replaces any earlier queue for the credential. The answers are copied into a deque so
  // readAccount can take them from the front.
  void script(const std::string& credential, std::vector<Answer> answers) {
    std::lock_guard guard(mutex_);
    answers_[credential] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // A single-answer queue is never popped, so every later read of this credential returns the same
  // sample.
  void script(const std::string& credential, const Json& sample) {
    script(credential, {[sample] { return sample; }});
  }
  // Returns a copy taken under the lock, because reads can happen on the agent's own sampler
  // thread while a test polls.
  std::vector<std::string> reads() {
    std::lock_guard guard(mutex_);
    return reads_;
  }
  // Runs inside every read, before its answer.
  std::function<void(const std::string& credential)> duringRead;

  // Only readAccount is used by the sampler here; any other operation throws, so an unexpected
  // call fails the test.
  std::unique_ptr<CodexOperations> forTask(const CodexTaskLabel&) const override { throw CVError::runtime("unused"); }
  Connection connect(const std::string&, double, const Progress&) override { throw CVError::runtime("unused"); }
  Json remove(const std::string&, double) override { throw CVError::runtime("unused"); }
  Json ping(const std::string&, double) override { throw CVError::runtime("unused"); }

  // duringRead runs before the lock and before the read is recorded, so a hook sees the agent's
  // sampling state while the read is in flight. The credential is recorded even when its answer
  // then throws.
  Json readAccount(const std::string& credential, double) override {
    if (duringRead) duringRead(credential);
    Answer answer;
    {
      std::lock_guard guard(mutex_);
      reads_.push_back(credential);
      // operator[] creates an empty queue for an unscripted credential, and an empty queue reads
      // as not_authenticated.
      auto& queue = answers_[credential];
      if (queue.empty()) throw CVError::runtime("not_authenticated");
      answer = queue.front();
      // The last answer stays. With {recovered, sample(6)}, the first read gets recovered and
      // every later read gets sample(6).
      if (queue.size() > 1) queue.pop_front();
    }
    // The answer runs after the lock is released, so a throwing answer leaves the mutex free and
    // its exception reaches the sampler as a failed read.
    return answer();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<std::string> reads_;
};

// A quota sample as the adapter assembles it.
Json sample(double used, const std::string& reason = "baseline_missing",
            const Json& states = {{"fiveHour", "active"}, {"weekly", "active"}}) {
  // Only primary usedPercent, windowStates and the diagnostic reason vary. Tests use the reason as
  // the comparison result ("unchanged", "baseline_missing", "recovery_observed").
  return Json{{"planType", "pro"},
              {"email", "person@example.com"},
              {"rateLimits",
               {{"rateLimits",
                 {{"limitId", "codex"},
                  {"primary", {{"usedPercent", used}, {"windowDurationMins", 300}, {"resetsAt", 1.9e9}}},
                  {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}, {"resetsAt", 1.95e9}}}}}}},
              {"windowStates", states},
              {"_resetDiagnostic", {{"reason", reason}}}};
}

// The default validUntil lies far ahead, so the plan stays valid during the test. extra adds keys
// such as nextResetAt or foregroundUntil.
Json plan(const std::string& account, const std::string& credential, double interval = 60,
          const Json& extra = Json::object()) {
  Json plan{{"accountId", account},
            {"credentialId", credential},
            {"bindingVersion", 1},
            {"intervalSeconds", interval},
            {"validUntil", "2099-01-01T00:00:00Z"}};
  // update overwrites keys that are already present, so {"validUntil": "2001-01-01T00:00:00Z"}
  // replaces the default and makes the plan expired.
  plan.update(extra);
  return plan;
}

// The lastAttempt the tests expect on a cursor that must be read again as soon as its retry time
// comes.
const double minusInfinity = -std::numeric_limits<double>::infinity();

// An agent that is never run: the test synchronises it with tick() and runs
// the sampler's passes itself, moving the agent's clock in between. Task
// bodies wait at a gate per task id.
class QuotaSamplerTest : public AgentFixture {
 protected:
  // Members are built in declaration order, so codex, gates and preparing exist before the agent
  // whose hooks use them and the sampler bound to codex.
  QuotaSamplerTest() : agent(*client, *journal, samplerHooks(), timer), sampler(codex) {}

  // Every gate is opened first, so any task thread blocked in execute can finish before the agent
  // is torn down.
  void TearDown() override {
    for (auto& [id, gate] : gates) gate.open();
    // What stays on this machine never reaches the coordinator.
    for (const auto& report : received()) {
      EXPECT_FALSE(report.contains("refreshRequired")) << report;
      EXPECT_FALSE(report.value("data", Json::object()).contains("_resetDiagnostic")) << report;
    }
  }

  AgentHooks samplerHooks() {
    AgentHooks hooks = AgentFixture::hooks();
    // Each task body blocks on the gate named by its id. gates.at throws for an id with no gate,
    // so tests emplace a gate before offering a task.
    hooks.execute = [this](Agent&, const ExecutorTask& task) { gates.at(task.id).pass(); };
    // Once a test sets preparing, the agent sees an update preparation named "update-1"; until
    // then it sees none.
    hooks.updatePreparation = [this]() -> std::optional<std::string> {
      if (preparing) return "update-1";
      return std::nullopt;
    };
    return hooks;
  }

  // Replaces the coordinator's plans, then ticks so the agent has synced them before the next
  // pass.
  void plans(const std::vector<Json>& list) {
    coordinator.control("executor/sync", {{"samplingPlans", list}});
    agent.tick();
  }
  void pass() { sampler.sample(agent); }
  // Seconds become rounded microseconds on the manual clock; 14.5 advances it by 14500000 µs.
  void advance(double span) { timer.manual().advance(microseconds(std::llround(span * 1e6))); }
  double now() { return timer.clock().continuousSeconds(); }
  // The coordinator's current time as the agent reckons it.
  WallTime serverNow() {
    // Asks the agent how long remains until a fixed far time and subtracts that. If 100 s remain,
    // the result is the far time minus 100 s.
    Json text("2099-01-01T00:00:00Z");
    WallTime far = parseTime(&text);
    return far - microseconds(std::llround(agent.remaining(far) * 1e6));
  }
  // The same instant as Unix seconds with a fraction, the unit of the evidence timestamps below.
  double serverUnix() { return std::chrono::duration<double>(serverNow().time_since_epoch()).count(); }

  // Scripts the coordinator's answers to the next quota report uploads, taken in order.
  void answers(const Json& list) { coordinator.control("executor/quota-reports", {{"answers", list}}); }
  Json received() { return coordinator.control("executor/quota-reports")["received"]; }
  // Diagnostic rows are read from the agent's own database file in the fixture directory.
  std::vector<QuotaDiagnosticRow> rows() { return quotaDiagnosticRows(directory / "agent.sqlite3"); }
  std::vector<std::string> reasons(const std::string& account) {
    std::vector<std::string> names;
    for (const auto& row : rows())
      if (row.accountID == account) names.push_back(row.reason);
    return names;
  }
  QuotaDiagnosticRow lastRow() { return rows().back(); }
  QuotaSamplingCursor cursor(const std::string& account) { return agent.samplingCursors().at(account); }
  // Pairs the number of busy credentials with the read/ping slot count, read through the agent's
  // sampling-state accessor; {0, 0} means nothing is held.
  std::pair<size_t, int> claims() {
    std::pair<size_t, int> held;
    agent.withSamplingState([&](Agent::SamplingState& state) { held = {state.busy.size(), state.readPingCount}; });
    return held;
  }

  ScriptedCodex codex;
  std::map<std::string, Gate> gates;
  std::atomic<bool> preparing{false};
  Agent agent;
  QuotaSampler sampler;
};

// An update drain that begins while a sample runs waits for it; the health
// says the executor is ready as soon as the sample ends.
TEST_F(QuotaSamplerTest, TheEndOfASampleShowsAtOnceInAnUpdateDrain) {
  codex.script("cred", sample(20));
  // Setting preparing during the read starts an update drain while the sample still runs.
  codex.duringRead = [&](const std::string&) { preparing = true; };
  plans({plan("acct", "cred")});
  // The health count is taken before the pass, so the assertion proves the pass itself published a
  // new health.
  size_t before = healths().size();
  pass();
  ASSERT_GT(healths().size(), before);
  EXPECT_EQ(healths().back().updatePreparationID, "update-1");
  EXPECT_TRUE(healths().back().updateReady);
}

// A cursor that was never attempted is due at once, whatever the plan's interval.
TEST_F(QuotaSamplerTest, AFreshCursorReadsAtOnceAndReportsTheReading) {
  codex.script("cred", sample(20));
  plans({plan("acct", "cred")});
  pass();

  EXPECT_EQ(codex.reads(), std::vector<std::string>{"cred"});
  Json sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["accountId"], "acct");
  EXPECT_EQ(sent[0]["bindingVersion"], 1);
  EXPECT_EQ(sent[0]["data"]["rateLimits"], sample(20)["rateLimits"]);
  EXPECT_NO_THROW(parseTime(&sent[0]["readStartedAt"]));
  EXPECT_NO_THROW(parseTime(&sent[0]["readCompletedAt"]));
  // An acknowledged report leaves no outbox entry behind.
  EXPECT_FALSE(journal->quotaReport("acct"));
  EXPECT_EQ(reasons("acct"), (std::vector<std::string>{"sample_persisted", "report_acknowledged"}));
  QuotaSamplingCursor worked = cursor("acct");
  // No time passes during the pass, so the attempt and report times equal the clock's current
  // reading.
  EXPECT_EQ(worked.lastAttempt, now());
  EXPECT_EQ(worked.lastReportAt, now());
  EXPECT_TRUE(worked.lastReported);
  EXPECT_EQ(worked.retryAt, 0);
  EXPECT_EQ(claims(), (std::pair<size_t, int>{0, 0}));

  // Nothing is due a moment later.
  pass();
  // With a 60 s interval and no time passed, the account is not due.
  EXPECT_EQ(codex.reads().size(), 1u);
}

// period is the expected gap between reads. A foreground deadline or an unknown window state cuts
// a 300 s interval to 15 s.
TEST_F(QuotaSamplerTest, ReadingsComeAsOftenAsThePlanSays) {
  struct Case {
    const char* name;
    double interval;
    Json extra;
    Json states;
    double period;
  };
  const Case cases[] = {
      {"every 300 s", 300, Json::object(), {{"fiveHour", "active"}}, 300},
      {"every 60 s", 60, Json::object(), {{"fiveHour", "active"}}, 60},
      {"in the foreground", 300, {{"foregroundUntil", "2099-01-01T00:00:00Z"}}, {{"fiveHour", "active"}}, 15},
      {"confirming an unknown phase", 300, Json::object(), {{"fiveHour", "unknown"}}, 15},
  };
  int index = 0;
  // Each case gets its own account and credential, so cursors and scripts from earlier cases do
  // not interfere.
  for (const auto& [name, interval, extra, states, period] : cases) {
    SCOPED_TRACE(name);
    std::string account = "acct" + std::to_string(index);
    std::string credential = "cred" + std::to_string(index++);
    codex.script(credential, sample(20, "unchanged", states));
    plans({plan(account, credential, interval, extra)});
    size_t before = codex.reads().size();
    pass();
    EXPECT_EQ(codex.reads().size(), before + 1);
    // For the 300 s case, 299 s later no read happens; one more second makes the second read due.
    advance(period - 1);
    pass();
    EXPECT_EQ(codex.reads().size(), before + 1);
    advance(1);
    pass();
    EXPECT_EQ(codex.reads().size(), before + 2);
  }
}

TEST_F(QuotaSamplerTest, APassedResetIsReadAtOnceOpensAConfirmationWindowAndCountsOnce) {
  codex.script("cred", sample(20, "unchanged"));
  plans({plan("acct", "cred")});
  // The reset is placed 30 s after the coordinator's time, floored to a whole second. The cursor's
  // lastResetChecked is later compared with this exact value.
  WallTime reset = std::chrono::floor<seconds>(serverNow()) + seconds(30);
  // serverNow is taken after the first sync; this second sync replaces the plan with one naming
  // the reset.
  plans({plan("acct", "cred", 60, {{"nextResetAt", formatTime(reset)}})});
  pass();
  ASSERT_EQ(codex.reads().size(), 1u);

  // At 31 s the reset has passed but the 60 s interval has not, so this read comes from the reset
  // alone.
  advance(31);
  pass();
  EXPECT_EQ(codex.reads().size(), 2u);
  QuotaSamplingCursor handled = cursor("acct");
  // Handling the reset opens a confirmation window 120 s long from now.
  EXPECT_EQ(handled.confirmationUntil, now() + 120);
  EXPECT_EQ(handled.lastResetChecked, reset);
  // A due reset is always worth a report.
  EXPECT_EQ(received().size(), 2u);

  // The same reset does not trigger again; the confirmation window reads
  // every 15 s.
  advance(1);
  // One second on, the same reset is not handled again.
  pass();
  EXPECT_EQ(codex.reads().size(), 2u);
  // 15 s after the reset read, the confirmation window's shorter period makes a read due.
  advance(14);
  pass();
  EXPECT_EQ(codex.reads().size(), 3u);
  EXPECT_EQ(cursor("acct").confirmationUntil, handled.confirmationUntil);
}

TEST_F(QuotaSamplerTest, PlansGoInAccountOrderAndShareTheReadSlotsAndCredentialsWithTasks) {
  for (const char* credential : {"ca", "cb", "cc"}) codex.script(credential, sample(20));
  gates.try_emplace("t1");
  gates.try_emplace("t2");
  // t1 holds credential cb with a read and t2 holds cx with a ping, so both read/ping slots are
  // taken.
  addOffers({offer("t1", "read", "cb"), offer("t2", "ping", "cx")});
  plans({plan("b", "cb"), plan("c", "cc"), plan("a", "ca")});
  ASSERT_EQ(claims(), (std::pair<size_t, int>{2, 2}));

  // Both read/ping slots are taken by tasks.
  pass();
  EXPECT_TRUE(codex.reads().empty());

  std::vector<std::pair<bool, int>> seen;
  // For each read, the hook records whether its credential is marked busy and how many slots are
  // held.
  codex.duringRead = [&](const std::string& credential) {
    agent.withSamplingState(
        [&](Agent::SamplingState& state) { seen.emplace_back(state.busy.contains(credential), state.readPingCount); });
  };
  // Finishing t2 frees one slot; eventually waits for the task thread to release it.
  gates.at("t2").open();
  ASSERT_TRUE(eventually([&] { return claims().second == 1; }));
  pass();
  // "b" waits for its task; while a read runs it holds its credential and a slot.
  EXPECT_EQ(codex.reads(), (std::vector<std::string>{"ca", "cc"}));
  EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{true, 2}, {true, 2}}));
  // A skipped account gets no cursor, because it was never attempted.
  EXPECT_FALSE(agent.samplingCursors().contains("b"));

  gates.at("t1").open();
  ASSERT_TRUE(eventually([&] { return claims().second == 0; }));
  pass();
  // Once t1 releases cb and its slot, b is read.
  EXPECT_EQ(codex.reads(), (std::vector<std::string>{"ca", "cc", "cb"}));
}

TEST_F(QuotaSamplerTest, APendingReportIsResentWhileFreshAndReadAgainOtherwise) {
  struct Case {
    const char* name;
    double age;
    Json extra;
    bool read;
    const char* firstReason;
  };
  // A 30 s old pending report is resent as it stands. At 60 s, with this plan's 60 s interval, it
  // is read again, as it is when marked for refresh or stored under another binding version.
  const Case cases[] = {
      {"30 s old", 30, Json::object(), false, "report_acknowledged"},
      {"60 s old", 60, Json::object(), true, "refresh_without_recovery"},
      {"marked for refresh", 0, {{"refreshRequired", true}}, true, "refresh_without_recovery"},
      {"of another binding", 0, {{"bindingVersion", 7}}, true, "binding_changed"},
  };
  int index = 0;
  for (const auto& [name, age, extra, read, firstReason] : cases) {
    SCOPED_TRACE(name);
    std::string account = "acct" + std::to_string(index);
    std::string credential = "cred" + std::to_string(index++);
    codex.script(credential, sample(55));
    plans({plan(account, credential)});
    Json pending{{"accountId", account},
                 {"bindingVersion", 1},
                 {"data", sample(20)},
                 {"readStartedAt", formatTime(serverNow() - microseconds(std::llround(age * 1e6)))},
                 {"readCompletedAt", formatTime(serverNow())}};
    pending.update(extra);
    // The pending report sits in the journal before the pass, as if left by an earlier run.
    journal->saveQuotaReport(account, pending);
    size_t reads = codex.reads().size();
    pass();

    EXPECT_EQ(codex.reads().size(), reads + (read ? 1 : 0));
    Json sent = received().back();
    if (read) {
      EXPECT_EQ(sent["data"]["rateLimits"], sample(55)["rateLimits"]);
    } else {
      // The diagnostic is stripped from the stored copy before upload, so the expected body must
      // drop it too.
      pending["data"].erase("_resetDiagnostic");
      EXPECT_EQ(sent, pending);
    }
    EXPECT_EQ(reasons(account).front(), firstReason);
    EXPECT_EQ(reasons(account).back(), "report_acknowledged");
    EXPECT_FALSE(journal->quotaReport(account));
  }
}

TEST_F(QuotaSamplerTest, RecoveryEvidenceRidesAlongUntilAcknowledgedOrTooOld) {
  plans({plan("acct", "cred")});
  double at = serverUnix();
  Json recovered = sample(5, "recovery_observed");
  recovered["resetEvidence"] = {
      {"version", 1},         {"id", "ev-1"},
      {"beforeAt", at - 100}, {"observedAt", at - 10},
      {"bankedStable", true}, {"outcomes", {{{"kind", "extra_recovery"}, {"windowKey", "fiveHour"}}}}};
  // The first read returns the recovery evidence; every later read returns sample(6).
  codex.script("cred", {[&] { return recovered; }, [] { return sample(6); }});
  // Three uploads are scripted: a 400 refusal, then two answers with no receipt.
  answers({{{"status", 400}}, {{"receipt", "missing"}}, {{"receipt", "missing"}}});

  // Refused with 400: kept, marked for a fresh reading.
  pass();
  EXPECT_EQ(lastRow().reason, "report_rejected_refresh");
  EXPECT_EQ(lastRow().value["httpStatus"], 400);
  ASSERT_TRUE(journal->quotaReport("acct"));
  EXPECT_EQ((*journal->quotaReport("acct"))["refreshRequired"], true);
  // A refused report is retried 15 s later, and the cleared lastAttempt makes that retry a fresh
  // read.
  EXPECT_EQ(cursor("acct").retryAt, now() + 15);
  EXPECT_EQ(cursor("acct").lastAttempt, minusInfinity);

  // One second short of the retry time, nothing is read.
  advance(14);
  pass();
  EXPECT_EQ(codex.reads().size(), 1u);

  // Re-read, with the evidence carried; its receipt does not come.
  advance(1);
  // The re-read carries the stored evidence as recoveryReport alongside the new reading; the
  // missing receipt keeps both, still marked for refresh.
  pass();
  EXPECT_EQ(codex.reads().size(), 2u);
  Json sent = received().back();
  EXPECT_EQ(sent["recoveryReport"]["data"]["resetEvidence"]["id"], "ev-1");
  EXPECT_FALSE(sent["recoveryReport"]["data"].contains("_resetDiagnostic"));
  EXPECT_EQ(sent["data"]["rateLimits"], sample(6)["rateLimits"]);
  auto held = journal->quotaReport("acct");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["refreshRequired"], true);
  EXPECT_TRUE(held->contains("recoveryReport"));
  EXPECT_EQ(cursor("acct").retryAt, now() + 15);
  auto names = reasons("acct");
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"refresh_retaining_recovery", "sample_persisted", "recovery_ack_missing"}));

  // Carried again from the carried copy.
  advance(15);
  pass();
  EXPECT_EQ(received().back()["recoveryReport"]["data"]["resetEvidence"]["id"], "ev-1");

  // Once the evidence is 1800 s old it is dropped, and the report is done.
  advance(1800);
  pass();
  EXPECT_EQ(codex.reads().size(), 4u);
  EXPECT_FALSE(received().back().contains("recoveryReport"));
  names = reasons("acct");
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"refresh_without_recovery", "sample_persisted", "report_acknowledged"}));
  EXPECT_FALSE(journal->quotaReport("acct"));
  EXPECT_EQ(cursor("acct").retryAt, 0);
}

TEST_F(QuotaSamplerTest, TheReceiptDecidesWhetherARecoveryReportIsDone) {
  struct Case {
    Json answer;
    const char* reason;
    bool kept;
  };
  // accepted, duplicate and rejected receipts settle the report; unknown or missing receipts keep
  // it for another try.
  const Case cases[] = {
      {{{"receipt", "accepted"}}, "report_acknowledged", false},
      {{{"receipt", "duplicate"}, {"reason", "report_already_received"}}, "recovery_duplicate", false},
      {{{"receipt", "rejected"}, {"reason", "recovery_replayed"}}, "recovery_rejected", false},
      {{{"receipt", "unknown"}}, "recovery_ack_missing", true},
      {{{"receipt", "missing"}}, "recovery_ack_missing", true},
  };
  int index = 0;
  for (const auto& [answer, reason, kept] : cases) {
    SCOPED_TRACE(answer.dump());
    std::string account = "acct" + std::to_string(index);
    std::string credential = "cred" + std::to_string(index++);
    codex.script(credential, sample(30));
    plans({plan(account, credential)});
    double at = serverUnix();
    Json data = sample(5);
    data["resetEvidence"] = {
        {"id", "ev-2"}, {"beforeAt", at - 100}, {"observedAt", at - 10}, {"outcomes", {{{"kind", "banked_grant"}}}}};
    // The stored report is marked for refresh, so the pass reads again and carries the evidence as
    // a recovery report.
    journal->saveQuotaReport(account, Json{{"accountId", account},
                                           {"bindingVersion", 1},
                                           {"data", data},
                                           {"readStartedAt", formatTime(serverNow())},
                                           {"refreshRequired", true}});
    answers(Json::array({answer}));
    pass();
    EXPECT_EQ(lastRow().reason, reason);
    EXPECT_EQ(journal->quotaReport(account).has_value(), kept);
    if (answer.contains("reason")) {
      EXPECT_EQ(lastRow().value["recoveryReason"], answer["reason"]);
    }
  }
}

TEST_F(QuotaSamplerTest, AnUploadRefusedOrFailedIsRecordedAndRetriedIn15Seconds) {
  struct Case {
    int status;
    const char* reason;
    bool kept;
    bool marked;
    bool readAgainAtOnce;
  };
  // 409, 404 and 403 drop the report. 400 keeps it marked for refresh. 500 keeps it unmarked and
  // records the attempt time, so no read is due before the retry.
  const Case cases[] = {
      {409, "report_binding_rejected", false, false, true}, {404, "report_binding_rejected", false, false, true},
      {403, "report_binding_rejected", false, false, true}, {400, "report_rejected_refresh", true, true, true},
      {500, "report_upload_failed", true, false, false},
  };
  int index = 0;
  for (const auto& [status, reason, kept, marked, readAgainAtOnce] : cases) {
    SCOPED_TRACE(status);
    std::string account = "acct" + std::to_string(index);
    std::string credential = "cred" + std::to_string(index++);
    codex.script(credential, sample(30));
    plans({plan(account, credential)});
    answers(Json::array({Json{{"status", status}}}));
    pass();

    QuotaDiagnosticRow row = lastRow();
    EXPECT_EQ(row.reason, reason);
    EXPECT_EQ(row.value["httpStatus"], status);
    if (status == 500) {
      EXPECT_EQ(row.value["errorCode"], "coordinator_unavailable");
    }
    auto entry = journal->quotaReport(account);
    EXPECT_EQ(entry.has_value(), kept);
    if (entry) {
      EXPECT_EQ(entry->value("refreshRequired", false), marked);
    }
    QuotaSamplingCursor after = cursor(account);
    EXPECT_EQ(after.retryAt, now() + 15);
    // Only cases that must read again at once clear lastAttempt.
    EXPECT_EQ(after.lastAttempt, readAgainAtOnce ? minusInfinity : now());
    EXPECT_EQ(claims(), (std::pair<size_t, int>{0, 0}));
  }
}

TEST_F(QuotaSamplerTest, AFailedReadLeavesAnErrorReportThatGoesOutNext) {
  struct Case {
    std::function<Json()> failure;
    const char* stored;
    std::optional<std::string> recorded;
  };
  // A not_authenticated failure keeps its code. Other failures are stored as quota_unavailable,
  // and the recorded row code is absent for an unrecognised runtime message.
  const Case cases[] = {
      {[]() -> Json { throw CVError::runtime("not_authenticated"); }, "not_authenticated", "not_authenticated"},
      {[]() -> Json { throw CVError::runtime("Account Went Away"); }, "quota_unavailable", std::nullopt},
      {[]() -> Json { throw CVError::timeout(); }, "quota_unavailable", "runtime_timeout"},
      {[]() -> Json { throw std::logic_error("surprise"); }, "quota_unavailable", "executor_error"},
  };
  int index = 0;
  for (const auto& [failure, stored, recorded] : cases) {
    SCOPED_TRACE(stored);
    std::string account = "acct" + std::to_string(index);
    std::string credential = "cred" + std::to_string(index++);
    // The failing answer is the queue's only one, so it repeats on every read.
    codex.script(credential, {failure});
    plans({plan(account, credential)});
    size_t sent = received().size();
    pass();

    // A failed read uploads nothing during the pass in which it fails.
    EXPECT_EQ(received().size(), sent);
    QuotaDiagnosticRow row = lastRow();
    EXPECT_EQ(row.reason, "sample_read_failed");
    if (recorded) {
      EXPECT_EQ(row.value["errorCode"], *recorded);
    } else {
      EXPECT_FALSE(row.value.contains("errorCode"));
    }
    auto entry = journal->quotaReport(account);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["errorCode"], stored);
    EXPECT_FALSE(entry->contains("data"));
    EXPECT_EQ(cursor(account).retryAt, now() + 15);

    // Still fresh 15 s later, it is sent as it is, without a read.
    size_t reads = codex.reads().size();
    // At the 15 s retry the stored error report is still fresh, so it goes out without a read.
    advance(15);
    pass();
    EXPECT_EQ(codex.reads().size(), reads);
    EXPECT_EQ(received().back()["errorCode"], stored);
    EXPECT_FALSE(journal->quotaReport(account));
  }
}

TEST_F(QuotaSamplerTest, AReadingNotWorthAReportIsNotStored) {
  struct Case {
    const char* comparison;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"unchanged", {}},
      {"baseline_missing", {"sample_not_uploaded"}},
  };
  int index = 0;
  for (const auto& [comparison, added] : cases) {
    SCOPED_TRACE(comparison);
    std::string account = "acct" + std::to_string(index);
    std::string credential = "cred" + std::to_string(index++);
    codex.script(credential, sample(20, comparison));
    plans({plan(account, credential)});
    pass();
    auto before = reasons(account);
    size_t sent = received().size();

    advance(60);
    pass();
    // index has already been incremented, so this counts reads across all cases: 2 after the
    // first, 4 after the second.
    EXPECT_EQ(codex.reads().size(), static_cast<size_t>(2 * index));
    EXPECT_EQ(received().size(), sent);
    EXPECT_FALSE(journal->quotaReport(account));
    before.insert(before.end(), added.begin(), added.end());
    EXPECT_EQ(reasons(account), before);
  }
}

TEST_F(QuotaSamplerTest, OffersThatComeWithTheReceiptAreTaken) {
  codex.script("cred", sample(20));
  plans({plan("acct", "cred")});
  gates.try_emplace("t9");
  addOffers({offer("t9", "read", "cz")});
  // The first upload's answer signals offers, and the second scripted answer supplies the task
  // list the agent then fetches.
  answers(Json::array({Json{{"offers", true}}, Json{{"answer", {{"tasks", 5}}}}}));
  pass();
  // The task waits at its gate, holding its credential and a slot.
  EXPECT_EQ(claims(), (std::pair<size_t, int>{1, 1}));

  // A bad offer list stops the pass once the account is released; the
  // report itself was taken.
  codex.script("cred", sample(40));
  advance(60);
  // The pass throws only after the report is acknowledged and the account released; t9's claim
  // stays.
  auto error = errorOf([&] { pass(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Invalid task list");
  EXPECT_EQ(reasons("acct").back(), "report_acknowledged");
  EXPECT_EQ(claims(), (std::pair<size_t, int>{1, 1}));
}

TEST_F(QuotaSamplerTest, TheAgentsSamplerThreadRunsThePassesOnceInstalled) {
  codex.script("cred", sample(20));
  // The plans are synced directly without tick, because the running agent's own loop syncs them.
  coordinator.control("executor/sync", {{"samplingPlans", {plan("acct", "cred")}}});
  QuotaSampler installed(codex);
  AgentHooks withSampler = hooks();
  withSampler.sampleQuota = [&installed](Agent& running) { installed.sample(running); };
  Agent running(*client, *journal, withSampler, timer);
  std::thread loop([&] { running.run(); });
  EXPECT_TRUE(eventually([&] { return !received().empty(); }));
  // stop ends the run loop so the thread can be joined.
  running.stop();
  loop.join();
  EXPECT_EQ(received()[0]["accountId"], "acct");
}

TEST_F(QuotaSamplerTest, ANewCredentialForAnAccountIsReadAtOnce) {
  codex.script("old", sample(20));
  codex.script("new", sample(20));
  plans({plan("acct", "old")});
  pass();
  plans({plan("acct", "new")});
  // A changed credential makes the account due at once, though no time has passed.
  pass();
  EXPECT_EQ(codex.reads(), (std::vector<std::string>{"old", "new"}));
}

TEST_F(QuotaSamplerTest, AJournalFailureIsAStorageFailureOfTheAgent) {
  codex.script("cred", sample(20));
  plans({plan("acct", "cred")});
  // The outbox goes away while the account is being read.
  codex.duringRead = [&](const std::string&) { journal->execute("DROP TABLE quota_outbox"); };
  pass();
  QuotaDiagnosticRow row = lastRow();
  EXPECT_EQ(row.reason, "sample_persistence_failed");
  EXPECT_EQ(row.value["errorCode"], "journal_unavailable");
  // The failure sets the agent's health to a storage error and releases every claim.
  EXPECT_EQ(healths().back().state, AgentHealthState::storageError);
  EXPECT_EQ(claims(), (std::pair<size_t, int>{0, 0}));

  // Before any work starts, the pass itself fails.
  EXPECT_EQ(errorOf([&] { pass(); }), CVError::storage());
}

TEST_F(QuotaSamplerTest, ExpiredPlansAndAStoppedAgentAreLeftAlone) {
  codex.script("cred", sample(20));
  // A plan whose validUntil has passed is never read.
  plans({plan("old", "cred", 60, {{"validUntil", "2001-01-01T00:00:00Z"}})});
  pass();
  EXPECT_TRUE(codex.reads().empty());

  plans({plan("acct", "cred")});
  // Once the agent is stopped, a pass neither reads nor creates a cursor.
  agent.stop();
  pass();
  EXPECT_TRUE(codex.reads().empty());
  EXPECT_FALSE(agent.samplingCursors().contains("acct"));
}

}  // namespace
}  // namespace corvane::test
