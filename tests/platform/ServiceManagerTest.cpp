/*
 * Tests ServiceManager: the quoting helpers for unit-file words, the exact command lines each
 * method sends, how a failure becomes one bounded line of the manager's text plus a Reach value
 * (answered, noManager or noAnswer), the separate time limits for queries and changes, and where
 * the user unit folder lies. Most tests build the manager from a ServiceManagerStandIn whose
 * recorded calls and scripted refusals, stalls and unreachability decide the results; others point
 * ServiceManager at a program that does not exist or at a shell script.
 */
#include "platform/ServiceManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/ServiceManagerStandIn.h"

namespace corvane::platform {
namespace {

TEST(ServiceManagerTest, QuotesEveryCharacterTheManagerWouldInterpret) {
  // quotedUnitWord wraps the word in double quotes, doubles '%' and '$', backslash-escapes '"' and
  // '\', and writes control bytes as two lowercase hex digits (newline 0x0a becomes \x0a, DEL
  // becomes \x7f); UTF-8 bytes pass through and the empty word becomes "".
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/corvane-mac", R"("/usr/bin/corvane-mac")"},
      {"/home/a b/Corvane.app", R"("/home/a b/Corvane.app")"},
      {"/tmp/100%", R"("/tmp/100%%")"},
      {"/tmp/$HOME", R"("/tmp/$$HOME")"},
      {R"(/tmp/a"b\c)", R"("/tmp/a\"b\\c")"},
      {"/tmp/line\nbreak\t\x7f", R"("/tmp/line\x0abreak\x09\x7f")"},
      {"/tmp/\xe4\xb8\xad", "\"/tmp/\xe4\xb8\xad\""},
      {"", R"("")"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(quotedUnitWord(word), quoted) << word;
  // quotedUnitProgram leaves '$' as it is but still doubles '%' and escapes the quote.
  EXPECT_EQ(quotedUnitProgram("/tmp/$HOME/100%/a\"b"), R"("/tmp/$HOME/100%%/a\"b")");
}

TEST(ServiceManagerTest, RunsTheUserManagerWithTheVerbsItNeeds) {
  test::ServiceManagerStandIn standIn;
  ServiceManager manager = standIn.manager();
  std::filesystem::create_directories(standIn.unitFolder());
  // The unit file has to exist for enableNow to succeed.
  std::ofstream(standIn.unitFolder() / "x.service") << "[Service]\nExecStart=/bin/true\n";

  EXPECT_TRUE(manager.reload());
  EXPECT_FALSE(manager.isEnabled("x.service"));
  EXPECT_FALSE(manager.isActive("x.service"));
  EXPECT_FALSE(manager.isLoaded("x.service"));
  EXPECT_TRUE(manager.enableNow("x.service"));
  EXPECT_TRUE(manager.isEnabled("x.service"));
  EXPECT_TRUE(manager.isActive("x.service"));
  EXPECT_TRUE(manager.isLoaded("x.service"));
  standIn.exited("x.service");
  // isLoaded asks show for LoadState and UnitFileState, so a unit that has exited but is still
  // enabled counts as loaded.
  EXPECT_TRUE(manager.isLoaded("x.service")) << "waiting to be restarted is still loaded";
  EXPECT_TRUE(manager.disableNow("x.service"));
  EXPECT_FALSE(manager.isActive("x.service"));
  EXPECT_FALSE(manager.isLoaded("x.service"));
  // Unlike enableNow, enableAndStart sends no --no-block, as the last recorded call shows.
  EXPECT_TRUE(manager.enableAndStart("x.service"));
  // Every call carries --user; isEnabled and isActive use --quiet, so the exit status alone is the
  // answer. The isLoaded call on missing.service comes after this check and is not in the list.
  EXPECT_EQ(standIn.calls(), (std::vector<std::string>{
                                 "--user daemon-reload",
                                 "--user is-enabled --quiet x.service",
                                 "--user is-active --quiet x.service",
                                 "--user show --property=LoadState --property=UnitFileState x.service",
                                 "--user enable --now --no-block x.service",
                                 "--user is-enabled --quiet x.service",
                                 "--user is-active --quiet x.service",
                                 "--user show --property=LoadState --property=UnitFileState x.service",
                                 "--user show --property=LoadState --property=UnitFileState x.service",
                                 "--user disable --now x.service",
                                 "--user is-active --quiet x.service",
                                 "--user show --property=LoadState --property=UnitFileState x.service",
                                 "--user enable --now x.service",
                             }));
  EXPECT_FALSE(manager.isLoaded("missing.service"));
}

TEST(ServiceManagerTest, ARefusalCarriesTheManagersOwnWordsOnOneLine) {
  test::ServiceManagerStandIn standIn;
  ServiceManager manager = standIn.manager();
  // A success carries an empty message.
  EXPECT_TRUE(manager.reload().message.empty());

  auto missing = manager.enableNow("missing.service");
  EXPECT_FALSE(missing);
  // The manager's refusal comes back word for word.
  EXPECT_EQ(missing.message, "Failed to enable unit: Unit file missing.service does not exist.");

  standIn.refuse("daemon-reload");
  EXPECT_EQ(manager.reload().message, "Failed to daemon-reload: Access denied");

  // Whatever it prints, the explanation stays one bounded line.
  std::filesystem::path script = standIn.unitFolder().parent_path() / "talkative";
  // The script writes a newline, a tab, a double space, an escape byte and 5000 x's to stderr,
  // then exits 1.
  std::ofstream(script)
      << "#!/bin/sh\nprintf 'first\\n\\tsecond  \\033[1m\\n' >&2\nhead -c 5000 /dev/zero | tr '\\0' x >&2\n"
         "exit 1\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto said = ServiceManager(script, {}).disableNow("x.service");
  EXPECT_FALSE(said);
  // Newlines, tabs and runs of spaces each collapse to one space and the escape byte is dropped,
  // leaving "[1m"; the x's are cut so the message stays within 600 characters.
  EXPECT_EQ(said.message.rfind("first second [1m xxx", 0), 0u) << said.message;
  EXPECT_LE(said.message.size(), 600u);
}

TEST(ServiceManagerTest, AProgramThatCannotStartIsAFailure) {
  // A program that cannot be executed fails every call and reads as noManager.
  ServiceManager manager("/nonexistent/systemctl", {});
  EXPECT_FALSE(manager.reload());
  EXPECT_FALSE(manager.isActive("x.service"));
  // No systemctl at all: a system without systemd.
  EXPECT_EQ(manager.enabledState("x.service").reach, ServiceManager::Reach::noManager);
}

// What systemctl says when there is no user manager to reach (a container,
// WSL, a session started without one) or when the manager hangs, as the
// versions in use print it.
TEST(ServiceManagerTest, TellsAMissingOrStalledManagerFromARefusal) {
  using Reach = ServiceManager::Reach;
  // Every bus-connection failure and the message about not being booted with systemd map to
  // noManager; a timed-out connection maps to noAnswer; any other text, the empty string included,
  // is answered.
  const std::pair<const char*, Reach> cases[] = {
      {"Failed to connect to bus: No medium found", Reach::noManager},
      {"Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined (consider using "
       "--machine=<user>@.host --user to connect to bus of other user)",
       Reach::noManager},
      {"Failed to connect to bus: No such file or directory", Reach::noManager},
      {"Failed to connect to bus: Connection refused", Reach::noManager},
      {"System has not been booted with systemd as init system (PID 1). Can't operate. Failed to connect to bus: "
       "Host is down",
       Reach::noManager},
      {"Failed to connect to user scope bus via local transport: No such file or directory", Reach::noManager},
      {"Failed to get unit file state for x.service: Connection timed out", Reach::noAnswer},
      {"Failed to enable unit: Unit file x.service does not exist.", Reach::answered},
      {"Failed to enable unit: Access denied", Reach::answered},
      {"Job for x.service failed because the control process exited with error code. See \"systemctl --user "
       "status x.service\" and \"journalctl --user -xeu x.service\" for details.",
       Reach::answered},
      {"", Reach::answered},
  };
  for (const auto& [text, reach] : cases) EXPECT_EQ(ServiceManager::reachOf(text), reach) << text;

  // The reach and the manager's own words come back from every call.
  test::ServiceManagerStandIn standIn;
  // The trailing newline is dropped from the returned message.
  standIn.unreachable("Failed to connect to bus: No medium found\n");
  auto enabled = standIn.manager().enabledState("x.service");
  EXPECT_FALSE(enabled);
  EXPECT_EQ(enabled.reach, Reach::noManager);
  EXPECT_EQ(enabled.message, "Failed to connect to bus: No medium found");
  EXPECT_EQ(standIn.manager().enableNow("x.service").reach, Reach::noManager);
}

// A manager that hangs holds a query only for the query's limit, a change
// for the change's; a slow one that answers in time is heard.
TEST(ServiceManagerTest, AStalledManagerIsEndedAfterTheLimit) {
  test::ServiceManagerStandIn standIn;
  std::filesystem::create_directories(standIn.unitFolder());
  std::ofstream(standIn.unitFolder() / "x.service") << "[Service]\nExecStart=/bin/true\n";
  // Limits are in seconds, one for queries such as is-enabled and one for changes such as enable.
  ServiceManager manager = standIn.manager({.query = 0.5, .change = 30});
  standIn.stall("is-enabled", 60);
  auto stalled = manager.enabledState("x.service");
  EXPECT_FALSE(stalled);
  EXPECT_EQ(stalled.reach, ServiceManager::Reach::noAnswer);

  // A one-second stall on enable is over the query limit but under the 30-second change limit, so
  // the answer is still heard.
  standIn.stall("enable", 1);
  auto slow = manager.enableNow("x.service");
  EXPECT_TRUE(slow) << slow.message;
  EXPECT_EQ(slow.reach, ServiceManager::Reach::answered);
}

TEST(ServiceManagerTest, TheUnitFolderFollowsTheConfigurationHome) {
  // The old value is saved and put back so later tests see the environment unchanged.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string restore = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
  EXPECT_EQ(userUnitFolder(), "/tmp/config/systemd/user");
  // A relative value is ignored and the folder falls back to .config/systemd/user under the home.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored, as the manager does
  EXPECT_EQ(userUnitFolder().filename(), "user");
  EXPECT_NE(userUnitFolder().string().find("/.config/systemd/user"), std::string::npos);
  if (saved)
    setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvane::platform
