/*
 * Tests LoginItem, which copies a unit template from inside an app bundle into the user's unit
 * folder with its ExecStart program rewritten to the bundle's own executable, and drives a
 * ServiceManager to enable, disable and query that unit. Each fixture test writes the template
 * under a temporary bundle and builds fresh LoginItem values through item(), so any state lives
 * only in the files and in standIn, which records every manager call and which units are enabled
 * or active. Cases cover registering twice, a moved bundle, a leftover symlink, the ExecStart
 * rewrite, a missing template, refusals, and a manager that cannot be reached or stalls.
 */
#include "platform/LoginItem.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ReadFile.h"
#include "support/ServiceManagerStandIn.h"
#include "support/TemporaryDirectory.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class LoginItemTest : public ::testing::Test {
 protected:
  // The template names /bin/true, so every test can check that registration swaps the program for
  // the bundle's executable while keeping the service-agent argument.
  void SetUp() override {
    fs::create_directories(unitTemplate.parent_path());
    std::ofstream(unitTemplate) << "[Service]\nExecStart=/bin/true service-agent\n";
  }

  // A new LoginItem on each call shows that status and registration depend on the files and the
  // manager, not on anything one object remembers.
  LoginItem item() const { return LoginItem(unitTemplate, standIn.manager(), standIn.unitFolder()); }

  test::TemporaryDirectory bundle;
  // The template path is derived from the bundle and the identifier; the first test pins it to
  // Contents/Library/systemd/user inside the bundle, named after the identifier with
  // ".executor.service" appended.
  fs::path unitTemplate = LoginItem::unitTemplate(bundle / "Corvane.app", "com.corvane.macos.staging");
  test::ServiceManagerStandIn standIn;
  const std::string unit = "com.corvane.macos.staging.executor.service";
};

TEST_F(LoginItemTest, RegisterWritesTheUnitForWhereTheBundleIsAndUnregisterRemovesIt) {
  EXPECT_EQ(unitTemplate, bundle / "Corvane.app/Contents/Library/systemd/user" / unit);
  EXPECT_EQ(item().unitName(), unit);
  EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);

  ASSERT_TRUE(item().registerService());
  EXPECT_EQ(item().status(), LoginItemStatus::enabled);
  fs::path registered = standIn.unitFolder() / unit;
  EXPECT_FALSE(fs::is_symlink(registered));
  // The registered unit is a regular file holding a copy of the template, with the program written
  // in double quotes.
  EXPECT_EQ(
      test::readFile(registered),
      "[Service]\nExecStart=\"" + (bundle / "Corvane.app/Contents/MacOS/corvane-mac").string() + "\" service-agent\n");
  // Exactly owner read and write (0600); any group or other bit fails this check.
  EXPECT_EQ(fs::status(registered).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(standIn.isActive(unit));
  const size_t calls = standIn.calls().size();
  EXPECT_TRUE(item().registerService()) << "registering twice is not an error";
  // A second registration adds exactly one manager call, so it does not disable or stop the
  // service first.
  EXPECT_EQ(standIn.calls().size(), calls + 1) << "nor does it stop the running service";

  ASSERT_TRUE(item().unregisterService());
  EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(fs::exists(registered));
  EXPECT_FALSE(standIn.isActive(unit));
}

TEST_F(LoginItemTest, ABundleThatMovedReplacesTheServiceOfItsOldPlace) {
  ASSERT_TRUE(item().registerService());
  fs::rename(bundle / "Corvane.app", bundle / "Moved.app");
  LoginItem moved(LoginItem::unitTemplate(bundle / "Moved.app", "com.corvane.macos.staging"), standIn.manager(),
                  standIn.unitFolder());
  ASSERT_TRUE(moved.registerService());
  EXPECT_NE(test::readFile(standIn.unitFolder() / unit)
                .find("\"" + (bundle / "Moved.app").string() + "/Contents/MacOS/corvane-mac\" service-agent"),
            std::string::npos);
  auto calls = standIn.calls();
  ASSERT_GE(calls.size(), 3u);
  // After the bundle moves, the last three calls must be disable --now, daemon-reload, then enable
  // --now --no-block, so the executor from the old place stops before the new one starts.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"--user disable --now " + unit, "--user daemon-reload",
                                      "--user enable --now --no-block " + unit}))
      << "the old executor is stopped before the new one starts";
  EXPECT_TRUE(standIn.isActive(unit));
}

TEST_F(LoginItemTest, ALinkLeftByAnEarlierRegistrationIsReplaced) {
  fs::create_directories(standIn.unitFolder());
  // The link points into an Old.app that does not exist, so it dangles; registration must leave a
  // regular file in its place.
  fs::create_symlink(bundle / "Old.app/Contents/Library/systemd/user" / unit, standIn.unitFolder() / unit);
  ASSERT_TRUE(item().registerService());
  EXPECT_FALSE(fs::is_symlink(standIn.unitFolder() / unit));
  EXPECT_TRUE(standIn.isEnabled(unit));
}

TEST(LoginItemProgramTest, OnlyTheProgramOfTheCommandLineIsReplaced) {
  const fs::path program = "/opt/a b/Corvane.app/Contents/MacOS/corvane-mac";
  const std::string quoted = "\"/opt/a b/Corvane.app/Contents/MacOS/corvane-mac\"";
  // Cases: a quoted program containing an escaped quote is replaced as one word and the lines
  // after it survive; text without a trailing newline is handled; "ExecStart=" inside another
  // key's value is untouched; text with no ExecStart line comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"[Service]\nExecStart=\"/build/C\\\"x.app/corvane-mac\" service-agent\nRestart=always\n",
       "[Service]\nExecStart=" + quoted + " service-agent\nRestart=always\n"},
      {"ExecStart=/bin/true service-agent", "ExecStart=" + quoted + " service-agent"},
      {"Description=ExecStart=x\nExecStart=/bin/true\n", "Description=ExecStart=x\nExecStart=" + quoted + "\n"},
      {"[Service]\nType=notify\n", "[Service]\nType=notify\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(LoginItem::withProgram(text, program), expected) << text;
  // A '%' in the program is doubled, as quotedUnitWord does.
  EXPECT_EQ(LoginItem::withProgram("ExecStart=/x\n", "/tmp/100%"), "ExecStart=\"/tmp/100%%\"\n");
}

TEST_F(LoginItemTest, UnregisteringWhatWasNeverRegisteredAsksTheManagerNothingElse) {
  EXPECT_TRUE(item().unregisterService());
  // Nothing was registered, so no call may contain "disable".
  for (const auto& call : standIn.calls()) EXPECT_EQ(call.find("disable"), std::string::npos) << call;
}

TEST_F(LoginItemTest, ABundleWithoutTheUnitIsNotFoundAndCannotRegister) {
  fs::remove(unitTemplate);
  EXPECT_EQ(item().status(), LoginItemStatus::notFound);
  EXPECT_FALSE(item().registerService());
  // Without a template nothing is registered and the manager is never called.
  EXPECT_TRUE(standIn.calls().empty());
}

TEST_F(LoginItemTest, RefusalsAreFailuresInTheManagersWords) {
  standIn.refuse("enable");
  auto refused = item().registerService();
  EXPECT_FALSE(refused);
  // The message is the manager's own text, and a failed enable leaves the unit not registered.
  EXPECT_EQ(refused.message, "Failed to enable: Access denied");
  EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);

  test::ServiceManagerStandIn other;
  // A second standIn, so the refusal of "enable" set on the first does not apply here.
  LoginItem registered(unitTemplate, other.manager(), other.unitFolder());
  ASSERT_TRUE(registered.registerService());
  other.refuse("disable");
  EXPECT_EQ(registered.unregisterService().message, "Failed to disable: Access denied");
  // A refused disable leaves the unit enabled.
  EXPECT_EQ(registered.status(), LoginItemStatus::enabled);
}

// Without a user manager the status says so, with the manager's words,
// rather than passing for a service that is merely not enabled.
TEST_F(LoginItemTest, AManagerThatCannotBeAskedLeavesTheStatusUnavailable) {
  standIn.unreachable("Failed to connect to bus: No medium found");
  LoginItemCheck check = item().check();
  EXPECT_EQ(check.status, LoginItemStatus::unavailable);
  EXPECT_EQ(check.problem.reach, ServiceManager::Reach::noManager);
  EXPECT_EQ(check.problem.message, "Failed to connect to bus: No medium found");
  auto registered = item().registerService();
  EXPECT_FALSE(registered);
  EXPECT_EQ(registered.reach, ServiceManager::Reach::noManager);

  test::ServiceManagerStandIn stalled;
  stalled.stall("is-enabled", 60);
  // Queries are limited to half a second while is-enabled stalls for 60, so check() reports
  // noAnswer and status() reduces it to unavailable.
  LoginItem slow(unitTemplate, stalled.manager({.query = 0.5}), stalled.unitFolder());
  EXPECT_EQ(slow.check().problem.reach, ServiceManager::Reach::noAnswer);
  EXPECT_EQ(slow.status(), LoginItemStatus::unavailable);
}

}  // namespace
}  // namespace corvane::platform
