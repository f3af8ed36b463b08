/*
 * Tests how DiagnosticMetadata is gathered, checked and decoded. of(tool, system) reads the app
 * version and build from the Info.plist of the bundle that holds the tool and uses "unknown" for
 * any value it cannot read. The macOS field comes from the system argument. isVersion decides
 * which strings valid accepts, and decode takes only an object of four strings. The last test ties
 * bundledCodexVersion to the version pinned in a script in the source tree.
 */
#include "executor/diagnostics/DiagnosticMetadata.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/Files.h"
#include "support/ReadFile.h"
#include "support/TemporaryDirectory.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Wraps entries in a minimal XML property list dictionary so each row lists only its keys.
std::string plist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

TEST(DiagnosticMetadataTest, ComesFromTheBundlesInfoPlistAndTheSystem) {
  test::TemporaryDirectory directory;
  // Lays out a bundle: the tool sits in Contents/MacOS, and Info.plist sits one level up in
  // Contents.
  fs::path macos = directory / "Corvane.app/Contents/MacOS";
  fs::create_directories(macos);
  fs::path tool = macos / "corvane-mac";
  fs::path info = directory / "Corvane.app/Contents/Info.plist";
  // The system version is passed in, so every expected macOS field is "6.1.0" whatever host runs
  // the test.
  const platform::OperatingSystemVersion system{6, 1, 0};

  struct Case {
    const char* name;
    std::optional<std::string> infoPlist;  // nothing: no file
    DiagnosticMetadata expected;
  };
  // codexVersion is filled in only while Info.plist parses as a dictionary. A value that is not a
  // string, or is missing, turns only that field into "unknown".
  const Case cases[] = {
      {"both versions",
       plist("<key>CFBundleShortVersionString</key><string>1.4.2</string>"
             "<key>CFBundleVersion</key><string>317</string>"),
       {"1.4.2", "317", "0.171.0", "6.1.0"}},
      {"a version that is no string, one missing",
       plist("<key>CFBundleShortVersionString</key><integer>3</integer>"),
       {"unknown", "unknown", "0.171.0", "6.1.0"}},
      {"no dictionary",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       {"unknown", "unknown", "unknown", "6.1.0"}},
      {"not a property list", "{\"CFBundleVersion\": \"1\"}", {"unknown", "unknown", "unknown", "6.1.0"}},
      {"no Info.plist", std::nullopt, {"unknown", "unknown", "unknown", "6.1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means the no-file row never sees the previous row's Info.plist.
    fs::remove(info);
    if (c.infoPlist) test::writeFile(info, *c.infoPlist);
    EXPECT_EQ(DiagnosticMetadata::of(tool, system), c.expected);
  }

  // A tool outside a bundle never reads an Info.plist that happens to lie
  // two levels up.
  test::writeFile(directory / "Info.plist", plist("<key>CFBundleVersion</key><string>9</string>"));
  // bin has no Contents/MacOS above it, so the Info.plist written two levels up must be ignored.
  fs::create_directories(directory / "bin");
  EXPECT_EQ(DiagnosticMetadata::of(directory / "bin/corvane-mac", system),
            (DiagnosticMetadata{"unknown", "unknown", "unknown", "6.1.0"}));
  // With no tool path at all, codexVersion still falls back to "unknown".
  EXPECT_EQ(DiagnosticMetadata::of(std::nullopt, system).codexVersion, "unknown");

  // current() reads the host that runs the test, so only its validity and the three-part shape of
  // macOS are checked.
  DiagnosticMetadata running = DiagnosticMetadata::current();
  EXPECT_TRUE(running.valid());
  EXPECT_EQ(std::count(running.macOS.begin(), running.macOS.end(), '.'), 2) << running.macOS;
}

TEST(DiagnosticMetadataTest, OnlyVersionNumbersAreValid) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A valid string is exactly "unknown" in lower case, or one to four dot-separated runs of ASCII
  // digits. Empty parts, a sign, a space, letters or non-ASCII digits fail. A 10-digit number
  // passes and an 11-digit one fails.
  const Case cases[] = {
      {"unknown", true},    {"14", true},           {"14.5.0", true},     {"1.2.3.4", true},
      {"1234567890", true}, {"12345678901", false}, {"1.2.3.4.5", false}, {"1.2.3b4", false},
      {"", false},          {"1..2", false},        {".1", false},        {"1.", false},
      {"Unknown", false},   {"1 2", false},         {"-1", false},        {"١.٢", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiagnosticMetadata::isVersion(c.text), c.valid) << c.text;
    // Putting each text into appBuild shows that valid() applies the same rule to that field.
    DiagnosticMetadata metadata{"1.0", c.text, "0.146.0", "6.1.0"};
    EXPECT_EQ(metadata.valid(), c.valid) << c.text;
  }
}

TEST(DiagnosticMetadataTest, DecodesOnlyFourStrings) {
  DiagnosticMetadata metadata{"1.0", "7", "0.146.0", "6.1.0"};
  EXPECT_EQ(DiagnosticMetadata::decode(metadata.json()), metadata);
  EXPECT_EQ(metadata.json(),
            (Json{{"appVersion", "1.0"}, {"appBuild", "7"}, {"codexVersion", "0.146.0"}, {"macOS", "6.1.0"}}));
  Json missing = metadata.json();
  missing.erase("macOS");
  Json number = metadata.json();
  number["appBuild"] = 7;
  // A missing member, a number in place of a string, an array and a bare string each decode to
  // nullopt.
  for (const Json& bad : {missing, number, Json::array(), Json("1.0")})
    EXPECT_EQ(DiagnosticMetadata::decode(bad), std::nullopt) << bad;
}

// The runtime's version travels with every report: it must be the one the
// bundle really carries, so a new pin in scripts/bundle-codex moves it too.
TEST(DiagnosticMetadataTest, TheBundledCodexVersionIsTheOneTheBundleScriptPins) {
  // Reads the script from the source tree at test time, so changing the pin without the constant
  // fails this test.
  std::string script = test::readFile(fs::path(CORVANE_SOURCE_DIR) / "scripts/bundle-codex");
  std::smatch pin;
  // The match must start right after a newline, so an indented or commented-out assignment does
  // not count. Only digits and dots are captured. ASSERT stops the test before pin[1] is read on a
  // failed search.
  ASSERT_TRUE(std::regex_search(script, pin, std::regex("\nversion=\"([0-9.]+)\"")));
  EXPECT_EQ(pin[1].str(), DiagnosticMetadata::bundledCodexVersion);
}

}  // namespace
}  // namespace corvane
