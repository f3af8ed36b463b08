/*
 * Turns the arguments of one run into Options. Each argument is matched first against the option
 * table, then against the command words, and anything else is refused. Defaults come from an
 * OptionsContext taken before parsing, so tests can supply their own. A flag sets its field; an
 * option with a value placeholder consumes the next argument. A run must name exactly one command
 * unless help or version is asked for.
 */
#include "executor/cli/Options.h"

#include "executor/cli/Commands.h"
#include "executor/support/CVError.h"
#include "executor/support/PackagedEnvironment.h"
#include "executor/support/Paths.h"
#include "localization/L10n.h"
#include "platform/SystemInfo.h"
#include "platform/UserDirectories.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A spec whose value placeholder is empty is a flag and consumes no following argument; the parser
// below relies on this to decide whether to read a value.
constexpr std::array<OptionSpec, 10> options = {{
    {"--data-dir", "", L10n::key("PATH"), L10n::key("Use this data directory instead of the default one")},
    {"--url", "", L10n::key("URL"), L10n::key("The coordinator's origin, for pairing and signing in")},
    {"--codex", "", L10n::key("PATH"), L10n::key("The Codex runtime to run")},
    {"--name", "", L10n::key("NAME"), L10n::key("The device name sent when pairing (default: the host name)")},
    {"--development-loopback", "", "", L10n::key("Allow plain HTTP to this computer, for development only")},
    {"--render-only", "", "", L10n::key("With install: print the service definition instead of installing it")},
    {"--enable-linger", "", "",
     L10n::key("With install: keep the background service running after you log out (loginctl enable-linger)")},
    {"--token-store", "", L10n::key("STORE"),
     L10n::key("With pair, pair-poll and pair-confirm: keep the device token in the keyring or in a private file "
               "(keyring, file)")},
    {"--help", "-h", "", L10n::key("Show this help")},
    {"--version", "", "", L10n::key("Show the version and build")},
}};

const OptionSpec* findOption(std::string_view argument) {
  // The non-empty check keeps an option without a short name from matching an empty argument; "-h"
  // therefore finds --help.
  for (const auto& option : options)
    if (option.name == argument || (!option.shortName.empty() && option.shortName == argument)) return &option;
  return nullptr;
}

}  // namespace

const std::array<OptionSpec, 10>& optionTable() { return options; }

OptionsContext OptionsContext::current() {
  std::error_code error;
  // If the current directory cannot be read, "/" stands in, so a relative --data-dir still
  // resolves to an absolute path.
  fs::path cwd = fs::current_path(error);
  return {platform::runningExecutable(), platform::homeDirectory(), error ? fs::path("/") : cwd,
          platform::localizedHostName()};
}

fs::path Options::defaultDataDirectory(const OptionsContext& context) {
  if (auto packaged = PackagedEnvironment::current(context.executable)) return packaged->dataDirectory(context.home);
  return platform::applicationSupportDirectory(context.home) / "Executor";
}

Options::Options(const std::vector<std::string>& arguments, const OptionsContext& context)
    : dataDirectory(defaultDataDirectory(context)), home(context.home), name(context.hostName.value_or("Computer")) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (const OptionSpec* option = findOption(argument)) {
      const std::string_view which = option->name;
      if (option->value.empty()) {
        if (which == "--development-loopback") developmentLoopback = true;
        if (which == "--render-only") renderOnly = true;
        if (which == "--enable-linger") enableLinger = true;
        if (which == "--help") help = true;
        if (which == "--version") version = true;
        continue;
      }
      // A value option given last, such as ["--url"], has i + 1 == size and fails here instead of
      // reading past the end.
      if (i + 1 >= arguments.size()) throw CVError::invalid(L10n::text("Missing value for %1$@", argument));
      const std::string& value = arguments[++i];
      // A repeated value option overwrites the earlier one: the last occurrence wins.
      if (which == "--data-dir") {
        fs::path path = expandTilde(value, context.home);
        // The tilde is expanded against the context's home first; a path still relative, such as
        // "data" with current directory /tmp, becomes /tmp/data.
        dataDirectory = path.is_absolute() ? path : context.currentDirectory / path;
      } else if (which == "--url") {
        origin = value;
      } else if (which == "--codex") {
        codex = value;
        explicitCodex = true;
      } else if (which == "--name") {
        name = value;
      } else if (which == "--token-store") {
        tokenStore = parseTokenStore(value);
        if (!tokenStore) throw CVError::invalid(L10n::text("Invalid value for %1$@", argument));
      }
    } else if (const Command* word = findCommand(argument)) {
      // A second command word is refused, even when it repeats the first.
      if (command) throw CVError::invalid(L10n::text("Specify only one command"));
      command = word;
    } else {
      throw CVError::invalid(L10n::text("Unknown argument: %1$@", argument));
    }
  }
  // Without a command, help or version, the usage line itself becomes the error message.
  if (!command && !help && !version) throw CVError::invalid(usageLine());
  dataDirectory = standardized(dataDirectory);
}

}  // namespace corvane
