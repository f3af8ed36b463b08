#include "platform/LoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/SystemInfo.h"

namespace corvane::platform {

namespace {

bool isRegularFile(const std::filesystem::path& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A unit file is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t unitSizeLimit = 64 * 1024;

// The file at path when it is a regular file (not through a link) of at
// most unitSizeLimit bytes.
std::optional<std::string> readUnit(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[4096];
  while (ok) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0) ok = false;
    if (count <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
    if (bytes.size() > unitSizeLimit) ok = false;
  }
  close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// Replaces path with bytes in one step: a private temporary file beside it,
// flushed, then renamed over it.
bool writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  std::filesystem::path temporary = path;
  temporary += ".new-" + std::to_string(getpid());
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// A failure of our own, with nothing from the manager to tell.
ServiceManager::Result failure() { return {}; }

}  // namespace

std::string LoginItem::withProgram(std::string_view unitText, const std::filesystem::path& program) {
  constexpr std::string_view key = "ExecStart=";
  std::size_t line = 0;
  while (line < unitText.size() && unitText.compare(line, key.size(), key) != 0) {
    std::size_t next = unitText.find('\n', line);
    if (next == std::string_view::npos) return std::string(unitText);
    line = next + 1;
  }
  if (line >= unitText.size()) return std::string(unitText);
  // The program is the line's first word: double-quoted (with backslash
  // escapes) or up to the first blank.
  std::size_t start = line + key.size();
  std::size_t end = start;
  if (end < unitText.size() && unitText[end] == '"') {
    for (++end; end < unitText.size() && unitText[end] != '"' && unitText[end] != '\n'; ++end)
      if (unitText[end] == '\\') ++end;
    if (end < unitText.size() && unitText[end] == '"') ++end;
  } else {
    while (end < unitText.size() && unitText[end] != ' ' && unitText[end] != '\t' && unitText[end] != '\n') ++end;
  }
  return std::string(unitText.substr(0, start)) + quotedUnitProgram(program.string()) +
         std::string(unitText.substr(end));
}

LoginItem::LoginItem(std::filesystem::path unitTemplate, ServiceManager manager, std::filesystem::path unitFolder)
    : unitTemplate_(std::move(unitTemplate)),
      manager_(std::move(manager)),
      unitFolder_(std::move(unitFolder)),
      unitName_(unitTemplate_.filename().string()) {}

std::filesystem::path LoginItem::unitTemplate(const std::filesystem::path& bundle, std::string_view bundleIdentifier) {
  return bundle / "Contents/Library/systemd/user" / (std::string(bundleIdentifier) + ".executor.service");
}

LoginItemCheck LoginItem::check() const {
  if (!isRegularFile(unitTemplate_)) return {LoginItemStatus::notFound, {}};
  auto enabled = manager_.enabledState(unitName_);
  if (enabled) return {LoginItemStatus::enabled, {}};
  if (enabled.reach != ServiceManager::Reach::answered) return {LoginItemStatus::unavailable, enabled};
  return {LoginItemStatus::notRegistered, {}};
}

ServiceManager::Result LoginItem::registerService() const {
  auto bundleUnit = readUnit(unitTemplate_);
  if (!bundleUnit) return failure();
  // Contents/Library/systemd/user/<unit> → Contents/MacOS/corvane-mac.
  std::filesystem::path contents = unitTemplate_.parent_path().parent_path().parent_path().parent_path();
  std::string unit = withProgram(*bundleUnit, std::filesystem::absolute(contents) / "MacOS/corvane-mac");

  std::filesystem::path file = unitFolder_ / unitName_;
  std::error_code error;
  bool linked = std::filesystem::is_symlink(file, error);
  auto registered = linked ? std::nullopt : readUnit(file);
  if (linked || (registered && *registered != unit)) {
    // Another bundle's executor (or an older registration of this one) must
    // not go on running: it is stopped before its unit is replaced. Disabling
    // also removes a link, which the manager would refuse to enable over.
    if (auto stopped = manager_.disableNow(unitName_); !stopped) return stopped;
    if (std::filesystem::is_symlink(file, error)) std::filesystem::remove(file, error);
  }
  if (!registered || *registered != unit) {
    if (!writeAtomically(file, unit)) return failure();
    if (auto reloaded = manager_.reload(); !reloaded) return reloaded;
  }
  return manager_.enableNow(unitName_);
}

ServiceManager::Result LoginItem::unregisterService() const {
  std::filesystem::path file = unitFolder_ / unitName_;
  std::error_code error;
  bool present = std::filesystem::is_symlink(file, error) || std::filesystem::exists(file, error) ||
                 manager_.isEnabled(unitName_) || manager_.isActive(unitName_);
  if (!present) return {true, {}};
  if (auto stopped = manager_.disableNow(unitName_); !stopped) return stopped;
  if (std::filesystem::is_symlink(file, error) || std::filesystem::exists(file, error)) {
    std::filesystem::remove(file, error);
    if (error) return failure();
    manager_.reload();
  }
  return {true, {}};
}

bool LoginItem::openSettings() const {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::is_directory(unitFolder_, error) ? unitFolder_ : homeDirectory();
  for (const char* opener : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
    if (access(opener, X_OK) != 0) continue;
    SpawnPlan plan;
    plan.program = opener;
    plan.arguments = {"xdg-open", folder.string()};
    plan.descriptors = {ChildDescriptor::nullDevice(), ChildDescriptor::nullDevice(), ChildDescriptor::nullDevice(),
                        ChildDescriptor::closed()};
    auto child = ChildProcess::spawn(plan);
    if (!child) return false;
    // xdg-open hands the folder to the file manager and returns.
    auto status = child->wait(continuousSeconds() + 10);
    if (!status) child->terminate(1);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  return false;
}

}  // namespace corvane::platform
