/*
 * Checks RuntimeGuard, a shared read-only handle on codex-runtimes.lock, against DirectoryLock,
 * the executor's exclusive lock on the same directory. A guard's descriptor is passed to forked
 * children in sessions of their own. Taking the DirectoryLock must SIGKILL those still holding
 * that descriptor, whether or not they dropped its lock, and spare those holding other files. A
 * guard's descriptor can neither take a write lock nor keep the executor or later guards out. Both
 * classes throw CVError when anything but a regular file sits at the lock path.
 */
#include "executor/state/RuntimeGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "executor/state/DirectoryLock.h"
#include "executor/support/CVError.h"
#include "support/ProcessGroups.h"
#include "support/ReadFile.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// l_start and l_len stay zero, which covers the whole file. F_OFD_SETLK ties the lock to the open
// file description and does not wait, so a forked child sharing the descriptor shares the lock.
bool lockWhole(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

class RuntimeGuardTest : public ::testing::Test {
 protected:
  // A child that keeps everything this process has open, in a session of
  // its own, as a runtime's child that slipped out of the supervisor's group
  // would; with dropLock it first lets the guard's lock go, as a careless or
  // hostile runtime may. Returns once the child is ready.
  static pid_t stray(int guard, bool dropLock) {
    // The pipe makes the parent wait until the child has finished setsid and any unlock, so
    // callers never race the child's setup.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      // setsid gives the child its own session and process group, so signalling the parent's group
      // does not reach it.
      setsid();
      if (dropLock) {
        struct flock lock {};
        lock.l_type = F_UNLCK;
        // The child shares the parent's open file description, so this unlock also releases the
        // guard's lock. A leftover must then be found by the descriptor it holds, not by a lock.
        fcntl(guard, F_OFD_SETLK, &lock);
      }
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      // pause in a loop keeps the child alive until a signal kills it.
      for (;;) pause();
    }
    char byte;
    if (pid > 0 && read(ready[0], &byte, 1) != 1) pid = -1;
    close(ready[0]);
    close(ready[1]);
    if (pid > 0) test::recordProcessGroup(pid);
    return pid;
  }

  // The child's wait status, or nothing while it still runs.
  static std::optional<int> ended(pid_t pid, double seconds) { return test::waitForChild(pid, seconds); }

  test::TemporaryDirectory directory;
  fs::path file = directory / "codex-runtimes.lock";
};

TEST_F(RuntimeGuardTest, TakingTheDirectoryEndsWhatStillHoldsTheGuard) {
  for (bool dropLock : {false, true}) {
    SCOPED_TRACE(dropLock ? "the stray dropped its lock" : "the stray holds its lock");
    pid_t leftover;
    {
      // The guard goes out of scope here, leaving the stray as the only holder of its descriptor.
      RuntimeGuard guard = RuntimeGuard::share(directory.path());
      leftover = stray(guard.descriptor(), dropLock);
      ASSERT_GT(leftover, 0);
    }
    // A process with other files open, this directory's executor.lock among
    // them, is no leftover.
    int unrelated = open((directory / "executor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    pid_t bystander = stray(unrelated, false);
    close(unrelated);
    ASSERT_GT(bystander, 0);

    {
      DirectoryLock lock(directory.path());
      EXPECT_TRUE(lock.tryLock());
      auto status = ended(leftover, 30);
      ASSERT_TRUE(status.has_value()) << "the leftover still runs";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
      // A zero-second wait only checks that the bystander still runs.
      EXPECT_FALSE(ended(bystander, 0).has_value()) << "a bystander was ended";
    }
    // The bystander is killed and reaped here so the next round starts without it.
    kill(bystander, SIGKILL);
    ended(bystander, 30);
  }
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(RuntimeGuardTest, AGuardCanNeitherFreeTheExecutorsLockNorLockOthersOut) {
  DirectoryLock executor(directory.path());
  ASSERT_TRUE(executor.tryLock());
  RuntimeGuard guard = RuntimeGuard::share(directory.path());
  int fd = guard.descriptor();

  // Everything a runtime could try with its descriptor 3.
  errno = 0;
  EXPECT_FALSE(lockWhole(fd, F_WRLCK));
  EXPECT_EQ(errno, EBADF) << "a read-only guard cannot take a write lock";
  // The results of these calls are ignored; the checks below judge what they left behind.
  flock(fd, LOCK_EX | LOCK_NB);
  flock(fd, LOCK_UN);
  lockWhole(fd, F_UNLCK);

  EXPECT_FALSE(DirectoryLock(directory.path()).tryLock()) << "a second executor got in";
  // share must still succeed, so nothing above left an exclusive lock in place.
  EXPECT_NO_THROW(RuntimeGuard::share(directory.path())) << "the next runtime was locked out";
}

TEST_F(RuntimeGuardTest, RefusesAnythingButARegularFile) {
  fs::path elsewhere = directory / "elsewhere";
  { std::ofstream(elsewhere) << "not a lock"; }
  struct Case {
    std::string name;
    void (*plant)(const fs::path& file, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"link to a file", [](const fs::path& f, const fs::path& e) { fs::create_symlink(e, f); }},
      {"dangling link", [](const fs::path& f, const fs::path& e) { fs::create_symlink(e.string() + "-absent", f); }},
      {"directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(file, elsewhere);
    EXPECT_THROW(RuntimeGuard::share(directory.path()), CVError);
    DirectoryLock lock(directory.path());
    EXPECT_THROW(lock.tryLock(), CVError);
    EXPECT_FALSE(lock.isLocked());
    // executor.lock was let go again.
    int raw = open((directory / "executor.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    EXPECT_EQ(flock(raw, LOCK_EX | LOCK_NB), 0);
    close(raw);
    // fs::remove clears the link, empty directory or FIFO alone, so each case starts from an empty
    // lock path.
    fs::remove(file);
  }
  // The dangling target was never created and the linked file kept its bytes, so neither class
  // followed a link.
  EXPECT_FALSE(fs::exists(elsewhere.string() + "-absent"));
  EXPECT_EQ(test::readFile(elsewhere), "not a lock");
}

}  // namespace
}  // namespace corvane
