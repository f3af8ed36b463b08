/*
 * Exercises the step that retires a device's local pairing so that the device can be paired again.
 * prepareRepair gets the data directory, a heartbeat callback standing in for the coordinator, and
 * a retire callback. The fixture counts calls to both callbacks, so each test can see whether the
 * coordinator was asked and whether retirement ran. Retirement needs several things: an explicit
 * revocation with clean-up finished, no executor holding the directory lock, no credential folders
 * left, a regular pairing file and no task awaiting report. A 401 or 403 from the heartbeat drops
 * the coordinator-side conditions but keeps the local ones.
 */
#include "executor/cli/PrepareRepair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "executor/state/DirectoryLock.h"
#include "executor/state/Journal.h"
#include "executor/support/CVError.h"
#include "support/ErrorOf.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Shared message for every coordinator answer that does not prove the old device is both revoked
// and cleaned up.
const std::string notRevoked = "The old device is not disabled or credential cleanup is unconfirmed";

class PrepareRepairTest : public ::testing::Test {
 protected:
  // Each test starts paired, with a minimal pairing record and an empty health record; a
  // successful retirement removes the health file.
  void SetUp() override {
    std::ofstream(directory / "coordinator.json") << R"({"deviceId": "d", "url": "https://c.example"})";
    std::ofstream(directory / "agent-health.json") << "{}";
  }

  // Runs prepareRepair with a coordinator answering answer; the error, if any.
  std::optional<CVError> repair(const Json& answer = {{"revoked", true}, {"cleanupPending", false}}) {
    // The heartbeat counts itself before answering, so a test can prove no request was made. The
    // retire callback only counts, so any file removal seen afterwards is prepareRepair's own
    // work.
    return test::errorOf([&] {
      prepareRepair(
          directory.path(),
          [&] {
            ++heartbeats;
            return answer;
          },
          [&] { ++retirements; });
    });
  }

  // Runs prepareRepair with a coordinator that refuses the heartbeat.
  std::optional<CVError> repairRefused(const CVError& refusal) {
    return test::errorOf([&] {
      prepareRepair(
          directory.path(), [&]() -> Json { throw refusal; }, [&] { ++retirements; });
    });
  }

  test::TemporaryDirectory directory;
  int heartbeats = 0;
  int retirements = 0;
};

TEST_F(PrepareRepairTest, RetiresAConfirmedPairing) {
  EXPECT_EQ(repair(), std::nullopt);
  EXPECT_EQ(retirements, 1);
  // Retirement removes the health record, while the journal file is still present afterwards.
  EXPECT_FALSE(fs::exists(directory / "agent-health.json"));
  EXPECT_TRUE(fs::exists(directory / "agent.sqlite3")) << "the journal stays";
}

TEST_F(PrepareRepairTest, OnlyAnExplicitRevocationWithCleanupDoneIsEnough) {
  // Only revoked exactly true together with cleanupPending exactly false passes. A missing or null
  // cleanupPending, a string "true", false, or an empty object all fail with the same message.
  const Json answers[] = {
      {{"revoked", true}},
      {{"revoked", true}, {"cleanupPending", true}},
      {{"revoked", true}, {"cleanupPending", nullptr}},
      {{"revoked", "true"}, {"cleanupPending", false}},
      {{"revoked", false}, {"cleanupPending", false}},
      Json::object(),
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(repair(answer), CVError::invalid(notRevoked)) << answer.dump();
    // retirements is never reset in the loop, so staying 0 shows that no answer led to retirement.
    EXPECT_EQ(retirements, 0);
  }
}

TEST_F(PrepareRepairTest, ARunningExecutorIsRefusedBeforeAnyRequest) {
  // Holding the directory lock stands in for a running executor; prepareRepair must notice it and
  // stop before calling the heartbeat.
  DirectoryLock agent(directory.path());
  ASSERT_TRUE(agent.tryLock());
  EXPECT_EQ(repair(), CVError::invalid("Stop the background service first"));
  EXPECT_EQ(heartbeats, 0);
}

TEST_F(PrepareRepairTest, LeftoverCredentialFoldersAreRefused) {
  fs::create_directory(directory / "codex");
  EXPECT_EQ(repair(), std::nullopt) << "an empty folder holds no credentials";

  // A folder inside codex counts as leftover credentials.
  fs::create_directory(directory / "codex/acct-1");
  EXPECT_EQ(repair(), CVError::invalid("Local credential folders still need cleanup"));
  fs::remove(directory / "codex/acct-1");
  fs::remove(directory / "codex");

  fs::create_directory(directory / "elsewhere");
  // A codex entry that is a link to a directory is refused, even though the target here is empty.
  fs::create_directory_symlink(directory / "elsewhere", directory / "codex");
  EXPECT_EQ(repair(), CVError::invalid("Local credential folders still need cleanup"));
  // Only the first call, made with the empty folder, retired the pairing.
  EXPECT_EQ(retirements, 1);
}

TEST_F(PrepareRepairTest, APairingRecordThatIsNotAFileIsStorage) {
  fs::remove(directory / "coordinator.json");
  // A missing pairing file and one that is a symbolic link both give the storage error rather than
  // an invalid-state error.
  EXPECT_EQ(repair(), CVError::storage());
  std::ofstream(directory / "real.json") << "{}";
  fs::create_symlink(directory / "real.json", directory / "coordinator.json");
  EXPECT_EQ(repair(), CVError::storage());
  EXPECT_EQ(retirements, 0);
}

TEST_F(PrepareRepairTest, AnInterruptedTaskMustBeReportedFirst) {
  {
    // A task row left in the claimed stage stands for a result not yet reported; the inner scope
    // closes this journal before prepareRepair runs.
    Journal journal(directory / "agent.sqlite3");
    journal.execute("INSERT INTO tasks(id,lease_id,stage,action) VALUES (?,?,?,?)",
                    {"task-1", "lease-1", "claimed", "read"});
  }
  EXPECT_EQ(repair(), CVError::invalid("Execution results are still waiting to be reported"));
  EXPECT_EQ(retirements, 0);
  // A refused repair leaves the health record in place.
  EXPECT_TRUE(fs::exists(directory / "agent-health.json"));
}

// A coordinator that refuses the device's token has forgotten it: it asks for
// no clean-up and takes no results, so an unreported result cannot hold the
// directory back, but credentials on this Mac still do. Any other failure of
// the heartbeat is no such word.
TEST_F(PrepareRepairTest, ACoordinatorThatForgotTheDeviceLeavesOnlyTheLocalChecks) {
  {
    Journal journal(directory / "agent.sqlite3");
    journal.execute("INSERT INTO tasks(id,lease_id,stage,action) VALUES (?,?,?,?)",
                    {"task-1", "lease-1", "claimed", "read"});
  }
  // A 500, a 404, a network failure with no status and a timeout are each passed through unchanged
  // and retire nothing.
  for (const CVError& other : {CVError::network(500), CVError::network(404), CVError::network(), CVError::timeout()}) {
    EXPECT_EQ(repairRefused(other), other);
    EXPECT_EQ(retirements, 0);
  }

  fs::create_directories(directory / "codex/acct-1");
  // A 401 still runs the local credential check.
  EXPECT_EQ(repairRefused(CVError::network(401)), CVError::invalid("Local credential folders still need cleanup"));
  EXPECT_EQ(retirements, 0);

  fs::remove(directory / "codex/acct-1");
  // Once the folder is gone, 401 and 403 both retire the pairing, even though the claimed task is
  // still in the journal.
  EXPECT_EQ(repairRefused(CVError::network(401)), std::nullopt);
  EXPECT_EQ(repairRefused(CVError::network(403)), std::nullopt);
  EXPECT_EQ(retirements, 2);
}

}  // namespace
}  // namespace corvane
