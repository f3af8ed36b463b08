/*
 * Checks, encodes and decodes single diagnostic events. valid() combines inclusive range checks
 * from the local helpers with isEventCode. isEventCode accepts the task codes, Codex failure
 * codes, and success codes it maps back to a failure code. wire() always writes the four required
 * members and each optional one only when set; json() adds "delivered" on top of that; decode()
 * reads that stored form back.
 */
#include "executor/diagnostics/DiagnosticEvent.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "executor/diagnostics/StrictFields.h"
#include "executor/support/Uuid.h"
#include "localization/CodexFailureCode.h"

namespace corvane {

namespace {

// An absent value always passes; both bounds are inclusive.
bool within(const std::optional<int64_t>& value, int64_t minimum, int64_t maximum) {
  return !value || (*value >= minimum && *value <= maximum);
}

bool isOptionalUUID(const std::optional<std::string>& value) { return !value || isUUID(*value); }

// An absent action passes; a present one must match one of the four exactly, case included.
bool isAction(const std::optional<std::string>& action) {
  static constexpr std::array<std::string_view, 4> actions = {"connect", "read", "ping", "remove"};
  return !action || std::find(actions.begin(), actions.end(), *action) != actions.end();
}

}  // namespace

double unixSeconds(WallTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

bool DiagnosticEvent::isEventCode(std::string_view code) {
  static constexpr std::array<std::string_view, 6> taskCodes = {
      "task_started", "task_succeeded", "task_failed", "task_unknown", "task_skipped", "task_result_refused"};
  if (std::find(taskCodes.begin(), taskCodes.end(), code) != taskCodes.end()) return true;
  if (CodexFailureCode::parse(code)) return true;
  // A stage's success code is its "failed" code with the category swapped.
  constexpr std::string_view succeeded = "_succeeded";
  if (!code.ends_with(succeeded)) return false;
  // For example "codex_login_start_succeeded" becomes "codex_login_start" and is accepted when
  // "codex_login_start_failed" parses as a failure code.
  std::string failed(code.substr(0, code.size() - succeeded.size()));
  return CodexFailureCode::parse(failed + "_failed").has_value();
}

bool DiagnosticEvent::valid(WallTime now) const {
  // Age is negative for an event stamped ahead of now. With now at 1,000,000 and recordedAt at
  // 1,000,100, age is -100, within the 120 allowed. An event 700,000 seconds old exceeds 604,800
  // and fails.
  double age = unixSeconds(now) - recordedAt;
  return isUUID(id) && std::isfinite(recordedAt) && age >= -maximumFutureSeconds && age <= maximumAgeSeconds &&
         isEventCode(code) && metadata.valid() && isOptionalUUID(taskId) && isOptionalUUID(accountId) &&
         isAction(action) && within(durationMs, 0, 86'400'000) && within(rpcCode, -32768, 32767) &&
         within(httpStatus, 400, 599);
}

Json DiagnosticEvent::wire() const {
  Json object{{"id", id}, {"recordedAt", recordedAt}, {"code", code}, {"metadata", metadata.json()}};
  if (taskId) object["taskId"] = *taskId;
  if (accountId) object["accountId"] = *accountId;
  if (action) object["action"] = *action;
  if (durationMs) object["durationMs"] = *durationMs;
  if (rpcCode) object["rpcCode"] = *rpcCode;
  if (httpStatus) object["httpStatus"] = *httpStatus;
  return object;
}

Json DiagnosticEvent::json() const {
  Json object = wire();
  // Built on wire(), so the stored and uploaded forms differ only by this member.
  object["delivered"] = delivered;
  return object;
}

std::optional<DiagnosticEvent> DiagnosticEvent::decode(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  using namespace diagnostics;
  DiagnosticEvent event;
  // A missing or undecodable metadata member rejects the whole event.
  const Json* metadata = member(value, "metadata");
  auto decodedMetadata = metadata ? DiagnosticMetadata::decode(*metadata) : std::nullopt;
  if (!decodedMetadata || !readString(value, "id", event.id) || !readNumber(value, "recordedAt", event.recordedAt) ||
      !readString(value, "code", event.code) || !readBoolean(value, "delivered", event.delivered) ||
      !readOptionalString(value, "taskId", event.taskId) || !readOptionalString(value, "accountId", event.accountId) ||
      !readOptionalString(value, "action", event.action) ||
      !readOptionalInteger(value, "durationMs", event.durationMs) ||
      !readOptionalInteger(value, "rpcCode", event.rpcCode) ||
      !readOptionalInteger(value, "httpStatus", event.httpStatus))
    return std::nullopt;
  // Metadata is moved in only after every other member has been read.
  event.metadata = std::move(*decodedMetadata);
  return event;
}

}  // namespace corvane
