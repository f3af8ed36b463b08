#pragma once

#include <QColor>

#include <optional>

namespace corvane::app::ui {

// What the desktop's tray says about the panel it sits in.
struct TrayPanel {
  // The text colour an XEmbed tray manager publishes for its icons
  // (_NET_SYSTEM_TRAY_COLORS on the manager's window); nothing when the
  // session is not X11, no tray manager runs, or it publishes no colours.
  // Asks the X server, so it waits for its answer.
  static std::optional<QColor> textColour();
};

}  // namespace corvane::app::ui
