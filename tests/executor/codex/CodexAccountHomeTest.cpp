/*
 * Checks how a per-account runtime home is prepared under the data directory and how the runtime
 * is launched against it. accountHome validates the account identifier, creates the base and the
 * home as private directories, and writes a fixed configuration file. It restores that file on
 * every call and refuses links, directories and FIFOs in its way. settings returns the fixed
 * command-line overrides, with the working directory quoted into two of them, and cleanEnvironment
 * builds the child's environment from a few copied variables plus the home. The chosen credential
 * store must appear the same way in the file and in the overrides, and it decides whether
 * session-bus variables are passed on.
 */
#include "executor/codex/CodexAccountHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "executor/support/Json.h"
#include "support/ErrorOf.h"
#include "support/Files.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::modeOf;
using test::readFile;
using test::TemporaryDirectory;
using test::writeFile;

// 67 bytes in all: the store line is 39, "[analytics]" is 12 and "enabled = false" is 16, each
// counted with its newline.
const std::string fixedConfiguration =
    "cli_auth_credentials_store = \"keyring\"\n"
    "[analytics]\n"
    "enabled = false\n";

class CodexAccountHomeTest : public ::testing::Test {
 protected:
  TemporaryDirectory temp;
  fs::path data = temp / "data";
  // The fixture's homes use the keyring store, so fixedConfiguration is the file they must write.
  CodexAccountHome homes{data, CodexCredentialsStore::keyring};
  fs::path home = data / "codex" / "acct-1";
};

TEST_F(CodexAccountHomeTest, OnlyIdentifiersGetAHome) {
  // The accepted identifiers shown use ASCII letters, digits, underscore and hyphen, up to 128
  // characters. A dot, slash, space, non-ASCII letter, empty string or 129 characters is refused.
  const std::string refused[] = {"../x", "a/b", "a.b", ".", "..", "", "a b", "é", std::string(129, 'a')};
  for (const auto& id : refused) {
    EXPECT_EQ(errorOf([&] { homes.accountHome(id); }), CVError::runtime("invalid_account")) << id;
    EXPECT_FALSE(fs::exists(data)) << id;  // nothing is created for a refused one
  }
  for (const std::string& id : {std::string("Acct_1-x"), std::string(128, 'z')}) {
    fs::path made = homes.accountHome(id);
    EXPECT_EQ(made, data / "codex" / id);
    EXPECT_EQ(readFile(made / "config.toml"), fixedConfiguration) << id;
  }
}

TEST_F(CodexAccountHomeTest, PreparesPrivateDirectoriesAndTheFixedFile) {
  EXPECT_EQ(fixedConfiguration.size(), 67u);
  EXPECT_EQ(CodexAccountHome::configuration(CodexCredentialsStore::keyring), fixedConfiguration);
  EXPECT_EQ(homes.accountHome("acct-1"), home);
  // Both directories are owner-only 0700, and the file is 0600.
  EXPECT_EQ(modeOf(data / "codex"), 0700u);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home / "config.toml"), 0600u);
  EXPECT_EQ(readFile(home / "config.toml"), fixedConfiguration);
}

// The runtime obeys the override; the file keeps a run by hand in the home
// on the same store. The two must never disagree, or a sign-in made one way
// is looked for the other.
TEST_F(CodexAccountHomeTest, FileAndOverrideNameTheSameStore) {
  struct Case {
    CodexCredentialsStore store;
    const char* name;
  };
  for (const auto& c : {Case{CodexCredentialsStore::keyring, "keyring"}, Case{CodexCredentialsStore::file, "file"}}) {
    fs::path made = CodexAccountHome(data, c.store).accountHome("acct-1");
    std::string line = std::string("cli_auth_credentials_store = \"") + c.name + "\"\n";
    EXPECT_EQ(readFile(made / "config.toml"), line + "[analytics]\nenabled = false\n") << c.name;
    // Twenty-nine "-c" pairs make 58 arguments; index 1 is the value of the first pair, the store
    // override.
    auto arguments = CodexAccountHome::settings("/tmp/w", c.store);
    ASSERT_EQ(arguments.size(), 58u);
    EXPECT_EQ(arguments[1], std::string("cli_auth_credentials_store=\"") + c.name + "\"") << c.name;
  }
}

TEST_F(CodexAccountHomeTest, RestoresAFileChangedByAnyoneElse) {
  homes.accountHome("acct-1");
  // A different, longer file, with looser modes on both the file and the home.
  writeFile(home / "config.toml", "model = \"other\"\n" + std::string(500, '#') + "\n");
  chmod((home / "config.toml").c_str(), 0644);
  chmod(home.c_str(), 0755);
  writeFile(home / "auth-state", "the runtime's own");
  // A second call on an existing home rewrites the file in full and resets both modes.
  homes.accountHome("acct-1");
  EXPECT_EQ(readFile(home / "config.toml"), fixedConfiguration);
  EXPECT_EQ(modeOf(home / "config.toml"), 0600u);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(readFile(home / "auth-state"), "the runtime's own");  // the rest of the home is left alone
}

TEST_F(CodexAccountHomeTest, NeverWritesThroughALinkOrIntoSomethingElse) {
  fs::path target = temp / "target.toml";
  writeFile(target, "keep me");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link to a file", [&](const fs::path& file) { fs::create_symlink(target, file); }},
      {"dangling link", [&](const fs::path& file) { fs::create_symlink(temp / "nowhere.toml", file); }},
      {"directory", [](const fs::path& file) { fs::create_directory(file); }},
      {"FIFO without a reader", [](const fs::path& file) { mkfifo(file.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty data directory, so an entry planted by an earlier case cannot
    // affect the next.
    fs::remove_all(data);
    homes.accountHome("acct-1");
    fs::remove(home / "config.toml");
    // The entry replaces config.toml only after a good first call, so the refusal comes from the
    // second call meeting it.
    c.plant(home / "config.toml");
    EXPECT_EQ(errorOf([&] { homes.accountHome("acct-1"); }), CVError::storage()) << c.name;
    // A link's target is neither written nor created.
    EXPECT_EQ(readFile(target), "keep me") << c.name;
    EXPECT_FALSE(fs::exists(temp / "nowhere.toml")) << c.name;
  }
}

TEST_F(CodexAccountHomeTest, RefusesAHomeOrBaseThatIsALink) {
  fs::path elsewhere = temp / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directories(data / "codex");
  // A link first in place of the account home, then in place of the codex base; each is refused,
  // and nothing is created in the link target.
  fs::create_directory_symlink(elsewhere, home);
  EXPECT_EQ(errorOf([&] { homes.accountHome("acct-1"); }), CVError::storage());
  fs::remove(home);
  fs::remove(data / "codex");
  fs::create_directory_symlink(elsewhere, data / "codex");
  EXPECT_EQ(errorOf([&] { homes.accountHome("acct-1"); }), CVError::storage());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(CodexAccountHomeSettings, AreTheFixedOverridesInOrder) {
  const std::vector<std::string> expected = {
      "-c", "cli_auth_credentials_store=\"keyring\"",
      "-c", "forced_login_method=\"chatgpt\"",
      "-c", "model_provider=\"corvane-openai\"",
      "-c", "model_reasoning_effort=\"low\"",
      "-c", "approval_policy=\"never\"",
      "-c", "web_search=\"disabled\"",
      "-c", "features.shell_tool=false",
      "-c", "features.unified_exec=false",
      "-c", "features.shell_snapshot=false",
      "-c", "features.hooks=false",
      "-c", "features.apps=false",
      "-c", "features.plugins=false",
      "-c", "features.image_generation=false",
      "-c", "features.tool_suggest=false",
      "-c", "features.multi_agent=false",
      "-c", "features.remote_plugin=false",
      "-c", "features.skill_mcp_dependency_install=false",
      "-c", "project_doc_max_bytes=0",
      "-c", "history.persistence=\"none\"",
      "-c", "analytics.enabled=false",
      "-c", "check_for_update_on_startup=false",
      "-c", "model_providers.corvane-openai.name=\"OpenAI\"",
      "-c", "model_providers.corvane-openai.requires_openai_auth=true",
      "-c", "model_providers.corvane-openai.request_max_retries=0",
      "-c", "model_providers.corvane-openai.stream_max_retries=0",
      "-c", "log_dir=\"/tmp/w/logs\"",
      "-c", "sqlite_home=\"/tmp/w/state\"",
      "-c", "mcp_servers={}",
      "-c", "plugins={}",
  };
  // The working directory feeds log_dir and sqlite_home as its logs and state sub-paths. For a
  // plain path, no argument may contain a backslash.
  auto arguments = CodexAccountHome::settings("/tmp/w", CodexCredentialsStore::keyring);
  EXPECT_EQ(arguments, expected);
  EXPECT_EQ(arguments.size(), 58u);
  for (const auto& argument : arguments) EXPECT_EQ(argument.find('\\'), std::string::npos) << argument;
  // A trailing slash on the working directory gives the same arguments, so no doubled slash
  // appears.
  EXPECT_EQ(CodexAccountHome::settings("/tmp/w/", CodexCredentialsStore::keyring), expected);
}

TEST(CodexAccountHomeSettings, QuoteAWorkingDirectoryAsJSONAndTOMLBoth) {
  struct Case {
    std::string work;
    std::string logDir;  // the argument of override 26
  };
  const Case cases[] = {
      {"/tmp/corvane-codex-8C1D", R"(log_dir="/tmp/corvane-codex-8C1D/logs")"},
      {"/tmp/a\"b", R"(log_dir="/tmp/a\"b/logs")"},
      {"/tmp/a\\b", R"(log_dir="/tmp/a\\b/logs")"},
      {"/tmp/a\nb\tc\rd", R"(log_dir="/tmp/a\nb\tc\rd/logs")"},
      {std::string("/tmp/a\x01\x1f\x7f", 9), R"(log_dir="/tmp/a\u0001\u001f\u007f/logs")"},
      {"/tmp/工作 目录", "log_dir=\"/tmp/工作 目录/logs\""},
  };
  for (const auto& c : cases) {
    auto arguments = CodexAccountHome::settings(c.work, CodexCredentialsStore::keyring);
    ASSERT_EQ(arguments.size(), 58u);
    // Index 51 is the value of the 26th pair, log_dir.
    EXPECT_EQ(arguments[51], c.logDir);
    // The value reads back as the path itself.
    std::string value = arguments[51].substr(std::string("log_dir=").size());
    // Reading the value back with the JSON parser shows the escaping round-trips to the exact path
    // plus /logs.
    auto parsed = parseJSON(value);
    ASSERT_TRUE(parsed && parsed->is_string()) << value;
    EXPECT_EQ(parsed->get<std::string>(), c.work + "/logs");
  }
}

TEST(CodexAccountHomeEnvironment, IsExactlyTheCopiedVariablesAndTheHome) {
  using Variables = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Variables own;
    Variables expected;
    CodexCredentialsStore store = CodexCredentialsStore::keyring;
  };
  const Variables everything = {{"PATH", "/usr/bin"},
                                {"HOME", "/home/u"},
                                {"LANG", "C"},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/keyring-x/bus"},
                                {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  // PATH, HOME, LANG and TMPDIR are copied, plus the session-bus address and runtime directory for
  // the keyring store only. In every case CODEX_HOME is replaced by the home, and every other
  // variable is dropped.
  const Case cases[] = {
      {"all set, with others around",
       {{"PATH", "/usr/bin"},
        {"HOME", "/home/u"},
        {"LANG", "zh_CN.UTF-8"},
        {"TMPDIR", "/var/tmp"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/keyring-x/bus"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"OPENAI_API_KEY", "sk-x"},
        {"CODEX_HOME", "/elsewhere"},
        {"DISPLAY", ":0"},
        {"LD_PRELOAD", "/x.so"}},
       {{"PATH", "/usr/bin"},
        {"HOME", "/home/u"},
        {"LANG", "zh_CN.UTF-8"},
        {"TMPDIR", "/var/tmp"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/keyring-x/bus"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"CODEX_HOME", "/data/codex/a"}}},
      {"TMPDIR unset",
       {{"PATH", "/usr/bin"}, {"HOME", "/home/u"}, {"LANG", "C"}},
       {{"PATH", "/usr/bin"}, {"HOME", "/home/u"}, {"LANG", "C"}, {"CODEX_HOME", "/data/codex/a"}}},
      {"set but empty stays set", {{"LANG", ""}}, {{"LANG", ""}, {"CODEX_HOME", "/data/codex/a"}}},
      {"nothing set", {}, {{"CODEX_HOME", "/data/codex/a"}}},
      // Sign-ins in files need no bus, so none is handed on.
      {"file store",
       everything,
       {{"PATH", "/usr/bin"}, {"HOME", "/home/u"}, {"LANG", "C"}, {"CODEX_HOME", "/data/codex/a"}},
       CodexCredentialsStore::file},
  };
  for (const auto& c : cases) {
    // The lookup stands in for the process environment, so each case sees only its own variables.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = c.own.find(name);
      if (found == c.own.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(CodexAccountHome::cleanEnvironment("/data/codex/a", c.store, lookup), c.expected) << c.name;
  }
}

TEST(CodexAccountHomeEnvironment, ComesFromTheProcessByDefault) {
  // Without a lookup the real process environment is read, and the loop below allows only the
  // listed names.
  auto environment = CodexAccountHome::cleanEnvironment("/data/codex/a", CodexCredentialsStore::keyring);
  EXPECT_EQ(environment.at("CODEX_HOME"), "/data/codex/a");
  EXPECT_EQ(environment.at("LANG"), "C.UTF-8");  // what the test runner sets
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(environment.at("PATH"), path);
  for (const auto& [name, value] : environment)
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "TMPDIR" || name == "CODEX_HOME" ||
                name == "DBUS_SESSION_BUS_ADDRESS" || name == "XDG_RUNTIME_DIR")
        << name;
}

}  // namespace
}  // namespace corvane
