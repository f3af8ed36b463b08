// A screen has at most one default button, its primary action; the other
// prominent buttons stand out without claiming Return.

#include <QCoreApplication>
#include <QPushButton>

#include "app/ui/InterfaceTesting.h"
#include "app/ui/ManageMacSheet.h"

namespace corvane::test {
namespace {

using namespace app;
using nlohmann::json;

class DefaultButtonTest : public InterfaceTest {
 protected:
  // The names of the default buttons top shows.
  static QStringList defaults(QWidget& top) {
    QStringList names;
    for (auto* button : top.findChildren<QPushButton*>())
      if (button->isDefault() && button->isVisibleTo(&top) && button->window() == &top)
        names.append(button->objectName());
    return names;
  }
};

TEST_F(DefaultButtonTest, EachScreenHasAtMostItsPrimaryActionAsDefault) {
  refreshWith(statusDocument(false));
  window().present();
  EXPECT_EQ(defaults(window()), QStringList{"generate-pairing"});
  click("method-email");
  EXPECT_EQ(defaults(window()), QStringList{"send-verification-code"});

  // Two authorization requests: two prominent buttons, neither the default.
  json online = statusDocument(true, onlineHealth());
  online["email"] = "user@example.com";
  online["logins"] = {{{"id", "l1"},
                       {"verificationUrl", "https://auth.openai.com/codex/device"},
                       {"userCode", "AB12-CD34"},
                       {"expiresAt", "2026-01-01T12:15:00Z"}},
                      {{"id", "l2"},
                       {"verificationUrl", "https://auth.openai.com/codex/device"},
                       {"userCode", "EF56-GH78"},
                       {"expiresAt", "2026-01-01T12:16:00Z"}}};
  service.current = LoginItemStatus::enabled;
  refreshWith(online);
  QCoreApplication::processEvents();  // the new rows show
  ASSERT_TRUE(find<QPushButton>("auth-open")->isVisibleTo(&window()));
  EXPECT_TRUE(defaults(window()).isEmpty()) << defaults(window()).join(", ").toStdString();

  // The sheet with its service stopped: "Start Background Service" stands
  // out, "Done" is the default.
  service.current = LoginItemStatus::notRegistered;
  refreshWith(online);
  model().setShowingManagement(true);
  auto* sheet = window().managementSheet();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(sheet->findChild<QPushButton*>("start-service")->isVisibleTo(sheet));
  EXPECT_EQ(defaults(*sheet), QStringList{"manage-done"});

  sheet->findChild<QPushButton*>("report-a-problem")->click();
  auto* report = sheet->findChild<ui::ReportProblemDialog*>("report-problem");
  ASSERT_TRUE(report);
  EXPECT_EQ(defaults(*report), QStringList{"send-report"});
}

}  // namespace
}  // namespace corvane::test
