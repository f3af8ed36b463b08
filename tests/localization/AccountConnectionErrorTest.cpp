/*
 * Checks that AccountConnectionError::message turns each known error code into its advice text and
 * every other code into the general retry text. Several codes share one text, so each shared text
 * is built once and reused across rows, and every row is still checked on its own.
 */
#include "localization/AccountConnectionError.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(AccountConnectionErrorTest, MapsCodesToAdvice) {
  const std::string connectionFailed =
      "ChatGPT connection failed on your computer. Restart authorization on this computer; if it fails again, "
      "update Corvane on your computer and export sanitized diagnostics.";
  const std::string quota =
      "Authorization completed, but quota could not be read. Check this computer's network and retry the quota read.";
  const std::string stopped =
      "The Codex process stopped before completing the request. Reopen Corvane on your computer and retry.";
  const std::string bundled =
      "The bundled Codex could not handle this request. Update Corvane on your computer and retry.";
  const std::string general =
      "This computer could not complete this account request. Retry and check diagnostics on this computer.";
  struct Case {
    std::string code;
    std::string expected;
  };
  // The first row is a stage-and-category failure code, whose text leads with the stage title. The
  // last three rows show that matching is exact: the empty code, a known code in other letter case
  // and an unknown code all get the general text.
  const Case cases[] = {
      {"codex_login_wait_device_auth_disabled",
       "Completing ChatGPT authorization: Device-code sign-in is disabled. Enable it in ChatGPT security settings, "
       "then restart authorization."},
      {"request_failed", connectionFailed},
      {"login_failed", connectionFailed},
      {"quota_unavailable", quota},
      {"invalid_quota", quota},
      {"not_authenticated", "ChatGPT authorization is invalid or expired. Start authorization on this computer again."},
      {"runtime_timeout", "The Codex request timed out. Check this computer's network and retry."},
      {"runtime_closed", stopped},
      {"runtime_unavailable", stopped},
      {"protocol_error", bundled},
      {"invalid_response", bundled},
      {"coordinator_unavailable",
       "Cannot connect to the service. Check your network and service status, then try again."},
      {"account_home_unavailable",
       "This ChatGPT account's files on your computer cannot be used safely. Export sanitized diagnostics from "
       "Manage This Computer and contact support."},
      {"", general},
      {"Request_Failed", general},
      {"something_else", general},
  };
  // The code is streamed into each failure so a failing row names itself, and EXPECT_EQ lets the
  // loop go on to report every wrong row.
  for (const auto& c : cases) EXPECT_EQ(AccountConnectionError::message(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace corvane
