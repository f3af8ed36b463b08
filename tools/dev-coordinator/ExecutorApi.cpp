/*
 * Answers the executor endpoints of a development coordinator and the /_control endpoints a test
 * uses to script them. Every executor route first checks the bearer token against the paired
 * devices in CoordinatorState. It then works under mutex_ on data_: the task records kept in offer
 * order, call counters, the quota reports received, and a Script of canned answers that the
 * control routes set. A task is offered, claimed for a new lease, then taken through progress,
 * authorize-send, send-start and complete, and each step after the claim needs the current lease
 * id. Wake routes send messages over WakeSocket, and reset() returns data_ to its defaults.
 */
#include "ExecutorApi.h"

#include <algorithm>
#include <stdexcept>

#include "Fields.h"
#include "Log.h"
#include "Random.h"
#include "RequestLog.h"
#include "WakeSocket.h"

namespace corvane::devcoordinator {

namespace {

// Captures the task id. install() appends the step name and "$", so "/v1/executor/tasks/t-1/claim"
// captures "t-1", while ids containing '.' or '/' never match.
const std::string taskPattern = "^/v1/executor/tasks/([A-Za-z0-9_-]+)/";

// Shallow merge: each top-level key of changes replaces the one in base. For example, base
// {"a":1,"b":{"x":1}} with changes {"b":{"y":2}} gives {"a":1,"b":{"y":2}}. Changes that are not
// an object leave base unchanged.
Json overlaid(Json base, const Json& changes) {
  if (changes.is_object())
    for (const auto& [key, value] : changes.items()) base[key] = value;
  return base;
}

Reply unauthorized() { return Reply::error(401, "unauthorized", "a paired device's token is required"); }

// When the key is absent it returns false and leaves slot as it was, so callers keep their
// defaults. A value that is not a boolean throws invalid_argument, which callers turn into a 400.
bool boolean(const Json& body, const char* key, bool& slot) {
  if (!body.contains(key)) return false;
  if (!body[key].is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is a boolean");
  slot = body[key].get<bool>();
  return true;
}

// A non-integer such as 1.5 throws rather than being truncated.
long long integer(const Json& body, const char* key, long long fallback) {
  if (!body.contains(key)) return fallback;
  if (!body[key].is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is a whole number");
  return body[key].get<long long>();
}

// A scripted quota-report answer, checked when it is given so that a bad
// script fails the test's control call rather than a report.
Json quotaAnswer(const Json& scripted) {
  // Returns the object unchanged, so each answer is validated once, when the control call stores
  // it.
  if (!scripted.is_object()) throw std::invalid_argument("a quota-report answer is an object");
  for (const auto& [key, value] : scripted.items()) {
    if (key == "receipt") {
      if (!value.is_string() || (value != "accepted" && value != "duplicate" && value != "rejected" &&
                                 value != "missing" && value != "unknown"))
        throw std::invalid_argument(
            "\"receipt\" is \"accepted\", \"duplicate\", \"rejected\", \"unknown\" or \"missing\"");
    } else if (key == "reason") {
      if (!value.is_string()) throw std::invalid_argument("\"reason\" is a string");
    } else if (key == "status") {
      // is_number_unsigned rejects negative numbers. The 400–599 range means quotaReport always
      // refuses with an error status.
      if (!value.is_number_unsigned() || value.get<unsigned>() < 400 || value.get<unsigned>() > 599)
        throw std::invalid_argument("\"status\" is an HTTP error status");
    } else if (key == "offers") {
      if (!value.is_boolean()) throw std::invalid_argument("\"offers\" is a boolean");
    } else if (key == "answer") {
      if (!value.is_object()) throw std::invalid_argument("\"answer\" is an object");
    } else {
      throw std::invalid_argument("unknown member \"" + key + "\" of a quota-report answer");
    }
  }
  return scripted;
}

}  // namespace

Json ExecutorApi::TaskRecord::toJson() const {
  return Json{{"id", id},
              {"offer", offer},
              {"offered", offered},
              {"leaseId", leaseId ? Json(*leaseId) : Json()},
              {"claims", claims},
              {"progress", progress},
              {"authorizeSend", authorizeSend},
              {"sendStarts", sendStarts},
              {"completions", completions},
              {"refusals", refusals}};
}

ExecutorApi::ExecutorApi(CoordinatorState& state, WakeSocket& wakes, RequestLog& log)
    : state_(state), wakes_(wakes), log_(log) {}

void ExecutorApi::install(Router& api) {
  // Each handler captures this, so the ExecutorApi must outlive the router.
  api.add("/v1/executor/sync", [this](const ApiRequest& request) { return sync(request); });
  api.add("/v1/executor/sign-out", [this](const ApiRequest& request) { return signOut(request); });
  api.add("/v1/executor/heartbeat", [this](const ApiRequest& request) { return heartbeat(request); });
  api.add("/v1/executor/quota-report", [this](const ApiRequest& request) { return quotaReport(request); });
  // Each step gets its own pattern route. name is a std::string captured by value so that each
  // lambda keeps its own step.
  for (const char* step : {"claim", "progress", "authorize-send", "send-start", "complete"}) {
    std::string name = step;
    api.addPattern(taskPattern + name + "$",
                   [this, name](const ApiRequest& request) { return taskStep(request, name); });
  }
}

void ExecutorApi::installControl(Router& control) {
  control.add("/_control/executor/sync", [this](const ApiRequest& request) { return controlSync(request); });
  control.add("/_control/executor/offers", [this](const ApiRequest& request) { return controlOffers(request); });
  control.add("/_control/executor/tasks", [this](const ApiRequest& request) { return controlTasks(request); });
  control.add("/_control/executor/expire-leases",
              [this](const ApiRequest& request) { return controlChangeTasks(request); });
  control.add("/_control/executor/withdraw", [this](const ApiRequest& request) { return controlChangeTasks(request); });
  control.add("/_control/executor/answers", [this](const ApiRequest& request) { return controlAnswers(request); });
  control.add("/_control/executor/counts", [this](const ApiRequest& request) { return controlCounts(request); });
  control.add("/_control/executor/quota-reports",
              [this](const ApiRequest& request) { return controlQuotaReports(request); });
  control.add("/_control/executor/reset", [this](const ApiRequest&) {
    // Clears tasks, counters and the whole script, and resets the wake socket.
    reset();
    return Reply::json(200, Json::object());
  });
  control.add("/_control/wake", [this](const ApiRequest& request) {
    const Json& body = request.json;
    // Without a "message", sends the plain wake to every socket and reports how many sockets got
    // it.
    if (!body.is_object() || !body.contains("message")) return Reply::json(200, Json{{"sent", wakes_.wakeAll()}});
    // Any message instead of the wake: {"message": text, "repeat"?: n,
    // "binary"?: bool, "suffixBytes"?: [byte, ...]}, the text repeated n
    // times (at most 16 MiB in all) and the bytes after it.
    constexpr size_t largest = 16 * 1024 * 1024;
    const Json& text = body["message"];
    const Json repeat = body.value("repeat", Json(1));
    bool binary = false;
    try {
      boolean(body, "binary", binary);
    } catch (const std::invalid_argument& error) {
      return Reply::error(400, "invalid_request", error.what());
    }
    // Type and lower bound are checked before get<size_t>, so a negative repeat is never
    // converted. Example: a 4-byte text with repeat 4194304 is exactly 16 MiB and passes; 4194305
    // is refused.
    if (!text.is_string() || !repeat.is_number_integer() || repeat.get<long long>() < 1 ||
        repeat.get<size_t>() > largest || text.get_ref<const std::string&>().size() * repeat.get<size_t>() > largest)
      return Reply::error(400, "invalid_request", "\"message\" is a string, \"repeat\" a count up to 16 MiB in all");
    std::string message;
    for (size_t i = 0; i < repeat.get<size_t>(); ++i) message += text.get_ref<const std::string&>();
    // Bytes no JSON text can hold (invalid UTF-8 in a text frame).
    const Json suffix = body.value("suffixBytes", Json::array());
    // Up to 1024 values from 0 to 255, appended raw after the text, so the message can end in
    // bytes that are not valid UTF-8.
    if (!suffix.is_array() || suffix.size() > 1024)
      return Reply::error(400, "invalid_request", "\"suffixBytes\" is an array of bytes");
    for (const auto& byte : suffix) {
      if (!byte.is_number_integer() || byte.get<int>() < 0 || byte.get<int>() > 255)
        return Reply::error(400, "invalid_request", "\"suffixBytes\" is an array of bytes");
      message += static_cast<char>(byte.get<int>());
    }
    return Reply::json(200, Json{{"sent", wakes_.sendAll(message, binary)}});
  });
  control.add("/_control/wake/settings", [this](const ApiRequest& request) {
    // Starts from the current setting, so a body without "answerPings" only reports the status.
    bool answer = wakes_.answerPings();
    try {
      if (boolean(request.json, "answerPings", answer)) wakes_.setAnswerPings(answer);
    } catch (const std::invalid_argument& error) {
      return Reply::error(400, "invalid_request", error.what());
    }
    return Reply::json(200, wakes_.status());
  });
  control.add("/_control/wake/status", [this](const ApiRequest&) { return Reply::json(200, wakes_.status()); });
}

void ExecutorApi::reset() {
  {
    std::lock_guard lock(mutex_);
    // Replaces all of data_, the script included. The wake socket is reset after the lock is
    // released.
    data_ = Data{};
  }
  wakes_.reset();
}

// Accepts the token of any paired device. It takes the state's lock, and handlers call it before
// locking mutex_, so the two locks are never held together.
bool ExecutorApi::authorized(const ApiRequest& request) {
  auto token = request.bearerToken();
  if (!token) return false;
  return state_.access([&](StateData& data) {
    return std::any_of(data.devices.begin(), data.devices.end(),
                       [&](const auto& entry) { return entry.second.token == *token; });
  });
}

// Logs the upgrade request before deciding, then sets the logged status to 401 or 101. An
// ApiRequest with no captures and an empty body is built only to reuse authorized(). Returning
// nullopt lets the caller go on with the upgrade.
std::optional<Reply> ExecutorApi::authorizeWake(const HttpRequest& request, const ConnectionInfo& connection) {
  LoggedRequest entry;
  entry.scheme = connection.scheme;
  entry.connection = connection.connection;
  entry.method = std::string(request.method_string());
  entry.target = std::string(request.target());
  for (const auto& field : request)
    entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  uint64_t sequence = log_.record(std::move(entry));
  ApiRequest api{request, "/v1/executor/wake", {}, Json::object()};
  if (!authorized(api)) {
    log_.setStatus(sequence, 401);
    logLine("GET /v1/executor/wake -> 401");
    return unauthorized();
  }
  log_.setStatus(sequence, 101);
  logLine("GET /v1/executor/wake -> 101");
  return std::nullopt;
}

Time ExecutorApi::serverNow() const {
  // Callers hold mutex_. The offset may be negative: -3600 puts the server clock one hour back.
  return Clock::now() + std::chrono::seconds(data_.script.serverTimeOffsetSeconds);
}

Reply ExecutorApi::sync(const ApiRequest& request) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex_);
  // Only authorized syncs are counted, since an unauthorized call returns before this line.
  ++data_.syncs;
  Json answer{{"serverTime", formatTime(serverNow())},
              {"tasks", offeredTasks()},
              {"samplingPlans", data_.script.samplingPlans},
              {"revoked", data_.script.revoked},
              {"cleanupPending", data_.script.cleanupPending}};
  answer = overlaid(answer, data_.script.answer);
  // Omissions are applied after the overlay, so an omitted key is dropped even when the scripted
  // answer sets it.
  for (const auto& key : data_.script.omit) answer.erase(key);
  return Reply::json(200, answer);
}

Reply ExecutorApi::signOut(const ApiRequest& request) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex_);
  ++data_.signOuts;
  return Reply::json(200, Json::object());
}

Reply ExecutorApi::heartbeat(const ApiRequest& request) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex_);
  ++data_.heartbeats;
  Json answer{{"revoked", data_.script.revoked}, {"cleanupPending", data_.script.cleanupPending}};
  return Reply::json(200, overlaid(answer, data_.script.heartbeat));
}

// Caller holds mutex_. Tasks come in offer order. Each offerable record adds its offer plus one
// overlaid copy per repeat; repeats [{"id":"b"}] lists the offer twice, the second time with id
// "b".
Json ExecutorApi::offeredTasks() const {
  Json tasks = Json::array();
  for (const auto& id : data_.order) {
    const TaskRecord& record = data_.tasks.at(id);
    if (!offerable(record)) continue;
    tasks.push_back(record.offer);
    for (const auto& changes : record.repeats) tasks.push_back(overlaid(record.offer, changes));
  }
  return tasks;
}

bool ExecutorApi::offerable(const TaskRecord& record) const {
  if (record.offered) return true;
  // A task that is no longer offered comes back only when the script allows it, it has a lease, it
  // has no completion, and the lease has expired on the server clock.
  return data_.script.reofferExpired && record.leaseId && record.completions.empty() &&
         serverNow() >= record.leaseExpiresAt;
}

Reply ExecutorApi::quotaReport(const ApiRequest& request) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex_);
  // The report is recorded even when the scripted answer refuses it.
  data_.quotaReports.push_back(request.json);
  Json scripted = data_.script.quotaDefault;
  // Queued answers are used once each, in order. Once the queue is empty, the default applies to
  // every report.
  if (!data_.script.quotaAnswers.empty()) {
    scripted = data_.script.quotaAnswers.front();
    data_.script.quotaAnswers.pop_front();
  }
  if (scripted.contains("status")) {
    // quotaAnswer already checked this to be an unsigned number from 400 to 599.
    unsigned status = scripted["status"].get<unsigned>();
    logLine("quota report refused with " + std::to_string(status));
    return Reply::error(status, "quota_report_refused", "the quota report was refused as scripted");
  }
  std::string receipt = scripted.value("receipt", std::string("accepted"));
  Json answer{{"tasks", scripted.value("offers", false) ? offeredTasks() : Json::array()}};
  // A receipt of "missing" leaves recoveryReceipt out entirely. The reason defaults to an empty
  // string.
  if (receipt != "missing")
    answer["recoveryReceipt"] = Json{{"status", receipt}, {"reason", scripted.value("reason", std::string())}};
  answer = overlaid(answer, scripted.value("answer", Json::object()));
  // The queued answer's "answer" is overlaid first and script.quotaReport last, so the latter wins
  // on a shared key.
  return Reply::json(200, overlaid(answer, data_.script.quotaReport));
}

Reply ExecutorApi::taskStep(const ApiRequest& request, const std::string& step) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex_);
  const std::string& id = request.captures.at(0);
  auto found = data_.tasks.find(id);
  if (found == data_.tasks.end()) return Reply::error(404, "not_found", "no task " + id);
  TaskRecord& record = found->second;
  // Records the refused step, its error code and the request body, so /_control/executor/tasks can
  // show the refusals.
  auto refuse = [&](unsigned status, const std::string& code, const std::string& message) {
    record.refusals.push_back(Json{{"step", step}, {"error", code}, {"body", request.json}});
    return Reply::error(status, code, message);
  };

  if (step == "claim") {
    // A claim succeeds while the task is offered or can be re-offered. Clearing offered takes it
    // out of sync's task list.
    if (!offerable(record)) return refuse(409, "already_claimed", "the task was claimed before");
    record.offered = false;
    ++record.claims;
    record.leaseId = randomToken();
    // A lease length given with the offer in controlOffers takes precedence over the script's
    // default.
    record.leaseExpiresAt = serverNow() + std::chrono::seconds(record.leaseSeconds.value_or(data_.script.leaseSeconds));
    logLine("task " + id + " claimed");
    return Reply::json(200, Json{{"task", record.offer},
                                 {"leaseId", *record.leaseId},
                                 {"leaseExpiresAt", formatTime(record.leaseExpiresAt)}});
  }

  auto lease = request.json.find("leaseId");
  // Every step after the claim needs a string leaseId equal to the current one. A re-claim issues
  // a new id, so the previous holder then gets 409.
  if (!record.leaseId || lease == request.json.end() || !lease->is_string() || *lease != *record.leaseId)
    return refuse(409, "lease_mismatch", "the lease is not the task's current lease");

  if (step == "progress") {
    record.progress.push_back(request.json);
    return Reply::json(200, Json::object());
  }
  if (step == "authorize-send") {
    record.authorizeSend.push_back(request.json);
    Json answer = data_.script.authorizeSend;
    // The permit runs 60 seconds from server time unless the script sets its own expiry.
    if (!answer.contains("permitExpiresAt"))
      answer["permitExpiresAt"] = formatTime(serverNow() + std::chrono::seconds(60));
    return Reply::json(200, answer);
  }
  if (step == "send-start") {
    // Only the first send-start is accepted; later ones are refused and recorded.
    if (!record.sendStarts.empty()) return refuse(409, "send_already_started", "the send was started before");
    record.sendStarts.push_back(request.json);
    return Reply::json(200, data_.script.sendStart);
  }
  // complete
  if (!record.completions.empty()) return refuse(409, "already_completed", "the task has a result already");
  record.completions.push_back(request.json);
  logLine("task " + id + " completed");
  return Reply::json(200, Json::object());
}

Reply ExecutorApi::controlSync(const ApiRequest& request) {
  try {
    std::lock_guard lock(mutex_);
    // Changes go to a copy, so a bad member leaves the script exactly as it was.
    Script next = data_.script;
    const Json& body = request.json;
    next.serverTimeOffsetSeconds = integer(body, "serverTimeOffsetSeconds", next.serverTimeOffsetSeconds);
    boolean(body, "revoked", next.revoked);
    boolean(body, "cleanupPending", next.cleanupPending);
    if (body.contains("samplingPlans")) next.samplingPlans = body["samplingPlans"];
    if (body.contains("answer")) {
      if (!body["answer"].is_object()) throw std::invalid_argument("\"answer\" is an object");
      next.answer = body["answer"];
    }
    if (body.contains("omit")) {
      if (!body["omit"].is_array()) throw std::invalid_argument("\"omit\" is an array of member names");
      next.omit.clear();
      for (const auto& key : body["omit"]) {
        if (!key.is_string()) throw std::invalid_argument("\"omit\" is an array of member names");
        next.omit.push_back(key);
      }
    }
    // The copy is committed only after every member has passed its checks.
    data_.script = next;
    return Reply::json(200, Json{{"serverTimeOffsetSeconds", next.serverTimeOffsetSeconds},
                                 {"revoked", next.revoked},
                                 {"cleanupPending", next.cleanupPending},
                                 {"samplingPlans", next.samplingPlans},
                                 {"answer", next.answer},
                                 {"omit", next.omit}});
  } catch (const std::invalid_argument& error) {
    return Reply::error(400, "invalid_request", error.what());
  }
}

Reply ExecutorApi::controlOffers(const ApiRequest& request) {
  const Json& body = request.json;
  bool wake = true;
  Json repeats = Json::array();
  std::optional<long long> leaseSeconds;
  // Options are validated before the lock is taken; an invalid one returns 400 with no offer
  // added.
  try {
    boolean(body, "wake", wake);
    if (body.contains("repeats")) {
      repeats = body["repeats"];
      if (!repeats.is_array() || repeats.size() > 100 ||
          !std::all_of(repeats.begin(), repeats.end(), [](const Json& changes) { return changes.is_object(); }))
        throw std::invalid_argument("\"repeats\" is an array of up to 100 objects");
    }
    if (body.contains("leaseSeconds")) leaseSeconds = integer(body, "leaseSeconds", 0);
  } catch (const std::invalid_argument& error) {
    return Reply::error(400, "invalid_request", error.what());
  }
  std::vector<Json> added;
  // "offer" and "offers" may both be given; the single offer is added first.
  if (body.contains("offer")) added.push_back(body["offer"]);
  if (body.contains("offers")) {
    if (!body["offers"].is_array()) return Reply::error(400, "invalid_request", "\"offers\" is an array");
    for (const auto& offer : body["offers"]) added.push_back(offer);
  }
  Json list = Json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& offer : added) {
      // Offers are taken as given, malformed ones too; one without a string
      // id gets a made-up one so it can still be listed.
      std::string id = offer.is_object() && offer.contains("id") && offer["id"].is_string()
                           ? offer["id"].get<std::string>()
                           : "offer-" + std::to_string(data_.order.size() + 1);
      // Offering an existing id again replaces its record, resetting claims, lease and logs, but
      // the task keeps its original place in the order.
      if (!data_.tasks.contains(id)) data_.order.push_back(id);
      TaskRecord record;
      record.id = id;
      record.offer = offer;
      record.repeats = repeats;
      record.leaseSeconds = leaseSeconds;
      data_.tasks[id] = record;
    }
    // The reply lists every offer that is offerable now, not only the ones just added, and without
    // repeats.
    for (const auto& id : data_.order)
      if (offerable(data_.tasks.at(id))) list.push_back(data_.tasks.at(id).offer);
  }
  // Wakes only when something was added and "wake" is not false. The wake is sent after the lock
  // is released.
  size_t woken = !added.empty() && wake ? wakes_.wakeAll() : 0;
  return Reply::json(200, Json{{"offers", list}, {"woken", woken}});
}

Reply ExecutorApi::controlTasks(const ApiRequest& request) {
  auto id = requiredString(request.json, "id");
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& taskID : data_.order)
    if (!id || *id == taskID) list.push_back(data_.tasks.at(taskID).toJson());
  return Reply::json(200, Json{{"tasks", list}});
}

Reply ExecutorApi::controlChangeTasks(const ApiRequest& request) {
  const Json& body = request.json;
  if (!body.contains("ids") || !body["ids"].is_array() ||
      !std::all_of(body["ids"].begin(), body["ids"].end(), [](const Json& id) { return id.is_string(); }))
    return Reply::error(400, "invalid_request", "\"ids\" is an array of task ids");
  // One handler serves both routes, told apart by the path's suffix.
  bool withdraw = request.path.ends_with("/withdraw");
  std::lock_guard lock(mutex_);
  int changed = 0;
  for (const auto& id : body["ids"]) {
    auto found = data_.tasks.find(id.get<std::string>());
    if (found == data_.tasks.end()) continue;
    TaskRecord& record = found->second;
    if (withdraw) {
      // Withdrawing counts only tasks that are still offered.
      if (!record.offered) continue;
      record.offered = false;
    } else {
      if (!record.leaseId) continue;
      // Moves the lease end one second before server time, so offerable() treats it as expired
      // when reofferExpired is set. Tasks without a lease and unknown ids are skipped and not
      // counted.
      record.leaseExpiresAt = serverNow() - std::chrono::seconds(1);
    }
    ++changed;
  }
  return Reply::json(200, Json{{withdraw ? "withdrawn" : "expired", changed}});
}

Reply ExecutorApi::controlAnswers(const ApiRequest& request) {
  try {
    std::lock_guard lock(mutex_);
    // Edits the script in place, so members handled before one that throws stay applied.
    Script& script = data_.script;
    const Json& body = request.json;
    script.leaseSeconds = integer(body, "leaseSeconds", script.leaseSeconds);
    boolean(body, "reofferExpired", script.reofferExpired);
    // Each of these four objects replaces its script member whole rather than being merged.
    for (auto [key, slot] : {std::pair{"authorizeSend", &script.authorizeSend},
                             {"sendStart", &script.sendStart},
                             {"heartbeat", &script.heartbeat},
                             {"quotaReport", &script.quotaReport}}) {
      if (!body.contains(key)) continue;
      if (!body[key].is_object()) throw std::invalid_argument(std::string("\"") + key + "\" is an object");
      *slot = body[key];
    }
    return Reply::json(200, Json{{"leaseSeconds", script.leaseSeconds},
                                 {"reofferExpired", script.reofferExpired},
                                 {"authorizeSend", script.authorizeSend},
                                 {"sendStart", script.sendStart},
                                 {"heartbeat", script.heartbeat},
                                 {"quotaReport", script.quotaReport}});
  } catch (const std::invalid_argument& error) {
    return Reply::error(400, "invalid_request", error.what());
  }
}

Reply ExecutorApi::controlCounts(const ApiRequest&) {
  std::lock_guard lock(mutex_);
  // "quotaReports" is the full list of report bodies received, not a count.
  return Reply::json(200, Json{{"syncs", data_.syncs},
                               {"signOuts", data_.signOuts},
                               {"heartbeats", data_.heartbeats},
                               {"quotaReports", data_.quotaReports}});
}

Reply ExecutorApi::controlQuotaReports(const ApiRequest& request) {
  try {
    const Json& body = request.json;
    std::deque<Json> answers;
    // Both "answers" and "default" are validated before the lock is taken. A given "answers"
    // replaces the whole queue, and the reply shows the resulting queue and default.
    bool replaceAnswers = body.contains("answers");
    if (replaceAnswers) {
      if (!body["answers"].is_array()) throw std::invalid_argument("\"answers\" is an array");
      for (const auto& scripted : body["answers"]) answers.push_back(quotaAnswer(scripted));
    }
    std::optional<Json> fallback;
    if (body.contains("default")) fallback = quotaAnswer(body["default"]);

    std::lock_guard lock(mutex_);
    if (replaceAnswers) data_.script.quotaAnswers = std::move(answers);
    if (fallback) data_.script.quotaDefault = *fallback;
    Json queued = Json::array();
    for (const auto& scripted : data_.script.quotaAnswers) queued.push_back(scripted);
    return Reply::json(
        200, Json{{"received", data_.quotaReports}, {"answers", queued}, {"default", data_.script.quotaDefault}});
  } catch (const std::invalid_argument& error) {
    return Reply::error(400, "invalid_request", error.what());
  }
}

}  // namespace corvane::devcoordinator
