/*
 * Turns a failure code from an account request into the localized sentence shown to the user. A
 * code CodexFailureCode can parse takes that type's message; otherwise the code is looked up in a
 * fixed table, and any code in neither gets a generic retry message. Several codes share one text
 * constant, so related failures read the same.
 */
#include "localization/AccountConnectionError.h"

#include <array>

#include "localization/CodexFailureCode.h"
#include "localization/L10n.h"

namespace corvane {

namespace {
// One table entry: the failure code as it arrives and the untranslated text key looked up when the
// message is built.
struct Row {
  std::string_view code;
  std::string_view text;
};

// Shared by request_failed and login_failed; keeping one constant keeps both codes on one
// translation.
constexpr std::string_view connectionFailed = L10n::key(
    "ChatGPT connection failed on your computer. Restart authorization on this computer; if it fails again, update "
    "Corvane on your computer and export sanitized diagnostics.");
constexpr std::string_view quotaUnreadable = L10n::key(
    "Authorization completed, but quota could not be read. Check this computer's network and retry the quota read.");
constexpr std::string_view runtimeStopped =
    L10n::key("The Codex process stopped before completing the request. Reopen Corvane on your computer and retry.");
constexpr std::string_view bundledCodexFailed =
    L10n::key("The bundled Codex could not handle this request. Update Corvane on your computer and retry.");

// Searched in order with exact comparison, so case or spacing differences fall through to the
// generic message.
constexpr std::array<Row, 12> rows = {{
    {"request_failed", connectionFailed},
    {"login_failed", connectionFailed},
    {"quota_unavailable", quotaUnreadable},
    {"invalid_quota", quotaUnreadable},
    {"not_authenticated",
     L10n::key("ChatGPT authorization is invalid or expired. Start authorization on this computer again.")},
    {"runtime_timeout", L10n::key("The Codex request timed out. Check this computer's network and retry.")},
    {"runtime_closed", runtimeStopped},
    {"runtime_unavailable", runtimeStopped},
    {"protocol_error", bundledCodexFailed},
    {"invalid_response", bundledCodexFailed},
    {"coordinator_unavailable",
     L10n::key("Cannot connect to the service. Check your network and service status, then try again.")},
    {"account_home_unavailable",
     L10n::key("This ChatGPT account's files on your computer cannot be used safely. Export sanitized diagnostics from "
               "Manage This Computer and contact support.")},
}};
}  // namespace

// For "invalid_quota", when CodexFailureCode::parse yields nothing, the loop reaches the fourth
// row and returns quotaUnreadable's translated text; an empty code matches no row and gets the
// generic text.
std::string AccountConnectionError::message(std::string_view code) {
  if (auto failure = CodexFailureCode::parse(code)) return failure->message();
  for (const auto& row : rows)
    if (row.code == code) return L10n::text(row.text);
  return L10n::text(
      "This computer could not complete this account request. Retry and check diagnostics on this computer.");
}

}  // namespace corvane
