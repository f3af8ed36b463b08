#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/desktop/AccessibleApplication.h"
#include "app/desktop/DesktopSession.h"
#include "app/desktop/TrayApp.h"
#include "support/UserManager.h"

namespace corvane::test {

using namespace std::chrono_literals;

// A test at the desktop: the session of the process, the tray app in a
// bundle of the test's, and its accessibility tree. Skips where the desktop
// programs are missing.
class DesktopTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DesktopSession& session() { return *session_; }
  // Lays out the app's bundle (in its own ~/Applications by default); call
  // once, before start().
  TrayApp& app(std::optional<std::filesystem::path> folder = std::nullopt);
  // Starts the app laid out by app() (see TrayApp::start).
  void start(const std::string& language = "en_US.UTF-8", const std::map<std::string, std::string>& changes = {},
             std::optional<pid_t> mountsOf = std::nullopt);
  AccessibleApplication& accessible() { return *accessible_; }

  // Waits until an object so named (and with that role) shows.
  testing::AssertionResult shows(const std::string& name, const std::string& role = {},
                                 std::chrono::milliseconds limit = 20s);
  // The name of the object with keyboard focus, or "(nothing)".
  std::string focusName();
  // Presses Tab until the object so named has the focus; false after going
  // round the window's controls without meeting it.
  testing::AssertionResult tabTo(const std::string& name, int mostPresses = 40);
  // Clicks the app's icon in the tray to open its window.
  void openFromTray();
  // Right-clicks the app's icon in the tray; whether a menu opened (a new
  // window of the app came on screen) within limit.
  bool openTrayMenu(std::chrono::milliseconds limit);
  // Runs of command by the tool within limit, waiting for count of them.
  bool waitForRuns(const std::string& command, int count, std::chrono::milliseconds limit);

  // What the app showed and logged, for a failure's message.
  std::string context();

  DesktopSession* session_ = nullptr;
  std::unique_ptr<TrayApp> app_;
  std::unique_ptr<AccessibleApplication> accessible_;
};

// The service unit in app's bundle, enabled (not started) in manager, so
// that the app sees its background service as registered; the unit's name.
std::string enableBundleUnit(const UserManager& manager, const TrayApp& app);
// The manager's own process (the only one in its cgroup's init.scope): the
// one systemctl talks to, and whose mount namespace shows a machine that runs
// systemd. 0 when it is not found.
pid_t managerProcess(const UserManager& manager);

// A timestamp seconds from now, as the tool writes them.
std::string timestampIn(int seconds);
// app-status documents.
nlohmann::json unpairedStatus();
nlohmann::json signedInStatus(const std::string& healthState = "online");
nlohmann::json answer(const nlohmann::json& document);
// The answers of a tool that opens a pairing and waits for the phone.
nlohmann::json pairingAnswers();

}  // namespace corvane::test
