#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/PlatformServices.h"

namespace corvane::test {

// The background service as a list of what was asked of it.
class BackgroundServiceStandIn : public app::BackgroundService {
 public:
  app::LoginItemStatus current = app::LoginItemStatus::notRegistered;
  // Why current is unavailable, when it is.
  std::optional<app::ServiceError> problem;
  bool failRegister = false;
  bool failUnregister = false;
  // How a failure is explained; refused with these words by default.
  app::ServiceTrouble trouble = app::ServiceTrouble::refused;
  std::vector<std::string> calls;  // "register", "unregister"

  QCoro::Task<app::ServiceCheck> status() override {
    app::ServiceCheck check{current, problem};
    co_return check;
  }
  QCoro::Task<> registerService() override {
    calls.push_back("register");
    if (failRegister)
      throw app::ServiceError("register refused", trouble, "Failed to enable: Access denied", "x.service");
    current = app::LoginItemStatus::enabled;
    co_return;
  }
  QCoro::Task<> unregisterService() override {
    calls.push_back("unregister");
    if (failUnregister) throw app::ServiceError("unregister refused", trouble, "", "x.service");
    current = app::LoginItemStatus::notRegistered;
    co_return;
  }
};

class DesktopStandIn : public app::Desktop {
 public:
  bool copyWorks = true;
  bool openWorks = true;
  std::optional<std::filesystem::path> destination;
  std::vector<std::string> copied;
  std::vector<std::string> opened;
  std::vector<std::string> proposedNames;

  bool copyToPasteboard(const std::string& text) override {
    copied.push_back(text);
    return copyWorks;
  }
  QCoro::Task<bool> openURL(std::string url) override {
    opened.push_back(url);
    co_return openWorks;
  }
  QCoro::Task<bool> revealFile(std::filesystem::path) override { co_return true; }
  QCoro::Task<std::optional<std::filesystem::path>> chooseSaveDestination(std::string name) override {
    proposedNames.push_back(name);
    // A copy: the task's result is moved out of what co_return names.
    std::optional<std::filesystem::path> chosen = destination;
    co_return chosen;
  }
};

}  // namespace corvane::test
