#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The device token of one data directory kept in a private file, for a
// computer where no keyring answers: configDirectory(home)/tokens/
// device-token-<account>, account being TokenVault's (the SHA-256 of the
// directory's path). Outside the data directory on purpose: whoever is given
// a copy of that directory (a problem report, a backup) does not get the
// token with it.
//
// The folders are 0700 and the file 0600, written atomically; a symbolic
// link or anything but a directory at "corvane" or "tokens", or anything
// but a regular file of the user at the file's place, is refused and never
// followed. The folders above "corvane" are the user's and are used as they
// are. Every failure is CVError.storage, its detail in the log. Holds no
// lock: a pairing holds the data directory's.
class TokenFileStore {
 public:
  // A token file larger than this is not a token.
  static constexpr size_t sizeLimit = 4096;

  TokenFileStore(const std::filesystem::path& home, const std::string& account);

  const std::filesystem::path& file() const { return file_; }

  // The stored token; nothing when there is no file (or no folder). A file
  // that is not a device token (isDeviceToken) is a storage failure.
  std::optional<std::string> get() const;

  // Replaces the file with token, creating the folders as needed. The
  // caller has checked the token's syntax.
  void set(const std::string& token) const;

  // Deletes the file; succeeds when there is none.
  void remove() const;

  // Returns when set() could store a token now: the folders exist or could
  // be made, a file can be created in them and nothing but a regular file is
  // at the file's place. Creates the folders and nothing else.
  void checkWritable() const;

 private:
  std::filesystem::path root_;    // configDirectory(home)
  std::filesystem::path folder_;  // root_/tokens
  std::filesystem::path file_;
};

}  // namespace corvane
