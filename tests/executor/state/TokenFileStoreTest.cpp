/*
 * Checks TokenFileStore, which keeps one token per account in a file under two private folders
 * inside home/.config. get, set, checkWritable and remove run against a temporary home. Reading
 * creates nothing; writing creates the folders with mode 0700 and a 0600 file, replaced by
 * renaming a new file into place. Links, wrong entry types and contents outside the length rules
 * fail with CVError::storage(). A link at the file itself is the one case remove clears without
 * error, taking only the link.
 */
#include "executor/state/TokenFileStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "executor/support/CVError.h"
#include "support/ErrorOf.h"
#include "support/Files.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Opaque account value; the file name is "device-token-" followed by it verbatim.
const std::string account = "57c1b3733fc766a6283b624e740bfe92f2000f0bf434ab2ee5c8cb4102d5d5e8";
const std::string tokenA = "tok_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string tokenB = "tok_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// directory_iterator order is unspecified, so the result is compared whole only where it has at
// most one entry.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// lstat gives a link's own inode; its result is ignored, so a failed call yields 0 from the zeroed
// struct.
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_ino;
}

class TokenFileStoreTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory home;
  fs::path root = home / ".config/corvane";
  fs::path folder = root / "tokens";
  fs::path file = folder / ("device-token-" + account);
  // Declared last so that home exists before the store is built from it.
  TokenFileStore store{home.path(), account};
};

TEST_F(TokenFileStoreTest, KeepsTheTokenPrivatelyUnderTheConfigHomeAndReplacesItWhole) {
  EXPECT_EQ(store.file(), file);
  EXPECT_EQ(store.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(root)) << "reading creates nothing";
  EXPECT_NO_THROW(store.remove());

  // The user's own folder keeps its mode; ours are private.
  fs::create_directory(home / ".config");
  fs::permissions(home / ".config", fs::perms(0755), fs::perm_options::replace);
  store.checkWritable();
  EXPECT_EQ(test::modeOf(home / ".config"), 0755u);
  EXPECT_EQ(test::modeOf(root), 0700u);
  EXPECT_EQ(test::modeOf(folder), 0700u);
  EXPECT_TRUE(entries(folder).empty()) << "the check leaves no file behind";

  store.set(tokenA);
  EXPECT_EQ(test::modeOf(file), 0600u);
  EXPECT_EQ(test::readFile(file), tokenA);
  EXPECT_EQ(store.get(), tokenA);

  // The new token arrives as a new file renamed over the old one: a reader
  // holding the old file reads all of it, and no temporary file is left.
  ino_t before = inodeOf(file);
  store.set(tokenB);
  // A new inode shows replacement by rename; writing in place would keep the same inode.
  EXPECT_NE(inodeOf(file), before);
  EXPECT_EQ(store.get(), tokenB);
  EXPECT_EQ(entries(folder), std::vector<std::string>{file.filename().string()});

  store.remove();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(store.get(), std::nullopt);
  EXPECT_NO_THROW(store.remove());
}

TEST_F(TokenFileStoreTest, AWiderCorvaneFolderIsNarrowed) {
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
  store.set(tokenA);
  EXPECT_EQ(test::modeOf(root), 0700u);
}

// A link anywhere from "corvane" down is refused and never followed: the
// place it points to keeps what it had and gets nothing new.
TEST_F(TokenFileStoreTest, RefusesALinkAtTheFoldersAndAtTheFile) {
  struct Case {
    std::string name;
    fs::path link;
  };
  // For the folder cases the link points at an empty directory; for the file case at a file
  // holding tokenA, so any write through it would show.
  const Case cases[] = {{"corvane", root}, {"tokens", folder}, {"file", file}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryDirectory elsewhere;
    fs::path target = c.name == "file" ? elsewhere / "token" : elsewhere.path();
    if (c.name == "file") test::writeFile(target, tokenA);
    // The link's parent must exist first; for the outer folder that parent is .config.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(target, c.link);
    std::vector<std::string> before = entries(elsewhere.path());

    EXPECT_EQ(test::errorOf([&] { (void)store.get(); }), CVError::storage());
    EXPECT_EQ(test::errorOf([&] { store.set(tokenB); }), CVError::storage());
    EXPECT_EQ(test::errorOf([&] { store.checkWritable(); }), CVError::storage());
    EXPECT_EQ(entries(elsewhere.path()), before);
    if (c.name == "file") {
      EXPECT_EQ(test::readFile(target), tokenA);
      // Removing a planted link removes the link alone.
      store.remove();
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      EXPECT_EQ(test::readFile(target), tokenA);
    } else {
      // A linked folder makes remove fail and stay in place, unlike a link at the file.
      EXPECT_EQ(test::errorOf([&] { store.remove(); }), CVError::storage());
      EXPECT_TRUE(fs::is_symlink(c.link));
      fs::remove(c.link);
    }
    fs::remove_all(root);
  }
}

TEST_F(TokenFileStoreTest, WhatIsNotATokenFileIsAStorageFailure) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // A trailing newline is refused, so get does not trim. Oversized input is sizeLimit plus one
  // byte, the smallest size past the bound.
  const Case cases[] = {
      {"too short", [&] { test::writeFile(file, "short"); }},
      {"a trailing newline", [&] { test::writeFile(file, tokenA + "\n"); }},
      {"empty", [&] { test::writeFile(file, ""); }},
      {"over the size bound", [&] { test::writeFile(file, std::string(TokenFileStore::sizeLimit + 1, 'a')); }},
      {"a folder", [&] { fs::create_directory(file); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    c.plant();
    EXPECT_EQ(test::errorOf([&] { (void)store.get(); }), CVError::storage());
    // remove_all because one case plants a folder, which plain remove would refuse if it held
    // entries.
    fs::remove_all(file);
  }
  // Exactly sizeLimit bytes pass, so the bound is inclusive.
  test::writeFile(file, std::string(TokenFileStore::sizeLimit, 'a'));
  EXPECT_EQ(store.get(), std::string(TokenFileStore::sizeLimit, 'a')) << "the bound itself is allowed";
}

TEST_F(TokenFileStoreTest, SomethingElseAtAFolderPlaceIsRefused) {
  fs::create_directories(root.parent_path());
  test::writeFile(root, "not a folder");
  EXPECT_EQ(test::errorOf([&] { (void)store.get(); }), CVError::storage());
  EXPECT_EQ(test::errorOf([&] { store.set(tokenA); }), CVError::storage());
  EXPECT_EQ(test::errorOf([&] { store.remove(); }), CVError::storage());
  // A regular file in the folder's place is refused by get, set and remove alike and left with its
  // contents.
  EXPECT_EQ(test::readFile(root), "not a folder");
}

}  // namespace
}  // namespace corvane
