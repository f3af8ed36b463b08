#include "executor/agent/ResultDelivery.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "executor/support/CVError.h"
#include "platform/Log.h"

namespace corvane {

// What the journal keeps must be sendable: the client refuses larger bodies
// before they leave.
static_assert(Journal::maximumResultBytes <= CoordinatorClient::maximumRequestBytes);

namespace {

const platform::Logger& logger() {
  static const platform::Logger instance("executor");
  return instance;
}

bool isConflict(const CVError& error) { return error.kind() == CVError::Kind::network && error.status() == 409; }

// The coordinator's word that this task's result is already in: sending it
// again can never succeed, and nothing was lost.
bool isAlreadyCompleted(const CVError& error) {
  return isConflict(error) && error.coordinatorCode() == "already_completed";
}

bool isGone(const CVError& error) {
  return error.kind() == CVError::Kind::network && (error.status() == 404 || error.status() == 410);
}

}  // namespace

ResultDelivery::ResultDelivery(const CoordinatorClient& client, Journal& journal, const platform::Clock& clock,
                               ResultDeliveryHooks hooks)
    : client_(client), journal_(journal), clock_(clock), hooks_(std::move(hooks)) {}

double ResultDelivery::backoff(int attempts) {
  return std::min(5.0 * std::pow(2.0, std::clamp(attempts - 1, 0, 6)), maximumBackoff);
}

void ResultDelivery::pass() {
  std::vector<Journal::Postponement> postponed;
  for (const auto& result : journal_.dueResults(clock_.continuousSeconds(), resultsPerPass)) {
    if (compactJSON(result.body).size() > Journal::maximumResultBytes) {
      // Stored before the journal kept results to what can be sent; storing
      // it again puts a definite failure in its place, sent next pass.
      journal_.finish(result.taskID, result.body);
      continue;
    }
    if (hooks_.beat) hooks_.beat();
    Answer answer = send(result);
    if (answer == Answer::settled) {
      journal_.markDelivered(result.taskID);
      if (hooks_.settled) hooks_.settled();
      continue;
    }
    int attempts = result.attempts + 1;
    int conflicts = result.conflicts + (answer == Answer::conflict ? 1 : 0);
    if (conflicts >= maximumConflicts) {
      logger().error("Result refused: task " + result.taskID + " (" + result.action + ") met " +
                     std::to_string(conflicts) + " conflicts on delivery and is given up");
      journal_.markDelivered(result.taskID);
      if (hooks_.refused) hooks_.refused(result.taskID, result.action);
      if (hooks_.settled) hooks_.settled();
      continue;
    }
    postponed.push_back({result.taskID, attempts, conflicts, clock_.continuousSeconds() + backoff(attempts)});
  }
  // One write for the pass's failures. A process that dies before it loses
  // only their counts: the results are due at once after a restart anyway.
  journal_.postponeDeliveries(postponed);
}

ResultDelivery::Answer ResultDelivery::send(const Journal::DueResult& result) {
  try {
    client_.post("/v1/executor/tasks/" + result.taskID + "/complete", result.body);
    return Answer::settled;
  } catch (const CVError& error) {
    if (isGone(error) || isAlreadyCompleted(error)) return Answer::settled;
    if (isConflict(error)) return Answer::conflict;
  } catch (const std::exception&) {
  }
  return Answer::failed;
}

}  // namespace corvane
