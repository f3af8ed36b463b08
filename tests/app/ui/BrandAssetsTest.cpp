/*
 * Checks the tray and symbol icons by rendering them into images and measuring pixels, instead of
 * comparing them with stored pictures. Colour contrast uses relative luminance, and a pixel counts
 * as visible on a panel when its ratio to the panel colour reaches 3. The tray tests sweep the
 * attention and staging looks over dark and light panels at three sizes. The last test empties the
 * process-wide icon theme so symbol lookups must use their fallbacks, then restores the theme.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QStyle>

#include <cmath>

#include "app/ui/BrandAssets.h"

namespace corvane::test {
namespace {

using app::ui::BrandAssets;

// A near-black and a near-white panel bracket the two ends a tray may use.
const QColor darkPanel(0x20, 0x20, 0x20);
const QColor lightPanel(0xF0, 0xF0, 0xF0);

double luminance(QColor colour) {
  // Converts a 0–1 sRGB channel to linear light: it is linear below the small threshold and a 2.4
  // power curve above it.
  auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  // Green weighs most and blue least; pure white gives 1 and pure black gives 0.
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(QColor a, QColor b) {
  double x = luminance(a), y = luminance(b);
  // The ratio runs from 1 for equal luminance up to 21: white over black gives (1 + 0.05) / (0 +
  // 0.05) = 21. The 0.05 offset keeps it finite when one colour is black.
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The icon as the panel shows it: drawn over the panel's colour.
QImage onPanel(const QIcon& icon, QSize size, QColor panel) {
  // RGB32 has no alpha channel, so any transparency in the icon blends into the panel colour as it
  // would on a real panel.
  QImage image(size, QImage::Format_RGB32);
  image.fill(panel);
  QPainter painter(&image);
  icon.paint(&painter, QRect(QPoint(0, 0), size));
  return image;
}

// Pixels of region that stand out clearly from the panel (contrast 3:1, what
// the desktop guidelines ask of a graphical object).
int visiblePixels(const QImage& image, QColor panel, QRect region) {
  int count = 0;
  // Both bounds are inclusive, which matches QRect, whose bottom and right are top + height - 1
  // and left + width - 1.
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x)
      if (contrast(image.pixelColor(x, y), panel) >= 3) ++count;
  return count;
}

// An attention dot is any bright, strongly saturated pixel with a hue from 15 to 45 degrees. One
// such pixel is enough, so the region passed in decides where the dot may sit.
bool hasAttentionDot(const QImage& image, QRect region) {
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x) {
      QColor colour = image.pixelColor(x, y);
      if (colour.hsvSaturation() > 180 && colour.hsvHue() >= 15 && colour.hsvHue() <= 45 && colour.value() > 180)
        return true;
    }
  return false;
}

struct Look {
  bool attention;
  bool staging;
};

TEST(BrandAssetsTest, TheTrayIconStaysVisibleOnDarkAndLightPanelsWithItsDotAndStagingMark) {
  // Uses all four combinations of the two flags, so the dot and the staging mark are each checked
  // with and without the other.
  for (Look look : {Look{false, false}, Look{true, false}, Look{false, true}, Look{true, true}}) {
    for (QColor panel : {darkPanel, lightPanel}) {
      for (int height : {16, 22, 32}) {
        SCOPED_TRACE(testing::Message() << "attention " << look.attention << " staging " << look.staging << " panel "
                                        << panel.name().toStdString() << " height " << height);
        // Nothing tells the icon the panel's colour (a tray without
        // _NET_SYSTEM_TRAY_COLORS): it must read on either.
        QIcon icon = BrandAssets::trayIcon(look.attention, look.staging, std::nullopt);
        QSize size(height, height);
        QImage image = onPanel(icon, size, panel);
        QRect mark(0, 0, height, height);
        // The ring itself, not only the dot, stands out: its left side, and
        // a fifth of the whole square.
        EXPECT_GE(visiblePixels(image, panel, QRect(0, height / 3, height / 2, height / 3)), height * height / 30);
        EXPECT_GE(visiblePixels(image, panel, mark), height * height / 5);
        // Looks for the dot only in the upper right quarter, and it must be absent there when
        // attention is off.
        EXPECT_EQ(hasAttentionDot(image, QRect(height / 2, 0, height / 2, height / 2)), look.attention);
        // The "S" changes the lower right corner, and stands out there too.
        QRect corner(height / 2, height / 2, height / 2, height / 2);
        // Renders the same look without staging as a baseline, so the corner is judged by what the
        // S changes rather than by absolute colours.
        QImage plain = onPanel(BrandAssets::trayIcon(look.attention, false, std::nullopt), size, panel);
        int changed = 0;
        for (int y = corner.top(); y <= corner.bottom(); ++y)
          for (int x = corner.left(); x <= corner.right(); ++x)
            if (contrast(image.pixelColor(x, y), plain.pixelColor(x, y)) >= 3) ++changed;
        // At height 16 staging must change at least 256 / 40 = 6 corner pixels strongly. With
        // staging off the count must stay under that threshold.
        EXPECT_EQ(changed >= height * height / 40, look.staging) << changed;
      }
    }
  }
}

// Here the tray names its text colour, passed as the last argument, unlike the nullopt used in the
// other tests.
TEST(BrandAssetsTest, ATrayThatNamesItsTextColourGetsTheGlyphInIt) {
  for (QColor text : {QColor(Qt::white), QColor(0x2E, 0x34, 0x36)}) {
    QImage image = BrandAssets::trayImage(22, true, false, text);
    int inText = 0;
    // Scans rows 8 to 21 and columns 0 to 10 of the 22-pixel image. It counts fully opaque pixels
    // within a contrast of 1.1 of the requested colour, and twenty of them show the glyph is drawn
    // in it.
    for (int y = 8; y < 22; ++y)
      for (int x = 0; x < 11; ++x) {
        QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() == 255 && contrast(pixel, text) < 1.1) ++inText;
      }
    EXPECT_GE(inText, 20) << text.name().toStdString();
    // The attention dot must survive a custom text colour, found in the upper right 11 by 11
    // quarter.
    EXPECT_TRUE(hasAttentionDot(image, QRect(11, 0, 11, 11)));
  }
}

TEST(BrandAssetsTest, TheTrayIconCarriesTheNameOfASymbolicIconTheBundleShips) {
  for (Look look : {Look{false, false}, Look{true, false}, Look{false, true}, Look{true, true}}) {
    QIcon icon = BrandAssets::trayIcon(look.attention, look.staging, std::nullopt);
    QString name = icon.name();
    // The name must be a symbolic one and equal what trayIconName reports for the same flags. An
    // SVG of that name must exist under the bundle's hicolor status folder, so a theme lookup by
    // name finds a file.
    EXPECT_TRUE(name.endsWith("-symbolic")) << name.toStdString();
    EXPECT_EQ(name, BrandAssets::trayIconName(look.attention, look.staging));
    QString file = QStringLiteral(CORVANE_BUNDLE_RESOURCES) + "/icons/hicolor/scalable/status/" + name + ".svg";
    EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
  }
  // Attention and staging each change the name from the plain icon's, so an icon resolved by name
  // still shows the state.
  EXPECT_NE(BrandAssets::trayIconName(true, false), BrandAssets::trayIconName(false, false));
  EXPECT_NE(BrandAssets::trayIconName(false, true), BrandAssets::trayIconName(false, false));
}

// Without an icon theme, every symbol falls back to a picture of the same
// thing: told apart here by shape (a phone stands, an envelope lies) and
// colour (an error is red, not an informational blue).
TEST(BrandAssetsTest, FallbacksWithoutAnIconThemeMeanWhatTheySay) {
  // Saves the process-wide theme settings first. Every check below is an EXPECT rather than an
  // ASSERT, so execution always reaches the restore at the end.
  QStringList searchPaths = QIcon::themeSearchPaths();
  QString theme = QIcon::themeName();
  QIcon::setThemeSearchPaths({});
  // A theme name that no search path provides makes every theme lookup miss.
  QIcon::setThemeName(QStringLiteral("corvane-test-no-theme"));

  // Unions a one-pixel rect for each pixel over half opacity, which gives the bounding box of the
  // drawn shape. An image with no such pixel yields a null rect.
  auto opaqueBounds = [](const QImage& image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).alpha() > 128) bounds |= QRect(x, y, 1, 1);
    return bounds;
  };
  auto redShare = [](const QImage& image) {
    int red = 0, opaque = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() < 128) continue;
        ++opaque;
        // Red hues wrap around 0 degrees, hence the two ranges. The saturation test also keeps
        // grey pixels out, whose hue Qt reports as -1.
        if (pixel.hsvSaturation() > 120 && (pixel.hsvHue() <= 15 || pixel.hsvHue() >= 340)) ++red;
      }
    // An image with no opaque pixel gives 0 instead of dividing by zero.
    return opaque ? double(red) / opaque : 0.0;
  };

  QImage phone = app::ui::symbolIcon("iphone").pixmap(32, 32).toImage();
  QRect phoneBounds = opaqueBounds(phone);
  // The phone must be taller than one and a half times its width: a shape 10 pixels wide needs a
  // height above 15.
  EXPECT_GT(phoneBounds.height(), phoneBounds.width() * 3 / 2);

  QImage envelope = app::ui::symbolIcon("envelope").pixmap(32, 32).toImage();
  QRect envelopeBounds = opaqueBounds(envelope);
  // The envelope must be wider than five quarters of its height: 16 pixels high needs a width
  // above 20.
  EXPECT_GT(envelopeBounds.width(), envelopeBounds.height() * 5 / 4);

  QImage error = app::ui::symbolIcon("exclamationmark.circle").pixmap(32, 32).toImage();
  EXPECT_GT(redShare(error), 0.5);
  QImage information = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32).toImage();
  // Compares whole images, so the error fallback must differ from the style's information icon.
  EXPECT_NE(error, information);

  QIcon::setThemeName(theme);
  QIcon::setThemeSearchPaths(searchPaths);
}

}  // namespace
}  // namespace corvane::test
