// doctor, prepare-repair and status through the built corvane-mac.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "executor/state/PairingRecord.h"
#include "executor/state/TokenVault.h"
#include "executor/support/Json.h"
#include "executor/support/Parsing.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Runs the built tool with a temporary HOME to check three commands: the JSON flags doctor prints,
// prepare-repair's refusal without a pairing, and the plain-text report from status.
// StatusCommandsTest runs each command on a data directory under the temporary home, with a codex
// path that defaults to /bin/true and so counts as found. StatusTextTest adds an empty runtime
// folder, a fixed time zone and a chosen LANGUAGE, plus helpers that pair the directory and write
// the state files status reads. Tests build up state one step at a time (pairing record, then
// token, then store kind) and rerun the tool after each step, so the order of steps inside a test
// matters.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

class StatusCommandsTest : public ::testing::Test {
 protected:
  test::RunResult tool(std::vector<std::string> arguments, const std::string& codex = "/bin/true") const {
    arguments.insert(arguments.begin(), {"--data-dir", directory.string(), "--codex", codex});
    test::RunOptions options;
    options.environment = {{"HOME", home.path().string()}};
    return test::runProgram(CORVANE_TOOL_PATH, arguments, options);
  }

  test::TemporaryDirectory home;
  fs::path directory = home / "Executor";
};

TEST_F(StatusCommandsTest, DoctorReportsEachPartOnItsOwn) {
  // flags builds the exact pretty-printed text doctor must print, so key order and formatting
  // count; a null store means doctor names no token store.
  auto flags = [](bool codex, bool keychain, bool pairing, const Json& store) {
    return prettyJSON(Json{{"codexAvailable", codex},
                           {"keychainConfigured", keychain},
                           {"pairingConfigured", pairing},
                           {"tokenStore", store}});
  };
  auto unpaired = tool({"doctor"}, "/nonexistent/codex");
  EXPECT_EQ(unpaired.status, 0) << unpaired.err;
  // A codex path that does not exist makes codexAvailable false; with no pairing record, the other
  // flags are false and tokenStore is null.
  EXPECT_EQ(unpaired.out, flags(false, false, false, nullptr));

  PairingRecord{.url = "https://coordinator.example", .deviceId = "device-1", .email = ""}.write(directory);
  auto noToken = tool({"doctor"});
  EXPECT_EQ(noToken.status, 0) << noToken.err;
  // A record written without a tokenStore is reported as "keyring"; no token has been set yet, so
  // keychainConfigured stays false.
  EXPECT_EQ(noToken.out, flags(true, false, true, "keyring")) << "a pairing whose keyring item is gone";

  // The vault is opened on the resolved path of the data directory, and a 40-character token is
  // stored in the keyring.
  TokenVault(fs::canonical(directory)).set(std::string(40, 't'));
  EXPECT_EQ(tool({"doctor"}).out, flags(true, true, true, "keyring"));

  // keychainConfigured keeps its name and follows the store the record names.
  PairingRecord{
      .url = "https://coordinator.example", .deviceId = "device-1", .email = "", .tokenStore = TokenStoreKind::file}
      .write(directory);
  // Once the record names the file store, the keyring token set above no longer counts, and
  // keychainConfigured drops back to false.
  EXPECT_EQ(tool({"doctor"}).out, flags(true, false, true, "file")) << "the keyring's token is not the file's";
  // The file store also takes the home path; once a token is set there, keychainConfigured is true
  // again.
  TokenVault(fs::canonical(directory), TokenStoreKind::file, home.path()).set(std::string(40, 'f'));
  EXPECT_EQ(tool({"doctor"}).out, flags(true, true, true, "file"));
  // The keyring token is removed, so the last case starts with no token in the keyring.
  TokenVault(fs::canonical(directory)).remove();

  // The hand-written record names a store that TokenStoreKind does not parse; pairing is still
  // reported, but tokenStore is null and keychainConfigured is false.
  std::ofstream(directory / "coordinator.json")
      << R"({"url":"https://coordinator.example","deviceId":"device-1","tokenStore":"vault"})";
  EXPECT_EQ(tool({"doctor"}).out, flags(true, false, true, nullptr)) << "a store this build does not know";
}

TEST_F(StatusCommandsTest, PrepareRepairNeedsAPairing) {
  auto result = tool({"prepare-repair"});
  // Without a pairing record, prepare-repair exits with status 2 and writes its message to stderr.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Corvane: Pair with the iPhone app first\n");
}

// status as a person on a computer without the tray app runs it: no user
// service manager (the runtime folder is empty), a fixed time zone, and the
// language the environment asks for.
class StatusTextTest : public StatusCommandsTest {
 protected:
  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  test::RunResult status(const fs::path& dataDirectory, const std::string& language = "") const {
    test::RunOptions options;
    // TZ CST-8 fixes the zone, so every printed local time ends in " CST" and withoutTimes can
    // match it. LC_ALL, LC_MESSAGES and LANG are cleared so only LANGUAGE picks the language; the
    // default empty LANGUAGE gives the English text.
    options.environment = {{"HOME", home.path().string()},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"XDG_RUNTIME_DIR", runtime.string()},
                           {"TZ", "CST-8"},
                           {"LANGUAGE", language},
                           {"LC_ALL", std::nullopt},
                           {"LC_MESSAGES", std::nullopt},
                           {"LANG", std::nullopt}};
    return test::runProgram(CORVANE_TOOL_PATH, {"--data-dir", dataDirectory.string(), "--codex", "/bin/true", "status"},
                            options);
  }

  void pair(const std::string& email) const {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    PairingRecord{.url = "https://coordinator.example", .deviceId = "device-1", .email = email}.write(directory);
  }

  static void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Every local time in text as <time>: the files below are dated relative
  // to the real clock.
  static std::string withoutTimes(const std::string& text) {
    // Only the absolute part, such as "YYYY-MM-DD HH:MM:SS CST", is replaced; the relative wording
    // in brackets after it stays and is still checked.
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d CST)"), "<time>");
  }

  fs::path runtime = home / "run";
};

TEST_F(StatusTextTest, AnUnpairedDirectoryIsDescribedAndNotCreated) {
  auto result = status(directory);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Data directory: " + directory.string() +
                            "\n"
                            "Pairing: not paired\n"
                            "Executor: no health record yet\n"
                            "Background service: not installed\n"
                            "Codex runtime: found\n"
                            "ChatGPT sign-ins waiting: none\n"
                            "Latest Codex error: none\n");
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(StatusTextTest, APairedDirectoryReadsInChinese) {
  using namespace std::chrono;
  // Every time is set relative to now. The login expires 150 min ahead and is shown as 2 hours
  // ahead; the error was 210 min ago and is shown as 3 hours ago. Both counts are whole hours
  // rounded down.
  const WallTime now = time_point_cast<microseconds>(system_clock::now());
  pair("me@example.com");
  writeFile(
      directory / "agent-health.json",
      Json{{"state", "online"}, {"updatedAt", formatTime(now)}, {"lastHeartbeatAt", formatTime(now - 2h)}}.dump());
  writeFile(directory / "pending-logins/a.json", Json{{"id", "login-a"},
                                                      {"verificationUrl", "https://auth.openai.com/codex/device"},
                                                      {"userCode", "ABCD-1234"},
                                                      {"expiresAt", formatTime(now + 150min)}}
                                                     .dump());
  // The diagnostics file stores recordedAt as seconds since the epoch in a double, unlike the
  // formatted strings used in the other files.
  double errorAt = duration<double>((now - 210min).time_since_epoch()).count();
  writeFile(
      directory / "codex-diagnostics.json",
      Json{{"schemaVersion", 1}, {"entries", {{{"recordedAt", errorAt}, {"code", "codex_quota_read_rate_limited"}}}}}
          .dump());

  auto result = status(directory, "zh_CN.UTF-8");
  ASSERT_EQ(result.status, 0) << result.err;
  // The health state says online, but the executor line must still say it is not confirmed online,
  // with the heartbeat shown as two hours old.
  EXPECT_EQ(withoutTimes(result.out),
            "数据目录：" + directory.string() +
                "\n"
                "配对：已配对，账户为 me@example.com\n"
                "执行器：未确认在线，上次心跳 <time>（2 小时前）\n"
                "后台服务：未安装\n"
                "设备令牌：保存在密钥环中\n"
                "Codex 运行时：已找到\n"
                "待完成的 ChatGPT 登录：1\n"
                "  请打开 https://auth.openai.com/codex/device 并输入授权码 ABCD-1234，截止时间 "
                "<time>（2 小时后）\n"
                "最近一次 Codex 错误：<time>（3 小时前）\n"
                "  读取额度：OpenAI 收到的请求过多。请等待几分钟后重试。\n");
}

TEST_F(StatusTextTest, HostileFilesNeverReachTheTerminalRaw) {
  // The e-mail holds bytes below 0x20 and a 10000-character run. The health file carries a
  // 20000-character padding field, and the diagnostics file is 100000 open brackets.
  pair("\x1b]0;owned\x07\x1b[2J\xC2\x9B" + std::string(10000, 'm'));
  writeFile(directory / "agent-health.json",
            R"({"state": "online", "updatedAt": "2026-12-11T11:59:58Z", "pad": ")" + std::string(20000, 'x') + "\"}");
  writeFile(directory / "codex-diagnostics.json", std::string(100000, '['));
  auto result = status(directory);
  ASSERT_EQ(result.status, 0) << result.err;
  // Every output byte other than a newline must be at least 0x20.
  for (char c : result.out) ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  // Each control byte in the e-mail becomes the same three-byte sequence, while the printable
  // characters around it are kept in order.
  EXPECT_NE(result.out.find("Pairing: paired as \xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD[2J"), std::string::npos)
      << result.out;
  // The health file is well-formed JSON, but its size alone makes status treat it as missing.
  EXPECT_NE(result.out.find("Executor: no health record yet\n"), std::string::npos) << "an oversized record";
  EXPECT_NE(result.out.find("Latest Codex error: none\n"), std::string::npos) << "a malformed history";
  // The e-mail is over 10000 characters, yet the whole report must stay under 2000 bytes.
  EXPECT_LT(result.out.size(), 2000u) << "the e-mail is cut";
}

TEST_F(StatusTextTest, ADirectoryReachedThroughALinkIsNotRead) {
  pair("me@example.com");
  fs::create_directory_symlink(directory, home / "linked");
  // Through a symlink, status still exits 0, but it prints only the directory line and a notice.
  auto result = status(home / "linked");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Data directory: " + (home / "linked").string() +
                            "\n"
                            "The data directory is a symbolic link, so nothing in it was read.\n");
}

// On a computer with no user manager running, systemctl still answers
// is-enabled from the unit files; the service line must not take that for a
// service waiting to be restarted.
TEST_F(StatusTextTest, AnInstalledServiceWithoutAManagerIsSaidSo) {
  // An empty e-mail makes the pairing line read just "paired", with no account.
  pair("");
  test::RunOptions options;
  options.environment = {
      {"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.string()}};
  // agent-status is run first to learn the label, because the hand-made unit file must carry the
  // name that status checks.
  auto agentStatus = test::runProgram(CORVANE_TOOL_PATH, {"--data-dir", directory.string(), "agent-status"}, options);
  auto parsed = parseJSON(agentStatus.out);
  ASSERT_TRUE(parsed && (*parsed)["label"].is_string()) << agentStatus.out << agentStatus.err;
  const std::string unit = std::string((*parsed)["label"]) + ".service";
  fs::path units = home / ".config/systemd/user";
  // A unit file plus a link in default.target.wants is the layout that makes systemctl answer
  // is-enabled as enabled, even though no manager is running.
  writeFile(units / unit, "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n");
  fs::create_directories(units / "default.target.wants");
  fs::create_symlink(units / unit, units / "default.target.wants" / unit);

  auto result = status(directory);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Pairing: paired\n"), std::string::npos) << result.out;
  // The service line must say that no user manager answers and name the unit, rather than
  // reporting an enabled service.
  EXPECT_NE(result.out.find("Background service: no user service manager (systemd --user) answers in this session (" +
                            unit + ")\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace corvane
