/*
 * Checks that PairingRecord writes a fixed JSON layout to coordinator.json in a given directory
 * and reads it back, and how exists, isSymbolicLink and read treat whatever sits at that path.
 * Each test works in a fresh temporary directory: write or a raw file goes in first, then exists,
 * isSymbolicLink and read inspect the same entry. Malformed, oversized or non-regular entries read
 * as no record at all, while missing or wrongly typed members fall back to the defaults of
 * PairingRecord{}.
 */
#include "executor/state/PairingRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "executor/support/PrivateFiles.h"
#include "support/ReadFile.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class PairingRecordTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory directory;
  // Declared after directory because members initialize in declaration order; file is built from
  // directory, so the tests can check bytes and mode directly.
  fs::path file = directory / "coordinator.json";
};

// The bytes are what the tray app and older executors read, so they are
// pinned exactly: compact, keys sorted, "/" unescaped, mode 0600.
TEST_F(PairingRecordTest, WritesTheFileOthersReadAndReadsItBack) {
  // Nothing has been written yet, so read's empty optional is tested through its bool conversion.
  EXPECT_FALSE(PairingRecord::exists(directory.path()));
  EXPECT_FALSE(PairingRecord::read(directory.path()));

  PairingRecord record{"https://coordinator.test", "device-1", "user@example.com", true};
  record.write(directory.path());
  EXPECT_EQ(test::readFile(file), R"({"developmentLoopback":true,"deviceId":"device-1","email":"user@example.com",)"
                                  R"("url":"https://coordinator.test"})");
  // lstat checks the entry itself, and masking with 07777 keeps the permission, setuid, setgid and
  // sticky bits, so 0600 means owner read/write and nothing more.
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(PairingRecord::exists(directory.path()));
  EXPECT_FALSE(PairingRecord::isSymbolicLink(directory.path()));
  EXPECT_EQ(PairingRecord::read(directory.path()), record);
}

// Only the file store is named: a keyring pairing's record stays byte for
// byte what it was (pinned above), so older builds read either unchanged.
TEST_F(PairingRecordTest, NamesTheFileStoreOnly) {
  // The fifth member sets the token store. The four-member record above leaves it at its default,
  // which is why no tokenStore key appeared there.
  PairingRecord record{"https://coordinator.test", "device-1", "", false, TokenStoreKind::file};
  record.write(directory.path());
  EXPECT_EQ(test::readFile(file), R"({"developmentLoopback":false,"deviceId":"device-1","email":"",)"
                                  R"("tokenStore":"file","url":"https://coordinator.test"})");
  EXPECT_EQ(PairingRecord::read(directory.path()), record);

  record.tokenStore = TokenStoreKind::keyring;
  record.write(directory.path());
  EXPECT_EQ(test::readFile(file).find("tokenStore"), std::string::npos);
  // This passes only if a record whose bytes have no tokenStore key reads back equal to one
  // holding keyring.
  EXPECT_EQ(PairingRecord::read(directory.path()), record);
}

// Each case writes raw bytes with atomicPrivateFile. nullopt means read gave no record at all;
// PairingRecord{} means a record with every field at its default.
TEST_F(PairingRecordTest, ReadsWhatIsThereDefensively) {
  struct Case {
    std::string name;
    std::string contents;
    std::optional<PairingRecord> expected;
  };
  // Wrongly typed members and unknown or non-string store names are dropped member by member, and
  // the rest is kept. The oversized case is valid JSON whose length is statusFileLimit plus its
  // wrapper, so only the bound rejects it.
  const std::vector<Case> cases = {
      {"not JSON", "{", std::nullopt},
      {"truncated", R"({"url":"https://coordinator.test","deviceId":"d)", std::nullopt},
      {"not an object", R"(["https://coordinator.test"])", std::nullopt},
      {"empty object", "{}", PairingRecord{}},
      {"wrongly typed members", R"({"url":5,"deviceId":null,"email":["a"],"developmentLoopback":"yes"})",
       PairingRecord{}},
      {"extra members", R"({"url":"https://c.test","deviceId":"d","later":{"x":1}})",
       PairingRecord{"https://c.test", "d", "", false}},
      {"the file store", R"({"url":"https://c.test","deviceId":"d","tokenStore":"file"})",
       PairingRecord{"https://c.test", "d", "", false, TokenStoreKind::file}},
      {"the keyring named", R"({"url":"https://c.test","deviceId":"d","tokenStore":"keyring"})",
       PairingRecord{"https://c.test", "d", "", false, TokenStoreKind::keyring}},
      {"a store this build does not know", R"({"url":"https://c.test","deviceId":"d","tokenStore":"vault"})",
       PairingRecord{"https://c.test", "d", "", false, std::nullopt}},
      {"a store name of another type", R"({"url":"https://c.test","deviceId":"d","tokenStore":null})",
       PairingRecord{"https://c.test", "d", "", false, std::nullopt}},
      {"over the size bound", R"({"url":"https://c.test","pad":")" + std::string(statusFileLimit, 'x') + R"("})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    atomicPrivateFile(c.contents, file);
    // exists holds even where read rejects the contents, so it follows the entry's presence, not
    // whether it parses.
    EXPECT_TRUE(PairingRecord::exists(directory.path()));
    EXPECT_EQ(PairingRecord::read(directory.path()), c.expected);
  }
}

// What sits in the record's place without being a record: the directory is
// taken (so no pairing replaces it), yet nothing is read through it.
TEST_F(PairingRecordTest, AnythingButARegularFileIsTakenButNotRead) {
  test::TemporaryDirectory elsewhere;
  PairingRecord{"https://coordinator.test", "device-1", "", false}.write(elsewhere.path());

  fs::create_symlink(elsewhere / "coordinator.json", file);
  EXPECT_TRUE(PairingRecord::exists(directory.path()));
  EXPECT_TRUE(PairingRecord::isSymbolicLink(directory.path()));
  // The target is a valid record, so an empty result shows the link was refused rather than
  // followed.
  EXPECT_FALSE(PairingRecord::read(directory.path())) << "followed the link";

  fs::remove(file);
  fs::create_symlink(elsewhere / "absent.json", file);
  // fs::exists would report false for a dangling link, so exists must look at the link itself and
  // not its target.
  EXPECT_TRUE(PairingRecord::exists(directory.path())) << "a dangling link";
  EXPECT_TRUE(PairingRecord::isSymbolicLink(directory.path()));
  EXPECT_FALSE(PairingRecord::read(directory.path()));

  fs::remove(file);
  // A directory counts as taken and is not a link, yet read still yields nothing.
  fs::create_directory(file);
  EXPECT_TRUE(PairingRecord::exists(directory.path()));
  EXPECT_FALSE(PairingRecord::isSymbolicLink(directory.path()));
  EXPECT_FALSE(PairingRecord::read(directory.path()));
}

}  // namespace
}  // namespace corvane
