#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// One object of an application's accessibility tree, as a screen reader
// reads it.
struct AccessibleObject {
  std::string name;
  std::string role;  // AT-SPI's role name: "push button", "label", "dialog", "menu item"…
  std::string text;  // the contents of an entry
  bool focused = false;
  bool enabled = false;
  std::string window;  // the name of the top-level window it is in
};

// A running program's accessibility tree, read over the session's AT-SPI bus
// (the program must have joined it: Qt does with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1). Every read is bounded: an application
// that does not answer within a second and a half (a frozen main thread) reads
// as nothing, never as a hang. The first use connects this process to the
// accessibility bus of the DISPLAY and DBUS_SESSION_BUS_ADDRESS it has then.
class AccessibleApplication {
 public:
  explicit AccessibleApplication(pid_t pid);

  // The objects on screen (those with the showing state), depth first;
  // nothing when the application is not on the bus or does not answer.
  std::optional<std::vector<AccessibleObject>> objects() const;
  // The object with keyboard focus; nothing when none has it or the
  // application does not answer.
  std::optional<AccessibleObject> focused() const;
  // The first object on screen with that name (and role, when given).
  std::optional<AccessibleObject> find(const std::string& name, const std::string& role = {}) const;

  // Polls objects() until condition holds of them or limit has passed.
  bool waitUntil(const std::function<bool(const std::vector<AccessibleObject>&)>& condition,
                 std::chrono::milliseconds limit) const;
  bool waitForObject(const std::string& name, const std::string& role, std::chrono::milliseconds limit) const;
  bool waitForFocus(const std::string& name, std::chrono::milliseconds limit) const;

  // What is on screen, one object a line, for a failure's message.
  std::string describe() const;

 private:
  pid_t pid_;
};

}  // namespace corvane::test
