#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "executor/cli/Commands.h"
#include "executor/service/ServiceState.h"
#include "executor/support/Json.h"
#include "executor/support/Parsing.h"

namespace corvane {

// What `status` tells a person at a terminal (on a computer without the tray
// app, say). The facts are gathered first and put into words by text(), so
// the words can be checked with a fixed time and no service manager.
struct StatusSummary {
  std::filesystem::path directory;  // the data directory as given
  // The directory is a symbolic link: as app-status, nothing in it was read,
  // and its service is not looked for.
  bool directoryLinked = false;
  // appStatus of the directory: every file in it is read once, the way the
  // tray app's snapshot reads it, and nothing else reads them.
  Json snapshot;
  std::optional<ServiceState> service;  // nothing when not looked for
  std::string serviceUnit;              // the unit's name, shown once it is installed
  // Where a token kept in a private file is, for the line naming the token
  // store; empty when not known.
  std::filesystem::path tokenFile;
  WallTime now;

  // A few lines of "label: value" in the user's language, times in the local
  // time zone, ending in a newline. Text from the directory's files (the
  // e-mail, a sign-in's page and code) is made safe for a terminal and
  // bounded, so no file can move the cursor, recolour or retitle the
  // terminal, or flood it.
  std::string text() const;
};

// Where the device token is, in words, for the token store a pairing names
// ("keyring" or "file"); nothing for any other value. tokenFile is the file
// of the file store, left out of the words when empty.
std::optional<std::string> deviceTokenPlace(std::string_view store, const std::filesystem::path& tokenFile);

// status: the StatusSummary of the data directory as given, as text. Like
// app-status it never creates or canonicalises the directory and never fails
// because of what is (or is not) in it; it contacts no coordinator. The
// service manager is asked only about an installed unit, within its query
// limit.
CommandOutput statusCommand(const Options& options);

}  // namespace corvane
