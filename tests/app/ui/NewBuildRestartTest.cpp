#include <sys/stat.h>

#include <QAction>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/ui/EmailVerificationPage.h"
#include "app/ui/InterfaceTesting.h"

namespace corvane::test {
namespace {

using namespace app;
using nlohmann::json;
namespace fs = std::filesystem;

const json pairStart =
    answerWith({{"id", "p1"}, {"code", "ABCD1234"}, {"pollToken", "poll"}, {"expiresAt", "2026-01-01T12:10:00Z"}});
const json emailStart = answerWith({{"challengeId", "c1"}, {"expiresAt", "2026-01-01T12:10:00Z"}});

// The tray app inside its bundle, watched for a newer build installed over
// it; the restart only counted.
class NewBuildRestartTest : public InterfaceTest {
 protected:
  NewBuildRestartTest() : executable(bundle.bundle / "Contents/MacOS/CorvaneMenuBar") {
    writeExecutable(executable, "the running build");
    // The running image stays as the kernel keeps a running program's
    // file: its inode is never taken by a newer build.
    fs::create_hard_link(executable, home / "running-image");
    struct stat status {};
    EXPECT_EQ(stat(executable.c_str(), &status), 0);
    // The fallback look never comes during a test: the folder watch sees
    // every change, or the test looks itself.
    watch = std::make_unique<AppExecutableWatch>(executable, AppExecutableWatch::Identity{status.st_dev, status.st_ino},
                                                 std::chrono::hours(1));
    watch->start();
    services.executable = watch.get();
    services.relaunch = [this] {
      ++relaunches;
      return true;
    };
  }
  ~NewBuildRestartTest() override {
    scene_.reset();
    watch.reset();
  }

  static void writeExecutable(const fs::path& path, const std::string& content) {
    std::ofstream(path) << "#!/bin/sh\n# " << content << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // As dpkg does: the new file beside the old one, renamed over it.
  void installNewBuild() {
    fs::path incoming = executable;
    incoming += ".dpkg-new";
    writeExecutable(incoming, "the new build");
    fs::rename(incoming, executable);
  }
  // What stays names what the user is in the middle of.
  void holdsTheRestartUntilTheWindowCloses(const char* stays) {
    ASSERT_TRUE(waitUntil([&] { return shown(stays); }));
    installNewBuild();
    EXPECT_TRUE(waitUntil([&] { return shown("restart-notice"); }));
    EXPECT_TRUE(shown(stays));
    EXPECT_EQ(relaunches, 0);
    window().close();
    EXPECT_EQ(relaunches, 1);
  }
  QAction* menuRestart() {
    for (QAction* action : scene().menu().actions())
      if (action->objectName() == "menu-restart") return action;
    ADD_FAILURE() << "menu-restart";
    return nullptr;
  }

  fs::path executable;
  std::unique_ptr<AppExecutableWatch> watch;
  int relaunches = 0;
};

TEST_F(NewBuildRestartTest, WithTheWindowOpenTheWindowOffersTheRestart) {
  refreshWith(statusDocument(true));
  window().present();
  EXPECT_FALSE(shown("restart-notice"));
  EXPECT_FALSE(menuRestart()->isVisible());

  installNewBuild();
  EXPECT_TRUE(waitUntil([&] { return shown("restart-notice"); }));
  EXPECT_EQ(labelText("restart-notice-text"), "A new version of Corvane was installed.");
  EXPECT_TRUE(menuRestart()->isVisible());
  EXPECT_EQ(relaunches, 0);  // never under the user's eyes by itself

  click("restart-interface");
  EXPECT_EQ(relaunches, 1);
  // Once started, the offer goes; a second click starts nothing more.
  EXPECT_FALSE(shown("restart-notice"));
  EXPECT_FALSE(menuRestart()->isVisible());
}

TEST_F(NewBuildRestartTest, TheOfferReadsInChinese) {
  QByteArray previousLanguage = qgetenv("LANGUAGE");
  qputenv("LANGUAGE", "zh_CN");
  struct Restore {
    QByteArray value;
    ~Restore() { qputenv("LANGUAGE", value); }
  } restore{previousLanguage};
  refreshWith(statusDocument(true));
  window().present();
  installNewBuild();
  EXPECT_TRUE(waitUntil([&] { return shown("restart-notice"); }));
  EXPECT_EQ(labelText("restart-notice-text"), "已安装新版本的 Corvane。");
  EXPECT_EQ(find<QAbstractButton>("restart-interface")->text(), "重新启动 Corvane 界面");
  EXPECT_EQ(menuRestart()->text(), "重新启动 Corvane 界面");
}

TEST_F(NewBuildRestartTest, WithTheWindowClosedTheAppRestartsAtOnce) {
  refreshWith(statusDocument(true));
  scene();
  installNewBuild();
  EXPECT_TRUE(waitUntil([&] { return relaunches == 1; }));
  QTest::qWait(50);
  EXPECT_EQ(relaunches, 1);
}

// What the user is in the middle of stays on the screen, with the notice
// above it, until the window is closed.
TEST_F(NewBuildRestartTest, ANewBuildThatCannotStartIsLeftToTheUser) {
  services.relaunch = [this] {
    ++relaunches;
    return false;
  };
  refreshWith(statusDocument(true));
  scene();
  installNewBuild();
  EXPECT_TRUE(waitUntil([&] { return relaunches == 1; }));
  QTest::qWait(1500);  // the app's own look again, once a second
  EXPECT_EQ(relaunches, 1);
  EXPECT_TRUE(menuRestart()->isVisible());
  menuRestart()->trigger();
  EXPECT_EQ(relaunches, 2);
}

TEST_F(NewBuildRestartTest, APairingOnTheScreenHoldsTheRestartUntilTheWindowCloses) {
  refreshWith(statusDocument(false));
  window().present();
  script({{"pair-start", pairStart}});
  click("generate-pairing");
  holdsTheRestartUntilTheWindowCloses("open-pairing");
}

TEST_F(NewBuildRestartTest, AnEmailCodeBeingTypedHoldsTheRestartUntilTheWindowCloses) {
  refreshWith(statusDocument(false));
  window().present();
  click("method-email");
  QTest::keyClicks(find<QLineEdit>("email-address"), "user@example.com");
  // An e-mail sign-in opens a pairing request first.
  script({{"pair-start", pairStart}, {"email-start", emailStart}});
  click("send-verification-code");
  ASSERT_TRUE(waitUntil([&] { return window().showingEmailCode() && !model().busy(); }));
  activate(window());
  QTest::keyClicks(window().emailPage()->codeInput()->entry(), "123");
  holdsTheRestartUntilTheWindowCloses("email-code-boxes");
}

TEST_F(NewBuildRestartTest, AnOperationStillRunningHoldsTheRestartUntilItEnds) {
  refreshWith(statusDocument(false));
  window().present();
  script({{"pair-start", {{"sleep", 1}, {"stdout", pairStart["stdout"]}}}});
  click("generate-pairing");
  EXPECT_TRUE(waitUntil([&] { return model().busy(); }));
  window().close();
  installNewBuild();
  EXPECT_TRUE(watch->lookNow());
  QCoreApplication::processEvents();
  EXPECT_TRUE(model().busy());
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(waitUntil([&] { return relaunches == 1; }));
  EXPECT_FALSE(model().busy());
}

TEST_F(NewBuildRestartTest, OnlyARegularExecutableFileIsANewBuild) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {{"a link to a new build",
                [](const fs::path& path) {
                  fs::path elsewhere = path.parent_path().parent_path() / "elsewhere";
                  writeExecutable(elsewhere, "a build nobody vouched for");
                  fs::remove(path);
                  fs::create_symlink(elsewhere, path);
                }},
               {"removed", [](const fs::path& path) { fs::remove(path); }},
               {"a file nobody may execute",
                [](const fs::path& path) {
                  fs::remove(path);
                  std::ofstream(path) << "data\n";
                  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
                }},
               {"a folder", [](const fs::path& path) {
                  fs::remove(path);
                  fs::create_directory(path);
                }}};
  refreshWith(statusDocument(true));
  scene();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(executable);
    c.change(executable);
    EXPECT_FALSE(watch->lookNow());
    QCoreApplication::processEvents();
    EXPECT_EQ(relaunches, 0);
    EXPECT_FALSE(menuRestart()->isVisible());
  }
}

TEST_F(NewBuildRestartTest, ANewBuildThatGoesAgainIsNoLongerOffered) {
  refreshWith(statusDocument(true));
  window().present();
  installNewBuild();
  EXPECT_TRUE(waitUntil([&] { return shown("restart-notice"); }));

  fs::remove(executable);
  EXPECT_TRUE(waitUntil([&] { return !shown("restart-notice"); }));
  EXPECT_FALSE(menuRestart()->isVisible());
  window().close();
  EXPECT_EQ(relaunches, 0);

  // Gone between the last look and the click: nothing is started.
  window().present();
  installNewBuild();
  EXPECT_TRUE(waitUntil([&] { return shown("restart-notice"); }));
  fs::remove(executable);
  find<QAbstractButton>("restart-interface")->click();
  EXPECT_EQ(relaunches, 0);
  EXPECT_FALSE(shown("restart-notice"));
}

}  // namespace
}  // namespace corvane::test
