// install, uninstall and agent-status through the built corvane-mac, on a
// machine where no user service manager runs (as on a build machine): the
// real systemctl is asked and says no.

#include <gtest/gtest.h>

#include <fstream>

#include "executor/state/PairingRecord.h"
#include "executor/state/TokenVault.h"
#include "executor/support/Json.h"
#include "support/RunResult.h"
#include "support/ServiceManagerStandIn.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Runs the built tool as a child process with a temporary HOME and an empty runtime folder, so
// install, uninstall and agent-status meet a user service manager that is not running. The
// fixture's tool helper puts the data directory and a codex path before every command. The label
// helper pulls the service name out of agent-status JSON, and the tests reuse it to name unit
// files and to tell directories apart. A keyring environment is registered once for the whole test
// binary, so TokenVault writes in the tests go to a test keyring.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

class ServiceCommandsTest : public ::testing::Test {
 protected:
  // The runtime folder must exist with owner-only permissions before each run, because tool points
  // XDG_RUNTIME_DIR at it; it stays empty.
  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  test::RunResult tool(const fs::path& dataDirectory, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--data-dir", dataDirectory.string(), "--codex", "/bin/true"});
    test::RunOptions options;
    // XDG_CONFIG_HOME is cleared so the unit folder comes from HOME, which is where unitFolder and
    // the checks on home/.config look.
    options.environment = {
        {"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.string()}};
    return test::runProgram(CORVANE_TOOL_PATH, arguments, options);
  }

  fs::path unitFolder() const { return home / ".config/systemd/user"; }

  static std::string label(const test::RunResult& run) {
    auto status = parseJSON(run.out);
    // Anything that is not a JSON object with a string label gives an empty string rather than an
    // exception, so a failed agent-status shows up as a mismatch.
    return status && status->is_object() && (*status)["label"].is_string() ? std::string((*status)["label"]) : "";
  }

  test::TemporaryDirectory home;
  fs::path runtime = home / "run";
  fs::path directory = home / "Executor";
};

TEST_F(ServiceCommandsTest, RenderOnlyPrintsAUnitTheManagerAcceptsAndWritesNothing) {
  auto rendered = tool(directory, {"install", "--render-only"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  // rfind from position 0 can only match at the start, so this checks that the output begins with
  // the [Unit] header.
  EXPECT_EQ(rendered.out.rfind("[Unit]\n", 0), 0u);
  // The output must end in a line ending with t and then a single newline, with no blank line
  // after it.
  EXPECT_EQ(rendered.out.substr(rendered.out.size() - 2), "t\n") << "one newline after the unit's last line";
  EXPECT_NE(rendered.out.find("\"--codex\" \"/bin/true\""), std::string::npos) << rendered.out;
  EXPECT_FALSE(fs::exists(home / ".config")) << "nothing is written, and no pairing is needed";

  auto status = tool(directory, {"agent-status"});
  // The rendered text is saved under the service label plus .service, the same name the other
  // tests give an installed unit.
  fs::path file = home / (label(status) + ".service");
  std::ofstream(file) << rendered.out;
  auto verified = test::verifyUnitFile(file);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
}

TEST_F(ServiceCommandsTest, StatusAndUninstallWithNothingInstalled) {
  auto status = tool(directory, {"agent-status"});
  ASSERT_EQ(status.status, 0) << status.err;
  const std::string name = label(status);
  EXPECT_EQ(status.out, prettyJSON(Json{{"installed", false}, {"label", name}, {"loaded", false}}));

  auto uninstalled = tool(directory, {"uninstall"});
  ASSERT_EQ(uninstalled.status, 0) << uninstalled.err;
  EXPECT_EQ(uninstalled.out, status.out);

  // One directory reached through a link is one service.
  fs::create_directory_symlink(home.path(), home / "linked");
  // The same directory reached through a symlink must give the same label, and a different
  // directory must give a different one.
  EXPECT_EQ(label(tool(home / "linked/Executor", {"agent-status"})), name);
  EXPECT_NE(label(tool(home / "other", {"agent-status"})), name);
}

TEST_F(ServiceCommandsTest, AManagerThatIsNotThereRetainsNothing) {
  fs::create_directories(directory);
  PairingRecord{.url = "https://coordinator.example", .deviceId = "device-1", .email = ""}.write(directory);
  // With a pairing record and a stored token, install gets as far as the manager; it must then
  // exit 2 and leave the unit folder missing or empty.
  TokenVault(fs::canonical(directory)).set(std::string(40, 't'));

  auto installed = tool(directory, {"install"});
  EXPECT_EQ(installed.status, 2);
  EXPECT_EQ(installed.err, "Corvane: The background task could not start; it was not kept\n");
  EXPECT_TRUE(!fs::exists(unitFolder()) || fs::is_empty(unitFolder()));
}

// The unit the tray app links to start the executor, as the build lays it
// out in the bundle.
TEST_F(ServiceCommandsTest, TheBundlesServiceUnitRunsServiceAgentAndPassesTheManagersCheck) {
  // The grandparent of the tool's path is taken as the bundle contents, and the unit is looked for
  // under Library/systemd/user, named from the bundle identifier.
  fs::path contents = fs::path(CORVANE_TOOL_PATH).parent_path().parent_path();
  fs::path unit = contents / "Library/systemd/user" / (std::string(CORVANE_BUNDLE_IDENTIFIER) + ".executor.service");
  std::ifstream file(unit);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ExecStart=\"" + std::string(CORVANE_TOOL_PATH) + "\" service-agent\n"), std::string::npos)
      << text;
  auto verified = test::verifyUnitFile(unit);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
}

}  // namespace
}  // namespace corvane
