/*
 * Checks Linger, which reads and enables a user's linger setting by running loginctl with the
 * user's numeric id. Each test arranges a LoginManagerStandIn, gets a Linger from it, and checks
 * both the answer and the exact arguments it recorded. state() yields on, off or unknown with
 * loginctl's message. enable() yields a Result whose outcome tells a refusal, a timeout and a
 * loginctl that never started apart.
 */
#include "platform/Linger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/LoginManagerStandIn.h"
#include "support/TemporaryDirectory.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// loginctl's own words where it cannot reach a login manager (systemd 252 in
// a container not booted with systemd).
constexpr const char* noLoginManager =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down\n";

TEST(LingerTest, WhatTheLoginManagerSaysOfTheUser) {
  struct Case {
    const char* name;
    void (*arrange)(const test::LoginManagerStandIn&);
    Linger::State state;
    std::string message;
  };
  const Case cases[] = {
      {"lingering", [](const auto& s) { s.setLingering(true); }, Linger::State::on, ""},
      {"logged in, not lingering", [](const auto&) {}, Linger::State::off, ""},
      {"neither logged in nor lingering", [](const auto& s) { s.userAbsent(); }, Linger::State::off, ""},
      {"no login manager", [](const auto& s) { s.unreachable(noLoginManager); }, Linger::State::unknown,
       "System has not been booted with systemd as init system (PID 1). Can't operate. Failed to connect to bus: "
       "Host is down"},
  };
  for (const auto& c : cases) {
    test::LoginManagerStandIn standIn;
    c.arrange(standIn);
    Linger::Answer answer = standIn.linger(4242).state();
    EXPECT_EQ(answer.state, c.state) << c.name;
    EXPECT_EQ(answer.message, c.message) << c.name;
    // Every case records exactly one call, so state() neither retries nor runs a second command.
    EXPECT_EQ(standIn.calls(), std::vector<std::string>{"--no-pager show-user 4242 --property=Linger --value"})
        << c.name;
  }
}

TEST(LingerTest, ALoginManagerThatStallsIsNoAnswer) {
  test::LoginManagerStandIn standIn;
  standIn.stall("show-user", 30);
  standIn.stall("enable-linger", 30);
  // Both limits are half a second against a 30-second stall, so the query gives unknown and enable
  // ends as timedOut instead of waiting.
  Linger linger = standIn.linger(4242, {.query = 0.5, .change = 0.5});
  EXPECT_EQ(linger.state().state, Linger::State::unknown);
  Linger::Result enabled = linger.enable();
  EXPECT_FALSE(enabled);
  EXPECT_EQ(enabled.outcome, Linger::Result::Outcome::timedOut);
}

TEST(LingerTest, EnablesForTheUserByIdWithoutAskingForAPassword) {
  test::LoginManagerStandIn standIn;
  Linger linger = standIn.linger(4242);
  Linger::Result enabled = linger.enable();
  EXPECT_TRUE(enabled) << enabled.message;
  EXPECT_TRUE(standIn.isLingering());
  EXPECT_EQ(linger.state().state, Linger::State::on);
  // Only the first recorded call is checked, the enable; the state() query above ran after it.
  EXPECT_EQ(standIn.calls().front(), "--no-ask-password enable-linger 4242");
}

TEST(LingerTest, ARefusalCarriesTheLoginManagersWords) {
  test::LoginManagerStandIn standIn;
  standIn.refuseEnable("Access denied");
  Linger::Result refused = standIn.linger().enable();
  EXPECT_EQ(refused.outcome, Linger::Result::Outcome::refused);
  EXPECT_EQ(refused.message, "Could not enable linger: Access denied");
  EXPECT_FALSE(standIn.isLingering());

  standIn.unreachable(noLoginManager);
  // With an unreachable login manager, loginctl still runs, so enable reports refused; the missing
  // program below is notStarted instead.
  EXPECT_EQ(standIn.linger().enable().outcome, Linger::Result::Outcome::refused);

  Linger missing("/nonexistent/loginctl", {}, 4242);
  EXPECT_EQ(missing.enable().outcome, Linger::Result::Outcome::notStarted);
  EXPECT_EQ(missing.state().state, Linger::State::unknown);
}

TEST(LingerTest, TheUserNameIsOneToType) {
  EXPECT_EQ(Linger("/usr/bin/loginctl", {}, 0).userName(), "root");
  // No entry in the password database: the id, which loginctl takes too.
  EXPECT_EQ(Linger("/usr/bin/loginctl", {}, 3999999).userName(), "3999999");
}

// The default finds loginctl on the caller's PATH, skipping folders that are
// not absolute: those would name whatever the current folder holds.
TEST(LingerTest, FindsLoginctlOnlyInAbsoluteFoldersOfThePath) {
  test::LoginManagerStandIn standIn;
  test::TemporaryDirectory current;
  fs::create_directories(current / "bin");
  fs::path trap = current / "bin/loginctl";
  std::ofstream(trap) << "#!/bin/sh\ntouch \"$0.ran\"\necho yes\n";
  fs::permissions(trap, fs::perms::owner_all);

  const char* saved = std::getenv("PATH");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  fs::path cwd = fs::current_path();
  fs::current_path(current.path());
  // Both "bin" and the empty entry between the two colons resolve against the current folder,
  // where the trap waits, ahead of the LoginManagerStandIn folder.
  setenv("PATH", ("bin::" + standIn.folder().string() + ":/usr/bin:/bin").c_str(), 1);
  Linger linger;
  // PATH is restored right after construction, so this test passes only if Linger resolves
  // loginctl when it is built.
  if (previous)
    setenv("PATH", previous->c_str(), 1);
  else
    unsetenv("PATH");
  // The query runs while the current folder still holds the trap, so a relative lookup would run
  // it and leave loginctl.ran behind.
  Linger::Answer answer = linger.state();
  fs::current_path(cwd);

  EXPECT_EQ(answer.state, Linger::State::off);
  EXPECT_EQ(standIn.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(current / "bin/loginctl.ran"));
}

}  // namespace
}  // namespace corvane::platform
