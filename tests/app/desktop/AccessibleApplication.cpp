/*
 * Reads a running program's accessibility tree over AT-SPI and flattens it into a list of
 * AccessibleObject values. objects() finds the desktop application whose process id matches and
 * hands it to a Walk, which visits children depth first and records each showing object with the
 * name of its top-level window; any failed call turns the whole read into nothing. focused(),
 * find(), describe() and the wait methods each call objects() afresh, so every answer comes from a
 * new read of the tree, and the waits poll it every 100 ms until a deadline.
 */
#include "app/desktop/AccessibleApplication.h"

#include <atspi/atspi.h>

#include <sstream>
#include <thread>

namespace corvane::test {

namespace {

// Bounds of the walk: a Qt window has a few hundred objects.
constexpr int deepest = 40;
// Nodes past these bounds are skipped without failing the walk: a deeper subtree or objects beyond
// the count are simply left out.
constexpr std::size_t mostObjects = 5000;
// Used for both AT-SPI timeouts, so a call to an application whose main thread is stuck comes back
// with an error after 1.5 s instead of blocking.
constexpr int callTimeoutMilliseconds = 1500;

// A function-local static set by a lambda runs the initialisation once per process, however many
// AccessibleApplication objects are made; later calls only touch the flag.
void connectOnce() {
  static bool connected = [] {
    atspi_init();
    atspi_set_timeout(callTimeoutMilliseconds, callTimeoutMilliseconds);
    return true;
  }();
  (void)connected;
}

// Owns one reference.
struct Reference {
  // Adopts a reference the caller already holds rather than adding one, and drops it when the
  // scope ends; a null pointer is allowed and is not released.
  explicit Reference(AtspiAccessible* held) : object(held) {}
  ~Reference() {
    if (object) g_object_unref(object);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  AtspiAccessible* object;
};

// Turns an owned, possibly null string into a std::string and frees it; null reads as empty, so a
// node without a name gets an empty name.
std::string taken(gchar* text) {
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

// Fails the walk on the first error: a partial tree would read as a wrong one.
class Walk {
 public:
  // Appends node's showing descendants to found and returns false as soon as any AT-SPI call on
  // the way fails. root marks the application object itself: it is never recorded and is walked
  // even when not showing. Nodes at depth 1 are the application's top-level windows, so their name
  // becomes the window label passed down to everything below them.
  bool visit(AtspiAccessible* node, int depth, const std::string& window, bool root) {
    if (depth > deepest || found.size() > mostObjects) return true;
    GError* error = nullptr;
    AccessibleObject object;
    object.name = taken(atspi_accessible_get_name(node, &error));
    if (failed(error)) return false;
    object.role = taken(atspi_accessible_get_role_name(node, &error));
    if (failed(error)) return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    // A missing state set counts as none of the states, so such a node reads as not showing, not
    // focused and disabled.
    bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    object.focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    object.enabled = states && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    if (states) g_object_unref(states);
    // A hidden node is dropped with its whole subtree, since its children are never visited.
    if (!root && !showing) return true;
    std::string inWindow = depth == 1 ? object.name : window;
    object.window = inWindow;
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
      // Only these roles have their contents read; any other object with a text interface keeps an
      // empty text.
      if (object.role == "text" || object.role == "entry" || object.role == "password text") {
        object.text = taken(atspi_text_get_text(text, 0, -1, &error));
        // A failed text read is cleared and leaves text empty, unlike the name, role and child
        // reads, which fail the whole walk.
        if (error) g_clear_error(&error);
      }
      g_object_unref(text);
    }
    if (!root) found.push_back(object);
    int count = atspi_accessible_get_child_count(node, &error);
    if (failed(error)) return false;
    for (int i = 0; i < count; ++i) {
      // Each child's reference is released at the end of its iteration, after its subtree has been
      // walked.
      Reference child(atspi_accessible_get_child_at_index(node, i, &error));
      if (failed(error)) return false;
      // A null child is skipped; a failure anywhere below unwinds straight up to objects().
      if (child.object && !visit(child.object, depth + 1, inWindow, false)) return false;
    }
    return true;
  }

  std::vector<AccessibleObject> found;

 private:
  // Clears the error so the same variable can be passed to the next call, which needs it null
  // again.
  static bool failed(GError*& error) {
    if (!error) return false;
    g_clear_error(&error);
    return true;
  }
};

}  // namespace

AccessibleApplication::AccessibleApplication(pid_t pid) : pid_(pid) { connectOnce(); }

std::optional<std::vector<AccessibleObject>> AccessibleApplication::objects() const {
  // Without the desktop object there is nothing to search, so the read yields nothing.
  Reference desktop(atspi_get_desktop(0));
  if (!desktop.object) return std::nullopt;
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(desktop.object, &error);
  if (error) {
    g_clear_error(&error);
    return std::nullopt;
  }
  for (int i = 0; i < count; ++i) {
    Reference application(atspi_accessible_get_child_at_index(desktop.object, i, &error));
    // A child that cannot be fetched is skipped rather than failing the read, as it may belong to
    // some other application.
    if (error) {
      g_clear_error(&error);
      continue;
    }
    if (!application.object) continue;
    guint owner = atspi_accessible_get_process_id(application.object, &error);
    if (error) {
      // Another application that went away or does not answer.
      g_clear_error(&error);
      continue;
    }
    // Only the first application with this process id is walked; its result is returned whatever
    // follows it in the list.
    if (static_cast<pid_t>(owner) != pid_) continue;
    Walk walk;
    // A failed walk yields nothing rather than the objects read so far.
    if (!walk.visit(application.object, 0, {}, true)) return std::nullopt;
    return walk.found;
  }
  // No matching application, for instance before the program has registered on the bus, also reads
  // as nothing.
  return std::nullopt;
}

std::optional<AccessibleObject> AccessibleApplication::focused() const {
  auto all = objects();
  if (!all) return std::nullopt;
  // The deepest focused object: a window that has the focus holds the
  // control that has it.
  std::optional<AccessibleObject> found;
  // Because the list is depth first, the last focused entry that is not a frame, dialog or window
  // is the innermost one: a focused dialog holding a focused button yields the button.
  for (const auto& object : *all)
    if (object.focused && object.role != "frame" && object.role != "dialog" && object.role != "window") found = object;
  return found;
}

std::optional<AccessibleObject> AccessibleApplication::find(const std::string& name, const std::string& role) const {
  auto all = objects();
  if (!all) return std::nullopt;
  // An empty role matches any role; the first match in depth-first order wins.
  for (const auto& object : *all)
    if (object.name == name && (role.empty() || object.role == role)) return object;
  return std::nullopt;
}

bool AccessibleApplication::waitUntil(const std::function<bool(const std::vector<AccessibleObject>&)>& condition,
                                      std::chrono::milliseconds limit) const {
  // The condition is tried before the deadline is tested, so even a zero limit gives one read.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = objects();
    // A failed read does not end the wait; it counts as the condition not holding.
    if (all && condition(*all)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool AccessibleApplication::waitForObject(const std::string& name, const std::string& role,
                                          std::chrono::milliseconds limit) const {
  return waitUntil(
      [&](const std::vector<AccessibleObject>& all) {
        for (const auto& object : all)
          if (object.name == name && (role.empty() || object.role == role)) return true;
        return false;
      },
      limit);
}

// Polls focused() so the same innermost-focus rule applies; each round is a full read of the tree.
bool AccessibleApplication::waitForFocus(const std::string& name, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto current = focused();
    if (current && current->name == name) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string AccessibleApplication::describe() const {
  auto all = objects();
  if (!all) return "(the application does not answer over AT-SPI)";
  std::ostringstream text;
  for (const auto& object : *all) {
    text << "  [" << object.role << "] \"" << object.name << "\"";
    if (!object.text.empty()) text << " text=\"" << object.text << "\"";
    if (object.focused) text << " FOCUSED";
    if (!object.enabled) text << " disabled";
    text << "\n";
  }
  return text.str();
}

}  // namespace corvane::test
