#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "executor/codex/CodexAccountHome.h"
#include "executor/codex/CodexDiagnostics.h"
#include "executor/codex/CodexOperations.h"

namespace corvane {

class CodexProcess;

// The Codex runtime as account operations. Each operation prepares the
// account's private home, runs the runtime under the supervisor in a fresh
// throw-away working directory, and ends both before returning; an adapter
// keeps nothing between operations but its configuration. Every runtime
// holds the data directory's RuntimeGuard as its descriptor 3. Copies work
// on different accounts at once; two operations on one account never run
// together because the agent reserves credentials.
//
// What goes wrong with one account's own files (a link, a directory or a
// FIFO where the executor keeps a file, a home or homes folder that is not
// a real directory, a write there that fails) fails that account's
// operation with CVError.runtime(accountHomeUnavailable), never with
// CVError.storage: the runtime can plant such things in its own home, and
// one account must not stop the journal and every other account.
class CodexAdapter : public CodexOperations {
 public:
  static constexpr std::string_view pingPrompt = "Reply with exactly OK. Do not use any tools.";
  static constexpr const char* accountHomeUnavailable = "account_home_unavailable";

  // One sanitised support event of a runtime run: a failure or, for a
  // connect task, a step that succeeded.
  struct SupportEvent {
    std::string code;  // a failure code's raw value, or "codex_<stage>_succeeded"
    std::optional<CodexTaskLabel> task;
    std::optional<int> durationMs;
    std::optional<int> rpcCode;
    std::optional<int> httpStatus;
  };
  // Where support events go; it must not throw (an event that cannot be
  // kept is dropped).
  using SupportEventSink = std::function<void(const SupportEvent&)>;

  struct Configuration {
    std::filesystem::path directory;                  // the data directory; account homes live under it
    std::filesystem::path executable;                 // the Codex runtime
    std::string model;                                // the model of pings
    std::optional<std::filesystem::path> supervisor;  // the executor's own image
    SupportEventSink supportEvents;                   // none: events are not kept
    // Where the runtime keeps the sign-ins: follows the pairing's token store.
    CodexCredentialsStore credentialsStore = CodexCredentialsStore::keyring;
  };

  explicit CodexAdapter(Configuration configuration, std::optional<CodexTaskLabel> diagnosticTask = std::nullopt);

  std::unique_ptr<CodexOperations> forTask(const CodexTaskLabel& task) const override;
  Connection connect(const std::string& credentialID, double deadline, const Progress& progress) override;
  Json readAccount(const std::string& credentialID, double deadline) override;
  Json remove(const std::string& credentialID, double deadline) override;
  Json ping(const std::string& credentialID, double deadline) override;

  // Logs out of and removes every account home whose connect ended without
  // a sign-in (see CodexAccountHome::unconfirmedSignInFileName), each within
  // its own short deadline; a home whose logout fails stays for the next
  // try. For the executor's start, before any task runs. Never fails;
  // returns how many went.
  size_t removeUnconfirmedSignIns();

  // Logs out of and removes every account home, as a remove task would,
  // each within its own short deadline: for a device its coordinator has
  // forgotten, which will never ask for them. True when no entry is left
  // in the homes' directory. Never fails.
  bool removeAllAccounts();

  // Whether a verification address is one the user may be sent to
  // (corvane::isSignInAddress).
  static bool isSignInAddress(const std::string& address);

  // Removes the working directories of runs whose process died without
  // removing them (WorkDirectory::removeAbandoned); never those of a live
  // process. Never fails; returns how many went.
  static size_t removeAbandonedWorkDirectories();

 private:
  CodexAccountHome homes() const { return {configuration_.directory, configuration_.credentialsStore}; }
  template <typename Body>
  auto withServer(const std::string& credentialID, double deadline, Body body)
      -> decltype(body(std::declval<CodexProcess&>()));
  Connection connectWith(const std::string& credentialID, double deadline, const Progress& progress, bool fresh,
                         bool& signedIn);
  Json read(CodexProcess& process, const std::string& accountID, double deadline) const;
  void reportFailure(const CodexFailure& failure) const;
  // The end of a connect that created the home and saw no sign-in: the
  // home is logged out of and removed, or left marked when that fails.
  void abandonSignIn(const std::string& credentialID);
  struct Removal {
    size_t removed = 0;
    size_t left = 0;  // homes (or other entries) still there
  };
  Removal removeHomes(bool onlyUnconfirmed);
  void reportSuccess(const std::string& method, int milliseconds) const;

  Configuration configuration_;
  CodexDiagnostics diagnostics_;
  std::optional<CodexTaskLabel> diagnosticTask_;
};

}  // namespace corvane
