/*
 * Keeps one data directory's device token in either the keyring or a private file, choosing by
 * kind_ on every call: file vaults hand each operation to TokenFileStore, and keyring vaults call
 * the SecretStore with query() and turn any SecretStoreError into a logged CVError::storage. Both
 * stores key the token by the same account, so either can find or delete it. The factories pick
 * the kind from the pairing record, or for a new pairing by probing the keyring first and falling
 * back to the file only when no keyring answers.
 */
#include "executor/state/TokenVault.h"

#include "executor/state/PairingRecord.h"
#include "executor/support/CVError.h"
#include "executor/support/Paths.h"
#include "executor/support/Sha256.h"
#include "localization/L10n.h"
#include "platform/Log.h"
#include "platform/SystemInfo.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Logs the operation and the keyring's own text, then throws a detail-free storage error, so the
// keyring's wording reaches only the log and never the user.
[[noreturn]] void storageFailure(const char* operation, const platform::SecretStoreError& error) {
  platform::Logger("executor").error(std::string("keyring ") + operation + " failed: " + error.what());
  throw CVError::storage();
}

// The path is standardized, not resolved, so two spellings that standardize alike share one
// account, while a path reached through a link gets another.
std::string accountOf(const fs::path& directory) { return sha256Hex(standardized(directory).string()); }

}  // namespace

// Bytes are compared as unsigned, so any UTF-8 byte (0x80 and up) fails, as does a space; 31 valid
// bytes fail on length alone.
bool isDeviceToken(std::string_view token) {
  if (token.size() < 32) return false;
  for (unsigned char byte : token)
    if (byte < 0x21 || byte > 0x7e) return false;
  return true;
}

// file_ is built even for this keyring vault, so removeFromOtherStore can still find and delete a
// token file under the user's home.
TokenVault::TokenVault(const fs::path& directory, platform::SecretStore& store)
    : directory_(standardized(directory)),
      account_(accountOf(directory)),
      kind_(TokenStoreKind::keyring),
      keyring_(&store),
      file_(platform::homeDirectory(), account_) {}

TokenVault::TokenVault(const fs::path& directory, TokenStoreKind kind, const fs::path& home,
                       platform::SecretStore* keyring)
    : directory_(standardized(directory)),
      account_(accountOf(directory)),
      kind_(kind),
      keyring_(keyring),
      file_(home, account_) {}

TokenVault TokenVault::forPairing(const fs::path& directory) {
  // With no readable record the vault is a keyring one, the store every pairing used before the
  // record named one.
  if (auto record = PairingRecord::read(directory)) return forPairing(directory, *record);
  return TokenVault(directory, TokenStoreKind::keyring, platform::homeDirectory());
}

TokenVault TokenVault::forPairing(const fs::path& directory, const PairingRecord& record) {
  // An empty tokenStore is refused rather than defaulted: looking in the wrong store would report
  // no token for a paired directory.
  if (!record.tokenStore) {
    platform::Logger("executor").error("the pairing record names a token store this version does not know");
    throw CVError::storage();
  }
  return TokenVault(directory, *record.tokenStore, platform::homeDirectory());
}

TokenVault TokenVault::forNewPairing(const fs::path& directory, std::optional<TokenStoreKind> requested,
                                     const fs::path& home, platform::SecretStore* keyring) {
  // A requested store gets no fallback; if its checkWritable fails, the error reaches the caller.
  if (requested) {
    TokenVault vault(directory, *requested, home, keyring);
    vault.checkWritable();
    return vault;
  }
  TokenVault vault(directory, TokenStoreKind::keyring, home, keyring);
  // Only SecretStoreUnavailable leads to the file; a keyring that answers but fails the check
  // stops the pairing here.
  try {
    vault.keyring().checkWritable(vault.query());
    return vault;
  } catch (const platform::SecretStoreUnavailable& error) {
    platform::Logger("executor").notice(std::string("no keyring answers, the token goes to a file: ") + error.what());
  } catch (const platform::SecretStoreError& error) {
    storageFailure("check", error);
  }
  TokenVault file(directory, TokenStoreKind::file, home, keyring);
  file.checkWritable();
  return file;
}

// The system store is fetched on each call and only when a keyring operation runs.
platform::SecretStore& TokenVault::keyring() const { return keyring_ ? *keyring_ : platform::systemSecretStore(); }

platform::SecretStore::Attributes TokenVault::query() const {
  return {{"service", std::string(service)}, {"account", account_}};
}

std::optional<std::string> TokenVault::get() const {
  // The file store raises its own CVError, so only keyring errors are translated in this method.
  if (kind_ == TokenStoreKind::file) return file_.get();
  try {
    return keyring().get(query());
  } catch (const platform::SecretStoreError& error) {
    // storageFailure never returns, so this path needs no return value.
    storageFailure("read", error);
  }
}

void TokenVault::set(const std::string& token) const {
  // The token is checked before either store is chosen, so a malformed token reaches neither
  // store.
  if (!isDeviceToken(token)) throw CVError::invalid(L10n::text("Invalid device token"));
  if (kind_ == TokenStoreKind::file) return file_.set(token);
  try {
    // The label joins the service name and the directory path, telling apart the items of several
    // data directories.
    keyring().set(query(), std::string(service) + " (" + directory_.string() + ")", token);
  } catch (const platform::SecretStoreError& error) {
    storageFailure("write", error);
  }
}

void TokenVault::remove() const {
  if (kind_ == TokenStoreKind::file) return file_.remove();
  try {
    keyring().remove(query());
  } catch (const platform::SecretStoreError& error) {
    storageFailure("delete", error);
  }
}

void TokenVault::checkWritable() const {
  if (kind_ == TokenStoreKind::file) return file_.checkWritable();
  try {
    keyring().checkWritable(query());
  } catch (const platform::SecretStoreError& error) {
    storageFailure("check", error);
  }
}

// The file store's failures arrive as CVError, caught as std::exception below; the keyring's
// arrive as SecretStoreError.
void TokenVault::removeFromOtherStore() const noexcept {
  platform::Logger log("executor");
  try {
    if (kind_ == TokenStoreKind::keyring) {
      file_.remove();
    } else {
      keyring().remove(query());
    }
  } catch (const platform::SecretStoreUnavailable&) {
    // No keyring, so nothing can be in one.
  } catch (const platform::SecretStoreError& error) {
    // Only this branch logs the keyring's detail; other keyring errors are ignored only when no
    // keyring answers.
    log.error(std::string("removing the token from the keyring failed: ") + error.what());
  } catch (const std::exception& error) {
    // The file store has logged its detail.
    log.error(std::string("removing the token from the other store failed: ") + error.what());
  }
}

}  // namespace corvane
