#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <filesystem>
#include <optional>

namespace corvane::app::ui {

// The brand mark and the tray icon built from it.
struct BrandAssets {
  // The mark drawn in colour at size x size pixels on a clear background.
  static QPixmap mark(int size, const QColor& colour);

  // The tray icon: the mark, an attention dot in its upper right corner
  // when attention holds and a bold "S" in its lower right corner for a
  // staging build. It serves both tray protocols: it carries the name of the
  // matching symbolic icon of the bundle's theme (trayIconName), which a
  // StatusNotifierItem host recolours for its panel, and it draws itself for
  // trays that take pixels (XEmbed) in the panel's text colour when the tray
  // manager publishes one (TrayPanel, asked here), else as a light glyph with
  // a dark outline, which reads on light and dark panels alike. The attention
  // dot is orange with a ring that sets it off either way.
  static QIcon trayIcon(bool attention, bool staging);
  // The same, with the panel's text colour given rather than asked for.
  static QIcon trayIcon(bool attention, bool staging, std::optional<QColor> panelText);
  // The tray icon's drawing, side x side pixels; what trayIcon's pixmaps show.
  static QImage trayImage(int side, bool attention, bool staging, std::optional<QColor> panelText);
  // The symbolic icon's name in the bundle's icon theme for this look.
  static QString trayIconName(bool attention, bool staging);

  // Makes the icon theme folder inside the bundle (Contents/Resources/icons)
  // one the icon lookup searches, so the tray's symbolic icons resolve by name.
  static void addBundleIconTheme(const std::filesystem::path& bundle);
};

// A desktop-theme icon for a symbol name the interface uses. Without a
// matching theme icon it falls back to a drawing that means the same thing
// (a phone, an envelope, an error mark), never to an unrelated picture.
QIcon symbolIcon(const char* symbol);

}  // namespace corvane::app::ui
