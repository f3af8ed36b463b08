#include "app/ui/CorvaneMenuBar.h"

#include <QApplication>
#include <QKeyEvent>

#include "app/ui/BrandAssets.h"
#include "localization/L10n.h"
#include "platform/Log.h"

namespace corvane::app::ui {

CorvaneMenuBar::CorvaneMenuBar(AppModel& model, InterfaceServices services, bool trayAvailable, QObject* parent)
    : QObject(parent), model_(model), services_(std::move(services)) {
  window_ = std::make_unique<ConnectionWindow>(model_, services_);
  menu_.setObjectName("tray-menu");
  heading_ = menu_.addAction(QString());
  heading_->setObjectName("menu-heading");
  heading_->setEnabled(false);
  open_ = menu_.addAction(qs(L10n::text("Open Corvane…")));
  open_->setObjectName("menu-open");
  allowBackground_ = menu_.addAction(qs(L10n::text("Allow Background Activity…")));
  allowBackground_->setObjectName("menu-allow-background");
  viewAuthorization_ = menu_.addAction(qs(L10n::text("View ChatGPT Authorization…")));
  viewAuthorization_->setObjectName("menu-view-authorization");
  manage_ = menu_.addAction(qs(L10n::text("Manage This Computer…")));
  manage_->setObjectName("menu-manage");
  menu_.addSeparator();
  checkUpdates_ = menu_.addAction(qs(L10n::text("Check for Updates…")));
  checkUpdates_->setObjectName("menu-check-updates");
  restart_ = menu_.addAction(qs(L10n::text("Restart Corvane Interface")));
  restart_->setObjectName("menu-restart");
  quitDetail_ = menu_.addAction(QString());
  quitDetail_->setObjectName("menu-quit-detail");
  quitDetail_->setEnabled(false);
  // The menu's quit item shows the shortcut and triggers the window's quit
  // action, which owns Ctrl+Q. While the menu is open it holds the keyboard
  // and no window shortcut is matched, so it answers Ctrl+Q itself (see
  // eventFilter).
  quit_ = menu_.addAction(window_->quitAction()->text());
  quit_->setObjectName("menu-quit");
  quit_->setShortcut(window_->quitAction()->shortcut());
  quit_->setShortcutVisibleInContextMenu(true);
  connect(quit_, &QAction::triggered, window_->quitAction(), &QAction::trigger);
  menu_.installEventFilter(this);

  connect(open_, &QAction::triggered, this, &CorvaneMenuBar::openConnectionWindow);
  connect(allowBackground_, &QAction::triggered, this, [this] {
    if (!model_.isPreview() && services_.openBackgroundSettings) services_.openBackgroundSettings();
  });
  connect(viewAuthorization_, &QAction::triggered, this, &CorvaneMenuBar::openConnectionWindow);
  connect(manage_, &QAction::triggered, this, [this] {
    // The window first, so the sheet opens over it.
    openConnectionWindow();
    model_.setShowingManagement(true);
  });
  connect(checkUpdates_, &QAction::triggered, this, [this] {
    if (model_.updates()) model_.updates()->checkForUpdates();
  });
  connect(&model_, &AppModel::changed, this, &CorvaneMenuBar::render);
  if (model_.updates()) connect(model_.updates(), &MacUpdater::changed, this, &CorvaneMenuBar::render);
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A click on the item itself opens the window; the menu has the rest.
    if (reason == QSystemTrayIcon::Trigger) openConnectionWindow();
  });

  if (AppExecutableWatch* executable = services_.executable) {
    connect(executable, &AppExecutableWatch::replacedChanged, this, [this] {
      render();
      restartWhenUndisturbed();
    });
  }
  connect(restart_, &QAction::triggered, this, &CorvaneMenuBar::restartIntoNewBuild);
  connect(window_.get(), &ConnectionWindow::restartRequested, this, &CorvaneMenuBar::restartIntoNewBuild);
  connect(window_.get(), &ConnectionWindow::hidden, this, &CorvaneMenuBar::restartWhenUndisturbed);
  connect(&model_, &AppModel::changed, this, &CorvaneMenuBar::restartWhenUndisturbed);
  restartCheck_.setInterval(1000);
  connect(&restartCheck_, &QTimer::timeout, this, &CorvaneMenuBar::restartWhenUndisturbed);

  tray_.setContextMenu(&menu_);
  render();
  followTray(trayAvailable);
}

void CorvaneMenuBar::setTrayAvailable(bool available) {
  if (available != trayAvailable_) followTray(available);
}

void CorvaneMenuBar::followTray(bool available) {
  trayAvailable_ = available;
  window_->setTrayMissing(!available);
  if (available) {
    tray_.show();
  } else {
    // Without the tray the window is the only way in and out: it opens.
    tray_.hide();
    openConnectionWindow();
  }
}

CorvaneMenuBar::~CorvaneMenuBar() { tray_.hide(); }

bool CorvaneMenuBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &menu_ && event->type() == QEvent::KeyPress &&
      QKeySequence(static_cast<QKeyEvent*>(event)->keyCombination()) == quit_->shortcut()) {
    menu_.close();
    quit_->trigger();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void CorvaneMenuBar::openConnectionWindow() { window_->present(); }

bool CorvaneMenuBar::restartOffered() const {
  // While the updater installs, it restarts the app itself once the
  // executor is back.
  const MacUpdater* updates = model_.updates();
  bool updaterInstalling = updates && (updates->preparing() || updates->prepared());
  return services_.executable && services_.executable->replaced() && !updaterInstalling && !restarting_;
}

void CorvaneMenuBar::restartIntoNewBuild() {
  if (!restartOffered()) return;
  // The build may have gone again, or a link taken its place, since the
  // last look: only a regular executable file of another build is started.
  if (!services_.executable->lookNow() || !services_.relaunch) return;
  restarting_ = true;
  if (!services_.relaunch()) {
    // The offer stays for the user to try; the app does not try again by
    // itself every second.
    restarting_ = false;
    relaunchFailed_ = true;
    platform::Logger("app").error("Could not start the newer build");
  }
  render();
}

void CorvaneMenuBar::restartWhenUndisturbed() {
  if (!restartOffered() || relaunchFailed_) return;
  // Without a tray, closing the window quits the app: it stays quit.
  if (!trayAvailable_ || window_->isVisible() || menu_.isVisible() || model_.busy()) return;
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
  restartIntoNewBuild();
}

void CorvaneMenuBar::render() {
  QString heading = displayName(model_) + QStringLiteral(" · ") + qs(title(model_.state()));
  heading_->setText(heading);
  tray_.setToolTip(heading);
  allowBackground_->setVisible(model_.serviceStatus() == LoginItemStatus::requiresApproval);
  viewAuthorization_->setVisible(model_.signedIn() && !model_.pendingLogins().empty());
  manage_->setEnabled(model_.snapshot().has_value());
  MacUpdater* updates = model_.updates();
  checkUpdates_->setVisible(updates && updates->available());
  checkUpdates_->setEnabled(updates && updates->canCheck());
  restart_->setVisible(restartOffered());
  window_->setRestartOffered(restartOffered());
  if (!restartOffered())
    restartCheck_.stop();
  else if (!restartCheck_.isActive())
    restartCheck_.start();
  quitDetail_->setText(qs(model_.quitDetail()));

  ConnectionState state = model_.state();
  bool quietState = state == ConnectionState::online || state == ConnectionState::checking ||
                    state == ConnectionState::connecting || state == ConnectionState::signIn;
  attention_ = !quietState || (model_.signedIn() && !model_.pendingLogins().empty());
  std::pair<bool, bool> look{attention_, model_.isStaging()};
  if (shownIcon_ != look) {
    shownIcon_ = look;
    tray_.setIcon(BrandAssets::trayIcon(look.first, look.second));
  }
}

}  // namespace corvane::app::ui
