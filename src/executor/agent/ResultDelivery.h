#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "executor/coordinator/CoordinatorClient.h"
#include "executor/state/Journal.h"
#include "platform/Clock.h"

namespace corvane {

// What delivery tells its owner. Every member may be left empty; none may
// call back into the delivery.
struct ResultDeliveryHooks {
  // Before each request: the pass is moving on (the agent's watchdog).
  std::function<void()> beat;
  // After a result left the queue, delivered or refused for good.
  std::function<void()> settled;
  // A result the coordinator kept refusing with conflicts: given up on. The
  // task id and the action the journal holds for it.
  std::function<void(const std::string& taskID, const std::string& action)> refused;
};

// Sends the journal's finished results to the coordinator ("…/complete"),
// each with a back-off of its own, and takes them out of the queue once they
// are settled.
//
// A result is settled by a success, by 404 or 410 (the task is gone), or by
// a 409 whose answer says "already_completed": the coordinator holds a
// result for the task, which happens when a run died between the
// coordinator's acceptance and the journal's mark. Any other 409 is retried
// like a failure; after maximumConflicts of them (about ten minutes when
// every attempt conflicts) the result is given up on, logged and reported
// through hooks.refused, since a conflict that lasts that long will not
// resolve and the result would otherwise wait for ever.
//
// Retry state lives in the journal (attempts and conflicts survive a
// restart, so the bound on conflicts holds across crashes); a pass reads only
// the results that are due, so its cost does not grow with the backlog.
//
// Not thread-safe: one thread runs the passes. client, journal and clock
// must outlive it.
class ResultDelivery {
 public:
  static constexpr size_t resultsPerPass = 20;
  static constexpr int maximumConflicts = 8;
  static constexpr double maximumBackoff = 300;

  ResultDelivery(const CoordinatorClient& client, Journal& journal, const platform::Clock& clock,
                 ResultDeliveryHooks hooks = {});

  // One pass: up to resultsPerPass due results, the earliest retry time
  // first (new results before the ones that failed). A failure to send is
  // recorded and the pass goes on with the next result. CVError.storage when
  // the journal fails; the pass ends there.
  void pass();

  // The wait after the n-th failed attempt (n from 1): 5 s doubling, at most
  // maximumBackoff.
  static double backoff(int attempts);

 private:
  enum class Answer { settled, conflict, failed };
  Answer send(const Journal::DueResult& result);

  const CoordinatorClient& client_;
  Journal& journal_;
  const platform::Clock& clock_;
  ResultDeliveryHooks hooks_;
};

}  // namespace corvane
