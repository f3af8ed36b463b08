#include "executor/agent/ExecutableWatch.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "executor/support/PackagedEnvironment.h"
#include "platform/Clock.h"
#include "platform/DirectoryWatch.h"
#include "platform/Log.h"
#include "platform/SystemInfo.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("executor");
  return log;
}

// The build an executable's bundle states, "0.2.0 (build 7)"; nothing for an
// executable outside a bundle or a bundle whose Info.plist cannot be read.
std::optional<std::string> bundleBuild(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") return std::nullopt;
  try {
    InfoDictionary info = readInfoPlist(folder.parent_path() / "Info.plist");
    auto version = info.find("CFBundleShortVersionString");
    auto build = info.find("CFBundleVersion");
    if (version == info.end() || build == info.end()) return std::nullopt;
    // Bounded: a damaged file must not flood the log.
    constexpr size_t limit = 64;
    return version->second.substr(0, limit) + " (build " + build->second.substr(0, limit) + ")";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ExecutableWatch::ExecutableWatch(fs::path path, Identity running)
    : path_(std::move(path)), running_(running), runningBuild_(bundleBuild(path_).value_or("unknown")) {}

std::optional<ExecutableWatch> ExecutableWatch::forRunningProcess() {
  std::optional<fs::path> path = platform::runningExecutable();
  std::optional<fs::path> image = platform::runningImage();
  struct stat status {};
  if (!path || !path->is_absolute() || !image || stat(image->c_str(), &status) != 0) {
    logger().notice("The executable's path is unknown; a replacement on disk will not be noticed");
    return std::nullopt;
  }
  ExecutableWatch watch(*path, Identity{status.st_dev, status.st_ino});
  if (watch.check() != State::same) {
    logger().notice("The executable's path " + path->string() +
                    " does not name the running image; a replacement on disk will not be noticed");
    return std::nullopt;
  }
  return watch;
}

ExecutableWatch::State ExecutableWatch::check() const noexcept {
  struct stat status {};
  if (lstat(path_.c_str(), &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? State::missing : State::unreadable;
  if (!S_ISREG(status.st_mode)) return State::unusable;
  if (Identity{status.st_dev, status.st_ino} == running_) return State::same;
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return State::unusable;
  return State::replaced;
}

std::string ExecutableWatch::describeReplacement() const {
  std::string text = path_.string() + ": running build " + runningBuild_ + " (inode " + std::to_string(running_.inode) +
                     "), new build ";
  text += bundleBuild(path_).value_or("unknown");
  struct stat status {};
  if (lstat(path_.c_str(), &status) == 0) text += " (inode " + std::to_string(status.st_ino) + ")";
  return text;
}

void ExecutableWatch::run(const std::function<bool()>& active, const std::function<void()>& replaced) const {
  try {
    std::optional<platform::DirectoryWatch> watch;
    double lastLook = platform::continuousSeconds();
    State logged = State::same;
    bool look = true;  // a replacement may have come before the watch began
    const std::string name = path_.filename().string();
    while (active()) {
      // A folder that went (renamed with the bundle, say) is watched again
      // once it is back; until then the slow look alone sees a change.
      if (!watch) {
        if (auto started = platform::DirectoryWatch::start(path_.parent_path())) watch.emplace(std::move(*started));
      }
      if (watch) {
        platform::DirectoryWatch::Changes changes = watch->wait(1);
        for (const auto& changed : changes.names)
          if (changed == name) look = true;
        if (changes.overflowed || changes.ended) look = true;
        if (changes.ended) watch.reset();
      } else {
        // No watch to wait on: a plain pause keeps the loop at its pace.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      double now = platform::continuousSeconds();
      if (now - lastLook >= fallbackInterval) look = true;
      if (!look) continue;
      look = false;
      lastLook = now;

      State state = check();
      if (state == State::replaced) {
        replaced();
      } else if (state != logged && state != State::same) {
        const char* what = state == State::missing    ? " is missing"
                           : state == State::unusable ? " is no longer a regular executable file"
                                                      : " cannot be looked at";
        logger().notice("The executable " + path_.string() + what + "; the executor carries on with the running build");
      }
      logged = state;
    }
  } catch (const std::exception&) {
    // Without the watch the executor goes on; it only misses a hand-over.
  }
}

}  // namespace corvane
