#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

// Tells which entries of one directory appeared, were replaced (a file
// renamed over them), renamed away or removed, or were closed after writing.
// Changes inside a file that stays open are not seen, and nothing below the
// directory is watched. Move-only; one thread at a time.
class DirectoryWatch {
 public:
  // Nothing when the system refuses: the path is a symbolic link (never
  // followed) or not a directory, or the user's watch limit is reached.
  static std::optional<DirectoryWatch> start(const std::filesystem::path& directory);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) = delete;
  ~DirectoryWatch();

  struct Changes {
    // The names of the entries that changed, in order, repeated as often.
    std::vector<std::string> names;
    // Changes were dropped (too many at once): any entry may have changed.
    bool overflowed = false;
    // The directory was removed or moved: nothing more will be reported.
    bool ended = false;
  };

  // Waits at most seconds for changes and takes every one that has arrived;
  // empty when none came in time.
  Changes wait(double seconds);

 private:
  explicit DirectoryWatch(int descriptor);

  int descriptor_;
};

}  // namespace corvane::platform
