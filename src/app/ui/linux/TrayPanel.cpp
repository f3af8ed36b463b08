/*
 * Reads the foreground colour an X11 tray manager publishes, using the Qt application's own XCB
 * connection. It interns the screen's tray selection atom and the colours atom, finds the
 * selection's owner window and reads that window's colour property. Each step returns nothing when
 * its answer is missing, so any non-X11 session, absent tray manager or missing property ends with
 * no colour.
 */
#include "app/ui/TrayPanel.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace corvane::app::ui {
namespace {

// XCB replies are malloc'd, so they are released with free.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
  Owned<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.data()),
                            nullptr),
      &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The screen the tray manager's selection is named after: the one DISPLAY
// names (":0.1" is screen 1), else the first.
int screenNumber() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  // The last colon is used, so "host:10.2" reads screen 2; a missing or out-of-range number falls
  // back to screen 0.
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon ? std::strchr(colon, '.') : nullptr;
  if (!dot) return 0;
  int number = std::atoi(dot + 1);
  return number >= 0 && number < 64 ? number : 0;
}

}  // namespace

std::optional<QColor> TrayPanel::textColour() {
  // Outside X11 the native interface is null, so no colour is returned.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return std::nullopt;
  xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber()));
  xcb_atom_t colours = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
  if (selection == XCB_ATOM_NONE || colours == XCB_ATOM_NONE) return std::nullopt;
  Owned<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr), &std::free);
  if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
  // Foreground, error, warning and success, each as red, green and blue in
  // 0..65535; only the foreground matters here.
  Owned<xcb_get_property_reply_t> property(
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 0, owner->owner, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr),
      &std::free);
  // At least three 32-bit values, the foreground's channels, must be present.
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 3 * 4) return std::nullopt;
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
  // Scales 0..65535 down to 0..255: 65535 / 257 is 255 and 32768 / 257 is 127; larger values are
  // clamped first.
  auto channel = [](uint32_t value) { return static_cast<int>(std::min<uint32_t>(value, 65535) / 257); };
  return QColor(channel(values[0]), channel(values[1]), channel(values[2]));
}

}  // namespace corvane::app::ui
