// Text the user or the coordinator supplies (the computer's name, the
// account's address) wraps inside the window: however long, and whether or
// not it has spaces, it never makes the window scroll sideways or cuts the
// other lines off on the right.

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "app/ui/InterfaceTesting.h"
#include "app/ui/InterfaceWidgets.h"
#include "app/ui/ManageMacSheet.h"

namespace corvane::test {
namespace {

using namespace app;
using nlohmann::json;

struct LongTexts {
  const char* label;
  std::string name;
  std::string email;
};

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

const LongTexts cases[] = {
    {"latin", repeated("Workstation", 8) + "-Lab-Rack",
     repeated("someone.with.a.long.name", 3) + "@example-company.com"},
    {"chinese", repeated("研发部门的工作站", 10) + "一号机", repeated("很长的用户名", 6) + "@例子公司.中国"},
};

class WindowLayoutTest : public InterfaceTest, public testing::WithParamInterface<LongTexts> {
 protected:
  // Every label in the scroll area's content fits its viewport, and the
  // content never scrolls sideways.
  void expectFits(QWidget& top, const char* where) {
    SCOPED_TRACE(where);
    top.resize(520, 640);
    top.show();
    for (int pass = 0; pass < 3; ++pass) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCoreApplication::processEvents();
    }
    // The page's own scroll area: the widest one showing.
    QScrollArea* scroll = nullptr;
    for (auto* area : top.findChildren<QScrollArea*>())
      if (area->isVisibleTo(&top) && (!scroll || area->width() > scroll->width())) scroll = area;
    ASSERT_TRUE(scroll);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    int room = scroll->viewport()->width();
    QWidget* content = scroll->widget();
    EXPECT_LE(content->width(), room);
    for (QLabel* label : content->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(content)) continue;
      SCOPED_TRACE(label->objectName().toStdString() + ": " + ui::textOf(label).left(40).toStdString());
      EXPECT_LE(label->minimumSizeHint().width(), room);
      QRect placed(label->mapTo(content, QPoint(0, 0)), label->size());
      EXPECT_LE(placed.right(), content->width());
    }
  }
};

TEST_P(WindowLayoutTest, LongNamesAddressesAndMessagesWrapInsideTheWindow) {
  const LongTexts& texts = GetParam();
  bundle.hostName = texts.name;
  refreshWith(statusDocument(false));
  window().present();
  model().setDeviceName(texts.name);
  // A failed request puts its error line above the form.
  script({{"pair-start", {{"stderr", "Corvane: failed"}, {"exit", 2}}}});
  finish(model().createPairing());
  ASSERT_TRUE(model().error());
  expectFits(window(), "error line");

  script({{"pair-start",
           answerWith(
               {{"id", "p1"}, {"code", "ABCD1234"}, {"pollToken", "poll"}, {"expiresAt", "2026-01-01T12:10:00Z"}})}});
  finish(model().createPairing());
  ASSERT_TRUE(shown("pairing-mac-name-fixed"));
  EXPECT_EQ(ui::textOf(find<QLabel>("pairing-mac-name-fixed")), QString::fromStdString(texts.name));
  expectFits(window(), "pairing code");

  json online = statusDocument(true, onlineHealth());
  online["email"] = texts.email;
  service.current = LoginItemStatus::enabled;
  refreshWith(online);
  ASSERT_TRUE(shown("account-email"));
  EXPECT_EQ(ui::textOf(find<QLabel>("account-email")), QString::fromStdString(texts.email));
  // Assistive tools read the address as it is, without the break opportunities.
  QString accessible = find<QLabel>("account-email")->accessibleName();
  EXPECT_TRUE(accessible.isEmpty() || accessible == QString::fromStdString(texts.email)) << accessible.toStdString();
  expectFits(window(), "account");

  model().setShowingManagement(true);
  ASSERT_TRUE(window().managementSheet());
  expectFits(*window().managementSheet(), "manage");
}

INSTANTIATE_TEST_SUITE_P(Texts, WindowLayoutTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<LongTexts>& test) { return std::string(test.param.label); });

TEST(BreakableAnywhereTest, OnlyLongUnbreakableRunsGetBreakOpportunities) {
  const QChar space(0x200B);
  EXPECT_EQ(ui::breakableAnywhere("A short sentence stays as it is."), "A short sentence stays as it is.");
  EXPECT_EQ(ui::breakableAnywhere("中文句子本来就可以在字之间换行，所以不需要加任何东西进去。"),
            "中文句子本来就可以在字之间换行，所以不需要加任何东西进去。");
  QString run = QString(30, 'x');
  QString shown = ui::breakableAnywhere("name " + run);
  EXPECT_EQ(QString(shown).remove(space), "name " + run);
  EXPECT_EQ(shown.count(space), 29);
  // A character outside the basic plane is never split.
  QString emoji = QString::fromUtf8(repeated("\xF0\x9D\x90\x80", 20).c_str());
  QString split = ui::breakableAnywhere(emoji);
  for (qsizetype i = 0; i + 1 < split.size(); ++i) {
    if (split[i].isHighSurrogate()) {
      EXPECT_TRUE(split[i + 1].isLowSurrogate());
    }
  }
}

}  // namespace
}  // namespace corvane::test
