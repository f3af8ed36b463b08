/*
 * Tests the tray menu, the connection window it opens, the management sheet over that window, the
 * tray tracker and the single-instance handshake. Each fixture test builds the scene on first use
 * with scene() and feeds the model a status snapshot with refreshWith(). It then finds menu
 * actions by object name and checks their text, visibility and enabled state. Quitting shows up
 * only in the fixture's quits counter, and opening background settings in settingsOpened, so no
 * test ends the process. Where a test sets service.current, it does so before refreshWith, so the
 * snapshot is judged against that service status.
 */
#include <QAction>
#include <QApplication>
#include <QLocalSocket>
#include <QTest>

#include "app/ui/InterfaceTesting.h"
#include "app/ui/ManageMacSheet.h"
#include "app/ui/SingleInstance.h"
#include "app/ui/TrayTracker.h"

namespace corvane::test {
namespace {

using namespace app;
using nlohmann::json;

// Searches only the menu's own actions. A miss records a non-fatal failure carrying the name and
// returns null.
QAction* action(ui::CorvaneMenuBar& scene, const char* name) {
  for (QAction* found : scene.menu().actions())
    if (found->objectName() == name) return found;
  ADD_FAILURE() << name;
  return nullptr;
}

using CorvaneMenuBarTest = InterfaceTest;

// No refresh has run, so the model has no snapshot yet: the heading and tooltip read Checking,
// Manage stays disabled and neither attention item shows.
TEST_F(CorvaneMenuBarTest, BeforeTheFirstSnapshotTheMenuIsCheckingWithoutAttention) {
  auto& menuBar = scene();
  // The fixture leaves bundle.buildChannel untouched, and the name carries Staging;
  // AProductionBuildIsCalledCorvane sets it to production and the suffix goes.
  EXPECT_EQ(action(menuBar, "menu-heading")->text(), "Corvane Staging · Checking…");
  EXPECT_EQ(menuBar.tray().toolTip(), "Corvane Staging · Checking…");
  EXPECT_FALSE(action(menuBar, "menu-manage")->isEnabled());
  EXPECT_FALSE(action(menuBar, "menu-allow-background")->isVisible());
  EXPECT_FALSE(action(menuBar, "menu-view-authorization")->isVisible());
  EXPECT_FALSE(menuBar.attention());
  EXPECT_EQ(action(menuBar, "menu-quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // With a tray the window waits for the menu.
  EXPECT_FALSE(menuBar.window().isVisible());
}

TEST_F(CorvaneMenuBarTest, TheMenuFollowsTheState) {
  // The single pending login added below is what turns on attention and View Authorization in the
  // second case.
  json pending = statusDocument(true, onlineHealth());
  pending["logins"] = {{{"id", "l1"},
                        {"verificationUrl", "https://auth.openai.com/codex/device"},
                        {"userCode", "AB-12"},
                        {"expiresAt", "2026-01-01T12:15:00Z"}}};
  // Each case pairs a snapshot with a background-service status and the attention flag and
  // conditional items expected from the two together.
  struct Case {
    const char* name;
    json document;
    LoginItemStatus service;
    bool attention, allowBackground, viewAuthorization;
  } cases[] = {
      {"online", statusDocument(true, onlineHealth()), LoginItemStatus::enabled, false, false, false},
      {"online with a pending authorization", pending, LoginItemStatus::enabled, true, false, true},
      {"waiting for approval", statusDocument(true, onlineHealth()), LoginItemStatus::requiresApproval, true, true,
       false},
      {"not paired", statusDocument(false), LoginItemStatus::notRegistered, false, false, false},
  };
  auto& menuBar = scene();
  // All cases run in order on one scene, so each refresh must replace what the one before it
  // showed. The heading is compared with the model's own title for its state rather than a fixed
  // string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.current = c.service;
    refreshWith(c.document);
    EXPECT_EQ(menuBar.attention(), c.attention);
    EXPECT_EQ(action(menuBar, "menu-allow-background")->isVisible(), c.allowBackground);
    EXPECT_EQ(action(menuBar, "menu-view-authorization")->isVisible(), c.viewAuthorization);
    EXPECT_TRUE(action(menuBar, "menu-manage")->isEnabled());
    EXPECT_EQ(action(menuBar, "menu-heading")->text().toStdString(), "Corvane Staging · " + title(model().state()));
  }
  // Checked once after the loop, so it holds for the last case, a computer that is not paired.
  EXPECT_EQ(action(menuBar, "menu-quit-detail")->text().toStdString(), model().quitDetail());
}

TEST_F(CorvaneMenuBarTest, MenuItemsOpenTheOneWindowAndClosingItKeepsTheAppRunning) {
  service.current = LoginItemStatus::requiresApproval;
  refreshWith(statusDocument(true, onlineHealth()));
  auto& menuBar = scene();
  // Allow Background only calls the settings hook and leaves the window hidden.
  action(menuBar, "menu-allow-background")->trigger();
  EXPECT_EQ(settingsOpened, 1);
  EXPECT_FALSE(menuBar.window().isVisible());

  // Manage sets the model's management flag and shows the window at its fixed size.
  action(menuBar, "menu-manage")->trigger();
  EXPECT_TRUE(model().showingManagement());
  EXPECT_TRUE(menuBar.window().isVisible());
  EXPECT_EQ(menuBar.window().size(), QSize(520, 640));
  EXPECT_EQ(menuBar.window().windowTitle(), "Corvane Staging");

  // With a tray, closing only hides the window. Open brings back the same widget, and the count of
  // top-level widgets shows that no second window was made.
  menuBar.window().close();
  EXPECT_FALSE(menuBar.window().isVisible());
  action(menuBar, "menu-open")->trigger();
  EXPECT_TRUE(menuBar.window().isVisible());
  EXPECT_EQ(QApplication::topLevelWidgets().count(&menuBar.window()), 1);

  action(menuBar, "menu-quit")->trigger();
  EXPECT_EQ(quits, 1);
}

TEST_F(CorvaneMenuBarTest, WithoutATrayTheWindowIsTheWayInAndOut) {
  // Without a tray the window shows at once, with a notice and its own quit button. Three routes
  // then each reach the quit hook: the button, Ctrl+Q and closing the window.
  auto& menuBar = scene(false);
  EXPECT_TRUE(menuBar.window().isVisible());
  EXPECT_TRUE(shown("tray-missing"));
  ASSERT_TRUE(shown("quit-interface"));
  EXPECT_EQ(find<QPushButton>("quit-interface")->accessibleName(), "Quit Corvane Interface");
  click("quit-interface");
  EXPECT_EQ(quits, 1);

  // Activating the window gives it the keyboard focus, so the key press below lands on one of its
  // widgets.
  activate(menuBar.window());
  press(Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 2);
  // Closing the only window of an app without a tray quits it.
  menuBar.window().close();
  EXPECT_EQ(quits, 3);
}

// Ctrl+Q has to quit from three places: the popped-up menu, which also closes, the window and the
// management sheet. The sheet is its own window and must be active to get the key.
TEST_F(CorvaneMenuBarTest, CtrlQQuitsFromTheMenuTheWindowAndItsSheet) {
  refreshWith(statusDocument(true, onlineHealth()));
  auto& menuBar = scene();
  menuBar.menu().popup(QPoint(100, 100));
  QTest::keyClick(&menuBar.menu(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(menuBar.menu().isVisible());

  action(menuBar, "menu-open")->trigger();
  activate(menuBar.window());
  press(Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 2);

  model().setShowingManagement(true);
  // The sheet appears some time after the flag is set, so the test waits for it before activating
  // it.
  ASSERT_TRUE(waitUntil([&] { return menuBar.window().managementSheet(); }));
  activate(*menuBar.window().managementSheet());
  press(Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 3);
}

TEST_F(CorvaneMenuBarTest, ATrayThatComesAndGoesIsFollowed) {
  auto& menuBar = scene(false);
  // Switching the tray on makes the tray the way in, and the window loses its tray notice and quit
  // button.
  menuBar.setTrayAvailable(true);
  EXPECT_TRUE(menuBar.tray().isVisible());
  EXPECT_FALSE(shown("tray-missing"));
  EXPECT_FALSE(shown("quit-interface"));
  menuBar.window().close();  // with the tray the app lives on
  EXPECT_FALSE(menuBar.window().isVisible());
  EXPECT_EQ(quits, 0);

  // When the tray goes the window comes back, as the way to quit.
  menuBar.setTrayAvailable(false);
  // Both switches go through setTrayAvailable, so the scene follows the tray in both directions.
  EXPECT_FALSE(menuBar.tray().isVisible());
  EXPECT_TRUE(menuBar.window().isVisible());
  EXPECT_TRUE(shown("quit-interface"));
}

// Records whether the connection window was on the screen when the
// management sheet first showed.
class SheetShowWatcher : public QObject {
 public:
  // The filter goes on the whole application, so the sheet's Show event is seen whatever its
  // parent. The destructor removes the filter before the watcher and its window reference go away.
  explicit SheetShowWatcher(QWidget& window) : window_(window) { qApp->installEventFilter(this); }
  ~SheetShowWatcher() override { qApp->removeEventFilter(this); }
  std::optional<bool> windowShownFirst;

 protected:
  // Only the first Show of a ManageMacSheet is recorded, because windowShownFirst is set once.
  // Returning false passes every event on to its target.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && qobject_cast<ui::ManageMacSheet*>(watched) && !windowShownFirst)
      windowShownFirst = window_.isVisible();
    return false;
  }

 private:
  QWidget& window_;
};

// Manage, triggered while the window is hidden, must show the window first and parent the sheet to
// it. The watcher records the window's visibility at the moment the sheet showed, which a check
// made afterwards could not tell apart.
TEST_F(CorvaneMenuBarTest, ManageFromTheMenuOpensTheSheetOverTheWindow) {
  refreshWith(statusDocument(true, onlineHealth()));
  auto& menuBar = scene();
  ASSERT_FALSE(menuBar.window().isVisible());
  SheetShowWatcher watcher(menuBar.window());
  action(menuBar, "menu-manage")->trigger();
  ASSERT_TRUE(waitUntil([&] { return watcher.windowShownFirst.has_value(); }));
  EXPECT_TRUE(*watcher.windowShownFirst);
  EXPECT_EQ(menuBar.window().managementSheet()->parentWidget(), &menuBar.window());
}

TEST(TrayTrackerTest, SignalsEachChangeOnce) {
  bool available = false;
  // The probe reads the local flag, and each check() samples it. The test flips the flag between
  // calls.
  ui::TrayTracker tracker([&] { return available; }, std::chrono::hours(1));
  std::vector<bool> changes;
  QObject::connect(&tracker, &ui::TrayTracker::changed, [&](bool now) { changes.push_back(now); });
  EXPECT_FALSE(tracker.available());
  tracker.check();
  available = true;
  tracker.check();
  tracker.check();
  available = false;
  tracker.check();
  // Checks seeing false, true, true, false give two signals: the repeated true adds none.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(CorvaneMenuBarTest, AProductionBuildIsCalledCorvane) {
  // Set before scene() builds the model. Staging leaves the names and the preview badge stays
  // hidden.
  bundle.buildChannel = "production";
  auto& menuBar = scene();
  EXPECT_EQ(action(menuBar, "menu-heading")->text(), "Corvane · Checking…");
  EXPECT_EQ(menuBar.window().windowTitle(), "Corvane");
  EXPECT_FALSE(shown("preview-badge"));
}

TEST(SingleInstanceTest, ASecondInstanceAsksTheFirstToOpenItsWindow) {
  // The process id in the server name keeps test runs on the same machine from sharing one server.
  QString name = QStringLiteral("corvane-test-%1").arg(QCoreApplication::applicationPid());
  ui::SingleInstance first(name);
  // The first instance must be listening before any other instance asks it.
  ASSERT_TRUE(first.listen());
  std::vector<QString> requests;
  QObject::connect(&first, &ui::SingleInstance::openRequested,
                   [&](const QString& token) { requests.push_back(token); });
  // The asking instance's activation token travels along when it is a plain token.
  for (const QString& token : {QStringLiteral("gnome-shell/Corvane/1234-5-host_TIME42"), QStringLiteral("two words")}) {
    // Each asking instance connects to the first and passes its token. A token with a space is not
    // plain, so it arrives as an empty token.
    ui::SingleInstance second(name);
    EXPECT_TRUE(second.askRunningInstance(token));
  }
  // What the first instance accepts from anyone: a bare request, a token
  // with a control character (dropped), an overlong line (ignored).
  for (const QByteArray& raw :
       {QByteArray("open\n"), QByteArray("open tok\x01en\n"), "open " + QByteArray(300, 'a') + "\n"}) {
    // Raw sockets send what any local client could. For each line the first instance is expected
    // to close the connection once it has read it.
    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(raw);
    ASSERT_TRUE(socket.waitForBytesWritten(2000));
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
  }
  // Five attempts give four requests: the plain token, an empty one for the token with a space,
  // the bare request and the one whose token was dropped. The overlong line gives none.
  EXPECT_EQ(requests, (std::vector<QString>{"gnome-shell/Corvane/1234-5-host_TIME42", {}, {}, {}}));

  // Nothing listens under this name, so asking fails instead of waiting.
  ui::SingleInstance nobody(name + "-absent");
  EXPECT_FALSE(nobody.askRunningInstance());
}

}  // namespace
}  // namespace corvane::test
