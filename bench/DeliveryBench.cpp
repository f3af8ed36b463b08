// What result delivery costs while the coordinator refuses every result, with
// a large backlog against a small one: the agent runs a delivery pass every
// second and publishes its health, so the cost of one pass is the cost of
// each second the coordinator stays refusing.
//
// Each journal holds read results of about a kilobyte, none delivered; the
// development coordinator answers every "…/complete" with 500. Before each
// pass the clock moves past the longest back-off, so every pass finds more
// results due than it takes and sends a full share in both cases: the
// requests are the same, and what differs is what the pass reads. Every pass
// also asks the journal whether anything waits, as a health publication does.
// The figure is the process's CPU time per pass (our side of the HTTP
// included; the coordinator is a process of its own) with 10,000 results;
// the floor is the same with 40.
//
//   corvane-delivery-bench [--passes N] [--backlog N]

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/agent/ResultDelivery.h"
#include "executor/coordinator/CoordinatorClient.h"
#include "executor/state/Journal.h"

namespace {

namespace fs = std::filesystem;

class SteppedClock final : public corvane::platform::Clock {
 public:
  double continuousSeconds() const override { return now_.load(); }
  corvane::platform::WallTime wallTime() const override { return corvane::platform::systemClock().wallTime(); }
  void advance(double seconds) { now_ = now_.load() + seconds; }

 private:
  std::atomic<double> now_{1000};
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A journal at file with count finished, undelivered reads. The rows go in
// through SQLite in one transaction: the journal commits every statement
// durably, which would make setting up ten thousand rows the slow part.
void fill(const fs::path& file, int count) {
  { corvane::Journal schema(file); }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open the bench journal");
  std::string result = R"({"result":"succeeded","planType":"plus","readStartedAt":"2026-01-01T00:00:00Z","windows":")" +
                       std::string(900, 'w') + "\"}";
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tasks(id,lease_id,result,stage,action) VALUES (?,?,?,'sending','read')", -1,
                     &insert, nullptr);
  for (int i = 0; i < count; ++i) {
    std::string id = "task-" + std::to_string(i);
    std::string lease = "lease-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, lease.data(), static_cast<int>(lease.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, result.data(), static_cast<int>(result.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("cannot fill the bench journal");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot fill the bench journal");
  sqlite3_close_v2(db);
}

// One backlog: its journal, its clock and its delivery.
class Backlog {
 public:
  Backlog(const corvane::CoordinatorClient& client, const fs::path& file, int count)
      : count_(count), journal_((fill(file, count), file), clock_), delivery_(client, journal_, clock_) {}

  // One pass with more results due than it takes, and the health check.
  void pass() {
    clock_.advance(corvane::ResultDelivery::maximumBackoff + 1);
    delivery_.pass();
    if (!journal_.hasUndelivered()) throw std::runtime_error("the coordinator took results it should refuse");
  }

  // One read of every undelivered result, as a pass did before it read only
  // the due ones, in ms.
  double readAll() {
    auto start = std::chrono::steady_clock::now();
    if (journal_.pending().size() != static_cast<size_t>(count_)) throw std::runtime_error("results went missing");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  int count_;
  SteppedClock clock_;
  corvane::Journal journal_;
  corvane::ResultDelivery delivery_;
};

int positive(const char* text) {
  int value = std::atoi(text);
  if (value < 1) throw std::invalid_argument(std::string("not a positive number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int passes = 100;
    int backlog = 10000;
    const int small = 40;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc)
        passes = positive(argv[++i]);
      else if (std::strcmp(argv[i], "--backlog") == 0 && i + 1 < argc)
        backlog = positive(argv[++i]);
      else
        throw std::invalid_argument("usage: corvane-delivery-bench [--passes N] [--backlog N]");
    }

    corvane::test::DevCoordinator coordinator;
    std::string code = coordinator.createPairingCode()["code"];
    corvane::CoordinatorClient unpaired(coordinator.httpOrigin(), std::nullopt, true);
    std::string token = unpaired.post("/v1/executor/pair", {{"code", code}, {"name", "delivery bench"}})["token"];
    corvane::CoordinatorClient client(coordinator.httpOrigin(), token, true);
    coordinator.addFault({{"path", "/v1/executor/tasks/*"}, {"status", 500}, {"times", 0}});

    char scratch[] = "/tmp/corvane-delivery-bench-XXXXXX";
    if (!mkdtemp(scratch)) throw std::runtime_error("mkdtemp failed");
    fs::path base = fs::canonical(scratch);
    // The two take turns pass by pass, so the machine's drift falls on both.
    double cpu[2] = {0, 0}, wall[2] = {0, 0}, readAll[2] = {0, 0};
    try {
      Backlog backlogs[2] = {{client, base / "few.sqlite3", small}, {client, base / "many.sqlite3", backlog}};
      for (auto& each : backlogs)
        for (int warmup = 0; warmup < 3; ++warmup) each.pass();
      for (int pass = 0; pass < passes; ++pass)
        for (int turn = 0; turn < 2; ++turn) {
          int which = (pass + turn) % 2;
          double cpuBefore = cpuSeconds();
          auto wallBefore = std::chrono::steady_clock::now();
          backlogs[which].pass();
          cpu[which] += (cpuSeconds() - cpuBefore) * 1000 / passes;
          wall[which] +=
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore).count() / passes;
        }
      for (int which = 0; which < 2; ++which) readAll[which] = backlogs[which].readAll();
    } catch (...) {
      fs::remove_all(base);
      throw;
    }
    fs::remove_all(base);

    std::printf("delivery passes with every result refused (500), %d passes of %zu requests each\n", passes,
                corvane::ResultDelivery::resultsPerPass);
    std::printf("  %6d undelivered: %7.3f ms CPU, %7.3f ms wall a pass; reading them all: %8.2f ms\n", small, cpu[0],
                wall[0], readAll[0]);
    std::printf("  %6d undelivered: %7.3f ms CPU, %7.3f ms wall a pass; reading them all: %8.2f ms\n\n", backlog,
                cpu[1], wall[1], readAll[1]);
    double ratio = cpu[1] / cpu[0];
    std::printf(
        "row\tdelivery pass, %d undelivered, all refused\t%.2f ms CPU a pass\t%.2f ms with %d\t%.2fx\t<= 1.5x\t%s\n",
        backlog, cpu[1], cpu[0], small, ratio, ratio <= 1.5 ? "pass" : "FAIL");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-delivery-bench: %s\n", error.what());
    return 1;
  }
}
