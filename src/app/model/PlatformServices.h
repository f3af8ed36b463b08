#pragma once

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/LoginItem.h"

namespace corvane::app {

using platform::LoginItemStatus;

// Why the service manager did not do what was asked: it refused, there is
// no user manager for this session, or it did not answer in time.
enum class ServiceTrouble { refused, noManager, noAnswer };

// A failure of the service manager; its text is what the user sees, naming
// the cause and what to do. details keeps the manager's own words (empty
// when it said nothing); unit names the service for a status command.
class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(const std::string& text, ServiceTrouble trouble = ServiceTrouble::refused,
                        std::string details = {}, std::string unit = {})
      : std::runtime_error(text), trouble_(trouble), details_(std::move(details)), unit_(std::move(unit)) {}
  ServiceTrouble trouble() const { return trouble_; }
  const std::string& details() const { return details_; }
  const std::string& unit() const { return unit_; }

 private:
  ServiceTrouble trouble_;
  std::string details_;
  std::string unit_;
};

// The background service's status; when it is unavailable, why, as the
// error the user reads.
struct ServiceCheck {
  LoginItemStatus status = LoginItemStatus::notRegistered;
  std::optional<ServiceError> problem;
};

// The tray app's background service (the executor run by the user's service
// manager), as the model needs it. Every call suspends until the manager is
// done and never blocks the caller's thread; each ends within a bound, a
// manager that does not answer by then being a failure (noAnswer).
class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  // Never throws: a manager that cannot be asked makes the status
  // unavailable, with the reason.
  virtual QCoro::Task<ServiceCheck> status() = 0;
  // Throws ServiceError.
  virtual QCoro::Task<> registerService() = 0;
  // Throws ServiceError.
  virtual QCoro::Task<> unregisterService() = 0;
};

// The desktop facilities the model's operations use.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Replaces the clipboard's content with text; false when that failed.
  virtual bool copyToPasteboard(const std::string& text) = 0;
  // Opens url in the default browser; false when nothing opened it (no
  // handler, or the opener failed). Suspends without blocking the caller.
  virtual QCoro::Task<bool> openURL(std::string url) = 0;
  // Shows file in the file manager; false when nothing opened. Suspends
  // without blocking the caller.
  virtual QCoro::Task<bool> revealFile(std::filesystem::path file) = 0;
  // Asks where to save a JSON file, proposing name; nothing when cancelled.
  virtual QCoro::Task<std::optional<std::filesystem::path>> chooseSaveDestination(std::string name) = 0;
};

// What the model reads from its application bundle and the system.
struct BundleInfo {
  std::filesystem::path bundle;                 // the .app folder
  std::optional<std::string> bundleIdentifier;  // CFBundleIdentifier
  std::optional<std::string> coordinatorURL;    // CorvaneCoordinatorURL
  std::optional<std::string> buildChannel;      // CorvaneBuildChannel
  std::optional<std::string> publicEDKey;       // SUPublicEDKey
  // CorvaneUpdateKeyring: the keyring the package installs for its APT
  // repository, which this platform's updates are signed against; nothing
  // when the build names no repository.
  std::optional<std::string> updateKeyring;
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString
  std::optional<std::string> buildVersion;  // CFBundleVersion
  std::optional<std::string> hostName;      // the computer's name
  std::string systemName = "unknown";       // the distribution and its version
  std::filesystem::path home;               // the user's home directory
};

// The identifier the bundle's service is named after: its
// CFBundleIdentifier, or the production one when it has none.
std::string serviceIdentifier(const BundleInfo& bundle);

// The background service on the platform's login-item layer. Every call runs
// on a worker thread of its own, since the service manager may take a while
// or hang; the manager's time limits bound each.
class LoginItemService : public BackgroundService {
 public:
  explicit LoginItemService(platform::LoginItem item) : item_(std::move(item)) {}
  QCoro::Task<ServiceCheck> status() override;
  QCoro::Task<> registerService() override;
  QCoro::Task<> unregisterService() override;

 private:
  platform::LoginItem item_;
};

}  // namespace corvane::app
