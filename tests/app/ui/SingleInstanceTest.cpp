#include "app/ui/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/model/ModelTesting.h"
#include "support/TemporaryDirectory.h"

namespace corvane::app::ui {
namespace {

namespace fs = std::filesystem;

// XDG_RUNTIME_DIR set to value (unset for nothing) for the test's scope.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::optional<fs::path>& value) {
    if (const char* current = std::getenv("XDG_RUNTIME_DIR")) saved_ = current;
    if (value)
      setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeFolder() {
    if (saved_)
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

// One instance per session: its socket lives in the session's private
// runtime folder, closed to others, and a second start reaches the first.
TEST(SingleInstanceTest, TheSocketLivesPrivatelyInTheSessionsRuntimeFolder) {
  test::ensureApplication();
  test::TemporaryDirectory runtime;
  chmod(runtime.path().c_str(), 0700);
  RuntimeFolder session(runtime.path());
  QString name = SingleInstance::nameFor("com.corvane.macos.staging");
  EXPECT_EQ(name.toStdString(), (runtime / "com.corvane.macos.staging.interface").string());

  SingleInstance first(name);
  ASSERT_TRUE(first.listen());
  struct stat info;
  ASSERT_EQ(lstat(name.toLocal8Bit().constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 077, 0u) << "others may not connect";
  int requests = 0;
  QObject::connect(&first, &SingleInstance::openRequested, [&] { ++requests; });
  SingleInstance second(name);
  EXPECT_TRUE(second.askRunningInstance());
  EXPECT_TRUE(test::waitUntil([&] { return requests == 1; }));

  // An identifier cannot lead the socket out of the folder.
  EXPECT_EQ(SingleInstance::nameFor("../../etc/x").toStdString(), (runtime / "......etc.x.interface").string());
}

TEST(SingleInstanceTest, WithoutAPrivateRuntimeFolderItFallsBackToOnePerUser) {
  const std::string perUser = "com.corvane.macos.interface." + std::to_string(getuid());
  {
    RuntimeFolder none(std::nullopt);
    EXPECT_EQ(SingleInstance::nameFor("com.corvane.macos").toStdString(), perUser);
  }
  test::TemporaryDirectory open;
  chmod(open.path().c_str(), 0755);
  for (const fs::path& unsound : {open.path(), fs::path("relative/run"), open / "missing"}) {
    RuntimeFolder session(unsound);
    EXPECT_EQ(SingleInstance::nameFor("com.corvane.macos").toStdString(), perUser) << unsound;
  }
}

}  // namespace
}  // namespace corvane::app::ui
