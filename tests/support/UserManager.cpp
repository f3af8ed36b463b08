/*
 * Runs a private systemd user manager as root, for tests that need a real one. It runs in cgroups
 * of its own and in a private mount namespace, under a temporary home and runtime folder.
 * unavailable() names the first missing prerequisite. The constructor makes the cgroups, forks a
 * child that joins them, unshares its mounts and execs systemd, then polls systemctl until the
 * manager reports running. It then masks the distribution's keyring units and starts a TestKeyring
 * on the manager's bus. stop() undoes all of this in reverse, killing leftover processes by cgroup
 * before removing the cgroups, and both the constructor's error paths and the destructor rely on
 * it.
 */
#include "support/UserManager.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ReadFile.h"

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* systemctlProgram = "/usr/bin/systemctl";
// The manager has this long to reach running or degraded.
constexpr auto startLimit = std::chrono::seconds(30);
// Used twice in stop(): once for the manager to end after SIGTERM, and once for leftover processes
// to go.
constexpr auto stopLimit = std::chrono::seconds(20);

// The first of the two usual install paths that is executable.
std::optional<fs::path> systemdProgram() {
  for (const char* candidate : {"/lib/systemd/systemd", "/usr/lib/systemd/systemd"})
    if (access(candidate, X_OK) == 0) return fs::path(candidate);
  return std::nullopt;
}

bool isCgroup2(const fs::path& path) {
  struct statfs info;
  // statfs reports the filesystem type, and CGROUP2_SUPER_MAGIC identifies a cgroup2 mount.
  return statfs(path.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

// The hierarchies a manager's cgroup needs: the cgroup2 one alone on a
// unified machine; on a hybrid one also the named v1 hierarchy systemd
// tracks its processes in.
std::vector<fs::path> cgroupRoots() {
  if (isCgroup2("/sys/fs/cgroup")) return {"/sys/fs/cgroup"};
  if (isCgroup2("/sys/fs/cgroup/unified") && fs::is_directory("/sys/fs/cgroup/systemd"))
    return {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"};
  // An empty list makes unavailable() report that no cgroup2 hierarchy is mounted.
  return {};
}

std::string uniqueName() {
  static int count = 0;
  // The pid keeps parallel test processes apart, and the counter keeps apart managers made in one
  // process; for example pid 812 gives corvane-test-manager-812-1, then -2.
  return "corvane-test-manager-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

bool alive(pid_t pid) {
  int status = 0;
  // WNOHANG returns 0 while the child runs. A child that has exited is reaped here and cannot be
  // waited for afterwards.
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Polls every 20 ms. Returns true once the child is reaped or waitpid fails with anything but
// EINTR (such as ECHILD for a child reaped earlier), and false at the limit.
bool waitFor(pid_t pid, std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Every process in folder and the cgroups below it.
std::vector<pid_t> processesIn(const fs::path& folder) {
  // The folder itself comes first, then every subfolder the iterator reaches before any error. A
  // missing cgroup.procs just adds no pids.
  std::vector<pid_t> pids;
  std::error_code error;
  std::vector<fs::path> folders = {folder};
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error)) folders.push_back(it->path());
  for (const auto& each : folders) {
    std::ifstream procs(each / "cgroup.procs");
    for (pid_t pid; procs >> pid;) pids.push_back(pid);
  }
  return pids;
}

// Removes a cgroup tree with rmdir, which only works on an empty cgroup; failures are ignored.
void removeCgroup(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> folders;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error)) folders.push_back(it->path());
  // Deepest first: a cgroup goes only once it has no children.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
  // The top folder goes last, after everything below it.
  folders.push_back(folder);
  for (const auto& each : folders) rmdir(each.c_str());
}

// A single write with its result ignored, for messages from a child just before _exit.
void writeAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) < 0) {
    // Nothing more to do in a child that is about to give up.
  }
}

}  // namespace

// Returns the reason a private manager cannot run here, or nullopt when every check passes.
std::optional<std::string> UserManager::unavailable() {
  if (getuid() != 0) return "a private user manager needs root, for a cgroup and a mount namespace of its own";
  if (!systemdProgram() || access(systemctlProgram, X_OK) != 0) return "systemd is not installed";
  if (!fs::exists("/usr/lib/systemd/user/dbus.socket")) return "the user bus unit is not installed (dbus-user-session)";
  if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return "gnome-keyring is not installed";
  auto roots = cgroupRoots();
  if (roots.empty()) return "no cgroup2 hierarchy is mounted under /sys/fs/cgroup";
  for (const auto& root : roots) {
    // Making and removing a probe cgroup shows whether the hierarchy is writable before any real
    // manager is started.
    fs::path probe = root / (uniqueName() + "-probe");
    if (mkdir(probe.c_str(), 0755) != 0) return "the cgroup hierarchy " + root.string() + " is not writable";
    rmdir(probe.c_str());
  }
  // A mount namespace of our own is what the manager runs in.
  pid_t child = fork();
  // The unshare happens in a throwaway child, so the test process keeps its own mount namespace.
  if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "no mount namespace can be made here";
  return std::nullopt;
}

UserManager::UserManager(Start start) : home_(directory_ / "home"), runtime_(directory_ / "run") {
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  // Owner-only runtime folder (mode 0700), which the manager expects XDG_RUNTIME_DIR to have.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  auto program = systemdProgram();
  if (!program) throw std::runtime_error("user manager: systemd is not installed");

  std::string name = uniqueName();
  for (const auto& root : cgroupRoots()) {
    fs::path cgroup = root / name;
    // On failure, stop() removes the cgroups already made in earlier roots.
    if (mkdir(cgroup.c_str(), 0755) != 0) {
      stop();
      throw std::runtime_error("user manager: cannot make the cgroup " + cgroup.string());
    }
    cgroups_.push_back(cgroup);
  }

  // Everything the child needs is made before the fork: after it, the child
  // only makes system calls.
  std::vector<std::string> procs;
  for (const auto& cgroup : cgroups_) procs.push_back((cgroup / "cgroup.procs").string());
  std::string logPath = (directory_ / "manager.log").string();
  // /run/systemd/system says the machine runs systemd; where it is missing it
  // is made on a private tmpfs, visible only in the manager's namespace.
  bool marked = fs::is_directory("/run/systemd/system");
  // The tmpfs goes over /run/systemd if that exists; otherwise it goes over /run and /run/systemd
  // is made inside it.
  std::string overlay = fs::is_directory("/run/systemd") ? "/run/systemd" : "/run";
  std::vector<std::string> arguments = {program->string(), "--user", "--log-target=console"};
  std::vector<std::string> environment = {"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                          "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // With afterLogin, the manager starts already knowing the session bus address.
  if (start == Start::afterLogin) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  manager_ = fork();
  if (manager_ < 0) {
    stop();
    throw std::runtime_error("user manager: fork");
  }
  if (manager_ == 0) {
    // O_CLOEXEC applies only to these originals; the dup2 copies on 0, 1 and 2 stay open across
    // execve.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    // A new session and process group, so signals sent to the test's group do not reach the
    // manager.
    setsid();
    for (const auto& file : procs) {
      int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      // Writing 0 to cgroup.procs moves the writing process itself, so systemd starts inside every
      // cgroup made above.
      if (fd < 0 || write(fd, "0", 1) != 1) {
        writeAll(2, "cannot join " + file + "\n");
        _exit(127);
      }
      close(fd);
    }
    // After unshare, / is made recursively private so mounts made here never propagate back to the
    // host.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      writeAll(2, std::string("no mount namespace: ") + strerror(errno) + "\n");
      _exit(127);
    }
    if (!marked) {
      if (mount("tmpfs", overlay.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
          (overlay == "/run" && mkdir("/run/systemd", 0755) != 0) || mkdir("/run/systemd/system", 0755) != 0) {
        writeAll(2, std::string("cannot mark the namespace as running systemd: ") + strerror(errno) + "\n");
        _exit(127);
      }
    }
    // execve returns only on failure.
    execve(argv[0], argv.data(), envp.data());
    writeAll(2, std::string("cannot start systemd: ") + strerror(errno) + "\n");
    _exit(127);
  }

  // Running (or degraded, with some unit of the distribution's failed) once
  // the manager has reached its default target.
  auto deadline = std::chrono::steady_clock::now() + startLimit;
  bool running = false;
  // Stops early if the child has exited, which alive() also reaps.
  while (!running && std::chrono::steady_clock::now() < deadline && alive(manager_)) {
    // Asked of the manager itself: `is-system-running` would look for
    // /run/systemd/system outside the manager's namespace and say offline.
    auto state = systemctl({"show", "--property=SystemState", "--value"});
    // systemctl prints the value followed by a newline, so the comparison includes it.
    running = state.out == "running\n" || state.out == "degraded\n";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!running) {
    // The log is read before stop() so the exception can carry the manager's own output.
    std::string output = log();
    stop();
    throw std::runtime_error("user manager: it did not start:\n" + output);
  }

  // The distribution's keyring would start on the first use of the bus, with
  // a login keyring that is locked or missing: ours takes its place.
  systemctl({"mask", "--now", "gnome-keyring-daemon.socket", "gnome-keyring-daemon.service"});
  try {
    // The keyring lives on the manager's bus. If it fails, stop() tears the manager down before
    // rethrowing, because a constructor that throws never runs the destructor.
    keyring_ = std::make_unique<TestKeyring>(busAddress());
  } catch (...) {
    stop();
    throw;
  }
}

UserManager::~UserManager() { stop(); }

// Can be called more than once: manager_ is reset to -1 and cgroups_ is cleared. The keyring goes
// first, while its bus still exists.
void UserManager::stop() {
  keyring_.reset();
  if (manager_ > 0) {
    // A user manager ends on SIGTERM once it has stopped its units.
    kill(manager_, SIGTERM);
    if (!waitFor(manager_, stopLimit)) {
      kill(manager_, SIGKILL);
      waitpid(manager_, nullptr, 0);
    }
    manager_ = -1;
  }
  // Whatever outlived it, by id, until the cgroups are empty.
  auto deadline = std::chrono::steady_clock::now() + stopLimit;
  for (;;) {
    std::vector<pid_t> left;
    for (const auto& cgroup : cgroups_) {
      auto pids = processesIn(cgroup);
      left.insert(left.end(), pids.begin(), pids.end());
    }
    // Ends when the cgroups are empty or the deadline has passed; anything still left stays and
    // makes rmdir fail.
    if (left.empty() || std::chrono::steady_clock::now() > deadline) break;
    // Every leftover pid is killed outright, then checked again after 50 ms.
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& cgroup : cgroups_) removeCgroup(cgroup);
  cgroups_.clear();
}

std::map<std::string, std::optional<std::string>> UserManager::environment() const {
  return {{"HOME", home_.string()},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"LANG", "C.UTF-8"},
          {"LANGUAGE", std::nullopt},
          {"LC_ALL", std::nullopt}};
}

platform::ServiceManager UserManager::manager() const {
  // The real systemctl, given this manager's HOME and runtime folder so that its --user calls
  // reach the private manager.
  return platform::ServiceManager(systemctlProgram, {{"PATH", "/usr/bin:/bin"},
                                                     {"HOME", home_.string()},
                                                     {"XDG_RUNTIME_DIR", runtime_.string()},
                                                     {"LANG", "C.UTF-8"}});
}

RunResult UserManager::systemctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> all = {"--user"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  RunOptions options;
  // The test environment, plus settings for plain output with no pager.
  options.environment = environment();
  options.environment["SYSTEMD_COLORS"] = "0";
  options.environment["SYSTEMD_PAGER"] = "";
  return runProgram(systemctlProgram, all, options);
}

std::string UserManager::property(const std::string& unit, const std::string& name) const {
  std::string value = systemctl({"show", "--property=" + name, "--value", unit}).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// Reads the log that the child's standard output and standard error were sent to.
std::string UserManager::log() const { return readFile(directory_ / "manager.log"); }

}  // namespace corvane::test
