#pragma once

#include <sys/types.h>

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>

namespace corvane::app {

// Tells whether the tray app's own executable has been replaced on disk while
// it runs: apt and unattended-upgrades write the new build beside the old one
// and rename it over the old path, so the path then names another file while
// this process still runs the old image.
//
// The executor has the same check (its ExecutableWatch), but it runs a
// blocking loop on a thread of its own; the app must never block its main
// thread, so this counterpart is driven by Qt's event loop: a watch on the
// executable's folder (inotify behind QFileSystemWatcher) and a slow timer for
// what the folder watch misses (the folder itself renamed or gone, a watch the
// system refused).
//
// Only a regular, executable file of another identity counts as a
// replacement. A path that is missing, or that holds a symbolic link or
// anything else, is not: the link is never followed, and the app goes on with
// the build it runs. Lives on the main thread.
class AppExecutableWatch : public QObject {
  Q_OBJECT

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
    unreadable,  // the system would not tell
  };

  // path: where the app was started from; running: the identity of the
  // image the process runs. fallback: how often the path is looked at when
  // the folder watch said nothing.
  AppExecutableWatch(std::filesystem::path path, Identity running,
                     std::chrono::milliseconds fallback = std::chrono::minutes(1), QObject* parent = nullptr);

  // The watch for this process, or nothing when the system does not tell
  // which file it runs, or when the path does not name the running image
  // already at start (a loop of restarts must never begin).
  static std::unique_ptr<AppExecutableWatch> forRunningProcess(QObject* parent = nullptr);

  // Begins watching; the first look happens at once.
  void start();
  // What the path names now; never follows a link, never fails.
  State check() const noexcept;
  // Whether the last look found a replacement.
  bool replaced() const { return state_ == State::replaced; }
  // Looks at the path now; what replaced() then answers.
  bool lookNow();
  const std::filesystem::path& path() const { return path_; }

 signals:
  // The last look found another answer to replaced().
  void replacedChanged(bool replaced);

 private:
  void watchFolder();

  std::filesystem::path path_;
  Identity running_;
  State state_ = State::same;
  QFileSystemWatcher folder_;
  QTimer fallback_;
};

}  // namespace corvane::app
