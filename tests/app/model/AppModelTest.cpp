#include "app/model/AppModel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/model/HelperError.h"
#include "app/model/ModelStandIns.h"
#include "app/model/ModelTesting.h"
#include "localization/L10n.h"
#include "support/ReadFile.h"

namespace corvane::test {
namespace {

using namespace app;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixed clock origin: every test's now starts here, and expected times such as the resend moment
// are written as offsets from it.
const WallTime start = *parseTimestamp("2026-01-01T12:00:00Z");

// Minimal app-status document with Codex present; health is left out entirely when null, so the
// model sees a missing key rather than a null value.
json status(bool paired, json health = nullptr) {
  json document = {{"paired", paired}, {"codexAvailable", true}};
  if (!health.is_null()) document["health"] = health;
  return document;
}

// The document is dumped to text because the model parses the tool's stdout as the real helper
// would print it.
json answer(const json& document) { return {{"stdout", document.dump()}}; }
// A nonzero exit whose message is not a known reason, so the model reports the generic failed
// description rather than the tool's text.
const json failure = {{"stderr", "Corvane: failed"}, {"exit", 2}};
// Expires ten minutes after start; the verification test relies on that boundary.
const json pairStart =
    answer({{"id", "p1"}, {"code", "ABCD-1234"}, {"pollToken", "poll-secret"}, {"expiresAt", "2026-01-01T12:10:00Z"}});
const json emailStart = answer({{"challengeId", "c1"}, {"expiresAt", "2026-01-01T12:10:00Z"}});

class AppModelTest : public testing::Test {
 protected:
  // Applications/Corvane.app under the temporary home is an installation folder, so pairing is
  // allowed by default. The version fields are checked again in the exported diagnostics.
  AppModelTest() {
    std::filesystem::create_directories(home / "Applications/Corvane.app");
    bundle.bundle = home / "Applications/Corvane.app";
    bundle.home = home.path();
    bundle.hostName = "Test Mac";
    bundle.coordinatorURL = "https://coordinator.test";
    bundle.shortVersion = "1.2.3";
    bundle.buildVersion = "45";
    bundle.systemVersion = "6.1.0";
  }

  // Built on first use, so a test can change the bundle and reset model_ before it exists. The
  // clock reads the fixture's now through this, so assigning now moves the model's time.
  AppModel& model() {
    if (!model_)
      model_ =
          std::make_unique<AppModel>(bundle, HelperClient(tool.executable()), service, desktop, [this] { return now; });
    return *model_;
  }

  // Refreshes with the tool answering status with document.
  void refreshWith(const json& document) {
    // Only app-status is replaced; answers scripted earlier for other commands stay in the map and
    // are re-sent with it.
    scripted["app-status"] = answer(document);
    tool.script(scripted);
    finish(model().refresh());
  }

  // Merges into the map, overwriting only the commands named; the tool always receives the whole
  // merged map.
  void script(const json& answers) {
    for (const auto& [command, reply] : answers.items()) scripted[command] = reply;
    tool.script(scripted);
  }

  // The first argument of each recorded call is the subcommand; the returned entries keep the full
  // arguments and the standard input for later checks.
  std::vector<json> callsOf(const std::string& command) {
    std::vector<json> found;
    for (const auto& call : tool.calls())
      if (call["arguments"][0] == command) found.push_back(call);
    return found;
  }

  TemporaryDirectory home;
  BundleInfo bundle;
  StandInTool tool;
  BackgroundServiceStandIn service;
  DesktopStandIn desktop;
  WallTime now = start;
  json scripted = json::object();
  std::unique_ptr<AppModel> model_;
};

// 81 characters of two bytes each make 162 bytes; cutting to 80 characters keeps the first 160
// bytes, so no character is split.
TEST_F(AppModelTest, PairingSendsTheDeviceNameCutTo80Characters) {
  std::string name;
  for (int i = 0; i < 81; ++i) name += "é";  // two bytes each; one character
  refreshWith(status(false));
  model().setDeviceName(name);
  script({{"pair-start", pairStart}});
  finish(model().createPairing());
  auto runs = callsOf("pair-start");
  ASSERT_EQ(runs.size(), 1u);
  std::string sent = name.substr(0, 160);
  EXPECT_EQ(runs[0]["arguments"], json({"pair-start", "--url", "https://coordinator.test", "--name", sent}));
  // Only the name sent to the tool is cut; the model keeps what the user typed.
  EXPECT_EQ(model().deviceName(), name);
  ASSERT_TRUE(model().pairing());
  EXPECT_EQ(model().pairing()->code, "ABCD-1234");
}

// Without a prior refresh there is no snapshot, so createPairing runs no tool command at all.
TEST_F(AppModelTest, PairingIsRefusedOutsideAnApplicationsFolderOrWithoutCurrentStatus) {
  // No status yet: refused.
  finish(model().createPairing());
  EXPECT_TRUE(tool.calls().empty());

  // A Downloads folder is no installation folder; the reset makes the next model() build a model
  // from the changed bundle.
  bundle.bundle = home / "Downloads/Corvane.app";
  std::filesystem::create_directories(bundle.bundle);
  model_.reset();
  refreshWith(status(false));
  // The status answer succeeds, yet the state is installation because of where the bundle sits.
  EXPECT_EQ(model().state(), ConnectionState::installation);
  EXPECT_EQ(model().statusDetail(), "Move Corvane to Applications, then reopen it to pair.");
  finish(model().createPairing());
  EXPECT_TRUE(callsOf("pair-start").empty());
}

// Only the exact folders count: their parent, a subfolder, a bundle inside them and a sibling
// sharing the name prefix are all refused, so the match is by whole path, not by string prefix.
TEST(AppModelInstallationTest, InstallationFoldersAreTheApplicationsFoldersAndThePackagesFolder) {
  TemporaryDirectory home;
  std::filesystem::create_directories(home / "Applications");
  struct Case {
    std::filesystem::path folder;
    bool installed;
  };
  const Case cases[] = {
      {"/Applications", true},
      {home / "Applications", true},
      {"/opt/corvane", true},  // the Debian package's place
      {"/opt", false},
      {"/opt/corvane/Corvane.app", false},
      {"/opt/corvane-old", false},
      {home / "Downloads", false},
      {"/Applications/Sub", false},
  };
  for (const auto& [folder, installed] : cases)
    EXPECT_EQ(AppModel::isInstallationFolder(folder, home.path()), installed) << folder;
}

// The email is trimmed of surrounding whitespace before it is sent, as the recorded input shows.
TEST_F(AppModelTest, AnotherEmailCodeOnlyAfterSixtySecondsFromASuccessfulRequest) {
  refreshWith(status(false));
  model().setEmail("  user@example.com \n");
  script({{"pair-start", pairStart}, {"email-start", json::array({failure, emailStart})}});

  // The first email-start answer is the failure; the second call gets the challenge.
  finish(model().sendEmailCode());  // fails: no waiting time starts
  EXPECT_TRUE(model().error());
  finish(model().sendEmailCode());
  EXPECT_FALSE(model().error());
  ASSERT_TRUE(model().emailChallenge());
  // The waiting time starts only from the successful request: start plus 60 seconds.
  EXPECT_EQ(model().emailResendAvailableAt(), start + 60s);
  auto runs = callsOf("email-start");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(json::parse(runs[1]["input"].get<std::string>()),
            json({{"email", "user@example.com"}, {"language", "en"}}));
  // A pairing is needed for the email flow; the one started on the failed first try is reused.
  EXPECT_EQ(callsOf("pair-start").size(), 1u);  // the open pairing is reused

  // One second early nothing runs; at exactly 60 seconds the request goes out, so the boundary is
  // inclusive.
  now = start + 59s;
  finish(model().sendEmailCode());
  EXPECT_EQ(callsOf("email-start").size(), 2u);
  now = start + 60s;
  finish(model().sendEmailCode());
  EXPECT_EQ(callsOf("email-start").size(), 3u);
}

TEST_F(AppModelTest, VerificationNeedsSixAsciiDigitsAndAnOpenChallenge) {
  refreshWith(status(false));
  script({{"pair-start", pairStart}, {"email-start", emailStart}});
  finish(model().sendEmailCode());
  // Too short, too long, a letter, and five ASCII digits followed by two non-ASCII bytes: each is
  // refused before any tool call and without setting an error.
  for (std::string code : {"12345", "1234567", "12a456", "12345\xd9\xa6"}) {
    model().setEmailCode(code);
    EXPECT_FALSE(model().canVerifyEmail()) << code;
    finish(model().verifyEmail());
  }
  EXPECT_TRUE(callsOf("email-verify").empty());
  EXPECT_FALSE(model().error());

  // Ten minutes after start equals the challenge's expiresAt, which the model already treats as
  // expired.
  now = start + 10min;
  model().setEmailCode("123456");
  finish(model().verifyEmail());
  EXPECT_EQ(model().error(), "This verification code has expired. Request a new code.");
  EXPECT_TRUE(callsOf("email-verify").empty());
}

// The first pair-confirm answer fails and the second succeeds; the poll answers are there for the
// refreshes that follow.
TEST_F(AppModelTest, AFailedConfirmationIsRetriedWithoutANewCode) {
  refreshWith(status(false));
  script({{"pair-start", pairStart},
          {"email-start", emailStart},
          {"email-verify", answer({{"token", "session-1"}})},
          {"pair-confirm", json::array({failure, answer(json::object())})},
          {"pair-poll", json::array({answer({{"status", "pending"}}), answer({{"status", "paired"}})})}});
  finish(model().sendEmailCode());
  model().setEmailCode("123456");
  finish(model().verifyEmail());
  EXPECT_EQ(model().error(), HelperError(HelperError::Kind::failed).description());
  // The session token survives the failed confirmation, so the retry needs no new code.
  EXPECT_EQ(model().emailSession(), "session-1");

  // From here status reads report the Mac paired.
  script({{"app-status", answer(status(true))}, {"pair-confirm", answer(json::object())}});
  finish(model().verifyEmail());
  // Still one email-verify: the retry only repeats pair-confirm with the kept session.
  EXPECT_EQ(callsOf("email-verify").size(), 1u);
  auto confirms = callsOf("pair-confirm");
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(json::parse(confirms[1]["input"].get<std::string>()),
            json({{"token", "session-1"}, {"id", "p1"}, {"code", "ABCD-1234"}}));
  EXPECT_EQ(json::parse(callsOf("email-verify")[0]["input"].get<std::string>()),
            json({{"challengeId", "c1"}, {"code", "123456"}}));
  // The refresh after the confirmation sees the Mac paired and starts the service.
  EXPECT_TRUE(model().snapshot()->paired);
  // The session is dropped once the pairing is confirmed.
  EXPECT_FALSE(model().emailSession());
  EXPECT_FALSE(model().error());
}

TEST_F(AppModelTest, AnOpenPairingIsPolledUntilApproved) {
  // Poll answers in turn: pending, a status that is a number, then paired.
  refreshWith(status(false));
  script({{"pair-start", pairStart},
          {"pair-poll",
           json::array({answer({{"status", "pending"}}), answer({{"status", 1}}), answer({{"status", "paired"}})})}});
  finish(model().createPairing());

  finish(model().refresh());  // pending: nothing changes
  EXPECT_TRUE(model().pairing());
  EXPECT_FALSE(model().statusError());
  // The poll token goes on standard input as one line, not in the arguments.
  EXPECT_EQ(callsOf("pair-poll")[0]["input"], "poll-secret\n");

  // A non-string status is an invalid response; the pairing itself is not dropped and the state
  // becomes unavailable.
  finish(model().refresh());  // a value that is no string
  EXPECT_EQ(model().statusError(), HelperError(HelperError::Kind::invalidResponse).description());
  EXPECT_EQ(model().state(), ConnectionState::unavailable);

  // The first status read, before the poll, is unpaired; the second, after the poll reports
  // paired, sees the Mac paired, so a successful poll triggers another status read.
  script({{"app-status", json::array({answer(status(false)), answer(status(true))})},
          {"pair-poll", answer({{"status", "paired"}})}});
  finish(model().refresh());
  EXPECT_FALSE(model().pairing());
  EXPECT_FALSE(model().statusError());
  EXPECT_TRUE(model().snapshot()->paired);
  // Becoming paired registers the background service once.
  EXPECT_EQ(service.calls, std::vector<std::string>{"register"});
  EXPECT_EQ(model().serviceStatus(), LoginItemStatus::enabled);
  EXPECT_EQ(model().state(), ConnectionState::connecting);
}

// A pairing whose expiresAt cannot be parsed is kept but never polled; the email flow replaces it
// with a new pairing, p1.
TEST_F(AppModelTest, APairingWithAnUnreadableExpiryIsNeverPolled) {
  refreshWith(status(false));
  json broken = pairStart;
  broken["stdout"] = json({{"id", "p0"}, {"code", "X"}, {"pollToken", "t"}, {"expiresAt", "soon"}}).dump();
  script({{"pair-start", json::array({broken, pairStart})}, {"email-start", emailStart}});
  finish(model().createPairing());
  ASSERT_TRUE(model().pairing());
  finish(model().refresh());
  EXPECT_TRUE(callsOf("pair-poll").empty());
  finish(model().sendEmailCode());
  EXPECT_EQ(callsOf("pair-start").size(), 2u);
  EXPECT_EQ(model().pairing()->id, "p1");
}

TEST_F(AppModelTest, SignOutCleanUpRestartsTheServiceWhenRetiringFails) {
  // Sign-out pending with rePairReady makes a refresh try to retire the pairing with
  // prepare-repair.
  json pending = status(true, {{"state", "stopped"}, {"updatedAt", "2026-01-01T12:00:00Z"}, {"rePairReady", true}});
  pending["signOutPending"] = true;
  service.current = LoginItemStatus::enabled;
  script({{"prepare-repair", failure}});
  refreshWith(pending);
  // Each try stops the service and, on failure, starts it again.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_EQ(model().statusError(), HelperError(HelperError::Kind::failed).description());
  EXPECT_EQ(model().state(), ConnectionState::signingOut);
  // The failed try does not leave the model in its checking state.
  EXPECT_FALSE(model().checking());

  // The restarted executor reports again, and the retry may come.
  json reported = pending;
  // A newer health report plus six seconds of time lets the next try run.
  reported["health"]["updatedAt"] = "2026-01-01T12:00:06Z";
  now += 6s;
  script({{"prepare-repair", answer(json::object())},
          {"app-status", json::array({answer(reported), answer(status(false))})}});
  service.calls.clear();
  finish(model().refresh());
  // On success the service is only stopped, not started again.
  EXPECT_EQ(service.calls, std::vector<std::string>{"unregister"});
  EXPECT_FALSE(model().statusError());
  EXPECT_EQ(model().state(), ConnectionState::signIn);
}

// Each try at retiring a signed-out pairing restarts the service. A refusal
// shows the tool's reason, and the next try waits for the executor to report
// again and for a back-off that grows while the refusals go on, however
// often the app refreshes.
TEST_F(AppModelTest, ARefusedRetirementShowsWhyAndIsNotRetriedInALoop) {
  service.current = LoginItemStatus::enabled;
  // Builds a status with a revoked pairing, ready for re-pairing and sign-out pending, whose
  // health report carries the given time.
  auto ready = [](const std::string& updatedAt) {
    json document = status(true, {{"state", "revoked"}, {"updatedAt", updatedAt}, {"rePairReady", true}});
    document["signOutPending"] = true;
    return document;
  };
  // A reason the app knows: the refusal shows its localized text, not the tool's raw message.
  const std::string reason = "Local credential folders still need cleanup";
  script({{"prepare-repair", {{"stderr", "Corvane: " + reason + "\n"}, {"exit", 2}}}});
  // Returns true only when a try happened, seen as the stop-then-start pair of service calls.
  auto attempt = [&](const std::string& updatedAt, std::chrono::seconds at) {
    now = start + at;
    service.calls.clear();
    refreshWith(ready(updatedAt));
    return service.calls == std::vector<std::string>{"unregister", "register"};
  };

  EXPECT_TRUE(attempt("2026-01-01T12:00:00Z", 0s));
  EXPECT_EQ(model().statusError(), L10n::text(reason));
  EXPECT_EQ(model().state(), ConnectionState::signingOut);

  // Thirty seconds have passed, but the health time is unchanged, so no try runs and the last
  // reason stays.
  EXPECT_FALSE(attempt("2026-01-01T12:00:00Z", 30s)) << "the executor has not reported since";
  EXPECT_EQ(model().statusError(), L10n::text(reason));
  // A new report and enough waiting: 31 s after the first refusal.
  EXPECT_TRUE(attempt("2026-01-01T12:00:31Z", 31s));
  // Four seconds after the second refusal; the wait is now 10 s.
  EXPECT_FALSE(attempt("2026-01-01T12:00:35Z", 35s)) << "within the doubled back-off of 10 s";
  // Eleven seconds later the 10 s wait has passed; this third refusal makes the wait 20 s.
  EXPECT_TRUE(attempt("2026-01-01T12:00:42Z", 42s));
  EXPECT_FALSE(attempt("2026-01-01T12:00:55Z", 55s)) << "within 20 s";
  // Tries ran at 0, 31 and 42 seconds only.
  EXPECT_EQ(callsOf("prepare-repair").size(), 3u);

  // A reason the app does not know is not shown as the tool put it.
  script({{"prepare-repair", {{"stderr", "Corvane: something else\n"}, {"exit", 2}}}});
  // 28 s after the third refusal, past the 20 s wait.
  EXPECT_TRUE(attempt("2026-01-01T12:01:10Z", 70s));
  EXPECT_EQ(model().statusError(), HelperError(HelperError::Kind::failed).description());

  // A successful retirement: afterwards the status reads unpaired.
  script({{"prepare-repair", answer(json::object())},
          {"app-status", json::array({answer(ready("2026-01-01T12:03:00Z")), answer(status(false))})}});
  now = start + 180s;
  service.calls.clear();
  finish(model().refresh());
  EXPECT_EQ(service.calls, std::vector<std::string>{"unregister"});
  EXPECT_FALSE(model().statusError());
  // Back to sign-in with no error, and the service left stopped.
  EXPECT_EQ(model().state(), ConnectionState::signIn);
}

// Signing out restarts the service so the executor performs the cleanup.
TEST_F(AppModelTest, SignOutRestartsTheServiceSoTheExecutorCarriesItOut) {
  service.current = LoginItemStatus::enabled;
  json online = status(
      true, {{"state", "online"}, {"updatedAt", "2026-01-01T12:00:00Z"}, {"lastHeartbeatAt", "2026-01-01T11:59:59Z"}});
  refreshWith(online);
  EXPECT_EQ(model().state(), ConnectionState::online);
  EXPECT_EQ(model().quitDetail(), "Quitting this interface leaves the background service running.");
  json signingOut = online;
  signingOut["signOutPending"] = true;
  script({{"sign-out", answer(json::object())}, {"app-status", answer(signingOut)}});
  finish(model().signOut());
  // One status read from refreshWith, then the sign-out, then two more status reads.
  EXPECT_EQ(tool.commands(), (std::vector<std::string>{"app-status", "sign-out", "app-status", "app-status"}));
  EXPECT_EQ(service.calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_EQ(model().state(), ConnectionState::signingOut);
  EXPECT_EQ(model().quitDetail(), "Background cleanup can continue. Reopen Corvane to confirm completion.");
  EXPECT_FALSE(model().busy());
}

// A login is matched by id against the listed requests; one no longer listed gets a message and
// nothing is copied.
TEST_F(AppModelTest, AuthorizeCopiesTheCodeOfAListedRequestOnly) {
  service.current = LoginItemStatus::enabled;
  json document = status(true);
  document["logins"] = {{{"id", "l1"},
                         {"verificationUrl", "https://auth.openai.com/codex/device"},
                         {"userCode", "AB-12"},
                         {"expiresAt", "2026-01-01T12:15:00Z"}}};
  refreshWith(document);
  Login listed = model().pendingLogins().at(0);
  Login vanished = listed;
  vanished.id = "l2";
  EXPECT_EQ(model().authorize(vanished), "This request is no longer available. Check its status on your iPhone.");
  EXPECT_TRUE(desktop.copied.empty());

  struct Case {
    bool copy, open;
    const char* message;
  } cases[] = {
      {true, true, "Code copied and official page opened. Authorization is not yet confirmed."},
      {false, true, "Official page opened, but copying failed. Enter the code shown here."},
      {true, false, "Could not open the official page. Try again or check your default browser."},
  };
  // Copy and open results are set per case; a failed copy still opens the page, and a failed open
  // gives its own message.
  for (const auto& c : cases) {
    desktop.copyWorks = c.copy;
    desktop.openWorks = c.open;
    EXPECT_EQ(model().authorize(listed), c.message);
  }
  // The copied code and opened page come from the listed request.
  EXPECT_EQ(desktop.copied.back(), "AB-12");
  EXPECT_EQ(desktop.opened.back(), "https://auth.openai.com/codex/device");
}

TEST_F(AppModelTest, ExportedDiagnosticsCarryTheAppAndSystemVersions) {
  refreshWith(status(true));
  script({{"diagnostics", answer({{"appVersion", "forged"}, {"macOS", "forged"}, {"events", 3}})}});
  // desktop.destination is unset, so the save choice counts as cancelled and the tool is not run.
  finish(model().exportDiagnostics());  // cancelled: nothing runs
  EXPECT_TRUE(callsOf("diagnostics").empty());

  desktop.destination = home / "Corvane-diagnostics.json";
  EXPECT_EQ(finish(model().exportDiagnostics()), "Diagnostics exported. You can send this file to support.");
  EXPECT_EQ(desktop.proposedNames.back(), "Corvane-diagnostics.json");
  std::string text = readFile(*desktop.destination);
  json written = json::parse(text);
  // appVersion and macOS from the tool are replaced by the bundle's values, appBuild is added, and
  // other fields pass through.
  EXPECT_EQ(written, json({{"appVersion", "1.2.3"}, {"appBuild", "45"}, {"macOS", "6.1.0"}, {"events", 3}}));

  // An answer that is not an object cannot be written.
  script({{"diagnostics", answer(json::array())}});
  EXPECT_EQ(finish(model().exportDiagnostics()), "Could not export diagnostics. Check the destination and try again.");
}

TEST_F(AppModelTest, ProblemReportsAndDiagnosticSettingsUpdateTheStatus) {
  refreshWith(status(true));
  // The second diagnostics-setting answer lacks the expected fields.
  script({{"support-report", answer({{"enabled", true}, {"pendingCount", 2}, {"reportId", "R-1"}})},
          {"diagnostics-setting", json::array({answer({{"enabled", false}, {"pendingCount", 0}}), answer({})})}});
  // A successful report returns no message and stores the report id in the snapshot.
  EXPECT_EQ(finish(model().reportProblem("it broke")), std::nullopt);
  EXPECT_EQ(model().snapshot()->supportDiagnostics->reportId, "R-1");
  // A 9000-character description is refused without running the tool, as the unchanged call count
  // shows.
  EXPECT_EQ(finish(model().reportProblem(std::string(9000, 'x'))),
            "Could not prepare the report. You can export diagnostics instead.");
  EXPECT_EQ(callsOf("support-report").size(), 1u);

  finish(model().setAutomaticDiagnostics(false));
  // The setting is sent as one JSON line on standard input.
  EXPECT_EQ(callsOf("diagnostics-setting")[0]["input"], "{\"enabled\":false}\n");
  EXPECT_FALSE(model().snapshot()->supportDiagnostics->enabled);
  finish(model().setAutomaticDiagnostics(true));
  // The unreadable answer gives the settings error.
  EXPECT_EQ(model().error(), "Could not update diagnostic settings. Try again.");
}

TEST_F(AppModelTest, StartAndStopTheBackgroundService) {
  refreshWith(status(true));
  EXPECT_EQ(model().statusDetail(), "Once started, the executor runs automatically when you log in to this computer.");
  service.failRegister = true;
  finish(model().start());
  EXPECT_EQ(model().error(),
            "The background service could not start. Check background permissions in the desktop's autostart settings "
            "and retry.");
  service.failRegister = false;
  finish(model().start());
  EXPECT_FALSE(model().error());
  // After a successful start the model shows the service as registered.
  EXPECT_TRUE(model().registered());
  EXPECT_EQ(model().quitDetail(), "Background activity is enabled; its connection is not confirmed.");
  service.failUnregister = true;
  finish(model().stop());
  EXPECT_EQ(model().error(), "The background service could not stop. Try again later.");
}

// Each case is expected to show the sentence of the first condition that holds: missing Codex
// comes before not being paired, a ready or revoked pairing before the service's permission state,
// and a storage error before the plain unconfirmed case.
TEST_F(AppModelTest, TheStatusSentenceFollowsTheFirstMatchingCondition) {
  json fresh = {
      {"state", "online"}, {"updatedAt", "2026-01-01T12:00:00Z"}, {"lastHeartbeatAt", "2026-01-01T11:59:59Z"}};
  json revoked = {{"state", "revoked"}, {"updatedAt", "2026-01-01T12:00:00Z"}};
  json ready = revoked;
  ready["rePairReady"] = true;
  json storage = fresh;
  storage["state"] = "storage_error";
  json noCodex = status(false);
  noCodex["codexAvailable"] = false;
  const auto enabled = LoginItemStatus::enabled;
  struct Case {
    json document;
    LoginItemStatus service;
    const char* detail;
    const char* quit;
  } cases[] = {
      {noCodex, enabled,
       "The bundled Codex is incomplete. Reinstall the app. No separate Python, Node, or Codex installation is needed.",
       "Background activity is enabled; its connection is not confirmed."},
      {status(false), LoginItemStatus::notRegistered,
       "Sign in with your iPhone or an email code. This computer will be linked to your Corvane account.",
       "The background service is not enabled."},
      {status(true, ready), LoginItemStatus::notRegistered,
       "Old connection cleanup is confirmed. You can pair again, then reconnect Codex accounts from your iPhone.",
       "Cleanup is paused while the background service is stopped. Reopen Corvane to continue."},
      {status(true, revoked), LoginItemStatus::requiresApproval,
       "The old device is disabled. Keep the background service running and online while it cleans up credentials "
       "and reports results.",
       "Background activity still needs your permission."},
      {status(true, fresh), LoginItemStatus::requiresApproval,
       "Allow Corvane to run in the background in the desktop's autostart settings.",
       "Background activity still needs your permission."},
      {status(true, fresh), enabled,
       "This computer is available for background tasks. ChatGPT authorization is managed separately.",
       "Quitting this interface leaves the background service running."},
      {status(true, storage), enabled, "The executor cannot save task state. Check disk space and folder permissions.",
       "Background activity is enabled; its connection is not confirmed."},
      {status(true), enabled,
       "Background activity is enabled, but a recent connection has not been confirmed. Check your network and "
       "unlock the login keyring, then check status again.",
       "Background activity is enabled; its connection is not confirmed."},
  };
  // Each case sets the service state and then reads its status document.
  for (const auto& c : cases) {
    service.current = c.service;
    refreshWith(c.document);
    EXPECT_EQ(model().statusDetail(), c.detail) << c.document;
    EXPECT_EQ(model().quitDetail(), c.quit) << c.document;
  }
  // A failed read keeps the last status but says it is not confirmed.
  script({{"app-status", failure}});
  finish(model().refresh());
  EXPECT_EQ(model().statusDetail(),
            "The latest status could not be confirmed. Last known information is shown; check again before making "
            "changes.");
  // The previous snapshot is kept despite the failed read.
  EXPECT_TRUE(model().snapshot());
}

TEST_F(AppModelTest, RetiringARevokedPairingStopsTheServiceUntilTheNextPairing) {
  json revoked = status(true, {{"state", "revoked"}, {"updatedAt", "2026-01-01T12:00:00Z"}, {"rePairReady", true}});
  service.current = LoginItemStatus::enabled;
  // refreshWith does not try prepare-repair here because no sign-out is pending; the failure
  // answers the explicit prepareRepair below.
  script({{"prepare-repair", failure}});
  refreshWith(revoked);
  ASSERT_TRUE(model().canPrepareRepair());
  finish(model().prepareRepair());
  EXPECT_EQ(model().error(),
            "Cannot pair again yet. Stay online and let the background service finish credential cleanup and "
            "reporting, then retry.");
  // As in the sign-out tries, a failed retirement stops the service and then starts it again.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"unregister", "register"}));

  // Now retirement succeeds and the status afterwards reads unpaired.
  script({{"app-status", answer(status(false))}, {"prepare-repair", answer(json::object())}});
  service.calls.clear();
  finish(model().prepareRepair());
  EXPECT_FALSE(model().error());
  EXPECT_EQ(service.calls, std::vector<std::string>{"unregister"});
  // The service stays stopped until the next pairing.
  EXPECT_EQ(model().state(), ConnectionState::signIn);
  EXPECT_FALSE(model().registered());
}

TEST_F(AppModelTest, TheRefreshTimerReadsTheStatus) {
  script({{"app-status", answer(status(true))}});
  // The timer reads the status without an explicit refresh.
  model().startRefreshing();
  QEventLoop loop;
  // Ends the loop on the first change that has a snapshot and is not still checking.
  QObject::connect(&model(), &AppModel::changed, &loop, [&] {
    if (model().snapshot() && !model().checking()) loop.quit();
  });
  // An upper bound, so a read that never comes ends the loop and the assertion fails instead of
  // the test hanging.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_TRUE(model().snapshot());
  // Paired with no health report and no service registered, the state is stopped.
  EXPECT_EQ(model().state(), ConnectionState::stopped);
}

}  // namespace
}  // namespace corvane::test
