/*
 * Wraps the platform login item as the app's background service, running each service-manager call
 * on a worker thread and turning its result into what the user reads. The status call reports an
 * unavailable service through a problem instead of throwing, while register and unregister return
 * on success and otherwise throw a ServiceError. A manager that could not be reached (no user
 * manager, or no answer in time) is reported before any refusal, with the manager's message kept
 * as details and the unit name attached.
 */
#include "app/model/PlatformServices.h"

#include "app/model/WorkerThread.h"
#include "localization/L10n.h"

namespace corvane::app {

namespace {

using platform::ServiceManager;

// The manager's own words, kept under the explanation so that nothing it
// said is lost.
std::string withDetails(std::string text, const std::string& details) {
  // Empty details leave the text unchanged, so no dangling "systemctl says" line appears;
  // otherwise the manager's words follow on a new line.
  if (details.empty()) return text;
  return text + "\n" + L10n::text("systemctl says: %1$@", details);
}

// The error for a manager that could not be asked: what is wrong and what
// the user can do about it on this computer.
std::optional<ServiceError> unreachable(const ServiceManager::Result& result, const std::string& unit) {
  if (result.reach == ServiceManager::Reach::noManager)
    return ServiceError(withDetails(L10n::text("This session has no user service manager (systemd --user), so the "
                                               "background service cannot run. Log in to a desktop session that "
                                               "starts one, or run “loginctl enable-linger” and log in again."),
                                    result.message),
                        ServiceTrouble::noManager, result.message, unit);
  if (result.reach == ServiceManager::Reach::noAnswer)
    return ServiceError(withDetails(L10n::text("The user service manager did not answer in time. Check it with "
                                               "“systemctl --user status %1$@”.",
                                               unit),
                                    result.message),
                        ServiceTrouble::noAnswer, result.message, unit);
  // Any other reach means the manager was asked, so callers go on to treat the result as a
  // refusal.
  return std::nullopt;
}

}  // namespace

std::string serviceIdentifier(const BundleInfo& bundle) {
  return bundle.bundleIdentifier.value_or("com.corvane.macos");
}

QCoro::Task<ServiceCheck> LoginItemService::status() {
  // The lambda gets its own copy of the login item, so the worker thread never touches the member
  // while the coroutine is suspended.
  platform::LoginItem item = item_;
  std::function<platform::LoginItemCheck()> work = [item] { return item.check(); };
  auto check = co_await WorkerThread<platform::LoginItemCheck>(work);
  ServiceCheck result;
  result.status = check.status;
  // Only an unavailable status carries a problem, and only when the reach was noManager or
  // noAnswer; in every other case problem stays empty.
  if (check.status == LoginItemStatus::unavailable) result.problem = unreachable(check.problem, item_.unitName());
  co_return result;
}

// The user sees why the service manager said no, in its own words, when it
// gave a reason.
QCoro::Task<> LoginItemService::registerService() {
  platform::LoginItem item = item_;
  std::function<ServiceManager::Result()> work = [item] { return item.registerService(); };
  auto result = co_await WorkerThread<ServiceManager::Result>(work);
  if (result) co_return;
  // Unreachability is checked before the message, so a missing manager or a timeout raises its own
  // advice rather than a plain refusal.
  if (auto error = unreachable(result, item_.unitName())) throw *error;
  if (result.message.empty())
    throw ServiceError(L10n::text("The background service could not be registered."), ServiceTrouble::refused, {},
                       item_.unitName());
  throw ServiceError(L10n::text("The background service could not be registered: %1$@", result.message),
                     ServiceTrouble::refused, result.message, item_.unitName());
}

QCoro::Task<> LoginItemService::unregisterService() {
  platform::LoginItem item = item_;
  std::function<ServiceManager::Result()> work = [item] { return item.unregisterService(); };
  auto result = co_await WorkerThread<ServiceManager::Result>(work);
  if (result) co_return;
  if (auto error = unreachable(result, item_.unitName())) throw *error;
  if (result.message.empty())
    throw ServiceError(L10n::text("The background service could not be unregistered."), ServiceTrouble::refused, {},
                       item_.unitName());
  throw ServiceError(L10n::text("The background service could not be unregistered: %1$@", result.message),
                     ServiceTrouble::refused, result.message, item_.unitName());
}

}  // namespace corvane::app
