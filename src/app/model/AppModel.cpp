/*
 * Holds the tray app's connection state and runs its actions against the helper tool and the
 * background service as Qt coroutines. A five-second timer drives refresh, which reads a snapshot
 * and retires a signed-out pairing once the executor reports clean-up confirmed. Refresh also
 * polls an open pairing and, when it is paired, registers the service. User actions refuse to
 * start while busy_ is set, and refresh returns early while busy_ or checking_ is set. Failures of
 * status reads go to statusError_ and failures of user actions to error_, and announce follows
 * each state change.
 */
#include "app/model/AppModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <QPointer>
#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/model/HelperError.h"
#include "localization/L10n.h"
#include "platform/SystemInfo.h"

namespace corvane::app {

using nlohmann::json;

namespace {

// The coordinator a bundle without its own origin talks to.
constexpr const char* stagingOrigin = "https://staging.coordinator.corvane.com";

// A missing or unparsable timestamp counts as the distant past, so it is always expired; a time
// equal to now also counts as expired.
bool expired(const std::string& expiresAt, WallTime now) {
  return parseTimestamp(expiresAt).value_or(distantPast) <= now;
}

Pairing decodePairing(const std::string& bytes) {
  json object = decoding::parseObject(bytes);
  return Pairing{decoding::requiredString(object, "id"), decoding::requiredString(object, "code"),
                 decoding::requiredString(object, "pollToken"), decoding::requiredString(object, "expiresAt")};
}

// Empty or all-whitespace text gives an empty string; otherwise the span from the first to the
// last non-space character is kept, so "  a@b \n" gives "a@b".
std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Exactly six ASCII digits pass; "12345", "12 345" and full-width digits all fail.
bool isSixDigits(const std::string& code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Written beside the destination and renamed over it, so that a reader
// never sees half a file.
bool writeAtomically(const std::filesystem::path& destination, const std::string& contents) {
  // The process id in the temporary's name keeps two running processes apart. O_EXCL and
  // O_NOFOLLOW make open fail rather than reuse or follow anything already at that name, and mode
  // 0600 keeps the file to its owner.
  std::filesystem::path temporary = destination;
  temporary += ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t now = write(fd, contents.data() + written, contents.size() - written);
    // A zero or failed write ends the loop; the short count then fails the size check below.
    if (now <= 0) break;
    written += static_cast<std::size_t>(now);
  }
  // fsync runs before the rename so the contents are on disk when the new name appears. close runs
  // even when an earlier step failed, so the descriptor is always released.
  bool ok = written == contents.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), destination.c_str()) == 0) return true;
  // Every failure path removes the temporary, so no stray .tmp- file is left beside the
  // destination.
  unlink(temporary.c_str());
  return false;
}

// Each refused retirement of a signed-out pairing doubles the wait before the
// next (which restarts the service again): 5 s, 10 s, ... up to 5 minutes.
constexpr int maximumRepairRefusals = 7;

// Counts below 1 are treated as 1. The waits are 1→5 s, 2→10, 3→20, 4→40, 5→80 and 6→160; at 7 the
// result would be 320 and is capped to 300. Callers cap the count at maximumRepairRefusals, so the
// shift never exceeds 6.
std::chrono::microseconds repairBackoff(int refusals) {
  auto seconds = std::min(5LL << (std::max(refusals, 1) - 1), 300LL);
  return std::chrono::seconds(seconds);
}

// What the user is told when the tool refuses to retire the pairing: its
// reason when it is one the tool gives for that, in the user's language;
// the failure's usual text otherwise. The tool may have printed the reason
// in English or already translated.
std::string repairRefusalText(const std::exception& error) {
  static constexpr std::string_view reasons[] = {
      L10n::key("Stop the background service first"),
      L10n::key("The old device is not disabled or credential cleanup is unconfirmed"),
      L10n::key("Local credential folders still need cleanup"),
      L10n::key("Execution results are still waiting to be reported"),
  };
  // Only a HelperError carrying a tool message is matched, against each reason both untranslated
  // and translated. Any other exception, or a message that matches no reason, falls back to
  // describe.
  if (auto* helper = dynamic_cast<const HelperError*>(&error); helper && !helper->toolMessage().empty())
    for (auto reason : reasons) {
      std::string shown = L10n::text(reason);
      if (helper->toolMessage() == reason || helper->toolMessage() == shown) return shown;
    }
  return describe(error);
}

}  // namespace

// Counts grapheme clusters, so a cut never splits an accent from its letter or a combined emoji.
// Text with fewer than count clusters is returned unchanged. Otherwise the text is cut at the
// boundary after the count-th cluster, which QString measures in UTF-16 units.
std::string firstCharacters(const std::string& text, int count) {
  QString whole = QString::fromStdString(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
  int characters = 0;
  qsizetype end = 0;
  while (characters < count) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    end = next;
    ++characters;
  }
  if (characters < count) return text;
  return whole.left(end).toStdString();
}

AppModel::AppModel(BundleInfo bundle, HelperClient helper, BackgroundService& service, Desktop& desktop, Clock clock,
                   std::unique_ptr<MacUpdater> updates, QObject* parent)
    : QObject(parent),
      bundle_(std::move(bundle)),
      helper_(std::move(helper)),
      service_(service),
      desktop_(desktop),
      clock_(std::move(clock)),
      updates_(std::move(updates)) {
  // A missing host name falls back to a translated default, and a missing coordinator URL to the
  // staging origin. A bundle with no build channel also counts as staging.
  deviceName_ = bundle_.hostName.value_or(L10n::text("My Computer"));
  origin_ = bundle_.coordinatorURL.value_or(stagingOrigin);
  isStaging_ = !bundle_.buildChannel || *bundle_.buildChannel == "staging";
}

std::vector<std::string> AppModel::originArguments(const std::string& command) const {
  std::vector<std::string> arguments{command, "--url", origin_};
  // A development build talks plain HTTP to a coordinator on this computer,
  // which the tool only accepts when told so.
  for (const char* loopback : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    std::string prefix = loopback;
    if (origin_.compare(0, prefix.size(), prefix) == 0 &&
        (origin_.size() == prefix.size() || origin_[prefix.size()] == ':' || origin_[prefix.size()] == '/'))
      arguments.push_back("--development-loopback");
  }
  return arguments;
}

void AppModel::startRefreshing() {
  timer_.setInterval(5000);
  QPointer<AppModel> self(this);
  // The QPointer makes each timer callback, and the zero-delay first refresh, do nothing once the
  // model is gone. The zero-delay shot runs the first refresh from the event loop rather than
  // inside this call.
  connect(&timer_, &QTimer::timeout, this, [self] {
    if (self) self->refresh();
  });
  timer_.start();
  QTimer::singleShot(0, this, [self] {
    if (self) self->refresh();
  });
}

// Each setter stores the value and announces it, so the view follows every edit.
void AppModel::setShowingManagement(bool showing) {
  showingManagement_ = showing;
  announce();
}
void AppModel::setDeviceName(std::string name) {
  deviceName_ = std::move(name);
  announce();
}
void AppModel::setEmail(std::string email) {
  email_ = std::move(email);
  announce();
}
void AppModel::setEmailCode(std::string code) {
  emailCode_ = std::move(code);
  announce();
}

bool AppModel::isInstalled() const {
  // Preview mode always counts as installed. Otherwise the canonical bundle path's parent folder
  // decides, and a path that cannot be resolved counts as not installed.
  if (isPreview_) return true;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::canonical(bundle_.bundle, error).parent_path();
  if (error) return false;
  return isInstallationFolder(folder, bundle_.home);
}

bool AppModel::isInstallationFolder(const std::filesystem::path& folder, const std::filesystem::path& home) {
  // The system folder, the packaged install folder and the user's own Applications folder qualify.
  // The personal one is resolved weakly so it need not exist, and any resolution error rejects it.
  if (folder == "/Applications" || folder == CORVANE_PACKAGE_FOLDER) return true;
  std::error_code error;
  std::filesystem::path personal = std::filesystem::weakly_canonical(home / "Applications", error);
  return !error && folder == personal;
}

bool AppModel::registered() const {
  // A service still waiting for the user's approval counts as registered.
  return serviceStatus_ == LoginItemStatus::enabled || serviceStatus_ == LoginItemStatus::requiresApproval;
}

bool AppModel::signingOut() const { return snapshot_ && snapshot_->signOutPending.value_or(false); }

bool AppModel::revoked() const {
  return snapshot_ && snapshot_->health &&
         (snapshot_->health->deviceRevoked.value_or(false) || snapshot_->health->state == "revoked");
}

bool AppModel::signedIn() const { return snapshotPaired() && !signingOut() && !revoked(); }

bool AppModel::statusIsCurrent() const { return snapshot_ && !statusError_; }

bool AppModel::canPrepareRepair() const {
  // snapshot_->health is dereferenced only after revoked() has confirmed it exists, because &&
  // stops at the first false operand.
  return isInstalled() && snapshotPaired() && revoked() && snapshot_->health->rePairReady.value_or(false) && !busy_ &&
         !checking_ && !statusError_;
}

bool AppModel::canVerifyEmail() const {
  if (emailSession_) return true;
  return emailChallenge_ && !expired(emailChallenge_->expiresAt, clock_()) && isSixDigits(emailCode_);
}

ConnectionState AppModel::state() const {
  return connectionState(snapshot_, serviceStatus_, isInstalled(), statusError_.has_value(), clock_());
}

std::vector<Login> AppModel::pendingLogins() const {
  // An absent login list gives an empty vector. Sorting is by expiry, soonest first, with
  // unparsable expiries first as the distant past; equal expiries are ordered by id, so the order
  // stays the same across refreshes.
  std::vector<Login> logins = snapshot_ && snapshot_->logins ? *snapshot_->logins : std::vector<Login>{};
  std::stable_sort(logins.begin(), logins.end(), [](const Login& a, const Login& b) {
    WallTime first = parseTimestamp(a.expiresAt).value_or(distantPast);
    WallTime second = parseTimestamp(b.expiresAt).value_or(distantPast);
    return first != second ? first < second : a.id < b.id;
  });
  return logins;
}

bool AppModel::hasOpenPairing() const { return pairing_ && !expired(pairing_->expiresAt, clock_()); }

std::string AppModel::statusDetail() const {
  // The checks run in priority order and the first match wins. A revoked device not yet ready to
  // re-pair, for example, gets the cleanup text even while the service is registered and online.
  ConnectionState current = state();
  if (current == ConnectionState::checking) return L10n::text("Checking…");
  if (!isInstalled()) return L10n::text("Move Corvane to Applications, then reopen it to pair.");
  if (snapshot_ && !snapshot_->codexAvailable)
    return L10n::text(
        "The bundled Codex is incomplete. Reinstall the app. No separate Python, Node, or Codex installation is "
        "needed.");
  if (signingOut())
    return L10n::text(
        "Execution has stopped. Keep this computer online to finish unlinking and removing Corvane credentials.");
  if (!statusIsCurrent())
    return L10n::text(
        "The latest status could not be confirmed. Last known information is shown; check again before making "
        "changes.");
  if (!snapshotPaired())
    return L10n::text(
        "Sign in with your iPhone or an email code. This computer will be linked to your Corvane account.");
  if (revoked() && snapshot_->health->rePairReady.value_or(false))
    return L10n::text(
        "Old connection cleanup is confirmed. You can pair again, then reconnect Codex accounts from your iPhone.");
  if (revoked())
    return L10n::text(
        "The old device is disabled. Keep the background service running and online while it cleans up credentials "
        "and reports results.");
  if (serviceStatus_ == LoginItemStatus::requiresApproval)
    return L10n::text("Allow Corvane to run in the background in the desktop's autostart settings.");
  if (!registered())
    return L10n::text("Once started, the executor runs automatically when you log in to this computer.");
  if (current == ConnectionState::online)
    return L10n::text("This computer is available for background tasks. ChatGPT authorization is managed separately.");
  if (snapshot_->health && snapshot_->health->state == "storage_error")
    return L10n::text("The executor cannot save task state. Check disk space and folder permissions.");
  return L10n::text(
      "Background activity is enabled, but a recent connection has not been confirmed. Check your network and unlock "
      "the login keyring, then check status again.");
}

std::string AppModel::quitDetail() const {
  // Sign-out and revocation are answered first, since quitting then affects clean-up; otherwise an
  // online state wins over a pending approval.
  bool approval = serviceStatus_ == LoginItemStatus::requiresApproval;
  if (signingOut() || revoked()) {
    if (approval) return L10n::text("Background activity still needs your permission.");
    if (registered() && statusIsCurrent())
      return L10n::text("Background cleanup can continue. Reopen Corvane to confirm completion.");
    if (registered()) return L10n::text("Cleanup is not confirmed. Reopen Corvane to check its status.");
    return L10n::text("Cleanup is paused while the background service is stopped. Reopen Corvane to continue.");
  }
  if (state() == ConnectionState::online)
    return L10n::text("Quitting this interface leaves the background service running.");
  if (approval) return L10n::text("Background activity still needs your permission.");
  if (registered()) return L10n::text("Background activity is enabled; its connection is not confirmed.");
  return L10n::text("The background service is not enabled.");
}

QCoro::Task<> AppModel::refresh() {
  // The service status is read synchronously before any helper call, so the view shows it at once
  // while the snapshot is still pending.
  if (isPreview_ || checking_ || busy_) co_return;
  checking_ = true;
  serviceStatus_ = service_.status();
  announce();
  co_await refreshSteps();
  checking_ = false;
  announce();
}

QCoro::Task<> AppModel::refreshSteps() {
  std::vector<std::string> prepareRepairArguments{"prepare-repair"};
  std::vector<std::string> pollArguments = originArguments("pair-poll");
  // Each failure is captured inside the catch and acted on after it, because co_await may not
  // appear in a handler. Every failure ends the pass with statusError_ set, leaving later steps to
  // the next tick.
  std::optional<std::string> failure;
  try {
    HelperSnapshot first = co_await helper_.snapshot();
    receive(first);
    statusError_.reset();
  } catch (const std::exception& exception) {
    failure = describe(exception);
  }
  if (failure) {
    statusError_ = failure;
    co_return;
  }

  if (!signingOut()) {
    // Leaving the signing-out state clears the refusal bookkeeping, so a later sign-out starts the
    // backoff at 5 s again.
    repairRefusal_.reset();
    repairRefusedOn_.reset();
    repairRefusals_ = 0;
  }
  // After a refusal, retirement is tried again only once the executor's health carries a new
  // updatedAt and the backoff has passed. Until then the refusal text stays as the status error.
  bool repairWaits = repairRefusedOn_ && snapshot_->health &&
                     (snapshot_->health->updatedAt == *repairRefusedOn_ || clock_() < repairRetryAt_);
  if (repairWaits) statusError_ = repairRefusal_;

  // The executor has confirmed a sign-out's clean-up: stop it and retire the
  // pairing, so that the Mac can be paired again.
  if (!repairWaits && signingOut() && snapshot_->health && snapshot_->health->rePairReady.value_or(false)) {
    try {
      // The service is stopped before prepare-repair runs, and a failure to stop ends the pass
      // with nothing retired.
      co_await service_.unregisterService();
    } catch (const std::exception& exception) {
      failure = describe(exception);
    }
    if (failure) {
      statusError_ = failure;
      co_return;
    }
    try {
      co_await helper_.run(prepareRepairArguments, std::nullopt);
    } catch (const std::exception& exception) {
      failure = repairRefusalText(exception);
    }
    if (failure) {
      // The executor must finish the clean-up, so it runs again.
      try {
        // A failed restart is ignored here; the next refresh reads the service status again.
        service_.registerService();
      } catch (const std::exception&) {
      }
      repairRefusal_ = failure;
      repairRefusedOn_ = snapshot_->health->updatedAt;
      // On the third refusal, for example, the count becomes 3 and the next try waits at least 20
      // s.
      repairRefusals_ = std::min(repairRefusals_ + 1, maximumRepairRefusals);
      repairRetryAt_ = clock_() + repairBackoff(repairRefusals_);
      statusError_ = failure;
      co_return;
    }
    repairRefusal_.reset();
    repairRefusedOn_.reset();
    repairRefusals_ = 0;
    try {
      // A fresh snapshot confirms the retirement before the service status is read again.
      HelperSnapshot after = co_await helper_.snapshot();
      receive(after);
    } catch (const std::exception& exception) {
      failure = describe(exception);
    }
    if (failure) {
      statusError_ = failure;
      co_return;
    }
    serviceStatus_ = service_.status();
  }

  // Polling happens only while unpaired with a pairing that is still open and unexpired.
  if (snapshotPaired() || !hasOpenPairing()) co_return;
  std::map<std::string, std::string> answer;
  std::optional<std::string> token = pairing_->pollToken;
  try {
    // The poll token goes as the run's input, as the JSON bodies do elsewhere, and not as an
    // argument.
    std::string bytes = co_await helper_.run(pollArguments, token);
    answer = decoding::stringObject(bytes);
  } catch (const std::exception& exception) {
    failure = describe(exception);
  }
  if (failure) {
    statusError_ = failure;
    co_return;
  }
  // A missing status reads as an empty string, because map's operator[] inserts one. Any answer
  // other than paired ends the pass quietly, and the next tick polls again.
  if (answer["status"] != "paired") co_return;
  // Once paired, the pairing and email state are dropped and a new snapshot is read. The service
  // is then registered so the executor starts.
  pairing_.reset();
  clearEmail();
  try {
    HelperSnapshot paired = co_await helper_.snapshot();
    receive(paired);
  } catch (const std::exception& exception) {
    failure = describe(exception);
  }
  if (failure) {
    statusError_ = failure;
    co_return;
  }
  try {
    service_.registerService();
    serviceStatus_ = service_.status();
  } catch (const std::exception& exception) {
    statusError_ = describe(exception);
  }
}

void AppModel::receive(HelperSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  const HelperSnapshot& current = *snapshot_;
  // The revoked test is repeated on the incoming snapshot. History is kept only for a paired
  // snapshot that is neither signing out nor revoked; any other snapshot empties it, so logins
  // from an earlier pairing never carry over.
  bool revokedHealth =
      current.health && (current.health->deviceRevoked.value_or(false) || current.health->state == "revoked");
  if (current.paired && !current.signOutPending.value_or(false) && !revokedHealth)
    authorizationHistory_.update(current.logins.value_or(std::vector<Login>{}));
  else
    authorizationHistory_ = AuthorizationHistory{};
  announce();
}

QCoro::Task<Pairing> AppModel::startPairing() {
  std::vector<std::string> arguments = originArguments("pair-start");
  arguments.push_back("--name");
  // The device name is cut to 80 grapheme clusters. Helper and decoding failures propagate to the
  // caller, which owns busy_ and error_.
  arguments.push_back(firstCharacters(deviceName_, 80));
  std::string bytes = co_await helper_.run(arguments, std::nullopt);
  co_return decodePairing(bytes);
}

QCoro::Task<> AppModel::createPairing() {
  // statusIsCurrent() is checked before snapshot_->codexAvailable, so the snapshot is known to
  // exist when it is read.
  if (isPreview_ || !isInstalled() || snapshotPaired() || busy_ || !statusIsCurrent() || !snapshot_->codexAvailable)
    co_return;
  busy_ = true;
  error_.reset();
  announce();
  try {
    Pairing opened = co_await startPairing();
    pairing_ = opened;
  } catch (const std::exception& exception) {
    error_ = describe(exception);
  }
  busy_ = false;
  announce();
}

QCoro::Task<> AppModel::sendEmailCode() {
  if (isPreview_ || busy_ || snapshotPaired() || !isInstalled() || clock_() < emailResendAvailableAt_ ||
      emailSession_ || !statusIsCurrent())
    co_return;
  // A pairing is opened first when none is open; createPairing sets and clears busy_ itself, and a
  // failure to open ends the call here.
  if (!hasOpenPairing()) co_await createPairing();
  if (!hasOpenPairing()) co_return;
  busy_ = true;
  error_.reset();
  announce();
  std::vector<std::string> arguments = originArguments("email-start");
  json body = json::object();
  body["email"] = trimmed(email_);
  body["language"] = L10n::language(platform::preferredLanguages());
  std::optional<std::string> input = body.dump();
  try {
    std::string bytes = co_await helper_.run(arguments, input);
    json object = decoding::parseObject(bytes);
    EmailChallenge challenge{decoding::requiredString(object, "challengeId"),
                             decoding::requiredString(object, "expiresAt")};
    emailChallenge_ = challenge;
    // A new code is held off for 60 s after each successful send. The typed code is cleared so an
    // earlier challenge's code is never sent with the new one.
    emailResendAvailableAt_ = clock_() + std::chrono::seconds(60);
    emailCode_.clear();
  } catch (const std::exception& exception) {
    error_ = describe(exception);
  }
  busy_ = false;
  announce();
}

QCoro::Task<> AppModel::verifyEmail() {
  // Works in two stages: the code is exchanged once for a session token, then the pairing is
  // confirmed with that token. An expired challenge is refused only while no session token exists
  // yet.
  if (isPreview_ || busy_ || snapshotPaired() || !emailChallenge_) co_return;
  if (!emailSession_ && expired(emailChallenge_->expiresAt, clock_())) {
    error_ = L10n::text("This verification code has expired. Request a new code.");
    announce();
    co_return;
  }
  if (!canVerifyEmail()) co_return;
  busy_ = true;
  error_.reset();
  announce();
  try {
    if (!emailSession_) {
      std::vector<std::string> arguments = originArguments("email-verify");
      json body = json::object();
      body["challengeId"] = emailChallenge_->challengeId;
      body["code"] = emailCode_;
      std::optional<std::string> input = body.dump();
      std::string bytes = co_await helper_.run(arguments, input);
      // Kept through a failed confirmation, so a retry needs no new code.
      emailSession_ = decoding::requiredString(decoding::parseObject(bytes), "token");
    }
    // An expired or missing pairing is replaced before confirming, since the confirmation carries
    // its id and code.
    if (!hasOpenPairing()) {
      Pairing opened = co_await startPairing();
      pairing_ = opened;
    }
    if (!pairing_ || !emailSession_) throw HelperError(HelperError::Kind::failed);
    std::vector<std::string> arguments = originArguments("pair-confirm");
    json body = json::object();
    body["token"] = *emailSession_;
    body["id"] = pairing_->id;
    body["code"] = pairing_->code;
    std::optional<std::string> input = body.dump();
    co_await helper_.run(arguments, input);
    // Email state is cleared only after confirmation succeeds. On failure error_ keeps the message
    // and the session token survives for a retry.
    clearEmail();
  } catch (const std::exception& exception) {
    error_ = describe(exception);
  }
  busy_ = false;
  announce();
  // busy_ is cleared before this refresh, which returns at once while it is set; the refresh reads
  // the outcome whether confirmation succeeded or not.
  co_await refresh();
}

void AppModel::clearEmail() {
  emailChallenge_.reset();
  emailCode_.clear();
  emailSession_.reset();
  error_.reset();
  announce();
}

QCoro::Task<> AppModel::signOut() {
  // Only a signed-in device with a current status may sign out; the same snapshot is then read
  // again so signingOut() turns true before the restart.
  if (isPreview_ || busy_ || checking_ || !signedIn() || !statusIsCurrent()) co_return;
  busy_ = true;
  error_.reset();
  announce();
  try {
    std::vector<std::string> arguments{"sign-out"};
    co_await helper_.run(arguments, std::nullopt);
    HelperSnapshot after = co_await helper_.snapshot();
    receive(after);
    // A restart: the executor that starts again carries out the sign-out.
    co_await service_.unregisterService();
    service_.registerService();
    serviceStatus_ = service_.status();
  } catch (const std::exception& exception) {
    error_ = describe(exception);
  }
  busy_ = false;
  announce();
  co_await refresh();
}

std::string AppModel::authorize(const Login& login) {
  std::string gone = L10n::text("This request is no longer available. Check its status on your iPhone.");
  std::optional<std::string> url = login.safeURL(clock_());
  // Returns the text to show and never throws. safeURL must give a URL for the current time, and
  // the login must still be listed with the same id and user code; otherwise nothing is copied or
  // opened.
  if (isPreview_ || !signedIn() || !statusIsCurrent() || !url) return gone;
  auto logins = pendingLogins();
  bool listed = std::any_of(logins.begin(), logins.end(), [&](const Login& shown) {
    return shown.id == login.id && shown.userCode == login.userCode;
  });
  if (!listed) return gone;
  // Copying comes before opening, and the two results choose among three messages.
  bool copied = desktop_.copyToPasteboard(login.userCode);
  bool opened = desktop_.openURL(*url);
  if (opened && copied) return L10n::text("Code copied and official page opened. Authorization is not yet confirmed.");
  if (opened) return L10n::text("Official page opened, but copying failed. Enter the code shown here.");
  return L10n::text("Could not open the official page. Try again or check your default browser.");
}

QCoro::Task<> AppModel::prepareRepair() {
  if (isPreview_ || !canPrepareRepair()) co_return;
  busy_ = true;
  error_.reset();
  // The service is stopped only when it was registered, and restarted after a failure only in that
  // case, so a service the user had stopped stays stopped. Every failure shows the same fixed
  // message.
  bool wasRegistered = registered();
  announce();
  bool failed = false;
  try {
    if (wasRegistered) co_await service_.unregisterService();
    std::vector<std::string> arguments{"prepare-repair"};
    co_await helper_.run(arguments, std::nullopt);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    error_ = L10n::text(
        "Cannot pair again yet. Stay online and let the background service finish credential cleanup and reporting, "
        "then retry.");
    if (wasRegistered) {
      try {
        service_.registerService();
      } catch (const std::exception&) {
      }
    }
  }
  busy_ = false;
  announce();
  co_await refresh();
}

QCoro::Task<> AppModel::start() {
  // statusIsCurrent() precedes the codexAvailable read, so the snapshot exists when it is
  // dereferenced. A failed registration shows a fixed message, and the refresh afterwards reads
  // the real status.
  if (isPreview_ || !isInstalled() || !snapshotPaired() || busy_ || checking_ || !statusIsCurrent() ||
      !snapshot_->codexAvailable)
    co_return;
  busy_ = true;
  error_.reset();
  announce();
  try {
    service_.registerService();
  } catch (const std::exception&) {
    error_ = L10n::text(
        "The background service could not start. Check background permissions in the desktop's autostart settings "
        "and retry.");
  }
  busy_ = false;
  announce();
  co_await refresh();
}

QCoro::Task<> AppModel::stop() {
  // Stopping requires a signed-in device with a current status and a registered service.
  if (isPreview_ || busy_ || checking_ || !signedIn() || !statusIsCurrent() || !registered()) co_return;
  busy_ = true;
  error_.reset();
  announce();
  bool failed = false;
  try {
    co_await service_.unregisterService();
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) error_ = L10n::text("The background service could not stop. Try again later.");
  busy_ = false;
  announce();
  co_await refresh();
}

QCoro::Task<> AppModel::setAutomaticDiagnostics(bool enabled) {
  if (isPreview_ || busy_) co_return;
  busy_ = true;
  announce();
  std::vector<std::string> arguments{"diagnostics-setting"};
  // The body is one of two fixed JSON texts. The reply replaces the snapshot's diagnostics
  // settings only when a snapshot exists.
  std::optional<std::string> input = enabled ? "{\"enabled\":true}" : "{\"enabled\":false}";
  try {
    std::string bytes = co_await helper_.run(arguments, input);
    if (snapshot_) snapshot_->supportDiagnostics = SupportDiagnostics::decode(bytes);
  } catch (const std::exception&) {
    error_ = L10n::text("Could not update diagnostic settings. Try again.");
  }
  busy_ = false;
  announce();
}

QCoro::Task<std::optional<std::string>> AppModel::reportProblem(std::string description) {
  // Returns a message to show, or nothing on success. A busy model gets a wait message instead of
  // a queued report.
  if (isPreview_ || busy_) co_return L10n::text("Please wait and try again.");
  busy_ = true;
  announce();
  bool failed = false;
  std::vector<std::string> arguments{"support-report"};
  json body = json::object();
  body["description"] = description;
  // The replace handler turns invalid UTF-8 in the description into replacement characters instead
  // of letting dump throw.
  std::optional<std::string> input = body.dump(-1, ' ', false, json::error_handler_t::replace);
  try {
    std::string bytes = co_await helper_.run(arguments, input);
    if (snapshot_) snapshot_->supportDiagnostics = SupportDiagnostics::decode(bytes);
  } catch (const std::exception&) {
    failed = true;
  }
  busy_ = false;
  announce();
  if (failed) co_return L10n::text("Could not prepare the report. You can export diagnostics instead.");
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> AppModel::exportDiagnostics() {
  if (isPreview_ || busy_) co_return std::nullopt;
  std::optional<std::filesystem::path> destination =
      co_await desktop_.chooseSaveDestination("Corvane-diagnostics.json");
  // busy_ is checked again after the save dialog, since another action may have started while it
  // was open. A cancelled dialog returns nothing.
  if (!destination || busy_) co_return std::nullopt;
  busy_ = true;
  announce();
  bool written = false;
  try {
    std::vector<std::string> arguments{"diagnostics"};
    std::string bytes = co_await helper_.run(arguments, std::nullopt);
    json report = decoding::parseObject(bytes);
    // Missing version fields are written as unknown. The report is written atomically with
    // two-space indentation and a trailing newline, and any exception counts as not written.
    report["appVersion"] = bundle_.shortVersion.value_or("unknown");
    report["appBuild"] = bundle_.buildVersion.value_or("unknown");
    report["macOS"] = bundle_.systemVersion;
    written = writeAtomically(*destination, report.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  } catch (const std::exception&) {
  }
  busy_ = false;
  announce();
  if (written) co_return L10n::text("Diagnostics exported. You can send this file to support.");
  co_return L10n::text("Could not export diagnostics. Check the destination and try again.");
}

}  // namespace corvane::app
