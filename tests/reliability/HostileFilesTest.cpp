// Every file of the data directory that the executor or app-status reads,
// replaced in turn by a symbolic link, a FIFO, an oversized file and garbage:
// each run ends by itself within its deadline, is not killed by a signal,
// writes nothing through the link, and when it refuses, it says why in one
// line.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "executor/support/DataDirectory.h"
#include "executor/support/Json.h"
#include "reliability/AgentProcess.h"
#include "reliability/PairedDirectory.h"
#include "reliability/ReliabilityRun.h"
#include "support/CodexCredentials.h"
#include "support/ReadFile.h"
#include "support/RunResult.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::AgentProcess;
using test::eventually;
using test::readFile;

enum class Variant { link, fifo, oversized, garbage };

const char* name(Variant variant) {
  switch (variant) {
    case Variant::link:
      return "symbolic link";
    case Variant::fifo:
      return "FIFO";
    case Variant::oversized:
      return "oversized";
    case Variant::garbage:
      return "garbage";
  }
  return "?";
}

// Exit statuses of a run that ended by itself: done, or a refusal.
bool endedByItself(int status) { return status == 0 || status == 1 || status == 2; }

// A refusal names its reason in the tool's own one-line form.
bool clearRefusal(const std::string& err) {
  if (err.empty() || err.back() != '\n') return false;
  auto lines = err.substr(0, err.size() - 1);
  auto last = lines.substr(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1);
  return last.starts_with("Corvane: ") && last.size() > 9;
}

// What lies at path, each entry below it with its contents (nothing when
// there is nothing), to tell whether anything was written there.
std::map<std::string, std::string> snapshot(const fs::path& path) {
  std::map<std::string, std::string> entries;
  auto status = fs::symlink_status(path);
  if (fs::is_regular_file(status)) entries[""] = readFile(path);
  if (fs::is_directory(status))
    for (const auto& item : fs::recursive_directory_iterator(path))
      entries[fs::relative(item.path(), path).string()] = item.is_regular_file() ? readFile(item.path()) : "";
  return entries;
}

// What the sampler's readings of account ended with, oldest first, from the
// journal's quota diagnostics ("reason errorCode"), read with SQLite
// directly beside the running executor.
std::vector<std::string> samplerOutcomes(const fs::path& journal, const std::string& account) {
  std::vector<std::string> outcomes;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return outcomes;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  const char* query =
      "SELECT reason, value FROM quota_diagnostics WHERE account_id=? AND reason IN "
      "('sample_read_failed','sample_persisted') ORDER BY id";
  if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, account.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string outcome = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      Json value = parseJSON(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))).value_or(Json());
      if (value.is_object() && value.contains("errorCode")) outcome += " " + value["errorCode"].get<std::string>();
      outcomes.push_back(outcome);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return outcomes;
}

class HostileFilesTest : public test::PairedDirectoryTest {
 protected:
  void SetUp() override {
    PairedDirectoryTest::SetUp();
    if (HasFatalFailure()) return;
    // One clean run leaves the files a working directory has.
    runAgent("setup");
  }

  // app-status under a deadline; failures are added to the test.
  void runStatus(const std::string& label) {
    test::RunOptions options;
    options.timeoutSeconds = 30;
    auto result = test::runProgram(CORVANE_TOOL_PATH, arguments("app-status"), options);
    ++runs;
    EXPECT_TRUE(endedByItself(result.status)) << label << ": app-status ended with " << result.status << "\n"
                                              << result.err;
    if (result.status == 0) {
      EXPECT_TRUE(parseJSON(result.out).has_value()) << label << ": app-status printed " << result.out;
    } else {
      EXPECT_TRUE(clearRefusal(result.err)) << label << ": app-status said " << result.err;
    }
  }

  // The agent until it has synchronised once (or given up by itself), then
  // SIGTERM; it must end within the deadline either way.
  void runAgent(const std::string& label) {
    size_t syncs = server.control("executor/counts")["syncs"].get<size_t>();
    AgentProcess agent(arguments("agent"), logs);
    ++runs;
    auto ended = agent.wait(0);
    bool settled = eventually(
        [&] {
          if (!ended) ended = agent.wait(0);
          return ended || server.control("executor/counts")["syncs"].get<size_t>() > syncs;
        },
        60);
    EXPECT_TRUE(settled) << label << ": the agent neither synchronised nor ended\n" << agent.err();
    if (!ended) {
      agent.signal(SIGTERM);
      ended = agent.wait(30);
    }
    ASSERT_TRUE(ended.has_value()) << label << ": the agent hangs after SIGTERM\n" << agent.err();
    EXPECT_TRUE(endedByItself(*ended)) << label << ": the agent ended with " << *ended << "\n" << agent.err();
    if (*ended != 0) {
      std::string err = agent.err();
      EXPECT_TRUE(clearRefusal(err)) << label << ": the agent said " << err;
      size_t start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
      refusals.push_back(label + ": exit " + std::to_string(*ended) + ", " +
                         err.substr(start == std::string::npos ? 0 : start + 1, err.size() - start - 2));
    }
    fs::path lock = data / DataDirectory::executorLock;
    ASSERT_TRUE(eventually([&] {
      return !fs::is_regular_file(fs::symlink_status(lock)) || test::executorLockFree(data);
    })) << label;
  }

  // Puts the hostile variant at path (whatever was there is kept aside).
  void plant(const fs::path& path, Variant variant, std::mt19937_64& random) {
    switch (variant) {
      case Variant::link:
        std::ofstream(target) << targetContents;
        fs::create_symlink(target, path);
        break;
      case Variant::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case Variant::oversized: {
        // Valid-looking JSON at the start, then 64 MiB without end: a reader
        // without a size limit takes it all into memory.
        std::ofstream file(path, std::ios::binary);
        file << R"({"state":"online","text":")";
        file.close();
        fs::resize_file(path, 64u << 20);
        break;
      }
      case Variant::garbage: {
        std::ofstream file(path, std::ios::binary);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 4096; ++i) file.put(static_cast<char>(byte(random)));
        break;
      }
    }
  }

  fs::path target = directory / "link-target";
  const std::string targetContents = "the link's target, which nothing may change\n";
  int runs = 0;
  std::vector<std::string> refusals;  // the agent's refusals, for the summary
};

TEST_F(HostileFilesTest, EachReadFileReplacedByALinkAFifoAnOversizedFileOrGarbage) {
  auto random = test::randomSource("hostile-files");
  fs::create_directories(data / DataDirectory::pendingLogins);
  std::ofstream(data / DataDirectory::pendingLogins / "login-1.json")
      << R"({"id":"login-1","verificationUrl":"https://auth.openai.com/codex/device","userCode":"ABCD-EFGH",)"
      << R"("expiresAt":"2099-01-01T00:00:00Z"})";
  // The ones that ask the agent to do something (stop for an update, sign
  // out) come last, so the cases before them still find a working device.
  const std::vector<fs::path> files = {
      std::string(DataDirectory::pairingRecord),
      std::string(DataDirectory::journal),
      std::string(DataDirectory::agentHealth),
      std::string(DataDirectory::executorLock),
      std::string(DataDirectory::runtimeLock),
      fs::path(DataDirectory::pendingLogins) / "login-1.json",
      std::string(DataDirectory::codexDiagnostics),
      std::string(DataDirectory::supportDiagnostics),
      std::string(DataDirectory::supportDiagnosticsLock),
      std::string(DataDirectory::supportUploadLock),
      std::string(DataDirectory::updatePreparation),
      std::string(DataDirectory::signOutMarker),
  };
  const std::vector<Variant> variants = {Variant::link, Variant::fifo, Variant::oversized, Variant::garbage};
  fs::path aside = directory / "aside";
  int planted = 0;

  // The short run gives each file one of the variants, in turn from a
  // seeded start, so that every variant still meets several files.
  const bool shortRun = test::ReliabilitySettings::current().shortRun;
  const size_t first = std::uniform_int_distribution<size_t>(0, variants.size() - 1)(random);
  for (size_t index = 0; index < files.size(); ++index) {
    const fs::path& file = files[index];
    for (size_t turn = 0; turn < variants.size(); ++turn) {
      if (shortRun && turn > 0) break;
      Variant variant = variants[(first + index + turn) % variants.size()];
      std::string label = file.string() + " as " + name(variant);
      SCOPED_TRACE(label);
      fs::path path = data / file;
      bool existed = fs::exists(fs::symlink_status(path));
      if (existed) fs::rename(path, aside);
      plant(path, variant, random);
      ++planted;
      for (const char* side : {"-wal", "-shm"})
        if (file == DataDirectory::journal) fs::remove(path.string() + side);

      runStatus(label);
      runAgent(label);
      if (variant == Variant::link) {
        EXPECT_EQ(readFile(target), targetContents) << "written through the link";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      }

      fs::remove(path);
      if (existed) fs::rename(aside, path);
      fs::remove(target);
      if (file == DataDirectory::pendingLogins / fs::path("login-1.json") && !fs::exists(path))
        std::ofstream(path) << "{}";  // the agent clears old sign-ins at start; keep one to replace
    }
  }

  // A linked folder: the agent clears pending sign-ins at start, and must
  // not do it in a folder elsewhere.
  {
    SCOPED_TRACE("pending-logins as a link to a folder");
    fs::path folder = directory / "elsewhere";
    fs::create_directories(folder);
    std::ofstream(folder / "keep.json") << "{}";
    fs::path logins = data / DataDirectory::pendingLogins;
    fs::remove_all(logins);
    fs::create_directory_symlink(folder, logins);
    ++planted;
    runStatus("pending-logins link");
    runAgent("pending-logins link");
    EXPECT_TRUE(fs::exists(folder / "keep.json")) << "removed through the link";
    fs::remove(logins);
  }

  std::vector<std::string> notes = {
      std::to_string(files.size()) + " files" + (shortRun ? ", one of" : " x") +
          " link, FIFO, 64 MiB, garbage each, and a linked folder; app-status and agent on each",
      ::testing::Test::HasFailure() ? "FOUND: see the failures above" : "found: nothing"};
  for (const auto& refusal : refusals) notes.push_back("  " + refusal);
  test::report({"hostile data-directory files", runs, planted, planted, notes});
}

// One account's home made hostile in each way its own runtime could make it
// (it may write anything into its CODEX_HOME, and reach the homes folder
// above it): a link, a directory or a FIFO where the executor keeps a file,
// a linked home, a linked homes folder. That account's tasks and readings
// end with account_home_unavailable, or simply work where the planted entry
// is replaced like any stale file; the other accounts go on, health stays
// online from every start on, and nothing is written through a link.
TEST_F(HostileFilesTest, AHostileAccountHomeFailsThatAccountAlone) {
  enum class Shape { link, folder, fifo };
  enum class Place { file, home, homes };
  struct Entry {
    Place place;
    std::string file;                            // in the home, for Place::file
    std::vector<std::pair<Shape, bool>> shapes;  // each with whether the account still works
  };
  const std::vector<Entry> entries = {
      {Place::file, "config.toml", {{Shape::link, false}, {Shape::folder, false}, {Shape::fifo, false}}},
      {Place::file, "corvane-observation.json", {{Shape::link, false}, {Shape::folder, false}, {Shape::fifo, false}}},
      // Nothing is read from a FIFO there; the new state replaces it.
      {Place::file, "corvane-window-state.json", {{Shape::link, false}, {Shape::folder, false}, {Shape::fifo, true}}},
      {Place::home, "", {{Shape::link, false}}},
      {Place::homes, "", {{Shape::link, false}}},
  };
  auto signIn = [&](const std::string& credential) {
    fs::path home = data / DataDirectory::codexHomes / credential;
    fs::create_directories(home);
    test::CodexCredentials{.email = "a@example.com", .planType = "pro"}.plantInKeyring(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"), home);
  };
  auto health = [&] { return parseJSON(readFile(data / DataDirectory::agentHealth)).value_or(Json()); };
  auto read = [](const std::string& id, const std::string& credential) {
    return Json{
        {"id", id},         {"accountId", "account-" + credential}, {"credentialId", credential}, {"bindingVersion", 1},
        {"action", "read"}, {"expiresAt", "2099-01-01T00:00:00Z"}};
  };
  auto outcome = [&](const std::string& id) {
    Json record;
    eventually([&] {
      record = server.control("executor/tasks", {{"id", id}})["tasks"][0];
      return !record["completions"].empty();
    });
    if (record["completions"].empty()) return std::string("no result");
    const Json& body = record["completions"][0];
    return body.value("result", "") + (body.contains("errorCode") ? " " + body["errorCode"].get<std::string>() : "");
  };
  const std::string failed = "failed account_home_unavailable";
  signIn("sound");

  auto random = test::randomSource("hostile-account-home");
  const bool shortRun = test::ReliabilitySettings::current().shortRun;
  int rounds = 0;
  for (const auto& entry : entries) {
    size_t first = std::uniform_int_distribution<size_t>(0, entry.shapes.size() - 1)(random);
    for (size_t turn = 0; turn < entry.shapes.size(); ++turn) {
      if (shortRun && turn > 0) break;
      auto [shape, works] = entry.shapes[(first + turn) % entry.shapes.size()];
      std::string label = (entry.place == Place::file   ? entry.file
                           : entry.place == Place::home ? std::string("the home")
                                                        : std::string("the homes folder")) +
                          " as " +
                          (shape == Shape::link     ? "link"
                           : shape == Shape::folder ? "directory"
                                                    : "FIFO");
      SCOPED_TRACE(label);
      // An account of its own each round, so that nothing a round leaves
      // for the account (a report still to send) changes the next one.
      std::string credential = "broken-" + std::to_string(++rounds);
      std::string account = "account-" + credential;
      signIn(credential);
      // The sampler reads it at the start, as soon as a read slot is free.
      server.control("executor/sync", {{"samplingPlans",
                                        {{{"accountId", account},
                                          {"credentialId", credential},
                                          {"bindingVersion", 1},
                                          {"intervalSeconds", 60},
                                          {"validUntil", "2099-01-01T00:00:00Z"}}}}});

      // What the entry held goes aside; a link leads to a copy of it, so
      // that anything read or written through the link shows.
      fs::path homes = data / DataDirectory::codexHomes;
      fs::path path = entry.place == Place::file   ? homes / credential / entry.file
                      : entry.place == Place::home ? homes / credential
                                                   : homes;
      fs::path aside = directory / "aside";
      bool existed = fs::exists(fs::symlink_status(path));
      if (existed) fs::rename(path, aside);
      if (shape == Shape::link) {
        if (existed && fs::is_directory(aside))
          fs::copy(aside, target, fs::copy_options::recursive);
        else
          std::ofstream(target) << targetContents;
        fs::create_symlink(target, path);
      } else if (shape == Shape::folder) {
        fs::create_directory(path);
      } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      }
      const auto targetBefore = snapshot(target);

      server.control("executor/offers",
                     {{"offers", {read(credential, credential), read("sound-" + credential, "sound")}}});
      {
        AgentProcess agent(arguments("agent"), logs);
        ++runs;
        EXPECT_EQ(outcome(credential), works ? "succeeded" : failed) << agent.err();
        EXPECT_EQ(outcome("sound-" + credential), entry.place == Place::homes ? failed : "succeeded") << agent.err();
        std::vector<std::string> sampled;
        EXPECT_TRUE(eventually([&] {
          sampled = samplerOutcomes(data / DataDirectory::journal, account);
          return !sampled.empty();
        })) << agent.err();
        if (!sampled.empty()) {
          EXPECT_EQ(sampled[0], works ? "sample_persisted" : "sample_read_failed account_home_unavailable");
        }
        EXPECT_TRUE(eventually([&] { return health()["state"] == "online"; })) << health();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(30), 0) << agent.err();
      }
      EXPECT_EQ(health()["state"], "stopped") << health();
      EXPECT_TRUE(health()["lastErrorCode"].is_null()) << health();
      EXPECT_EQ(snapshot(target), targetBefore) << "written through the link";

      fs::remove_all(path);
      fs::remove_all(target);
      if (existed) fs::rename(aside, path);
    }
  }
  test::report({"hostile account homes",
                runs,
                rounds,
                rounds,
                {"config, observation and window-state files as link, directory or FIFO, a linked home and a "
                 "linked homes folder; one agent run each",
                 ::testing::Test::HasFailure() ? "FOUND: see the failures above" : "found: nothing"}});
}

}  // namespace
}  // namespace corvane
