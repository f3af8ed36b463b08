/*
 * Gives each desktop test the process's shared session, a tray app laid out on demand and that
 * app's accessibility tree, with helpers that drive it by keys and clicks and then wait on the
 * result. SetUp skips the test when a desktop program is missing and otherwise takes the shared
 * session; a global test environment ends that session once, after the last test. start() runs the
 * app and only then opens its accessibility tree by pid, so accessible() holds something only
 * after start(). Failure messages carry context(), which is the described tree plus the app's log.
 */
#include "app/desktop/DesktopTesting.h"

#include <algorithm>
#include <ctime>
#include <fstream>

namespace corvane::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The session outlives every test of the process and ends after the last.
class SessionEnvironment : public testing::Environment {
 public:
  void TearDown() override { DesktopSession::end(); }
};

// Registered during static initialisation, so the environment is in place before any test runs;
// gtest takes ownership of it and calls TearDown after the last test.
[[maybe_unused]] testing::Environment* const sessionEnvironment =
    testing::AddGlobalTestEnvironment(new SessionEnvironment);

}  // namespace

void DesktopTest::SetUp() {
  if (auto missing = DesktopSession::unavailable()) GTEST_SKIP() << *missing;
  session_ = &DesktopSession::shared();
}

// The accessibility reader goes before the app it reads, and the tray is stopped so the next test
// on the shared session starts without one.
void DesktopTest::TearDown() {
  accessible_.reset();
  app_.reset();
  if (session_) session_->stopTray();
}

TrayApp& DesktopTest::app(std::optional<std::filesystem::path> folder) {
  if (!app_) app_ = std::make_unique<TrayApp>(session(), std::move(folder));
  return *app_;
}

void DesktopTest::start(const std::string& language, const std::map<std::string, std::string>& changes,
                        std::optional<pid_t> mountsOf) {
  app().start(language, changes, mountsOf);
  accessible_ = std::make_unique<AccessibleApplication>(app().pid());
}

testing::AssertionResult DesktopTest::shows(const std::string& name, const std::string& role,
                                            std::chrono::milliseconds limit) {
  if (accessible().waitForObject(name, role, limit)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "nothing named \"" << name << "\"" << (role.empty() ? "" : " [" + role + "]")
                                     << " shows; on screen:\n"
                                     << context();
}

std::string DesktopTest::focusName() {
  auto focused = accessible().focused();
  return focused ? focused->name : "(nothing)";
}

// Each press waits up to 2s for the focus to move but does not fail when it stays put. When the
// name is never met, visited ends with mostPresses entries (40 by default), and all of them appear
// in the failure message.
testing::AssertionResult DesktopTest::tabTo(const std::string& name, int mostPresses) {
  std::vector<std::string> visited;
  for (int press = 0; press < mostPresses; ++press) {
    if (focusName() == name) return testing::AssertionSuccess();
    std::string before = focusName();
    session().key("Tab");
    // The focus moves once the app has taken the key.
    eventually([&] { return focusName() != before; }, 2s);
    visited.push_back(focusName());
  }
  std::string path;
  for (const auto& each : visited) path += " → " + each;
  return testing::AssertionFailure() << "Tab never reached \"" << name << "\":" << path;
}

void DesktopTest::openFromTray() {
  std::vector<XWindow> icons;
  // The assignment inside the condition keeps the last nonempty list, so the click below lands on
  // the icon that was found.
  ASSERT_TRUE(eventually([&] { return !(icons = session().trayClients("CorvaneMenuBar")).empty(); }, 20s))
      << "the app's icon is not in the tray\n"
      << context();
  session().click(icons.front());
}

// A menu counts as opened when any viewable app window appears whose id was not listed before the
// right-click (button 3); popup menus are not in the accessibility tree.
bool DesktopTest::openTrayMenu(std::chrono::milliseconds limit) {
  auto icons = session().trayClients("CorvaneMenuBar");
  if (icons.empty()) return false;
  std::vector<std::string> before;
  for (const auto& window : session().viewableWindows("CorvaneMenuBar")) before.push_back(window.id);
  session().click(icons.front(), 3);
  return eventually(
      [&] {
        for (const auto& window : session().viewableWindows("CorvaneMenuBar"))
          if (std::find(before.begin(), before.end(), window.id) == before.end()) return true;
        return false;
      },
      limit);
}

// runs() counts every call in the tool's log since the app was laid out, so callers pass the
// current count plus the number of runs they are waiting for.
bool DesktopTest::waitForRuns(const std::string& command, int count, std::chrono::milliseconds limit) {
  return eventually([&] { return app().runs(command) >= count; }, limit);
}

std::string DesktopTest::context() {
  std::string text = accessible_ ? accessible_->describe() : std::string("(the app was not started)\n");
  if (app_) text += "app log:\n" + app_->log();
  return text;
}

std::string enableBundleUnit(const UserManager& manager, const TrayApp& app) {
  fs::path folder = app.bundle() / "Contents/Library/systemd/user";
  fs::path unit;
  // The loop keeps the last entry the directory lists, so the folder is expected to hold a single
  // unit file.
  for (const auto& entry : fs::directory_iterator(folder)) unit = entry.path();
  fs::create_directories(manager.unitFolder());
  fs::copy_file(unit, manager.unitFolder() / unit.filename());
  manager.systemctl({"daemon-reload"});
  manager.systemctl({"enable", unit.filename().string()});
  return unit.filename().string();
}

pid_t managerProcess(const UserManager& manager) {
  // The manager's cgroup path comes from systemctl with its trailing newlines removed. It is
  // looked up first under the plain cgroup v2 root and then under the unified hierarchy, and the
  // first pid read from init.scope wins; 0 means neither file gave a number.
  std::string group = manager.systemctl({"show", "--property=ControlGroup", "--value"}).out;
  while (!group.empty() && group.back() == '\n') group.pop_back();
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    std::ifstream procs(root + group + "/init.scope/cgroup.procs");
    pid_t pid = 0;
    if (procs >> pid) return pid;
  }
  return 0;
}

std::string timestampIn(int seconds) {
  // The UTC time now plus seconds, with a Z suffix; timestampIn(600) is ten minutes ahead and
  // negative values give past times.
  std::time_t then = std::time(nullptr) + seconds;
  std::tm parts{};
  gmtime_r(&then, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

json unpairedStatus() { return {{"paired", false}, {"codexAvailable", true}}; }

json signedInStatus(const std::string& healthState) {
  return {{"paired", true},
          {"codexAvailable", true},
          {"email", "user@example.com"},
          {"health", {{"state", healthState}, {"updatedAt", timestampIn(0)}, {"lastHeartbeatAt", timestampIn(-1)}}}};
}

json answer(const json& document) { return {{"stdout", document.dump()}}; }

// The single pending answer to pair-poll keeps the pairing open, so the app goes on waiting.
json pairingAnswers() {
  return {{"app-status", answer(unpairedStatus())},
          {"pair-start",
           answer({{"id", "p1"}, {"code", "K7Q2M9XD"}, {"pollToken", "poll"}, {"expiresAt", timestampIn(600)}})},
          {"pair-poll", answer({{"status", "pending"}})}};
}

}  // namespace corvane::test
