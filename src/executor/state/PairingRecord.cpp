/*
 * Maps a PairingRecord to and from the JSON object in the data directory's pairing file. Reading
 * tolerates missing or mistyped members, and writing replaces the whole file at once through
 * atomicPrivateJSON.
 */
#include "executor/state/PairingRecord.h"

#include "executor/support/DataDirectory.h"
#include "executor/support/Json.h"
#include "executor/support/Paths.h"
#include "executor/support/PrivateFiles.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path file(const fs::path& directory) { return directory / DataDirectory::pairingRecord; }

// A member that is missing or is not a string reads as "", so a partly valid record still loads.
std::string stringMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

bool PairingRecord::exists(const fs::path& directory) { return entryExists(file(directory)); }

bool PairingRecord::isSymbolicLink(const fs::path& directory) { return corvane::isSymbolicLink(file(directory)); }

std::optional<PairingRecord> PairingRecord::read(const fs::path& directory) {
  auto json = readJSONObjectFile(file(directory), statusFileLimit);
  if (!json) return std::nullopt;
  const Json* loopback = member(*json, "developmentLoopback");
  // Keyring is the value for a record with no "tokenStore"; a non-string value, or a name that
  // parseTokenStore does not accept, leaves it empty.
  std::optional<TokenStoreKind> tokenStore = TokenStoreKind::keyring;
  if (const Json* store = member(*json, "tokenStore"))
    tokenStore = store->is_string() ? parseTokenStore(store->get<std::string>()) : std::nullopt;
  return PairingRecord{stringMember(*json, "url"), stringMember(*json, "deviceId"), stringMember(*json, "email"),
                       loopback && loopback->is_boolean() && loopback->get<bool>(), tokenStore};
}

void PairingRecord::write(const fs::path& directory) const {
  Json record = {{"url", url}, {"deviceId", deviceId}, {"email", email}, {"developmentLoopback", developmentLoopback}};
  // Only the file store is written out; a keyring record leaves the key out, and read gets keyring
  // back from its absence.
  if (tokenStore == TokenStoreKind::file) record["tokenStore"] = std::string(tokenStoreName(TokenStoreKind::file));
  atomicPrivateJSON(record, file(directory));
}

}  // namespace corvane
