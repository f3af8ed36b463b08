/*
 * Checks how the command-line parser turns an argument list and a context (executable path, home,
 * working directory, optional host name) into one command and its settings. Every test builds
 * Options directly from a fixed context, so results never depend on the real environment. The
 * packaged-bundle test is the one exception: it writes a property list next to a temporary
 * executable. Failures are compared as message text through errorOf, which also folds a successful
 * parse into "parsed <word>", so success and failure share one expected string.
 */
#include "executor/cli/Options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "executor/cli/Commands.h"
#include "executor/support/CVError.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Executable path outside any bundle layout, home /home/u, working directory /work/here and host
// name Studio; every default checked below is derived from these four.
OptionsContext plainContext() {
  return {fs::path("/opt/build/corvane-mac"), "/home/u", "/work/here", std::string("Studio")};
}

// Returns "parsed " plus the command word, or the message of the parser's own error type; any
// other exception escapes and fails the test.
std::string errorOf(const std::vector<std::string>& arguments, const OptionsContext& context = plainContext()) {
  try {
    Options options(arguments, context);
    return "parsed " + std::string(options.command->word);
  } catch (const CVError& error) {
    return error.what();
  }
}

TEST(OptionsTest, DefaultsForAPlainBuild) {
  Options options({"doctor"}, plainContext());
  EXPECT_EQ(options.command, findCommand("doctor"));
  // Without --data-dir the directory is derived from the context's home: /home/u followed by
  // .local/share/corvane/Executor.
  EXPECT_EQ(options.dataDirectory, "/home/u/.local/share/corvane/Executor");
  EXPECT_EQ(options.codex, "codex");
  EXPECT_FALSE(options.explicitCodex);
  EXPECT_FALSE(options.origin);
  EXPECT_EQ(options.name, "Studio");
  EXPECT_FALSE(options.developmentLoopback);
  EXPECT_FALSE(options.renderOnly);
  EXPECT_FALSE(options.enableLinger);
  EXPECT_EQ(options.tokenStore, std::nullopt);  // the pairing chooses

  // With no host name the display name falls back to a fixed word instead of being empty.
  OptionsContext nameless = plainContext();
  nameless.hostName.reset();
  EXPECT_EQ(Options({"doctor"}, nameless).name, "Computer");
}

TEST(OptionsTest, ValuesAndFlags) {
  // Options and the command word may come in any order; value options and flags both before and
  // after the command all apply.
  Options options({"--url", "https://x.test", "--codex", "/opt/codex", "--name", "Desk", "--development-loopback",
                   "install", "--render-only", "--enable-linger", "--name", "Last"},
                  plainContext());
  EXPECT_EQ(options.command, findCommand("install"));
  EXPECT_EQ(options.origin, "https://x.test");
  EXPECT_EQ(options.codex, "/opt/codex");
  EXPECT_TRUE(options.explicitCodex);
  EXPECT_EQ(options.name, "Last");  // a repeated value keeps the last one
  EXPECT_TRUE(options.developmentLoopback);
  EXPECT_TRUE(options.renderOnly);
  EXPECT_TRUE(options.enableLinger);

  // --token-store takes the lower-case words file and keyring, on either side of the command word.
  EXPECT_EQ(Options({"--token-store", "file", "pair"}, plainContext()).tokenStore, TokenStoreKind::file);
  EXPECT_EQ(Options({"pair-poll", "--token-store", "keyring"}, plainContext()).tokenStore, TokenStoreKind::keyring);
}

TEST(OptionsTest, DataDirectoryForms) {
  struct Case {
    std::string argument;
    fs::path expected;
  };
  // Each form is resolved against the context. "~" alone or "~/" goes to the home, and a relative
  // path goes to the working directory. The result is then normalised lexically, so "." and ".."
  // are folded and a trailing slash is dropped; "../up" from /work/here gives /work/up.
  const Case cases[] = {
      {"~/x", "/home/u/x"},
      {"~", "/home/u"},
      {"rel/dir/", "/work/here/rel/dir"},
      {"/a/./b/../c", "/a/c"},
      {"../up", "/work/up"},
      {"~user/x", "/work/here/~user/x"},  // only the user's own "~" is expanded
  };
  for (const auto& c : cases)
    EXPECT_EQ(Options({"--data-dir", c.argument, "agent-status"}, plainContext()).dataDirectory, c.expected)
        << c.argument;
}

TEST(OptionsTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::string usage =
      "Usage: corvane-mac [--data-dir PATH] pair|prepare-repair|agent|service-agent|install|uninstall|status|"
      "agent-status|app-status|doctor";
  // Having no command word at all gives the usage line, even when the other arguments are valid
  // flags.
  const Case cases[] = {
      {{}, usage},
      {{"--render-only"}, usage},
      {{"doctor", "--url"}, "Missing value for --url"},
      {{"--data-dir"}, "Missing value for --data-dir"},
      {{"pair", "agent"}, "Specify only one command"},
      {{"pair", "pair"}, "Specify only one command"},
      {{"doctor", "--internal-codex-supervisor"}, "Unknown argument: --internal-codex-supervisor"},
      {{"--verbose", "doctor"}, "Unknown argument: --verbose"},
      {{"Doctor"}, "Unknown argument: Doctor"},
      {{"--url=https://x.test", "doctor"}, "Unknown argument: --url=https://x.test"},
      {{"--token-store", "File", "pair"}, "Invalid value for --token-store"},
      {{"--token-store", "", "pair"}, "Invalid value for --token-store"},
      {{"pair", "--token-store"}, "Missing value for --token-store"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.arguments), c.error);
  // A value is taken as is, even when it looks like an option or a command.
  EXPECT_EQ(Options({"--name", "pair", "doctor"}, plainContext()).name, "pair");
}

TEST(OptionsTest, HelpAndVersionNeedNoCommandButTheRestMustParse) {
  EXPECT_TRUE(Options({"--help"}, plainContext()).help);
  // The short form -h is accepted and a command after it still parses, but a single dash before
  // the long word is not.
  EXPECT_TRUE(Options({"-h", "pair"}, plainContext()).help);
  EXPECT_TRUE(Options({"--version"}, plainContext()).version);
  EXPECT_FALSE(Options({"doctor"}, plainContext()).help);
  // Help and version lift only the need for a command; an unknown argument or a missing value
  // still fails the whole parse.
  EXPECT_EQ(errorOf({"--help", "--bogus"}), "Unknown argument: --bogus");
  EXPECT_EQ(errorOf({"--version", "--url"}), "Missing value for --url");
  EXPECT_EQ(errorOf({"-help"}), "Unknown argument: -help");
}

TEST(OptionsTest, EveryCommandWordParses) {
  // Each word must come back as the parsed command's own word through errorOf.
  for (const char* word : {"pair",
                           "pair-start",
                           "pair-poll",
                           "pair-confirm",
                           "email-start",
                           "email-verify",
                           "sign-out",
                           "prepare-repair",
                           "agent",
                           "service-agent",
                           "install",
                           "uninstall",
                           "agent-status",
                           "app-status",
                           "doctor",
                           "diagnostics",
                           "diagnostics-setting",
                           "support-report",
                           "prepare-update",
                           "cancel-update"})
    EXPECT_EQ(errorOf({word}), std::string("parsed ") + word);
}

TEST(OptionsTest, PackagedBundleDecidesTheDefaultDirectory) {
  test::TemporaryDirectory temp;
  fs::create_directories(temp / "Corvane.app/Contents/MacOS");
  OptionsContext context{temp / "Corvane.app/Contents/MacOS/corvane-mac", "/home/u", "/", std::nullopt};

  // Rewrites Info.plist with a channel and a bundle identifier; successive Options read different
  // results, so the file is read again on each construction.
  auto writeInfo = [&](const std::string& channel, const std::string& identifier) {
    std::ofstream(temp / "Corvane.app/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CorvaneBuildChannel</key><string>" << channel
        << "</string><key>CFBundleIdentifier</key><string>" << identifier << "</string></dict></plist>";
  };
  writeInfo("production", "com.corvane.macos");
  // The channel adds a capitalised sub-directory between the shared base and Executor.
  EXPECT_EQ(Options({"doctor"}, context).dataDirectory, "/home/u/.local/share/corvane/Production/Executor");
  writeInfo("staging", "com.corvane.macos.staging");
  EXPECT_EQ(Options({"doctor"}, context).dataDirectory, "/home/u/.local/share/corvane/Staging/Executor");
  // An invalid bundle fails even when --data-dir would not need it.
  writeInfo("nightly", "com.corvane.macos");
  // The bundle is checked before the data directory and before the command. Even an empty argument
  // list, which would otherwise give the usage line, reports the bundle error.
  EXPECT_EQ(errorOf({"--data-dir", "/tmp/x", "doctor"}, context), "Invalid packaged environment");
  EXPECT_EQ(errorOf({}, context), "Invalid packaged environment");
}

}  // namespace
}  // namespace corvane
