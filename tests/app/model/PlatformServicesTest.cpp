#include "app/model/PlatformServices.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <fstream>

#include "ModelTesting.h"
#include "app/model/AppModel.h"
#include "app/model/ModelStandIns.h"
#include "support/ServiceManagerStandIn.h"
#include "support/TemporaryDirectory.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "";
}

// The user reads why the service manager said no, in its own words.
TEST(LoginItemServiceTest, ARefusalCarriesTheManagersExplanation) {
  test::TemporaryDirectory bundle;
  fs::path unit = platform::LoginItem::unitTemplate(bundle / "Corvane.app", "com.corvane.macos");
  fs::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Service]\nExecStart=/bin/true service-agent\n";
  test::ServiceManagerStandIn standIn;
  LoginItemService service(platform::LoginItem(unit, standIn.manager(), standIn.unitFolder()));

  standIn.refuse("enable");
  EXPECT_EQ(errorOf([&] { test::finish(service.registerService()); }),
            "The background service could not be registered: Failed to enable: Access denied");

  test::ServiceManagerStandIn other;
  LoginItemService registered(platform::LoginItem(unit, other.manager(), other.unitFolder()));
  test::finish(registered.registerService());
  other.refuse("disable");
  EXPECT_EQ(errorOf([&] { test::finish(registered.unregisterService()); }),
            "The background service could not be unregistered: Failed to disable: Access denied");

  // Our own failure (the bundle lacks its unit) has no such words to add.
  fs::remove(unit);
  EXPECT_EQ(errorOf([&] { test::finish(service.registerService()); }),
            "The background service could not be registered.");
}

// A bundle with its unit, in a temporary folder.
class ServiceBundle {
 public:
  ServiceBundle() {
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\nExecStart=/bin/true service-agent\n";
  }
  test::TemporaryDirectory folder;
  fs::path unit = platform::LoginItem::unitTemplate(folder / "Corvane.app", "com.corvane.macos");
};

// Counts the event loop's timer ticks while it lives.
class Ticks {
 public:
  Ticks() {
    test::ensureApplication();
    QObject::connect(&timer_, &QTimer::timeout, [this] { ++count; });
    timer_.start(10);
  }
  int count = 0;

 private:
  QTimer timer_;
};

// Without a user manager the user learns the cause and what to do, with
// systemctl's words under it; a hanging manager is given up on after the
// bound and named with the command that shows the unit's state.
TEST(LoginItemServiceTest, AMissingOrHangingManagerIsExplained) {
  ServiceBundle bundle;
  test::ServiceManagerStandIn standIn;
  standIn.unreachable(
      "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
      "Failed to connect to bus: Host is down\n");
  LoginItemService service(platform::LoginItem(bundle.unit, standIn.manager(), standIn.unitFolder()));
  ServiceCheck check = test::finish(service.status());
  EXPECT_EQ(check.status, LoginItemStatus::unavailable);
  ASSERT_TRUE(check.problem);
  EXPECT_EQ(check.problem->trouble(), ServiceTrouble::noManager);
  const std::string noManager =
      "This session has no user service manager (systemd --user), so the background service cannot run. Log in to a "
      "desktop session that starts one, or run “loginctl enable-linger” and log in again.\nsystemctl says: System "
      "has not been booted with systemd as init system (PID 1). Can't operate. Failed to connect to bus: Host is down";
  EXPECT_EQ(check.problem->what(), noManager);
  EXPECT_EQ(errorOf([&] { test::finish(service.registerService()); }), noManager);

  test::ServiceManagerStandIn hanging;
  hanging.stall("is-enabled", 60);
  hanging.stall("enable", 60);
  LoginItemService stalled(
      platform::LoginItem(bundle.unit, hanging.manager({.query = 0.5, .change = 0.5}), hanging.unitFolder()));
  check = test::finish(stalled.status());
  EXPECT_EQ(check.status, LoginItemStatus::unavailable);
  ASSERT_TRUE(check.problem);
  EXPECT_EQ(check.problem->trouble(), ServiceTrouble::noAnswer);
  const std::string noAnswer =
      "The user service manager did not answer in time. Check it with “systemctl --user status "
      "com.corvane.macos.executor.service”.";
  EXPECT_EQ(check.problem->what(), noAnswer);
  EXPECT_EQ(errorOf([&] { test::finish(stalled.registerService()); }), noAnswer);
}

// The service manager answers slowly: the model asks it on a worker thread,
// so the event loop (timers, countdowns, the tray menu) runs on meanwhile,
// the answer arrives when the manager gives it, and a refresh due while the
// query is pending starts no second one.
TEST(LoginItemServiceTest, ASlowManagerNeverHoldsTheEventLoop) {
  ServiceBundle bundle;
  test::ServiceManagerStandIn standIn;
  LoginItemService service(platform::LoginItem(bundle.unit, standIn.manager(), standIn.unitFolder()));
  test::finish(service.registerService());
  standIn.stall("is-enabled", 1);

  {
    Ticks ticks;
    ServiceCheck check = test::finish(service.status());
    EXPECT_EQ(check.status, LoginItemStatus::enabled);
    EXPECT_GT(ticks.count, 10) << "the event loop stood still while the manager was asked";
  }

  test::StandInTool tool;
  tool.script({{"app-status", {{"stdout", R"({"paired":true,"codexAvailable":true})"}}}});
  BundleInfo info;
  info.bundle = bundle.folder / "Corvane.app";
  info.home = bundle.folder.path();
  test::DesktopStandIn desktop;
  AppModel model(info, HelperClient(tool.executable()), service, desktop,
                 [] { return *parseTimestamp("2026-01-01T12:00:00Z"); });
  auto queries = [&] {
    auto calls = standIn.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& call) { return call.find("is-enabled") != std::string::npos; });
  };
  auto before = queries();
  Ticks ticks;
  auto first = model.refresh();
  EXPECT_TRUE(model.checking());
  test::finish(model.refresh());  // refused at once: a refresh is under way
  test::finish(std::move(first));
  EXPECT_GT(ticks.count, 10);
  EXPECT_EQ(queries(), before + 1);
  EXPECT_EQ(model.serviceStatus(), LoginItemStatus::enabled);
  EXPECT_FALSE(model.checking());
}

}  // namespace
}  // namespace corvane::app
