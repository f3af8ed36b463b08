/*
 * Turns the app-status snapshot, with the service state and token file that statusCommand gathers,
 * into localised lines for a terminal. statusCommand collects every fact into a StatusSummary, and
 * text() reads only those fields: the time comes from now and the service from the stored state,
 * never from the clock or the manager. Each helper checks the type of every snapshot member it
 * uses again, and writes "none" or skips a line when a member is missing or of the wrong type.
 * Strings that come from the directory pass through terminalText with a length cap before they are
 * shown.
 */
#include "executor/cli/StatusSummary.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "executor/cli/StatusCommands.h"
#include "executor/state/AgentHealth.h"
#include "executor/state/TokenVault.h"
#include "executor/support/CVError.h"
#include "executor/support/Paths.h"
#include "executor/support/TerminalText.h"
#include "localization/AccountConnectionError.h"
#include "localization/L10n.h"

namespace corvane {

namespace {

// An e-mail address is at most 254 characters; the rest are values checked
// by app-status, bounded again here in case that check ever widens.
constexpr size_t emailLimit = 254;
// addressLimit bounds a sign-in page, codeLimit a user code, and pathLimit the paths and the
// service unit's name.
constexpr size_t addressLimit = 300;
constexpr size_t codeLimit = 100;
constexpr size_t pathLimit = 4096;

// The tray app shows the executor online only with a heartbeat this fresh.
constexpr std::chrono::seconds heartbeatFreshness{90};

// This version also checks is_object, because the entries of the logins array may be any JSON
// value.
const std::string* stringMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// Only a boolean true counts: a string "true" or the number 1 reads as false.
bool trueMember(const Json& object, const char* key) {
  auto member = object.find(key);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

// "2026-12-11 20:00:05 CST": the local time zone, as the user's TZ sets it.
std::string localTime(WallTime time) {
  // The time is floored to whole seconds first. When localtime_r fails, or strftime returns 0
  // because the text does not fit 64 bytes, formatTime's form is used instead.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  char text[64];
  if (!localtime_r(&seconds, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0)
    return formatTime(time);
  // The zone's name comes from the environment.
  return terminalText(text, sizeof text);
}

// How long, rounded down to the largest unit that fits: seconds, minutes,
// hours up to two days, then days.
std::string duration(std::chrono::seconds length) {
  using namespace std::chrono;
  // Each unit truncates: 90 s gives "1 min", 47 h 59 min gives "47 h", and 50 h gives "2 d".
  auto count = [](auto value) { return std::to_string(value.count()); };
  if (length < minutes(1)) return L10n::text("%1$@ s", count(length));
  if (length < hours(1)) return L10n::text("%1$@ min", count(duration_cast<minutes>(length)));
  if (length < hours(48)) return L10n::text("%1$@ h", count(duration_cast<hours>(length)));
  return L10n::text("%1$@ d", count(duration_cast<days>(length)));
}

// "2026-12-11 20:00:05 CST (12 s ago)", or "(in 9 min)" for a time to come.
std::string when(WallTime time, WallTime now) {
  // The smaller time is always subtracted from the larger, so apart is never negative; equal times
  // read "0 s ago".
  auto apart = std::chrono::duration_cast<std::chrono::seconds>(time > now ? time - now : now - time);
  std::string relative = time > now ? L10n::text("in %1$@", duration(apart)) : L10n::text("%1$@ ago", duration(apart));
  return L10n::text("%1$@ (%2$@)", localTime(time), relative);
}

// Only a string member is accepted; it is wrapped in a Json value because parseTime takes JSON,
// and a parse failure yields nothing.
std::optional<WallTime> timeMember(const Json& object, const char* key) {
  const std::string* text = stringMember(object, key);
  if (!text) return std::nullopt;
  try {
    Json value = *text;
    return parseTime(&value);
  } catch (const CVError&) {
    return std::nullopt;
  }
}

std::string pairingLine(const Json& snapshot) {
  std::string value;
  // A pending sign-out outranks pairing, and an empty e-mail falls back to a plain "paired".
  if (trueMember(snapshot, "signOutPending"))
    value = L10n::text("signing out");
  else if (!trueMember(snapshot, "paired"))
    value = L10n::text("not paired");
  else if (const std::string* email = stringMember(snapshot, "email"); email && !email->empty())
    value = L10n::text("paired as %1$@", terminalText(*email, emailLimit));
  else
    value = L10n::text("paired");
  return L10n::text("Pairing: %1$@", value);
}

std::string healthWords(const AgentHealth& health, WallTime now) {
  switch (health.state) {
    case AgentHealthState::online:
      // Online only with a heartbeat at most 90 s before now; a heartbeat stamped in the future
      // also passes, because the difference is negative.
      if (health.lastHeartbeatAt && now - *health.lastHeartbeatAt <= heartbeatFreshness) return L10n::text("online");
      return L10n::text("not confirmed online");
    case AgentHealthState::offline:
      if (health.lastErrorCode == AgentHealthError::startupFailed) return L10n::text("could not start");
      return L10n::text("offline, cannot reach the coordinator");
    case AgentHealthState::stopped:
      return L10n::text("stopped");
    case AgentHealthState::revoked:
      return L10n::text("this device was disabled");
    case AgentHealthState::storageError:
      return L10n::text("local storage error");
  }
  // Reached only for a value outside the listed states, giving empty words.
  return {};
}

void appendExecutor(std::vector<std::string>& lines, const Json& snapshot, WallTime now) {
  std::optional<AgentHealth::Published> published;
  if (auto health = snapshot.find("health"); health != snapshot.end()) published = AgentHealth::fromJSON(*health);
  // When fromJSON yields nothing for the snapshot's health, a single line says no record exists
  // yet.
  if (!published) {
    lines.push_back(L10n::text("Executor: %1$@", L10n::text("no health record yet")));
    return;
  }
  const AgentHealth& health = published->health;
  std::string words = healthWords(health, now);
  words = health.lastHeartbeatAt ? L10n::text("%1$@, last heartbeat %2$@", words, when(*health.lastHeartbeatAt, now))
                                 : L10n::text("%1$@, no heartbeat yet", words);
  lines.push_back(L10n::text("Executor: %1$@", words));
  // The disabled note is added only when the state line does not already say so.
  if (health.deviceRevoked && health.state != AgentHealthState::revoked)
    lines.push_back("  " + L10n::text("This device was disabled."));
  if (health.rePairReady) lines.push_back("  " + L10n::text("Cleanup is done: run prepare-repair, then pair again."));
  if (health.updateReady) lines.push_back("  " + L10n::text("Ready for the update: the executor is idle."));
}

std::string serviceWords(ServiceState state) {
  switch (state) {
    case ServiceState::notInstalled:
      return L10n::text("not installed");
    case ServiceState::running:
      return L10n::text("installed and running");
    case ServiceState::notRunning:
      return L10n::text("installed and enabled, not running right now");
    case ServiceState::disabled:
      return L10n::text("installed but not enabled");
    case ServiceState::noManager:
      return L10n::text("no user service manager (systemd --user) answers in this session");
    case ServiceState::noAnswer:
      return L10n::text("the user service manager did not answer in time");
  }
  // Reached only for a value outside the listed states, giving empty words.
  return {};
}

void appendLogins(std::vector<std::string>& lines, const Json& snapshot, WallTime now) {
  auto logins = snapshot.find("logins");
  if (logins == snapshot.end() || !logins->is_array() || logins->empty()) {
    lines.push_back(L10n::text("ChatGPT sign-ins waiting: %1$@", L10n::text("none")));
    return;
  }
  // The count is the array's size, so entries skipped below for a missing field still count: three
  // waiting may list fewer lines.
  lines.push_back(L10n::text("ChatGPT sign-ins waiting: %1$@", std::to_string(logins->size())));
  for (const Json& login : *logins) {
    const std::string* address = stringMember(login, "verificationUrl");
    const std::string* code = stringMember(login, "userCode");
    auto expiresAt = timeMember(login, "expiresAt");
    if (!address || !code || !expiresAt) continue;
    lines.push_back("  " + L10n::text("Open %1$@ and enter the code %2$@ before %3$@",
                                      terminalText(*address, addressLimit), terminalText(*code, codeLimit),
                                      when(*expiresAt, now)));
  }
}

void appendCodexError(std::vector<std::string>& lines, const Json& snapshot, WallTime now) {
  const Json* latest = nullptr;
  if (auto member = snapshot.find("latestCodexError"); member != snapshot.end() && member->is_object())
    latest = &*member;
  const std::string* code = latest ? stringMember(*latest, "code") : nullptr;
  const Json* recordedAt = nullptr;
  if (latest)
    if (auto member = latest->find("recordedAt"); member != latest->end() && member->is_number()) recordedAt = &*member;
  // A missing code, a non-numeric time, or NaN or infinity reports "none".
  if (!code || !recordedAt || !std::isfinite(recordedAt->get<double>())) {
    lines.push_back(L10n::text("Latest Codex error: %1$@", L10n::text("none")));
    return;
  }
  // The history keeps a week of entries, none in the future; the bounds only
  // keep a strange number from overflowing the conversion.
  double seconds = std::clamp(recordedAt->get<double>(), 0.0, 253402300799.0);
  // The fractional seconds are cut off by the conversion.
  WallTime time{std::chrono::seconds(static_cast<long long>(seconds))};
  lines.push_back(L10n::text("Latest Codex error: %1$@", when(time, now)));
  lines.push_back("  " + AccountConnectionError::message(*code));
}

}  // namespace

// Only "keyring" and "file" produce words; any other store returns nothing, so its line is left
// out.
std::optional<std::string> deviceTokenPlace(std::string_view store, const std::filesystem::path& tokenFile) {
  if (store == "keyring") return L10n::text("in the keyring");
  if (store != "file") return std::nullopt;
  if (tokenFile.empty()) return L10n::text("in a private file");
  return L10n::text("in a private file, %1$@", terminalText(tokenFile.string(), pathLimit));
}

std::string StatusSummary::text() const {
  std::vector<std::string> lines;
  lines.push_back(L10n::text("Data directory: %1$@", terminalText(directory.string(), pathLimit)));
  // For a linked directory the text has just two lines, and the snapshot is not consulted.
  if (directoryLinked) {
    lines.push_back(L10n::text("The data directory is a symbolic link, so nothing in it was read."));
  } else {
    lines.push_back(pairingLine(snapshot));
    appendExecutor(lines, snapshot, now);
    if (service) {
      std::string words = serviceWords(*service);
      // The unit's name is added only when a unit is installed and the name is not empty.
      if (*service != ServiceState::notInstalled && !serviceUnit.empty())
        words = L10n::text("%1$@ (%2$@)", words, terminalText(serviceUnit, pathLimit));
      lines.push_back(L10n::text("Background service: %1$@", words));
    }
    // A null or unknown tokenStore leaves the device token line out.
    if (const std::string* store = stringMember(snapshot, "tokenStore"))
      if (auto place = deviceTokenPlace(*store, tokenFile)) lines.push_back(L10n::text("Device token: %1$@", *place));
    lines.push_back(L10n::text("Codex runtime: %1$@",
                               trueMember(snapshot, "codexAvailable") ? L10n::text("found") : L10n::text("not found")));
    appendLogins(lines, snapshot, now);
    appendCodexError(lines, snapshot, now);
  }
  std::string text;
  // Every line, the last included, ends with a newline.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

CommandOutput statusCommand(const Options& options) {
  StatusSummary summary;
  summary.directory = options.dataDirectory;
  summary.now = currentWallTime();
  summary.directoryLinked = isSymbolicLink(options.dataDirectory);
  // appStatusCommand returns the Json form, so this std::get does not throw.
  summary.snapshot = std::get<Json>(appStatusCommand(options));
  if (!summary.directoryLinked) {
    // The service is named after the directory's real path, as install and
    // agent-status name it, found here without creating anything.
    std::error_code error;
    // When absolute or weakly_canonical fails, the service is looked up under the directory as
    // given, and tokenFile stays empty.
    std::filesystem::path real = std::filesystem::absolute(options.dataDirectory, error);
    if (!error) real = std::filesystem::weakly_canonical(real, error);
    LaunchAgent agent(error ? options.dataDirectory : real);
    summary.serviceUnit = agent.unitName();
    // Asks the user's service manager about the agent's unit; ServiceState also covers the cases
    // where no manager answers.
    summary.service = serviceState(agent, platform::ServiceManager());
    // The file a pairing of the real path keeps its token in; naming it
    // reads nothing and touches no keyring.
    if (!error) summary.tokenFile = TokenVault(real, TokenStoreKind::file, options.home).tokenFile();
  }
  std::string text = summary.text();
  text.pop_back();  // the output adds the last line break
  return text;
}

}  // namespace corvane
