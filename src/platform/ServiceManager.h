#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// How long each kind of call to the service manager may take before its
// program is ended.
struct ServiceManagerLimits {
  double query = 15;    // is-enabled, is-active, show: answered at once by a live manager
  double change = 120;  // enable, disable, daemon-reload: these wait for jobs
};

// The user's own service manager (on Linux the systemd user instance, driven
// through `systemctl --user`). Each call runs the control program once and
// says whether it succeeded; the calls that change something also keep what
// the program said on failure, for the message the user sees. Every call
// blocks its caller for at most its time limit (a query's is short, a change
// may wait for a service to stop); callers with an event loop run them on a
// worker thread. Thread-compatible.
class ServiceManager {
 public:
  // Whether the manager could be asked at all. A session without a user
  // manager (a container, WSL, a login without systemd) cannot run the
  // service whatever the user does to the unit; a manager that stalls
  // leaves the unit's state unknown.
  enum class Reach {
    answered,   // the manager answered (yes or no)
    noManager,  // no user manager to talk to, or no systemctl at all
    noAnswer,   // the manager did not answer within the time limit
  };

  // The outcome of a call: whether it worked, and when not, the control
  // program's own explanation (its standard error on one line, bounded;
  // empty when it said nothing or could not be started).
  struct Result {
    bool succeeded = false;
    std::string message;
    Reach reach = Reach::answered;
    explicit operator bool() const { return succeeded; }
  };

  using Limits = ServiceManagerLimits;

  // What the control program's error text says of the manager's reach:
  // noManager for "cannot connect to the bus" and "not booted with
  // systemd", noAnswer for a D-Bus call that timed out, answered otherwise.
  static Reach reachOf(std::string_view errorText);

  // The system's manager: /usr/bin/systemctl, else /bin/systemctl, started by
  // absolute path with a clean environment (PATH, HOME, XDG_RUNTIME_DIR and
  // LANG only), so nothing in the caller's environment can redirect it.
  ServiceManager();

  // A manager that runs program with exactly environment instead: the seam
  // for a stand-in in tests. Production code never takes it.
  ServiceManager(std::filesystem::path program, std::map<std::string, std::string> environment, Limits limits = {});

  // Makes the manager read the unit files again (daemon-reload).
  Result reload() const;
  // Enables unit (started at login from now on) and queues its start without
  // waiting for the service to be ready (enable --now --no-block).
  Result enableNow(std::string_view unit) const;
  // Enables unit and starts it, waiting until the service says it is ready
  // (enable --now). A service that ends before that, or does not get there
  // within the manager's start timeout, is a failure; the manager keeps
  // restarting it all the same while it is enabled.
  Result enableAndStart(std::string_view unit) const;
  // Disables unit and stops it, waiting for the stop (disable --now).
  Result disableNow(std::string_view unit) const;
  // Whether unit is running (is-active).
  bool isActive(std::string_view unit) const;
  // The same, telling a unit that is not running (answered, not succeeded)
  // from a manager that could not be asked. Unlike is-enabled, which
  // systemctl answers from the unit files when no manager runs, this needs
  // the manager itself.
  Result activeState(std::string_view unit) const;
  // Whether unit is enabled (is-enabled).
  bool isEnabled(std::string_view unit) const;
  // The same, telling a disabled unit (answered, not succeeded) from a
  // manager that could not be asked (reach, with its explanation).
  Result enabledState(std::string_view unit) const;
  // Whether the manager holds unit as a service it keeps running: its file
  // is loaded and it is enabled, whether the service runs this instant or
  // waits to be restarted (show LoadState and UnitFileState).
  bool isLoaded(std::string_view unit) const;

 private:
  struct Output {
    Result result;
    std::string standardOutput;
  };
  Output run(const std::vector<std::string>& arguments, double limit) const;

  std::filesystem::path program_;
  std::map<std::string, std::string> environment_;
  Limits limits_;
};

// The folder of the user's own unit files: $XDG_CONFIG_HOME/systemd/user when
// that variable holds an absolute path, otherwise ~/.config/systemd/user.
std::filesystem::path userUnitFolder();

// word as one argument of a unit file's command line: double-quoted, with the
// characters the manager would otherwise interpret escaped ("\\", "\"", the
// specifier "%" as "%%", the variable "$" as "$$", control characters as \xNN).
std::string quotedUnitWord(std::string_view word);

// program as the first word of a command line, the program to run: quoted
// as quotedUnitWord, except that "$" stays as it is, since the manager
// expands variables only in the arguments.
std::string quotedUnitProgram(std::string_view program);

}  // namespace corvane::platform
