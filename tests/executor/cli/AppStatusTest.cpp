/*
 * Checks appStatus, which builds a status snapshot from a data directory at a given time out of
 * the pairing record, the health file, pending logins, the sign-out marker and Codex diagnostics.
 * Each test writes files into a temporary directory and compares the snapshot, or one of its keys,
 * with what it expects. Files that are malformed, too large, reached through links or unsafe to
 * show are expected to read as absent instead of causing an error, and a missing directory is
 * never created.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "executor/cli/StatusCommands.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Turns ISO text into a WallTime through the same parser the snapshot uses.
WallTime at(const std::string& text) {
  Json value = text;
  return parseTime(&value);
}

// All snapshots are taken at this fixed time, so a login expiring at 12:10 is still current and
// one at 12:00 is not.
const WallTime now = at("2026-12-11T12:00:00Z");

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The default expiry carries milliseconds, which the snapshot reports cut to whole seconds.
Json login(const std::string& id, const std::string& url = "https://auth.openai.com/codex/device",
           const std::string& expiresAt = "2026-12-11T12:10:00.250Z") {
  return Json{{"id", id}, {"verificationUrl", url}, {"userCode", "ABCD-1234"}, {"expiresAt", expiresAt}};
}

class AppStatusTest : public ::testing::Test {
 protected:
  void pair(const std::string& deviceId = "device-1") {
    writeFile(directory / "coordinator.json",
              Json{{"deviceId", deviceId}, {"url", "https://coordinator.example"}, {"email", "me@example.com"}}.dump());
  }
  void pending(const std::string& name, const Json& payload) {
    writeFile(directory / "pending-logins" / name, payload.dump());
  }
  // The second argument comes back as codexAvailable in the snapshot.
  Json status() const { return appStatus(directory.path(), true, now); }

  test::TemporaryDirectory directory;
};

TEST_F(AppStatusTest, AnEmptyDirectoryReportsEveryKeyAsAbsent) {
  // With nothing on disk every key is still present, holding false, empty, null or an empty list.
  Json snapshot = appStatus(directory / "absent", false, now);
  EXPECT_EQ(snapshot, (Json{{"codexAvailable", false},
                            {"email", ""},
                            {"health", nullptr},
                            {"latestCodexError", nullptr},
                            {"logins", Json::array()},
                            {"paired", false},
                            {"signOutPending", false},
                            {"supportDiagnostics", {{"enabled", true}, {"pendingCount", 0}}},
                            {"tokenStore", nullptr}}));
  EXPECT_FALSE(fs::exists(directory / "absent"));
}

TEST_F(AppStatusTest, SaysWhichStoreHoldsThePairingsToken) {
  struct Case {
    std::string name;
    Json record;
    Json expected;
  };
  const Json paired = {{"deviceId", "device-1"}, {"url", "https://coordinator.example"}};
  const auto with = [&](const Json& store) {
    Json record = paired;
    record["tokenStore"] = store;
    return record;
  };
  // A record without the key counts as keyring, a store of unknown name or of another type gives
  // null, and without a deviceId there is no store and no pairing.
  const Case cases[] = {
      {"a record from before the choice", paired, "keyring"},
      {"keyring", with("keyring"), "keyring"},
      {"file", with("file"), "file"},
      {"a store this build does not know", with("vault"), nullptr},
      {"a store name of another type", with(1), nullptr},
      {"not paired", Json{{"url", "https://coordinator.example"}, {"tokenStore", "file"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(directory / "coordinator.json", c.record.dump());
    Json snapshot = status();
    EXPECT_EQ(snapshot["tokenStore"], c.expected);
    EXPECT_EQ(snapshot["paired"], c.name != "not paired") << "the store does not decide the pairing";
  }
}

TEST_F(AppStatusTest, ReportsAPairedDirectoryWithHealthLoginsAndSignOut) {
  pair();
  // The health file mixes valid members with a malformed error code, a revoked flag given as text
  // and an unknown member, to show how the snapshot normalises them.
  writeFile(directory / "agent-health.json",
            R"({"state": "online", "updatedAt": "2026-12-11T11:59:58Z", "lastHeartbeatAt": "2026-12-11T11:59:50Z",
                "lastErrorCode": "not-a-code", "deviceRevoked": "yes", "extra": 1})");
  pending("a.json", login("login-a"));
  writeFile(directory / "sign-out.json", "{}");

  Json snapshot = status();
  EXPECT_TRUE(snapshot["paired"]);
  EXPECT_EQ(snapshot["email"], "me@example.com");
  EXPECT_TRUE(snapshot["signOutPending"]);
  EXPECT_EQ(snapshot["health"], (Json{{"state", "online"},
                                      {"updatedAt", "2026-12-11T11:59:58Z"},
                                      {"lastHeartbeatAt", "2026-12-11T11:59:50Z"},
                                      {"lastErrorCode", nullptr},
                                      {"deviceRevoked", false},
                                      {"rePairReady", false},
                                      {"updatePreparationID", nullptr},
                                      {"updateReady", false}}))
      << "normalised: unknown members dropped, malformed ones emptied";
  Json expected = login("login-a");
  expected["expiresAt"] = "2026-12-11T12:10:00Z";
  EXPECT_EQ(snapshot["logins"], Json::array({expected}));
}

TEST_F(AppStatusTest, ListsOnlyPendingLoginsThatAreSafeToShow) {
  pair();
  struct Case {
    const char* why;
    Json payload;
  };
  // An expiry equal to now already counts as expired; the address must use https on an accepted
  // host with no user part, and a user code of 101 characters is refused while 100 is accepted.
  const Case refused[] = {
      {"expired", login("old", "https://auth.openai.com/x", "2026-12-11T12:00:00Z")},
      {"http", login("plain", "http://auth.openai.com/x")},
      {"another host", login("other", "https://auth.openai.com.example/x")},
      {"a user in the address", login("user", "https://me@chatgpt.com/x")},
      {"an id that is no identifier", login("bad id")},
      {"a user code too long",
       [] {
         Json payload = login("long");
         payload["userCode"] = std::string(101, 'C');
         return payload;
       }()},
  };
  for (const Case& test : refused) {
    fs::remove_all(directory / "pending-logins");
    pending("x.json", test.payload);
    EXPECT_EQ(status()["logins"], Json::array()) << test.why;
  }
  fs::remove_all(directory / "pending-logins");
  Json longest = login("fine", "https://chatgpt.com/device");
  longest["userCode"] = std::string(100, 'C');
  pending("x.json", longest);
  EXPECT_EQ(status()["logins"].size(), 1u);
}

TEST_F(AppStatusTest, ExaminesAtMostFivePendingLoginsInListingOrder) {
  pair();
  std::vector<std::string> listed;
  for (int i = 0; i < 6; ++i) pending("login-" + std::to_string(i) + ".json", login("login-" + std::to_string(i)));
  // Expected order is taken from the directory listing itself, since the filesystem decides that
  // order; six files are written and only the first five are reported.
  for (const auto& entry : fs::directory_iterator(directory / "pending-logins"))
    listed.push_back(entry.path().stem().string());
  Json logins = status()["logins"];
  ASSERT_EQ(logins.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(logins[i]["id"], listed[i]);
}

TEST_F(AppStatusTest, AnUnusablePairingShowsNoLoginsButStillItsEmail) {
  // A device id with a space makes the pairing unusable: not paired and no logins, yet the email
  // is still shown.
  pair("device 1");
  pending("a.json", login("login-a"));
  Json snapshot = status();
  EXPECT_FALSE(snapshot["paired"]);
  EXPECT_EQ(snapshot["logins"], Json::array());
  EXPECT_EQ(snapshot["email"], "me@example.com");
}

TEST_F(AppStatusTest, OversizedLinkedOrMalformedFilesCountAsAbsent) {
  pair();
  // The padding pushes the file over 16384 bytes, so the whole health file is ignored.
  writeFile(directory / "agent-health.json",
            R"({"state": "online", "updatedAt": "2026-12-11T11:59:58Z", "pad": ")" + std::string(16384, 'x') + "\"}");
  EXPECT_EQ(status()["health"], nullptr) << "over 16384 bytes";
  // The state is matched exactly, so "Online" is unknown.
  writeFile(directory / "agent-health.json", R"({"state": "Online", "updatedAt": "2026-12-11T11:59:58Z"})");
  EXPECT_EQ(status()["health"], nullptr) << "an unknown state";
  writeFile(directory / "agent-health.json", "[1]");
  EXPECT_EQ(status()["health"], nullptr) << "not an object";

  test::TemporaryDirectory elsewhere;
  writeFile(elsewhere / "login.json", login("login-a").dump());
  fs::create_directories(directory / "pending-logins");
  fs::create_symlink(elsewhere / "login.json", directory / "pending-logins/a.json");
  EXPECT_EQ(status()["logins"], Json::array()) << "a linked login file";
  fs::remove_all(directory / "pending-logins");
  fs::create_directory_symlink(elsewhere.path(), directory / "pending-logins");
  EXPECT_EQ(status()["logins"], Json::array()) << "a linked folder";

  fs::remove(directory / "coordinator.json");
  // A pairing record that is a link counts as absent, even though its target is valid JSON.
  fs::create_symlink(elsewhere / "login.json", directory / "coordinator.json");
  EXPECT_FALSE(status()["paired"]);
}

TEST_F(AppStatusTest, ADirectoryReachedThroughALinkIsNotRead) {
  pair();
  test::TemporaryDirectory links;
  fs::create_directory_symlink(directory.path(), links / "data");
  // Only three keys come back when the directory is reached through a link, and the Codex
  // availability is still the argument given.
  EXPECT_EQ(appStatus(links / "data", true, now),
            (Json{{"codexAvailable", true}, {"health", nullptr}, {"paired", false}}));
}

TEST_F(AppStatusTest, ReportsTheLatestCodexFailure) {
  // The reported entry is the one with the later recordedAt, which is also the last one listed.
  writeFile(directory / "codex-diagnostics.json",
            R"({"schemaVersion": 1, "entries": [{"recordedAt": 1796990300, "code": "codex_account_read_timeout"},
                                                 {"recordedAt": 1796990390, "code": "codex_login_start_failed"}]})");
  EXPECT_EQ(status()["latestCodexError"], (Json{{"code", "codex_login_start_failed"}, {"recordedAt", 1796990390}}));
}

}  // namespace
}  // namespace corvane
