#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/ChildProcess.h"
#include "support/TemporaryDirectory.h"

namespace corvane::test {

// One X window as `xwininfo -root -tree` lists it.
struct XWindow {
  std::string id;  // 0x… as the X tools take it
  std::string title;
  std::string instance;  // WM_CLASS
  std::string className;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  int level = 0;                            // depth below the root
};

// Pixels read back from the screen, 8 bits per channel.
struct ScreenImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // The relative luminance of a pixel (0 black, 1 white), and the contrast
  // ratio of two luminances (1 to 21), as the accessibility guidelines
  // define them.
  double luminance(int x, int y) const;
  static double relativeLuminance(unsigned red, unsigned green, unsigned blue);
  static double contrast(double first, double second);
};

// A desktop session a person would sit at, private to one test process: a
// virtual X screen (Xvfb), a window manager (openbox), a session bus of its
// own (no service activation, so nothing of the machine's starts on it) and
// the accessibility bus on it (at-spi-bus-launcher, which also publishes the
// bus on the screen's root window), with a temporary HOME, runtime folder and
// TMPDIR. A system tray (trayer, an XEmbed tray) comes and goes on demand.
// Keys are real key presses through the XTEST extension (xdotool).
//
// The accessibility library keeps its bus for the life of the process, so
// the session is one per process: shared() makes it on first use (and points
// this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS at it) and
// end() stops it; every program it started is ended by its process group.
class DesktopSession {
 public:
  // Why no session can be started here (a program that is missing); nothing
  // when one can.
  static std::optional<std::string> unavailable();
  // The session of this process, started on first use; throws
  // std::runtime_error when it does not start.
  static DesktopSession& shared();
  // Stops the shared session, if any.
  static void end();

  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }
  std::string busAddress() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime() const { return runtime_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& folder() const { return directory_.path(); }
  // What a program of the session sees: the screen, the bus, HOME, the
  // runtime folder, TMPDIR and a plain PATH.
  std::map<std::string, std::string> environment() const;

  enum class Panel { dark, light };
  // Starts the tray on a panel along the top edge of that colour and waits
  // until it holds the tray selection.
  void startTray(Panel panel);
  void stopTray();
  // The panel's colour as it is painted (the tint on the black root).
  static unsigned trayColor(Panel panel);

  // Every window on the screen.
  std::vector<XWindow> windows() const;
  // The windows of the program instance (WM_CLASS) embedded in the tray's
  // panel, once they lie within it.
  std::vector<XWindow> trayClients(const std::string& instance) const;
  std::optional<XWindow> trayPanel() const;
  // The top-level windows of the program instance that are on screen: its
  // windows, dialogs and popup menus (which the accessibility tree leaves
  // out).
  std::vector<XWindow> viewableWindows(const std::string& instance) const;

  // Key presses, in xdotool's names ("Tab", "Return", "ctrl+q", "shift+Tab").
  void key(const std::string& keys) const;
  void type(const std::string& text) const;
  // A click with button at the middle of window.
  void click(const XWindow& window, int button = 1) const;
  // Brings the visible window of the program pid forward and gives it the
  // keyboard, as a click on it in a task list would; false when it has none.
  bool activate(pid_t pid) const;

  // The screen's pixels in the rectangle (the whole screen by default).
  ScreenImage capture(int x, int y, int width, int height) const;
  // The whole screen as a PNG file.
  void screenshot(const std::filesystem::path& file) const;

  // Runs an X tool of the session; its standard output.
  std::string xtool(const std::string& program, const std::vector<std::string>& arguments) const;

 private:
  DesktopSession();
  std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& log, int keepDescriptor = -1);
  bool rootProperty(const std::string& name) const;
  // Starts Xvfb on a free display and sets display_.
  void startDisplay();

  TemporaryDirectory directory_;
  std::filesystem::path home_, runtime_, temporary_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_, bus_, windowManager_, accessibility_, tray_;
};

// Polls condition until it holds or limit has passed; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace corvane::test
