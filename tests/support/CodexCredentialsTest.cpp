/*
 * Checks the credentials helper: the auth document's shape and claims, how a home path becomes a
 * keyring username, that planting twice replaces the item rather than adding one, and that the
 * file store is private. claims decodes a token's middle part with its own decoder rather than the
 * helper's encoder, so the checks read the JSON as a consumer would. The keyring test runs against
 * a TestKeyring's private bus.
 */
#include "support/CodexCredentials.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "executor/support/Sha256.h"
#include "support/ReadFile.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The claims of a JWT's middle part.
nlohmann::json claims(const std::string& token) {
  // Takes the text between the first and second dots.
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second - first - 1);
  // Maps the URL-safe characters back to the standard alphabet and restores the padding that
  // base64Url leaves off.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  int buffer = 0, bits = 0;
  // Each character adds six bits, and a byte is emitted once eight or more are held. For example,
  // two characters give 12 bits: one byte, with 4 bits left over that are dropped.
  for (char c : part) {
    if (c == '=') break;
    buffer = (buffer << 6) | static_cast<int>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return nlohmann::json::parse(bytes);
}

TEST(CodexCredentials, AuthJsonCarriesTheAccountInTheIdTokenClaims) {
  CodexCredentials credentials{.email = "someone@example.org", .planType = "pro", .accountId = "acct-9"};
  auto auth = nlohmann::json::parse(credentials.authJson());
  EXPECT_EQ(auth["auth_mode"], "chatgpt");
  EXPECT_TRUE(auth["OPENAI_API_KEY"].is_null());
  EXPECT_EQ(auth["tokens"]["account_id"], "acct-9");
  auto identity = claims(auth["tokens"]["id_token"]);
  EXPECT_EQ(identity["email"], "someone@example.org");
  EXPECT_EQ(identity["https://api.openai.com/auth"]["chatgpt_plan_type"], "pro");
  EXPECT_EQ(identity["https://api.openai.com/auth"]["chatgpt_account_id"], "acct-9");
  EXPECT_GT(identity["exp"].get<long>(), identity["iat"].get<long>());

  // An empty email must drop the claim entirely rather than write an empty value.
  auto withoutEmail = claims(nlohmann::json::parse(CodexCredentials{.email = ""}.authJson())["tokens"]["id_token"]);
  EXPECT_FALSE(withoutEmail.contains("email"));
}

TEST(CodexCredentials, KeyringAccountHashesTheCanonicalHome) {
  TemporaryDirectory directory;
  fs::create_directory(directory / "home");
  fs::create_directory_symlink(directory / "home", directory / "link");
  // A directory and a link to it must both hash the resolved path, while a path that does not
  // exist falls back to hashing its own text.
  std::string expected = "cli|" + sha256Hex(fs::canonical(directory / "home").string()).substr(0, 16);
  EXPECT_EQ(CodexCredentials::keyringAccount(directory / "home"), expected);
  EXPECT_EQ(CodexCredentials::keyringAccount(directory / "link"), expected);
  EXPECT_EQ(CodexCredentials::keyringAccount("/nonexistent/home"),
            "cli|" + sha256Hex("/nonexistent/home").substr(0, 16));
}

TEST(CodexCredentials, PlantsReplacesAndFindsTheKeyringItem) {
  TestKeyring keyring;
  TemporaryDirectory directory;
  fs::create_directory(directory / "one");
  fs::create_directory(directory / "two");
  EXPECT_FALSE(CodexCredentials::inKeyring(keyring.busAddress(), directory / "one"));

  CodexCredentials{.email = "first@example.com"}.plantInKeyring(keyring.busAddress(), directory / "one");
  CodexCredentials second{.email = "second@example.com"};
  // A second plant for the same home must replace the first item, so reading back gives the second
  // e-mail. The other home, with a different username, must still have no item.
  second.plantInKeyring(keyring.busAddress(), directory / "one");
  auto stored = CodexCredentials::readKeyring(keyring.busAddress(), directory / "one");
  ASSERT_TRUE(stored);
  EXPECT_EQ(claims(nlohmann::json::parse(*stored)["tokens"]["id_token"])["email"], "second@example.com");
  EXPECT_FALSE(CodexCredentials::inKeyring(keyring.busAddress(), directory / "two"));
}

TEST(CodexCredentials, PlantsAPrivateAuthFile) {
  TemporaryDirectory directory;
  CodexCredentials credentials;
  credentials.plantInFile(directory.path());
  struct stat info {};
  ASSERT_EQ(stat((directory / "auth.json").c_str(), &info), 0);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(readFile(directory / "auth.json"))["tokens"]["refresh_token"],
            credentials.refreshToken);
}

}  // namespace
}  // namespace corvane::test
