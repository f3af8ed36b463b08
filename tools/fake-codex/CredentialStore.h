#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::fakecodex {

// Why the keyring could not be used when no Secret Service is running (the real runtime's text).
extern const char* const keyringCause;

// The Secret Service could not be used: the real runtime's text, ready to follow "failed to load CLI
// auth from keyring: " and the like.
struct KeyringFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a home's sign-in record is kept, chosen as the real runtime chooses it: the last
// "-c cli_auth_credentials_store=…" override, else a top-level `cli_auth_credentials_store = "…"` in the
// home's config.toml, else the file.
//   file       CODEX_HOME/auth.json (mode 0600)
//   keyring    the Secret Service item with the attributes service "Codex Auth", username
//              "cli|<first 16 hex digits of SHA-256 of the canonical CODEX_HOME>" (and, when written,
//              target "default", application "rust-keyring"), in the default collection, its secret the
//              record as text/plain. auth.json is ignored, and removed when the item is written or
//              deleted.
//   auto       the keyring, the file when the keyring has nothing or cannot be reached
//   ephemeral  nothing is kept beyond the process
// The session bus is found as the real runtime finds it (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus); without one, keyring access fails at once and never starts a bus.
class CredentialStore {
 public:
  enum class Kind { file, keyring, automatic, ephemeral };

  // keyringReachable false: the keyring behaves as with no Secret Service, whatever the bus offers.
  CredentialStore(std::filesystem::path home, Kind kind, bool keyringReachable = true);
  // The kind configured for a home by the runtime's "-c key=value" overrides and its config.toml text.
  static Kind configured(const std::vector<std::string>& overrides, const std::string& configToml);

  Kind kind() const { return kind_; }
  // The record, or nothing when none is kept. Throws KeyringFailure when the keyring cannot be read.
  std::optional<std::string> load() const;
  // Throws KeyringFailure when the keyring cannot be written.
  void save(const std::string& record);
  // Throws KeyringFailure when the keyring cannot be reached.
  void remove();

  // The keyring item's username for a home: "cli|" and 16 hexadecimal digits.
  static std::string keyringAccount(const std::filesystem::path& home);
  // The keyring item's secret for a home; nothing when there is no item. Throws KeyringFailure.
  static std::optional<std::string> readKeyringItem(const std::filesystem::path& home);
  static void writeKeyringItem(const std::filesystem::path& home, const std::string& secret);
  // Whether an item was there. Throws KeyringFailure.
  static bool deleteKeyringItem(const std::filesystem::path& home);

 private:
  std::filesystem::path home_;
  std::optional<std::string> readItem() const;
  void writeItem(const std::string& record) const;
  void deleteItem() const;

  Kind kind_;
  bool keyringReachable_;
  mutable std::optional<std::string> ephemeral_;
};

}  // namespace corvane::fakecodex
