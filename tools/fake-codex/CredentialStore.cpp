/*
 * Keeps a home's sign-in record in one of four places chosen by Kind: auth.json under the home, a
 * Secret Service item reached through libsecret, the item with the file as fallback, or process
 * memory. load, save and remove dispatch on kind_ and reach the keyring only through readItem,
 * writeItem and deleteItem, which throw before touching the bus when keyringReachable_ is false
 * and otherwise call the static keyring functions. Each keyring call first makes sure a session
 * bus address is known, derives the item's username from the home path, builds an attribute table
 * and turns any GError into KeyringFailure. configured picks the Kind from override and
 * config.toml text before a store is built.
 */
#include "CredentialStore.h"

#include "HomeFiles.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvane::fakecodex {

namespace fs = std::filesystem;

namespace {

constexpr const char* keyringService = "Codex Auth";
constexpr const char* authFile = "auth.json";

// The real runtime's item schema: the generic one, so lookups must not insist on the schema name (an
// item planted by another program may lack it).
const SecretSchema* itemSchema() {
  // Static, so the returned pointer stays valid across calls; the entry with a null name ends the
  // attribute list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Item attributes for libsecret; the table owns copies of names and values.
struct Attributes {
  // Both destroy functions are g_free, so the table frees the g_strdup copies made by add when it
  // is unreffed.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
  // Copying is deleted because two copies would unref the same table twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  Attributes() = default;
  void add(const char* name, const std::string& value) {
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
  }
};

// Finds the session bus as the real runtime does, never by starting one: the address in the
// environment, else the socket in the runtime directory. Without either, the keyring is unreachable.
void requireSessionBus() {
  // An address already set wins, even one that does not work; only an unset or empty value falls
  // through.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    // Only a socket counts, so a regular file named bus leaves the keyring unreachable.
    if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      // Setting the variable for the whole process makes libsecret connect to this socket, and
      // later calls return at the first check.
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
      return;
    }
  }
  throw KeyringFailure(keyringCause);
}

// A failure to reach the bus or the service reads as the real runtime's "no secret service" text;
// anything else the service says is passed on.
[[noreturn]] void fail(GError* error) {
  // Takes ownership of error and frees it before throwing; a null error still throws, with
  // "unknown error" as the service text.
  bool unreachable =
      error && (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR || error->domain == G_SPAWN_ERROR);
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  if (unreachable) throw KeyringFailure(keyringCause);
  throw KeyringFailure("Platform secure storage failure: " + message);
}

// Trims spaces and tabs, then returns the text between a leading quote and its first matching
// quote, so a trailing comment after it is dropped. An unquoted value loses everything from '#'
// on: `  "keyring" # note` gives keyring, and `auto # x` gives auto.
std::string unquoted(std::string value) {
  auto trim = [](std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t\r");
    text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
  };
  trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    size_t close = value.find(value.front(), 1);
    if (close != std::string::npos) return value.substr(1, close - 1);
  }
  if (auto comment = value.find('#'); comment != std::string::npos) value.erase(comment);
  trim(value);
  return value;
}

// Exact, case-sensitive names only; anything else gives nothing, so the caller keeps any earlier
// choice.
std::optional<CredentialStore::Kind> kindNamed(const std::string& name) {
  if (name == "file") return CredentialStore::Kind::file;
  if (name == "keyring") return CredentialStore::Kind::keyring;
  if (name == "auto") return CredentialStore::Kind::automatic;
  if (name == "ephemeral") return CredentialStore::Kind::ephemeral;
  return std::nullopt;
}

}  // namespace

const char* const keyringCause =
    "Platform secure storage failure: no secret service provider or dbus session found: Platform secure storage "
    "failure: no secret service provider or dbus session found: no secret service provider or dbus session found";

// keyringReachable lets a store act as if no Secret Service exists without inspecting the bus.
CredentialStore::CredentialStore(fs::path home, Kind kind, bool keyringReachable)
    : home_(std::move(home)), kind_(kind), keyringReachable_(keyringReachable) {}

std::optional<std::string> CredentialStore::readItem() const {
  // Thrown before requireSessionBus, so no environment variable is set on this path.
  if (!keyringReachable_) throw KeyringFailure(keyringCause);
  return readKeyringItem(home_);
}

void CredentialStore::writeItem(const std::string& record) const {
  if (!keyringReachable_) throw KeyringFailure(keyringCause);
  writeKeyringItem(home_, record);
}

void CredentialStore::deleteItem() const {
  if (!keyringReachable_) throw KeyringFailure(keyringCause);
  deleteKeyringItem(home_);
}

// Overrides and config lines are both scanned to the end, so the last valid setting wins; a
// setting with an unknown value is skipped and does not clear an earlier one.
CredentialStore::Kind CredentialStore::configured(const std::vector<std::string>& overrides,
                                                  const std::string& configToml) {
  const std::string key = "cli_auth_credentials_store";
  std::optional<Kind> chosen;
  for (const auto& pair : overrides) {
    auto equals = pair.find('=');
    if (equals == std::string::npos || unquoted(pair.substr(0, equals)) != key) continue;
    if (auto kind = kindNamed(unquoted(pair.substr(equals + 1)))) chosen = kind;
  }
  // Any valid override makes config.toml irrelevant.
  if (chosen) return *chosen;
  // Top-level keys only: the first table header ends them.
  size_t at = 0;
  while (at < configToml.size()) {
    size_t end = configToml.find('\n', at);
    if (end == std::string::npos) end = configToml.size();
    std::string line = configToml.substr(at, end - at);
    at = end + 1;
    std::string trimmed = unquoted(line);
    // The check runs on the comment-stripped line, so `# [table]` is not taken as a header.
    if (!trimmed.empty() && trimmed.front() == '[') break;
    auto equals = line.find('=');
    if (equals != std::string::npos && unquoted(line.substr(0, equals)) == key)
      if (auto kind = kindNamed(unquoted(line.substr(equals + 1)))) chosen = kind;
  }
  // With no valid setting anywhere the record goes to auth.json.
  return chosen.value_or(Kind::file);
}

std::string CredentialStore::keyringAccount(const fs::path& home) {
  std::error_code error;
  // If canonicalisation fails, for example because the home does not exist, the path as given is
  // hashed, so the same home can yield a different account before and after it is created.
  fs::path canonical = fs::canonical(home, error);
  std::string path = error ? home.string() : canonical.string();
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, path.size(), reinterpret_cast<const uint8_t*>(path.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static const char hex[] = "0123456789abcdef";
  std::string account = "cli|";
  // Only the first 8 digest bytes are used, high nibble first: a byte 0xa7 adds "a7", giving
  // "cli|" plus 16 digits.
  for (int i = 0; i < 8; ++i) {
    account += hex[digest[i] >> 4];
    account += hex[digest[i] & 15];
  }
  return account;
}

std::optional<std::string> CredentialStore::readKeyringItem(const fs::path& home) {
  requireSessionBus();
  std::string account = keyringAccount(home);
  Attributes attributes;
  attributes.add("service", keyringService);
  attributes.add("username", account);
  GError* error = nullptr;
  // The lookup matches only service and username, so an item that lacks application or target is
  // still found.
  gchar* secret = secret_password_lookupv_sync(itemSchema(), attributes.table, nullptr, &error);
  if (error) fail(error);
  // No error and no secret means no matching item, not a failure.
  if (!secret) return std::nullopt;
  // The secret is copied before secret_password_free releases libsecret's buffer.
  std::string value = secret;
  secret_password_free(secret);
  return value;
}

void CredentialStore::writeKeyringItem(const fs::path& home, const std::string& secret) {
  requireSessionBus();
  std::string account = keyringAccount(home);
  Attributes attributes;
  attributes.add("application", "rust-keyring");
  attributes.add("service", keyringService);
  attributes.add("target", "default");
  // All four attributes are written, a superset of the two that read and delete match, so those
  // calls find the item written here.
  attributes.add("username", account);
  std::string label = account + "@" + keyringService + ":default (keyring v3.6.3)";
  GError* error = nullptr;
  // Replaces an item with the same attributes, as the real runtime's store does.
  if (!secret_password_storev_sync(itemSchema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret.c_str(), nullptr, &error))
    fail(error);
}

bool CredentialStore::deleteKeyringItem(const fs::path& home) {
  requireSessionBus();
  Attributes attributes;
  std::string account = keyringAccount(home);
  attributes.add("service", keyringService);
  attributes.add("username", account);
  GError* error = nullptr;
  // Returns whether any matching item was removed; nothing to delete is false, not an error.
  gboolean removed = secret_password_clearv_sync(itemSchema(), attributes.table, nullptr, &error);
  if (error) fail(error);
  return removed;
}

std::optional<std::string> CredentialStore::load() const {
  switch (kind_) {
    case Kind::file:
      return readHomeFile(home_ / authFile);
    case Kind::keyring:
      return readItem();
    case Kind::automatic:
      try {
        // Both a keyring failure and an empty keyring fall through to auth.json.
        if (auto record = readItem()) return record;
      } catch (const KeyringFailure&) {
      }
      return readHomeFile(home_ / authFile);
    case Kind::ephemeral:
      return ephemeral_;
  }
  // Reached only for a value outside the four enumerators.
  return std::nullopt;
}

void CredentialStore::save(const std::string& record) {
  switch (kind_) {
    case Kind::file:
      return writeHomeFile(home_ / authFile, record);
    case Kind::keyring:
      writeItem(record);
      // Removing auth.json after a successful write leaves the keyring as the only copy; unlink's
      // result is ignored, so a missing file is fine. If the write throws, the file is left as it
      // was.
      unlink((home_ / authFile).c_str());
      return;
    case Kind::automatic:
      try {
        writeItem(record);
        unlink((home_ / authFile).c_str());
      } catch (const KeyringFailure&) {
        // On keyring failure the record goes to auth.json instead, and the exception is not passed
        // on.
        writeHomeFile(home_ / authFile, record);
      }
      return;
    case Kind::ephemeral:
      ephemeral_ = record;
      return;
  }
}

// Ephemeral clears only the in-memory copy and leaves auth.json alone.
void CredentialStore::remove() {
  if (kind_ == Kind::ephemeral) {
    ephemeral_.reset();
    return;
  }
  // For keyring and automatic a throw here skips the unlink, so auth.json survives a keyring
  // failure.
  if (kind_ != Kind::file) deleteItem();
  unlink((home_ / authFile).c_str());
}

}  // namespace corvane::fakecodex
