#include "executor/service/LaunchAgent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "executor/coordinator/CoordinatorClient.h"
#include "executor/support/CVError.h"
#include "executor/support/PrivateFiles.h"
#include "executor/support/Sha256.h"
#include "localization/L10n.h"

namespace corvane {

namespace {

// Whether anything is at path, a dangling link included.
bool somethingAt(const std::filesystem::path& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool isLink(const std::filesystem::path& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool fileExists(const std::filesystem::path& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void writeNewFile(const std::filesystem::path& file, const std::string& bytes) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw CVError::storage();
  ssize_t written = write(fd, bytes.data(), bytes.size());
  bool complete = written == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  close(fd);
  // A short write leaves the file: it is ours, named after the directory,
  // and the next install says it exists rather than overwriting in silence.
  if (!complete) throw CVError::storage();
}

}  // namespace

LaunchAgent::LaunchAgent(const std::filesystem::path& directory, platform::ServiceManager manager,
                         std::filesystem::path unitFolder, platform::Linger linger)
    : directory_(directory),
      manager_(std::move(manager)),
      linger_(std::move(linger)),
      label_("com.corvane.executor." + sha256Hex(directory.string()).substr(0, 12)),
      unitFile_(std::move(unitFolder) / (label_ + ".service")) {}

std::string LaunchAgent::rendered(const std::filesystem::path& tool, const std::filesystem::path& codex) const {
  using platform::quotedUnitWord;
  std::string execStart = platform::quotedUnitProgram(tool.string());
  for (const std::string& word :
       {std::string("--data-dir"), directory_.string(), std::string("agent"), std::string("--codex"), codex.string()})
    execStart += " " + quotedUnitWord(word);
  // The manager restarts the executor whenever it exits, at most every 15
  // seconds and for ever (no start limit): a background executor that gives
  // up after a few crashes is one the user never hears from again. The
  // watchdog restarts one that still runs but no longer makes progress.
  // Standard error goes to the journal, where a start that fails says why.
  // The disk priority is the lowest of the best-effort class, not the idle
  // class: on a busy disk an idle-class executor can wait on its journal's
  // fsync past the watchdog and be killed in the middle of a task. A stop
  // gives the executor a few seconds to end on its own before it is killed.
  return "[Unit]\n"
         "Description=Corvane background executor\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" +
         execStart +
         "\n"
         "Environment=\"PATH=/usr/bin:/bin:/usr/sbin:/sbin\"\n"
         "Restart=always\n"
         "RestartSec=15\n"
         "WatchdogSec=60\n"
         "TimeoutStopSec=5\n"
         "Nice=10\n"
         "IOSchedulingClass=best-effort\n"
         "IOSchedulingPriority=7\n"
         "UMask=0077\n"
         "StandardOutput=null\n"
         "StandardError=journal\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Json LaunchAgent::install(const std::filesystem::path& tool, const std::filesystem::path& codex) const {
  coordinator(directory_);  // only a paired directory is worth running
  if (somethingAt(unitFile_))
    throw CVError::invalid(
        L10n::text("A background task already exists for this directory; uninstall the old version first"));
  privateDirectory(unitFile_.parent_path());
  std::string bytes = rendered(tool, codex);
  writeNewFile(unitFile_, bytes);
  // Waits for the executor's ready notice, so the status printed below is
  // that of a started service. One that cannot start is not kept: the
  // manager would restart it for ever in the background.
  if (!manager_.reload() || !manager_.enableAndStart(unitName())) {
    manager_.disableNow(unitName());
    std::error_code ignored;
    std::filesystem::remove(unitFile_, ignored);
    manager_.reload();
    throw CVError::invalid(L10n::text("The background task could not start; it was not kept"));
  }
  return status();
}

std::optional<std::string> LaunchAgent::keepRunningAfterLogout(bool enable) const {
  using State = platform::Linger::State;
  platform::Linger::Answer answer = linger_.state();
  if (answer.state == State::on) return std::nullopt;
  if (!enable) {
    // Without an answer there is nothing sound to say: no login manager (a
    // container, a system without systemd-logind) means no logout that
    // stops the user manager, and one that stalls now says nothing of
    // tomorrow. A notice that may be wrong would only teach the user to
    // ignore it.
    if (answer.state == State::unknown) return std::nullopt;
    return L10n::text(
        "The background service stops when you log out. To keep it running, run: loginctl enable-linger %1$@ "
        "(install --enable-linger does this for you)",
        linger_.userName());
  }
  platform::Linger::Result enabled = linger_.enable();
  if (enabled) return std::nullopt;
  std::string reason = enabled.message;
  using Outcome = platform::Linger::Result::Outcome;
  if (enabled.outcome == Outcome::notStarted)
    reason = L10n::text("loginctl could not be started");
  else if (enabled.outcome == Outcome::timedOut)
    reason = L10n::text("loginctl did not answer in time");
  else if (reason.empty())
    reason = L10n::text("loginctl gave no reason");
  // The service stays: it runs, and installing it again would only fail on
  // the unit that is there. What is missing needs root's rights, or a policy
  // that grants it, which this program never asks for.
  throw CVError::invalid(
      L10n::text("The background service is installed and running, but lingering could not be turned on (%1$@). To "
                 "keep it running after you log out, run: sudo loginctl enable-linger %2$@",
                 reason, linger_.userName()));
}

Json LaunchAgent::uninstall() const {
  if (isLink(unitFile_)) throw CVError::storage();
  // An enabled unit between two restarts is not active, yet it would come
  // back at the next login: either state means it must be stopped first.
  if (manager_.isActive(unitName()) || manager_.isEnabled(unitName())) {
    if (!manager_.disableNow(unitName()))
      throw CVError::invalid(L10n::text("Cannot stop the background task; its unit file was kept"));
  }
  if (somethingAt(unitFile_)) {
    std::error_code error;
    std::filesystem::remove(unitFile_, error);
    if (error) throw CVError::storage();
    manager_.reload();
  }
  return Json{{"installed", false}, {"label", label_}, {"loaded", false}};
}

// Loaded means the manager keeps the executor running: also while it waits
// to restart it, when the service is not active.
Json LaunchAgent::status() const {
  return Json{{"installed", fileExists(unitFile_)}, {"label", label_}, {"loaded", manager_.isLoaded(unitName())}};
}

}  // namespace corvane
