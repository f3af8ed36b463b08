#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/ExecutableFile.h"

namespace corvane::app {

// Tells whether the tray app's own executable has been replaced on disk while
// it runs: apt and unattended-upgrades write the new build beside the old one
// and rename it over the old path, so the path then names another file while
// this process still runs the old image.
//
// The look itself is the executor's (platform::ExecutableFile: a link is
// never followed, only a regular executable file of another identity counts).
// The executor's watch runs a blocking loop on a thread of its own; the app
// must never block its main thread, so its watch is driven by Qt's event
// loop: a watch on the executable's folder (inotify behind
// QFileSystemWatcher) and a slow timer for what the folder watch misses (the
// folder itself renamed or gone, a watch the system refused). Lives on the
// main thread.
class AppExecutableWatch : public QObject {
  Q_OBJECT

 public:
  using Identity = platform::ExecutableFile::Identity;
  using State = platform::ExecutableFile::State;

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
  State check() const noexcept { return file_.check(); }
  // Whether the last look found a replacement.
  bool replaced() const { return state_ == State::replaced; }
  // Looks at the path now; what replaced() then answers.
  bool lookNow();
  const std::filesystem::path& path() const { return file_.path(); }

 signals:
  // The last look found another answer to replaced().
  void replacedChanged(bool replaced);

 private:
  void watchFolder();

  platform::ExecutableFile file_;
  State state_ = State::same;
  QFileSystemWatcher folder_;
  QTimer fallback_;
};

}  // namespace corvane::app
