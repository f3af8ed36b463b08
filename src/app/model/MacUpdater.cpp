/*
 * Coordinates app updates with the background executor. Before an update installs, the executor is
 * drained through the lifecycle object, and it is restored whenever installation does not go
 * ahead. Framework callbacks set installationPending_ and hand over an install closure.
 * installDrain or quitDrain then drain the executor, set prepared_, and either run the closure or
 * answer the pending quit. preparing_ marks a drain in progress so the install path starts no
 * second one. Each deferred step goes through a timer guarded by a QPointer, and failures are
 * recorded and shown through error_.
 */
#include "app/model/MacUpdater.h"

#include <QPointer>
#include <QTimer>

#include "localization/L10n.h"
#include "platform/UserDirectories.h"

namespace corvane::app {

namespace {

std::string updateMessage() {
  return L10n::text("The update could not finish. Your data is kept. Try again or reopen Corvane.");
}

}  // namespace

MacUpdater::MacUpdater(bool enabled, const BundleInfo& bundle, std::unique_ptr<UpdateServiceLifecycle> lifecycle,
                       const UpdateFrameworkFactory& framework, UpdateDiagnostics diagnostics, QObject* parent)
    : QObject(parent), diagnostics_(std::move(diagnostics)) {
  // A disabled updater keeps no lifecycle and never becomes available, so startOnce does nothing.
  if (!enabled) return;
  lifecycle_ = std::move(lifecycle);
  // Only a production build that carries the key its updates are signed
  // with: the update framework's own, or the keyring of the package's APT
  // repository.
  if (bundle.buildChannel != "production" || (!bundle.publicEDKey && !bundle.updateKeyring)) return;
  if (framework) framework_ = framework(*this);
  // Without a framework the updater stays unavailable, and startOnce never runs start.
  if (!framework_) return;
  available_ = true;
  QPointer<MacUpdater> self(this);
  // Queues each framework notification to this object's thread. The notification is dropped if the
  // updater or its framework is gone by then.
  auto onMainThread = [self](void (*apply)(MacUpdater&)) {
    return [self, apply] {
      QMetaObject::invokeMethod(
          self.data(),
          [self, apply] {
            if (self && self->framework_) apply(*self);
          },
          Qt::QueuedConnection);
    };
  };
  framework_->observe(onMainThread([](MacUpdater& updater) {
                        updater.canCheck_ = updater.framework_->canCheckForUpdates();
                        emit updater.changed();
                      }),
                      onMainThread([](MacUpdater& updater) {
                        updater.setAutomaticallyChecks(updater.framework_->automaticallyChecksForUpdates());
                      }),
                      onMainThread([](MacUpdater& updater) {
                        updater.setAutomaticallyInstalls(updater.framework_->automaticallyDownloadsUpdates());
                      }));
  // Read once here; later changes arrive through the first observer.
  canCheck_ = framework_->canCheckForUpdates();
}

MacUpdater::~MacUpdater() = default;

std::unique_ptr<MacUpdater> MacUpdater::forApp(const BundleInfo& bundle, QSettings& defaults,
                                               const UpdateFrameworkFactory& framework) {
  std::string identifier = serviceIdentifier(bundle);
  auto service = std::make_shared<LoginItemService>(
      platform::LoginItem(platform::LoginItem::unitTemplate(bundle.bundle, identifier)));
  auto lifecycle = UpdateServiceLifecycle::live(defaults, HelperClient::forBundle(bundle.bundle), service);
  UpdateDiagnostics diagnostics(platform::logsDirectory(bundle.home), bundle.buildVersion.value_or("unknown"));
  // A factory passed by the caller wins over the platform's own framework.
  return std::make_unique<MacUpdater>(true, bundle, std::move(lifecycle),
                                      framework ? framework : platformUpdateFramework(bundle, defaults),
                                      std::move(diagnostics));
}

void MacUpdater::setAutomaticallyChecks(bool value) {
  automaticallyChecks_ = value;
  // The value is written back only when it differs, so an observer echoing the framework's own
  // value does not set it again.
  if (framework_ && framework_->automaticallyChecksForUpdates() != value)
    framework_->setAutomaticallyChecksForUpdates(value);
  emit changed();
}

void MacUpdater::setAutomaticallyInstalls(bool value) {
  automaticallyInstalls_ = value;
  if (framework_ && framework_->automaticallyDownloadsUpdates() != value)
    framework_->setAutomaticallyDownloadsUpdates(value);
  emit changed();
  // Turning automatic install on starts an install at once if the framework has already handed
  // over its closure.
  if (value) installAutomaticallyWhenReady(false);
}

void MacUpdater::startOnce() {
  if (!available_ || started_) return;
  started_ = true;
  QPointer<MacUpdater> self(this);
  // Deferred to the event loop so start runs after the caller returns. The QPointer skips it if
  // the updater was destroyed in the meantime.
  QTimer::singleShot(0, this, [self] {
    if (self) self->start();
  });
}

QCoro::Task<> MacUpdater::start() {
  std::optional<UpdateErrorIdentity> failure;
  if (lifecycle_) {
    try {
      // The restore runs before framework_->start(). If it fails, the framework is never started,
      // and started_ stays set so startOnce does not try again.
      co_await lifecycle_->restore();
    } catch (const std::exception& exception) {
      failure = identify(exception);
    }
  }
  if (failure) {
    // The executor may still be stopped for the last update: no new update
    // may start before it runs again.
    diagnostics_.record("startup_failed", std::nullopt, failure);
    error_ = updateMessage();
    emit changed();
    co_return;
  }
  diagnostics_.record("executor_restored");
  if (framework_) {
    framework_->start();
    // The stored preferences are reapplied through the setters, which emit changed and may begin
    // an install that is already pending.
    setAutomaticallyChecks(framework_->automaticallyChecksForUpdates());
    setAutomaticallyInstalls(framework_->automaticallyDownloadsUpdates());
  }
  diagnostics_.record("updater_started");
}

// A quit while an update is pending and not yet prepared has two outcomes. With an install
// closure, the quit is cancelled and a user-initiated install drain begins. Without one, the reply
// is later and quitDrain answers through terminationAnswered. Once the update is prepared, or when
// nothing is pending, the quit proceeds.
TerminationReply MacUpdater::terminationReply() {
  if (installationPending_ && !prepared_) {
    if (automaticInstall_) {
      installAutomaticallyWhenReady(true);
      return TerminationReply::cancel;
    }
    if (preparing_) return TerminationReply::later;
    preparing_ = true;
    QPointer<MacUpdater> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->quitDrain();
    });
    return TerminationReply::later;
  }
  return TerminationReply::terminateNow;
}

void MacUpdater::fail(const char* event, const std::optional<UpdateErrorIdentity>& error) {
  diagnostics_.record(event, std::nullopt, error);
  error_ = updateMessage();
  emit changed();
}

QCoro::Task<> MacUpdater::quitDrain() {
  diagnostics_.record("executor_drain_started");
  if (!lifecycle_) {
    // With no lifecycle there is no executor to stop, so the quit goes ahead exactly when an
    // update is still pending.
    bool terminate = installationPending_;
    if (terminate) {
      prepared_ = true;
      diagnostics_.record("executor_stopped_for_update");
    }
    preparing_ = false;
    emit changed();
    emit terminationAnswered(terminate);
    co_return;
  }
  std::optional<UpdateErrorIdentity> failure;
  bool drained = false;
  try {
    // installationPending_ is read again after the wait, because didAbort may clear it while the
    // drain runs.
    co_await lifecycle_->drain([this] { return installationPending_; });
    drained = true;
  } catch (const std::exception& exception) {
    failure = identify(exception);
  }
  if (drained && installationPending_) {
    prepared_ = true;
    preparing_ = false;
    diagnostics_.record("executor_stopped_for_update");
    emit changed();
    emit terminationAnswered(true);
    co_return;
  }
  std::optional<UpdateErrorIdentity> restoreFailure;
  try {
    co_await lifecycle_->restore();
  } catch (const std::exception& exception) {
    restoreFailure = identify(exception);
  }
  // A drain failure is reported in preference to a restore failure. A clean drain of a withdrawn
  // update, restored without error, reports nothing. In every case the quit is refused.
  if (!drained) {
    fail("executor_drain_failed", failure);
  } else if (restoreFailure) {
    fail("executor_drain_failed", restoreFailure);
  }
  preparing_ = false;
  emit changed();
  emit terminationAnswered(false);
}

// An install goes ahead only while an update is pending and its closure is held. It also needs the
// user to have asked, or the automatic-install setting to be on.
bool MacUpdater::installWanted(bool userInitiated) const {
  return installationPending_ && automaticInstall_ && (userInitiated || automaticallyInstalls_);
}

void MacUpdater::proceedWithInstallation() {
  prepared_ = true;
  preparing_ = false;
  diagnostics_.record("executor_stopped_for_update");
  // The closure is moved out and cleared before changed is emitted. A handler reacting to changed
  // then finds no closure and cannot start a second install.
  std::function<void()> install = std::move(automaticInstall_);
  automaticInstall_ = nullptr;
  emit changed();
  install();
}

void MacUpdater::installAutomaticallyWhenReady(bool userInitiated) {
  // Returns at once while a drain runs, before the framework hands over a closure, or when neither
  // the user asked nor automatic install is on.
  if (preparing_ || !automaticInstall_ || !(userInitiated || automaticallyInstalls_)) return;
  preparing_ = true;
  emit changed();
  QPointer<MacUpdater> self(this);
  QTimer::singleShot(0, this, [self, userInitiated] {
    if (self) self->installDrain(userInitiated);
  });
}

QCoro::Task<> MacUpdater::installDrain(bool userInitiated) {
  diagnostics_.record("executor_drain_started");
  if (!lifecycle_) {
    if (installWanted(userInitiated)) {
      proceedWithInstallation();
    } else {
      preparing_ = false;
      emit changed();
    }
    co_return;
  }
  std::optional<UpdateErrorIdentity> failure;
  bool drained = false;
  try {
    co_await lifecycle_->drain([this] { return installationPending_; });
    drained = true;
  } catch (const std::exception& exception) {
    failure = identify(exception);
  }
  // Checked again after the wait, since the setting or didAbort may have changed things during the
  // drain.
  if (drained && installWanted(userInitiated)) {
    proceedWithInstallation();
    co_return;
  }
  // Drained but no longer wanted, or the drain failed: the executor runs again.
  std::optional<UpdateErrorIdentity> restoreFailure;
  try {
    co_await lifecycle_->restore();
  } catch (const std::exception& exception) {
    restoreFailure = identify(exception);
  }
  preparing_ = false;
  if (drained && !restoreFailure) {
    emit changed();
    co_return;
  }
  // The failure reported is the drain's own when the drain failed, and the restore's otherwise.
  if (drained) failure = restoreFailure;
  // An update withdrawn during the drain is recorded as cancelled, with no error shown and no
  // retry.
  if (!installationPending_) {
    diagnostics_.record("update_cancelled");
    emit changed();
    co_return;
  }
  fail("executor_drain_failed", failure);
  QPointer<MacUpdater> self(this);
  // Retries after retryDelay_, but only while the user asked or automatic install is still on.
  // Each retry passes the same preparing_ gate.
  QTimer::singleShot(retryDelay_, this, [self, userInitiated] {
    if (self && (userInitiated || self->automaticallyInstalls_)) self->installAutomaticallyWhenReady(userInitiated);
  });
}

void MacUpdater::checkForUpdates() {
  if (!framework_ || !canCheck_) return;
  diagnostics_.record("manual_check");
  framework_->checkForUpdates();
}

void MacUpdater::willInstallUpdate(const UpdateItem& item) {
  installationPending_ = true;
  diagnostics_.record("installation_requested", item.version);
  emit changed();
}

bool MacUpdater::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> install) {
  // Once the update is prepared the relaunch goes ahead. Otherwise the framework's closure is held
  // and a user-initiated drain begins, which postpones the relaunch.
  if (prepared_) return false;
  installationPending_ = true;
  automaticInstall_ = std::move(install);
  installAutomaticallyWhenReady(true);
  return true;
}

bool MacUpdater::willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> install) {
  installationPending_ = true;
  automaticInstall_ = std::move(install);
  diagnostics_.record("download_verified", item.version);
  // This drain is not user-initiated, so it starts only with automatic install on. Otherwise the
  // closure waits for the setting or for a quit.
  installAutomaticallyWhenReady(false);
  return true;
}

void MacUpdater::didFindValidUpdate(const UpdateItem& item) { diagnostics_.record("update_found", item.version); }

void MacUpdater::didAbort(const UpdateErrorIdentity& error) {
  diagnostics_.record("update_aborted", std::nullopt, error);
  // The installation itself failed (refused, cancelled, broken): the
  // framework shows nothing of its own, so the settings say it.
  if (prepared_) error_ = updateMessage();
  // Every pending flag is cleared, so a later quit terminates at once.
  automaticInstall_ = nullptr;
  installationPending_ = false;
  prepared_ = false;
  emit changed();
  // A drain already in progress sees the update withdrawn and restores the executor itself, so no
  // second restore is started here.
  if (preparing_) return;
  QPointer<MacUpdater> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->restoreAfterAbort();
  });
}

QCoro::Task<> MacUpdater::restoreAfterAbort() {
  // With no lifecycle there is no executor to restore.
  if (!lifecycle_) co_return;
  std::optional<UpdateErrorIdentity> failure;
  try {
    co_await lifecycle_->restore();
  } catch (const std::exception& exception) {
    failure = identify(exception);
  }
  if (failure) fail("executor_restore_failed", failure);
}

}  // namespace corvane::app
