#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::fakecodex {

// Ordered so that what the fake prints keeps the member order the real runtime uses.
using Json = nlohmann::ordered_json;

// The runtime cannot work at all (unusable home, broken scenario): main prints it and exits 1.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The runtime's state directory (CODEX_HOME). Like the real runtime, everything that differs between
// accounts lives here, because the runtime is started with a clean environment:
//   fake-codex.json               the scenario that scripts this account (read once at start)
//   auth.json                     the sign-in record when the file store is configured (CredentialStore
//                                 says where it is kept otherwise)
//   fake-codex-calls.json         how often each method was called, across runs
//   fake-codex-invocations.jsonl  one line per start: arguments, environment, directory, descriptors,
//                                 the config.toml the runtime found
//   fake-codex-received.jsonl     every line the client sent
// Files are written through a temporary file and a rename, mode 0600. One runtime per home at a time.
class CredentialStore;

// The keyring item holds a record the runtime cannot read; what() says why.
struct UnreadableRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FakeHome {
 public:
  // CODEX_HOME, or ~/.codex when it is unset (as the real runtime does); overrides are the runtime's
  // "-c key=value" arguments, which choose (with config.toml) where the sign-in is kept.
  static FakeHome fromEnvironment(const std::vector<std::string>& overrides);
  FakeHome(std::filesystem::path directory, const std::vector<std::string>& overrides);
  ~FakeHome();
  FakeHome(FakeHome&&) noexcept;

  const std::filesystem::path& directory() const { return directory_; }
  // The scenario object; empty when there is no scenario file.
  const Json& scenario() const { return scenario_; }
  // A scenario member, or null.
  Json setting(const char* name) const;

  // The signed-in ChatGPT account (email, planType, userId, chatgptAccountId, workspaceName), read from
  // the configured store's record as the real runtime reads it; nothing when there is no usable record.
  // The scenario's "keyring": "unavailable" makes the keyring unreachable. Throws KeyringFailure when
  // the keyring holds the record and cannot be reached.
  std::optional<Json> signedInAccount() const;
  // Keeps a record for the account in the configured store. Throws KeyringFailure.
  void signIn(const Json& account);
  // Removes the record. Throws KeyringFailure; with the keyring store, also UnreadableRecord when the
  // item holds a record the runtime cannot read (the real runtime reads it first, and then fails).
  void signOut();

  // Counts one more call of name and returns its number (1 for the first call ever in this home).
  int countCall(const std::string& name);
  // A file of the home as text; nothing when it is absent, not a regular file, or a link.
  std::optional<std::string> readText(const std::string& file) const;
  // Appends one JSON line to a log file in the home.
  void record(const std::string& file, const Json& entry);

  // The entry to use for the count-th call: an array is indexed by call (its last element repeats),
  // anything else is used for every call.
  static Json pick(const Json& entry, int count);

 private:
  std::filesystem::path directory_;
  Json scenario_ = Json::object();
  std::unique_ptr<CredentialStore> credentials_;
};

}  // namespace corvane::fakecodex
