#pragma once

#include "executor/cli/Commands.h"

namespace corvane {

// install [--render-only] [--enable-linger], uninstall and agent-status: the
// tool's own background service for the data directory (LaunchAgent). After
// an install, a user who does not linger is told on standard error that the
// service stops at logout, or with --enable-linger lingering is turned on.
CommandOutput installCommand(const Options& options);
CommandOutput uninstallCommand(const Options& options);
CommandOutput agentStatusCommand(const Options& options);

}  // namespace corvane
