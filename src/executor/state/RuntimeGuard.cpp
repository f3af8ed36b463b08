#include "executor/state/RuntimeGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "executor/support/CVError.h"
#include "executor/support/DataDirectory.h"
#include "platform/Clock.h"
#include "platform/ProcessGroup.h"

namespace corvane {

namespace {

// How long leftovers may take to end by themselves, then how long ending
// them may take before the directory counts as still in use.
constexpr double leftoverGrace = 1;
constexpr double leftoverLimit = 5;

// The guard file opened without following a link and, so that a FIFO
// planted at the path cannot hold the open, without waiting; anything but a
// regular file is refused.
int openGuard(const std::filesystem::path& directory, int access) {
  std::filesystem::path file = directory / DataDirectory::runtimeLock;
  int fd = open(file.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) throw CVError::storage();
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw CVError::storage();
  }
  return fd;
}

// An open file description lock over the whole file, without waiting: true
// when taken, false when another open file holds a conflicting one.
bool lockWhole(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw CVError::storage();
  }
}

}  // namespace

RuntimeGuard RuntimeGuard::share(const std::filesystem::path& directory) {
  RuntimeGuard guard(openGuard(directory, O_RDONLY));
  // Refused only while a new holder of executor.lock is ending leftovers,
  // which no executor that still holds its own lock can meet.
  if (!lockWhole(guard.fd_, F_RDLCK)) throw CVError::storage();
  return guard;
}

bool RuntimeGuard::endLeftovers(const std::filesystem::path& directory) {
  RuntimeGuard own(openGuard(directory, O_RDWR));
  double start = platform::continuousSeconds();
  constexpr timespec interval{0, 20'000'000};
  for (;;) {
    bool free = lockWhole(own.fd_, F_WRLCK);
    double now = platform::continuousSeconds();
    // With the lock taken, what still has the file open dropped its lock
    // but is a leftover all the same.
    if (free || now - start >= leftoverGrace) platform::killProcessesHoldingFile(own.fd_);
    if (free) return true;
    if (now - start >= leftoverLimit) return false;
    nanosleep(&interval, nullptr);
  }
}

RuntimeGuard::~RuntimeGuard() {
  if (fd_ >= 0) close(fd_);
}

RuntimeGuard::RuntimeGuard(RuntimeGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RuntimeGuard& RuntimeGuard::operator=(RuntimeGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace corvane
