/*
 * Encodes a pairing link into a QR symbol with libqrencode and draws it as an image whose modules
 * are each a whole, evenly sized square of pixels inside a white quiet zone.
 */
#include "app/ui/PairingQRCode.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace corvane::app::ui {

std::optional<QImage> PairingQRCode::image(const std::string& code) {
  std::string payload = "corvane://pair?code=" + code;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
      QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!symbol || symbol->width <= 0) return std::nullopt;
  int width = symbol->width;
  int modules = width + 2 * quietZone;
  // For a symbol 25 modules wide there are 33 with the margin: 176 / 33 = 5, rounded down to even
  // gives 4, so the image is 132 pixels square.
  int scale = std::max(2, largestSide / modules / 2 * 2);
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (symbol->data[y * width + x] & 1)
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            image.setPixel((quietZone + x) * scale + dx, (quietZone + y) * scale + dy, qRgb(0, 0, 0));
  return image;
}

}  // namespace corvane::app::ui
