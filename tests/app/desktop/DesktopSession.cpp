/*
 * Runs a private X desktop for tests: a session bus, an Xvfb display, openbox, the AT-SPI bus and,
 * on request, a trayer panel, each a ChildProcess logging into the session's directory. The
 * constructor starts them in that order, waiting for a socket file or a root window property each
 * time, then exports DISPLAY and DBUS_SESSION_BUS_ADDRESS so this process can read accessibility
 * too. Everything else drives or inspects the display through X command-line tools run with the
 * session's environment: xwininfo output becomes XWindow values, xdotool sends keys and clicks,
 * and import grabs pixels. One instance is shared until end() destroys it.
 */
#include "app/desktop/DesktopSession.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/RunResult.h"

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

// Bound for every start-up wait here, including reading Xvfb's display number.
constexpr auto startLimit = std::chrono::seconds(20);

// unavailable() requires each of these to be executable, so tests can skip on machines lacking
// one.
const char* const requiredPrograms[] = {"/usr/bin/Xvfb",
                                        "/usr/bin/openbox",
                                        "/usr/bin/trayer",
                                        "/usr/bin/xdotool",
                                        "/usr/bin/xprop",
                                        "/usr/bin/xwininfo",
                                        "/usr/bin/import",
                                        "/usr/bin/dbus-daemon",
                                        "/usr/libexec/at-spi-bus-launcher",
                                        "/usr/libexec/at-spi2-registryd"};

// A function-local static, so the shared session exists only once asked for and end() can destroy
// it before static teardown.
std::unique_ptr<DesktopSession>& sharedSession() {
  static std::unique_ptr<DesktopSession> session;
  return session;
}

// The display number Xvfb writes to the pipe once it listens.
std::string readDisplay(int fd) {
  // Polls in 100 ms steps until a newline, end of file or the deadline; "1\n" gives ":1", and text
  // without a newline gives an empty result, which startDisplay treats as failure.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + startLimit;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[32];
    ssize_t count = read(fd, buffer, sizeof buffer);
    // End of file or a read error means the writer has closed the pipe, so reading stops early.
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (text.find('\n') == std::string::npos) return {};
  return ":" + text.substr(0, text.find('\n'));
}

std::string readAll(const fs::path& file) {
  std::ifstream input(file);
  std::stringstream all;
  all << input.rdbuf();
  return all.str();
}

}  // namespace

// Linearises each 8-bit channel with the sRGB curve, then weights them: white gives 1.0, black
// 0.0, and 0x808080 about 0.216.
double ScreenImage::relativeLuminance(unsigned red, unsigned green, unsigned blue) {
  auto linear = [](unsigned channel) {
    double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double ScreenImage::luminance(int x, int y) const {
  // Pixels are packed row by row, three bytes each: pixel (2,1) of a 10-wide image starts at
  // (1*10+2)*3 = 36; x and y must lie within the image.
  std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  return relativeLuminance(rgb[at], rgb[at + 1], rgb[at + 2]);
}

// Independent of argument order: white against black gives 1.05/0.05 = 21.
double ScreenImage::contrast(double first, double second) {
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The condition is tried before the deadline test, so a zero limit still tries once; afterwards it
// is retried every 100 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<std::string> DesktopSession::unavailable() {
  for (const char* program : requiredPrograms)
    if (access(program, X_OK) != 0)
      return std::string(program) + " is missing (scripts/setup installs the desktop test packages)";
  return std::nullopt;
}

DesktopSession& DesktopSession::shared() {
  auto& session = sharedSession();
  // If construction throws because part of the desktop did not start, the pointer stays empty and
  // the next call tries again.
  if (!session) session.reset(new DesktopSession);
  return *session;
}

void DesktopSession::end() { sharedSession().reset(); }

DesktopSession::DesktopSession()
    : home_(directory_ / "home"), runtime_(directory_ / "run"), temporary_(directory_ / "tmp") {
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  fs::create_directories(temporary_);
  // The runtime directory is limited to its owner, as XDG_RUNTIME_DIR requires.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);

  // A session bus that starts nothing by itself: what the tests need runs
  // because they start it.
  std::ofstream(directory_ / "bus.conf")
      << "<busconfig><type>session</type><listen>unix:path=" << (runtime_ / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon as the child itself, so ending the ChildProcess ends the bus.
  bus_ = start("/usr/bin/dbus-daemon", {"--config-file=" + (directory_ / "bus.conf").string(), "--nofork"}, "bus.log");
  // The socket file appearing is the sign that the bus listens.
  if (!eventually([&] { return fs::exists(runtime_ / "bus"); }, startLimit))
    throw std::runtime_error("the session bus did not start:\n" + readAll(directory_ / "bus.log"));

  // Now and then, on a loaded machine, the window manager finds no display
  // although Xvfb has said it listens: the display and its window manager
  // are then started again, a few times, before the session gives up.
  std::string failure;
  // Up to three attempts; a failed one resets both openbox and Xvfb, so each later attempt starts
  // a fresh display as well.
  for (int attempt = 0; attempt < 3 && !windowManager_; ++attempt) {
    if (!server_ || !server_->running()) {
      server_.reset();
      startDisplay();
    }
    windowManager_ = start("/usr/bin/openbox", {"--sm-disable"}, "openbox.log");
    bool up = false;
    eventually(
        [&] {
          // openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the display;
          // openbox exiting ends the wait at once.
          up = rootProperty("_NET_SUPPORTING_WM_CHECK");
          return up || !windowManager_->running();
        },
        startLimit);
    if (up) break;
    failure = "openbox did not start on " + display_ + ":\n" + readAll(directory_ / "openbox.log") + "Xvfb:\n" +
              readAll(directory_ / "xvfb.log");
    windowManager_.reset();
    server_.reset();
  }
  // After three failures the message of the last attempt is thrown, with both logs.
  if (!windowManager_) throw std::runtime_error(failure);

  // The accessibility bus counts as ready once AT_SPI_BUS appears on the root window.
  accessibility_ = start("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"}, "at-spi.log");
  if (!eventually([&] { return rootProperty("AT_SPI_BUS"); }, startLimit))
    throw std::runtime_error("the accessibility bus did not start:\n" + readAll(directory_ / "at-spi.log"));
  // The accessibility library of this process finds the bus through these.
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress().c_str(), 1);
}

// Xvfb picks a free display and writes its number to the pipe named by -displayfd; only the write
// end is kept open in Xvfb.
void DesktopSession::startDisplay() {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  server_ = start("/usr/bin/Xvfb",
                  {"-displayfd", std::to_string(pipeEnds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                  "xvfb.log", pipeEnds[1]);
  // The parent closes its write end so that, if Xvfb dies, the read sees end of file instead of
  // waiting out the limit.
  close(pipeEnds[1]);
  display_ = readDisplay(pipeEnds[0]);
  close(pipeEnds[0]);
  if (display_.empty()) throw std::runtime_error("Xvfb did not start:\n" + readAll(directory_ / "xvfb.log"));
}

// Clients of the display and of the bus are stopped before the bus and the X server they use.
DesktopSession::~DesktopSession() {
  tray_.reset();
  accessibility_.reset();
  windowManager_.reset();
  bus_.reset();
  server_.reset();
}

std::string DesktopSession::busAddress() const { return "unix:path=" + (runtime_ / "bus").string(); }

// Children get only this environment, nothing inherited from the test runner; PATH and LANG are
// fixed values.
std::map<std::string, std::string> DesktopSession::environment() const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress()},
          {"HOME", home_.string()},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"TMPDIR", temporary_.string()},
          {"PATH", "/usr/bin:/bin"},
          {"LANG", "C.UTF-8"}};
}

std::unique_ptr<ChildProcess> DesktopSession::start(const std::string& program,
                                                    const std::vector<std::string>& arguments, const std::string& log,
                                                    int keepDescriptor) {
  return std::make_unique<ChildProcess>(program, arguments, environment(), directory_ / log, keepDescriptor);
}

std::string DesktopSession::xtool(const std::string& program, const std::vector<std::string>& arguments) const {
  RunOptions options;
  for (const auto& [name, value] : environment()) options.environment[name] = value;
  // Asks runProgram for a 20 s limit; only standard output is returned, errors are dropped.
  options.timeoutSeconds = 20;
  return runProgram("/usr/bin/" + program, arguments, options).out;
}

bool DesktopSession::rootProperty(const std::string& name) const {
  std::string output = xtool("xprop", {"-root", name});
  // A set WINDOW property prints with "window id # ", most other set properties with " = "; a
  // missing one contains neither.
  return output.find(" = ") != std::string::npos || output.find("# ") != std::string::npos;
}

unsigned DesktopSession::trayColor(Panel panel) { return panel == Panel::dark ? 0x202020 : 0xf0f0f0; }

void DesktopSession::startTray(Panel panel) {
  // Any running tray is stopped first, so at most one panel exists.
  stopTray();
  char tint[16];
  std::snprintf(tint, sizeof tint, "0x%06x", trayColor(panel));
  tray_ = start("/usr/bin/trayer",
                {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32", "--tint", tint,
                 "--transparent", "true", "--alpha", "0", "--SetDockType", "true", "--SetPartialStrut", "true"},
                "trayer.log");
  // The panel shows once trayer holds the tray selection.
  bool ready = eventually([&] { return trayPanel().has_value(); }, startLimit);
  if (!ready) throw std::runtime_error("trayer did not start:\n" + readAll(directory_ / "trayer.log"));
}

void DesktopSession::stopTray() { tray_.reset(); }

// Parses the output of xwininfo -root -tree, one window a line; lines that do not match the
// pattern, such as the header, are skipped.
std::vector<XWindow> DesktopSession::windows() const {
  std::vector<XWindow> found;
  std::istringstream lines(xtool("xwininfo", {"-root", "-tree"}));
  // `     0x600006 "Corvane": ("CorvaneMenuBar" "Corvane")  22x30+0+0  +1257+1`
  static const std::regex line(
      R"re(^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$)re");
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    XWindow window;
    // The indentation is the depth: children are indented further than their parent, which
    // trayClients and viewableWindows rely on.
    window.level = static_cast<int>(match[1].length());
    window.id = match[2];
    window.title = match[3];
    window.instance = match[4];
    window.className = match[5];
    window.width = std::stoi(match[6]);
    window.height = std::stoi(match[7]);
    // x and y are the absolute position, the second offset pair on the line, not the offset within
    // the parent: "+1257+1" gives 1257 and 1.
    window.x = std::stoi(match[8]);
    window.y = std::stoi(match[9]);
    found.push_back(window);
  }
  return found;
}

std::optional<XWindow> DesktopSession::trayPanel() const {
  for (const auto& window : windows())
    if (window.instance == "panel" && window.className == "trayer") return window;
  return std::nullopt;
}

std::vector<XWindow> DesktopSession::viewableWindows(const std::string& instance) const {
  std::vector<XWindow> found;
  auto all = windows();
  // The first matched line is a direct child of the root, so its indentation marks the top level.
  int topLevel = all.empty() ? 0 : all.front().level;
  for (const auto& window : all) {
    if (window.level != topLevel || window.instance != instance) continue;
    // Each candidate costs one more xwininfo call to read its map state; only viewable windows are
    // kept.
    if (xtool("xwininfo", {"-id", window.id}).find("Map State: IsViewable") != std::string::npos)
      found.push_back(window);
  }
  return found;
}

std::vector<XWindow> DesktopSession::trayClients(const std::string& instance) const {
  std::vector<XWindow> found;
  auto all = windows();
  // A panel's descendants follow it at greater levels, so the inner loop ends at the first line
  // back at the panel's level or above.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].instance != "panel" || all[i].className != "trayer") continue;
    const XWindow& panel = all[i];
    // Being reparented into the panel, a client is briefly still where it
    // was: it counts once it lies within the panel.
    for (std::size_t j = i + 1; j < all.size() && all[j].level > panel.level; ++j) {
      const XWindow& client = all[j];
      // Compares absolute positions: a panel at +1000+0 sized 280x32 holds a 22x30 client at
      // +1257+1, as 1257+22 = 1279 <= 1280 and 1+30 <= 32.
      bool inside = client.x >= panel.x && client.y >= panel.y && client.x + client.width <= panel.x + panel.width &&
                    client.y + client.height <= panel.y + panel.height;
      if (client.instance == instance && inside) found.push_back(client);
    }
  }
  return found;
}

// --delay 40 spaces keystrokes 40 ms apart.
void DesktopSession::key(const std::string& keys) const { xtool("xdotool", {"key", "--delay", "40", keys}); }

void DesktopSession::type(const std::string& text) const { xtool("xdotool", {"type", "--delay", "40", text}); }

// Clicks the window's centre in screen coordinates; --sync waits for the pointer to get there
// before clicking.
void DesktopSession::click(const XWindow& window, int button) const {
  xtool("xdotool", {"mousemove", "--sync", std::to_string(window.x + window.width / 2),
                    std::to_string(window.y + window.height / 2), "click", std::to_string(button)});
}

bool DesktopSession::activate(pid_t pid) const {
  // Of the visible windows xdotool finds for pid, the last listed is activated; without any the
  // result is false.
  std::istringstream ids(xtool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)}));
  std::string id, last;
  while (ids >> id) last = id;
  if (last.empty()) return false;
  xtool("xdotool", {"windowactivate", "--sync", last});
  return true;
}

ScreenImage DesktopSession::capture(int x, int y, int width, int height) const {
  RunOptions options;
  for (const auto& [name, value] : environment()) options.environment[name] = value;
  char geometry[64];
  std::snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", width, height, x, y);
  RunResult result =
      runProgram("/usr/bin/import", {"-window", "root", "-crop", geometry, "+repage", "-depth", "8", "rgb:-"}, options);
  ScreenImage image;
  // import writes raw 8-bit RGB to standard output; anything but exactly width*height*3 bytes,
  // 30000 for a 100x100 crop, means the grab failed.
  if (result.out.size() != static_cast<std::size_t>(width) * height * 3)
    throw std::runtime_error("cannot read the screen: " + result.err);
  image.width = width;
  image.height = height;
  image.rgb.assign(result.out.begin(), result.out.end());
  return image;
}

// Grabs the whole root window; import picks the image format from the file's extension.
void DesktopSession::screenshot(const fs::path& file) const { xtool("import", {"-window", "root", file.string()}); }

}  // namespace corvane::test
