#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A fresh private working directory for one run of the runtime, under the
// system's temporary folder, removed with everything in it when this goes.
//
// A process killed outright (kill -9, a crash) cannot remove its working
// directories, and the temporary folder is shared with everything else the
// user runs. So each directory holds a lock file that its process keeps
// locked for the directory's whole life: a later start can then prove that
// a directory's owner is dead before removing it (removeAbandoned).
//
// Not thread-safe; each run owns its own.
class WorkDirectory {
 public:
  static constexpr std::string_view lockName = ".corvane-work.lock";

  // A new directory named prefix followed by a random UUID. CVError.storage
  // when it cannot be made or locked; nothing is left behind then.
  explicit WorkDirectory(const std::string& prefix);
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes what dead processes left in the temporary folder: directories
  // named with one of the prefixes that are real directories (never a link),
  // owned by this user, and hold a lock file that nobody has locked. A
  // directory without the lock file, or in use, is left alone. Nothing inside
  // is followed: links are removed as links. Never fails; returns how many
  // directories were removed.
  static size_t removeAbandoned(const std::vector<std::string>& prefixes);

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace corvane
