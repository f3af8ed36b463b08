#include "app/model/PlatformServices.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ModelTesting.h"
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
  EXPECT_EQ(errorOf([&] { service.registerService(); }),
            "The background service could not be registered: Failed to enable: Access denied");

  test::ServiceManagerStandIn other;
  LoginItemService registered(platform::LoginItem(unit, other.manager(), other.unitFolder()));
  registered.registerService();
  other.refuse("disable");
  EXPECT_EQ(errorOf([&] { test::finish(registered.unregisterService()); }),
            "The background service could not be unregistered: Failed to disable: Access denied");

  // Our own failure (the bundle lacks its unit) has no such words to add.
  fs::remove(unit);
  EXPECT_EQ(errorOf([&] { service.registerService(); }), "The background service could not be registered.");
}

}  // namespace
}  // namespace corvane::app
