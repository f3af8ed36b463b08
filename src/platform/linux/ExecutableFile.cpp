/*
 * Pairs the path the kernel reports with the device and inode of the running image. check later
 * classifies what that path names, using lstat so that links are not followed.
 */
#include "platform/ExecutableFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/SystemInfo.h"

namespace corvane::platform {

std::optional<ExecutableFile> ExecutableFile::ofRunningProcess() {
  std::optional<std::filesystem::path> path = runningExecutable();
  std::optional<std::filesystem::path> image = runningImage();
  struct stat status {};
  // The identity comes from the image, not the reported path, which may already name another file.
  if (!path || !path->is_absolute() || !image || stat(image->c_str(), &status) != 0) return std::nullopt;
  return ExecutableFile(*path, Identity{status.st_dev, status.st_ino});
}

ExecutableFile::State ExecutableFile::check() const noexcept {
  struct stat status {};
  if (lstat(path_.c_str(), &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? State::missing : State::unreadable;
  if (!S_ISREG(status.st_mode)) return State::unusable;
  if (Identity{status.st_dev, status.st_ino} == running_) return State::same;
  // This test comes after the identity test, so the running image counts as same whatever its mode
  // bits.
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return State::unusable;
  return State::replaced;
}

}  // namespace corvane::platform
