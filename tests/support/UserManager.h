#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane::test {

// A private systemd user manager for the tests: `systemd --user` with its own
// HOME and runtime folder under a temporary directory, in a cgroup of its own
// made for it (delegated: the manager owns everything below it), in a mount
// namespace of its own where /run/systemd/system says the machine runs
// systemd. Its bus is the one its dbus.socket unit opens in the runtime
// folder, with a throwaway keyring on it in place of the distribution's
// socket-activated one. No user is created, nothing is written outside the
// temporary directory and the cgroups, and the destructor ends the manager,
// then every process left in its cgroups by id, and removes the cgroups.
//
// It needs root (for the cgroups and the mount namespace), systemd and a
// cgroup2 hierarchy it can write to; unavailable() says what is missing.
class UserManager {
 public:
  // Why no manager can be started on this machine; nothing when one can.
  static std::optional<std::string> unavailable();

  // How the manager comes up. After a login it inherits the session's
  // environment, the session bus's address with it, and passes that on to
  // its services. A lingering user's manager is started at boot by the login
  // manager, outside any session: its services get no bus address, only
  // XDG_RUNTIME_DIR (where the bus socket is, when the manager opens one).
  enum class Start { afterLogin, lingering };

  // Starts the manager and the keyring and waits until both answer. Throws
  // std::runtime_error when they do not.
  explicit UserManager(Start start = Start::afterLogin);
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime() const { return runtime_; }
  std::filesystem::path unitFolder() const { return home_ / ".config/systemd/user"; }
  std::string busAddress() const { return "unix:path=" + (runtime_ / "bus").string(); }
  // What a program of the user's session sees: HOME, XDG_RUNTIME_DIR, the
  // bus, and no configuration home of the caller's.
  std::map<std::string, std::optional<std::string>> environment() const;

  // A ServiceManager that drives this manager with the real systemctl.
  platform::ServiceManager manager() const;
  // systemctl --user arguments...
  RunResult systemctl(const std::vector<std::string>& arguments) const;
  // One property of unit, as `systemctl --user show --property=name --value`.
  std::string property(const std::string& unit, const std::string& name) const;

  // The manager's own log (its standard error).
  std::string log() const;

 private:
  void stop();

  TemporaryDirectory directory_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::vector<std::filesystem::path> cgroups_;
  pid_t manager_ = -1;
  std::unique_ptr<TestKeyring> keyring_;
};

}  // namespace corvane::test
