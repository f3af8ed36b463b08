/*
 * Pauses and stops the background service around an update and starts it again afterwards, as a
 * sequence of replaceable steps. drain asks the helper to prepare, polls readiness for the
 * returned id, records in the settings that the service must be resumed, and only then stops it.
 * restore withdraws any drain and, when that record is set, starts the service and clears the
 * record. The live steps talk to the helper tool and the service handle.
 */
#include "app/model/UpdateServiceLifecycle.h"

#include <qcoro/qcorotimer.h>

#include <chrono>

#include "app/model/HelperError.h"

namespace corvane::app {

namespace {

QCoro::Task<> oneSecond() { co_await QCoro::sleepFor(std::chrono::seconds(1)); }

QCoro::Task<std::string> prepareUpdate(HelperClient helper) {
  std::vector<std::string> arguments{"prepare-update"};
  std::string bytes = co_await helper.run(arguments, std::nullopt);
  auto values = decoding::stringObject(bytes);
  auto id = values.find("id");
  // A reply without an id cannot be matched against later snapshots, so it is rejected as an
  // invalid response.
  if (id == values.end()) throw HelperError(HelperError::Kind::invalidResponse);
  co_return id->second;
}

QCoro::Task<bool> drainedFor(HelperClient helper, std::string id) {
  HelperSnapshot snapshot = co_await helper.snapshot();
  // Ready only when the snapshot has health, that health reports this same preparation id, and
  // updateReady is set; a missing updateReady counts as not ready.
  co_return snapshot.health&& snapshot.health->updatePreparationID == id&& snapshot.health->updateReady.value_or(false);
}

QCoro::Task<> cancelUpdate(HelperClient helper) {
  std::vector<std::string> arguments{"cancel-update"};
  co_await helper.run(arguments, std::nullopt);
}

QCoro::Task<> stopService(std::shared_ptr<BackgroundService> service) { co_await service->unregisterService(); }

QCoro::Task<bool> serviceEnabled(std::shared_ptr<BackgroundService> service) {
  ServiceCheck check = co_await service->status();
  co_return check.status == LoginItemStatus::enabled;
}

QCoro::Task<> startService(std::shared_ptr<BackgroundService> service) {
  ServiceCheck check = co_await service->status();
  // Registering only when the status is not enabled makes start a no-op on a running service.
  if (check.status != LoginItemStatus::enabled) co_await service->registerService();
}

}  // namespace

UpdateServiceLifecycle::UpdateServiceLifecycle(QSettings& defaults, Operations operations)
    : defaults_(defaults), operations_(std::move(operations)) {
  if (!operations_.wait) operations_.wait = oneSecond;
}

std::unique_ptr<UpdateServiceLifecycle> UpdateServiceLifecycle::live(QSettings& defaults, HelperClient helper,
                                                                     std::shared_ptr<BackgroundService> service) {
  Operations operations;
  operations.enabled = [service] { return serviceEnabled(service); };
  operations.pause = [helper] { return prepareUpdate(helper); };
  operations.ready = [helper](std::string id) { return drainedFor(helper, std::move(id)); };
  operations.cancel = [helper] { return cancelUpdate(helper); };
  operations.stop = [service] { return stopService(service); };
  operations.start = [service] { return startService(service); };
  return std::make_unique<UpdateServiceLifecycle>(defaults, std::move(operations));
}

QCoro::Task<> UpdateServiceLifecycle::restore() {
  co_await operations_.cancel();
  if (defaults_.value(resumeKey, false).toBool()) {
    co_await operations_.start();
    defaults_.remove(resumeKey);
    // sync writes the removal out at once, so a later crash cannot resume the service again from a
    // stale flag.
    defaults_.sync();
  }
}

QCoro::Task<> UpdateServiceLifecycle::drain(std::function<bool()> pending) {
  // Any status other than enabled means there is nothing to drain: no flag is written and nothing
  // is stopped.
  if (!co_await operations_.enabled()) co_return;
  std::string id = co_await operations_.pause();
  if (!pending()) throw UpdateCancelled();
  bool ready = co_await operations_.ready(id);
  // With 120 checks: one check runs before the loop, then each pass waits first, so the 120th wait
  // throws timedOut after 120 checks, about two minutes with the default one-second wait.
  for (int attempt = 0; !ready;) {
    co_await operations_.wait();
    if (attempt == readinessChecks - 1) throw HelperError(HelperError::Kind::timedOut);
    ++attempt;
    if (!pending()) throw UpdateCancelled();
    ready = co_await operations_.ready(id);
  }
  if (!pending()) throw UpdateCancelled();
  // Written before the stop: a crash in between still resumes the service.
  defaults_.setValue(resumeKey, true);
  defaults_.sync();
  co_await operations_.stop();
}

}  // namespace corvane::app
