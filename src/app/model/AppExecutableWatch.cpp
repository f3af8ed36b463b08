#include "app/model/AppExecutableWatch.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/Log.h"
#include "platform/SystemInfo.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("app");
  return log;
}

}  // namespace

AppExecutableWatch::AppExecutableWatch(fs::path path, Identity running, std::chrono::milliseconds fallback,
                                       QObject* parent)
    : QObject(parent), path_(std::move(path)), running_(running) {
  fallback_.setInterval(fallback);
  connect(&fallback_, &QTimer::timeout, this, [this] {
    // A folder that went (the bundle renamed, say) is watched again once
    // it is back.
    watchFolder();
    lookNow();
  });
  connect(&folder_, &QFileSystemWatcher::directoryChanged, this, &AppExecutableWatch::lookNow);
}

std::unique_ptr<AppExecutableWatch> AppExecutableWatch::forRunningProcess(QObject* parent) {
  std::optional<fs::path> path = platform::runningExecutable();
  std::optional<fs::path> image = platform::runningImage();
  struct stat status {};
  if (!path || !path->is_absolute() || !image || stat(image->c_str(), &status) != 0) {
    logger().notice("The app's own path is unknown; a newer build installed over it will not be noticed");
    return nullptr;
  }
  auto watch = std::make_unique<AppExecutableWatch>(*path, Identity{status.st_dev, status.st_ino},
                                                    std::chrono::minutes(1), parent);
  if (watch->check() != State::same) {
    logger().notice("The app's path " + path->string() +
                    " does not name the running image; a newer build installed over it will not be noticed");
    return nullptr;
  }
  return watch;
}

void AppExecutableWatch::start() {
  watchFolder();
  fallback_.start();
  lookNow();
}

AppExecutableWatch::State AppExecutableWatch::check() const noexcept {
  struct stat status {};
  if (lstat(path_.c_str(), &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? State::missing : State::unreadable;
  if (!S_ISREG(status.st_mode)) return State::unusable;
  if (Identity{status.st_dev, status.st_ino} == running_) return State::same;
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return State::unusable;
  return State::replaced;
}

bool AppExecutableWatch::lookNow() {
  State now = check();
  bool wasReplaced = replaced();
  if (now != state_ && now != State::same && now != State::replaced)
    logger().notice("The app's executable " + path_.string() +
                    " is missing or no longer a regular executable file; the app carries on with the running build");
  state_ = now;
  if (replaced() && !wasReplaced) logger().notice("A newer build was installed over " + path_.string());
  if (replaced() != wasReplaced) emit replacedChanged(replaced());
  return replaced();
}

void AppExecutableWatch::watchFolder() {
  QString folder = QString::fromStdString(path_.parent_path().string());
  if (folder_.directories().contains(folder)) return;
  // Only a real folder is watched: a link put in its place is not followed
  // (the look itself never follows one either).
  struct stat status {};
  if (lstat(path_.parent_path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  folder_.addPath(folder);
}

}  // namespace corvane::app
