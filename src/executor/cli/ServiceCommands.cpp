#include "executor/cli/ServiceCommands.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "executor/cli/Executables.h"
#include "executor/service/LaunchAgent.h"
#include "executor/support/CVError.h"

namespace corvane {

namespace {

// A line for the person at the terminal, on standard error beside the JSON
// on standard output. Best effort: the install it follows is done, and a
// notice that cannot be written is no reason to report it failed.
void notify(const std::string& text) {
  std::string line = "Corvane: " + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 1) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

CommandOutput installCommand(const Options& options) {
  // The unit pins the runtime found now, so a later PATH cannot swap it.
  std::filesystem::path codex = std::filesystem::absolute(resolveExecutable(options.codex));
  // The unit runs the tool by the path it was started with, so an upgrade
  // that replaces the file is picked up at the next restart.
  std::filesystem::path tool = std::filesystem::absolute(resolveExecutable(options.program));
  LaunchAgent agent(options.dataDirectory);
  if (options.renderOnly) {
    std::string text = agent.rendered(tool, codex);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  Json status = agent.install(tool, codex);
  if (auto notice = agent.keepRunningAfterLogout(options.enableLinger)) notify(*notice);
  return status;
}

CommandOutput uninstallCommand(const Options& options) { return LaunchAgent(options.dataDirectory).uninstall(); }

CommandOutput agentStatusCommand(const Options& options) { return LaunchAgent(options.dataDirectory).status(); }

}  // namespace corvane
