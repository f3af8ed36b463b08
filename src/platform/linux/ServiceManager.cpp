#include "platform/ServiceManager.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/CapturedRun.h"
#include "platform/SystemInfo.h"

namespace corvane::platform {

namespace {

// systemctl waits for its own jobs with the manager's timeouts; this bound
// only keeps a wedged manager from holding the caller for ever.
constexpr double runLimitSeconds = 120;
// The longest explanation of a failure kept for the user.
constexpr std::size_t messageLimit = 600;

std::filesystem::path systemctlProgram() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "/usr/bin/systemctl";
}

// The user manager is found through XDG_RUNTIME_DIR; a tool started with a
// bare environment (by the tray app, say) still reaches it at the
// conventional place.
std::string runtimeDirectory() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') return value;
  return "/run/user/" + std::to_string(getuid());
}

// What systemctl wrote to standard error, as one line of bounded length:
// line breaks and other control characters become spaces, runs of blanks
// one space.
std::string oneLine(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool blank = c < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(c);
    }
    if (out.size() >= messageLimit) break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

ServiceManager::ServiceManager()
    : ServiceManager(systemctlProgram(), {{"PATH", "/usr/bin:/bin"},
                                          {"HOME", homeDirectory().string()},
                                          {"XDG_RUNTIME_DIR", runtimeDirectory()},
                                          {"LANG", "C.UTF-8"}}) {}

ServiceManager::ServiceManager(std::filesystem::path program, std::map<std::string, std::string> environment)
    : program_(std::move(program)), environment_(std::move(environment)) {}

ServiceManager::Result ServiceManager::reload() const { return run({"daemon-reload"}).result; }

ServiceManager::Result ServiceManager::enableNow(std::string_view unit) const {
  return run({"enable", "--now", "--no-block", std::string(unit)}).result;
}

ServiceManager::Result ServiceManager::enableAndStart(std::string_view unit) const {
  return run({"enable", "--now", std::string(unit)}).result;
}

ServiceManager::Result ServiceManager::disableNow(std::string_view unit) const {
  return run({"disable", "--now", std::string(unit)}).result;
}

bool ServiceManager::isActive(std::string_view unit) const {
  return run({"is-active", "--quiet", std::string(unit)}).result.succeeded;
}

bool ServiceManager::isEnabled(std::string_view unit) const {
  return run({"is-enabled", "--quiet", std::string(unit)}).result.succeeded;
}

bool ServiceManager::isLoaded(std::string_view unit) const {
  auto output = run({"show", "--property=LoadState", "--property=UnitFileState", std::string(unit)});
  if (!output.result) return false;
  bool loaded = false;
  bool enabled = false;
  std::istringstream lines(output.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    if (line == "LoadState=loaded") loaded = true;
    // "enabled", or "enabled-runtime" for an enablement until the next boot.
    if (line.starts_with("UnitFileState=enabled")) enabled = true;
  }
  return loaded && enabled;
}

ServiceManager::Output ServiceManager::run(const std::vector<std::string>& arguments) const {
  CapturedRunPlan plan;
  plan.program = program_;
  plan.arguments = {"--user"};
  plan.arguments.insert(plan.arguments.end(), arguments.begin(), arguments.end());
  plan.environment = environment_;
  plan.timeout = runLimitSeconds;
  CapturedRunResult run = runCaptured(plan);
  Output output;
  output.result.succeeded = run.exitedWithZero();
  if (!output.result.succeeded) output.result.message = oneLine(run.errorOutput);
  output.standardOutput = std::move(run.output);
  return output;
}

std::filesystem::path userUnitFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config) / "systemd/user";
  return homeDirectory() / ".config/systemd/user";
}

namespace {

std::string quoted(std::string_view word, bool expandsVariables) {
  std::string out = "\"";
  for (unsigned char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += expandsVariables ? "$$" : "$";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string quotedUnitWord(std::string_view word) { return quoted(word, true); }

std::string quotedUnitProgram(std::string_view program) { return quoted(program, false); }

}  // namespace corvane::platform
