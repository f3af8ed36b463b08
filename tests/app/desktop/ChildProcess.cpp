/*
 * Starts a program in its own process group with a caller-given environment, stdin from /dev/null
 * and stdout and stderr appended to a log, and later ends that group. The constructor builds argv
 * and envp before forking so the child only makes system calls before execve. running() reaps with
 * WNOHANG and caches the exit status, which waitForExit and stop rely on; stop() signals the whole
 * group by negative id, escalates from SIGTERM to SIGKILL, and sets pid_ to -1 so the destructor's
 * own stop() does nothing.
 */
#include "app/desktop/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/ProcessGroups.h"

extern char** environ;

namespace corvane::test {

namespace {

// Maps a wait status to a shell-style code: a normal exit gives its code, death by signal gives
// 128 plus the signal, so SIGKILL (9) gives 137.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  // Entries without '=' are skipped; for a name that appears twice the later entry wins.
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const std::filesystem::path& log,
                           int keepDescriptor)
    : name_(program.filename().string()) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> argumentTexts = {program.string()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts;
  for (const auto& [key, value] : environment) environmentTexts.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps these two out of the program; only the dup2 copies onto 0, 1 and 2, which do
  // not carry the flag, survive execve.
  int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0) throw std::runtime_error("cannot open the log " + log.string());

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child joins its own group too, so it leads the group before execve whichever side runs
    // first.
    setpgid(0, 0);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    // Clearing FD_CLOEXEC lets this one descriptor survive execve, such as the write end of Xvfb's
    // display pipe.
    if (keepDescriptor >= 0) fcntl(keepDescriptor, F_SETFD, 0);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the atexit handlers and buffered output inherited from the parent; 127 is the
    // code of a failed exec.
    _exit(127);
  }
  // Also here, so that the group exists before anyone signals it.
  setpgid(pid_, pid_);
  close(output);
  close(input);
  recordProcessGroup(pid_);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  // Once a status is cached the child has been reaped, so its pid is never waited on again.
  if (status_ || pid_ < 0) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = exitStatus(status);
  // waitpid returning 0 or an error leaves status_ empty, so the program still counts as running.
  return !status_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms; returns nothing if the limit passes while it still runs.
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status_;
}

void ChildProcess::signal(int number) const {
  // The negative id addresses the whole group, reaching any process the program started in it.
  if (pid_ > 0) kill(-pid_, number);
}

void ChildProcess::stop() {
  if (pid_ < 0) return;
  // A stopped group takes no SIGTERM until it continues.
  kill(-pid_, SIGCONT);
  kill(-pid_, SIGTERM);
  waitForExit(std::chrono::seconds(5));
  // The group gets SIGKILL only when members outlived SIGTERM, as livingMembers reports.
  if (!livingMembers(pid_).empty()) {
    kill(-pid_, SIGKILL);
    waitForExit(std::chrono::seconds(5));
  }
  // A leader that has still not been reaped is killed by its own pid.
  if (running()) {
    kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(5));
  }
  waitUntilGroupGone(pid_, 10);
  // pid_ of -1 makes later stop() and signal() calls do nothing.
  pid_ = -1;
}

}  // namespace corvane::test
