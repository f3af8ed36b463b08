#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "app/model/AppModel.h"
#include "app/ui/ConnectionWindow.h"
#include "app/ui/InterfaceServices.h"

namespace corvane::app::ui {

// The tray app's scene: the tray item with its menu and the one connection
// window. Without a system tray the window opens at once, says so and offers
// the way to quit; a tray that comes or goes later is followed (see
// TrayTracker). Starting the app again brings the window back (see
// SingleInstance).
//
// When a newer build is installed over the app's executable (apt,
// unattended-upgrades), the app restarts into it: with the window open the
// window says so and offers the restart, and the app restarts by itself once
// the window is closed; with the window closed it restarts at once. It never
// restarts by itself while the user is in the middle of something: an
// operation running, a dialog or the menu open, the updater installing.
class CorvaneMenuBar : public QObject {
  Q_OBJECT

 public:
  CorvaneMenuBar(AppModel& model, InterfaceServices services, bool trayAvailable, QObject* parent = nullptr);
  ~CorvaneMenuBar() override;

  void openConnectionWindow();
  // Shows the tray item when a system tray is there, else hands over to the window.
  void setTrayAvailable(bool available);

  ConnectionWindow& window() { return *window_; }
  QMenu& menu() { return menu_; }
  QSystemTrayIcon& tray() { return tray_; }
  // The tray icon's state: the attention dot and the staging letter.
  bool attention() const { return attention_; }

  // Redraws the menu and the icon from the model.
  void render();

  // Whether a newer build waits to be restarted into.
  bool restartOffered() const;
  // Restarts into the newer build, if one is still there.
  void restartIntoNewBuild();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void followTray(bool available);
  // Restarts by itself when nothing the user does would be cut off.
  void restartWhenUndisturbed();

  AppModel& model_;
  InterfaceServices services_;
  bool trayAvailable_ = false;
  QMenu menu_;
  QSystemTrayIcon tray_;
  std::unique_ptr<ConnectionWindow> window_;
  QAction* heading_;
  QAction* open_;
  QAction* allowBackground_;
  QAction* viewAuthorization_;
  QAction* manage_;
  QAction* checkUpdates_;
  QAction* restart_;
  QAction* quitDetail_;
  QAction* quit_;
  bool attention_ = false;
  bool restarting_ = false;
  bool relaunchFailed_ = false;
  // Looks again, while a restart waits, for the moment nothing is open.
  QTimer restartCheck_;
  std::optional<std::pair<bool, bool>> shownIcon_;
};

}  // namespace corvane::app::ui
