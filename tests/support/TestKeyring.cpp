/*
 * Starts a private D-Bus session bus and a gnome-keyring Secret Service on it, both as child
 * processes logging into one file under a temporary directory. startBus writes a bus
 * configuration, launches dbus-daemon and waits for it to print its address through a pipe on
 * descriptor 3. startKeyring launches the keyring with a password on standard input, then polls
 * the bus over GDBus until an unlocked default collection appears. Both steps share one deadline,
 * and any failure stops whatever was started before throwing. KeyringEnvironment keeps one
 * instance for a whole test program and points DBUS_SESSION_BUS_ADDRESS at it.
 */
#include "support/TestKeyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

// In the default constructor this one limit covers both startBus and startKeyring together, not
// each of them.
constexpr auto startLimit = std::chrono::seconds(30);

// No service directories: nothing is ever activated on this bus, so a
// keyring that failed to start shows as a failure instead of some other
// Secret Service appearing.
constexpr const char* busConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The description of one daemon to launch: argument vector, full environment, optional descriptors
// to hand over, and a log file.
struct Spawn {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  int input = -1;       // becomes standard input
  int addressOut = -1;  // becomes descriptor 3
  // Opened for appending and used for both standard output and standard error, so both daemons can
  // share one log.
  fs::path log;
};

// Runs the request's program with posix_spawnp and returns its pid. Throws if the program cannot
// be started.
pid_t spawn(const Spawn& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without an input descriptor the child reads /dev/null, so it never waits on the test's own
  // standard input.
  if (request.input >= 0)
    posix_spawn_file_actions_adddup2(&actions, request.input, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in order: descriptor 1 is opened on the log first, and only then is 2
  // duplicated from it, so both end up in the log.
  posix_spawn_file_actions_addopen(&actions, 1, request.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (request.addressOut >= 0) posix_spawn_file_actions_adddup2(&actions, request.addressOut, 3);

  // The strings are copied because posix_spawnp takes mutable char*, and data() on a non-const
  // string provides them; the copies must outlive the call.
  std::vector<std::string> arguments = request.arguments;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = request.environment;
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, hence strerror(failed).
  if (failed) throw std::runtime_error("test keyring: cannot start " + request.arguments[0] + ": " + strerror(failed));
  return pid;
}

// Stops a child: SIGTERM, then up to 50 checks 20 ms apart (about one second), then SIGKILL and a
// blocking wait. A pid of zero or less means the child was never started.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Reaped, or waitpid failed for some reason other than an interrupted call (for example
    // ECHILD): either way there is nothing left to wait for.
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Reads one line without its newline, one byte at a time so nothing past the newline is consumed.
// poll uses 100 ms steps so the deadline is checked. End of file, an error or the deadline returns
// whatever has been read so far, which may be empty.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char byte = 0;
    ssize_t got = read(fd, &byte, 1);
    if (got <= 0 || byte == '\n') return line;
    line += byte;
  }
  return line;
}

// The default collection's object path, once the keyring has its unlocked
// login collection on the bus; "" while it has not.
std::string unlockedDefaultCollection(GDBusConnection* connection) {
  // NO_AUTO_START together with a 2000 ms timeout. The reply is null while the service is not yet
  // on the bus or the call fails.
  GVariant* alias = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!alias) return {};
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  std::string collection = path ? path : "";
  g_variant_unref(alias);
  // An alias of "/" means no collection is assigned to "default".
  if (collection == "/" || collection.empty()) return {};

  GVariant* locked = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!locked) return {};
  GVariant* value = nullptr;
  g_variant_get(locked, "(v)", &value);
  // The Locked property is a boolean, unwrapped from its variant.
  bool isLocked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(locked);
  return isLocked ? std::string() : collection;
}

}  // namespace

namespace {

// Builds the environment both daemons get: their own home, XDG folders and runtime folder under
// directory, plus the private bus address. It creates the home and runtime folders, so calling it
// twice is harmless.
std::vector<std::string> daemonEnvironment(const fs::path& directory, const std::string& address) {
  fs::path home = directory / "home";
  fs::path runtime = directory / "run";
  fs::create_directories(home / ".local/share");
  fs::create_directories(runtime);
  // Owner-only runtime folder (mode 0700), which the daemons expect XDG_RUNTIME_DIR to have.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // PATH is inherited from the test process so the daemons can find their helpers; if it is unset,
  // a fixed fallback is used.
  return {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
          "HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_RUNTIME_DIR=" + runtime.string(),
          "DBUS_SESSION_BUS_ADDRESS=" + address,
          "LANG=C.UTF-8"};
}

}  // namespace

TestKeyring::TestKeyring() {
  // One deadline for both steps: a slow bus leaves less time for the keyring.
  auto deadline = std::chrono::steady_clock::now() + startLimit;
  startBus(deadline);
  startKeyring(deadline);
}

// Only the bus is started, and keyring_ stays -1, so the destructor's stop on it returns at once.
TestKeyring::TestKeyring(WithoutService) { startBus(std::chrono::steady_clock::now() + startLimit); }

void TestKeyring::startBus(std::chrono::steady_clock::time_point deadline) {
  fs::path socket = directory_ / "bus";
  address_ = "unix:path=" + socket.string();
  fs::path log = directory_ / "daemons.log";

  std::string configuration = busConfiguration;
  // Replaces the placeholder; 8 is the length of "@SOCKET@".
  configuration.replace(configuration.find("@SOCKET@"), 8, socket.string());
  std::ofstream(directory_ / "bus.conf") << configuration;

  int ready[2];
  // O_CLOEXEC keeps both ends out of the child except for the write end, which spawn duplicates
  // onto descriptor 3.
  if (pipe2(ready, O_CLOEXEC)) throw std::runtime_error("test keyring: pipe");
  bus_ = spawn({{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (directory_ / "bus.conf").string(),
                 "--print-address=3"},
                daemonEnvironment(directory_.path(), address_),
                -1,
                ready[1],
                log});
  // The parent's copy of the write end is closed, so readLine sees end of file if the daemon exits
  // without printing.
  close(ready[1]);
  // dbus-daemon prints its address followed by a newline once it listens, so an empty line means
  // it died or the deadline passed.
  std::string printed = readLine(ready[0], deadline);
  close(ready[0]);
  if (printed.empty()) {
    stop(bus_);
    throw std::runtime_error("test keyring: the D-Bus daemon did not start (see " + log.string() + ")");
  }
}

// Only the keyring is started, on someone else's bus. bus_ stays -1, so this object never stops
// that bus.
TestKeyring::TestKeyring(std::string busAddress) : address_(std::move(busAddress)) {
  startKeyring(std::chrono::steady_clock::now() + startLimit);
}

void TestKeyring::startKeyring(std::chrono::steady_clock::time_point deadline) {
  fs::path log = directory_ / "daemons.log";
  // --unlock reads the login password from standard input; with no login
  // keyring yet it creates one with that password, unlocked and the default.
  int password[2];
  // O_CLOEXEC leaves the read end in the child only as standard input, through spawn's dup2.
  if (pipe2(password, O_CLOEXEC)) throw std::runtime_error("test keyring: pipe");
  keyring_ = spawn({{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                    daemonEnvironment(directory_.path(), address_),
                    password[0],
                    -1,
                    log});
  // The parent keeps only the write end.
  close(password[0]);
  if (write(password[1], "test", 4) != 4) {
  }
  // Closing the write end gives the daemon end of file after the password.
  close(password[1]);

  // Connects as an ordinary authenticated client of the bus, the same way the tests will.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  bool usable = false;
  // Polls every 50 ms. A null connection skips the loop and counts as failure.
  while (connection && !usable && std::chrono::steady_clock::now() < deadline) {
    usable = !unlockedDefaultCollection(connection).empty();
    if (!usable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (!usable) {
    // Stops both children; when bus_ was never started here, stop returns at once.
    stop(keyring_);
    stop(bus_);
    throw std::runtime_error("test keyring: no unlocked login keyring appeared (see " + log.string() + ")");
  }
}

// Looks up the unlocked default collection, asks the Service to Lock it, and then checks again
// that it no longer reads as unlocked. If it was already locked or missing, no Lock call is made
// and the method throws.
void TestKeyring::lockDefaultCollection() {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!connection) throw std::runtime_error("test keyring: cannot reach the bus");
  std::string collection = unlockedDefaultCollection(connection);
  GVariant* locked = nullptr;
  if (!collection.empty()) {
    const gchar* objects[] = {collection.c_str()};
    // The reply type (aoo) holds the objects that were locked and a prompt path.
    locked = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), G_VARIANT_TYPE("(aoo)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  }
  // Success needs both a reply and a later lookup that finds no unlocked default collection.
  bool nowLocked = locked && unlockedDefaultCollection(connection).empty();
  if (locked) g_variant_unref(locked);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (!nowLocked) throw std::runtime_error("test keyring: the default collection could not be locked");
}

TestKeyring::~TestKeyring() {
  // The keyring goes first, while the bus it is connected to still exists.
  stop(keyring_);
  stop(bus_);
}

void KeyringEnvironment::SetUp() {
  keyring_ = std::make_unique<TestKeyring>();
  // The third argument, 1, overwrites any address inherited from the user's session.
  setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->busAddress().c_str(), 1);
}

void KeyringEnvironment::TearDown() {
  keyring_.reset();
  // Whatever runs after must not reach the user's bus in its place.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
}

}  // namespace corvane::test
