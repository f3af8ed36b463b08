#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::test {

// A ChatGPT sign-in as the Codex runtime keeps it, for tests that need an
// account the runtime (the real one or tools/fake-codex) counts as signed in.
//
// The credentials are the runtime's auth JSON: {"auth_mode": "chatgpt",
// "OPENAI_API_KEY": null, "tokens": {"id_token", "access_token",
// "refresh_token", "account_id"}, "last_refresh"}. The id token and the
// access token are unsigned JWTs (the runtime reads their claims without
// checking a signature) whose claims carry the e-mail, the plan, the user and
// the account, and an expiry a year after they were made, so the runtime has
// no reason to refresh them.
//
// Where the runtime keeps them:
// - keyring store (cli_auth_credentials_store = "keyring", what the executor
//   configures): one Secret Service item of the default collection with the
//   attributes service "Codex Auth", username "cli|" + the first 16 lower-case
//   hexadecimal digits of the SHA-256 of the canonical CODEX_HOME path,
//   target "default" and application "rust-keyring"; its secret is the auth
//   JSON as UTF-8 text. (Checked against release 0.171.0: these are the
//   attributes it writes and reads.)
// - file store: CODEX_HOME/auth.json, the same JSON, mode 0600.
//
// Every keyring operation takes the address of the session bus to use (a
// TestKeyring's busAddress()), opens a private connection to it for the one
// call and throws std::runtime_error when the Secret Service refuses or
// cannot be reached.
struct CodexCredentials {
  std::string email = "user@example.com";  // empty: no e-mail claim at all
  std::string planType = "plus";
  std::string userId = "user-abc";
  std::string accountId = "acct-123";
  std::string refreshToken = "refresh-token-for-tests";

  // The auth JSON, compact.
  std::string authJson() const;

  // The keyring item's username for a Codex home: "cli|" + 16 hex digits.
  // The path is made canonical first when it exists, as the runtime does.
  static std::string keyringAccount(const std::filesystem::path& codexHome);

  // Stores the credentials in the keyring item of codexHome, replacing one
  // that is there. The home need not exist, but the runtime hashes its
  // canonical path: create it first when its path passes through a link.
  void plantInKeyring(const std::string& busAddress, const std::filesystem::path& codexHome) const;

  // Writes codexHome/auth.json (the home must exist).
  void plantInFile(const std::filesystem::path& codexHome) const;

  // The secret of codexHome's keyring item; nothing when there is none.
  static std::optional<std::string> readKeyring(const std::string& busAddress, const std::filesystem::path& codexHome);

  // Whether codexHome's keyring item exists.
  static bool inKeyring(const std::string& busAddress, const std::filesystem::path& codexHome) {
    return readKeyring(busAddress, codexHome).has_value();
  }
};

}  // namespace corvane::test
