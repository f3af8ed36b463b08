#include "executor/agent/ResultDelivery.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "AgentFixture.h"

namespace corvane {
namespace {

using test::AgentFixture;

class ResultDeliveryTest : public AgentFixture {
 protected:
  ResultDelivery delivery() {
    ResultDeliveryHooks hooks;
    hooks.refused = [this](const std::string& taskID, const std::string& action) {
      refused.emplace_back(taskID, action);
    };
    return ResultDelivery(*client, *journal, timer.clock(), hooks);
  }

  // Offers, claims and journals one finished read per id.
  void finishReads(const std::vector<std::string>& ids, const Json& result = {{"result", "succeeded"}}) {
    std::vector<nlohmann::json> offers;
    for (const auto& id : ids) offers.push_back(offer(id, "read", "credential-" + id));
    addOffers(offers);
    for (const auto& id : ids) claimAndFinish(id, "read", result);
  }

  std::vector<std::string> pendingIDs() {
    std::vector<std::string> ids;
    for (const auto& [id, body] : journal->pending()) ids.push_back(id);
    return ids;
  }

  size_t completeRequests(const std::string& id) {
    return coordinator.requests("/v1/executor/tasks/" + id + "/complete").size();
  }

  Json completions(const std::string& id) {
    return coordinator.control("executor/tasks", {{"id", id}})["tasks"][0]["completions"];
  }

  void advance(double seconds) {
    timer.manual().advance(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
  }

  std::vector<std::pair<std::string, std::string>> refused;
};

// Only what the coordinator took, or says it can never take, leaves the
// queue. A 409 settles a result only when its answer says the task holds a
// result already; the development coordinator answers a repeated complete
// that way, and every other conflict (here its lease check) is retried.
TEST_F(ResultDeliveryTest, SettlesOnlyWhatTheCoordinatorTookOrCanNeverTake) {
  struct Case {
    std::string id;
    Json fault;  // null: the coordinator's own answer
    bool settles;
  };
  const std::vector<Case> cases = {
      {"accepted", nullptr, true},
      {"not-found", {{"status", 404}}, true},
      {"gone", {{"status", 410}}, true},
      {"sent-before", nullptr, true},
      {"wrong-lease", nullptr, false},
      {"bare-conflict", {{"status", 409}}, false},
      {"conflict-in-prose", {{"status", 409}, {"body", {{"message", "already_completed"}}}}, false},
      {"conflict-nested", {{"status", 409}, {"body", {{"error", {{"code", "already_completed"}}}}}}, false},
      {"server-error", {{"status", 500}}, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  finishReads(ids);
  for (const auto& c : cases)
    if (!c.fault.is_null()) {
      Json fault = c.fault;
      fault["path"] = "/v1/executor/tasks/" + c.id + "/complete";
      coordinator.addFault(fault);
    }
  // The coordinator took this one before, from a run that died before the
  // journal's mark.
  for (const auto& [id, body] : journal->pending())
    if (id == "sent-before") client->post("/v1/executor/tasks/sent-before/complete", body);
  // This one's lease is no longer the task's.
  journal->execute("UPDATE tasks SET lease_id='stale' WHERE id='wrong-lease'");

  delivery().pass();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(completeRequests(c.id), c.id == "sent-before" ? 2u : 1u) << c.id;
    if (!c.settles) expected.push_back(c.id);
  }
  EXPECT_EQ(pendingIDs(), expected);
  EXPECT_EQ(completions("accepted").size(), 1u);
  EXPECT_EQ(completions("sent-before").size(), 1u);
  EXPECT_TRUE(completions("wrong-lease").empty());
  EXPECT_TRUE(refused.empty());
}

// A conflict that never resolves is retried on the result's back-off, and
// after a bounded number of conflicts the result is given up on and
// reported; other failures do not count towards the bound, and a restart
// does not reset it.
TEST_F(ResultDeliveryTest, ALastingConflictIsGivenUpOnAndReported) {
  finishReads({"contested"});
  std::string path = "/v1/executor/tasks/contested/complete";
  coordinator.addFault({{"path", path}, {"status", 503}, {"times", 2}});
  coordinator.addFault({{"path", path}, {"status", 409}, {"body", {{"error", "lease_mismatch"}}}, {"times", 0}});

  int failures = 0;
  auto attempt = [&] {
    size_t before = completeRequests("contested");
    delivery().pass();
    EXPECT_EQ(completeRequests("contested"), before + 1) << "attempt " << failures + 1;
    ++failures;
  };
  attempt();
  for (; failures < 5;) {
    double wait = ResultDelivery::backoff(failures);
    advance(wait - 0.01);
    delivery().pass();
    EXPECT_EQ(completeRequests("contested"), static_cast<size_t>(failures)) << "retried before " << wait << " s";
    advance(0.01);
    attempt();
  }
  EXPECT_EQ(pendingIDs(), std::vector<std::string>{"contested"});

  // A new process: the conflicts so far still count, and the result is due
  // at once.
  journal.reset();
  journal.emplace(directory / "agent.sqlite3", timer.clock());
  attempt();
  while (refused.empty() && failures < 2 + ResultDelivery::maximumConflicts + 1) {
    advance(ResultDelivery::maximumBackoff);
    attempt();
  }
  EXPECT_EQ(failures, 2 + ResultDelivery::maximumConflicts);
  EXPECT_EQ(refused, (std::vector<std::pair<std::string, std::string>>{{"contested", "read"}}));
  EXPECT_TRUE(pendingIDs().empty());
  EXPECT_FALSE(journal->hasUndelivered());
  advance(ResultDelivery::maximumBackoff);
  delivery().pass();
  EXPECT_EQ(completeRequests("contested"), static_cast<size_t>(failures)) << "a refused result is not sent again";
}

// Results that keep failing wait their turn by retry time: results stored
// after them, or beyond the first pass's share, are still tried at once.
TEST_F(ResultDeliveryTest, FailingResultsNeverHideOthers) {
  std::vector<std::string> old;
  for (int i = 1; i <= 25; ++i) old.push_back("old-" + std::to_string(i));
  finishReads(old);
  coordinator.addFault({{"path", "/v1/executor/tasks/old-*"}, {"status", 500}, {"times", 0}});

  auto tried = [&](const std::vector<std::string>& ids) {
    size_t count = 0;
    for (const auto& id : ids) count += completeRequests(id);
    return count;
  };
  delivery().pass();
  EXPECT_EQ(tried(old), ResultDelivery::resultsPerPass);
  delivery().pass();
  EXPECT_EQ(tried(old), 25u) << "the results beyond the first pass's share are tried while the others wait";

  finishReads({"new-1", "new-2"});
  delivery().pass();
  EXPECT_EQ(pendingIDs(), old) << "newer results are delivered while the older ones wait";
  EXPECT_EQ(tried(old), 25u);

  advance(ResultDelivery::backoff(1));
  delivery().pass();
  EXPECT_EQ(tried(old), 25u + ResultDelivery::resultsPerPass) << "the waiting ones come back in turn";
}

// A result the client could never send is not kept: a definite failure takes
// its place, whether it is stored now or was stored before that rule.
TEST_F(ResultDeliveryTest, AResultTooLargeToSendIsDeliveredAsAFailure) {
  Json huge = {{"result", "succeeded"}, {"planType", std::string(300000, 'p')}};
  finishReads({"stored-now", "stored-before"}, huge);
  // Written as an older executor did, past the size check.
  journal->execute("UPDATE tasks SET result=? WHERE id='stored-before'", {compactJSON(huge)});

  for (int pass = 0; pass < 3; ++pass) delivery().pass();
  EXPECT_TRUE(pendingIDs().empty());
  for (const char* id : {"stored-now", "stored-before"}) {
    Json received = completions(id);
    ASSERT_EQ(received.size(), 1u) << id;
    received[0].erase("leaseId");
    EXPECT_EQ(received[0], Json({{"result", "failed"}, {"errorCode", "invalid_response"}})) << id;
  }
}

}  // namespace
}  // namespace corvane
