#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The session bus a D-Bus client of this process would use, found the way
// GLib finds it short of its last resort: DBUS_SESSION_BUS_ADDRESS, else the
// user's own bus socket in XDG_RUNTIME_DIR. Nothing when neither is there.
// The last resort, launching a bus of its own for an X11 display, is what a
// computer without a desktop session must never get from a keyring probe.
// Header-only, so that the facilities module and the tool share it without
// the module depending on the tool's libraries.
inline std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) return std::nullopt;
  // A D-Bus address escapes every byte outside its small safe set.
  std::string address = "unix:path=";
  for (unsigned char byte : socket) {
    bool safe = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                std::string_view("-_/.\\*").find(static_cast<char>(byte)) != std::string_view::npos;
    if (safe) {
      address += static_cast<char>(byte);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02x", byte);
      address += escaped;
    }
  }
  return address;
}

}  // namespace corvane::platform
