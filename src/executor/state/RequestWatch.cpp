/*
 * Waits on a platform directory watch for at most one second at a time and checks active() between
 * waits, calling changed() when a batch of changes names a request file.
 */
#include "executor/state/RequestWatch.h"

#include <algorithm>
#include <utility>

#include "executor/support/DataDirectory.h"
#include "platform/DirectoryWatch.h"

namespace corvane {

RequestWatch::RequestWatch(std::filesystem::path directory) : directory_(std::move(directory)) {}

void RequestWatch::run(const std::function<bool()>& active, const std::function<void()>& changed) const {
  std::optional<platform::DirectoryWatch> watch = platform::DirectoryWatch::start(directory_);
  if (!watch) return;
  auto isRequest = [](const std::string& name) {
    return name == DataDirectory::updatePreparation || name == DataDirectory::signOutMarker;
  };
  while (active()) {
    platform::DirectoryWatch::Changes changes = watch->wait(1);
    // An overflow may have hidden a request change, and an ended watch reports nothing more, so
    // both count as a change.
    if (changes.overflowed || changes.ended || std::any_of(changes.names.begin(), changes.names.end(), isRequest))
      changed();
    if (changes.ended) return;
  }
}

}  // namespace corvane
