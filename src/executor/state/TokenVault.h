#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "executor/state/TokenFileStore.h"
#include "executor/state/TokenStoreKind.h"
#include "platform/SecretStore.h"

namespace corvane {

struct PairingRecord;

// A device token the coordinator may have issued: at least 32 bytes, each a
// printable ASCII character other than space (0x21 to 0x7E).
bool isDeviceToken(std::string_view token);

// The device token of one data directory, in one of two stores
// (TokenStoreKind). In the user's keyring it is one item with service
// "Corvane Executor" and account the lower-case hexadecimal SHA-256 of the
// directory's path; in the file store it is the file named after the same
// account (TokenFileStore). The path is used as given (standardized, not
// resolved through links): callers pass the canonical directory.
//
// Every store failure, a locked keyring or one that would have to ask the
// user included, is CVError.storage; the detail goes to the log. The vault
// holds no lock: the keyring serializes item operations, and a pairing holds
// the directory's lock.
class TokenVault {
 public:
  static constexpr std::string_view service = "Corvane Executor";

  // The keyring store, in store.
  explicit TokenVault(const std::filesystem::path& directory,
                      platform::SecretStore& store = platform::systemSecretStore());

  // The store of kind; the file store's file under home. keyring is the
  // keyring's store, the system's when nullptr: it is only reached when used,
  // so a file vault that never looks at the keyring loads nothing for it.
  TokenVault(const std::filesystem::path& directory, TokenStoreKind kind, const std::filesystem::path& home,
             platform::SecretStore* keyring = nullptr);

  // The vault of the directory's pairing: the store its record names, the
  // keyring when there is no readable record or the record names none (as
  // every record written before the file store existed). CVError.storage
  // when the record names a store this build does not know.
  static TokenVault forPairing(const std::filesystem::path& directory);
  // The same for a record already read, so that the token's store and the
  // rest of the pairing come from one reading of coordinator.json.
  static TokenVault forPairing(const std::filesystem::path& directory, const PairingRecord& record);

  // The vault a new pairing of directory stores its token in, checked with
  // checkWritable: the store requested, or without a request the keyring
  // when a Secret Service answers and the file store when none does. A
  // keyring that answers but is locked or refuses is CVError.storage, never
  // a reason to use the file.
  static TokenVault forNewPairing(const std::filesystem::path& directory, std::optional<TokenStoreKind> requested,
                                  const std::filesystem::path& home, platform::SecretStore* keyring = nullptr);

  TokenStoreKind kind() const { return kind_; }
  const std::string& account() const { return account_; }
  // Where the file store keeps (or would keep) the token.
  const std::filesystem::path& tokenFile() const { return file_.file(); }
  // The attributes every keyring operation matches.
  platform::SecretStore::Attributes query() const;

  // The stored token; nothing when the directory has none.
  std::optional<std::string> get() const;

  // Stores token, replacing a token stored before. CVError.invalid "Invalid
  // device token" for a malformed token, before the store is touched.
  void set(const std::string& token) const;

  // Deletes the token; succeeds when there is none.
  void remove() const;

  // Returns when set() could store a token now: the keyring is reachable and
  // unlocked where the token would go, or the token file's folder takes a
  // new file. CVError.storage otherwise. Pairing checks this before it
  // spends a one-time code on the coordinator.
  void checkWritable() const;

  // Deletes this directory's token from the store this vault does not use,
  // so that after a pairing the token is in one store only. Best effort:
  // failures are logged, and the keyring is left alone when none answers.
  void removeFromOtherStore() const noexcept;

 private:
  platform::SecretStore& keyring() const;

  std::filesystem::path directory_;
  std::string account_;
  TokenStoreKind kind_;
  platform::SecretStore* keyring_;
  TokenFileStore file_;
};

}  // namespace corvane
