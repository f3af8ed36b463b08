// A stand-in for loginctl, since no login manager runs on a build machine
// (and none may be changed by a test where one does). Tests start it as
// <folder>/bin/loginctl, a link to this program, so that a tool can find it
// on its PATH; it keeps the login manager's state for the user as files in
// <folder>/state, found from the path it was started by:
//   calls                  every call's arguments, one line each
//   linger                 the user lingers
//   user-absent            without lingering the login manager holds nothing
//                          for the user (no session): show-user fails
//   refuse-enable-linger   the policy refuses enable-linger with this file's
//                          text as the login manager's reason
//   unreachable            every call fails with this file's text on standard
//                          error, as loginctl does without a login manager
//   stall-<verb>           that verb first waits this file's number of
//                          seconds, as against a login manager that hangs
// Like the real one, options may come before or after the verb, messages go
// to standard error, and a failure exits with 1. enable-linger without a
// user fails as loginctl does outside any login session: the login manager
// cannot tell whose lingering is meant.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool isUser(const std::string& argument) {
  return !argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 1;
  fs::path state = fs::path(argv[0]).parent_path().parent_path() / "state";
  if (!fs::is_directory(state)) {
    std::fprintf(stderr, "fake-loginctl: no state folder beside %s\n", argv[0]);
    return 1;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  {
    std::ofstream calls(state / "calls", std::ios::app);
    for (size_t i = 0; i < arguments.size(); ++i) calls << (i ? " " : "") << arguments[i];
    calls << "\n";
  }
  std::set<std::string> options;
  std::vector<std::string> words;
  for (const auto& argument : arguments) {
    if (argument.starts_with("-")) {
      if (argument != "--no-pager" && argument != "--no-ask-password" && argument != "--value" &&
          !argument.starts_with("--property=")) {
        std::fprintf(stderr, "loginctl: unrecognized option '%s'\n", argument.c_str());
        return 1;
      }
      options.insert(argument);
    } else {
      words.push_back(argument);
    }
  }
  const std::string verb = words.empty() ? "list-sessions" : words[0];
  if (double seconds = 0; std::ifstream(state / ("stall-" + verb)) >> seconds)
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (fs::exists(state / "unreachable")) {
    std::fputs(contents(state / "unreachable").c_str(), stderr);
    return 1;
  }
  const bool lingering = fs::exists(state / "linger");

  if (verb == "show-user" && words.size() == 2 && isUser(words[1])) {
    if (!lingering && fs::exists(state / "user-absent")) {
      std::fprintf(stderr, "Failed to get user: User ID %s is not logged in or lingering\n", words[1].c_str());
      return 1;
    }
    // Only the one property the tool asks for is known here.
    if (!options.contains("--property=Linger")) {
      std::fprintf(stderr, "fake-loginctl: show-user without --property=Linger\n");
      return 1;
    }
    std::printf("%s%s\n", options.contains("--value") ? "" : "Linger=", lingering ? "yes" : "no");
    return 0;
  }
  if (verb == "enable-linger") {
    if (words.size() != 2) {
      std::fprintf(stderr, "Could not enable linger: No such device or address\n");
      return 1;
    }
    if (!isUser(words[1])) {
      std::fprintf(stderr, "Failed to look up user %s: No such process\n", words[1].c_str());
      return 1;
    }
    if (fs::exists(state / "refuse-enable-linger")) {
      std::fprintf(stderr, "Could not enable linger: %s\n", contents(state / "refuse-enable-linger").c_str());
      return 1;
    }
    std::ofstream(state / "linger");
    return 0;
  }
  std::fprintf(stderr, "fake-loginctl: unexpected call\n");
  return 1;
}
