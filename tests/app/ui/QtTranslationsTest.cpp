#include "app/ui/QtTranslations.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/model/ModelTesting.h"

namespace corvane::app::ui {
namespace {

QString cancel() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

// Qt's standard buttons follow the app's language, and only while the
// translations are installed.
TEST(QtTranslationsTest, QtsOwnTextsFollowTheAppsLanguage) {
  test::ensureApplication();
  {
    QtTranslations english("en");
    EXPECT_FALSE(english.installed());
    EXPECT_EQ(cancel(), "Cancel");
  }
  {
    QtTranslations chinese("zh-Hans");
    ASSERT_TRUE(chinese.installed()) << "Qt's translations (qt6-translations-l10n) are missing";
    EXPECT_EQ(cancel(), QString::fromUtf8("取消"));
  }
  EXPECT_EQ(cancel(), "Cancel");
}

}  // namespace
}  // namespace corvane::app::ui
