#include "support/ServiceManagerStandIn.h"

#include <sys/stat.h>

#include <fstream>

#include "support/ReadFile.h"

namespace corvane::test {

namespace fs = std::filesystem;

ServiceManagerStandIn::ServiceManagerStandIn() { fs::create_directories(directory_ / "state"); }

platform::ServiceManager ServiceManagerStandIn::manager(platform::ServiceManager::Limits limits) const {
  return platform::ServiceManager(
      CORVANE_FAKE_SYSTEMCTL,
      {{"FAKE_SYSTEMCTL_STATE", (directory_ / "state").string()}, {"FAKE_SYSTEMCTL_UNITS", unitFolder().string()}},
      limits);
}

std::vector<std::string> ServiceManagerStandIn::calls() const {
  std::vector<std::string> lines;
  std::ifstream file(directory_ / "state/calls");
  // If there is no calls file yet, the result is an empty list.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

void ServiceManagerStandIn::refuse(const std::string& verb) const {
  std::ofstream(directory_ / "state" / ("refuse-" + verb));
}

void ServiceManagerStandIn::unreachable(const std::string& errorText) const {
  std::ofstream(directory_ / "state/unreachable") << errorText;
}

void ServiceManagerStandIn::stall(const std::string& verb, double seconds) const {
  std::ofstream(directory_ / "state" / ("stall-" + verb)) << seconds;
}

// Only the marker in state/active is removed, and state/enabled is left alone, so the unit reads
// as enabled but not active.
void ServiceManagerStandIn::exited(const std::string& unit) const { fs::remove(directory_ / "state/active" / unit); }

bool ServiceManagerStandIn::isEnabled(const std::string& unit) const {
  return fs::exists(directory_ / "state/enabled" / unit);
}

bool ServiceManagerStandIn::isActive(const std::string& unit) const {
  return fs::exists(directory_ / "state/active" / unit);
}

RunResult verifyUnitFile(const fs::path& unit) {
  TemporaryDirectory home;
  fs::create_directories(home / "run");
  // A runtime folder is expected to be reachable by its owner only, hence mode 0700.
  chmod((home / "run").c_str(), 0700);
  RunOptions options;
  // SYSTEMD_LOG_COLOR=0 keeps colour escapes out of the output, so the "nothing printed" check
  // compares plain text.
  options.environment = {{"HOME", home.path().string()},
                         {"XDG_RUNTIME_DIR", (home / "run").string()},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"SYSTEMD_LOG_COLOR", "0"}};
  return runProgram("/usr/bin/systemd-analyze", {"verify", "--user", unit.string()}, options);
}

}  // namespace corvane::test
