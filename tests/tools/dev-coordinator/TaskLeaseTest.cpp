#include <string>

#include "CoordinatorFixture.h"

namespace corvane::test {
namespace {

using Json = nlohmann::json;

class TaskLeaseTest : public CoordinatorFixture {
 protected:
  TaskLeaseTest() {
    Json code = coordinator.createPairingCode();
    token = post("/v1/executor/pair", {{"code", code["code"]}, {"name", "Test"}}).json()["token"];
  }

  HttpExchangeResponse step(const std::string& id, const std::string& name, const Json& body = Json::object()) {
    return post("/v1/executor/tasks/" + id + "/" + name, body, {{"Authorization", "Bearer " + token}});
  }
  Json offeredIDs() {
    Json ids = Json::array();
    auto answer = post("/v1/executor/sync", Json::object(), {{"Authorization", "Bearer " + token}}).json();
    for (const auto& task : answer["tasks"]) ids.push_back(task["id"]);
    return ids;
  }

  std::string token;
};

// A claim is final unless asked otherwise; with reofferExpired a lease that
// ran out without a result puts the task back on offer, once more claimable,
// and the old lease no longer completes it.
TEST_F(TaskLeaseTest, AnExpiredLeaseIsOfferedAgainOnlyWhenAskedAndOnlyWithoutAResult) {
  coordinator.control("executor/answers", {{"leaseSeconds", 0}});
  coordinator.control("executor/offers", {{"offers", {{{"id", "t1"}}, {{"id", "t2"}}}}, {"wake", false}});
  std::string first = step("t1", "claim").json()["leaseId"];
  std::string done = step("t2", "claim").json()["leaseId"];
  EXPECT_EQ(step("t2", "complete", {{"leaseId", done}, {"result", "succeeded"}}).status, 200u);
  EXPECT_EQ(step("t1", "claim").status, 409u);
  EXPECT_EQ(offeredIDs(), Json::array());

  coordinator.control("executor/answers", {{"reofferExpired", true}});
  EXPECT_EQ(offeredIDs(), Json::array({"t1"}));
  auto again = step("t1", "claim");
  ASSERT_EQ(again.status, 200u);
  std::string second = again.json()["leaseId"];
  EXPECT_NE(second, first);
  EXPECT_EQ(step("t1", "complete", {{"leaseId", first}, {"result", "succeeded"}}).status, 409u);
  EXPECT_EQ(step("t1", "complete", {{"leaseId", second}, {"result", "succeeded"}}).status, 200u);
  EXPECT_EQ(offeredIDs(), Json::array());
  Json record = coordinator.control("executor/tasks", {{"id", "t1"}})["tasks"][0];
  EXPECT_EQ(record["claims"], 2);
  EXPECT_EQ(record["completions"].size(), 1u);
}

// A hostile coordinator's offers: one listed three times in each answer, the
// last time for another credential, one whose claim grants a lease of two hours; expiring that lease by hand
// puts it back on offer at once.
TEST_F(TaskLeaseTest, OffersMayRepeatInOneAnswerAndCarryALeaseOfTheirOwn) {
  coordinator.control("executor/answers", {{"reofferExpired", true}});
  coordinator.control("executor/offers", {{"offer", {{"id", "twice"}, {"credentialId", "a"}}},
                                          {"repeats", {Json::object(), {{"credentialId", "b"}}}},
                                          {"wake", false}});
  coordinator.control("executor/offers", {{"offer", {{"id", "long"}}}, {"leaseSeconds", 7200}, {"wake", false}});
  EXPECT_EQ(offeredIDs(), Json::array({"twice", "twice", "twice", "long"}));
  auto offered = post("/v1/executor/sync", Json::object(), {{"Authorization", "Bearer " + token}}).json()["tasks"];
  EXPECT_EQ(offered[1]["credentialId"], "a");
  EXPECT_EQ(offered[2]["credentialId"], "b");
  EXPECT_EQ(step("twice", "claim").status, 200u);
  EXPECT_EQ(step("twice", "claim").status, 409u);

  auto claimed = step("long", "claim").json();
  auto expires = claimed["leaseExpiresAt"].get<std::string>();
  auto now = post("/v1/executor/sync", Json::object(), {{"Authorization", "Bearer " + token}}).json()["serverTime"];
  // Both are UTC times of one format, so their order is their text's order;
  // an hour later is enough to tell the two-hour lease from the default.
  EXPECT_GT(expires, now.get<std::string>());
  EXPECT_NE(expires.substr(11, 2), now.get<std::string>().substr(11, 2));
  EXPECT_EQ(offeredIDs(), Json::array());

  EXPECT_EQ(coordinator.control("executor/expire-leases", {{"ids", {"long", "unknown"}}})["expired"], 1);
  EXPECT_EQ(offeredIDs(), Json::array({"long"}));
  EXPECT_THROW(coordinator.control("executor/expire-leases", {{"ids", "long"}}), std::runtime_error);
  // Only what is on offer unclaimed can be withdrawn.
  coordinator.control("executor/offers", {{"offer", {{"id", "later"}}}, {"wake", false}});
  EXPECT_EQ(coordinator.control("executor/withdraw", {{"ids", {"later", "twice"}}})["withdrawn"], 1);
  EXPECT_EQ(offeredIDs(), Json::array({"long"}));
  EXPECT_THROW(coordinator.control("executor/offers", {{"offer", {{"id", "x"}}}, {"repeats", {1}}}),
               std::runtime_error);
}

}  // namespace
}  // namespace corvane::test
