#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace corvane::platform {

// How long each call to the login manager may take before loginctl is ended.
struct LingerLimits {
  double query = 10;   // show-user: answered at once by a live login manager
  double change = 30;  // enable-linger: a policy check, and the user manager's start is queued
};

// Lingering of this user, as the login manager (systemd-logind, driven
// through loginctl) keeps it. Without it the login manager stops the user's
// service manager, and every user service with it, when the user's last
// session ends; with it the manager starts at boot and stays. Each call runs
// loginctl once and blocks its caller for at most its time limit, so a login
// manager that stalls cannot hang the caller. Thread-compatible.
class Linger {
 public:
  // What the login manager said of the user's lingering.
  enum class State {
    on,
    off,
    unknown,  // no login manager, no loginctl, or no answer in time
  };

  struct Answer {
    State state = State::unknown;
    // For unknown, loginctl's explanation on one line (empty when it said
    // nothing, could not be started or was ended at the time limit).
    std::string message;
  };

  // The outcome of enable(): whether it worked, and when not, loginctl's
  // explanation on one line (empty when it said nothing), and whether it
  // ran and finished at all.
  struct Result {
    enum class Outcome {
      done,
      refused,     // loginctl finished and failed: the login manager (or its policy) said no
      notStarted,  // there is no loginctl to run
      timedOut,    // loginctl did not finish within the limit
    };
    Outcome outcome = Outcome::refused;
    std::string message;
    explicit operator bool() const { return outcome == Outcome::done; }
  };

  using Limits = LingerLimits;

  // loginctl found through the caller's PATH (its absolute folders only; the
  // PATH the user runs this program with is the user's own choice of tools),
  // else /usr/bin/loginctl, run with a clean environment (PATH and LANG only)
  // for the user this process runs as.
  Linger();

  // loginctl = program run with exactly environment, for user: the seam for
  // a stand-in in tests.
  Linger(std::filesystem::path program, std::map<std::string, std::string> environment, uid_t user, Limits limits = {});

  // Whether the user lingers (show-user Linger). A user the login manager
  // does not know (no session and no lingering) does not linger.
  Answer state() const;

  // Turns lingering on for the user (enable-linger), without asking for a
  // password: a policy that wants one refuses instead of waiting for input.
  Result enable() const;

  // The user as loginctl takes it and as a person would type it: the name
  // in the password database, else the decimal user id.
  std::string userName() const;

 private:
  std::filesystem::path program_;
  std::map<std::string, std::string> environment_;
  uid_t user_;
  Limits limits_;
};

}  // namespace corvane::platform
