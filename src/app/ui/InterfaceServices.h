#pragma once

#include <QImage>

#include <functional>
#include <optional>
#include <string>

#include "app/model/AppExecutableWatch.h"
#include "app/model/PlatformServices.h"
#include "app/ui/PairingQRCode.h"
#include "platform/Clock.h"

namespace corvane::app::ui {

// What the widgets use beside the model: the same desktop and clock the
// model has, and the few desktop actions the model does not perform.
struct InterfaceServices {
  Desktop* desktop = nullptr;
  std::function<platform::WallTime()> clock;
  std::function<void()> openBackgroundSettings;
  std::function<void()> revealApplication;
  std::function<std::optional<QImage>(const std::string&)> qrImage = PairingQRCode::image;
  std::function<void()> quit;
  // The app's own executable, watched for a newer build installed over it;
  // none when the system does not tell which file the app runs.
  AppExecutableWatch* executable = nullptr;
  // Starts the newer build once this process has ended, then quits; false
  // when it could not be started.
  std::function<bool()> relaunch;
};

}  // namespace corvane::app::ui
