#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// Where the device token of a pairing is kept: the user's keyring (the
// default wherever one answers) or a private file for a computer without one
// (TokenFileStore). Recorded with the pairing, so that every later command
// looks in the same place.
enum class TokenStoreKind { keyring, file };

// "keyring" or "file": the word of the command line, the pairing record and
// the status output.
constexpr std::string_view tokenStoreName(TokenStoreKind kind) {
  return kind == TokenStoreKind::file ? "file" : "keyring";
}

// The kind named exactly by name; nothing for any other text.
constexpr std::optional<TokenStoreKind> parseTokenStore(std::string_view name) {
  if (name == "keyring") return TokenStoreKind::keyring;
  if (name == "file") return TokenStoreKind::file;
  return std::nullopt;
}

}  // namespace corvane
