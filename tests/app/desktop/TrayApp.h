#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/ChildProcess.h"
#include "app/desktop/DesktopSession.h"
#include "support/TemporaryDirectory.h"

namespace corvane::test {

// The built tray app in a bundle laid out like the real one, in a folder of
// the test's choosing: its Info.plist, resources and service unit copied from
// the build's Corvane.app, CorvaneMenuBar itself, and the stand-in tool as
// Contents/MacOS/corvane-mac, answering as script() says and recording every
// run (tests/app/model/StandInTool.cpp). The app gets a HOME and TMPDIR of its
// own, the session's screen and buses, and joins the accessibility bus. The
// destructor ends it by its process group and removes what was laid out.
class TrayApp {
 public:
  // Lays out folder/Corvane.app; by default folder is the app's own
  // ~/Applications.
  explicit TrayApp(DesktopSession& session, std::optional<std::filesystem::path> folder = std::nullopt);
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& bundle() const { return bundle_; }

  // Answers of the tool by command word, merged into what was scripted
  // before; a list of answers starts again from its first.
  void script(const nlohmann::json& answers);
  std::vector<nlohmann::json> calls() const;
  std::vector<std::string> commands() const;
  int runs(const std::string& command) const;

  // Starts the app with the session's environment, LANG=language and the
  // changes given (an empty value removes a variable); in the mount
  // namespace of the process mountsOf when given (a private user manager's,
  // where the machine is seen to run systemd, as on a real desktop).
  void start(const std::string& language = "en_US.UTF-8", const std::map<std::string, std::string>& changes = {},
             std::optional<pid_t> mountsOf = std::nullopt);
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Starts the app a second time, as a person does to bring its window
  // back: that one asks the running one and ends. Its exit status, or -1
  // when it did not end within a few seconds.
  int openAgain();
  ChildProcess& process() { return *process_; }
  // What the app wrote to its standard output and error.
  std::string log() const;

 private:
  DesktopSession& session_;
  TemporaryDirectory home_;
  std::filesystem::path layout_;  // removed at the end: the folder made for the bundle, or the bundle
  std::filesystem::path bundle_;
  std::filesystem::path macos_;
  nlohmann::json scripted_ = nlohmann::json::object();
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
};

}  // namespace corvane::test
