#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// A program the desktop tests start in a process group of its own (recorded
// in the tests' ledger), its output appended to a log file. The destructor
// ends the group by id: SIGTERM, then SIGKILL for whatever is left, and reaps
// the program.
class ChildProcess {
 public:
  // environment: the whole environment of the child, nothing inherited.
  // keepDescriptor: one descriptor the child keeps open (Xvfb's -displayfd).
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::filesystem::path& log,
               int keepDescriptor = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // Whether the program still runs (it is reaped once it has ended).
  bool running();
  // The exit status once the program has ended on its own within limit
  // (128 + signal when a signal ended it); nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  // Ends the group as the destructor does; harmless when already ended.
  void stop();
  void signal(int number) const;

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of this process as a map, for a child's to start from.
std::map<std::string, std::string> currentEnvironment();

}  // namespace corvane::test
