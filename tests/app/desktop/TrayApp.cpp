#include "app/desktop/TrayApp.h"

#include <fstream>
#include <sstream>

namespace corvane::test {

namespace fs = std::filesystem;
using nlohmann::json;

TrayApp::TrayApp(DesktopSession& session, std::optional<fs::path> folder) : session_(session) {
  fs::path place = folder ? *folder : home_ / "Applications";
  // When the folder already exists, only Corvane.app inside it is removed later; otherwise the
  // whole folder, which is made here, is removed.
  layout_ = fs::exists(place) ? place / "Corvane.app" : place;
  bundle_ = place / "Corvane.app";
  macos_ = bundle_ / "Contents/MacOS";
  fs::path built = CORVANE_BUILT_BUNDLE "/Contents";
  fs::create_directories(macos_);
  // Only the parts present in the build are copied; the executable is copied on its own and must
  // exist, or copy_file throws.
  for (const char* part : {"Info.plist", "Resources", "Library", "Frameworks"})
    if (fs::exists(built / part)) fs::copy(built / part, bundle_ / "Contents" / part, fs::copy_options::recursive);
  fs::copy_file(built / "MacOS/CorvaneMenuBar", macos_ / "CorvaneMenuBar");
  // A copy, not a link: the tool beside the app is a plain program, and the
  // stand-in finds its script beside the name it was started by.
  fs::copy_file(STAND_IN_TOOL_PATH, macos_ / "corvane-mac");
  script(json::object());
}

TrayApp::~TrayApp() {
  process_.reset();
  std::error_code error;
  fs::remove_all(layout_, error);
}

void TrayApp::script(const json& answers) {
  // Answers accumulate across calls, and a later answer for a command replaces the earlier one.
  for (const auto& [command, reply] : answers.items()) scripted_[command] = reply;
  json base = json::object();
  // base counts each command already logged; for example, two recorded app-status runs give
  // {"app-status": 2}.
  for (const auto& command : commands()) base[command] = base.value(command, 0) + 1;
  json whole = {{"answers", scripted_}, {"base", base}};
  // Replaced in one step: the tool may be reading it right now.
  fs::path temporary = macos_ / "script.json.new";
  std::ofstream(temporary, std::ios::trunc) << whole.dump();
  fs::rename(temporary, macos_ / "script.json");
}

std::vector<json> TrayApp::calls() const {
  std::vector<json> found;
  std::ifstream file(macos_ / "calls.jsonl");
  for (std::string line; std::getline(file, line);) {
    // Parsing without exceptions turns a malformed or half-written line into a discarded value,
    // which is skipped.
    json call = json::parse(line, nullptr, false);
    if (call.is_object()) found.push_back(call);
  }
  return found;
}

std::vector<std::string> TrayApp::commands() const {
  std::vector<std::string> found;
  for (const auto& call : calls())
    found.push_back(call["arguments"].empty() ? "" : call["arguments"][0].get<std::string>());
  return found;
}

int TrayApp::runs(const std::string& command) const {
  int count = 0;
  for (const auto& each : commands()) count += each == command;
  return count;
}

void TrayApp::start(const std::string& language, const std::map<std::string, std::string>& changes,
                    std::optional<pid_t> mountsOf) {
  fs::create_directories(home_ / "tmp");
  auto environment = session_.environment();
  environment["HOME"] = home_.path().string();
  environment["TMPDIR"] = (home_ / "tmp").string();
  environment["LANG"] = language;
  environment["QT_QPA_PLATFORM"] = "xcb";
  environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  environment["QT_ACCESSIBILITY"] = "1";
  // Changes are applied after the defaults, so a test can override HOME or TMPDIR or remove any
  // variable.
  for (const auto& [name, value] : changes) {
    if (value.empty())
      environment.erase(name);
    else
      environment[name] = value;
  }
  fs::path program = macos_ / "CorvaneMenuBar";
  std::vector<std::string> arguments;
  if (mountsOf) {
    // nsenter runs the app in place of itself: the process is the app's.
    arguments = {"--target=" + std::to_string(*mountsOf), "--mount", "--", program.string()};
    program = "/usr/bin/nsenter";
  }
  // Kept so that openAgain starts the second instance identically, nsenter included.
  program_ = program;
  arguments_ = arguments;
  environment_ = environment;
  process_ = std::make_unique<ChildProcess>(program, arguments, environment, home_ / "app.log");
}

int TrayApp::openAgain() {
  // The second instance writes to the same app.log; -1 means it did not exit within 10 seconds.
  ChildProcess second(program_, arguments_, environment_, home_ / "app.log");
  return second.waitForExit(std::chrono::seconds(10)).value_or(-1);
}

std::string TrayApp::log() const {
  std::ifstream file(home_ / "app.log");
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

}  // namespace corvane::test
