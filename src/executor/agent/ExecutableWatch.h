#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/ExecutableFile.h"

namespace corvane {

// Tells whether the executable the process was started from has been
// replaced on disk by another build: an upgrade from outside the app (apt,
// unattended-upgrades) writes the new file beside the old one and renames it
// over the old path, so the path then names another file while the process
// still runs the old image. The executor hands over to the new build when it
// sees this (Agent::handOver), and the service manager starts the new one.
//
// Only a regular, executable file counts as a replacement. A path that is
// missing, or that holds a symbolic link or anything else, is never handed
// over to: starting the path would fail, and the service manager would try
// again and again, or it would follow a link nobody vouched for. The running
// executor carries on in those cases.
//
// Thread-safe: every operation only reads the file system.
class ExecutableWatch {
 public:
  using Identity = platform::ExecutableFile::Identity;
  using State = platform::ExecutableFile::State;

  // How often the watch looks at the path when nothing told it to: the
  // folder watch misses a replacement of the folder itself (a whole bundle
  // renamed over), and may not be available at all.
  static constexpr double fallbackInterval = 60;

  // path: where the executable was started from; running: the identity of
  // the image the process runs. The build the path's bundle states now is
  // taken as the running one, for the log.
  ExecutableWatch(std::filesystem::path path, Identity running);

  // The watch for this process: the path the kernel reports for it and the
  // identity of its image. Nothing (logged) when the system does not tell,
  // or when the path does not name the running image already at start: a
  // process run from a place it cannot see (another mount namespace), or
  // one whose file went before it looked, must not hand over at once and be
  // started again in a loop.
  static std::optional<ExecutableWatch> forRunningProcess();

  // What the path names now; never follows a link, never fails.
  State check() const noexcept;

  // The running and the replacing build, for the log: the builds as their
  // bundles' Info.plist states them when readable, and the files' inodes.
  std::string describeReplacement() const;

  // Calls replaced() whenever a look at the path finds it replaced: after
  // each change of its name in its folder (inotify), and every
  // fallbackInterval seconds. Logs once when the path goes missing or
  // unusable. Runs until active() is false, which it asks about once a
  // second. Never throws.
  void run(const std::function<bool()>& active, const std::function<void()>& replaced) const;

  const std::filesystem::path& path() const { return file_.path(); }

 private:
  platform::ExecutableFile file_;
  std::string runningBuild_;
};

}  // namespace corvane
