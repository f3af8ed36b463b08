/*
 * Builds the JSON answers of app-status and doctor. appStatus reads the pairing record, the health
 * file, the pending sign-in files and the Codex error history from the data directory. Each file
 * goes through readJSONObjectFile capped at statusFileLimit, and a file that is missing or
 * malformed becomes null, false or an empty array rather than an error. Pending sign-ins are
 * listed only for a paired directory, and at most pendingLoginsExamined entries are opened.
 * doctorCommand instead goes through coordinator() and PairingRecord::read, so its answers follow
 * what those calls accept.
 */
#include "executor/cli/StatusCommands.h"

#include <system_error>

#include "executor/cli/Executables.h"
#include "executor/codex/CodexDiagnostics.h"
#include "executor/coordinator/CoordinatorClient.h"
#include "executor/diagnostics/DiagnosticMetadata.h"
#include "executor/diagnostics/SupportDiagnostics.h"
#include "executor/state/AgentHealth.h"
#include "executor/state/PairingRecord.h"
#include "executor/support/CVError.h"
#include "executor/support/DataDirectory.h"
#include "executor/support/Paths.h"
#include "executor/support/PrivateFiles.h"
#include "executor/support/SignInAddress.h"

namespace corvane {

namespace {

// A directory holding more pending sign-ins than this is not normal; only
// this many are even opened, so a flooded folder cannot slow the poll down.
constexpr int pendingLoginsExamined = 5;
// A sign-in whose userCode is longer than this many bytes is dropped as malformed.
constexpr size_t userCodeLimit = 100;

// The runtime counts as available when resolveExecutable finds it; only a CVError from the lookup
// means "not found", and any other exception still propagates.
bool codexAvailable(const Options& options) {
  try {
    resolveExecutable(options.codex);
    return true;
  } catch (const CVError&) {
    return false;
  }
}

// Points into object for a string member, or null when the key is missing or holds another type;
// the pointer is valid only while object lives unchanged.
const std::string* stringMember(const Json& object, const char* key) {
  auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// Null when the health file cannot be read or AgentHealth::fromJSON rejects it; otherwise the
// record is rendered again with its updatedAt, so only what fromJSON parsed reaches the snapshot.
Json health(const std::filesystem::path& directory) {
  auto record = readJSONObjectFile(directory / DataDirectory::agentHealth, statusFileLimit);
  if (!record) return nullptr;
  auto published = AgentHealth::fromJSON(*record);
  if (!published) return nullptr;
  return published->health.json(published->updatedAt);
}

// The output is rebuilt from the four checked values, so any other member of the file is dropped.
std::optional<Json> pendingLogin(const std::filesystem::path& file, WallTime now) {
  auto login = readJSONObjectFile(file, statusFileLimit);
  if (!login) return std::nullopt;
  const std::string* id = stringMember(*login, "id");
  const std::string* verificationUrl = stringMember(*login, "verificationUrl");
  const std::string* userCode = stringMember(*login, "userCode");
  if (!id || !isIdentifier(*id) || !verificationUrl || !isSignInAddress(*verificationUrl) || !userCode ||
      userCode->size() > userCodeLimit)
    return std::nullopt;
  // A missing member is handed to parseTime as a null pointer; any CVError it throws drops the
  // file, just as a malformed time does.
  WallTime expiresAt;
  try {
    auto member = login->find("expiresAt");
    expiresAt = parseTime(member == login->end() ? nullptr : &*member);
  } catch (const CVError&) {
    return std::nullopt;
  }
  // An expiry equal to now already counts as expired.
  if (expiresAt <= now) return std::nullopt;
  return Json{{"id", *id},
              {"verificationUrl", *verificationUrl},
              {"userCode", *userCode},
              {"expiresAt", formatTime(expiresAt)}};
}

Json pendingLogins(const std::filesystem::path& directory, WallTime now) {
  Json logins = Json::array();
  std::filesystem::path folder = directory / DataDirectory::pendingLogins;
  // A linked folder is not listed at all and yields an empty array.
  if (isSymbolicLink(folder)) return logins;
  std::error_code error;
  // With the error_code form, a missing or unreadable folder sets error and the loop below never
  // runs.
  std::filesystem::directory_iterator entries(folder, error);
  int examined = 0;
  // Listing order, as the system gives it; the files are read without
  // following links by readJSONObjectFile.
  for (; !error && entries != std::filesystem::directory_iterator() && examined < pendingLoginsExamined;
       entries.increment(error), ++examined)
    if (auto login = pendingLogin(entries->path(), now)) logins.push_back(std::move(*login));
  // examined counts every entry listed, rejected ones included, so a folder full of bad files
  // still stops after five.
  return logins;
}

// The last element entries(now) returns is the one reported; null when it returns none.
Json latestCodexError(const std::filesystem::path& directory, WallTime now) {
  auto entries = CodexDiagnostics(directory).entries(now);
  if (entries.empty()) return nullptr;
  return Json{{"code", entries.back().code}, {"recordedAt", entries.back().recordedAt}};
}

}  // namespace

Json appStatus(const std::filesystem::path& directory, bool codexAvailable, WallTime now) {
  // Nothing inside a directory reached through a link is read: it may be
  // anyone's.
  if (isSymbolicLink(directory))
    return Json{{"codexAvailable", codexAvailable}, {"health", nullptr}, {"paired", false}};

  auto coordinator = readJSONObjectFile(directory / DataDirectory::pairingRecord, statusFileLimit);
  bool paired = false;
  std::string email;
  Json tokenStore = nullptr;
  if (coordinator) {
    const std::string* deviceId = stringMember(*coordinator, "deviceId");
    // Pairing needs a deviceId that is an identifier and a string url; the e-mail is read either
    // way.
    paired = deviceId && isIdentifier(*deviceId) && stringMember(*coordinator, "url");
    if (const std::string* value = stringMember(*coordinator, "email")) email = *value;
    // Read as PairingRecord reads it: no member is the keyring.
    auto store = coordinator->find("tokenStore");
    // A tokenStore member that is not a string, or that parseTokenStore rejects, leaves kind
    // empty, so tokenStore stays null while paired is unaffected.
    std::optional<TokenStoreKind> kind = TokenStoreKind::keyring;
    if (store != coordinator->end())
      kind = store->is_string() ? parseTokenStore(store->get<std::string>()) : std::nullopt;
    if (paired && kind) tokenStore = std::string(tokenStoreName(*kind));
  }
  std::error_code error;
  // symlink_status does not follow a link, so a marker that is itself a link still counts; a
  // failed stat counts as no marker.
  bool signOutPending =
      std::filesystem::exists(std::filesystem::symlink_status(directory / DataDirectory::signOutMarker, error));

  return Json{{"codexAvailable", codexAvailable},
              {"email", email},
              {"health", health(directory)},
              {"latestCodexError", latestCodexError(directory, now)},
              {"logins", paired ? pendingLogins(directory, now) : Json::array()},
              {"paired", paired},
              {"signOutPending", signOutPending},
              {"supportDiagnostics", SupportDiagnostics(directory, DiagnosticMetadata::current()).status(now)},
              {"tokenStore", tokenStore}};
}

CommandOutput appStatusCommand(const Options& options) {
  return appStatus(options.dataDirectory, codexAvailable(options), currentWallTime());
}

CommandOutput doctorCommand(const Options& options) {
  // The name predates the file store and stays for the readers that know
  // it: it says whether the token can be read from the store the pairing
  // names, keyring or file.
  bool keychainConfigured = true;
  try {
    // The result is discarded: only whether it throws a CVError matters, and other exceptions
    // propagate.
    coordinator(options.dataDirectory);
  } catch (const CVError&) {
    keychainConfigured = false;
  }
  Json tokenStore = nullptr;
  // tokenStore stays null when no record is read or the record names no store.
  if (auto record = PairingRecord::read(options.dataDirectory); record && record->tokenStore)
    tokenStore = std::string(tokenStoreName(*record->tokenStore));
  return Json{{"codexAvailable", codexAvailable(options)},
              {"keychainConfigured", keychainConfigured},
              {"pairingConfigured", PairingRecord::exists(options.dataDirectory)},
              {"tokenStore", tokenStore}};
}

}  // namespace corvane
