/*
 * Maps each CodexFailureCategory to its raw string and its localized user message through a single
 * table indexed by the enum's value. rawValue and message index the table directly, and
 * codexFailureCategory goes back from text to category by comparing rawValue of each category in
 * allCodexFailureCategories.
 */
#include "localization/CodexFailureCategory.h"

#include "localization/L10n.h"

namespace corvane {

namespace {
struct Row {
  std::string_view raw;
  std::string_view message;
};

// Row order must follow the enum's values, since both lookups index by the cast value; a category
// whose value is 12 or more has no row.
constexpr std::array<Row, 12> rows = {{
    {"network",
     L10n::key("Cannot reach OpenAI from your computer. Check this computer's network and proxy, then retry.")},
    {"tls",
     L10n::key(
         "The secure connection to OpenAI failed. Check this computer's clock and network certificate settings.")},
    {"timeout", L10n::key("The Codex request timed out. Check this computer's network and retry.")},
    {"access_denied", L10n::key("OpenAI refused this request. Check access to OpenAI on your computer and retry.")},
    {"authentication",
     L10n::key("ChatGPT authorization is invalid or expired. Start authorization on this computer again.")},
    {"rate_limited", L10n::key("OpenAI is receiving too many requests. Wait a few minutes before retrying.")},
    {"service_unavailable", L10n::key("OpenAI is temporarily unavailable. Try again later.")},
    {"device_auth_disabled",
     L10n::key("Device-code sign-in is disabled. Enable it in ChatGPT security settings, then restart authorization.")},
    {"keychain", L10n::key("Codex could not access secure credentials. Unlock the login keyring and retry.")},
    {"protocol",
     L10n::key("The bundled Codex could not handle this request. Update Corvane on your computer and retry.")},
    {"runtime_closed",
     L10n::key("The Codex process stopped before completing the request. Reopen Corvane on your computer and retry.")},
    {"failed",
     L10n::key("Codex could not complete this step. Retry, then export sanitized diagnostics from Manage This Computer "
               "if it still fails.")},
}};
}  // namespace

std::string_view rawValue(CodexFailureCategory category) { return rows[static_cast<size_t>(category)].raw; }

// Exact, case-sensitive match; "Network" gives nothing while "network" gives the first row's
// category.
std::optional<CodexFailureCategory> codexFailureCategory(std::string_view raw) {
  for (auto category : allCodexFailureCategories)
    if (rawValue(category) == raw) return category;
  return std::nullopt;
}

// The key stays untranslated in the table; L10n::text looks it up when called, so the current
// language is used.
std::string message(CodexFailureCategory category) { return L10n::text(rows[static_cast<size_t>(category)].message); }

}  // namespace corvane
