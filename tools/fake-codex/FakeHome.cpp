/*
 * Implements FakeHome. The constructor checks the directory, loads the optional scenario, and
 * builds a CredentialStore chosen by the -c overrides and config.toml. Sign-in, sign-out and
 * account lookup go through that store and the credentials record format. The call counter and the
 * log files are read, changed and rewritten whole through readHomeFile/writeHomeFile, which is why
 * one runtime per home is assumed.
 */
#include "FakeHome.h"

#include "CredentialStore.h"
#include "Credentials.h"
#include "HomeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane::fakecodex {

namespace fs = std::filesystem;

FakeHome FakeHome::fromEnvironment(const std::vector<std::string>& overrides) {
  // An empty CODEX_HOME counts as unset; when HOME is also missing, /.codex is used.
  if (const char* home = std::getenv("CODEX_HOME"); home && *home) return FakeHome(home, overrides);
  const char* user = std::getenv("HOME");
  return FakeHome(fs::path(user ? user : "/") / ".codex", overrides);
}

FakeHome::~FakeHome() = default;
FakeHome::FakeHome(FakeHome&&) noexcept = default;

FakeHome::FakeHome(fs::path directory, const std::vector<std::string>& overrides) : directory_(std::move(directory)) {
  struct stat info {};
  // stat follows links, so a link to a directory is accepted.
  if (stat(directory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw FatalError("CODEX_HOME points to " + directory_.string() + ", but that path does not exist");
  if (auto text = readHomeFile(directory_ / "fake-codex.json")) {
    // The parse does not throw; malformed JSON and non-object JSON are both fatal, while an absent
    // file leaves the empty-object scenario.
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      throw FatalError("fake-codex: " + (directory_ / "fake-codex.json").string() + " is not a JSON object");
    scenario_ = std::move(parsed);
  }
  // The store is built after the scenario because it needs the "keyring" setting; any value other
  // than "unavailable", including absence, leaves the keyring reachable.
  credentials_ = std::make_unique<CredentialStore>(
      directory_, CredentialStore::configured(overrides, readHomeFile(directory_ / "config.toml").value_or("")),
      setting("keyring") != "unavailable");
}

Json FakeHome::setting(const char* name) const {
  auto it = scenario_.find(name);
  return it == scenario_.end() ? Json() : *it;
}

std::optional<Json> FakeHome::signedInAccount() const {
  auto record = credentials_->load();
  // A record that is present but unreadable yields nothing, exactly like no record.
  return record ? credentials::account(*record) : std::nullopt;
}

void FakeHome::signIn(const Json& account) { credentials_->save(credentials::record(account)); }

void FakeHome::signOut() {
  // Only the keyring store reads the record before removing it, so an unreadable item throws and
  // is left in place.
  if (credentials_->kind() == CredentialStore::Kind::keyring)
    if (auto record = credentials_->load())
      if (auto why = credentials::unreadable(*record)) throw UnreadableRecord(*why);
  credentials_->remove();
}

int FakeHome::countCall(const std::string& name) {
  fs::path path = directory_ / "fake-codex-calls.json";
  Json counts = Json::object();
  // A missing or corrupt counts file restarts from an empty object, so that name's count begins
  // again at 1.
  if (auto text = readHomeFile(path)) {
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) counts = std::move(parsed);
  }
  int count = counts.value(name, 0) + 1;
  counts[name] = count;
  writeHomeFile(path, counts.dump() + "\n");
  return count;
}

std::optional<std::string> FakeHome::readText(const std::string& file) const { return readHomeFile(directory_ / file); }

void FakeHome::record(const std::string& file, const Json& entry) {
  fs::path path = directory_ / file;
  std::string content = readHomeFile(path).value_or("");
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing; the
  // whole file is rewritten with the new line appended.
  content += entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  writeHomeFile(path, content);
}

Json FakeHome::pick(const Json& entry, int count) {
  if (!entry.is_array()) return entry;
  if (entry.empty()) return Json();
  // For example, a count of 0 or below uses index 0, and count 5 on a two-element array clamps to
  // index 1.
  size_t index = count < 1 ? 0 : static_cast<size_t>(count - 1);
  return entry[std::min(index, entry.size() - 1)];
}

}  // namespace corvane::fakecodex
