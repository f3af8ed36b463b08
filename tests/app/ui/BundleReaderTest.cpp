#include "app/ui/BundleReader.h"

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/TemporaryDirectory.h"

namespace corvane::app::ui {
namespace {

// The update keyring decides whether the app offers updates; a build that
// names no repository writes the key empty, and that must read as none.
TEST(BundleReaderTest, AnEmptyUpdateKeyringIsNone) {
  struct Case {
    const char* entry;
    std::optional<std::string> keyring;
  } cases[] = {
      {"<key>CorvaneUpdateKeyring</key><string>/etc/apt/keyrings/corvane-production-archive-keyring.gpg</string>",
       "/etc/apt/keyrings/corvane-production-archive-keyring.gpg"},
      {"<key>CorvaneUpdateKeyring</key><string></string>", std::nullopt},
      {"<key>CorvaneUpdateKeyring</key><integer>1</integer>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    test::TemporaryDirectory folder;
    std::filesystem::create_directories(folder.path() / "Corvane.app/Contents");
    test::writeFile(folder.path() / "Corvane.app/Contents/Info.plist",
                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CorvaneBuildChannel</key><string>production</string>") +
                        c.entry + "</dict></plist>\n");
    BundleInfo info = readBundleInfo(folder.path() / "Corvane.app");
    EXPECT_EQ(info.buildChannel, "production");
    EXPECT_EQ(info.updateKeyring, c.keyring);
  }
}

}  // namespace
}  // namespace corvane::app::ui
