// kill -9 of the real executor at random moments while a stream of tasks of
// every kind runs through it, against the development coordinator and the
// fake runtime: after the restarts every claimed task has exactly one
// delivered result, and nothing reached the runtime twice. The second test
// mixes hostile coordinator answers, hostile account homes and runtimes and
// refused deliveries into the same stream.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The kinds of task in the stream, in turn. Each task has an account of its
// own, so what its runtime received is what this one task sent.
struct Kind {
  std::string name;
  std::string action;
  bool automatic;
  Json scenario;  // the fake runtime's script: slow enough that kills land inside
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"read", "read", false, {{"methods", {{"account/rateLimits/read", {{"delayMs", 300}}}}}}},
      {"connect", "connect", false, {{"deviceCode", {{"completeAfterMs", 300}}}}},
      {"ping", "ping", false, {{"exec", {{"delayMs", 300}}}}},
      {"auto-ping", "ping", true, {{"exec", {{"delayMs", 300}}}}},
      {"remove", "remove", false, Json::object()},
  };
  return list;
}

// The outcomes ("result errorCode") a task of each kind may end with: its
// own, or the one restart recovery gives a task a kill interrupted. Anything
// else (a read that failed, a lease that ran out) is a fault.
const std::map<std::string, std::set<std::string>>& allowedOutcomes() {
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"read", {"succeeded", "unknown executor_restarted"}},
      {"connect", {"succeeded", "unknown executor_restarted"}},
      {"ping", {"succeeded", "unknown executor_restarted", "failed executor_restarted"}},
      {"auto-ping", {"succeeded", "unknown executor_restarted", "skipped quota_unavailable"}},
      {"remove", {"succeeded", "unknown executor_restarted"}},
  };
  return allowed;
}

// What one journal says about itself, read with SQLite directly.
struct JournalCheck {
  std::string integrity;
  int rows = -1;
  int undelivered = -1;
  std::map<std::string, std::string> leases;  // task id → the lease it was journalled with
};

JournalCheck checkJournal(const fs::path& file) {
  JournalCheck check;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return check;
  }
  auto text = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
      if (const unsigned char* column = sqlite3_column_text(statement, 0))
        value = reinterpret_cast<const char*>(column);
    sqlite3_finalize(statement);
    return value;
  };
  check.integrity = text("PRAGMA integrity_check");
  check.rows = std::stoi("0" + text("SELECT count(*) FROM tasks"));
  check.undelivered = std::stoi("0" + text("SELECT count(*) FROM tasks WHERE delivered=0"));
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, lease_id FROM tasks", -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      check.leases[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return check;
}

// A fault mixed into the stream, given to one task: what it plants in the
// task's account home or asks of the coordinator before the offer, and the
// outcomes the task may then end with (the kind's own when empty).
struct Fault {
  std::string name;
  std::set<std::string> kinds;     // the kinds of task it fits
  std::set<std::string> outcomes;  // in place of the kind's own; a kill's stay possible
  // Plants into the account's home once it holds its files; what a link
  // leads to goes into elsewhere(home), which must not change.
  std::function<void(const fs::path& home, std::mt19937_64& random)> plant;
  // Members laid over the coordinator control call that offers the task
  // ({"repeats": […]}, {"leaseSeconds": 7200}); such a task is offered alone.
  Json offerControl = Json::object();
  // The coordinator fault for the task's delivery; "<id>" in "path" is the
  // task's id.
  Json deliveryFault;
  // Malformed offers sent in the task's batch beside it; "<id>" stands for
  // the task's id.
  Json neighbours = Json::array();
};

struct Task {
  std::string id;
  std::string credential;
  const Kind* kind;
  const Fault* fault = nullptr;
};

// What a stream run saw, for the checks and the summary.
struct StreamRun {
  int runs = 0;
  int kills = 0;
  std::vector<std::string> killedAt;
  int secondExecutors = 0;           // started beside a running one, each refused
  std::set<std::string> healthSeen;  // the health file's states
  std::vector<std::string> malformedIDs;
  int expiredByHand = 0;  // lost claims of long-lease tasks expired at the end
  bool finished = false;
};

struct StreamOptions {
  int killBudget = 0;
  size_t window = 6;
  // Starts a second executor at a random moment of a run with this chance:
  // it must be refused while the first one runs.
  double secondExecutorChance = 0;
  std::string codex = FAKE_CODEX_PATH;
};

// Where a planted link of the account whose home is home leads: beside the
// data directory, under the test's own folder.
fs::path elsewhere(const fs::path& home) {
  return home.parent_path().parent_path().parent_path() / "elsewhere" / home.filename();
}

// Each file below path with its contents, to tell whether anything was
// written there.
std::map<std::string, std::string> snapshot(const fs::path& path) {
  std::map<std::string, std::string> entries;
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& item : fs::recursive_directory_iterator(path))
      entries[fs::relative(item.path(), path).string()] = item.is_regular_file() ? readFile(item.path()) : "";
  return entries;
}

// Puts a link (to a file elsewhere), a directory or a FIFO at path.
void plantShape(const fs::path& path, int shape) {
  fs::remove(path);
  if (shape == 0) {
    fs::path target = elsewhere(path.parent_path()) / path.filename();
    fs::create_directories(target.parent_path());
    std::ofstream(target) << R"({"planted": true})";
    fs::create_symlink(target, path);
  } else if (shape == 1) {
    fs::create_directory(path);
  } else {
    mkfifo(path.c_str(), 0600);
  }
}

std::string replaced(std::string text, const std::string& id) {
  for (size_t at; (at = text.find("<id>")) != std::string::npos;) text.replace(at, 4, id);
  return text;
}

Json replacedIDs(const Json& value, const std::string& id) {
  return parseJSON(replaced(value.dump(), id)).value_or(value);
}

std::string outcomeOf(const Json& body) {
  return body.value("result", "") + (body.contains("errorCode") ? " " + body["errorCode"].get<std::string>() : "");
}

class CrashStreamTest : public test::PairedDirectoryTest {
 protected:
  void account(const std::string& credential, const Json& scenario) const {
    fs::path home = data / "codex" / credential;
    fs::create_directories(home);
    test::CodexCredentials{.email = "a@example.com", .planType = "pro"}.plantInKeyring(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"), home);
    std::ofstream(home / "fake-codex.json") << scenario.dump();
  }
  Json calls(const std::string& credential) const {
    return parseJSON(readFile(data / "codex" / credential / "fake-codex-calls.json")).value_or(Json::object());
  }
  std::vector<std::string> agentArguments(const StreamOptions& options) const {
    auto list = arguments("agent");
    std::replace(list.begin(), list.end(), std::string(FAKE_CODEX_PATH), options.codex);
    return list;
  }

  std::map<std::string, Json> records() const {
    std::map<std::string, Json> byID;
    Json answer = server.control("executor/tasks");
    for (const auto& record : answer["tasks"]) byID[record["id"]] = record;
    return byID;
  }

  // Runs the stream through executors killed at random moments, then one
  // left to finish it, and a last one that must find nothing to do.
  StreamRun runStream(const std::vector<Task>& tasks, const StreamOptions& options, std::mt19937_64& random);

  // The checks every stream answers to: one delivered result per task, under
  // the journal's lease, with an outcome its kind (or fault) allows, and no
  // request the runtime counts twice. Adds the figures' notes.
  void checkStream(const std::vector<Task>& tasks, const StreamRun& run, std::vector<std::string>& notes);
};

StreamRun CrashStreamTest::runStream(const std::vector<Task>& tasks, const StreamOptions& options,
                                     std::mt19937_64& random) {
  const auto& settings = test::ReliabilitySettings::current();
  StreamRun run;
  size_t offered = 0;
  std::set<std::string> ids;
  for (const auto& task : tasks) ids.insert(task.id);
  auto completed = [&](const std::map<std::string, Json>& byID) {
    size_t count = 0;
    for (const auto& [id, record] : byID)
      if (ids.contains(id) && !record["completions"].empty()) ++count;
    return count;
  };
  auto offerOf = [](const Task& task) {
    Json offer{{"id", task.id},
               {"accountId", "account-" + task.credential},
               {"credentialId", task.credential},
               {"bindingVersion", 1},
               {"action", task.kind->action},
               {"expiresAt", "2099-01-01T00:00:00Z"}};
    if (task.kind->automatic) offer["payload"] = {{"triggers", {"window_reset"}}};
    return offer;
  };
  // Keeps the stream going: new offers as earlier tasks end. True once
  // every task has a result.
  // Malformed offers stay on offer until the tasks they came with have
  // their results; then the coordinator withdraws them, as it would keep
  // its answers within the offers an executor takes.
  std::set<std::string> known;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> malformedWith;
  auto topUp = [&] {
    auto byID = records();
    size_t done = completed(byID);
    std::erase_if(malformedWith, [&](const auto& entry) {
      for (const auto& id : entry.first)
        if (byID[id]["completions"].empty()) return false;
      server.control("executor/withdraw", {{"ids", entry.second}});
      return true;
    });
    Json batch = Json::array();
    std::vector<std::string> companions;
    while (offered < tasks.size() && offered < done + options.window) {
      const Task& task = tasks[offered++];
      if (!task.fault) {
        batch.push_back(offerOf(task));
        continue;
      }
      if (!task.fault->deliveryFault.is_null()) server.addFault(replacedIDs(task.fault->deliveryFault, task.id));
      for (const auto& neighbour : task.fault->neighbours) batch.push_back(replacedIDs(neighbour, task.id));
      if (!task.fault->neighbours.empty()) companions.push_back(task.id);
      if (task.fault->offerControl.empty()) {
        batch.push_back(offerOf(task));
        continue;
      }
      Json control = task.fault->offerControl;
      control["offer"] = offerOf(task);
      server.control("executor/offers", control);
    }
    if (!batch.empty()) server.control("executor/offers", {{"offers", batch}});
    if (!companions.empty()) {
      // The malformed offers are the records new since the last look that
      // are not the stream's (those without a string id get one made up).
      std::vector<std::string> malformed;
      for (const auto& [id, record] : records())
        if (!ids.contains(id) && !known.contains(id)) malformed.push_back(id);
      run.malformedIDs.insert(run.malformedIDs.end(), malformed.begin(), malformed.end());
      known.insert(malformed.begin(), malformed.end());
      malformedWith.emplace_back(companions, malformed);
    }
    return done == tasks.size();
  };
  auto watchHealth = [&] {
    auto health = parseJSON(readFile(data / "agent-health.json"));
    if (health && health->is_object() && (*health)["state"].is_string()) run.healthSeen.insert((*health)["state"]);
  };
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  auto secondExecutor = [&] {
    AgentProcess second(agentArguments(options), logs);
    ++run.runs;
    ++run.secondExecutors;
    auto status = second.wait(30);
    EXPECT_EQ(status, std::optional<int>(2)) << "a second executor ran beside the first: " << second.err();
  };

  for (;;) {
    auto agent = std::make_unique<AgentProcess>(agentArguments(options), logs);
    ++run.runs;
    if (run.kills < options.killBudget) {
      double after = chance(random);
      double secondAt = chance(random) < options.secondExecutorChance ? chance(random) * after : -1;
      auto started = std::chrono::steady_clock::now();
      auto until = started + std::chrono::duration<double>(after);
      bool finished = false;
      while (std::chrono::steady_clock::now() < until && !finished) {
        finished = topUp();
        watchHealth();
        if (secondAt >= 0 && std::chrono::steady_clock::now() >= started + std::chrono::duration<double>(secondAt)) {
          // Only once the first one holds the directory: before that, either may win.
          if (agent->out().find("executor started") != std::string::npos) {
            secondExecutor();
            secondAt = -1;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (finished) {
        run.finished = true;
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(), 0) << agent->err();
        break;
      }
      agent->crash();
      ++run.kills;
      std::ostringstream when;
      when.precision(3);
      when << after;
      run.killedAt.push_back(when.str());
      EXPECT_TRUE(eventually([&] { return test::executorLockFree(data); }, 120))
          << "a killed executor's lock is still held";
      if (::testing::Test::HasFatalFailure()) return run;
      continue;
    }
    // No more kills: this run must finish the stream.
    int polls = 0;
    run.finished = eventually(
        [&] {
          watchHealth();
          if (++polls % 50 == 0) {
            // A coordinator wakes the executor when it offers a task again.
            server.control("wake");
            // A claim a kill cut off before the journal held it waits for
            // its lease; a lease of hours is ended by hand, as the
            // coordinator would end it in its time.
            std::vector<std::string> lost;
            auto byID = records();
            JournalCheck journal;
            bool read = false;
            for (const auto& task : tasks) {
              if (!task.fault || !task.fault->offerControl.contains("leaseSeconds")) continue;
              const Json& record = byID[task.id];
              if (record.is_null() || record["leaseId"].is_null() || !record["completions"].empty()) continue;
              if (!read) journal = checkJournal(data / "agent.sqlite3"), read = true;
              if (!journal.leases.contains(task.id)) lost.push_back(task.id);
            }
            if (!lost.empty())
              run.expiredByHand += server.control("executor/expire-leases", {{"ids", lost}})["expired"].get<int>();
          }
          return topUp();
        },
        90 + 2.0 * tasks.size());
    std::string health = readFile(data / "agent-health.json");
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
    if (!run.finished) {
      auto left = records();
      std::string missing;
      for (const auto& [id, record] : left)
        if (ids.contains(id) && record["completions"].empty())
          missing += " " + id + " (claims " + record["claims"].dump() + ")";
      auto journalled = checkJournal(data / "agent.sqlite3");
      ADD_FAILURE() << "tasks without a result after the last restart:" << missing << "; the journal has "
                    << journalled.rows << " rows, " << journalled.undelivered << " undelivered; seed " << settings.seed
                    << "; health " << health << "; the executor said:\n"
                    << agent->err().substr(agent->err().size() > 4000 ? agent->err().size() - 4000 : 0);
      return run;
    }
    break;
  }
  // A last run that must not find anything left to do (and must start).
  auto last = std::make_unique<AgentProcess>(agentArguments(options), logs);
  ++run.runs;
  EXPECT_TRUE(eventually([&] { return last->out().find("executor started") != std::string::npos; })) << last->err();
  last->signal(SIGTERM);
  EXPECT_EQ(last->wait(), 0) << last->err();
  return run;
}

void CrashStreamTest::checkStream(const std::vector<Task>& tasks, const StreamRun& run,
                                  std::vector<std::string>& notes) {
  const auto& settings = test::ReliabilitySettings::current();
  auto journal = checkJournal(data / "agent.sqlite3");
  EXPECT_EQ(journal.integrity, "ok");
  EXPECT_EQ(journal.rows, static_cast<int>(tasks.size()));
  EXPECT_EQ(journal.undelivered, 0);

  std::map<std::string, int> outcomes;
  int sends = 0;
  int lostClaims = 0;
  auto byID = records();
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.id + " (seed " + std::to_string(settings.seed) + ")");
    ASSERT_TRUE(byID.contains(task.id));
    const Json& record = byID[task.id];
    // A second claim only for a first one the journal never recorded: the
    // journal holds the last lease, and the task ran once, under it.
    EXPECT_GE(record["claims"], 1);
    EXPECT_EQ(journal.leases[task.id], record["leaseId"]);
    lostClaims += record["claims"].get<int>() - 1;
    ASSERT_EQ(record["completions"].size(), 1u) << record.dump();
    const Json& body = record["completions"][0];
    EXPECT_EQ(body["leaseId"], record["leaseId"]);
    std::string result = body.value("result", "");
    std::string outcome = outcomeOf(body);
    // A fault's outcomes stand in for the kind's own; a kill's stay
    // possible, and so does an automatic ping's skip for want of a reading.
    std::set<std::string> allowed = allowedOutcomes().at(task.kind->name);
    if (task.fault && !task.fault->outcomes.empty()) {
      std::erase_if(allowed, [](const std::string& each) {
        return !each.ends_with(" executor_restarted") && !each.starts_with("skipped ");
      });
      allowed.insert(task.fault->outcomes.begin(), task.fault->outcomes.end());
    }
    EXPECT_TRUE(allowed.contains(outcome)) << body.dump();
    ++outcomes[task.kind->name + (task.fault ? " (" + task.fault->name + ")" : "") + " " + outcome];

    if (task.kind->action == "remove") {
      if (result == "succeeded") {
        EXPECT_FALSE(fs::exists(data / "codex" / task.credential));
      }
      continue;
    }
    // Each request the runtime counts, at most once: a restart never sends a
    // ping, a sign-in or a reading again. Starts (initialize) may repeat.
    Json counts = calls(task.credential);
    for (const auto& [method, count] : counts.items())
      if (method != "initialize") {
        EXPECT_LE(count.get<int>(), 1) << method << " in " << counts.dump();
      }
    int execs = counts.value("exec", 0);
    sends += execs;
    if (task.kind->action == "ping") {
      // A ping reaches the runtime only after the coordinator heard of it.
      if (execs > 0) {
        EXPECT_FALSE(record["sendStarts"].empty());
      }
      if (result == "succeeded") {
        EXPECT_EQ(execs, 1);
      }
    }
  }
  std::string moments;
  for (const auto& at : run.killedAt) moments += (moments.empty() ? "" : " ") + at;
  notes.push_back("kills after (s): " + moments);
  notes.push_back("pings sent to the runtime: " + std::to_string(sends));
  notes.push_back("claims lost with a killed executor, taken up again after the lease: " + std::to_string(lostClaims));
  for (const auto& [outcome, count] : outcomes) notes.push_back(outcome + ": " + std::to_string(count));
}

TEST_F(CrashStreamTest, KillsAtRandomMomentsLeaveOneResultPerClaimedTaskAndNoRepeatedSend) {
  const auto& settings = test::ReliabilitySettings::current();
  auto random = test::randomSource("crash-stream");
  const int total = settings.tasks;
  StreamOptions options;
  // Enough kills that most tasks see one land while they run; the short run
  // keeps a handful.
  options.killBudget = settings.shortRun ? 6 : std::max(10, total / 4);
  // Offers outstanding at a time: a stream, not one batch.
  options.window = settings.shortRun ? 6 : 12;

  std::vector<Task> tasks;
  for (int n = 0; n < total; ++n) {
    const Kind& kind = kinds()[n % kinds().size()];
    Task task{"t" + std::to_string(n) + "-" + kind.name, "c" + std::to_string(n), &kind};
    account(task.credential, kind.scenario);
    tasks.push_back(task);
  }
  // A kill between the coordinator's answer to a claim and the journal's
  // record of it leaves a claim the executor never heard of; the coordinator
  // takes the task back when its lease runs out and offers it again.
  server.control("executor/answers",
                 {{"authorizeSend", {{"allowed", true}}}, {"leaseSeconds", 45}, {"reofferExpired", true}});

  StreamRun run = runStream(tasks, options, random);
  if (!run.finished) return;
  test::ReliabilityFigures figures{"kill -9 during a task stream", run.runs, total, run.kills, {}};
  checkStream(tasks, run, figures.notes);
  figures.notes.push_back(::testing::Test::HasFailure() ? "FOUND: see the failures above" : "found: nothing");
  test::report(figures);
}

// The faults the stream mixes in. Each ends the task it is given with an
// outcome of its own or lets it end as usual, and touches no other task.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> list = [] {
    const std::set<std::string> every = {"read", "connect", "ping", "auto-ping", "remove"};
    std::vector<Fault> all;
    auto add = [&](std::string name, std::set<std::string> fits) -> Fault& {
      Fault fault;
      fault.name = std::move(name);
      fault.kinds = std::move(fits);
      all.push_back(std::move(fault));
      return all.back();
    };
    // A reading too large for a request to the coordinator (the runtime
    // answers with a plan type of 300,000 characters): a definite failure is delivered in its place.
    add("oversized result", {"read"}).outcomes = {"failed invalid_response"};
    all.back().plant = [](const fs::path& home, std::mt19937_64&) {
      Json scenario = parseJSON(readFile(home / "fake-codex.json")).value_or(Json::object());
      scenario["methods"]["account/read"] = {
          {"result",
           {{"account", {{"type", "chatgpt"}, {"email", "a@example.com"}, {"planType", std::string(300000, 'p')}}},
            {"requiresOpenaiAuth", true}}}};
      std::ofstream(home / "fake-codex.json") << scenario.dump();
    };
    // Deliveries the coordinator refuses for a while, answers with a
    // conflict that is not "already completed", or drops unanswered.
    add("refused delivery", every).deliveryFault = {
        {"path", "/v1/executor/tasks/<id>/complete"}, {"status", 503}, {"times", 2}};
    add("conflicting delivery", every).deliveryFault = {
        {"path", "/v1/executor/tasks/<id>/complete"},
        {"status", 409},
        {"body", {{"error", "conflict"}, {"message", "the task is being changed"}}},
        {"times", 2}};
    add("dropped delivery", every).deliveryFault = {
        {"path", "/v1/executor/tasks/<id>/complete"}, {"close", true}, {"times", 1}};
    // Hostile answers from the coordinator: the task listed three times in
    // one answer, the last time for a credential it does not belong to; a
    // lease of two hours; malformed offers beside it that never become tasks.
    add("repeated offer", every).offerControl = {
        {"repeats", {Json::object(), {{"credentialId", "<id>-twin"}, {"accountId", "account-<id>-twin"}}}}};
    add("two-hour lease", every).offerControl = {{"leaseSeconds", 7200}};
    Fault& malformed = add("malformed offers beside it", every);
    auto bad = [](const std::string& suffix, Json changes) {
      Json offer{{"id", "<id>-" + suffix}, {"accountId", "account-bad"}, {"credentialId", "bad"},
                 {"bindingVersion", 1},    {"action", "read"},           {"expiresAt", "2099-01-01T00:00:00Z"}};
      for (const auto& [key, value] : changes.items())
        if (value.is_null())
          offer.erase(key);
        else
          offer[key] = value;
      return offer;
    };
    malformed.neighbours = {bad("action", {{"action", "format"}}),
                            bad("missing", {{"credentialId", nullptr}, {"bindingVersion", nullptr}}),
                            bad("escape", {{"credentialId", "../../outside"}, {"action", "remove"}}),
                            bad("version", {{"bindingVersion", "1"}}),
                            bad("expiry", {{"expiresAt", "soon"}}),
                            bad("payload", {{"action", "ping"}, {"payload", {{"triggers", "window_reset"}}}}),
                            5,
                            Json::array({"<id>"})};
    // One account's home made hostile: a link, a directory or a FIFO where
    // the executor keeps a file, or the home itself a link. That account's
    // task ends with a definite failure; nothing is written through a link.
    const std::set<std::string> runtimeKinds = {"read", "connect", "ping", "auto-ping"};
    const std::set<std::string> homeFailure = {"failed account_home_unavailable"};
    add("hostile config.toml", runtimeKinds).outcomes = homeFailure;
    all.back().plant = [](const fs::path& home, std::mt19937_64& random) {
      plantShape(home / "config.toml", std::uniform_int_distribution<int>(0, 2)(random));
    };
    add("hostile quota state file", {"read"}).outcomes = homeFailure;
    all.back().plant = [](const fs::path& home, std::mt19937_64& random) {
      // A FIFO where the window state is kept is replaced like any stale
      // file, so the reading works: not a fault.
      if (std::uniform_int_distribution<int>(0, 1)(random) == 0)
        plantShape(home / "corvane-observation.json", std::uniform_int_distribution<int>(0, 2)(random));
      else
        plantShape(home / "corvane-window-state.json", std::uniform_int_distribution<int>(0, 1)(random));
    };
    add("linked home", runtimeKinds).outcomes = homeFailure;
    all.back().plant = [](const fs::path& home, std::mt19937_64&) {
      fs::path target = elsewhere(home);
      fs::create_directories(target.parent_path());
      fs::rename(home, target);
      fs::create_directory_symlink(target, home);
    };
    // The account's own runtime makes its home hostile while it runs: a
    // link, a directory or a FIFO where the executor keeps the reading's
    // state (HostileRuntime.cpp).
    add("home made hostile by its runtime", {"read"}).outcomes = homeFailure;
    all.back().plant = [](const fs::path& home, std::mt19937_64& random) {
      bool observation = std::uniform_int_distribution<int>(0, 1)(random) == 0;
      std::string name = observation ? "corvane-observation.json" : "corvane-window-state.json";
      int shape = std::uniform_int_distribution<int>(0, observation ? 2 : 1)(random);
      std::string words;
      if (shape == 0) {
        fs::path target = elsewhere(home) / name;
        fs::create_directories(target.parent_path());
        std::ofstream(target) << R"({"planted": true})";
        words = "plant-link " + name + " " + target.string();
      } else {
        words = (shape == 1 ? "plant-folder " : "plant-fifo ") + name;
      }
      std::ofstream(home / "hostile-runtime") << words;
    };
    // A runtime that lets go of the guard it was handed: no second executor
    // gets in while it runs (the second executors of the runs), and its
    // task ends as usual.
    add("runtime drops its guard", runtimeKinds).plant = [](const fs::path& home, std::mt19937_64&) {
      std::ofstream(home / "hostile-runtime") << "release";
    };
    // Removing a linked home takes the link away, or fails; never what it
    // leads to.
    add("linked home removed", {"remove"}).outcomes = {"succeeded", "failed account_home_unavailable"};
    all.back().plant = all[all.size() - 2].plant;
    return all;
  }();
  return list;
}

TEST_F(CrashStreamTest, HostileAnswersHomesRuntimesAndDeliveriesInTheStreamCostOnlyTheirOwnTask) {
  const auto& settings = test::ReliabilitySettings::current();
  auto random = test::randomSource("fault-stream");
  const int total = settings.tasks;
  StreamOptions options;
  options.killBudget = settings.shortRun ? 4 : std::max(10, total / 4);
  options.window = settings.shortRun ? 6 : 12;
  options.secondExecutorChance = 0.5;
  options.codex = HOSTILE_RUNTIME_PATH;

  std::vector<Task> tasks;
  std::map<std::string, int> injected;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::map<std::string, std::map<std::string, std::string>> planted;  // task id → what its links lead to
  for (int n = 0; n < total; ++n) {
    const Kind& kind = kinds()[n % kinds().size()];
    Task task{"f" + std::to_string(n) + "-" + kind.name, "c" + std::to_string(n), &kind};
    account(task.credential, kind.scenario);
    // Most tasks, picked at random, get a fault: of those that fit the
    // task, one of those given least so far, so that even a short stream
    // meets most. The other tasks show that a fault stays with its task.
    if (chance(random) < 0.75) {
      std::vector<const Fault*> least;
      for (const auto& fault : faults()) {
        if (!fault.kinds.contains(kind.name)) continue;
        if (!least.empty() && injected[fault.name] < injected[least.front()->name]) least.clear();
        if (least.empty() || injected[fault.name] == injected[least.front()->name]) least.push_back(&fault);
      }
      if (!least.empty()) task.fault = least[std::uniform_int_distribution<size_t>(0, least.size() - 1)(random)];
      if (task.fault && task.fault->plant) {
        task.fault->plant(data / "codex" / task.credential, random);
        planted[task.id] = snapshot(elsewhere(data / "codex" / task.credential));
      }
      if (task.fault) ++injected[task.fault->name];
    }
    tasks.push_back(task);
  }
  server.control("executor/answers",
                 {{"authorizeSend", {{"allowed", true}}}, {"leaseSeconds", 45}, {"reofferExpired", true}});

  StreamRun run = runStream(tasks, options, random);
  if (!run.finished) return;
  int faultCount = 0;
  for (const auto& [name, count] : injected) faultCount += count;
  std::erase_if(injected, [](const auto& entry) { return entry.second == 0; });
  test::ReliabilityFigures figures{
      "faults mixed into the kill stream", run.runs, total, run.kills + faultCount + run.secondExecutors, {}};
  checkStream(tasks, run, figures.notes);

  // No fault of one account or answer reached the executor's own storage.
  EXPECT_FALSE(run.healthSeen.contains("storage_error"));
  // Each refused delivery was tried again until it went through.
  for (const auto& fault : server.control("faults")["faults"])
    EXPECT_EQ(fault.value("path", "").find("/complete"), std::string::npos) << "a delivery fault never met: " << fault;
  // A malformed offer beside good ones is never claimed, and its credential
  // of "../../outside" reached no folder.
  auto byID = records();
  for (const auto& id : run.malformedIDs)
    if (byID.contains(id)) {
      EXPECT_EQ(byID[id]["claims"], 0) << id;
    }
  EXPECT_FALSE(fs::exists(directory / "outside"));
  EXPECT_FALSE(fs::exists(data / "outside"));
  // Nothing was written through a planted link.
  for (const auto& [id, before] : planted)
    EXPECT_EQ(snapshot(elsewhere(data / "codex" / byID[id]["offer"]["credentialId"].get<std::string>())), before) << id;
  // A task repeated for a credential it does not belong to ran only as
  // itself: no runtime started for the other credential.
  for (const auto& task : tasks)
    if (task.fault && task.fault->name == "repeated offer") {
      EXPECT_FALSE(fs::exists(data / "codex" / (task.id + "-twin"))) << task.id;
    }

  for (const auto& [name, count] : injected) figures.notes.push_back("fault " + name + ": " + std::to_string(count));
  figures.notes.push_back("second executors started beside a running one, all refused: " +
                          std::to_string(run.secondExecutors));
  std::string states;
  for (const auto& state : run.healthSeen) states += (states.empty() ? "" : " ") + state;
  figures.notes.push_back("health states seen: " + states);
  if (run.expiredByHand > 0)
    figures.notes.push_back("long leases of lost claims ended by hand: " + std::to_string(run.expiredByHand));
  figures.notes.push_back(::testing::Test::HasFailure() ? "FOUND: see the failures above" : "found: nothing");
  test::report(figures);
}

}  // namespace
}  // namespace corvane
