#include "app/model/HelperSnapshot.h"

#include <gtest/gtest.h>

#include "app/model/HelperError.h"

namespace corvane::test {
namespace {

using namespace app;
using namespace std::chrono;
using nlohmann::json;

WallTime at(const char* text) { return *parseTimestamp(text); }

TEST(HelperSnapshotTest, RequiredAndOptionalKeys) {
  struct Case {
    json document;
    bool decodes;
  } cases[] = {
      {{{"paired", false}, {"codexAvailable", true}}, true},
      {{{"paired", false}, {"codexAvailable", true}, {"unknown", 1}}, true},
      {{{"codexAvailable", true}}, false},
      {{{"paired", false}}, false},
      {{{"paired", "yes"}, {"codexAvailable", true}}, false},
      {{{"paired", true}, {"codexAvailable", true}, {"signOutPending", 1}}, false},
      {{{"paired", true}, {"codexAvailable", true}, {"health", {{"state", "online"}}}}, false},
      {{{"paired", true}, {"codexAvailable", true}, {"logins", {{{"id", "a"}}}}}, false},
      {{{"paired", true}, {"codexAvailable", true}, {"supportDiagnostics", {{"enabled", true}, {"pendingCount", 1.5}}}},
       false},
      {{{"paired", true}, {"codexAvailable", true}, {"latestCodexError", {{"code", "x"}}}}, false},
  };
  for (const auto& c : cases) {
    if (c.decodes) {
      EXPECT_NO_THROW(HelperSnapshot::decode(c.document.dump())) << c.document;
    } else {
      EXPECT_THROW(HelperSnapshot::decode(c.document.dump()), HelperError) << c.document;
    }
  }
  EXPECT_THROW(HelperSnapshot::decode("[]"), HelperError);
}

TEST(HelperSnapshotTest, DecodesAFullStatus) {
  json document = {
      {"paired", true},
      {"codexAvailable", true},
      {"email", "a@example.com"},
      {"signOutPending", false},
      {"latestCodexError", {{"code", "codex_timeout"}, {"recordedAt", 1700000000.5}}},
      {"supportDiagnostics", {{"enabled", true}, {"pendingCount", 3}, {"reportId", "r1"}}},
      {"logins",
       {{{"id", "l1"}, {"verificationUrl", "https://auth.openai.com/x"}, {"userCode", "AB-12"}, {"expiresAt", "t"}}}},
      {"health",
       {{"state", "online"},
        {"updatedAt", "2026-01-01T00:00:00Z"},
        {"lastHeartbeatAt", "2026-01-01T00:00:00Z"},
        {"updatePreparationID", "p1"},
        {"updateReady", true}}},
  };
  HelperSnapshot snapshot = HelperSnapshot::decode(document.dump());
  EXPECT_EQ(snapshot.email, "a@example.com");
  EXPECT_EQ(snapshot.latestCodexError->code, "codex_timeout");
  EXPECT_EQ(snapshot.supportDiagnostics->pendingCount, 3);
  EXPECT_EQ(snapshot.supportDiagnostics->reportId, "r1");
  ASSERT_EQ(snapshot.logins->size(), 1u);
  EXPECT_EQ((*snapshot.logins)[0].userCode, "AB-12");
  EXPECT_EQ(snapshot.health->updatePreparationID, "p1");
  EXPECT_EQ(snapshot.health->updateReady, true);
  EXPECT_FALSE(snapshot.health->deviceRevoked);
}

// "email": "" says no more than a missing address; it is shown as one.
TEST(HelperSnapshotTest, ABlankEmailIsNoEmail) {
  for (const char* email : {"", " ", "\u3000"}) {
    json document = {{"paired", true}, {"codexAvailable", true}, {"email", email}};
    EXPECT_FALSE(HelperSnapshot::decode(document.dump()).email) << email;
  }
}

TEST(HelperSnapshotTest, Timestamps) {
  EXPECT_EQ(parseTimestamp("2026-03-04T05:06:07Z"), sys_days(2026y / 3 / 4) + 5h + 6min + 7s);
  EXPECT_EQ(parseTimestamp("2026-03-04T05:06:07.250Z"), sys_days(2026y / 3 / 4) + 5h + 6min + 7s + 250ms);
  EXPECT_EQ(parseTimestamp("2026-03-04T07:06:07+02:00"), sys_days(2026y / 3 / 4) + 5h + 6min + 7s);
  for (const char* bad : {"", "2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z", "2026-03-04T05:06:07.Z",
                          "2026-03-04T05:06:07Zjunk", "soon"})
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
}

TEST(HelperSnapshotTest, OnlineNeedsAFreshHeartbeat) {
  WallTime now = at("2026-01-01T12:00:00Z");
  struct Case {
    const char* state;
    std::optional<std::string> heartbeat;
    bool online;
  } cases[] = {
      {"online", "2026-01-01T11:58:30Z", true},    // 90 s ago
      {"online", "2026-01-01T11:58:29Z", false},   // 91 s ago
      {"online", "2026-01-01T12:00:05Z", false},   // 5 s in the future
      {"online", "2026-01-01T12:00:00Z", true},    // now
      {"offline", "2026-01-01T12:00:00Z", false},  // fresh but not online
      {"online", std::nullopt, false},             // never
      {"online", "yesterday", false},              // unparsable
  };
  for (const auto& c : cases) {
    Health health{c.state, c.heartbeat, "2026-01-01T12:00:00Z", {}, {}, {}, {}, {}};
    EXPECT_EQ(health.isOnline(now), c.online) << c.state << " " << c.heartbeat.value_or("-");
  }
}

TEST(HelperSnapshotTest, OnlyOfficialSignInPagesAreOpened) {
  struct Case {
    const char* url;
    bool official;
  } cases[] = {
      {"https://auth.openai.com/codex/device?x=1", true},
      {"https://chatgpt.com/", true},
      {"https://auth.openai.com:443/codex/device", true},
      {"https://auth.openai.com:8443/codex/device", false},
      {"http://auth.openai.com/codex/device", false},
      {"https://user@auth.openai.com/", false},
      {"https://user:secret@chatgpt.com/", false},
      {"https://evil.auth.openai.com/", false},
      {"https://chatgpt.com.evil.test/", false},
      {"https://example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    Login login{"l", c.url, "CODE", "2999-01-01T00:00:00Z"};
    EXPECT_EQ(login.officialURL().has_value(), c.official) << c.url;
  }
}

TEST(HelperSnapshotTest, ASafePageNeedsAnUnexpiredRequest) {
  WallTime now = at("2026-01-01T12:00:00Z");
  Login login{"l", "https://auth.openai.com/codex/device", "CODE", "2026-01-01T12:00:01Z"};
  EXPECT_EQ(login.safeURL(now), "https://auth.openai.com/codex/device");
  for (const char* expiry : {"2026-01-01T12:00:00Z", "2025-01-01T00:00:00Z", "later"}) {
    login.expiresAt = expiry;
    EXPECT_FALSE(login.safeURL(now)) << expiry;
  }
}

}  // namespace
}  // namespace corvane::test
