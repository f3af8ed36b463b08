/*
 * Simulates the runtime's non-interactive exec run: it picks a script from the scenario's "exec"
 * entry for this call, or derives an outcome from the sign-in state and the "network" setting,
 * then prints JSON event lines and returns the exit status. The per-home call counter chooses
 * which element of an array script applies, so successive runs can behave differently. A keyring
 * failure is reported before standard input is touched. Every other outcome first drains standard
 * input, runs the script's "before" actions, and then emits events with an optional pause after
 * each line. The offline outcome loops forever.
 */
#include "ExecRun.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "Actions.h"
#include "CredentialStore.h"
#include "LineWriter.h"
#include "RuntimeTexts.h"

namespace corvane::fakecodex {

namespace {

// The id and type are inserted first so that, with ordered_json, they lead the printed item; a
// field named "id" or "type" overwrites them in place rather than moving them.
Json item(int number, const char* type, Json fields) {
  Json value{{"id", "item_" + std::to_string(number)}, {"type", type}};
  for (auto& [key, member] : fields.items()) value[key] = member;
  return value;
}

// Without a key the event is just {"type": ...}; value is only moved in when a key is given.
Json event(const char* type, const char* key = nullptr, Json value = Json()) {
  Json e{{"type", type}};
  if (key) e[key] = std::move(value);
  return e;
}

}  // namespace

int runExec(FakeHome& home, const std::string& model) {
  // The first exec ever in this home gets 1, so pick() uses element 0 of an array script.
  int count = home.countCall("exec");
  Json script = FakeHome::pick(home.setting("exec"), count);
  // A missing or non-object entry acts as an empty script, so every value() lookup below falls
  // back to its default.
  if (!script.is_object()) script = Json::object();

  bool offline = home.setting("network") == "offline";
  std::string keyringFailure = keyringCause;
  // Stays empty only when loading the account throws KeyringFailure, and that empty state is what
  // selects the "keyring" outcome.
  std::optional<bool> signedIn;
  try {
    signedIn = home.signedInAccount().has_value();
  } catch (const KeyringFailure& cause) {
    keyringFailure = cause.what();
  }
  // A scripted outcome wins; otherwise an unknown sign-in gives "keyring", offline gives
  // "routingFailed" or "offline", and online gives "ok" or "failed".
  std::string outcome = script.value("outcome", "");
  // Offline, a signed-in run fails on the workspace routing it must discover first; a signed-out one
  // waits for the network.
  if (outcome.empty())
    outcome = !signedIn ? "keyring" : offline ? (*signedIn ? "routingFailed" : "offline") : *signedIn ? "ok" : "failed";

  // Loading the credentials comes first: this failure leaves standard input unread.
  if (outcome == "keyring") {
    std::fprintf(stderr, "failed to load CLI auth from keyring: %s\n", keyringFailure.c_str());
    return 1;
  }

  // The real runtime appends whatever arrives on a non-terminal standard input to the prompt, so it
  // waits for end of file before it starts.
  if (!isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "Reading additional input from stdin...\n");
    char buffer[65536];
    for (;;) {
      // The data is discarded; EINTR retries, and end of file or any other error ends the wait.
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  LineWriter out;
  // The "before" actions run after input is drained and before the first event line.
  Actions(out).perform(script.value("before", Json()));
  long long pause = script.value("pauseMs", 0LL);
  // Each line, including the last, is followed by pauseMs of sleep.
  auto emit = [&](const Json& e) {
    out.line(e);
    sleepMilliseconds(pause);
  };

  // An "events" array replaces the whole built-in sequence; each element is printed as given and
  // exitCode (default 0) is returned.
  if (auto events = script.find("events"); events != script.end() && events->is_array()) {
    for (const auto& e : *events) emit(e);
    // With "hang" true, freeze() is called before the exit code is returned.
    if (script.value("hang", false)) freeze();
    return script.value("exitCode", 0);
  }

  // A fresh thread id is generated on every run.
  emit(event("thread.started", "thread_id", randomUuid()));
  // The warning is on by default and appears as error item 0 before turn.started.
  if (script.value("modelWarning", true))
    if (auto warning = modelWarning(model))
      emit(event("item.completed", "item", item(0, "error", {{"message", *warning}})));
  emit(event("turn.started"));
  // delayMs is slept once, between turn.started and the first item.
  sleepMilliseconds(script.value("delayMs", 0LL));

  std::string text = script.value("text", "OK");
  std::string reasoning = script.value("reasoning", "**Answering** the request");
  // Fixed token counts that are reported only in turn.completed.
  Json usage{{"input_tokens", 11},
             {"cached_input_tokens", 3},
             {"cache_write_input_tokens", 0},
             {"output_tokens", 7},
             {"reasoning_output_tokens", 2}};
  // Item numbering: reasoning is 1; with "tool" the command is 2 and the message 3, otherwise the
  // message is 2. "reasoningOnly" skips the message but still ends with turn.completed and exit 0.
  if (outcome == "ok" || outcome == "reasoningOnly" || outcome == "tool") {
    emit(event("item.completed", "item", item(1, "reasoning", {{"text", reasoning}})));
    if (outcome == "tool") {
      Json command{{"command", "/bin/bash -lc ls"},
                   {"aggregated_output", ""},
                   {"exit_code", nullptr},
                   {"status", "in_progress"}};
      // The same item 2 is first started in progress with a null exit code, then completed with
      // exit code 0.
      emit(event("item.started", "item", item(2, "command_execution", command)));
      command["aggregated_output"] = "";
      command["exit_code"] = 0;
      command["status"] = "completed";
      emit(event("item.completed", "item", item(2, "command_execution", command)));
    }
    if (outcome != "reasoningOnly")
      emit(event("item.completed", "item", item(outcome == "tool" ? 3 : 2, "agent_message", {{"text", text}})));
    emit(event("turn.completed", "usage", usage));
    return 0;
  }
  // routingFailed becomes a plain failure with its own default message; a scripted "message" still
  // takes precedence.
  if (outcome == "routingFailed") {
    outcome = "failed";
    if (!script.contains("message")) script["message"] = "workspace routing discovery failed";
  }
  if (outcome == "failed") {
    // value_or is needed because a scripted outcome can reach here with signedIn empty, which is
    // treated as signed out and gets the 401 text.
    std::string message = script.value(
        "message", signedIn.value_or(false)
                       ? std::string("stream disconnected before completion: the model stream failed")
                       : std::string("unexpected status 401 Unauthorized: Missing bearer or basic authentication "
                                     "in header, url: https://api.openai.com/v1/responses"));
    // The same message goes into both the error event and turn.failed, and the run exits with 1.
    emit(event("error", "message", message));
    emit(event("turn.failed", "error", Json{{"message", message}}));
    return 1;
  }
  if (outcome == "offline") {
    // Without network the real runtime keeps retrying and never ends by itself: at once, then after
    // 5 s, doubling up to a minute (or every reconnectIntervalMs when the scenario says so).
    long long wait = script.value("reconnectIntervalMs", 0LL);
    // Backoff example without a fixed interval: 5000, 10000, 20000, 40000, then 60000 ms on every
    // retry after that.
    bool fixed = wait > 0;
    if (!fixed) wait = 5000;
    for (;;) {
      emit(event("error", "message", "Reconnecting... waiting for network (Connection failed: error sending request)"));
      sleepMilliseconds(wait);
      if (!fixed) wait = std::min(wait * 2, 60000LL);
    }
  }
  if (outcome == "hang") freeze();
  // Any other scripted outcome string ends here with exit 1.
  std::fprintf(stderr, "fake-codex: unknown exec outcome \"%s\"\n", outcome.c_str());
  return 1;
}

}  // namespace corvane::fakecodex
