/*
 * Implements the fixture that every interface test shares, its JSON helpers and the entry point
 * that runs the tests. The constructor sets up a bundle inside a temporary home and wires the
 * services' clock, settings hook and quit hook to fixture fields, so tests count calls instead of
 * leaving the process. The model and the scene are built on first use, the scene on the model. A
 * test can therefore change bundle, service or now before its first model() or scene() call.
 * refreshWith scripts the tool's app-status answer and waits for the refresh to end.
 */
#include "app/ui/InterfaceTesting.h"

#include <QApplication>
#include <QTest>

namespace corvane::test {

using nlohmann::json;

InterfaceTest::InterfaceTest() {
  std::filesystem::create_directories(home / "Applications/Corvane.app");
  bundle.bundle = home / "Applications/Corvane.app";
  bundle.home = home.path();
  bundle.hostName = "Test Mac";
  bundle.coordinatorURL = "https://coordinator.test";
  bundle.shortVersion = "1.2.3";
  bundle.buildVersion = "45";
  services.desktop = &desktop;
  // Both this clock and the model's read now through this, so a test moves time by assigning now.
  services.clock = [this] { return now; };
  services.openBackgroundSettings = [this] { ++settingsOpened; };
  services.quit = [this] { ++quits; };
}

InterfaceTest::~InterfaceTest() {
  // An operation a click started still refers to the model: let it end.
  if (model_) {
    EXPECT_TRUE(waitUntil([this] { return !model_->busy() && !model_->checking(); }));
  }
  // The scene goes before the model, since it was built on the model.
  scene_.reset();
  model_.reset();
}

app::AppModel& InterfaceTest::model() {
  if (!model_)
    model_ = std::make_unique<app::AppModel>(bundle, app::HelperClient(tool.executable()), service, desktop,
                                             [this] { return now; });
  return *model_;
}

app::ui::CorvaneMenuBar& InterfaceTest::scene(bool trayAvailable) {
  if (!scene_) scene_ = std::make_unique<app::ui::CorvaneMenuBar>(model(), services, trayAvailable);
  return *scene_;
}

void InterfaceTest::script(const json& answers) {
  // Answers merge into scripted, so a call replaces only the commands it names. The whole set is
  // then handed to the tool again.
  for (const auto& [command, reply] : answers.items()) scripted[command] = reply;
  tool.script(scripted);
}

void InterfaceTest::refreshWith(const json& document) {
  script({{"app-status", answerWith(document)}});
  finish(model().refresh());
}

bool InterfaceTest::shown(const char* name) {
  QWidget* widget = find<QWidget>(name);
  return widget && widget->isVisibleTo(&window());
}

void InterfaceTest::click(const char* name) {
  auto* button = find<QAbstractButton>(name);
  // A failed assertion here returns from click only, without clicking; the test itself goes on.
  ASSERT_TRUE(button->isVisibleTo(&window()) && button->isEnabled()) << name;
  button->click();
}

void InterfaceTest::activate(QWidget& widget) {
  QWidget* window = widget.window();
  window->show();
  window->activateWindow();
  // After asking for activation the test waits until the window reports itself active, so the key
  // presses that follow reach it.
  QApplication::setActiveWindow(window);
  EXPECT_TRUE(QTest::qWaitForWindowActive(window));
}

void InterfaceTest::press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused) << "nothing has the keyboard focus";
  QTest::keyClick(focused, key, modifiers);
}

json statusDocument(bool paired, json health) {
  json document = {{"paired", paired}, {"codexAvailable", true}};
  // A null health leaves the key out of the document instead of writing null.
  if (!health.is_null()) document["health"] = health;
  return document;
}

// The tool replies with the document serialized on its standard output.
json answerWith(const json& document) { return {{"stdout", document.dump()}}; }

json onlineHealth() {
  return {{"state", "online"}, {"updatedAt", "2026-01-01T12:00:00Z"}, {"lastHeartbeatAt", "2026-01-01T11:59:59Z"}};
}

}  // namespace corvane::test

// Widgets need a QApplication before any test runs; the model's helpers
// find it and use it as the event loop.
// They draw offscreen, also when the test list is read at build time.
int main(int argc, char** argv) {
  // A platform already set in the environment is kept; only an unset or empty variable becomes
  // offscreen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
