#include "executor/state/TokenVault.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "executor/state/PairingRecord.h"
#include "executor/support/CVError.h"
#include "support/ErrorOf.h"
#include "support/Files.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

const std::string tokenA = "tok_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string tokenB = "tok_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The secrets of the items carrying exactly these attributes, read with
// libsecret directly so the test does not trust the code under test.
std::vector<std::string> keyringItems(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  std::vector<std::string> secrets;
  for (GList* entry = items; entry; entry = entry->next) {
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(entry->data));
    secrets.push_back(value ? secret_value_get_text(value) : "");
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return secrets;
}

void lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  ASSERT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(TokenVaultTest, AccountIsTheSha256OfThePathAsGiven) {
  EXPECT_EQ(TokenVault("/tmp/corvane-vault").account(),
            "57c1b3733fc766a6283b624e740bfe92f2000f0bf434ab2ee5c8cb4102d5d5e8");
  EXPECT_EQ(TokenVault("/tmp/./corvane-vault/").account(), TokenVault("/tmp/corvane-vault").account());

  test::TemporaryDirectory temporary;
  std::filesystem::create_directory(temporary / "real");
  std::filesystem::create_directory_symlink(temporary / "real", temporary / "link");
  EXPECT_NE(TokenVault(temporary / "link").account(), TokenVault(temporary / "real").account());
}

TEST(TokenVaultTest, StoresOneItemPerDirectoryAndReplacesIt) {
  test::TemporaryDirectory one, two;
  TokenVault vault(one.path());
  EXPECT_EQ(vault.get(), std::nullopt);
  EXPECT_NO_THROW(vault.checkWritable());

  vault.set(tokenA);
  EXPECT_EQ(vault.get(), tokenA);
  vault.set(tokenB);
  EXPECT_EQ(vault.get(), tokenB);
  EXPECT_EQ(keyringItems("Corvane Executor", vault.account()), std::vector<std::string>{tokenB});

  TokenVault other(two.path());
  EXPECT_EQ(other.get(), std::nullopt);
  other.set(tokenA);
  EXPECT_EQ(vault.get(), tokenB);

  vault.remove();
  EXPECT_EQ(vault.get(), std::nullopt);
  EXPECT_TRUE(keyringItems("Corvane Executor", vault.account()).empty());
  vault.remove();  // nothing left to delete is fine
  EXPECT_EQ(other.get(), tokenA);
}

TEST(TokenVaultTest, RefusesMalformedTokensBeforeTouchingTheKeyring) {
  test::TemporaryDirectory directory;
  TokenVault vault(directory.path());
  EXPECT_NO_THROW(vault.set(std::string(32, '!')));
  EXPECT_NO_THROW(vault.set(std::string(32, '~')));
  vault.remove();

  const std::vector<std::string> malformed = {
      std::string(31, 'a'),                                // too short
      std::string(20, 'a') + "\t" + std::string(20, 'a'),  // control character
      std::string(20, 'a') + " " + std::string(20, 'a'),   // space
      std::string(32, 'a') + "\xc3\xa9",                   // non-ASCII
      std::string(32, 'a') + "\x7f",                       // DEL
      "",
  };
  for (const auto& token : malformed) {
    SCOPED_TRACE(token);
    try {
      vault.set(token);
      ADD_FAILURE() << "stored a malformed token";
    } catch (const CVError& error) {
      EXPECT_EQ(error, CVError::invalid("Invalid device token"));
    }
    EXPECT_EQ(vault.get(), std::nullopt);
  }
}

TEST(TokenVaultTest, LockedKeyringIsStorageFailureNotAPrompt) {
  test::TemporaryDirectory directory;
  TokenVault vault(directory.path());
  vault.set(tokenA);
  lockDefaultCollection();

  for (auto operation : {+[](const TokenVault& v) { (void)v.get(); }, +[](const TokenVault& v) { v.set(tokenB); },
                         +[](const TokenVault& v) { v.remove(); }, +[](const TokenVault& v) { v.checkWritable(); }}) {
    try {
      operation(vault);
      ADD_FAILURE() << "a locked keyring was used";
    } catch (const CVError& error) {
      EXPECT_EQ(error.kind(), CVError::Kind::storage);
      EXPECT_STREQ(error.what(), "Local secure storage is unavailable");
    }
  }
  // A directory without an item must not get one in a locked keyring either.
  test::TemporaryDirectory fresh;
  EXPECT_THROW(TokenVault(fresh.path()).checkWritable(), CVError);
  EXPECT_THROW(TokenVault(fresh.path()).set(tokenB), CVError);
}

// A keyring that answers, refuses (as a locked one does) or is not there at
// all, and counts what is asked of it.
class ScriptedKeyring : public platform::SecretStore {
 public:
  enum class State { answers, refuses, absent };
  State state = State::answers;
  std::map<std::string, std::string> items;  // by account
  int calls = 0;

  std::optional<std::string> get(const Attributes& attributes) override {
    use();
    auto found = items.find(attributes.at("account"));
    return found == items.end() ? std::nullopt : std::optional(found->second);
  }
  void set(const Attributes& attributes, const std::string&, const std::string& secret) override {
    use();
    items[attributes.at("account")] = secret;
  }
  void remove(const Attributes& attributes) override {
    use();
    items.erase(attributes.at("account"));
  }
  void checkWritable(const Attributes&) override { use(); }

 private:
  void use() {
    ++calls;
    if (state == State::absent) throw platform::SecretStoreUnavailable("no session bus");
    if (state == State::refuses) throw platform::SecretStoreError("the default collection is locked");
  }
};

class TokenStoreChoiceTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory home;
  test::TemporaryDirectory data;
  ScriptedKeyring keyring;

  std::optional<CVError> choose(std::optional<TokenStoreKind> requested, TokenStoreKind* chosen = nullptr) {
    return test::errorOf([&] {
      TokenVault vault = TokenVault::forNewPairing(data.path(), requested, home.path(), &keyring);
      if (chosen) *chosen = vault.kind();
    });
  }
};

// The file is for a computer where no keyring answers; a keyring that is
// there but refuses is the user's, and pairing refuses with it.
TEST_F(TokenStoreChoiceTest, TheFileOnlyWhereNoKeyringAnswersOrWhereAskedFor) {
  struct Case {
    std::string name;
    ScriptedKeyring::State state;
    std::optional<TokenStoreKind> requested;
    std::optional<TokenStoreKind> chosen;  // nothing: CVError.storage
  };
  using State = ScriptedKeyring::State;
  const Case cases[] = {
      {"keyring answers", State::answers, std::nullopt, TokenStoreKind::keyring},
      {"no keyring", State::absent, std::nullopt, TokenStoreKind::file},
      {"locked keyring", State::refuses, std::nullopt, std::nullopt},
      {"keyring asked for, none there", State::absent, TokenStoreKind::keyring, std::nullopt},
      {"keyring asked for, locked", State::refuses, TokenStoreKind::keyring, std::nullopt},
      {"file asked for, keyring answers", State::answers, TokenStoreKind::file, TokenStoreKind::file},
      {"file asked for, keyring locked", State::refuses, TokenStoreKind::file, TokenStoreKind::file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring.state = c.state;
    keyring.calls = 0;
    TokenStoreKind chosen{};
    auto error = choose(c.requested, &chosen);
    if (c.chosen) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(chosen, *c.chosen);
    } else {
      EXPECT_EQ(error, CVError::storage());
    }
    if (c.requested == TokenStoreKind::file) {
      EXPECT_EQ(keyring.calls, 0) << "the keyring was consulted";
    }
  }
}

TEST_F(TokenStoreChoiceTest, AFileVaultNeverTouchesTheKeyringAndClearsIt) {
  TokenVault file(data.path(), TokenStoreKind::file, home.path(), &keyring);
  file.set(tokenA);
  EXPECT_EQ(file.get(), tokenA);
  EXPECT_EQ(test::readFile(file.tokenFile()), tokenA);
  EXPECT_EQ(keyring.calls, 0);

  // A token the directory left in the keyring goes once the file holds it.
  keyring.items[file.account()] = tokenB;
  file.removeFromOtherStore();
  EXPECT_TRUE(keyring.items.empty());
  // No keyring, or one that refuses: the pairing stands, the failure is logged.
  for (auto state : {ScriptedKeyring::State::absent, ScriptedKeyring::State::refuses}) {
    keyring.state = state;
    EXPECT_NO_THROW(file.removeFromOtherStore());
  }
  EXPECT_EQ(file.get(), tokenA);

  // A keyring vault clears the file the same way.
  keyring.state = ScriptedKeyring::State::answers;
  TokenVault inKeyring(data.path(), TokenStoreKind::keyring, home.path(), &keyring);
  inKeyring.set(tokenB);
  inKeyring.removeFromOtherStore();
  EXPECT_FALSE(std::filesystem::exists(file.tokenFile()));
  EXPECT_EQ(inKeyring.get(), tokenB);
  EXPECT_EQ(file.get(), std::nullopt);

  EXPECT_EQ(test::errorOf([&] { file.set("short"); }), CVError::invalid("Invalid device token"));
  EXPECT_FALSE(std::filesystem::exists(file.tokenFile()));
}

// Every command after the pairing finds the token where the record says.
TEST_F(TokenStoreChoiceTest, ThePairingsVaultIsTheStoreItsRecordNames) {
  const char* savedHome = std::getenv("HOME");
  std::string saved = savedHome ? savedHome : "";
  setenv("HOME", home.path().c_str(), 1);

  EXPECT_EQ(TokenVault::forPairing(data.path()).kind(), TokenStoreKind::keyring) << "no record";
  PairingRecord record{"https://c.test", "d", "", false, TokenStoreKind::file};
  record.write(data.path());
  TokenVault vault = TokenVault::forPairing(data.path());
  EXPECT_EQ(vault.kind(), TokenStoreKind::file);
  EXPECT_EQ(vault.tokenFile().parent_path(), home / ".config/corvane/tokens");

  record.tokenStore = TokenStoreKind::keyring;
  record.write(data.path());
  EXPECT_EQ(TokenVault::forPairing(data.path()).kind(), TokenStoreKind::keyring);

  test::writeFile(data / "coordinator.json", R"({"url":"https://c.test","deviceId":"d","tokenStore":"vault"})");
  EXPECT_EQ(test::errorOf([&] { (void)TokenVault::forPairing(data.path()); }), CVError::storage());

  if (savedHome)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace corvane
