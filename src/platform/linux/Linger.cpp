#include "platform/Linger.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/CapturedRun.h"
#include "platform/linux/ProgramMessage.h"

namespace corvane::platform {

namespace {

// loginctl as the user's own PATH names it. Only absolute folders count: an
// empty or relative entry would run whatever "loginctl" the current folder
// holds.
std::filesystem::path loginctlProgram() {
  const char* variable = std::getenv("PATH");
  std::string_view path = variable ? variable : "/usr/bin:/bin";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view folder = path.substr(0, colon);
    if (folder.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(folder) / "loginctl";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
  }
  return "/usr/bin/loginctl";
}

// loginctl's words for a user the login manager holds nothing for: neither
// a session nor lingering ("Failed to get user: User ID 1000 is not logged
// in or lingering").
bool unknownUser(std::string_view errorText) {
  return errorText.find("is not logged in or lingering") != std::string_view::npos;
}

}  // namespace

Linger::Linger() : Linger(loginctlProgram(), {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, getuid()) {}

Linger::Linger(std::filesystem::path program, std::map<std::string, std::string> environment, uid_t user, Limits limits)
    : program_(std::move(program)), environment_(std::move(environment)), user_(user), limits_(limits) {}

Linger::Answer Linger::state() const {
  CapturedRunPlan plan;
  plan.program = program_;
  // By user id: loginctl looks the id up itself, and no name of ours can be
  // read as an option.
  plan.arguments = {"--no-pager", "show-user", std::to_string(user_), "--property=Linger", "--value"};
  plan.environment = environment_;
  plan.timeout = limits_.query;
  plan.outputCap = 4096;
  CapturedRunResult run = runCaptured(plan);
  Answer answer;
  if (run.outcome != CapturedRunResult::Outcome::finished) return answer;
  if (run.exitedWithZero()) {
    if (run.output == "yes\n") answer.state = State::on;
    if (run.output == "no\n") answer.state = State::off;
    return answer;
  }
  if (unknownUser(run.errorOutput)) {
    answer.state = State::off;
    return answer;
  }
  answer.message = detail::programMessage(run.errorOutput);
  return answer;
}

Linger::Result Linger::enable() const {
  CapturedRunPlan plan;
  plan.program = program_;
  // The user is named, not left to the login manager to infer from the
  // caller's session: on a server the caller may have none (a shell under
  // sudo or su, a script run by a service), and then the login manager
  // cannot tell whose lingering is meant.
  plan.arguments = {"--no-ask-password", "enable-linger", std::to_string(user_)};
  plan.environment = environment_;
  plan.timeout = limits_.change;
  plan.outputCap = 4096;
  CapturedRunResult run = runCaptured(plan);
  Result result;
  switch (run.outcome) {
    case CapturedRunResult::Outcome::notStarted:
      result.outcome = Result::Outcome::notStarted;
      break;
    case CapturedRunResult::Outcome::timedOut:
      result.outcome = Result::Outcome::timedOut;
      break;
    case CapturedRunResult::Outcome::finished:
      result.outcome = run.exitedWithZero() ? Result::Outcome::done : Result::Outcome::refused;
      if (!result) result.message = detail::programMessage(run.errorOutput);
      break;
  }
  return result;
}

std::string Linger::userName() const {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(user_, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return std::to_string(user_);
  // Printed for the user to type: a name from a directory service with
  // anything else in it (blanks, quotes, terminal escapes) is not repeated.
  std::string_view name = found->pw_name;
  bool plain = !name.empty() && !name.starts_with('-') && name.size() <= 256;
  for (char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == '@' || c == '$');
  return plain ? std::string(name) : std::to_string(user_);
}

}  // namespace corvane::platform
