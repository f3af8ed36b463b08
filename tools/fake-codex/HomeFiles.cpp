/*
 * Reads whole home files and replaces them atomically using POSIX calls. Reads refuse links and
 * non-regular files. Writes go to a temporary name unique to the process and are renamed over the
 * target, so a reader sees either the old content or the new.
 */
#include "HomeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::fakecodex {

namespace fs = std::filesystem;

std::optional<std::string> readHomeFile(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a link in the last component, which is then reported like an
  // absent file.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // fstat checks the descriptor that was actually opened, not the path again.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the loop and returns whatever was read so far.
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

void writeHomeFile(const fs::path& path, const std::string& content) {
  fs::path temporary = path;
  // The pid suffix separates processes; a leftover from an earlier process with the same pid is
  // removed first, because O_EXCL would otherwise fail.
  temporary += ".tmp." + std::to_string(getpid());
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as failure so the loop cannot spin, and the temporary file is
    // removed.
    if (n <= 0) {
      close(fd);
      unlink(temporary.c_str());
      throw std::runtime_error("cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  // rename replaces the target in one step when both paths are on one filesystem.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    throw std::runtime_error("cannot rename into " + path.string() + ": " + std::strerror(errno));
  }
}

}  // namespace corvane::fakecodex
