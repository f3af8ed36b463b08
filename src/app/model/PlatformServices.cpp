#include "app/model/PlatformServices.h"

#include "app/model/WorkerThread.h"
#include "localization/L10n.h"

namespace corvane::app {

LoginItemStatus LoginItemService::status() { return item_.status(); }

// The user sees why the service manager said no, in its own words, when it
// gave a reason.
void LoginItemService::registerService() {
  auto result = item_.registerService();
  if (result) return;
  if (result.message.empty()) throw ServiceError(L10n::text("The background service could not be registered."));
  throw ServiceError(L10n::text("The background service could not be registered: %1$@", result.message));
}

QCoro::Task<> LoginItemService::unregisterService() {
  platform::LoginItem item = item_;
  std::function<platform::ServiceManager::Result()> work = [item] { return item.unregisterService(); };
  auto result = co_await WorkerThread<platform::ServiceManager::Result>(work);
  if (result) co_return;
  if (result.message.empty()) throw ServiceError(L10n::text("The background service could not be unregistered."));
  throw ServiceError(L10n::text("The background service could not be unregistered: %1$@", result.message));
}

}  // namespace corvane::app
