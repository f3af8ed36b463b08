#pragma once

#include "executor/service/LaunchAgent.h"
#include "platform/ServiceManager.h"

namespace corvane {

// What a person needs to know of a directory's background service: whether
// its unit is there and what the user's service manager does with it.
enum class ServiceState {
  notInstalled,  // no unit file for the directory (the manager is not asked)
  running,       // running (whether or not it is enabled)
  notRunning,    // enabled, but not running this instant (starting, or waiting to be restarted)
  disabled,      // the unit file is there, but the manager does not start it
  noManager,     // no user service manager to ask
  noAnswer,      // the manager did not answer within its query limit
};

// The state of agent's unit as manager sees it. Asks the manager at most
// twice, each call bounded by the manager's query limit, and stops at the
// first call that does not reach it; never fails.
ServiceState serviceState(const LaunchAgent& agent, const platform::ServiceManager& manager);

}  // namespace corvane
