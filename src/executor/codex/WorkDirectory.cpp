#include "executor/codex/WorkDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "executor/support/CVError.h"
#include "executor/support/PrivateFiles.h"
#include "executor/support/Uuid.h"

namespace corvane {

namespace {

// A runtime keeps little in its working directory; anything deeper than this
// is left rather than recursed into without end.
constexpr int maximumDepth = 32;

// Removes name inside the directory parent and, for a directory, everything
// in it, without following a link anywhere: a link is removed as a link.
void removeEntry(int parent, const char* name, int depth) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (or a link to one): the entry itself goes.
    if (errno == ENOTDIR || errno == ELOOP) unlinkat(parent, name, 0);
    return;
  }
  DIR* directory = fdopendir(fd);
  if (!directory) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(directory)) {
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat info;
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth < maximumDepth) removeEntry(fd, entry->d_name, depth + 1);
    } else {
      unlinkat(fd, entry->d_name, 0);
    }
  }
  closedir(directory);
  unlinkat(parent, name, AT_REMOVEDIR);
}

void removeTree(const std::filesystem::path& path) { removeEntry(AT_FDCWD, path.c_str(), 0); }

// Takes the lock of a working directory when its owner is gone: the lock
// file must be a regular file of ours, and its lock free. The descriptor,
// locked, or -1.
int lockAbandoned(int directory) {
  std::string lockName(WorkDirectory::lockName);
  int fd = openat(directory, lockName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

WorkDirectory::WorkDirectory(const std::string& prefix) {
  std::filesystem::path temporary = std::filesystem::temp_directory_path();
  std::string uuid = randomUUID();
  // Made and locked under a name no cleaner looks at, then given its own:
  // a directory with the prefix always has its lock held while its owner
  // lives.
  std::filesystem::path staging = temporary / (".corvane-new-" + uuid);
  path_ = temporary / (prefix + uuid);
  try {
    privateDirectory(staging);
    lock_ = open((staging / std::string(lockName)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) throw CVError::storage();
    if (rename(staging.c_str(), path_.c_str()) != 0) throw CVError::storage();
  } catch (...) {
    removeTree(staging);
    if (lock_ >= 0) close(lock_);
    throw;
  }
}

WorkDirectory::~WorkDirectory() {
  removeTree(path_);
  // Unlocked only once the directory is gone, so no cleaner can take it for
  // abandoned meanwhile.
  if (lock_ >= 0) close(lock_);
}

size_t WorkDirectory::removeAbandoned(const std::vector<std::string>& prefixes) {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return 0;
  int parent = open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return 0;
  DIR* listing = fdopendir(parent);
  if (!listing) {
    close(parent);
    return 0;
  }
  std::vector<std::string> candidates;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    for (const auto& prefix : prefixes)
      if (name.size() > prefix.size() && name.starts_with(prefix)) candidates.push_back(name);
  }

  size_t removed = 0;
  for (const auto& name : candidates) {
    struct stat entry;
    if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
        entry.st_uid != geteuid())
      continue;
    int directory = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) continue;
    struct stat opened;
    bool same = fstat(directory, &opened) == 0 && opened.st_dev == entry.st_dev && opened.st_ino == entry.st_ino;
    int lock = same ? lockAbandoned(directory) : -1;
    close(directory);
    if (lock < 0) continue;
    removeEntry(parent, name.c_str(), 0);
    close(lock);
    struct stat after;
    if (fstatat(parent, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
  }
  closedir(listing);
  return removed;
}

}  // namespace corvane
