// A stand-in for the Codex command-line runtime, for tests: "codex app-server --listen stdio://" and
// "codex exec ... --json PROMPT", scripted per account through files in CODEX_HOME (see README.md).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AppServer.h"
#include "ExecRun.h"
#include "FakeHome.h"
#include "RuntimeTexts.h"

// The process's environment block, which startAndRecord walks to record every NAME=value pair the
// fake was started with.
extern char** environ;

namespace corvane::fakecodex {
namespace {

// What a command-line parser error of the real runtime looks like: a message, a usage line, status 2.
int usageError(const std::string& message, const std::string& usage) {
  std::fprintf(stderr, "error: %s\n\nUsage: %s\n\nFor more information, try '--help'.\n", message.c_str(),
               usage.c_str());
  return 2;
}

// Lists the descriptors open in this process by reading /proc/self/fd, so a test can see what its
// caller let the fake inherit; if that directory cannot be opened the list is empty.
Json openDescriptors() {
  Json fds = Json::array();
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return fds;
  // While the directory is being read, its stream holds a descriptor of its own; that one is left
  // out so the list shows only what the process already had.
  int own = dirfd(directory);
  std::vector<int> numbers;
  while (dirent* entry = readdir(directory)) {
    // Skips "." and ".."; every other entry is a descriptor number.
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) numbers.push_back(fd);
  }
  closedir(directory);
  // readdir returns entries in no fixed order, so they are sorted to keep the record comparable
  // between runs, e.g. [0, 1, 2, 3].
  std::sort(numbers.begin(), numbers.end());
  for (int fd : numbers) fds.push_back(fd);
  return fds;
}

// What a scenario asks of the process itself before it starts work: to survive SIGTERM (so that only
// SIGKILL ends it) and to leave children behind in its process group (as the real runtime's helpers).
Json prepareProcess(const FakeHome& home) {
  // Only a literal JSON true turns this on; any other value, or no setting, leaves SIGTERM with
  // its default action.
  if (home.setting("ignoreSigterm") == true) signal(SIGTERM, SIG_IGN);
  Json children = Json::array();
  Json wanted = home.setting("children");
  // The count must be a JSON integer; a string, a float or a missing setting forks nothing, and a
  // count of zero or below runs the loop zero times.
  for (int i = 0; wanted.is_number_integer() && i < wanted.get<int>(); ++i) {
    // Each child never returns into run, so it writes nothing to the protocol and waits in pause
    // until a signal ends it.
    pid_t child = fork();
    if (child == 0) {
      // Off the protocol pipes, so that the runtime's own end of file is still seen; any other
      // inherited descriptor (such as the executor's guard on 3) stays open, as in a real helper.
      int null = open("/dev/null", O_RDWR);
      // If /dev/null cannot be opened, the child keeps the parent's standard descriptors.
      for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
      // The descriptor is closed only when it is above 2, so that one that landed on 0, 1 or 2 is
      // not closed right after being duplicated there.
      if (null > 2) close(null);
      for (;;) pause();
    }
    // A failed fork returns -1 and is not recorded; only real child pids go into the record.
    if (child > 0) children.push_back(child);
  }
  return children;
}

// Forks the scenario's children first, so their pids are in the record, then appends one JSON line
// describing this launch to the home's invocation file.
void startAndRecord(FakeHome& home, int argc, char** argv) {
  Json children = prepareProcess(home);
  Json arguments = Json::array();
  // argv[0] is left out; every other argument is kept as given, including -c overrides.
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  Json environment = Json::object();
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    // Entries without '=' are skipped, and the split is at the first '=', so "A=b=c" records A as
    // "b=c".
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // The error_code overload means an unreadable working directory is recorded as an empty string
  // instead of throwing.
  std::error_code error;
  home.record("fake-codex-invocations.jsonl", Json{{"arguments", arguments},
                                                   {"environment", environment},
                                                   {"workingDirectory", std::filesystem::current_path(error).string()},
                                                   {"descriptors", openDescriptors()},
                                                   {"pid", getpid()},
                                                   {"parentPid", getppid()},
                                                   {"processGroup", getpgrp()},
                                                   {"children", children},
                                                   {"configToml", home.readText("config.toml").value_or("")}});
}

// Whether a "-c key=value" override is well-formed; the values are accepted and otherwise ignored.
bool validOverride(const std::string& text) { return text.find('=') != std::string::npos && text[0] != '='; }

// Parses the command line the way the real runtime does: top-level -c overrides, then a subcommand
// whose options are all checked before any FakeHome is built. A bad command line therefore exits
// without touching the home or recording a launch; the return value is the exit status.
int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> overrides;
  size_t at = 0;
  // Consumes "-c VALUE" at position at, adds the value to overrides and steps past both words; on
  // failure it sets status to 2 (no value) or 1 (no '=') and returns false.
  auto overrideAt = [&](const std::string& usage, int& status) {
    if (at + 1 >= args.size()) {
      status = usageError("a value is required for '--config <key=value>' but none was supplied", usage);
      return false;
    }
    if (!validOverride(args[at + 1])) {
      std::fprintf(stderr, "Error: Invalid override (missing '='): %s\n", args[at + 1].c_str());
      status = 1;
      return false;
    }
    overrides.push_back(args[at + 1]);
    at += 2;
    return true;
  };
  int status = 0;
  const std::string topUsage = "codex [OPTIONS] [PROMPT]\n       codex [OPTIONS] <COMMAND> [ARGS]";
  // Overrides may come before the subcommand, e.g. "codex -c a=1 exec ..." collects "a=1" before
  // reading "exec".
  while (at < args.size() && (args[at] == "-c" || args[at] == "--config"))
    if (!overrideAt(topUsage, status)) return status;
  if (at >= args.size()) return usageError("fake-codex has no interactive mode; use 'app-server' or 'exec'", topUsage);
  std::string command = args[at++];
  if (command == "--version" || command == "-V") {
    std::printf("codex-cli %s\n", runtimeVersion);
    return 0;
  }

  if (command == "app-server") {
    const std::string usage = "codex app-server [OPTIONS]";
    while (at < args.size()) {
      const std::string& arg = args[at];
      if (arg == "-c" || arg == "--config") {
        if (!overrideAt(usage, status)) return status;
      } else if (arg == "--listen" || arg.rfind("--listen=", 0) == 0) {
        // Accepts both "--listen URL" and "--listen=URL"; substr(9) drops the nine characters of
        // "--listen=". A --listen with nothing after it yields "", which fails the check below.
        std::string url = arg == "--listen" ? (at + 1 < args.size() ? args[at + 1] : "") : arg.substr(9);
        if (url != "stdio://") return usageError("fake-codex listens only on stdio://, not '" + url + "'", usage);
        at += arg == "--listen" ? 2 : 1;
      } else if (arg.rfind("-", 0) == 0) {
        return usageError("unexpected argument '" + arg + "' found", usage);
      } else {
        return usageError("unrecognized subcommand '" + arg + "'", usage);
      }
    }
    // The home gets the overrides gathered both before and after the subcommand.
    FakeHome home = FakeHome::fromEnvironment(overrides);
    startAndRecord(home, argc, argv);
    AppServer server(home);
    return server.run();
  }

  if (command == "exec" || command == "e") {
    const std::string usage = "codex exec [OPTIONS] [PROMPT]";
    static const char* flags[] = {
        "--ignore-user-config", "--ignore-rules", "--ephemeral", "--skip-git-repo-check", "--json",
        "--full-auto",          "--oss"};
    static const char* valued[] = {"--sandbox", "-s", "--color", "--cd", "-C", "--model", "-m", "--profile", "-p"};
    // The model used when neither --model nor -m is given; if either is repeated, the last one
    // wins.
    std::string model = "gpt-5.4-mini", directory;
    bool json = false;
    std::vector<std::string> prompts;
    while (at < args.size()) {
      const std::string& arg = args[at];
      bool matched = false;
      if (arg == "-c" || arg == "--config") {
        if (!overrideAt(usage, status)) return status;
        // Without this continue, the loop would go on to test the override word against the flag
        // tables.
        continue;
      }
      for (const char* flag : flags)
        if (arg == flag) matched = true;
      if (matched) {
        json = json || arg == "--json";
        ++at;
        continue;
      }
      for (const char* option : valued)
        if (arg == option) matched = true;
      if (matched) {
        if (at + 1 >= args.size())
          return usageError("a value is required for '" + arg + "' but none was supplied", usage);
        // Other valued options, such as --sandbox, have their value consumed and ignored.
        if (arg == "--model" || arg == "-m") model = args[at + 1];
        if (arg == "--cd" || arg == "-C") directory = args[at + 1];
        at += 2;
        continue;
      }
      // A lone "-" is taken as a prompt, not as an option.
      if (arg.rfind("-", 0) == 0 && arg != "-") return usageError("unexpected argument '" + arg + "' found", usage);
      prompts.push_back(arg);
      ++at;
    }
    // Exactly one prompt is allowed; with more, the second is named, e.g. "exec --json a b"
    // reports 'b'.
    if (prompts.size() != 1)
      return usageError(prompts.empty() ? "fake-codex needs the prompt as an argument"
                                        : "unexpected argument '" + prompts[1] + "' found",
                        usage);
    if (!json) return usageError("fake-codex prints only the --json event stream", usage);
    // The directory change happens before the home is built and the launch recorded, so the
    // recorded workingDirectory reflects --cd.
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      std::fprintf(stderr, "Error: failed to change to %s: %s\n", directory.c_str(), std::strerror(errno));
      return 1;
    }
    FakeHome home = FakeHome::fromEnvironment(overrides);
    startAndRecord(home, argc, argv);
    return runExec(home, model);
  }

  if (command.rfind("-", 0) == 0) return usageError("unexpected argument '" + command + "' found", topUsage);
  return usageError("unrecognized subcommand '" + command + "'", topUsage);
}

}  // namespace
}  // namespace corvane::fakecodex

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed pipe fail with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  try {
    // Any std::exception that escapes is printed to stderr and turned into exit status 1.
    return corvane::fakecodex::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
