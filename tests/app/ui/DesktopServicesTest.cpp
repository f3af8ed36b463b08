#include "app/ui/DesktopServices.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTimer>

#include <cstdlib>
#include <fstream>

#include "app/model/ModelTesting.h"
#include "support/ReadFile.h"
#include "support/TemporaryDirectory.h"

namespace corvane::app::ui {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open first in PATH: it writes its arguments to a file and
// exits with the status it is given, as the real one does (3: no handler
// for the address).
class OpenerStandIn {
 public:
  OpenerStandIn() : savedPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (folder_.path().string() + ":" + savedPath_).c_str(), 1);
  }
  ~OpenerStandIn() { setenv("PATH", savedPath_.c_str(), 1); }

  // exitStatus after a short pause, so the caller has to wait for it.
  void exits(int exitStatus) {
    fs::path script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder_ / "arguments").string()
                          << "'\nsleep 0.3\nexit " << exitStatus << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void absent() { fs::remove(folder_ / "xdg-open"); }
  std::string arguments() const {
    return fs::exists(folder_ / "arguments") ? test::readFile(folder_ / "arguments") : std::string();
  }
  void forget() { fs::remove(folder_ / "arguments"); }

 private:
  test::TemporaryDirectory folder_;
  std::string savedPath_;
};

// A page counts as opened only when the opener says a handler took it; the
// event loop runs on while it decides.
TEST(DesktopServicesTest, APageIsOpenedOnlyWhenTheOpenerSaysSo) {
  test::ensureApplication();
  OpenerStandIn opener;
  DesktopServices desktop;
  const std::string page = "https://auth.openai.com/codex/device?a=1&b=%20";
  struct Case {
    int exitStatus;
    bool opened;
  } cases[] = {{0, true}, {3, false}, {4, false}, {1, false}};
  for (const auto& c : cases) {
    opener.exits(c.exitStatus);
    opener.forget();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    EXPECT_EQ(test::finish(desktop.openURL(page)), c.opened) << "exit " << c.exitStatus;
    EXPECT_EQ(opener.arguments(), page + "\n");
    EXPECT_GT(ticks, 5) << "the event loop stood still while the opener ran";
  }

  // Nothing but a web address reaches the opener.
  opener.forget();
  for (const char* address : {"file:///etc/passwd", "--help", "javascript:alert(1)", "not a url"})
    EXPECT_FALSE(test::finish(desktop.openURL(address))) << address;
  EXPECT_EQ(opener.arguments(), "");

  opener.absent();
  EXPECT_FALSE(test::finish(desktop.openURL(page)));
}

TEST(DesktopServicesTest, RevealingAFileWithoutAFileManagerOpensItsFolder) {
  test::ensureApplication();
  if (QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "a session bus may have a file manager on it";
  OpenerStandIn opener;
  DesktopServices desktop;
  test::TemporaryDirectory folder;
  opener.exits(3);
  EXPECT_FALSE(test::finish(desktop.revealFile(folder / "Corvane.app")));
  EXPECT_EQ(opener.arguments(), "file://" + folder.path().string() + "\n");
  opener.exits(0);
  EXPECT_TRUE(test::finish(desktop.revealFile(folder / "Corvane.app")));
}

}  // namespace
}  // namespace corvane::app::ui
