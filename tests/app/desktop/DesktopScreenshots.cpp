// Screenshots of the tray app's main states as a person sees them, in
// English and Chinese, beside a dark and a light panel. Only when asked:
//   CORVANE_DESKTOP_SCREENSHOTS=/some/folder ctest --test-dir build -R DesktopScreenshots
// The folder must lie outside the source tree.

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "app/desktop/DesktopTesting.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the screens are called in one language; several names where the
// wording may change.
struct Language {
  // label names the screenshot files and the trace; locale is passed to start() as the
  // application's language; the other fields are on-screen names the walk waits for, tabs to or
  // moves focus onto.
  const char* label;
  const char* locale;
  const char* generate;
  const char* scan;
  const char* emailCode;
  const char* emailAddress;
  const char* code;
  // tabToAny accepts whichever of these names gets the focus first.
  std::vector<std::string> manage;
  const char* signOut;
};

// Each language is walked beside both panels, four runs in all, each taking six screenshots.
const Language languages[] = {
    {"en",
     "en_US.UTF-8",
     "Generate Pairing QR Code",
     "Scan with iPhone",
     "Email Code",
     "Email Address",
     "6-digit code",
     {"Manage This Computer…", "Manage This Mac…"},
     "Sign Out and Unlink…"},
    {"zh-Hans",
     "zh_CN.UTF-8",
     "生成配对二维码",
     "使用 iPhone 扫码",
     "邮箱验证码",
     "邮箱地址",
     "6 位验证码",
     {"管理此电脑…", "管理这台电脑…", "管理此 Mac…"},
     "退出登录并解绑…"},
};

class DesktopScreenshots : public DesktopTest {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("CORVANE_DESKTOP_SCREENSHOTS");
    // An unset or empty variable skips the test rather than failing it.
    if (!folder || !*folder) GTEST_SKIP() << "set CORVANE_DESKTOP_SCREENSHOTS to a folder to take them";
    output_ = fs::weakly_canonical(folder);
    std::string source = fs::weakly_canonical(CORVANE_SOURCE_DIR).string();
    // rfind(source, 0) is a prefix test on the canonical paths: a folder at or under the source
    // directory fails the test.
    if (output_.string().rfind(source, 0) == 0) GTEST_FAIL() << "screenshots are kept out of the source tree";
    if (auto missing = UserManager::unavailable()) GTEST_SKIP() << *missing;
    // The base setup runs only after these checks, so a skipped test starts nothing.
    DesktopTest::SetUp();
    fs::create_directories(output_);
  }

  void shoot(const std::string& name) {
    // Let the last repaint land.
    std::this_thread::sleep_for(400ms);
    // Files are named by language, panel and step, such as en-dark-1-pairing-code.png.
    session().screenshot(output_ / (prefix_ + "-" + name + ".png"));
  }

  // Presses Tab up to 40 times until the focused name is one of names; after each press it waits
  // up to 2 s for the focus to move before checking again.
  testing::AssertionResult tabToAny(const std::vector<std::string>& names) {
    for (int press = 0; press < 40; ++press) {
      if (std::find(names.begin(), names.end(), focusName()) != names.end()) return testing::AssertionSuccess();
      std::string before = focusName();
      session().key("Tab");
      eventually([&] { return focusName() != before; }, 2s);
    }
    return testing::AssertionFailure() << "Tab never reached " << names.front();
  }

  void walk(const Language& language, DesktopSession::Panel panel) {
    prefix_ = std::string(language.label) + (panel == DesktopSession::Panel::dark ? "-dark" : "-light");
    UserManager manager;
    app(manager.home() / "Applications");
    json answers = pairingAnswers();
    // The scripted replies gain an answer for the e-mail start request, so the e-mail page can
    // move on to its code field.
    answers["email-start"] = answer({{"challengeId", "c1"}, {"expiresAt", timestampIn(600)}});
    app().script(answers);
    enableBundleUnit(manager, app());
    session().startTray(panel);
    start(language.locale, {{"HOME", manager.home().string()}, {"XDG_RUNTIME_DIR", manager.runtime().string()}},
          managerProcess(manager));
    ASSERT_NO_FATAL_FAILURE(openFromTray());

    ASSERT_TRUE(shows(language.generate));
    ASSERT_TRUE(tabTo(language.generate));
    session().key("space");
    ASSERT_TRUE(shows("K7Q2 M9XD"));
    shoot("1-pairing-code");

    ASSERT_TRUE(tabTo(language.scan));
    // Right moves focus from the scan choice to the e-mail one, which is then awaited by its name.
    session().key("Right");
    ASSERT_TRUE(accessible().waitForFocus(language.emailCode, 5s));
    session().key("space");
    ASSERT_TRUE(tabTo(language.emailAddress));
    session().type("user@example.com");
    session().key("Return");
    ASSERT_TRUE(accessible().waitForFocus(language.code, 10s));
    session().type("4821");
    shoot("2-email-code");

    json online = signedInStatus();
    online["logins"] = {{{"id", "l1"},
                         {"verificationUrl", "https://auth.openai.com/codex/device"},
                         {"userCode", "AB12-CD34"},
                         {"expiresAt", timestampIn(900)}}};
    // Replacing the scripted status with a signed-in one that carries a login request brings up
    // the status screen.
    app().script({{"app-status", answer(online)}});
    // The e-mail page shows the address too: wait for the request only the
    // status screen shows.
    ASSERT_TRUE(shows("AB12-CD34", "", 15s));
    shoot("3-online");

    ASSERT_TRUE(tabToAny(language.manage));
    session().key("space");
    ASSERT_TRUE(shows(language.signOut));
    shoot("4-manage");
    ASSERT_TRUE(tabTo(language.signOut));
    session().key("space");
    // A fixed pause, as no named object is awaited before this shot.
    std::this_thread::sleep_for(1s);
    shoot("5-confirmation");
    session().key("Escape");
    std::this_thread::sleep_for(500ms);
    session().key("Escape");

    ASSERT_TRUE(openTrayMenu(5s));
    shoot("6-tray-menu");
    session().key("Escape");

    // The accessibility reader and the app are released before the tray stops, so the next run
    // starts both afresh beside its new panel.
    accessible_.reset();
    app_.reset();
    session().stopTray();
  }

  fs::path output_;
  std::string prefix_;
};

TEST_F(DesktopScreenshots, MainStates) {
  for (const Language& language : languages)
    for (auto panel : {DesktopSession::Panel::light, DesktopSession::Panel::dark}) {
      SCOPED_TRACE(std::string(language.label) + (panel == DesktopSession::Panel::dark ? " dark" : " light"));
      walk(language, panel);
      // A fatal failure in one run stops the remaining runs.
      if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace corvane::test
