#pragma once

#include <chrono>

#include "app/model/PlatformServices.h"

namespace corvane::app::ui {

// The desktop facilities of a Qt desktop session: the clipboard, the default
// browser, the file manager and a save dialog. Pages and folders open
// through xdg-open (found in PATH), whose exit status says whether a
// handler took them: 0 opened, anything else (3: no handler) not. An
// opener still running after openerLimit has started a handler that stays
// in the foreground (a browser's first window, say) and counts as opened;
// it is left running.
class DesktopServices : public Desktop {
 public:
  static constexpr std::chrono::milliseconds openerLimit{5000};

  bool copyToPasteboard(const std::string& text) override;
  QCoro::Task<bool> openURL(std::string url) override;
  QCoro::Task<bool> revealFile(std::filesystem::path file) override;
  QCoro::Task<std::optional<std::filesystem::path>> chooseSaveDestination(std::string name) override;
};

}  // namespace corvane::app::ui
