/*
 * Tests the platform queries: preferred languages read from the locale variables, the home
 * directory, the running executable and image, a kernel release parsed into a three-number
 * version, and the distribution name taken from os-release text. The cases set environment
 * variables for the whole process and leave them set afterwards.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace corvane::platform {
namespace {

// A null value unsets the variable; any other value overwrites it.
void setOrUnset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(SystemInfoTest, PreferredLanguagesComeFromTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
  };
  // LANGUAGE is split on ':' with empty entries dropped, then LC_ALL, LC_MESSAGES and LANG follow
  // when non-empty; C, C.UTF-8 and POSIX add nothing. For example "::fr", an empty LC_ALL,
  // de_DE.UTF-8 and en_US.UTF-8 give fr, de_DE.UTF-8, en_US.UTF-8.
  const Case cases[] = {
      {"zh_CN.UTF-8:en", nullptr, nullptr, "C.UTF-8", {"zh_CN.UTF-8", "en"}},
      {"::fr", "", "de_DE.UTF-8", "en_US.UTF-8", {"fr", "de_DE.UTF-8", "en_US.UTF-8"}},
      {nullptr, "POSIX", nullptr, "C", {}},
      {"", nullptr, nullptr, "zh_SG", {"zh_SG"}},
  };
  for (const auto& c : cases) {
    setOrUnset("LANGUAGE", c.language);
    setOrUnset("LC_ALL", c.lcAll);
    setOrUnset("LC_MESSAGES", c.lcMessages);
    setOrUnset("LANG", c.lang);
    EXPECT_EQ(preferredLanguages(), c.expected);
  }
}

TEST(SystemInfoTest, HomeAndExecutable) {
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(homeDirectory(), "/somewhere/else");
  // Even with a relative HOME the answer stays absolute.
  setenv("HOME", "relative", 1);  // not usable: the password database answers
  EXPECT_TRUE(homeDirectory().is_absolute());
  auto executable = runningExecutable();
  ASSERT_TRUE(executable);
  // The test binary itself is named PlatformTest.
  EXPECT_EQ(executable->filename(), "PlatformTest");
}

TEST(SystemInfoTest, RunningImageNamesTheFileThisTestRuns) {
  auto path = runningImage();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // Compared with /proc/self/exe through equivalent, so links in either path do not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*path, std::filesystem::canonical("/proc/self/exe")));
}

TEST(SystemInfoTest, OperatingSystemVersionIsAlwaysThreeNumbers) {
  struct Case {
    const char* release;
    OperatingSystemVersion expected;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153}},
      {"6.8", {6, 8, 0}},
      {"4", {4, 0, 0}},
      {"6.10.0+debian", {6, 10, 0}},
      {"3.2.", {3, 2, 0}},
      {"6..1", {6, 0, 0}},
      {"", {0, 0, 0}},
      {"unknown", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(operatingSystemVersion(c.release), c.expected) << c.release;
  EXPECT_EQ((OperatingSystemVersion{14, 5, 0}.text()), "14.5.0");

  std::string running = operatingSystemVersion().text();
  EXPECT_EQ(std::count(running.begin(), running.end(), '.'), 2) << running;
  // The running kernel must give exactly two dots and never 0.0.0.
  EXPECT_NE(running, "0.0.0");
}

}  // namespace
// The distribution as os-release names it, in the forms real systems write.
TEST(SystemInfoTest, TheSystemIsNamedByItsDistribution) {
  struct Case {
    std::string osRelease;
    std::optional<std::string> expected;
  };
  // A non-empty PRETTY_NAME wins; otherwise NAME with VERSION_ID appended. Quotes and backslash
  // escapes are removed, control and non-ASCII bytes dropped, whitespace runs collapsed, and the
  // result cut to operatingSystemNameLimit; with neither name the answer is nullopt.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "Ubuntu 22.04.3 LTS"},
      {"NAME=Fedora\nVERSION_ID=39\n", "Fedora 39"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME"},
      {"PRETTY_NAME=\"\"\nNAME=\"Alpine Linux\"\nVERSION_ID=3.19.0\n", "Alpine Linux 3.19.0"},
      {"PRETTY_NAME=\"Tabs\tand\x01 controls  \xe4\xb8\xad here\"\n", "Tabs and controls here"},
      {"PRETTY_NAME=" + std::string(500, 'x') + "\n", std::string(operatingSystemNameLimit, 'x')},
      {"VERSION_ID=12\n", std::nullopt},
      {"", std::nullopt},
      {"garbage without equals", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(operatingSystemName(c.osRelease), c.expected) << c.osRelease;

  // On the running system the name is never empty and stays within the limit.
  std::string running = operatingSystemName();
  EXPECT_FALSE(running.empty());
  EXPECT_LE(running.size(), operatingSystemNameLimit);
}

}  // namespace corvane::platform
