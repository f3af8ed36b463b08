/*
 * Notices a newer build installed over the running executable without blocking the main thread. A
 * folder watch and a periodic fallback timer both lead to lookNow, which compares what the path
 * names now with the state it last recorded. lookNow signals only when the answer to replaced()
 * flips. forRunningProcess builds a watch only when the path names the running image at creation.
 * start must then be called to add the folder watch, start the timer and make the first look.
 */
#include "app/model/AppExecutableWatch.h"

#include <sys/stat.h>

#include "platform/Log.h"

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
    : QObject(parent), file_(std::move(path), running) {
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
  std::optional<platform::ExecutableFile> file = platform::ExecutableFile::ofRunningProcess();
  if (!file) {
    logger().notice("The app's own path is unknown; a newer build installed over it will not be noticed");
    return nullptr;
  }
  // Any answer other than same gives no watch at all, whether the path is already replaced,
  // missing or not a regular executable.
  if (file->check() != State::same) {
    logger().notice("The app's path " + file->path().string() +
                    " does not name the running image; a newer build installed over it will not be noticed");
    return nullptr;
  }
  return std::make_unique<AppExecutableWatch>(file->path(), file->running(), std::chrono::minutes(1), parent);
}

void AppExecutableWatch::start() {
  watchFolder();
  fallback_.start();
  lookNow();
}

bool AppExecutableWatch::lookNow() {
  State now = check();
  bool wasReplaced = replaced();
  // The notice is logged only on a change into a missing or unusable state, so repeated looks that
  // find the same trouble stay silent.
  if (now != state_ && now != State::same && now != State::replaced)
    logger().notice("The app's executable " + file_.path().string() +
                    " is missing or no longer a regular executable file; the app carries on with the running build");
  state_ = now;
  if (replaced() && !wasReplaced) logger().notice("A newer build was installed over " + file_.path().string());
  // wasReplaced is read before state_ is overwritten, so the signal fires only on a flip: same to
  // replaced emits true, replaced to replaced emits nothing, replaced to missing emits false.
  if (replaced() != wasReplaced) emit replacedChanged(replaced());
  return replaced();
}

void AppExecutableWatch::watchFolder() {
  QString folder = QString::fromStdString(file_.path().parent_path().string());
  // The timer calls this on every tick, so a folder already in the watch list returns here and is
  // never added twice.
  if (folder_.directories().contains(folder)) return;
  // Only a real folder is watched: a link put in its place is not followed
  // (the look itself never follows one either).
  struct stat status {};
  if (lstat(file_.path().parent_path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  folder_.addPath(folder);
}

}  // namespace corvane::app
