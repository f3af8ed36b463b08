/*
 * Watches one directory through an inotify descriptor. start opens the descriptor and adds one
 * watch. The move constructor hands the descriptor over and leaves -1 behind, so only one
 * destructor closes it. wait polls once, then drains every queued event into names and flags.
 */
#include "platform/DirectoryWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace corvane::platform {

std::optional<DirectoryWatch> DirectoryWatch::start(const std::filesystem::path& directory) {
  // IN_NONBLOCK lets the drain loop in wait stop at an empty queue instead of blocking.
  int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                  IN_ONLYDIR | IN_DONT_FOLLOW;
  if (inotify_add_watch(descriptor, directory.c_str(), mask) < 0) {
    close(descriptor);
    return std::nullopt;
  }
  return DirectoryWatch(descriptor);
}

DirectoryWatch::DirectoryWatch(int descriptor) : descriptor_(descriptor) {}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

DirectoryWatch::~DirectoryWatch() {
  if (descriptor_ >= 0) close(descriptor_);
}

DirectoryWatch::Changes DirectoryWatch::wait(double seconds) {
  Changes changes;
  pollfd event{descriptor_, POLLIN, 0};
  // Negative seconds become 0, which does not wait, and fractions round up, so 0.0001 seconds
  // waits 1 ms rather than none.
  int milliseconds = static_cast<int>(std::ceil(std::max(seconds, 0.0) * 1000));
  int ready;
  while ((ready = poll(&event, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return changes;

  // There is room for 16 events, each with the longest name. Reading repeats until read returns no
  // more, so one call takes the whole queue.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t count = read(descriptor_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
      inotify_event header;
      std::memcpy(&header, buffer + offset, sizeof header);
      const char* name = buffer + offset + sizeof header;
      // header.len includes the name's NUL padding, so the next event begins after it; strnlen
      // trims that padding.
      offset += static_cast<ssize_t>(sizeof header + header.len);
      if (header.mask & IN_Q_OVERFLOW) changes.overflowed = true;
      // IN_IGNORED comes when the kernel drops the watch itself.
      if (header.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) changes.ended = true;
      if (header.len > 0) changes.names.emplace_back(name, strnlen(name, header.len));
    }
  }
  return changes;
}

}  // namespace corvane::platform
