#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentFixture.h"
#include "executor/coordinator/CoordinatorClient.h"

namespace corvane {
namespace {

using test::eventually;

// Short keep-alive times so that a silent coordinator is noticed in well
// under a second.
constexpr WakeTiming quick{.pingInterval = 0.1, .deadAfter = 0.6, .poll = 0.05};

class WakeChannelTest : public test::AgentFixture {
 protected:
  // Runs listenForWakes on a thread of its own and records what it reports.
  struct Listener {
    std::atomic<bool> active{true};
    std::atomic<int> wakes{0};
    std::mutex mutex;
    std::vector<bool> changes;
    std::atomic<bool> done{false};
    bool result = false;
    std::thread thread;

    void start(const CoordinatorClient& client, WakeTiming timing = quick) {
      thread = std::thread([this, &client, timing] {
        result = client.listenForWakes([this] { return active.load(); }, [this] { wakes++; },
                                       [this](bool connected) {
                                         std::lock_guard guard(mutex);
                                         changes.push_back(connected);
                                       },
                                       timing);
        done = true;
      });
    }
    std::vector<bool> reported() {
      std::lock_guard guard(mutex);
      return changes;
    }
    ~Listener() {
      active = false;
      if (thread.joinable()) thread.join();
    }
  };

  Json wakeStatus() { return coordinator.control("wake/status"); }
};

TEST_F(WakeChannelTest, AWakeMessageCallsOnWakeAndLeavingClosesWithGoingAway) {
  Listener listener;
  listener.start(*client);
  ASSERT_TRUE(eventually([&] { return listener.reported() == std::vector<bool>{true}; }));
  EXPECT_EQ(wakeStatus()["open"], 1);

  EXPECT_EQ(coordinator.control("wake")["sent"], 1);
  ASSERT_TRUE(eventually([&] { return listener.wakes == 1; }));
  // New offers wake the executor too.
  coordinator.control("executor/offers", {{"offer", offer("t1", "read", "a")}});
  ASSERT_TRUE(eventually([&] { return listener.wakes == 2; }));

  listener.active = false;
  listener.thread.join();
  EXPECT_TRUE(listener.result);
  // Later pongs never reported a second connection.
  EXPECT_EQ(listener.reported(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(eventually([&] { return wakeStatus()["closeCodes"] == Json::array({1001}); }));

  auto upgrade = coordinator.requests("/v1/executor/wake");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(upgrade[0]["status"], 101);
}

// Whatever the coordinator sends, the channel stays open: a message that is
// no wake, too long, or text that is not UTF-8 is read and dropped, and the wake after it
// still arrives on the same connection.
TEST_F(WakeChannelTest, MessagesThatAreNoWakeAreDroppedWithoutEndingTheChannel) {
  const std::string wake = R"({"type":"wake"})";
  const Json messages[] = {
      {{"message", "not json"}},
      {{"message", "[1,2]"}},
      {{"message", R"({"type":"sleep"})"}},
      {{"message", std::string(65536, ' ') + wake}},  // a wake, but over 64 KiB
      {{"message", "x"}, {"repeat", 4 * 1024 * 1024}},
      {{"message", "\u0000\u00ff"}, {"binary", true}},
      {{"message", wake}, {"suffixBytes", {0xff}}},                    // text that is not UTF-8
      {{"message", "x"}, {"repeat", 70000}, {"suffixBytes", {0xc3}}},  // and long, cut mid-character
  };
  CoordinatorClient secure("https://localhost:" + std::to_string(coordinator.httpsPort()), token, false,
                           CoordinatorTestingConfiguration{coordinator.caFile()});
  for (const CoordinatorClient* channel : {&*client, &secure}) {
    SCOPED_TRACE(channel->origin());
    Listener listener;
    listener.start(*channel);
    ASSERT_TRUE(eventually([&] { return listener.reported() == std::vector<bool>{true}; }));
    Json accepted = wakeStatus()["accepted"];
    int expected = 0;
    for (const auto& message : messages) {
      SCOPED_TRACE(message.dump().substr(0, 80));
      EXPECT_EQ(coordinator.control("wake", message)["sent"], 1);
      EXPECT_EQ(coordinator.control("wake")["sent"], 1);
      ++expected;
      ASSERT_TRUE(eventually([&] { return listener.wakes == expected; }));
    }
    // Exactly the limit is still a message; a binary wake is a wake.
    EXPECT_EQ(coordinator.control("wake", {{"message", wake + std::string(65536 - wake.size(), ' ')}})["sent"], 1);
    EXPECT_EQ(coordinator.control("wake", {{"message", wake}, {"binary", true}})["sent"], 1);
    EXPECT_TRUE(eventually([&] { return listener.wakes == expected + 2; }));
    EXPECT_EQ(wakeStatus()["accepted"], accepted) << "one connection throughout";
    EXPECT_EQ(listener.reported(), std::vector<bool>{true});
    listener.active = false;
    listener.thread.join();
    ASSERT_TRUE(eventually([&] { return wakeStatus()["open"] == 0; }));
  }
}

TEST_F(WakeChannelTest, ACoordinatorThatNeverAnswersPingsEndsTheCallUnconnected) {
  coordinator.control("wake/settings", {{"answerPings", false}});
  Listener listener;
  listener.start(*client);
  listener.thread.join();
  EXPECT_FALSE(listener.result);
  EXPECT_EQ(listener.reported(), std::vector<bool>{false});
}

TEST_F(WakeChannelTest, RefusedOrUnreachableChannelsReturnFalseWithoutThrowing) {
  CoordinatorClient stranger(coordinator.httpOrigin(), std::string(40, 'x'), true);
  Listener refused;
  refused.start(stranger);
  refused.thread.join();
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.reported(), std::vector<bool>{false});
  EXPECT_EQ(coordinator.requests("/v1/executor/wake").back()["status"], 401);

  CoordinatorClient tokenless(coordinator.httpOrigin(), std::nullopt, true);
  EXPECT_FALSE(tokenless.listenForWakes([] { return true; }, [] {}, [](bool) {}, quick));

  // https without trusting the coordinator's authority: the handshake fails.
  CoordinatorClient untrusted(coordinator.httpsOrigin(), token, false);
  Listener unverified;
  unverified.start(untrusted);
  unverified.thread.join();
  EXPECT_FALSE(unverified.result);
}

TEST_F(WakeChannelTest, WssVerifiesTheCoordinatorsCertificate) {
  CoordinatorClient secure("https://localhost:" + std::to_string(coordinator.httpsPort()), token, false,
                           CoordinatorTestingConfiguration{coordinator.caFile()});
  Listener listener;
  listener.start(secure);
  ASSERT_TRUE(eventually([&] { return listener.reported() == std::vector<bool>{true}; }));
  coordinator.control("wake");
  ASSERT_TRUE(eventually([&] { return listener.wakes == 1; }));
  EXPECT_EQ(coordinator.requests("/v1/executor/wake").back()["scheme"], "https");
}

TEST_F(WakeChannelTest, AWakeBringsTheNextSyncAndASilentChannelFallsBackToFiveSeconds) {
  timer.setSyncCap(600);  // only a wake ends a sync wait
  Agent agent(*client, *journal, hooks(), timer, {.wakeTiming = quick});
  std::thread loop([&] { agent.run(); });
  auto syncs = [&] { return coordinator.control("executor/counts")["syncs"].get<int>(); };

  // Connected: the loop waits the long interval.
  ASSERT_TRUE(eventually([&] {
    auto delays = timer.syncDelays();
    return !delays.empty() && delays.back() == 30;
  }));
  int before = syncs();
  coordinator.control("wake");
  ASSERT_TRUE(eventually([&] { return syncs() == before + 1; }));

  // The coordinator stops answering pings: the channel is given up, the
  // change wakes the loop, and it falls back to the short interval.
  coordinator.control("wake/settings", {{"answerPings", false}});
  ASSERT_TRUE(eventually([&] {
    auto delays = timer.syncDelays();
    return delays.back() == 5;
  }));

  agent.stop();
  loop.join();
  EXPECT_EQ(healths().back().state, AgentHealthState::stopped);
}

// An overloaded coordinator that answers every synchronisation 503 and keeps
// sending wakes: the wakes must not bring synchronisations back faster than
// the back-off, while a local event and a stop still end the wait.
TEST_F(WakeChannelTest, WakesDoNotCutABackOffShort) {
  timer.setSyncCap(600);  // only a wake ends a sync wait
  coordinator.addFault({{"path", "/v1/executor/sync"}, {"status", 503}, {"times", 0}});
  Agent agent(*client, *journal, hooks(), timer, {.wakeTiming = quick});
  std::thread loop([&] { agent.run(); });
  auto syncs = [&] { return coordinator.requests("/v1/executor/sync").size(); };

  EXPECT_TRUE(eventually([&] { return wakeStatus()["open"] == 1 && !timer.syncDelays().empty(); }));
  size_t before = syncs();
  uint64_t wakes = agent.wakeRequests();
  for (int i = 0; i < 50; ++i) coordinator.control("wake");
  EXPECT_TRUE(eventually([&] { return agent.wakeRequests() >= wakes + 50; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(syncs(), before) << "wake messages ended a back-off";

  agent.requestWake();  // a local event, as a stored result
  EXPECT_TRUE(eventually([&] { return syncs() > before; }));
  agent.stop();
  loop.join();
  EXPECT_EQ(healths().back().state, AgentHealthState::stopped);
}

}  // namespace
}  // namespace corvane
