#include "executor/agent/Agent.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "executor/agent/QuotaReport.h"
#include "executor/support/CVError.h"
#include "localization/L10n.h"
#include "platform/Log.h"

namespace corvane {

namespace {

constexpr double connectedInterval = 30;
constexpr double disconnectedInterval = 5;
constexpr double maximumSyncBackoff = 300;
constexpr int maximumSyncFailures = 7;
constexpr double maximumWakeBackoff = 60;

double seconds(std::chrono::microseconds duration) { return std::chrono::duration<double>(duration).count(); }

bool isStorage(const CVError& error) { return error.kind() == CVError::Kind::storage; }

// The coordinator no longer accepts the device's token: it has deleted or
// disabled the device, and will neither ask for clean-up nor take reports.
bool isForgotten(const CVError& error) {
  return error.kind() == CVError::Kind::network && (error.status() == 401 || error.status() == 403);
}

const platform::Logger& logger() {
  static const platform::Logger log("executor");
  return log;
}

}  // namespace

Agent::Agent(const CoordinatorClient& client, Journal& journal, AgentHooks hooks, AgentTimer& timer,
             AgentOptions options)
    : client_(client),
      journal_(journal),
      hooks_(std::move(hooks)),
      timer_(timer),
      options_(options),
      delivery_(client, journal, timer.clock(),
                {.beat = [this] { deliveryBeat_ = timer_.clock().continuousSeconds(); },
                 .settled = [this] { requestWake(); },
                 .refused =
                     [this](const std::string& taskID, const std::string& action) {
                       if (hooks_.onResultRefused) hooks_.onResultRefused(taskID, action);
                     }}) {}

Agent::~Agent() {
  std::list<TaskThread> tasks;
  {
    std::lock_guard guard(tasksMutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks)
    if (task.thread.joinable()) task.thread.join();
}

bool Agent::signingOut() const { return hooks_.signingOut && hooks_.signingOut(); }

std::optional<std::string> Agent::updatePreparation() const {
  return hooks_.updatePreparation ? hooks_.updatePreparation() : std::nullopt;
}

bool Agent::draining() const { return handingOver_ || updatePreparation().has_value(); }

int& Agent::counter(TaskAction action) {
  switch (action) {
    case TaskAction::connect:
      return connectCount_;
    case TaskAction::remove:
      return removeCount_;
    case TaskAction::read:
    case TaskAction::ping:
      break;
  }
  return readPingCount_;
}

// ---- the loop ----

void Agent::run() {
  std::vector<std::thread> workers;
  auto running = [this] {
    std::lock_guard guard(lock_);
    return !stopped_;
  };
  workers.emplace_back([this] { diagnosticsLoop(); });
  workers.emplace_back([this] { wakeLoop(); });
  workers.emplace_back([this] { deliveryLoop(); });
  workers.emplace_back([this] { samplerLoop(); });
  if (hooks_.watchRequests)
    workers.emplace_back([this, running] {
      try {
        hooks_.watchRequests(running, [this] { requestsChanged(); });
      } catch (const std::exception&) {
        // The synchronisations still see the requests, only later.
      }
    });
  if (hooks_.watchExecutable)
    workers.emplace_back([this, running] {
      try {
        hooks_.watchExecutable(running, [this] { handOver(); });
      } catch (const std::exception&) {
        // The old build runs on until it is restarted some other way.
      }
    });
  deliveryBeat_ = timer_.clock().continuousSeconds();
  if (options_.notifier) {
    options_.notifier->ready();
    workers.emplace_back([this] { watchdogLoop(); });
  }

  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopped_) break;
    }
    syncStartedAt_ = timer_.clock().continuousSeconds();
    try {
      tick();
    } catch (const CVError& error) {
      if (isStorage(error)) healthFailure();
    } catch (const std::exception&) {
      // Counted and published by the tick.
    }
    syncStartedAt_ = std::numeric_limits<double>::infinity();
    if (handOverDue()) stop();
    double delay;
    bool backingOff;
    {
      std::lock_guard guard(lock_);
      delay = syncDelay();
      if (handingOver_) delay = std::min(delay, handOverWait());
      backingOff = syncFailures_ > 0;
    }
    // A wake that is already pending ends the wait before it starts. The
    // coordinator's wakes do not cut a back-off short: an overloaded
    // coordinator that keeps waking its executors must not bring their
    // synchronisations back at the rate of its wakes.
    std::unique_lock wait(wakeMutex_);
    timer_.wait(AgentTimer::Wait::sync, wakeCondition_, wait, delay,
                [this, backingOff] { return wakePending_ || (coordinatorWakePending_ && !backingOff); });
    wakePending_ = false;
    coordinatorWakePending_ = false;
  }

  // The workers are ours to wait for: they end within a pause or a wake
  // channel poll of the stop, and none may outlive the agent.
  for (auto& worker : workers) worker.join();
}

double Agent::syncDelay() {
  if (syncFailures_ < 1) return wakeConnected_ && !revoked_ ? connectedInterval : disconnectedInterval;
  int exponent = std::min(syncFailures_, maximumSyncFailures) - 1;
  return std::min(5.0 * std::pow(2.0, exponent) * timer_.jitter(), maximumSyncBackoff);
}

void Agent::tick() {
  try {
    journal_.execute("UPDATE health SET nonce=nonce+1 WHERE id=1");
    journal_.pruneQuotaDiagnostics(timer_.clock().wallTime());
  } catch (const std::exception&) {
    healthFailure();
  }

  try {
    if (signingOut()) {
      {
        std::lock_guard guard(lock_);
        revoked_ = true;
      }
      try {
        client_.post("/v1/executor/sign-out", Json::object());
      } catch (const CVError& error) {
        if (!isForgotten(error)) throw;
        forgetDevice();
        {
          std::lock_guard guard(lock_);
          syncFailures_ = 0;
        }
        publishHealth(std::nullopt);
        return;
      }
    }
    Json response = synchronize();
    bool failed;
    {
      std::lock_guard guard(lock_);
      failed = storageFailed_;
    }
    if (!failed) acceptOffers(response);
    {
      std::lock_guard guard(lock_);
      syncFailures_ = 0;
    }
    publishHealth(std::nullopt);
  } catch (const std::exception&) {
    {
      std::lock_guard guard(lock_);
      syncFailures_ = std::min(syncFailures_ + 1, maximumSyncFailures);
    }
    publishHealth(AgentHealthError::coordinatorUnavailable);
    throw;
  }
}

void Agent::forgetDevice() {
  bool idle;
  {
    std::lock_guard guard(lock_);
    forgotten_ = true;
    idle = busy_.empty() && activeIDs_.empty();
  }
  // Nothing new starts once revoked: no offers come without a
  // synchronisation, and the sampler takes no credential.
  bool clean = idle && (!hooks_.removeAccounts || hooks_.removeAccounts());
  std::lock_guard guard(lock_);
  cleanupComplete_ = clean;
}

void Agent::handOver() {
  {
    std::lock_guard guard(lock_);
    if (handingOver_ || stopped_) return;
    handingOver_ = true;
    handOverSince_ = timer_.clock().continuousSeconds();
    idleSince_.reset();
  }
  logger().notice(
      "The executable was replaced on disk: taking no new work, handing over to the new build once the "
      "running tasks have ended");
  // The same news as an update request: the health shows it, and the
  // coordinator hears at once that no more work is taken.
  requestsChanged();
}

bool Agent::handOverDue() {
  double now = timer_.clock().continuousSeconds();
  bool idle;
  bool awaitDelivery;
  {
    std::lock_guard guard(lock_);
    if (!handingOver_ || stopped_) return false;
    idle = busy_.empty() && activeIDs_.empty();
    if (idle && !idleSince_) idleSince_ = now;
    if (!idle && now - handOverSince_ < handOverTaskLimit) return false;
    awaitDelivery = idle && !storageFailed_ && now - *idleSince_ < handOverDeliveryGrace;
  }
  if (awaitDelivery) {
    bool undelivered;
    try {
      undelivered = journal_.hasUndelivered();
    } catch (const std::exception&) {
      undelivered = false;  // the next run finds them, or the failure
    }
    if (undelivered) return false;
  }
  // The drain may have taken minutes: a replacement removed again meanwhile
  // would leave the service manager nothing to start.
  std::optional<std::string> replacement = hooks_.replacement ? hooks_.replacement() : std::optional<std::string>("");
  if (!replacement) {
    {
      std::lock_guard guard(lock_);
      handingOver_ = false;
      idleSince_.reset();
    }
    logger().notice("The replacement of the executable went again: taking work again with the running build");
    requestsChanged();
    return false;
  }
  {
    std::lock_guard guard(lock_);
    handedOver_ = true;
  }
  if (!idle) logger().error("Tasks still ran when the hand-over to the new build had waited its longest");
  logger().notice("Handing over to the new build" + (replacement->empty() ? "" : ": " + *replacement));
  return true;
}

bool Agent::handedOver() const {
  std::lock_guard guard(lock_);
  return handedOver_;
}

double Agent::handOverWait() const {
  double now = timer_.clock().continuousSeconds();
  double until = idleSince_ ? *idleSince_ + handOverDeliveryGrace : handOverSince_ + handOverTaskLimit;
  return std::max(until - now, 0.0);
}

void Agent::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  if (options_.notifier) options_.notifier->stopping();
  {
    std::lock_guard guard(pauseMutex_);
    stopRequested_ = true;
  }
  pauseCondition_.notify_all();
  requestWake();
  publishHealth(std::nullopt);
}

void Agent::requestWake() {
  {
    std::lock_guard guard(wakeMutex_);
    wakePending_ = true;
    ++wakeRequests_;
  }
  wakeCondition_.notify_all();
}

void Agent::wakeFromCoordinator() {
  {
    std::lock_guard guard(wakeMutex_);
    coordinatorWakePending_ = true;
    ++wakeRequests_;
  }
  wakeCondition_.notify_all();
}

void Agent::requestsChanged() {
  bool failing;
  {
    std::lock_guard guard(lock_);
    failing = syncFailures_ > 0;
  }
  // The last synchronisation's outcome stands; only the request is new.
  publishHealth(failing ? std::optional(AgentHealthError::coordinatorUnavailable) : std::nullopt);
  requestWake();
}

void Agent::setWakeConnected(bool connected) {
  {
    std::lock_guard guard(lock_);
    if (wakeConnected_ == connected) return;
    wakeConnected_ = connected;
  }
  // Only the interval changes, and a back-off overrides it: a channel that
  // keeps connecting and dropping must not bring synchronisations either.
  wakeFromCoordinator();
}

void Agent::healthFailure() {
  bool already;
  {
    std::lock_guard guard(lock_);
    already = storageFailed_;
    storageFailed_ = true;
  }
  publishHealth(std::nullopt);
  if (!already) requestWake();
}

void Agent::publishHealth(std::optional<AgentHealthError> error) {
  bool pendingEmpty = false;
  try {
    pendingEmpty = !journal_.hasUndelivered();
  } catch (const std::exception&) {
  }

  std::lock_guard guard(lock_);
  std::optional<std::string> preparation = updatePreparation();
  AgentHealth health;
  if (stopped_) {
    health.state = AgentHealthState::stopped;
  } else if (storageFailed_) {
    health.state = AgentHealthState::storageError;
    health.lastErrorCode = AgentHealthError::journalUnavailable;
  } else if (revoked_) {
    health.state = AgentHealthState::revoked;
    health.lastErrorCode = AgentHealthError::deviceRevoked;
  } else if (error) {
    health.state = AgentHealthState::offline;
    health.lastErrorCode = error;
  } else {
    health.state = AgentHealthState::online;
  }
  health.lastHeartbeatAt = lastHeartbeatAt_;
  health.deviceRevoked = revoked_;
  // Results for a coordinator that has forgotten the device have nobody
  // left to take them.
  bool nothingToReport = pendingEmpty || forgotten_;
  health.rePairReady =
      revoked_ && cleanupComplete_ && nothingToReport && activeIDs_.empty() && !error && !storageFailed_;
  health.updatePreparationID = preparation;
  health.updateReady = preparation.has_value() && busy_.empty() && !storageFailed_;
  if (hooks_.onHealth) hooks_.onHealth(health);
}

double Agent::remaining(WallTime date) const {
  std::optional<ServerClock> clock;
  {
    std::lock_guard guard(lock_);
    clock = serverClock_;
  }
  if (!clock) throw CVError::invalid(L10n::text("Missing server time"));
  return seconds(date - clock->serverTime) - (timer_.clock().continuousSeconds() - clock->monotonicAtSync);
}

std::map<std::string, QuotaSamplingPlan> Agent::samplingPlans() const {
  std::lock_guard guard(lock_);
  return samplingPlans_;
}

std::map<std::string, QuotaSamplingCursor> Agent::samplingCursors() const {
  std::lock_guard guard(lock_);
  return samplingCursors_;
}

void Agent::setSamplingCursor(const std::string& accountID, const QuotaSamplingCursor& cursor) {
  std::lock_guard guard(lock_);
  samplingCursors_[accountID] = cursor;
}

// ---- quota sampling and quota diagnostics ----

void Agent::withSamplingState(const std::function<void(SamplingState&)>& body) {
  std::lock_guard guard(lock_);
  bool accepting = !stopped_ && !revoked_ && !storageFailed_ && !signingOut() && !draining();
  SamplingState state{accepting, busy_, readPingCount_, samplingPlans_, samplingCursors_};
  body(state);
}

void Agent::diagnoseQuota(const std::string& accountID, const std::string& reason, const std::optional<Json>& report,
                          std::optional<int> httpStatus) {
  corvane::diagnoseQuota(journal_, timer_.clock().wallTime(), accountID, reason, report, httpStatus);
}

// ---- end of quota sampling ----

// ---- what a task body reads and changes ----

Agent::Standing Agent::standing() const {
  std::lock_guard guard(lock_);
  return Standing{stopped_, revoked_, signingOut()};
}

void Agent::restartSampling(const std::string& accountID, double confirmationUntil) {
  std::lock_guard guard(lock_);
  QuotaSamplingCursor& cursor = samplingCursors_[accountID];
  cursor.lastAttempt = -std::numeric_limits<double>::infinity();
  cursor.confirmationUntil = confirmationUntil;
}

// ---- worker threads ----

bool Agent::pause(double seconds) {
  std::unique_lock wait(pauseMutex_);
  timer_.wait(AgentTimer::Wait::worker, pauseCondition_, wait, seconds, [this] { return stopRequested_; });
  return !stopRequested_;
}

void Agent::diagnosticsLoop() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopped_ || revoked_ || signingOut()) return;
    }
    if (hooks_.uploadDiagnostics) {
      try {
        hooks_.uploadDiagnostics(*this);
      } catch (const std::exception&) {
        // The upload keeps its own back-off; the next pass tries again.
      }
    }
    if (!pause(5)) return;
  }
}

void Agent::wakeLoop() {
  int failures = 0;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (revoked_ || signingOut()) return;
    }
    bool connected = client_.listenForWakes(
        [this] {
          std::lock_guard guard(lock_);
          return !stopped_ && !revoked_ && !signingOut();
        },
        [this] { wakeFromCoordinator(); }, [this](bool state) { setWakeConnected(state); }, options_.wakeTiming);

    failures = connected ? 0 : std::min(failures, 5) + 1;
    double backoff = failures >= 2 ? 5.0 * std::pow(2.0, failures - 1) : 5.0;
    backoff = std::min(backoff * timer_.jitter(), maximumWakeBackoff);
    double deadline = timer_.clock().continuousSeconds() + backoff;
    for (;;) {
      double left;
      {
        std::lock_guard guard(lock_);
        if (revoked_ || signingOut()) break;
        left = deadline - timer_.clock().continuousSeconds();
      }
      if (left <= 0) break;
      if (!pause(std::min(left, 1.0))) break;
    }
    std::lock_guard guard(lock_);
    if (stopped_) return;
  }
}

bool Agent::alive() const {
  double now = timer_.clock().continuousSeconds();
  double syncStartedAt = syncStartedAt_.load();
  return (std::isinf(syncStartedAt) || now - syncStartedAt < syncStall) && now - deliveryBeat_.load() < deliveryStall;
}

void Agent::watchdogLoop() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopped_) return;
    }
    if (alive()) options_.notifier->watchdog();
    if (!pause(livenessInterval)) return;
  }
}

void Agent::deliveryLoop() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopped_ || storageFailed_) {
        deliveryBeat_ = std::numeric_limits<double>::infinity();
        return;
      }
    }
    deliveryBeat_ = timer_.clock().continuousSeconds();
    try {
      deliver();
    } catch (const CVError& error) {
      if (isStorage(error)) healthFailure();
    } catch (const std::exception&) {
    }
    std::unique_lock wait(pauseMutex_);
    timer_.wait(AgentTimer::Wait::worker, pauseCondition_, wait, 1,
                [this] { return stopRequested_ || deliveryRequested_; });
    if (stopRequested_) return;
    deliveryRequested_ = false;
  }
}

void Agent::samplerLoop() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopped_ || storageFailed_) return;
    }
    if (hooks_.sampleQuota) {
      try {
        hooks_.sampleQuota(*this);
      } catch (const CVError& error) {
        if (isStorage(error)) healthFailure();
      } catch (const std::exception&) {
      }
    }
    if (!pause(1)) return;
  }
}

// ---- synchronisation ----

Json Agent::syncBody() {
  bool preparing = draining();
  bool out = signingOut();
  bool canExecute = !stopped_ && !revoked_ && !out && !storageFailed_ && !preparing;
  bool canClean = !stopped_ && !storageFailed_ && !preparing;
  Json failureCode;
  if (canClean)
    failureCode = revoked_ ? Json("device_revoked") : Json();
  else
    failureCode = storageFailed_ ? "journal_unavailable" : "shutting_down";
  Json active = Json::array();
  for (const auto& id : activeIDs_) active.push_back(id);  // a std::set is sorted
  return Json{{"protocolVersion", 5},
              {"canExecute", canExecute},
              {"canClean", canClean},
              {"freeConnectSlots", canExecute ? connectSlots - connectCount_ : 0},
              {"freeReadPingSlots", canExecute ? readPingSlots - readPingCount_ : 0},
              {"freeCleanupSlots", canClean ? removeSlots - removeCount_ : 0},
              {"failureCode", failureCode},
              {"activeTaskIds", active}};
}

Json Agent::synchronize() {
  double started = timer_.clock().continuousSeconds();
  Json body;
  {
    std::lock_guard guard(lock_);
    body = syncBody();
  }
  Json response = client_.post("/v1/executor/sync", body);
  WallTime serverTime = parseTime(member(response, "serverTime"));

  std::vector<QuotaSamplingPlan> plans;
  const Json* planList = member(response, "samplingPlans");
  bool arrayOfObjects = planList && planList->is_array() &&
                        std::all_of(planList->begin(), planList->end(), [](const Json& e) { return e.is_object(); });
  if (arrayOfObjects) {
    // Not translated: a protocol fault the user cannot act on.
    if (planList->size() > maximumSamplingPlans) throw CVError::invalid("Too many sampling plans");
    for (const auto& plan : *planList) plans.emplace_back(plan);
  }

  const Json* revoked = member(response, "revoked");
  const Json* cleanupPending = member(response, "cleanupPending");
  std::lock_guard guard(lock_);
  serverClock_ = ServerClock{serverTime, started};
  revoked_ = revoked && revoked->is_boolean() && revoked->get<bool>();
  cleanupComplete_ = cleanupPending && cleanupPending->is_boolean() && !cleanupPending->get<bool>();
  lastHeartbeatAt_ = timer_.clock().wallTime();

  std::map<std::string, QuotaSamplingPlan> next;
  for (auto& plan : plans) {
    // A cursor belongs to one binding of the account: a new credential or
    // binding starts its sampling afresh.
    auto held = samplingPlans_.find(plan.accountID);
    if (held != samplingPlans_.end() &&
        (held->second.bindingVersion != plan.bindingVersion || held->second.credentialID != plan.credentialID))
      samplingCursors_.erase(plan.accountID);
    std::string account = plan.accountID;
    next.insert_or_assign(account, std::move(plan));
  }
  samplingPlans_ = std::move(next);
  std::erase_if(samplingCursors_, [&](const auto& entry) { return !samplingPlans_.contains(entry.first); });
  return response;
}

// ---- offers ----

void Agent::acceptOffers(const Json& response) {
  const Json* list = member(response, "tasks");
  if (!list || !list->is_array() || list->size() > maximumOffers)
    throw CVError::invalid(L10n::text("Invalid task list"));

  // An offer that fails validation costs only itself: the coordinator offers
  // it again with every answer, and refusing the whole list for it would
  // keep every other task from running for as long as it does.
  std::vector<ExecutorTask> tasks;
  tasks.reserve(list->size());
  size_t invalid = 0;
  for (const auto& offer : *list) {
    try {
      tasks.emplace_back(offer);
    } catch (const CVError&) {
      ++invalid;
    }
  }
  if (invalid > 0) logger().error("Invalid task offers were ignored: " + std::to_string(invalid));
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const ExecutorTask& a, const ExecutorTask& b) { return a.priority() < b.priority(); });

  for (const auto& task : tasks) {
    // Claimed before, perhaps by an earlier run of the process.
    if (journal_.contains(task.id)) continue;
    bool reserved;
    {
      std::lock_guard guard(lock_);
      reserved = reserve(task);
    }
    if (reserved) startTask(task);
  }
}

bool Agent::reserve(const ExecutorTask& task) {
  if (stopped_ || storageFailed_) return false;
  if (draining()) return false;
  // The same task offered twice (in one answer, or again while its first
  // offer is still being claimed) must run once: a second claim's journal
  // row would collide with the first.
  if (activeIDs_.contains(task.id)) return false;
  if (busy_.contains(task.credentialID)) return false;
  if ((revoked_ || signingOut()) && task.action != TaskAction::remove) return false;
  int limit = task.action == TaskAction::connect  ? connectSlots
              : task.action == TaskAction::remove ? removeSlots
                                                  : readPingSlots;
  int& count = counter(task.action);
  if (count >= limit) return false;
  ++count;
  busy_.insert(task.credentialID);
  activeIDs_.insert(task.id);
  return true;
}

void Agent::unreserve(const ExecutorTask& task) {
  busy_.erase(task.credentialID);
  activeIDs_.erase(task.id);
  --counter(task.action);
}

void Agent::release(const ExecutorTask& task) {
  {
    std::lock_guard guard(lock_);
    unreserve(task);
  }
  bool journalled;
  try {
    journalled = journal_.contains(task.id);
  } catch (const std::exception&) {
    return;
  }
  // The freed slot and the stored result reach the coordinator at once.
  if (!journalled) return;
  {
    std::lock_guard guard(pauseMutex_);
    deliveryRequested_ = true;
  }
  pauseCondition_.notify_all();
  requestWake();
}

void Agent::startTask(const ExecutorTask& task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body = [this, task, done] {
    try {
      if (hooks_.execute) hooks_.execute(*this, task);
    } catch (const CVError& error) {
      if (isStorage(error)) healthFailure();
    } catch (const std::exception&) {
      // Before the claim nothing was stored; the coordinator offers it again.
    }
    release(task);
    done->store(true);
  };
  std::thread thread;
  try {
    thread = options_.startThread ? options_.startThread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception&) {
    // No thread to be had (a task or memory limit of the system). The task
    // was not claimed, so the coordinator offers it again; its slot and
    // credential must not stay taken for ever.
    {
      std::lock_guard guard(lock_);
      unreserve(task);
    }
    logger().error("A task thread could not be started");
    return;
  }
  std::lock_guard guard(tasksMutex_);
  // Threads that have finished are joined here, so a long-running agent does
  // not pile them up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({std::move(thread), done});
}

// ---- delivery ----

void Agent::deliver() {
  {
    std::lock_guard guard(lock_);
    if (storageFailed_) return;
  }
  delivery_.pass();
}

}  // namespace corvane
