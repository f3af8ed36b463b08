#include "executor/service/ServiceState.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ServiceManagerStandIn.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ServiceStateTest : public ::testing::Test {
 protected:
  LaunchAgent agent(const test::ServiceManagerStandIn& manager) const {
    return LaunchAgent(directory.path(), manager.manager(), manager.unitFolder());
  }
  void writeUnit(const test::ServiceManagerStandIn& manager) const {
    fs::create_directories(manager.unitFolder());
    std::ofstream(agent(manager).unitFile()) << "[Service]\nExecStart=/bin/true\n";
  }

  test::TemporaryDirectory directory;
  test::ServiceManagerStandIn standIn;
};

TEST_F(ServiceStateTest, WithoutAUnitFileTheManagerIsNotAsked) {
  EXPECT_EQ(serviceState(agent(standIn), standIn.manager()), ServiceState::notInstalled);
  EXPECT_TRUE(standIn.calls().empty());
}

TEST_F(ServiceStateTest, TellsEachStateOfAnInstalledUnit) {
  writeUnit(standIn);
  const std::string unit = agent(standIn).unitName();
  EXPECT_EQ(serviceState(agent(standIn), standIn.manager()), ServiceState::disabled);

  ASSERT_TRUE(standIn.manager().enableNow(unit));
  EXPECT_EQ(serviceState(agent(standIn), standIn.manager()), ServiceState::running);

  standIn.exited(unit);
  EXPECT_EQ(serviceState(agent(standIn), standIn.manager()), ServiceState::notRunning)
      << "enabled, waiting to be restarted";
}

TEST_F(ServiceStateTest, AManagerThatCannotBeAskedIsSaidSoAndAskedOnce) {
  writeUnit(standIn);
  standIn.unreachable("Failed to connect to bus: No medium found\n");
  EXPECT_EQ(serviceState(agent(standIn), standIn.manager()), ServiceState::noManager);
  EXPECT_EQ(standIn.calls().size(), 1u);

  test::ServiceManagerStandIn stalled;
  writeUnit(stalled);
  stalled.stall("is-active", 60);
  EXPECT_EQ(serviceState(agent(stalled), stalled.manager({.query = 0.5})), ServiceState::noAnswer);
  EXPECT_EQ(stalled.calls().size(), 1u);
}

}  // namespace
}  // namespace corvane
