#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ServiceManager.h"

namespace corvane::platform {

// What the service manager says of the tray app's background service.
// requiresApproval is a state other platforms have (the user must allow the
// service first); the systemd user manager never asks. unavailable: the
// manager could not be asked (none runs for this session, or it did not
// answer in time), so whether the service is enabled is unknown.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound, unavailable };

// A status with, when it is unavailable, why: the manager's reach and its
// own explanation.
struct LoginItemCheck {
  LoginItemStatus status = LoginItemStatus::notRegistered;
  ServiceManager::Result problem;
};

// The tray app's background service: the executor unit the application
// bundle carries ("<bundle identifier>.executor.service", running the
// bundle's `corvane-mac service-agent`), copied into the user's unit folder
// and enabled while registered. The copy names the tool of the bundle where
// it is at registration, whatever place the bundle's own file was made for,
// so a bundle that was moved or copied runs its own tool. Only the app uses
// it; the tool's own service for a data directory is the executor's
// LaunchAgent.
class LoginItem {
 public:
  // unitTemplate: the unit file inside the bundle; its name is the unit's.
  explicit LoginItem(std::filesystem::path unitTemplate, ServiceManager manager = {},
                     std::filesystem::path unitFolder = userUnitFolder());

  // The bundle's unit for bundleIdentifier: Contents/Library/systemd/user/
  // <bundleIdentifier>.executor.service under bundle (the .app folder).
  static std::filesystem::path unitTemplate(const std::filesystem::path& bundle, std::string_view bundleIdentifier);

  const std::string& unitName() const { return unitName_; }

  // notFound when the bundle lacks the unit; enabled when the manager has it
  // enabled; unavailable when the manager could not be asked; notRegistered
  // otherwise. Blocks for at most the manager's query limit.
  LoginItemStatus status() const { return check().status; }
  LoginItemCheck check() const;

  // Writes the bundle's unit, naming this bundle's tool, into the user's unit
  // folder, enables it and queues its start. A registration left by a
  // bundle elsewhere (a copy or a link) is stopped and replaced. A failure
  // when the bundle lacks the unit, it cannot be written or the manager
  // refused; the manager's explanation is in the message when it gave one.
  ServiceManager::Result registerService() const;

  // Stops and disables the service and removes its file; succeeds when it
  // is not registered afterwards (also when it never was).
  ServiceManager::Result unregisterService() const;

  // unitText with the program of its ExecStart line replaced by program
  // (the rest of the line kept); unitText unchanged when it has no such line.
  static std::string withProgram(std::string_view unitText, const std::filesystem::path& program);

  // Shows the user where autostarted services live: the desktop's file
  // manager on the user's unit folder. False when nothing could be opened.
  bool openSettings() const;

 private:
  std::filesystem::path unitTemplate_;
  ServiceManager manager_;
  std::filesystem::path unitFolder_;
  std::string unitName_;
};

}  // namespace corvane::platform
