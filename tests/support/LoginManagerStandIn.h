#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Linger.h"
#include "support/TemporaryDirectory.h"

namespace corvane::test {

// The stand-in login manager (the fake-loginctl program, started as
// bin/loginctl) with its state in a fresh temporary directory. The user
// starts without lingering and with a session, as after a login.
class LoginManagerStandIn {
 public:
  LoginManagerStandIn();

  // A Linger that drives the stand-in for the user id user.
  platform::Linger linger(uid_t user = 4242, platform::Linger::Limits limits = {}) const;
  // The folder holding the stand-in as "loginctl": put it first on the PATH
  // of a tool that looks loginctl up there.
  std::filesystem::path folder() const { return directory_ / "bin"; }
  // Every call so far, its arguments after the program name, one per entry.
  std::vector<std::string> calls() const;

  void setLingering(bool on) const;
  bool isLingering() const;
  // The user has no session either: without lingering, the login manager
  // holds nothing for them.
  void userAbsent() const;
  // enable-linger is refused, with reason as the login manager's words.
  void refuseEnable(const std::string& reason) const;
  // Every call fails with errorText, as loginctl does without a login manager.
  void unreachable(const std::string& errorText) const;
  // verb waits seconds before it answers, as against a login manager that hangs.
  void stall(const std::string& verb, double seconds) const;

 private:
  TemporaryDirectory directory_;
};

}  // namespace corvane::test
