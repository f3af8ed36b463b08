#pragma once

#include <filesystem>

namespace corvane {

// The data directory's codex-runtimes.lock (DataDirectory::runtimeLock),
// which every Codex runtime holds for as long as it, or anything it started,
// runs. It makes the runtimes count as part of the executor that started
// them: whoever takes the directory next (DirectoryLock::tryLock) finds
// those an ended executor left behind (it crashed, or a runtime's child
// slipped out of the group the supervisor ends) and ends them before it
// works on the directory, so no runtime of the old executor writes to an
// account home beside the new one.
//
// The guard is not the executor's own lock. A runtime gets a read-only
// open file of its own with a read lock on it (an open file description
// lock: it belongs to the open file, is kept by every copy of the
// descriptor and goes with the last of them). With it a runtime can drop
// its own lock and nothing more: it can neither release executor.lock,
// which is never handed to a child, nor lock the others out, since a write
// lock needs a file opened for writing.
//
// Move-only; the object owns its descriptor.
class RuntimeGuard {
 public:
  // The guard of one runtime, to be handed to it as its descriptor 3 (the
  // descriptor itself is close-on-exec). The caller may close its copy once
  // the runtime runs. Creates the file with mode 0600 when missing; a
  // symbolic link or anything but a regular file in its place is refused.
  // CVError.storage when the file cannot be opened so or locked.
  static RuntimeGuard share(const std::filesystem::path& directory);

  // For the holder of the directory's executor.lock, before it works on the
  // directory: every process that still has the guard open is a leftover
  // of an executor that has ended. Gives them a moment to end by themselves
  // (the supervisors end their groups within about half a second of their
  // executor's end), then ends the rest, including those that dropped their
  // lock. True once none holds the lock; false when some still do after a
  // few seconds (one the caller may not signal). CVError.storage when the
  // file cannot be opened as share describes.
  static bool endLeftovers(const std::filesystem::path& directory);

  ~RuntimeGuard();
  RuntimeGuard(RuntimeGuard&& other) noexcept;
  RuntimeGuard& operator=(RuntimeGuard&& other) noexcept;
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;

  int descriptor() const { return fd_; }

 private:
  explicit RuntimeGuard(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace corvane
