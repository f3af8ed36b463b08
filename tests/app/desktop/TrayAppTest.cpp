// The tray app as a person uses it: the built program on a desktop session,
// driven with real key presses and clicks, read over the accessibility bus.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/desktop/DesktopTesting.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string manageThisComputer = "Manage This Computer…";
const std::string quitInterface = "Quit Corvane Interface";

// A confirmation of a destructive action: what opens it, the names its
// cancel button may have, its destructive button.
struct Confirmation {
  const char* label;
  const char* opens;
  std::vector<std::string> cancel;
  const char* destructive;
};

void PrintTo(const Confirmation& confirmation, std::ostream* out) { *out << confirmation.label; }

class ConfirmationTest : public DesktopTest, public testing::WithParamInterface<Confirmation> {};

// Return and Escape in a confirmation leave everything as it was: the
// default button is the one that cancels.
TEST_P(ConfirmationTest, ReturnAndEscapeCancel) {
  if (auto missing = UserManager::unavailable()) GTEST_SKIP() << *missing;
  const Confirmation& confirmation = GetParam();
  UserManager manager;
  // The user's session: the manager's HOME and runtime folder, the bundle in
  // ~/Applications.
  app(manager.home() / "Applications").script({{"app-status", answer(signedInStatus())}});
  std::string unit = enableBundleUnit(manager, app());
  // No tray: the window opens at start.
  start("en_US.UTF-8", {{"HOME", manager.home().string()}, {"XDG_RUNTIME_DIR", manager.runtime().string()}},
        managerProcess(manager));
  ASSERT_TRUE(shows(manageThisComputer, "push button"));
  ASSERT_TRUE(tabTo(manageThisComputer));
  session().key("space");
  ASSERT_TRUE(shows(confirmation.opens, "push button"));

  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(tabTo(confirmation.opens));
    session().key("space");
    ASSERT_TRUE(shows(confirmation.destructive, "push button"));
    std::string focused = focusName();
    bool onCancel =
        std::find(confirmation.cancel.begin(), confirmation.cancel.end(), focused) != confirmation.cancel.end();
    EXPECT_TRUE(onCancel) << "the focus starts on \"" << focused << "\"";
    int signOuts = app().runs("sign-out");
    session().key(key);
    EXPECT_TRUE(accessible().waitUntil(
        [&](const std::vector<AccessibleObject>& all) {
          return std::none_of(all.begin(), all.end(),
                              [&](const auto& object) { return object.name == confirmation.destructive; });
        },
        5s))
        << key << " left the confirmation open:\n"
        << context();
    // Whatever the confirmation would have started has had time to run.
    ASSERT_TRUE(waitForRuns("app-status", app().runs("app-status") + 1, 15s));
    EXPECT_EQ(app().runs("sign-out"), signOuts) << key << " signed out";
    EXPECT_EQ(manager.systemctl({"is-enabled", unit}).out, "enabled\n") << key << " stopped the service";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Destructive, ConfirmationTest,
    testing::Values(
        Confirmation{"StopService", "Stop Background Service…", {"Keep Running", "Cancel"}, "Stop Background Service"},
        Confirmation{"SignOut", "Sign Out and Unlink…", {"Cancel"}, "Sign Out"}),
    [](const testing::TestParamInfo<Confirmation>& parameter) { return std::string(parameter.param.label); });

// The app refreshes every five seconds; a control the user has reached with
// Tab keeps the focus through the refreshes.
struct FocusedControl {
  const char* label;
  bool inManagement;
  const char* name;
};

void PrintTo(const FocusedControl& control, std::ostream* out) { *out << control.label; }

class RefreshFocusTest : public DesktopTest, public testing::WithParamInterface<FocusedControl> {};

TEST_P(RefreshFocusTest, FocusSurvivesRefreshes) {
  const FocusedControl& control = GetParam();
  // Linked, the executor offline, its service not registered (no manager).
  app().script({{"app-status", answer(signedInStatus("offline"))}});
  start();
  ASSERT_TRUE(shows(manageThisComputer, "push button"));
  if (control.inManagement) {
    ASSERT_TRUE(tabTo(manageThisComputer));
    session().key("space");
  }
  ASSERT_TRUE(shows(control.name, "push button"));
  ASSERT_TRUE(tabTo(control.name));
  int before = app().runs("app-status");
  for (int refresh = 1; refresh <= 2; ++refresh) {
    ASSERT_TRUE(waitForRuns("app-status", before + refresh, 15s)) << context();
    // The refresh has ended once the status is drawn again.
    ASSERT_TRUE(shows(control.name, "push button"));
    eventually([&] { return accessible().find(control.name, "push button").value_or(AccessibleObject{}).enabled; }, 5s);
    EXPECT_EQ(focusName(), control.name) << "after refresh " << refresh;
  }
}

INSTANTIATE_TEST_SUITE_P(Controls, RefreshFocusTest,
                         testing::Values(FocusedControl{"CheckStatusAgain", false, "Check Status Again"},
                                         FocusedControl{"StartBackgroundService", true, "Start Background Service"}),
                         [](const testing::TestParamInfo<FocusedControl>& parameter) {
                           return std::string(parameter.param.label);
                         });

// Resumes a stopped manager however the test ends.
struct Resume {
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

// Whether a systemctl the app started runs now.
bool systemctlOf(pid_t app) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) parent = std::atoi(line.c_str() + 6);
    }
    if (name == "systemctl" && parent == app) return true;
  }
  return false;
}

// A user service manager that does not answer (stopped) never freezes the
// app: the window takes keys, the countdown goes on and the tray menu opens.
TEST_F(DesktopTest, StalledServiceManagerLeavesTheInterfaceAnswering) {
  if (auto missing = UserManager::unavailable()) GTEST_SKIP() << *missing;
  UserManager manager;
  pid_t managerPid = managerProcess(manager);
  ASSERT_GT(managerPid, 0) << "the private manager's process is not found";
  app(manager.home() / "Applications").script(pairingAnswers());
  session().startTray(DesktopSession::Panel::dark);
  start("en_US.UTF-8", {{"HOME", manager.home().string()}, {"XDG_RUNTIME_DIR", manager.runtime().string()}},
        managerPid);
  openFromTray();
  ASSERT_TRUE(shows("Generate Pairing QR Code", "push button"));
  ASSERT_TRUE(tabTo("Generate Pairing QR Code"));
  session().key("space");
  auto countdown = [&]() -> std::optional<std::string> {
    auto all = accessible().objects();
    if (!all) return std::nullopt;
    for (const auto& object : *all)
      if (object.name.rfind("Expires in ", 0) == 0) return object.name;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return countdown().has_value(); }, 10s)) << context();

  kill(managerPid, SIGSTOP);
  Resume resume{managerPid};
  bool asked = false;
  std::string lastCountdown = *countdown();
  int countdownChanges = 0;
  // Two refreshes and more: each asks the stopped manager.
  auto until = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < until) {
    std::string before = focusName();
    session().key("Tab");
    EXPECT_TRUE(eventually([&] { return focusName() != before && focusName() != "(nothing)"; }, 3s))
        << "Tab went unanswered while the manager was stopped (focus \"" << before << "\")";
    auto now = countdown();
    ASSERT_TRUE(now.has_value()) << "the window does not answer while the manager is stopped\n" << context();
    if (*now != lastCountdown) ++countdownChanges;
    asked = asked || systemctlOf(app().pid());
    lastCountdown = *now;
    if (HasFailure()) break;
  }
  EXPECT_GE(countdownChanges, 5) << "the countdown stood still while the manager was stopped";
  // The stall was real: the app was waiting on the stopped manager.
  EXPECT_TRUE(asked) << "the app never asked the manager while it was stopped";

  // A popup menu is not in the accessibility tree: its window is looked for.
  EXPECT_TRUE(openTrayMenu(5s)) << "the tray menu did not open while the manager was stopped";
  session().key("Escape");
}

// Without a tray the window is the way to quit; a tray that comes later
// takes the icon, and when it goes the window is the way again.
TEST_F(DesktopTest, QuitsWithoutATrayAndFollowsTheTray) {
  app().script({{"app-status", answer(unpairedStatus())}});
  start();
  ASSERT_TRUE(shows(quitInterface, "push button")) << "no way to quit in the window without a tray";

  session().startTray(DesktopSession::Panel::light);
  EXPECT_TRUE(eventually([&] { return !session().trayClients("CorvaneMenuBar").empty(); }, 20s))
      << "the app's icon never went into a tray that started after it";

  session().stopTray();
  // Opened again, as the window's note tells, the app shows its window.
  if (!accessible().find(quitInterface, "push button")) {
    EXPECT_EQ(app().openAgain(), 0);
  }
  ASSERT_TRUE(shows(quitInterface, "push button")) << "the window is not the way to quit once the tray went";
  ASSERT_TRUE(session().activate(app().pid()));
  session().key("ctrl+q");
  auto status = app().process().waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "Ctrl+Q in the window left the app running\n" << context();
  EXPECT_EQ(*status, 0);
}

// A newer build installed over the running app (as apt does: beside it, then
// renamed over it) while the app lives in the tray: the app ends and the
// build now at its path runs in its place.
TEST_F(DesktopTest, RestartsIntoANewerBuildInstalledOverIt) {
  app().script({{"app-status", answer(unpairedStatus())}});
  session().startTray(DesktopSession::Panel::light);
  start();
  ASSERT_TRUE(eventually([&] { return !session().trayClients("CorvaneMenuBar").empty(); }, 20s))
      << "the app's icon is not in the tray\n"
      << context();
  pid_t old = app().pid();

  fs::path executable = app().bundle() / "Contents/MacOS/CorvaneMenuBar";
  fs::path incoming = executable.string() + ".dpkg-new";
  fs::copy_file(executable, incoming);
  fs::rename(incoming, executable);
  struct stat installed {};
  ASSERT_EQ(stat(executable.c_str(), &installed), 0);

  auto status = app().process().waitForExit(20s);
  ASSERT_TRUE(status.has_value()) << "the app did not end for the newer build\n" << context();
  EXPECT_EQ(*status, 0);
  // The new process is not the test's child: it is found by the file it runs.
  pid_t restarted = 0;
  auto runsNewBuild = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat image {};
      if (stat((entry.path() / "exe").c_str(), &image) != 0) continue;
      if (image.st_dev == installed.st_dev && image.st_ino == installed.st_ino) {
        restarted = std::stoi(name);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(runsNewBuild, 20s)) << "the newer build did not start\n" << context();
  // Ended by its id however the test ends.
  std::unique_ptr<pid_t, void (*)(pid_t*)> ending(&restarted, [](pid_t* pid) { kill(*pid, SIGTERM); });
  EXPECT_NE(restarted, old);
  EXPECT_TRUE(eventually([&] { return !session().trayClients("CorvaneMenuBar").empty(); }, 20s))
      << "the newer build's icon is not in the tray";
  ending.reset();
  EXPECT_TRUE(eventually([&] { return kill(restarted, 0) != 0; }, 10s)) << "the newer build did not end";
}

// The icon is seen on the panel: enough of its pixels stand out from the
// panel's colour, dark or light.
class TrayIconTest : public DesktopTest, public testing::WithParamInterface<DesktopSession::Panel> {};

}  // namespace

void PrintTo(DesktopSession::Panel panel, std::ostream* out) {
  *out << (panel == DesktopSession::Panel::dark ? "dark panel" : "light panel");
}

namespace {

TEST_P(TrayIconTest, IconStandsOutOnThePanel) {
  DesktopSession::Panel panel = GetParam();
  // Not linked yet: a quiet state, so no attention dot adds to what is seen.
  app().script({{"app-status", answer(unpairedStatus())}});
  session().startTray(panel);
  start();
  std::optional<XWindow> icon;
  auto placed = [&] {
    auto icons = session().trayClients("CorvaneMenuBar");
    if (icons.empty()) return false;
    icon = icons.front();
    return true;
  };
  ASSERT_TRUE(eventually(placed, 20s)) << "the app's icon is not in the tray\n" << context();
  // Drawn for its state once the app has read its status, and then still.
  ASSERT_TRUE(waitForRuns("app-status", 1, 10s));
  ScreenImage image;
  ASSERT_TRUE(eventually(
      [&] {
        ScreenImage before = session().capture(icon->x, icon->y, icon->width, icon->height);
        std::this_thread::sleep_for(300ms);
        image = session().capture(icon->x, icon->y, icon->width, icon->height);
        return placed() && image.rgb == before.rgb;
      },
      10s));
  unsigned color = DesktopSession::trayColor(panel);
  double background = ScreenImage::relativeLuminance((color >> 16) & 0xff, (color >> 8) & 0xff, color & 0xff);
  int standing = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) standing += ScreenImage::contrast(image.luminance(x, y), background) >= 3.0;
  int area = image.width * image.height;
  // The mark is a thin glyph, not a filled square: a twentieth of the icon's
  // area at a contrast of 3:1 (what a graphical object needs to be made out)
  // is a mark a person sees.
  EXPECT_GE(standing * 20, area) << standing << " of " << area << " pixels stand out from the panel";
}

INSTANTIATE_TEST_SUITE_P(Panels, TrayIconTest,
                         testing::Values(DesktopSession::Panel::dark, DesktopSession::Panel::light),
                         [](const testing::TestParamInfo<DesktopSession::Panel>& parameter) {
                           return std::string(parameter.param == DesktopSession::Panel::dark ? "Dark" : "Light");
                         });

// No browser to open the page with (xdg-open exits 3): the app says so.
TEST_F(DesktopTest, ReportsAPageThatDidNotOpen) {
  json status = signedInStatus();
  status["logins"] = {{{"id", "l1"},
                       {"verificationUrl", "https://auth.openai.com/codex/device"},
                       {"userCode", "AB12-CD34"},
                       {"expiresAt", timestampIn(900)}}};
  app().script({{"app-status", answer(status)}});
  fs::path stand = app().home() / "stand-in-bin";
  fs::create_directories(stand);
  {
    std::ofstream script(stand / "xdg-open");
    script << "#!/bin/sh\necho \"$@\" >> '" << (app().home() / "xdg-open-calls").string() << "'\nexit 3\n";
  }
  fs::permissions(stand / "xdg-open", fs::perms::owner_all);
  start("en_US.UTF-8", {{"PATH", stand.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(shows("Copy Code and Open Official Page", "push button"));
  ASSERT_TRUE(tabTo("Copy Code and Open Official Page"));
  session().key("space");
  ASSERT_TRUE(eventually([&] { return fs::exists(app().home() / "xdg-open-calls"); }, 10s)) << "xdg-open was not run";
  EXPECT_TRUE(shows("Could not open the official page. Try again or check your default browser.", "", 10s));
}

// Sends a code to an e-mail address from the window, as a person does, and
// waits for the code page.
class EmailCodeTest : public DesktopTest {
 protected:
  void openCodePage(const json& verifyAnswers) {
    json answers = pairingAnswers();
    answers["email-start"] = answer({{"challengeId", "c1"}, {"expiresAt", timestampIn(600)}});
    answers["email-verify"] = verifyAnswers;
    answers["pair-confirm"] = {{"stderr", "Corvane: The coordinator is unavailable.\n"}, {"exit", 1}};
    app().script(answers);
    start();
    // The two methods are one group: Tab reaches the chosen one, an arrow
    // key the other.
    ASSERT_TRUE(shows("Email Code"));
    ASSERT_TRUE(tabTo("Scan with iPhone"));
    session().key("Right");
    ASSERT_TRUE(accessible().waitForFocus("Email Code", 5s)) << context();
    session().key("space");
    ASSERT_TRUE(shows("Email Address"));
    ASSERT_TRUE(tabTo("Email Address"));
    session().type("user@example.com");
    session().key("Return");
    ASSERT_TRUE(shows("6-digit code"));
    ASSERT_TRUE(accessible().waitForFocus("6-digit code", 5s)) << "the code does not have the focus:\n" << context();
  }
};

// After a wrong code the typing goes on in the code.
TEST_F(EmailCodeTest, WrongCodeKeepsTheFocusInTheCode) {
  ASSERT_NO_FATAL_FAILURE(openCodePage({{"stderr", "Corvane: The code is not correct.\n"}, {"exit", 1}}));
  session().type("123456");
  session().key("Return");
  ASSERT_TRUE(waitForRuns("email-verify", 1, 10s));
  EXPECT_TRUE(accessible().waitForFocus("6-digit code", 5s)) << "the code lost the focus after a wrong code:\n"
                                                             << context();
  session().key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
  session().type("654321");
  EXPECT_TRUE(accessible().waitUntil(
      [](const std::vector<AccessibleObject>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const auto& object) { return object.name == "6-digit code" && object.text == "654321"; });
      },
      5s))
      << "the digits typed after a wrong code did not land in the code:\n"
      << context();
}

// Verified, but the link failed: Return on the page continues linking.
TEST_F(EmailCodeTest, ReturnContinuesLinkingOnceVerified) {
  ASSERT_NO_FATAL_FAILURE(openCodePage(answer({{"token", "session-token"}})));
  session().type("123456");
  session().key("Return");
  ASSERT_TRUE(shows("Email Verified", "", 15s));
  ASSERT_TRUE(shows("Continue Linking This Computer", "push button"));
  ASSERT_TRUE(waitForRuns("pair-confirm", 1, 10s));
  int confirmations = app().runs("pair-confirm");
  session().key("Return");
  EXPECT_TRUE(waitForRuns("pair-confirm", confirmations + 1, 10s))
      << "Return on \"Email Verified\" did not continue linking:\n"
      << context();
}

// A bundle run from wherever it was built or unpacked offers pairing.
class BundlePlaceTest : public DesktopTest, public testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(BundlePlaceTest, BundleInTheBuildTreeOffersPairing) {
  auto [language, generate] = GetParam();
  fs::path folder = fs::path(CORVANE_DESKTOP_BUILD_FOLDER) / ("bundle-" + std::to_string(getpid()));
  app(folder).script({{"app-status", answer(unpairedStatus())}});
  start(language);
  EXPECT_TRUE(shows(generate, "push button"));
  auto installation = accessible().find(language.rfind("zh", 0) == 0 ? "需要安装" : "Installation Required");
  EXPECT_FALSE(installation.has_value()) << "the app asks to be installed elsewhere";
}

INSTANTIATE_TEST_SUITE_P(Languages, BundlePlaceTest,
                         testing::Values(std::pair<std::string, std::string>{"en_US.UTF-8", "Generate Pairing QR Code"},
                                         std::pair<std::string, std::string>{"zh_CN.UTF-8", "生成配对二维码"}),
                         [](const auto& parameter) {
                           return parameter.param.first.rfind("zh", 0) == 0 ? "Chinese" : "English";
                         });

}  // namespace
}  // namespace corvane::test
