/*
 * Checks the plain-text status report built from a data directory. The report has one labelled
 * line each for pairing, executor health, background service, token store, runtime, waiting
 * sign-ins and the latest runtime error, with indented detail lines under some of them. The
 * fixture writes the files the app-status snapshot reads into a temporary directory. It then
 * builds a StatusSummary from that snapshot with a fixed now and a chosen service state, and
 * compares either the whole text or single sections. Times print in local time, so the fixture
 * pins the time zone for every test and restores the caller's zone afterwards. The last test feeds
 * control bytes through files and checks that none of them reach the output.
 */
#include "executor/cli/StatusSummary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

#include "executor/cli/StatusCommands.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The text is wrapped in a JSON value because parseTime reads its time from JSON.
WallTime at(const std::string& text) {
  Json value = text;
  return parseTime(&value);
}

// Fixed reference time; every age and countdown in the expected text is measured from it.
const WallTime now = at("2026-12-11T12:00:00Z");

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Builds a health record updated 2 s before now. A heartbeat is added only when given, and more
// adds keys or overrides existing ones.
Json health(const std::string& state, std::optional<std::string> heartbeat, Json more = Json::object()) {
  Json record = {{"state", state}, {"updatedAt", "2026-12-11T11:59:58Z"}};
  if (heartbeat) record["lastHeartbeatAt"] = *heartbeat;
  record.update(more);
  return record;
}

// Times read in a fixed zone, UTC+8 with no daylight saving, whatever the
// machine's; the test's own zone comes back afterwards.
class StatusSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TZ, if any, is saved first so that TearDown can put back exactly that value, or
    // leave TZ unset.
    if (const char* zone = std::getenv("TZ")) savedZone = zone;
    setenv("TZ", "CST-8", 1);
    // tzset makes the C library read TZ again; without it, local times could keep using the old
    // zone.
    tzset();
  }
  void TearDown() override {
    if (savedZone)
      setenv("TZ", savedZone->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  void pair(const std::string& email = "me@example.com") const {
    writeFile(directory / "coordinator.json",
              Json{{"deviceId", "device-1"}, {"url", "https://coordinator.example"}, {"email", email}}.dump());
  }

  // appStatus reads the directory at the fixed now, so each call sees the files as they are at
  // that moment. The service state is chosen per test, and nullopt means it was not looked up.
  StatusSummary summary(std::optional<ServiceState> service = ServiceState::notInstalled) const {
    StatusSummary summary;
    summary.directory = directory.path();
    summary.snapshot = appStatus(directory.path(), true, now);
    summary.service = service;
    summary.serviceUnit = "com.corvane.executor.0123456789ab.service";
    summary.now = now;
    return summary;
  }

  // The lines of the summary that start with prefix, each with the indented
  // lines under it.
  static std::string section(const std::string& text, const std::string& prefix) {
    // Worked example: for "A\nExecutor: x\n  y\nB\n" and prefix "Executor: ", the prefix's line is
    // taken. The next line starts with two spaces and is taken too, and B ends the walk. An absent
    // prefix gives an empty string.
    std::string found;
    size_t start = text.find(prefix);
    while (start != std::string::npos) {
      size_t end = text.find('\n', start);
      found += text.substr(start, end + 1 - start);
      start = text.compare(end + 1, 2, "  ") == 0 ? end + 1 : std::string::npos;
    }
    return found;
  }

  std::optional<std::string> savedZone;
  test::TemporaryDirectory directory;
};

TEST_F(StatusSummaryTest, AnUnpairedDirectorySaysSoOnEveryLine) {
  std::string expected = "Data directory: " + directory.path().string() +
                         "\n"
                         "Pairing: not paired\n"
                         "Executor: no health record yet\n"
                         "Background service: not installed\n"
                         "Codex runtime: found\n"
                         "ChatGPT sign-ins waiting: none\n"
                         "Latest Codex error: none\n";
  EXPECT_EQ(summary().text(), expected);
}

TEST_F(StatusSummaryTest, APairedDirectoryWithHealthASignInAndACodexError) {
  pair();
  // The heartbeat is 12 s before now; shown in UTC+8, its hour reads eight ahead of the stored UTC
  // time.
  writeFile(directory / "agent-health.json", health("online", "2026-12-11T11:59:48Z").dump());
  // The sign-in expires 9.5 min after now and prints as 9 min, so the countdown rounds down.
  writeFile(directory / "pending-logins/a.json", Json{{"id", "login-a"},
                                                      {"verificationUrl", "https://auth.openai.com/codex/device"},
                                                      {"userCode", "ABCD-1234"},
                                                      {"expiresAt", "2026-12-11T12:09:30Z"}}
                                                     .dump());
  // The stored code comes out as an operation and a readable sentence on an indented line under
  // the error's time.
  writeFile(
      directory / "codex-diagnostics.json",
      R"({"schemaVersion": 1, "entries": [{"recordedAt": 1796990300, "code": "codex_quota_read_rate_limited"}]})");

  std::string expected =
      "Data directory: " + directory.path().string() +
      "\n"
      "Pairing: paired as me@example.com\n"
      "Executor: online, last heartbeat 2026-12-11 19:59:48 CST (12 s ago)\n"
      "Background service: installed and running (com.corvane.executor.0123456789ab.service)\n"
      "Device token: in the keyring\n"  // app-status names the store of every pairing
      "Codex runtime: found\n"
      "ChatGPT sign-ins waiting: 1\n"
      "  Open https://auth.openai.com/codex/device and enter the code ABCD-1234 before 2026-12-11 20:09:30 CST (in "
      "9 min)\n"
      "Latest Codex error: 2026-12-11 19:58:20 CST (1 min ago)\n"
      "  Reading quota: OpenAI is receiving too many requests. Wait a few minutes before retrying.\n";
  EXPECT_EQ(summary(ServiceState::running).text(), expected);
}

TEST_F(StatusSummaryTest, TheExecutorLineReadsTheHealthRecordAsTheTrayAppDoes) {
  pair();
  struct Case {
    Json record;
    std::string lines;
  };
  // Worked boundary: a heartbeat 90 s old still counts as online, but one 91 s old does not. Ages
  // round down, so about 51 h shows as 2 d and 90 min shows as 1 h. A heartbeat 5 s ahead prints
  // as "in 5 s".
  const Case cases[] = {
      {health("online", "2026-12-11T11:58:30Z"),
       "Executor: online, last heartbeat 2026-12-11 19:58:30 CST (1 min ago)\n"},
      {health("online", "2026-12-11T11:58:29Z"),
       "Executor: not confirmed online, last heartbeat 2026-12-11 19:58:29 CST (1 min ago)\n"},
      {health("online", "2026-12-09T09:00:00Z"),
       "Executor: not confirmed online, last heartbeat 2026-12-09 17:00:00 CST (2 d ago)\n"},
      {health("online", std::nullopt), "Executor: not confirmed online, no heartbeat yet\n"},
      {health("offline", "2026-12-11T10:30:00Z", {{"lastErrorCode", "coordinator_unavailable"}}),
       "Executor: offline, cannot reach the coordinator, last heartbeat 2026-12-11 18:30:00 CST (1 h ago)\n"},
      {health("offline", std::nullopt, {{"lastErrorCode", "startup_failed"}}),
       "Executor: could not start, no heartbeat yet\n"},
      {health("stopped", std::nullopt), "Executor: stopped, no heartbeat yet\n"},
      {health("storage_error", std::nullopt), "Executor: local storage error, no heartbeat yet\n"},
      {health("revoked", std::nullopt, {{"deviceRevoked", true}, {"rePairReady", true}}),
       "Executor: this device was disabled, no heartbeat yet\n"
       "  Cleanup is done: run prepare-repair, then pair again.\n"},
      {health("offline", std::nullopt, {{"deviceRevoked", true}}),
       "Executor: offline, cannot reach the coordinator, no heartbeat yet\n"
       "  This device was disabled.\n"},
      {health("online", "2026-12-11T12:00:05Z", {{"updatePreparationID", "update-1"}, {"updateReady", true}}),
       "Executor: online, last heartbeat 2026-12-11 20:00:05 CST (in 5 s)\n"
       "  Ready for the update: the executor is idle.\n"},
      {health("Online", "2026-12-11T11:59:58Z"), "Executor: no health record yet\n"},
  };
  // The state word is matched exactly, so a capitalised Online reads as no health record at all.
  // deviceRevoked adds an indented line under an offline state, while the revoked state gets its
  // own wording.
  for (const Case& c : cases) {
    writeFile(directory / "agent-health.json", c.record.dump());
    EXPECT_EQ(section(summary().text(), "Executor: "), c.lines) << c.record.dump();
  }
}

TEST_F(StatusSummaryTest, TheServiceLineNamesTheUnitOnceItIsInstalled) {
  // Every installed state names the unit in brackets; notInstalled does not.
  const std::pair<ServiceState, std::string> cases[] = {
      {ServiceState::notInstalled, "not installed"},
      {ServiceState::running, "installed and running (com.corvane.executor.0123456789ab.service)"},
      {ServiceState::notRunning,
       "installed and enabled, not running right now (com.corvane.executor.0123456789ab.service)"},
      {ServiceState::disabled, "installed but not enabled (com.corvane.executor.0123456789ab.service)"},
      {ServiceState::noManager,
       "no user service manager (systemd --user) answers in this session "
       "(com.corvane.executor.0123456789ab.service)"},
      {ServiceState::noAnswer,
       "the user service manager did not answer in time (com.corvane.executor.0123456789ab.service)"},
  };
  for (const auto& [state, words] : cases)
    EXPECT_EQ(section(summary(state).text(), "Background service: "), "Background service: " + words + "\n");
  EXPECT_EQ(section(summary(std::nullopt).text(), "Background service: "), "") << "not looked for";
}

TEST_F(StatusSummaryTest, TheTokenStoreLineFollowsThePairingsStore) {
  StatusSummary status = summary();
  EXPECT_EQ(section(status.text(), "Device token: "), "") << "a pairing that names no store";
  status.tokenFile = "/home/me/.config/corvane/tokens/device-token-0123";
  // A pairing with no store prints no token line. Keyring and file each print one, and any other
  // value, including null, prints nothing.
  const std::pair<Json, std::string> cases[] = {
      {"keyring", "Device token: in the keyring\n"},
      {"file", "Device token: in a private file, /home/me/.config/corvane/tokens/device-token-0123\n"},
      {"vault", ""},
      {nullptr, ""},
  };
  for (const auto& [store, line] : cases) {
    status.snapshot["tokenStore"] = store;
    EXPECT_EQ(section(status.text(), "Device token: "), line) << store;
  }
  // Without a token file path, the file case still prints, just without the path.
  status.tokenFile.clear();
  status.snapshot["tokenStore"] = "file";
  EXPECT_EQ(section(status.text(), "Device token: "), "Device token: in a private file\n");
}

TEST_F(StatusSummaryTest, FileContentCannotReachTheTerminalRaw) {
  // An e-mail of escape sequences (a window title, a screen clear, a
  // right-to-left override) padded to nearly the file limit, and a sign-in
  // code with a bell and a line break: everything app-status lets through.
  pair("\x1b]0;owned\x07\x1b[2J\xE2\x80\xAE" + std::string(16000, 'm'));
  writeFile(directory / "pending-logins/a.json", Json{{"id", "login-a"},
                                                      {"verificationUrl", "https://chatgpt.com/device"},
                                                      {"userCode", "AB\x07\nCD\x1b[1A"},
                                                      {"expiresAt", "2026-12-11T12:09:30Z"}}
                                                     .dump());
  std::string text = summary().text();
  // Every byte below 0x20 other than the newline must be gone from the output.
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos);
  // Each escape or bell byte, and the three-byte override character, turns into the same
  // three-byte replacement sequence, while the printable text between them stays.
  EXPECT_NE(text.find("Pairing: paired as \xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD[2J\xEF\xBF\xBDmmm"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("enter the code AB\xEF\xBF\xBD\xEF\xBF\xBD"
                      "CD\xEF\xBF\xBD[1A before"),
            std::string::npos)
      << text;
  // At 254 characters, each taking up to three bytes once replaced, the worst case is 762 bytes
  // plus the line's prefix, still below 900.
  EXPECT_LT(section(text, "Pairing: ").size(), 300u * 3) << "the e-mail is cut to 254 characters";
}

}  // namespace
}  // namespace corvane
