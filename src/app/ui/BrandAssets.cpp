/*
 * Draws the brand mark, the tray icon and fallback symbol icons with QPainter. markPath builds the
 * ring-and-dot outline that both mark and trayImage fill. TrayIconEngine wraps trayImage, so every
 * size Qt asks of a tray QIcon is drawn fresh as the largest square that fits, while its iconName
 * lets a name-based tray host pick the bundle theme's symbolic icon instead. symbolIcon maps an
 * interface symbol name to a theme icon, else to one of the local Drawing functions or a QStyle
 * standard pixmap. addBundleIconTheme puts the bundle's icon folder on the theme search path that
 * those name lookups use.
 */
#include "app/ui/BrandAssets.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/ui/TrayPanel.h"

namespace corvane::app::ui {
namespace {

// The mark's outline in a size x size square: an open ring with a dot where
// it opens, so it reads at tray size.
QPainterPath markPath(double size) {
  // The stroke is 16% of size, and inset keeps half the stroke plus a 4% margin inside the square:
  // at size 100 the ring's centre line runs on a 76-wide square from 12 to 88, so the stroke's
  // outer edge stays 4 pixels from each side.
  double stroke = size * 0.16;
  double inset = stroke / 2 + size * 0.04;
  QRectF ring(inset, inset, size - 2 * inset, size - 2 * inset);
  QPainterPath arc;
  // Angles are in degrees, counter-clockwise from three o'clock: starting at 40 and sweeping 280
  // leaves an 80-degree opening facing right, between -40 and 40; the dot at 62% across and
  // half-way down sits inside the ring in line with that opening.
  arc.arcMoveTo(ring, 40);
  arc.arcTo(ring, 40, 280);
  QPainterPathStroker stroker;
  stroker.setWidth(stroke);
  stroker.setCapStyle(Qt::RoundCap);
  // createStroke turns the centre-line arc into a filled outline of the stroke's width with round
  // ends; simplified() below merges it with the dot so one fill covers both, with no overlap
  // cancelling under the default odd-even fill.
  QPainterPath path = stroker.createStroke(arc);
  double dot = size * 0.22;
  path.addEllipse(QPointF(size * 0.62, size * 0.5), dot / 2, dot / 2);
  return path.simplified();
}

// The bold "S" of a staging build, centred in box.
QPainterPath stagingPath(const QRectF& box) {
  QFont font = QApplication::font();
  font.setBold(true);
  // The pixel size follows the box height but never drops below 6.
  font.setPixelSize(std::max(6, static_cast<int>(box.height())));
  QPainterPath path;
  // addText puts the baseline at y 0, so the glyph lies above the origin; moving its bounding
  // box's centre onto the box's centre centres the visible ink rather than the font's line box.
  path.addText(0, 0, font, QStringLiteral("S"));
  QRectF bounds = path.boundingRect();
  path.translate(box.center() - bounds.center());
  return path;
}

// sRGB relative luminance: each 0-to-1 channel is linearised, then weighted; white gives 1 and
// black 0. For haloFill each channel is 246/255, about 0.965, which linearises to about 0.92, so
// the tray picks the dark contrast colour.
double luminance(const QColor& colour) {
  auto linear = [](double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

const QColor attentionOrange(0xF5, 0x79, 0x00);
const QColor haloFill(0xF6, 0xF6, 0xF6);
const QColor haloOutline(0x14, 0x14, 0x14, 230);

// A QIcon engine that stores no pixmaps: each paint or pixmap request redraws through trayImage,
// so the icon stays sharp at whatever size the tray asks for; clone copies the three settings.
class TrayIconEngine : public QIconEngine {
 public:
  TrayIconEngine(bool attention, bool staging, std::optional<QColor> panelText)
      : attention_(attention), staging_(staging), panelText_(panelText) {}

  // The drawn image is square and may be narrower or shorter than rect, so it is centred: a 24x16
  // rect gets a 16x16 image drawn 4 pixels in from the left.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    QImage image = drawn(rect.size());
    painter->drawImage(
        rect.topLeft() + QPoint((rect.width() - image.width()) / 2, (rect.height() - image.height()) / 2), image);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override { return QPixmap::fromImage(drawn(size)); }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return fitted(size); }
  // The sizes offered to callers that choose from a list; any other size is still drawn on request
  // through pixmap.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int side : {16, 22, 24, 32, 48, 64}) sizes.append(QSize(side, side));
    return sizes;
  }
  QIconEngine* clone() const override { return new TrayIconEngine(*this); }
  QString key() const override { return QStringLiteral("CorvaneTrayIcon"); }
  QString iconName() override { return BrandAssets::trayIconName(attention_, staging_); }
  // No pixmap is ever added, so QIcon must be told the icon has content or it would be treated as
  // empty.
  bool isNull() override { return false; }

 private:
  // The largest square that fits size: tray slots are square.
  static QSize fitted(const QSize& size) {
    // At least 1, so a zero or negative request still yields an image that can be painted.
    int side = std::max(1, std::min(size.width(), size.height()));
    return {side, side};
  }
  QImage drawn(const QSize& size) const {
    return BrandAssets::trayImage(fitted(size).height(), attention_, staging_, panelText_);
  }

  bool attention_;
  bool staging_;
  std::optional<QColor> panelText_;
};

// Small pictures for the symbols a desktop without an icon theme lacks, in
// the text colour, each meaning what its symbol means.
using Drawing = void (*)(QPainter&, double size, const QColor& ink);

// Pen width is size/14, at least one pixel; the half-pixel shrink keeps the stroke inside the
// pixmap, and a short bar 12% above the body's bottom finishes the picture.
void drawPhone(QPainter& painter, double size, const QColor& ink) {
  double width = size * 0.5, height = size * 0.86;
  QRectF body((size - width) / 2, (size - height) / 2, width, height);
  painter.setPen(QPen(ink, std::max(1.0, size / 14)));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), size * 0.09, size * 0.09);
  painter.setPen(QPen(ink, std::max(1.0, size / 14), Qt::SolidLine, Qt::RoundCap));
  double bar = body.bottom() - size * 0.12;
  painter.drawLine(QPointF(size * 0.42, bar), QPointF(size * 0.58, bar));
}

void drawEnvelope(QPainter& painter, double size, const QColor& ink) {
  QRectF body(size * 0.06, size * 0.2, size * 0.88, size * 0.6);
  QPen pen(ink, std::max(1.0, size / 14));
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), size * 0.05, size * 0.05);
  // A V from just inside the top corners down to the middle at 55% of the body's height draws the
  // flap.
  QPolygonF flap{body.topLeft() + QPointF(1, 1), QPointF(body.center().x(), body.top() + body.height() * 0.55),
                 body.topRight() + QPointF(-1, 1)};
  painter.drawPolyline(flap);
}

// The ink is ignored: this mark is always a red disc with a white stem and dot, whatever the text
// colour.
void drawError(QPainter& painter, double size, const QColor&) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xC0, 0x1C, 0x28));
  painter.drawEllipse(QRectF(size * 0.04, size * 0.04, size * 0.92, size * 0.92));
  painter.setBrush(Qt::white);
  double stem = size * 0.13;
  painter.drawRoundedRect(QRectF((size - stem) / 2, size * 0.2, stem, size * 0.4), stem / 2, stem / 2);
  painter.drawEllipse(QPointF(size / 2, size * 0.74), stem * 0.6, stem * 0.6);
}

void drawClock(QPainter& painter, double size, const QColor& ink) {
  painter.setPen(QPen(ink, std::max(1.0, size / 14), Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QRectF(size * 0.08, size * 0.08, size * 0.84, size * 0.84));
  QPointF centre(size / 2, size / 2);
  painter.drawLine(centre, QPointF(size / 2, size * 0.26));
  painter.drawLine(centre, QPointF(size * 0.68, size * 0.6));
}

void drawLock(QPainter& painter, double size, const QColor& ink) {
  painter.setPen(QPen(ink, std::max(1.0, size / 10)));
  painter.setBrush(Qt::NoBrush);
  // drawArc takes sixteenths of a degree, so 0 to 180*16 is the upper half of the shackle; the two
  // short lines carry its legs down into the body, which starts at 45% of the height.
  painter.drawArc(QRectF(size * 0.3, size * 0.1, size * 0.4, size * 0.5), 0, 180 * 16);
  painter.drawLine(QPointF(size * 0.3, size * 0.35), QPointF(size * 0.3, size * 0.45));
  painter.drawLine(QPointF(size * 0.7, size * 0.35), QPointF(size * 0.7, size * 0.45));
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawRoundedRect(QRectF(size * 0.2, size * 0.45, size * 0.6, size * 0.45), size * 0.06, size * 0.06);
}

void drawGear(QPainter& painter, double size, const QColor& ink) {
  QPainterPath gear;
  QPointF centre(size / 2, size / 2);
  // Four bars through the centre make the eight teeth.
  for (int bar = 0; bar < 4; ++bar) {
    QPainterPath teeth;
    teeth.addRect(QRectF(-size * 0.09, -size * 0.47, size * 0.18, size * 0.94));
    gear = gear.united(QTransform().translate(centre.x(), centre.y()).rotate(bar * 45.0).map(teeth));
  }
  QPainterPath body;
  body.addEllipse(centre, size * 0.32, size * 0.32);
  gear = gear.united(body);
  QPainterPath hole;
  hole.addEllipse(centre, size * 0.15, size * 0.15);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  // Subtracting the hole from the united teeth and body leaves a ring-shaped gear in one fill.
  painter.drawPath(gear.subtracted(hole));
}

// The ink is read from the application palette when the icon is made, so a later palette change
// does not reach an icon already built; the four sizes let QIcon pick the nearest one.
QIcon drawnIcon(Drawing draw) {
  QColor ink = QApplication::palette().color(QPalette::WindowText);
  QIcon icon;
  for (int size : {16, 22, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, size, ink);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QPixmap BrandAssets::mark(int size, const QColor& colour) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // markPath is given the whole size, so the mark fills the pixmap with its own built-in margin.
  painter.drawPath(markPath(size));
  return pixmap;
}

// Staging comes before attention: both true gives "corvane-staging-attention-symbolic", neither
// gives "corvane-symbolic".
QString BrandAssets::trayIconName(bool attention, bool staging) {
  return QStringLiteral("corvane") + (staging ? QStringLiteral("-staging") : QString()) +
         (attention ? QStringLiteral("-attention") : QString()) + QStringLiteral("-symbolic");
}

QIcon BrandAssets::trayIcon(bool attention, bool staging) {
  // The panel colour is asked for once, here; the engine keeps that value for every later redraw.
  return trayIcon(attention, staging, TrayPanel::textColour());
}

QIcon BrandAssets::trayIcon(bool attention, bool staging, std::optional<QColor> panelText) {
  // QIcon takes ownership of the engine and deletes it with the icon.
  return QIcon(new TrayIconEngine(attention, staging, panelText));
}

QImage BrandAssets::trayImage(int side, bool attention, bool staging, std::optional<QColor> panelText) {
  side = std::max(side, 1);
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);

  // The glyph sits inside a margin that leaves room for its outline.
  double outline = std::max(1.0, side / 12.0);
  // The outline is side/12, at least 1, and the mark is drawn that far in from each edge: at side
  // 24 the outline is 2 and the mark is a 20-pixel square placed at (2, 2).
  QPainterPath glyph = markPath(side - 2 * outline).translated(outline, outline);
  // Without a colour from the tray manager the glyph is filled with the light haloFill.
  QColor fill = panelText.value_or(haloFill);
  // What sets the dot and the "S" apart from the ring under them.
  QColor apart = luminance(fill) > 0.4 ? QColor(0x14, 0x14, 0x14) : QColor(0xF6, 0xF6, 0xF6);
  // A colour the tray manager gave is the panel's own ink and needs no
  // outline; without one, the dark outline keeps the light glyph visible on
  // a light panel.
  if (!panelText) painter.strokePath(glyph, QPen(haloOutline, 2 * outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.fillPath(glyph, fill);

  if (staging) {
    // A badge in the lower right corner, as tray slots are square.
    QPainterPath letter = stagingPath(QRectF(side * 0.46, side * 0.38, side * 0.54, side * 0.62));
    // Stroking in the contrast colour before filling leaves a band one outline wide around the
    // letter, which separates it from the ring it overlaps.
    painter.strokePath(letter, QPen(apart, 2 * outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(letter, fill);
  }
  if (attention) {
    double radius = side * 0.2;
    // The dot sits in the upper right corner with a radius of 20% of the side; a disc one outline
    // wider in the contrast colour goes down first, then the orange dot over it, leaving a ring
    // that sets it off.
    QPointF centre(side - radius - outline / 2, radius + outline / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(apart);
    painter.drawEllipse(centre, radius + outline, radius + outline);
    painter.setBrush(attentionOrange);
    painter.drawEllipse(centre, radius, radius);
  }
  painter.end();
  return image;
}

void BrandAssets::addBundleIconTheme(const std::filesystem::path& bundle) {
  QString folder = QString::fromStdString((bundle / "Contents/Resources/icons").string());
  QStringList paths = QIcon::themeSearchPaths();
  // Only added when absent, so repeated calls do not grow the search path.
  if (!paths.contains(folder)) QIcon::setThemeSearchPaths(paths << folder);
}

QIcon symbolIcon(const char* symbol) {
  struct Entry {
    const char* symbol;
    const char* theme;
    QStyle::StandardPixmap fallback;
    Drawing drawing;
  };
  static const Entry entries[] = {
      {"gearshape", "preferences-system", {}, drawGear},
      {"questionmark.circle", "help-about", QStyle::SP_TitleBarContextHelpButton, nullptr},
      {"doc.on.doc", "edit-copy", QStyle::SP_FileDialogContentsView, nullptr},
      {"arrow.triangle.2.circlepath", "view-refresh", QStyle::SP_BrowserReload, nullptr},
      {"lock.circle", "changes-prevent", {}, drawLock},
      {"laptopcomputer", "computer", QStyle::SP_ComputerIcon, nullptr},
      {"pause.circle", "media-playback-pause", QStyle::SP_MediaPause, nullptr},
      {"checkmark.circle.fill", "emblem-ok", QStyle::SP_DialogApplyButton, nullptr},
      {"checkmark.circle", "emblem-ok", QStyle::SP_DialogApplyButton, nullptr},
      {"exclamationmark.triangle", "dialog-warning", QStyle::SP_MessageBoxWarning, nullptr},
      // A problem the user has to act on: an error mark, never an "i".
      {"exclamationmark.circle", "dialog-error", {}, drawError},
      {"iphone", "phone", {}, drawPhone},
      {"envelope", "mail-unread", {}, drawEnvelope},
      {"clock", "appointment-soon", {}, drawClock},
  };
  // The first entry whose symbol matches wins; a theme icon comes first, then the entry's own
  // drawing, then the style's standard pixmap. Every entry without a fallback pixmap has a
  // drawing. An unknown symbol gives a null QIcon.
  for (const auto& entry : entries) {
    if (std::strcmp(entry.symbol, symbol) != 0) continue;
    QString name = QString::fromLatin1(entry.theme);
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return entry.drawing ? drawnIcon(entry.drawing) : QApplication::style()->standardIcon(entry.fallback);
  }
  return {};
}

}  // namespace corvane::app::ui
