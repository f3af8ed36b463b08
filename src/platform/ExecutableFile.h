#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvane::platform {

// The path a program was started from, and whether it still names the image
// the program runs. An upgrade from outside the program (apt,
// unattended-upgrades) writes the new build beside the old one and renames it
// over the old path, so the path then names another file while the process
// still runs the old image.
//
// Only a regular, executable file of another identity counts as a
// replacement. A path that is missing, or that holds a symbolic link or
// anything else, does not: starting it would fail, or would follow a link
// nobody vouched for. Every operation only reads the file system.
class ExecutableFile {
 public:
  // A file as the kernel names it.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  enum class State {
    same,        // the path still names the running image
    replaced,    // a regular executable file of another identity is there
    missing,     // nothing is there
    unusable,    // a link, a directory, a file nobody may execute, ...
    unreadable,  // the system would not tell (the folder cannot be searched)
  };

  ExecutableFile(std::filesystem::path path, Identity running) : path_(std::move(path)), running_(running) {}

  // This process's: the path the kernel reports for it and the identity of
  // its image. Nothing when the system does not tell. The path may already
  // name another file (a process run from a place it cannot see, or one
  // whose file went before it looked); the caller checks.
  static std::optional<ExecutableFile> ofRunningProcess();

  // What the path names now; never follows a link, never fails.
  State check() const noexcept;

  const std::filesystem::path& path() const { return path_; }
  const Identity& running() const { return running_; }

 private:
  std::filesystem::path path_;
  Identity running_;
};

}  // namespace corvane::platform
