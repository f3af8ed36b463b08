#include "executor/agent/ExecutableWatch.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "executor/support/PackagedEnvironment.h"
#include "platform/Clock.h"
#include "platform/DirectoryWatch.h"
#include "platform/Log.h"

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
    : file_(std::move(path), running), runningBuild_(bundleBuild(file_.path()).value_or("unknown")) {}

std::optional<ExecutableWatch> ExecutableWatch::forRunningProcess() {
  std::optional<platform::ExecutableFile> file = platform::ExecutableFile::ofRunningProcess();
  if (!file) {
    logger().notice("The executable's path is unknown; a replacement on disk will not be noticed");
    return std::nullopt;
  }
  ExecutableWatch watch(file->path(), file->running());
  if (watch.check() != State::same) {
    logger().notice("The executable's path " + file->path().string() +
                    " does not name the running image; a replacement on disk will not be noticed");
    return std::nullopt;
  }
  return watch;
}

ExecutableWatch::State ExecutableWatch::check() const noexcept { return file_.check(); }

std::string ExecutableWatch::describeReplacement() const {
  const fs::path& path = file_.path();
  std::string text = path.string() + ": running build " + runningBuild_ + " (inode " +
                     std::to_string(file_.running().inode) + "), new build ";
  text += bundleBuild(path).value_or("unknown");
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) text += " (inode " + std::to_string(status.st_ino) + ")";
  return text;
}

void ExecutableWatch::run(const std::function<bool()>& active, const std::function<void()>& replaced) const {
  try {
    std::optional<platform::DirectoryWatch> watch;
    double lastLook = platform::continuousSeconds();
    State logged = State::same;
    bool look = true;  // a replacement may have come before the watch began
    const std::string name = file_.path().filename().string();
    while (active()) {
      // A folder that went (renamed with the bundle, say) is watched again
      // once it is back; until then the slow look alone sees a change.
      if (!watch) {
        if (auto started = platform::DirectoryWatch::start(file_.path().parent_path()))
          watch.emplace(std::move(*started));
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
        logger().notice("The executable " + file_.path().string() + what +
                        "; the executor carries on with the running build");
      }
      logged = state;
    }
  } catch (const std::exception&) {
    // Without the watch the executor goes on; it only misses a hand-over.
  }
}

}  // namespace corvane
