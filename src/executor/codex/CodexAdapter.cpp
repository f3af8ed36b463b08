#include "executor/codex/CodexAdapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "executor/codex/CodexAccountHome.h"
#include "executor/codex/CodexProcess.h"
#include "executor/codex/CodexSupervisor.h"
#include "executor/codex/PingOutcome.h"
#include "executor/codex/WorkDirectory.h"
#include "executor/quota/QuotaWhitelist.h"
#include "executor/quota/ResetEvidence.h"
#include "executor/quota/WindowLifecycle.h"
#include "executor/state/RuntimeGuard.h"
#include "executor/support/CVError.h"
#include "executor/support/Parsing.h"
#include "executor/support/PrivateFiles.h"
#include "executor/support/SignInAddress.h"
#include "platform/Clock.h"

namespace corvane {

namespace {

// Each runtime request gets at most this long, within the operation's
// deadline; only the wait for a sign-in to complete may take all of it.
constexpr double requestSeconds = 30;
// A ping is one short turn; one that runs longer has gone wrong.
constexpr double pingSeconds = 90;
// The logout that retires a home whose sign-in never completed. Its own
// budget: the connect's deadline has often passed by then.
constexpr double abandonSeconds = 60;

// The names of the runtime's working directories in the temporary folder.
const std::string serverPrefix = "corvane-codex-";
const std::string pingPrefix = "corvane-ping-";

constexpr size_t maximumLoginIdLength = 256;
constexpr size_t maximumUserCodeLength = 64;
constexpr size_t maximumEmailLength = 320;

double requestDeadline(double deadline) { return std::min(platform::continuousSeconds() + requestSeconds, deadline); }

// An operation's deadline as the supervisor will take it: a task's lease may
// run for hours, the supervisor starts no runtime for more than an hour. The
// minute spared covers the time until the supervisor checks.
double supervisedDeadline(double deadline) {
  return std::min(deadline, platform::continuousSeconds() + maximumSupervisedSeconds - 60);
}

// The number of characters (code points) of UTF-8 text.
size_t characterCount(const std::string& text) {
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Whether path is a directory, asked without following a link: a missing
// entry is no; a link, another kind of file or any other error is storage.
bool directoryExists(const std::filesystem::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    throw CVError::storage();
  }
  if (!S_ISDIR(info.st_mode)) throw CVError::storage();
  return true;
}

// Runs step, whose files all lie in one account's home: a storage failure
// there is that account's, never the whole executor's.
template <typename Step>
auto inAccountHome(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const CVError& error) {
    if (error.kind() == CVError::Kind::storage) throw CVError::runtime(CodexAdapter::accountHomeUnavailable);
    throw;
  }
}

// The guard a runtime holds while it runs (RuntimeGuard). Without it no
// runtime may start.
RuntimeGuard runtimeGuard(const std::filesystem::path& directory) {
  try {
    return RuntimeGuard::share(directory);
  } catch (const CVError&) {
    throw CVError::runtime("runtime_unavailable");
  }
}

// Closes the process however the run is left.
struct ProcessCloser {
  CodexProcess& process;
  ~ProcessCloser() { process.close(); }
};

}  // namespace

CodexAdapter::CodexAdapter(Configuration configuration, std::optional<CodexTaskLabel> diagnosticTask)
    : configuration_(std::move(configuration)),
      diagnostics_(configuration_.directory),
      diagnosticTask_(std::move(diagnosticTask)) {}

std::unique_ptr<CodexOperations> CodexAdapter::forTask(const CodexTaskLabel& task) const {
  return std::make_unique<CodexAdapter>(configuration_, task);
}

bool CodexAdapter::isSignInAddress(const std::string& address) { return corvane::isSignInAddress(address); }

size_t CodexAdapter::removeAbandonedWorkDirectories() {
  return WorkDirectory::removeAbandoned({serverPrefix, pingPrefix});
}

void CodexAdapter::reportFailure(const CodexFailure& failure) const {
  diagnostics_.record(failure, currentWallTime());
  if (configuration_.supportEvents)
    configuration_.supportEvents({.code = failure.code.rawValue(),
                                  .task = diagnosticTask_,
                                  .durationMs = failure.durationMs,
                                  .rpcCode = failure.rpcCode,
                                  .httpStatus = failure.httpStatus});
}

void CodexAdapter::reportSuccess(const std::string& method, int milliseconds) const {
  // Only a sign-in has steps worth timing when they work: the user waits
  // through them.
  if (!diagnosticTask_ || diagnosticTask_->action != "connect" || !configuration_.supportEvents) return;
  configuration_.supportEvents({.code = "codex_" + std::string(rawValue(CodexFailure::stage(method))) + "_succeeded",
                                .task = diagnosticTask_,
                                .durationMs = milliseconds,
                                .rpcCode = std::nullopt,
                                .httpStatus = std::nullopt});
}

template <typename Body>
auto CodexAdapter::withServer(const std::string& credentialID, double deadline, Body body)
    -> decltype(body(std::declval<CodexProcess&>())) {
  if (platform::continuousSeconds() >= deadline) throw CVError::timeout();
  std::filesystem::path home = inAccountHome([&] { return homes().accountHome(credentialID); });
  WorkDirectory work(serverPrefix);
  std::vector<std::string> arguments = {"app-server", "--listen", "stdio://"};
  for (auto& setting : CodexAccountHome::settings(work.path(), configuration_.credentialsStore))
    arguments.push_back(std::move(setting));
  CodexProcess process(
      configuration_.executable, arguments, work.path(),
      CodexAccountHome::cleanEnvironment(home, configuration_.credentialsStore),
      runtimeGuard(configuration_.directory).descriptor(), deadline, configuration_.supervisor,
      [this](const CodexFailure& failure) { reportFailure(failure); },
      [this](const std::string& method, int milliseconds) { reportSuccess(method, milliseconds); });
  ProcessCloser closer{process};
  process.request("initialize", Json{{"clientInfo", {{"name", "corvane_local"}, {"version", "0.1.0"}}}},
                  requestDeadline(deadline));
  process.notify("initialized", Json::object(), requestDeadline(deadline));
  return body(process);
}

Json CodexAdapter::read(CodexProcess& process, const std::string& accountID, double deadline) const {
  Json answer = process.request("account/read", Json{{"refreshToken", false}}, requestDeadline(deadline));
  // A signed-out runtime answers with a null account: not signed in, rather
  // than a malformed answer.
  const Json* accountMember = member(answer, "account");
  if (accountMember && accountMember->is_null()) throw CVError::runtime("not_authenticated");
  const Json& account = object(accountMember);
  const Json* type = member(account, "type");
  if (!type || !type->is_string() || *type != "chatgpt") throw CVError::runtime("not_authenticated");
  std::string planType = string(member(account, "planType"), "planType");
  std::optional<std::string> email;
  if (const Json* value = member(account, "email"); value && !value->is_null()) {
    if (!value->is_string() || characterCount(value->get<std::string>()) > maximumEmailLength)
      throw CVError::runtime("protocol_error");
    email = value->get<std::string>();
  }
  Json limits = process.request("account/rateLimits/read", std::nullopt, requestDeadline(deadline));

  Json data = {{"planType", planType}, {"rateLimits", quotaWhitelist(limits)}};
  if (email) data["email"] = *email;
  inAccountHome([&] {
    std::filesystem::path home = homes().accountHome(accountID);
    WallTime now = currentWallTime();
    data["windowStates"] = WindowLifecycle::record(data, WindowLifecycle::stateFile(home), now);
    ResetEvidence::observe(data, limits, ResetEvidence::observationFile(home), now);
  });
  return data;
}

Json CodexAdapter::readAccount(const std::string& credentialID, double deadline) {
  deadline = supervisedDeadline(deadline);
  return withServer(credentialID, deadline,
                    [&](CodexProcess& process) { return read(process, credentialID, deadline); });
}

CodexOperations::Connection CodexAdapter::connect(const std::string& credentialID, double deadline,
                                                  const Progress& progress) {
  deadline = supervisedDeadline(deadline);
  if (!isIdentifier(credentialID)) throw CVError::runtime("invalid_account");
  std::filesystem::path base = homes().homesDirectory();
  // A home that existed before may hold a sign-in of its own and is never
  // touched here; one made for this connect holds one only once the runtime
  // says the sign-in completed.
  bool fresh = inAccountHome([&] { return !directoryExists(base) || !directoryExists(base / credentialID); });
  bool signedIn = false;
  try {
    return connectWith(credentialID, deadline, progress, fresh, signedIn);
  } catch (...) {
    if (fresh && !signedIn) abandonSignIn(credentialID);
    throw;
  }
}

void CodexAdapter::abandonSignIn(const std::string& credentialID) {
  try {
    remove(credentialID, platform::continuousSeconds() + abandonSeconds);
  } catch (const std::exception&) {
    // The mark stays; the next start of the executor tries again.
  }
}

size_t CodexAdapter::removeUnconfirmedSignIns() { return removeHomes(true).removed; }

bool CodexAdapter::removeAllAccounts() { return removeHomes(false).left == 0; }

CodexAdapter::Removal CodexAdapter::removeHomes(bool onlyUnconfirmed) {
  Removal removal;
  std::vector<std::string> chosen;
  try {
    std::filesystem::path base = homes().homesDirectory();
    if (!directoryExists(base)) return removal;
    std::error_code error;
    std::filesystem::directory_iterator entries(base, error);
    if (error) throw CVError::storage();
    for (const auto& entry : entries) {
      std::string name = entry.path().filename().string();
      struct stat info;
      // Anything that is not an account home still counts as left: it is
      // not ours to delete, and it blocks a re-pairing all the same.
      if (!isIdentifier(name) || lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        ++removal.left;
        continue;
      }
      bool unconfirmed = lstat((entry.path() / CodexAccountHome::unconfirmedSignInFileName).c_str(), &info) == 0;
      if (onlyUnconfirmed && !unconfirmed) {
        ++removal.left;
        continue;
      }
      chosen.push_back(name);
    }
  } catch (const std::exception&) {
    ++removal.left;
    return removal;
  }
  for (const auto& credentialID : chosen) {
    try {
      remove(credentialID, platform::continuousSeconds() + abandonSeconds);
      ++removal.removed;
    } catch (const std::exception&) {
      ++removal.left;
    }
  }
  return removal;
}

CodexOperations::Connection CodexAdapter::connectWith(const std::string& credentialID, double deadline,
                                                      const Progress& progress, bool fresh, bool& signedIn) {
  return withServer(credentialID, deadline, [&](CodexProcess& process) {
    std::filesystem::path mark = homes().homesDirectory() / credentialID / CodexAccountHome::unconfirmedSignInFileName;
    // Written before the runtime is asked to sign in, so that a crash from
    // here on leaves the home marked.
    if (fresh) inAccountHome([&] { atomicPrivateFile("", mark); });
    Json started =
        process.request("account/login/start", Json{{"type", "chatgptDeviceCode"}}, requestDeadline(deadline));
    std::string loginId = string(member(started, "loginId"), "loginId");
    std::string userCode = string(member(started, "userCode"), "userCode");
    std::string verificationUrl = string(member(started, "verificationUrl"), "verificationUrl");
    // The address and code go to the user's phone: only a real sign-in page
    // of the service may be shown there.
    if (characterCount(loginId) > maximumLoginIdLength || characterCount(userCode) > maximumUserCodeLength ||
        !isSignInAddress(verificationUrl))
      throw CVError::runtime("protocol_error");
    try {
      progress(verificationUrl, userCode);
    } catch (...) {
      try {
        process.request("account/login/cancel", Json{{"loginId", loginId}}, requestDeadline(deadline));
      } catch (...) {
        // The cancellation is a courtesy; the caller needs the progress error.
      }
      throw;
    }
    process.waitLogin(loginId, deadline);
    signedIn = true;
    if (fresh) {
      std::error_code error;
      std::filesystem::remove(mark, error);
      // A mark left on a signed-in home would let it go without a logout.
      if (error) throw CVError::runtime(accountHomeUnavailable);
    }
    Connection connection;
    connection.readStartedAt = formatTime(currentWallTime());
    try {
      connection.data = read(process, credentialID, deadline);
    } catch (const CVError& error) {
      bool signedOut = error.kind() == CVError::Kind::runtime && error.message() == "not_authenticated";
      bool homeFailed = error.kind() == CVError::Kind::runtime && error.message() == accountHomeUnavailable;
      if (signedOut || homeFailed || error.kind() == CVError::Kind::storage) throw;
      // The sign-in worked; what failed is reading the account afterwards.
      throw CVError::runtime("quota_unavailable");
    } catch (const std::exception&) {
      throw CVError::runtime("quota_unavailable");
    }
    connection.readCompletedAt = formatTime(currentWallTime());
    return connection;
  });
}

Json CodexAdapter::remove(const std::string& credentialID, double deadline) {
  deadline = supervisedDeadline(deadline);
  if (!isIdentifier(credentialID)) throw CVError::runtime("invalid_account");
  if (!directoryExists(configuration_.directory)) throw CVError::storage();
  std::filesystem::path base = homes().homesDirectory();
  std::filesystem::path home = base / credentialID;
  bool acknowledged = false;
  if (inAccountHome([&] { return directoryExists(base) && directoryExists(home); })) {
    withServer(credentialID, deadline, [&](CodexProcess& process) {
      process.request("account/logout", Json::object(), requestDeadline(deadline));
      return 0;
    });
    inAccountHome([&] {
      std::error_code error;
      std::filesystem::remove_all(home, error);
      if (error || directoryExists(home)) throw CVError::storage();
    });
    acknowledged = true;
  }
  return Json{{"credentialsAbsent", true},
              {"activeJobsStopped", true},
              {"logoutAcknowledged", acknowledged},
              {"namespaceAbsent", true}};
}

Json CodexAdapter::ping(const std::string& credentialID, double deadline) {
  deadline = supervisedDeadline(deadline);
  auto outcome = [](std::string_view result) { return Json{{"result", result}}; };
  std::filesystem::path home;
  std::optional<WorkDirectory> work;
  try {
    home = inAccountHome([&] { return homes().accountHome(credentialID); });
    work.emplace(pingPrefix);
  } catch (const CVError& error) {
    // Nothing was started, so nothing was sent; the home is why.
    if (error.kind() == CVError::Kind::runtime && error.message() == accountHomeUnavailable)
      return Json{{"result", "failed"}, {"errorCode", accountHomeUnavailable}};
    return outcome("unknown");
  } catch (...) {
    return outcome("unknown");
  }
  std::vector<std::string> arguments = {"exec",
                                        "--ignore-user-config",
                                        "--ignore-rules",
                                        "--ephemeral",
                                        "--skip-git-repo-check",
                                        "--sandbox",
                                        "read-only",
                                        "--json",
                                        "--color",
                                        "never",
                                        "--cd",
                                        work->path().string(),
                                        "--model",
                                        configuration_.model};
  for (auto& setting : CodexAccountHome::settings(work->path(), configuration_.credentialsStore))
    arguments.push_back(std::move(setting));
  arguments.emplace_back(pingPrompt);

  double runDeadline = std::min(platform::continuousSeconds() + pingSeconds, deadline);
  std::optional<CodexProcess> process;
  try {
    process.emplace(configuration_.executable, arguments, work->path(),
                    CodexAccountHome::cleanEnvironment(home, configuration_.credentialsStore),
                    runtimeGuard(configuration_.directory).descriptor(), runDeadline, configuration_.supervisor);
  } catch (...) {
    return outcome("unknown");
  }
  ProcessCloser closer{*process};
  process->closeInput();

  // The outcome is proven from the event stream alone (PingOutcome).
  PingOutcome events;
  try {
    for (;;)
      if (auto result = events.observe(process->receive(runDeadline))) return outcome(*result);
  } catch (...) {
    return outcome("unknown");
  }
}

}  // namespace corvane
