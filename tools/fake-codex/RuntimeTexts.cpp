/*
 * Produces the fixed texts and JSON payloads that the fake returns where the real runtime would:
 * the per-model warning, the device verification address, the initialize result, the startup
 * configuration warning, the remote-control status, the unknown-method check and its error text,
 * HTTP status lines, and a canned rate-limits result. The method and model tables are compile-time
 * arrays searched linearly by exact string comparison. The method table's order is also the order
 * of the error message, so reordering it changes output. The only process inputs read are the host
 * name, the executable path, one environment variable and fresh random UUIDs.
 */
#include "RuntimeTexts.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "LineWriter.h"

namespace corvane::fakecodex {

namespace {

// Every client request method of the real runtime, in the order its error message lists them.
constexpr std::array knownMethods = {"initialize",
                                     "server/diagnostics",
                                     "userVerification/status",
                                     "userVerification/enroll",
                                     "userVerification/delete",
                                     "userVerification/verify",
                                     "userVerification/cancel",
                                     "thread/start",
                                     "thread/resume",
                                     "thread/fork",
                                     "thread/sample",
                                     "thread/sample/cancel",
                                     "thread/archive",
                                     "thread/delete",
                                     "thread/unsubscribe",
                                     "thread/increment_elicitation",
                                     "thread/decrement_elicitation",
                                     "thread/name/set",
                                     "thread/prediction/request",
                                     "thread/goal/set",
                                     "thread/goal/get",
                                     "thread/goal/clear",
                                     "thread/queue/add",
                                     "thread/queue/list",
                                     "thread/queue/update",
                                     "thread/queue/delete",
                                     "thread/queue/reorder",
                                     "thread/queue/start",
                                     "thread/metadata/update",
                                     "thread/attachment/add",
                                     "thread/attachment/list",
                                     "thread/attachmentOwner/list",
                                     "thread/attachment/remove",
                                     "thread/section/move",
                                     "thread/settings/update",
                                     "thread/memoryMode/set",
                                     "thread/memory/read",
                                     "memory/status",
                                     "memory/reset",
                                     "rollout/compress",
                                     "thread/unarchive",
                                     "thread/compact/start",
                                     "thread/shellCommand",
                                     "thread/approveGuardianDeniedAction",
                                     "thread/backgroundTerminals/clean",
                                     "thread/backgroundTerminals/list",
                                     "thread/backgroundTerminals/terminate",
                                     "thread/revert",
                                     "thread/list",
                                     "project/list",
                                     "project/read",
                                     "project/create",
                                     "project/import",
                                     "project/update",
                                     "project/move",
                                     "project/delete",
                                     "threadSection/list",
                                     "threadSection/create",
                                     "threadSection/update",
                                     "threadSection/delete",
                                     "thread/search",
                                     "thread/search/stream",
                                     "thread/search/cancel",
                                     "thread/search/stream/cancel",
                                     "thread/searchOccurrences",
                                     "thread/loaded/list",
                                     "thread/read",
                                     "thread/readState/update",
                                     "thread/turns/list",
                                     "thread/items/list",
                                     "thread/items/read",
                                     "thread/guardianReview",
                                     "thread/inject_items",
                                     "thread/prepareApprovedPlan",
                                     "skills/list",
                                     "skills/extraRoots/set",
                                     "hooks/list",
                                     "marketplace/add",
                                     "marketplace/remove",
                                     "marketplace/upgrade",
                                     "plugin/list",
                                     "plugin/search",
                                     "plugin/installed",
                                     "plugin/reconcile",
                                     "plugin/read",
                                     "plugin/skill/read",
                                     "plugin/share/save",
                                     "plugin/share/updateTargets",
                                     "plugin/share/list",
                                     "plugin/share/checkout",
                                     "plugin/share/delete",
                                     "app/read",
                                     "app/list",
                                     "app/installed",
                                     "fs/readFile",
                                     "fs/writeFile",
                                     "fs/createDirectory",
                                     "fs/getMetadata",
                                     "fs/readDirectory",
                                     "fs/remove",
                                     "fs/copy",
                                     "fs/watch",
                                     "fs/unwatch",
                                     "skills/config/write",
                                     "plugin/install",
                                     "plugin/uninstall",
                                     "turn/start",
                                     "turn/settings/update",
                                     "turn/steer",
                                     "turn/interrupt",
                                     "thread/realtime/start",
                                     "thread/realtime/appendAudio",
                                     "thread/realtime/appendText",
                                     "thread/realtime/appendSpeech",
                                     "thread/realtime/stop",
                                     "thread/timeline/list",
                                     "thread/realtime/list",
                                     "thread/realtime/listVoices",
                                     "review/start",
                                     "model/list",
                                     "account/gatewayOAuth/read",
                                     "account/gatewayOAuth/login",
                                     "account/gatewayOAuth/cancel",
                                     "modelProvider/list",
                                     "modelProvider/config/write",
                                     "modelProvider/default/set",
                                     "modelProvider/capabilities/read",
                                     "experimentalFeature/list",
                                     "permissionProfile/list",
                                     "experimentalFeature/enablement/set",
                                     "remoteControl/enable",
                                     "remoteControl/disable",
                                     "remoteControl/status/read",
                                     "remoteControl/pairing/start",
                                     "remoteControl/pairing/status",
                                     "remoteControl/client/list",
                                     "remoteControl/client/revoke",
                                     "collaborationMode/list",
                                     "mock/experimentalMethod",
                                     "environment/add",
                                     "environment/info",
                                     "environment/status",
                                     "mcpServer/oauth/login",
                                     "config/mcpServer/reload",
                                     "mcpServerStatus/list",
                                     "mcpServer/resource/read",
                                     "mcpServer/event/stream/start",
                                     "mcpServer/event/stream/stop",
                                     "mcpServer/tool/call",
                                     "windowsSandbox/setupStart",
                                     "windowsSandbox/readiness",
                                     "account/login/start",
                                     "account/bedrock/discover",
                                     "account/bedrock/setup",
                                     "account/gcp/setup",
                                     "account/bedrock/checkGovCloudRequirements",
                                     "account/login/cancel",
                                     "accountSession/list",
                                     "accountSession/switch",
                                     "account/logout",
                                     "account/securitySetup/read",
                                     "account/rateLimits/read",
                                     "account/rateLimitResetCredit/consume",
                                     "account/usage/read",
                                     "account/workspaceMessages/read",
                                     "account/sendAddCreditsNudgeEmail",
                                     "feedback/upload",
                                     "feedback/save",
                                     "command/exec",
                                     "command/exec/write",
                                     "command/exec/terminate",
                                     "command/exec/resize",
                                     "process/spawn",
                                     "process/writeStdin",
                                     "process/kill",
                                     "process/resizePty",
                                     "config/read",
                                     "externalAgentConfig/detect",
                                     "externalAgentConfig/import",
                                     "externalAgentConfig/import/recordHistory",
                                     "externalAgentConfig/import/readHistories",
                                     "config/value/write",
                                     "config/batchWrite",
                                     "configRequirements/read",
                                     "account/read",
                                     "getConversationSummary",
                                     "gitDiffToRemote",
                                     "getAuthStatus",
                                     "fuzzyFileSearch",
                                     "fuzzyFileSearch/sessionStart",
                                     "fuzzyFileSearch/sessionUpdate",
                                     "fuzzyFileSearch/sessionStop"};

// The models the runtime's bundled catalogue knows: those that work only in code mode, and the others.
constexpr std::array codeModeModels = {"gpt-6.2-sol",
                                       "gpt-6.2-astra",
                                       "gpt-6-astra",
                                       "gpt-6.1-sol",
                                       "gpt-6.1-terra",
                                       "gpt-6-sol",
                                       "gpt-6-luna",
                                       "gpt-5.6-sol",
                                       "gpt-5.6-terra",
                                       "gpt-5.6-luna",
                                       "gpt-daybreak-blue-latest",
                                       "gpt-daybreak-red-latest",
                                       "codex-auto-review"};
// A model named here gets no warning; a name found in neither list gets the fallback-metadata
// warning.
constexpr std::array otherKnownModels = {"gpt-5.5"};

}  // namespace

// The code-mode list is checked first, so a name in both lists gets the code-mode warning. An
// empty name matches neither list and yields the fallback text with empty backticks.
std::optional<std::string> modelWarning(const std::string& model) {
  for (std::string_view known : codeModeModels)
    if (known == model) {
      // The error_code overload keeps a failed lookup from throwing; the empty path it then
      // returns makes the message name codex-code-mode-host with no directory.
      std::error_code error;
      // /proc/self/exe resolves the running executable on Linux, so the message points at a host
      // file beside the fake's own binary.
      auto directory = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
      return "Code Mode is unavailable because failed to spawn code-mode host " +
             (directory / "codex-code-mode-host").string() +
             ": host executable was not found. Code mode will fail closed; enable `features.code_mode_host` and "
             "install `codex-code-mode-host`.";
    }
  for (std::string_view known : otherKnownModels)
    if (known == model) return std::nullopt;
  // For example, model "m" gives "Model metadata for `m` not found. Defaulting to fallback
  // metadata; ...".
  return "Model metadata for `" + model +
         "` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.";
}

std::string verificationUrl() {
  // An unset or empty variable falls back to the built-in verificationURL constant.
  const char* issuer = std::getenv("CODEX_APP_SERVER_LOGIN_ISSUER");
  if (!issuer || !*issuer) return verificationURL;
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/codex/device";
}

Json initializeResult(const std::string& clientName, const std::string& clientVersion, const std::string& codexHome) {
  // For example, client "cli" with version "1.2" gives "cli/" + runtimeVersion + " (Debian 12.0.0;
  // x86_64) unknown (cli; 1.2)". The OS and architecture text is fixed and is not read from the
  // machine.
  std::string agent = clientName + "/" + runtimeVersion + " (Debian 12.0.0; x86_64) unknown (" + clientName + "; " +
                      clientVersion + ")";
  // codexHome is returned as given; the platform members are constants.
  return Json{{"userAgent", agent}, {"codexHome", codexHome}, {"platformFamily", "unix"}, {"platformOs", "linux"}};
}

// The summary is constant, and PATH is not inspected to produce it; details is always null.
Json configWarningParams() {
  return Json{{"summary",
               "Codex could not find bubblewrap on PATH. Install bubblewrap with your OS package manager. See the "
               "sandbox prerequisites: https://developers.openai.com/codex/concepts/sandboxing#prerequisites. Codex "
               "will use the bundled bubblewrap in the meantime."},
              {"details", nullptr}};
}

Json remoteControlParams() {
  // The buffer is zero-filled and one byte is held back, so the name stays terminated even if
  // gethostname truncates without writing one.
  char host[256] = {};
  // On failure the name is emptied, which selects "localhost" below.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  // installationId is a new random UUID on each call, so two calls return different objects.
  return Json{{"status", "disabled"},
              {"serverName", host[0] ? host : "localhost"},
              {"installationId", randomUuid()},
              {"environmentId", nullptr}};
}

// A linear, case-sensitive exact match over knownMethods; a prefix or different capitalisation is
// unknown.
bool isKnownMethod(const std::string& method) {
  for (std::string_view known : knownMethods)
    if (known == method) return true;
  return false;
}

// For example, method "foo" gives "Invalid request: unknown variant `foo`, expected one of
// `initialize`, `server/diagnostics`, ..." with every known method in table order. The method is
// inserted verbatim without escaping.
std::string unknownMethodMessage(const std::string& method) {
  std::string message = "Invalid request: unknown variant `" + method + "`, expected one of ";
  bool first = true;
  for (std::string_view known : knownMethods) {
    // The first flag leaves out the separator before the first entry, so the list has neither a
    // leading nor a trailing comma.
    if (!first) message += ", ";
    first = false;
    message += "`" + std::string(known) + "`";
  }
  return message;
}

std::string httpStatusText(int status) {
  const char* reason = "<unknown status code>";
  // Only the listed codes get a reason phrase; any other value, including zero or a negative
  // number, keeps the placeholder, so 418 gives "418 <unknown status code>".
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // The number is always printed as given, followed by a single space and the reason.
  return std::to_string(status) + " " + reason;
}

// Every figure is fixed; only planType varies, and it is written into both limit entries.
Json defaultRateLimitsResult(const std::string& planType) {
  // This limit has primary and secondary windows and a credits object; it is used both as
  // rateLimits and under its own id below.
  Json codex{{"limitId", "codex"},
             {"limitName", nullptr},
             {"normalModelSlug", nullptr},
             {"primary", {{"usedPercent", 42}, {"windowDurationMins", 300}, {"resetsAt", 1796861446}}},
             {"secondary", {{"usedPercent", 7}, {"windowDurationMins", 10080}, {"resetsAt", 1796944246}}},
             {"credits", {{"hasCredits", false}, {"unlimited", false}, {"balance", "0"}}},
             {"individualLimit", nullptr},
             {"spendControlReached", nullptr},
             {"planType", planType},
             {"rateLimitReachedType", nullptr}};
  // The second limit has only a primary window, and its secondary window and credits are null.
  Json spark{{"limitId", "codex_bengalfox"},
             {"limitName", "GPT-5.3-Codex-Spark"},
             {"normalModelSlug", nullptr},
             {"primary", {{"usedPercent", 3}, {"windowDurationMins", 300}, {"resetsAt", 1796857946}}},
             {"secondary", nullptr},
             {"credits", nullptr},
             {"individualLimit", nullptr},
             {"spendControlReached", nullptr},
             {"planType", planType},
             {"rateLimitReachedType", nullptr}};
  // The first credit fills every member; the second shows the nullable form with null expiry,
  // title and description. availableCount below is 2 to match this array.
  Json credits = Json::array({Json{{"id", "cred-1"},
                                   {"resetType", "codexRateLimits"},
                                   {"status", "available"},
                                   {"grantedAt", 1796083200},
                                   {"expiresAt", 1798675200},
                                   {"title", "T"},
                                   {"description", "D"}},
                              Json{{"id", "cred-2"},
                                   {"resetType", "codexRateLimits"},
                                   {"status", "available"},
                                   {"grantedAt", 1796169600},
                                   {"expiresAt", nullptr},
                                   {"title", nullptr},
                                   {"description", nullptr}}});
  // rateLimitsByLimitId lists the second limit before "codex"; ordered_json keeps that insertion
  // order in the output. The codex object is copied into both places, so the two copies are
  // independent values.
  return Json{{"ordinaryUsageAllowed", nullptr},
              {"rateLimits", codex},
              {"rateLimitsByLimitId", {{"codex_bengalfox", spark}, {"codex", codex}}},
              {"rateLimitResetCredits", {{"availableCount", 2}, {"credits", credits}}},
              {"accountId", nullptr},
              {"rateLimitUpsell", nullptr}};
}

}  // namespace corvane::fakecodex
