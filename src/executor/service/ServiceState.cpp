#include "executor/service/ServiceState.h"

#include <sys/stat.h>

namespace corvane {

ServiceState serviceState(const LaunchAgent& agent, const platform::ServiceManager& manager) {
  // As LaunchAgent::status: a unit file the user linked in counts as there.
  struct stat info;
  if (stat(agent.unitFile().c_str(), &info) != 0) return ServiceState::notInstalled;
  // is-active first: systemctl answers is-enabled from the unit files even
  // when no manager runs, which would make a session without one look like
  // a service waiting to be restarted.
  auto active = manager.activeState(agent.unitName());
  if (active.reach == platform::ServiceManager::Reach::noManager) return ServiceState::noManager;
  if (active.reach == platform::ServiceManager::Reach::noAnswer) return ServiceState::noAnswer;
  if (active) return ServiceState::running;
  return manager.isEnabled(agent.unitName()) ? ServiceState::notRunning : ServiceState::disabled;
}

}  // namespace corvane
