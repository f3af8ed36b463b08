#pragma once

#include <QImage>

#include <optional>
#include <string>

namespace corvane::app::ui {

// The QR symbol the phone app scans to pair this computer.
struct PairingQRCode {
  // White modules on every side, the margin scanners need to find the symbol.
  static constexpr int quietZone = 4;
  // The most pixels the window gives the symbol with its margin on a side.
  static constexpr int largestSide = 176;

  // The symbol of "corvane://pair?code=" + code at error-correction level M,
  // black on white with its quiet zone, every module the same square of
  // scale x scale pixels: scale is the largest even number (at least 2) that
  // keeps the side within largestSide. Nothing when the encoder fails. Shown
  // as it is: scaling it again would make the modules uneven.
  static std::optional<QImage> image(const std::string& code);
};

}  // namespace corvane::app::ui
