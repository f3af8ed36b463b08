/*
 * Runs systemctl against the user's service manager, with a fixed program and environment, and
 * turns each run into a Result. Every command goes through run(), which prepends --user, applies
 * the query or change time limit and classifies failures by reach. The query methods rely only on
 * exit status, except isLoaded, which reads properties from standard output. Helpers alongside
 * give the user unit folder and quote words for unit files.
 */
#include "platform/ServiceManager.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/CapturedRun.h"
#include "platform/SystemInfo.h"
#include "platform/linux/ProgramMessage.h"

namespace corvane::platform {

namespace {

// Only fixed absolute paths are tried, never PATH; if neither is executable, the default still
// fails to start and run() reports noManager.
std::filesystem::path systemctlProgram() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "/usr/bin/systemctl";
}

// The user manager is found through XDG_RUNTIME_DIR; a tool started with a
// bare environment (by the tray app, say) still reaches it at the
// conventional place.
std::string runtimeDirectory() {
  // A relative value is ignored; for uid 1000 the fallback is /run/user/1000.
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') return value;
  return "/run/user/" + std::to_string(getuid());
}

}  // namespace

// The child gets only these variables; LANG=C.UTF-8 keeps systemctl's messages in the untranslated
// wording that reachOf matches.
ServiceManager::ServiceManager()
    : ServiceManager(systemctlProgram(), {{"PATH", "/usr/bin:/bin"},
                                          {"HOME", homeDirectory().string()},
                                          {"XDG_RUNTIME_DIR", runtimeDirectory()},
                                          {"LANG", "C.UTF-8"}}) {}

ServiceManager::ServiceManager(std::filesystem::path program, std::map<std::string, std::string> environment,
                               Limits limits)
    : program_(std::move(program)), environment_(std::move(environment)), limits_(limits) {}

// The text is matched as given, so callers pass programMessage output, in which line breaks are
// already spaces.
ServiceManager::Reach ServiceManager::reachOf(std::string_view errorText) {
  // systemctl's own words, stable across the versions Debian ships: "Failed
  // to connect to bus: …" (up to 253), "Failed to connect to user scope bus
  // via local transport: …" (254 on), and on a system not run by systemd
  // "System has not been booted with systemd as init system (PID 1)".
  for (std::string_view phrase :
       {"Failed to connect to bus", "Failed to connect to user scope bus", "has not been booted with systemd"})
    if (errorText.find(phrase) != std::string_view::npos) return Reach::noManager;
  // A manager that is alive but stuck: the bus call timed out.
  if (errorText.find("Connection timed out") != std::string_view::npos) return Reach::noAnswer;
  return Reach::answered;
}

ServiceManager::Result ServiceManager::reload() const { return run({"daemon-reload"}, limits_.change).result; }

ServiceManager::Result ServiceManager::enableNow(std::string_view unit) const {
  // --no-block returns once the start job is queued, without waiting for the unit to come up.
  return run({"enable", "--now", "--no-block", std::string(unit)}, limits_.change).result;
}

// Unlike enableNow, this waits for the start to finish, so a unit that fails to start fails the
// call.
ServiceManager::Result ServiceManager::enableAndStart(std::string_view unit) const {
  return run({"enable", "--now", std::string(unit)}, limits_.change).result;
}

ServiceManager::Result ServiceManager::disableNow(std::string_view unit) const {
  return run({"disable", "--now", std::string(unit)}, limits_.change).result;
}

// Any failure reads as false, whether the unit is inactive or no manager answered; activeState
// tells these apart by reach.
bool ServiceManager::isActive(std::string_view unit) const { return activeState(unit).succeeded; }

ServiceManager::Result ServiceManager::activeState(std::string_view unit) const {
  // --quiet leaves the answer to the exit status alone.
  return run({"is-active", "--quiet", std::string(unit)}, limits_.query).result;
}

bool ServiceManager::isEnabled(std::string_view unit) const { return enabledState(unit).succeeded; }

ServiceManager::Result ServiceManager::enabledState(std::string_view unit) const {
  return run({"is-enabled", "--quiet", std::string(unit)}, limits_.query).result;
}

bool ServiceManager::isLoaded(std::string_view unit) const {
  // Both properties are needed: a unit may be loaded but not enabled, or enabled but not loaded.
  auto output = run({"show", "--property=LoadState", "--property=UnitFileState", std::string(unit)}, limits_.query);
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

ServiceManager::Output ServiceManager::run(const std::vector<std::string>& arguments, double limit) const {
  CapturedRunPlan plan;
  plan.program = program_;
  plan.arguments = {"--user"};
  plan.arguments.insert(plan.arguments.end(), arguments.begin(), arguments.end());
  plan.environment = environment_;
  plan.timeout = limit;
  // Output has no explicit cap here, unlike the loginctl runs.
  CapturedRunResult run = runCaptured(plan);
  Output output;
  output.result.succeeded = run.exitedWithZero();
  if (!output.result.succeeded) output.result.message = detail::programMessage(run.errorOutput);
  // Start and timeout failures are decided by outcome before the words are read; only a finished
  // run with a non-zero exit is classified by its message.
  if (run.outcome == CapturedRunResult::Outcome::notStarted)
    output.result.reach = Reach::noManager;
  else if (run.outcome == CapturedRunResult::Outcome::timedOut)
    output.result.reach = Reach::noAnswer;
  else if (!output.result.succeeded)
    output.result.reach = reachOf(output.result.message);
  output.standardOutput = std::move(run.output);
  return output;
}

// A relative XDG_CONFIG_HOME is ignored, as with XDG_RUNTIME_DIR above.
std::filesystem::path userUnitFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config) / "systemd/user";
  return homeDirectory() / ".config/systemd/user";
}

namespace {

// Wraps word in double quotes for a unit file line; with expandsVariables, a$b%c becomes
// "a$$b%%c".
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
      // Doubled so the manager does not read it as a specifier.
      case '%':
        out += "%%";
        break;
      case '$':
        // Program paths keep a single $, since quotedUnitProgram passes false.
        out += expandsVariables ? "$$" : "$";
        break;
      default:
        // Control bytes and DEL become hex escapes, e.g. a newline becomes \x0a, so the word stays
        // on one line.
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

// For arguments, where $ must be doubled.
std::string quotedUnitWord(std::string_view word) { return quoted(word, true); }

// For the program path, which LoginItem::withProgram writes into ExecStart.
std::string quotedUnitProgram(std::string_view program) { return quoted(program, false); }

}  // namespace corvane::platform
