#pragma once

#include <filesystem>
#include <functional>

namespace corvane {

// Watches the data directory for the requests that short-lived commands
// leave for the running executor: the update drain (prepare-update,
// cancel-update) and the sign-out. The executor would see them at its next
// synchronisation anyway; the watch lets it act within a second instead.
class RequestWatch {
 public:
  explicit RequestWatch(std::filesystem::path directory);

  // Calls changed() after each change of a request file (written, replaced
  // or removed), and when changes may have been missed. Runs until active()
  // is false, which it asks about once a second. Returns at once when the
  // system cannot watch the directory, and when the directory goes: the
  // synchronisations still see the requests, only later. Never throws.
  void run(const std::function<bool()>& active, const std::function<void()>& changed) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace corvane
