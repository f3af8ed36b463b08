#include "support/LoginManagerStandIn.h"

#include <fstream>

namespace corvane::test {

namespace fs = std::filesystem;

LoginManagerStandIn::LoginManagerStandIn() {
  fs::create_directories(directory_ / "state");
  // Made before the link below, because creating the link needs its parent folder to exist.
  fs::create_directories(folder());
  fs::create_symlink(CORVANE_FAKE_LOGINCTL, folder() / "loginctl");
}

platform::Linger LoginManagerStandIn::linger(uid_t user, platform::Linger::Limits limits) const {
  // The Linger gets only a fixed PATH and LANG, not the test process's environment.
  return platform::Linger(folder() / "loginctl", {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, user, limits);
}

std::vector<std::string> LoginManagerStandIn::calls() const {
  std::vector<std::string> lines;
  std::ifstream file(directory_ / "state/calls");
  // If there is no calls file yet, the stream stays failed and the result is an empty list, not an
  // error.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

void LoginManagerStandIn::setLingering(bool on) const {
  // Lingering is simply the presence of state/linger; the temporary stream creates it empty.
  if (on)
    std::ofstream(directory_ / "state/linger");
  else
    fs::remove(directory_ / "state/linger");
}

bool LoginManagerStandIn::isLingering() const { return fs::exists(directory_ / "state/linger"); }

void LoginManagerStandIn::userAbsent() const { std::ofstream(directory_ / "state/user-absent"); }

void LoginManagerStandIn::refuseEnable(const std::string& reason) const {
  std::ofstream(directory_ / "state/refuse-enable-linger") << reason;
}

void LoginManagerStandIn::unreachable(const std::string& errorText) const {
  std::ofstream(directory_ / "state/unreachable") << errorText;
}

void LoginManagerStandIn::stall(const std::string& verb, double seconds) const {
  std::ofstream(directory_ / "state" / ("stall-" + verb)) << seconds;
}

}  // namespace corvane::test
