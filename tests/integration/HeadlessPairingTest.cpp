// The built corvane-mac on a computer without a desktop session: no session
// bus at all (no DBUS_SESSION_BUS_ADDRESS, nothing in XDG_RUNTIME_DIR), so no
// keyring can answer, and the device token lives in a private file under the
// home. Driven against the development coordinator on loopback.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/state/TokenVault.h"
#include "executor/support/Json.h"
#include "support/Files.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class HeadlessPairingTest : public ::testing::Test {
 protected:
  test::DevCoordinator server;
  test::TemporaryDirectory home;
  test::TemporaryDirectory runtime;  // an XDG_RUNTIME_DIR without a bus socket
  fs::path data = fs::canonical(home.path()) / "Executor";
  fs::path tokenFile = home / ".config/corvane/tokens" / ("device-token-" + TokenVault(data).account());

  // The session bus of every run: none, unless a test sets one.
  std::optional<std::string> bus;

  test::RunResult tool(const std::string& command, const std::string& input = "",
                       const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments = {"--url",      server.httpOrigin(), "--development-loopback",
                                          "--data-dir", data.string(),       command};
    arguments.insert(arguments.begin(), extra.begin(), extra.end());
    test::RunOptions options;
    options.input = input;
    options.environment = {{"HOME", home.path().string()},
                           {"XDG_RUNTIME_DIR", runtime.path().string()},
                           {"DBUS_SESSION_BUS_ADDRESS", bus},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}};
    return test::runProgram(CORVANE_TOOL_PATH, arguments, options);
  }

  static Json output(const test::RunResult& result) {
    auto json = parseJSON(result.out);
    EXPECT_TRUE(json) << result.out << result.err;
    return json.value_or(Json());
  }

  Json record() const { return parseJSON(test::readFile(data / "coordinator.json")).value_or(Json()); }

  // Paired on the file: the record says so, and the token is in the file
  // alone, private, and nowhere in the data directory.
  void expectPairedOnTheFile(const Json& pairing) const {
    EXPECT_EQ(record()["deviceId"], pairing["deviceId"]);
    EXPECT_EQ(record()["tokenStore"], "file");
    EXPECT_EQ(test::readFile(tokenFile), pairing["token"].get<std::string>());
    EXPECT_EQ(test::modeOf(tokenFile), 0600u);
    EXPECT_EQ(test::modeOf(tokenFile.parent_path()), 0700u);
    EXPECT_EQ(test::modeOf(tokenFile.parent_path().parent_path()), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(test::readFile(entry.path()).find(pairing["token"].get<std::string>()), std::string::npos)
          << entry.path();
    }
  }

  Json pairByCode() {
    Json pairing = server.createPairingCode();
    auto result = tool("pair", pairing["code"].get<std::string>() + "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    return pairing;
  }
};

TEST_F(HeadlessPairingTest, PairKeepsTheTokenInAPrivateFileAndSaysSoInOneLine) {
  Json pairing = server.createPairingCode();
  auto result = tool("pair", pairing["code"].get<std::string>() + "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Paired successfully. Run agent or explicitly run install to start the background service.\n");
  EXPECT_EQ(result.err, "No keyring answers on this computer: the device token will be kept in a private file, " +
                            tokenFile.string() + "\nEnter the pairing code from the iPhone app: \n");
  expectPairedOnTheFile(pairing);

  Json doctor = output(tool("doctor"));
  EXPECT_EQ(doctor["keychainConfigured"], true) << "the token reads back from the file";
  EXPECT_EQ(doctor["tokenStore"], "file");
  Json status = output(tool("app-status"));
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["tokenStore"], "file");
  auto summary = tool("status");
  EXPECT_NE(summary.out.find("Device token: in a private file, " + tokenFile.string()), std::string::npos)
      << summary.out;
}

// A user session without a desktop has a bus (systemd --user starts one)
// but nothing on it keeps secrets: no keyring answers there either.
TEST_F(HeadlessPairingTest, ASessionBusWithoutASecretServiceIsNoKeyringEither) {
  test::TestKeyring serviceless{test::TestKeyring::WithoutService{}};
  bus = serviceless.busAddress();
  Json pairing = server.createPairingCode();
  auto result = tool("pair", pairing["code"].get<std::string>() + "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.starts_with("No keyring answers on this computer")) << result.err;
  expectPairedOnTheFile(pairing);
}

// The tray app reads pair-poll's and pair-confirm's output as JSON: without a
// keyring they fall back to the file without a word.
TEST_F(HeadlessPairingTest, PairPollAndPairConfirmFallBackSilently) {
  Json request = output(tool("pair-start"));
  std::string session = server.createSession();
  auto confirmed =
      tool("pair-confirm", Json{{"token", session}, {"id", request["id"]}, {"code", request["code"]}}.dump());
  EXPECT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(output(confirmed)["status"], "approved");
  EXPECT_EQ(confirmed.err, "\n") << "the empty prompt's line only";

  auto paired = tool("pair-poll", request["pollToken"].get<std::string>() + "\n");
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, prettyJSON({{"status", "paired"}}));
  EXPECT_EQ(paired.err, "Pairing request: \n");
  EXPECT_EQ(record()["tokenStore"], "file");
  EXPECT_TRUE(isDeviceToken(test::readFile(tokenFile)));
  EXPECT_EQ(output(tool("doctor"))["keychainConfigured"], true);
}

TEST_F(HeadlessPairingTest, AskingForTheKeyringWithoutOneRefusesBeforeTheCodeIsSpent) {
  Json pairing = server.createPairingCode();
  std::string code = pairing["code"];
  auto refused = tool("pair", code + "\n", {"--token-store", "keyring"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Corvane: Local secure storage is unavailable\n") << "refused before the prompt";
  EXPECT_TRUE(server.requests("/v1/executor/pair").empty());
  EXPECT_FALSE(fs::exists(data / "coordinator.json"));
  EXPECT_FALSE(fs::exists(home / ".config/corvane"));

  // The code was not spent.
  auto result = tool("pair", code + "\n", {"--token-store", "file"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "Enter the pairing code from the iPhone app: \n") << "asked for: no notice";
  expectPairedOnTheFile(pairing);
}

// The file cannot be made: the code is not spent either.
TEST_F(HeadlessPairingTest, AFileStoreThatCannotBeWrittenRefusesBeforeTheCodeIsSpent) {
  test::TemporaryDirectory elsewhere;
  fs::create_directories(home / ".config");
  fs::create_directory_symlink(elsewhere.path(), home / ".config/corvane");
  Json pairing = server.createPairingCode();
  auto refused = tool("pair", pairing["code"].get<std::string>() + "\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.ends_with("Corvane: Local secure storage is unavailable\n")) << refused.err;
  EXPECT_TRUE(server.requests("/v1/executor/pair").empty());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(fs::exists(data / "coordinator.json"));
}

// Signing out ends in prepare-repair once the coordinator has disabled the
// device: the token file goes with the pairing, and the token the
// coordinator saw on the way was the file's.
TEST_F(HeadlessPairingTest, SignOutAndPrepareRepairRemoveTheTokenFile) {
  Json pairing = pairByCode();
  EXPECT_EQ(output(tool("sign-out")), (Json{{"signOutPending", true}}));

  server.control("executor/sync", {{"revoked", true}, {"cleanupPending", false}});
  auto repaired = tool("prepare-repair");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(output(repaired), (Json{{"readyToPair", true}}));
  auto heartbeats = server.requests("/v1/executor/heartbeat");
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0]["headers"]["authorization"], "Bearer " + pairing["token"].get<std::string>());

  EXPECT_FALSE(fs::exists(fs::symlink_status(tokenFile)));
  EXPECT_FALSE(fs::exists(data / "coordinator.json"));
  EXPECT_FALSE(fs::exists(data / "sign-out.json"));
  Json status = output(tool("app-status"));
  EXPECT_EQ(status["paired"], false);
  EXPECT_EQ(status["tokenStore"], nullptr);

  // The directory pairs again, on the file again.
  expectPairedOnTheFile(pairByCode());
}

// A token file that is not the pairing's any more is the pairing's failure,
// not another token.
TEST_F(HeadlessPairingTest, AReplacedTokenFileIsNotFollowed) {
  Json pairing = pairByCode();
  test::TemporaryDirectory elsewhere;
  test::writeFile(elsewhere / "token", std::string(40, 'x'));
  fs::remove(tokenFile);
  fs::create_symlink(elsewhere / "token", tokenFile);

  EXPECT_EQ(output(tool("doctor"))["keychainConfigured"], false);
  auto repair = tool("prepare-repair");
  EXPECT_EQ(repair.status, 2);
  EXPECT_EQ(repair.err, "Corvane: Local secure storage is unavailable\n");
  EXPECT_TRUE(server.requests("/v1/executor/heartbeat").empty());
  EXPECT_EQ(test::readFile(elsewhere / "token"), std::string(40, 'x'));

  fs::remove(tokenFile);
  auto missing = tool("prepare-repair");
  EXPECT_EQ(missing.err, "Corvane: Pairing credentials are missing from the device token file\n");
}

}  // namespace
}  // namespace corvane
