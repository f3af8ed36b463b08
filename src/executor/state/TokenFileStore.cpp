/*
 * Keeps one account's device token as a private file in a tokens folder under the user's config
 * directory. get and remove reach the file through descriptors opened without following links. set
 * first runs checkWritable, which creates the private folders and proves a new file can be made
 * there, and then writes the file atomically. Every failure is logged with its reason and thrown
 * as CVError.storage.
 */
#include "executor/state/TokenFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "executor/state/TokenVault.h"
#include "executor/support/CVError.h"
#include "executor/support/Descriptor.h"
#include "executor/support/PrivateFiles.h"
#include "executor/support/Uuid.h"
#include "platform/Log.h"
#include "platform/UserDirectories.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Logs the detail under the executor logger and then throws the generic storage error, so callers
// see only one kind of failure.
[[noreturn]] void storageFailure(const std::string& what) {
  platform::Logger("executor").error("token file: " + what);
  throw CVError::storage();
}

std::string reason(int error) { return std::strerror(error); }

// The folder name below at (AT_FDCWD: a path), opened without following a
// link at its last component. Nothing when it does not exist; a link or a
// non-directory there is a failure.
std::optional<int> openFolder(int at, const fs::path& name) {
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // A missing folder is not a failure: get then finds no token, and remove has nothing to delete.
  if (errno == ENOENT) return std::nullopt;
  storageFailure(name.string() + " cannot be opened as a folder: " + reason(errno));
}

// The tokens folder, opened through "corvane" without following either.
// Nothing when either is missing.
std::optional<int> openTokensFolder(const fs::path& root) {
  std::optional<int> rootFd = openFolder(AT_FDCWD, root);
  if (!rootFd) return std::nullopt;
  // Descriptor closes the root once the tokens folder has been opened relative to it, or when that
  // open throws.
  Descriptor owner(*rootFd);
  return openFolder(owner.get(), "tokens");
}

}  // namespace

TokenFileStore::TokenFileStore(const fs::path& home, const std::string& account)
    : root_(platform::configDirectory(home)), folder_(root_ / "tokens"), file_(folder_ / ("device-token-" + account)) {}

std::optional<std::string> TokenFileStore::get() const {
  std::optional<int> folderFd = openTokensFolder(root_);
  if (!folderFd) return std::nullopt;
  Descriptor folder(*folderFd);
  // O_NONBLOCK: a FIFO planted here must not hold the read up.
  Descriptor fd(openat(folder.get(), file_.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    storageFailure(file_.string() + " cannot be opened: " + reason(errno));
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) storageFailure(file_.string() + ": " + reason(errno));
  if (!S_ISREG(info.st_mode)) storageFailure(file_.string() + " is not a regular file");
  // A file owned by another user is refused even when it is readable.
  if (info.st_uid != geteuid()) storageFailure(file_.string() + " belongs to another user");
  if (static_cast<size_t>(info.st_size) > sizeLimit) storageFailure(file_.string() + " is too large for a token");

  // Reading one byte more than sizeLimit catches a file that grew after fstat: filled then exceeds
  // sizeLimit and the file is refused.
  std::string token(sizeLimit + 1, '\0');
  size_t filled = 0;
  while (filled < token.size()) {
    ssize_t got = read(fd.get(), token.data() + filled, token.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) storageFailure(file_.string() + " cannot be read: " + reason(errno));
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > sizeLimit) storageFailure(file_.string() + " is too large for a token");
  token.resize(filled);
  if (!isDeviceToken(token)) storageFailure(file_.string() + " does not hold a device token");
  return token;
}

void TokenFileStore::set(const std::string& token) const {
  checkWritable();
  try {
    atomicPrivateFile(token, file_);
  } catch (const CVError&) {
    storageFailure(file_.string() + " cannot be written");
  }
}

void TokenFileStore::remove() const {
  std::optional<int> folderFd = openTokensFolder(root_);
  if (!folderFd) return;
  Descriptor folder(*folderFd);
  // ENOENT counts as success, so removing a token that is already gone does not fail.
  if (unlinkat(folder.get(), file_.filename().c_str(), 0) != 0 && errno != ENOENT)
    storageFailure(file_.string() + " cannot be removed: " + reason(errno));
}

void TokenFileStore::checkWritable() const {
  try {
    privateDirectory(root_);
    privateDirectory(folder_);
  } catch (const CVError&) {
    storageFailure(folder_.string() + " cannot be made a private folder (a link or a file in the way?)");
  }
  struct stat info {};
  // lstat shows a link at the file's place as something other than a regular file, so it is
  // refused instead of followed.
  if (lstat(file_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) storageFailure(file_.string() + " is not a regular file");
  } else if (errno != ENOENT) {
    storageFailure(file_.string() + ": " + reason(errno));
  }
  // What the atomic write will do first: create a file of its own there.
  fs::path probe = file_;
  // The random suffix keeps the probe apart from existing names, and O_EXCL makes the open fail
  // rather than reuse a file.
  probe += ".check-" + randomUUID();
  Descriptor fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) storageFailure(folder_.string() + " does not take new files: " + reason(errno));
  // The probe is unlinked at once; only the fact that it could be created matters.
  unlink(probe.c_str());
}

}  // namespace corvane
