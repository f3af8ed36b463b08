/*
 * Drives the authorization section of the status window through the shared interface fixture. Each
 * test feeds a status document whose logins array lists authorization requests, refreshes with it,
 * presents the window and then inspects each request's row widgets by object name. The fixture's
 * fake desktop records copied text and opened URLs, and can be told that opening fails. Its
 * adjustable clock lets a test push a request past its expiry and wait for the window's own timer
 * to redraw.
 */
#include "app/ui/InterfaceTesting.h"

namespace corvane::test {
namespace {

using namespace app;
using namespace std::chrono_literals;
using nlohmann::json;

// Builds one logins entry with the four fields the section reads. The URL defaults to the accepted
// HTTPS page, so only the URL test needs to pass another.
json login(const char* id, const char* code, const char* expiresAt,
           const char* url = "https://auth.openai.com/codex/device") {
  return {{"id", id}, {"verificationUrl", url}, {"userCode", code}, {"expiresAt", expiresAt}};
}

class AuthorizationSectionTest : public InterfaceTest {
 protected:
  // Marks the login item enabled and sends an online status carrying the given logins. Calling it
  // again replaces the whole list, which is how a later test makes a request vanish.
  void showLogins(const json& logins) {
    service.current = LoginItemStatus::enabled;
    json document = statusDocument(true, onlineHealth());
    document["logins"] = logins;
    refreshWith(document);
    window().present();
  }

  // Rows are named authorization-request- followed by the request id, so lookups rely on ids being
  // unique within one document.
  QWidget* row(const char* id) { return window().findChild<QWidget*>(QString("authorization-request-") + id); }
  template <typename T = QWidget>
  T* inRow(const char* id, const char* name) {
    QWidget* found = row(id);
    EXPECT_TRUE(found) << id;
    return found ? found->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  bool shownInRow(const char* id, const char* name) {
    QWidget* widget = inRow(id, name);
    // isVisibleTo the window asks whether the widget and its ancestors up to the window are shown.
    // It does not depend on the window being exposed on screen.
    return widget && widget->isVisibleTo(&window());
  }
  // Counts only visible dividers. With one request none is expected and with two exactly one, so
  // dividers sit between rows.
  int dividers() {
    int count = 0;
    for (auto* line : window().findChildren<QWidget*>("authorization-divider"))
      if (line->isVisibleTo(&window())) ++count;
    return count;
  }
};

TEST_F(AuthorizationSectionTest, OneRequestHasTheSingleInstructionAndNoDivider) {
  showLogins(json::array({login("l1", "AB12-CD34", "2026-01-01T12:15:00Z")}));
  EXPECT_TRUE(shown("authorization-section"));
  EXPECT_EQ(inRow<QLabel>("l1", "auth-instruction")->text(),
            "Check the ChatGPT account on the official page and enter this authorization code.");
  EXPECT_EQ(inRow<QLabel>("l1", "auth-code")->text(), "AB12-CD34");
  // The request expires fifteen minutes after the fixture's clock start, so the countdown reads
  // 15:00 in minutes and seconds.
  EXPECT_EQ(inRow<QLabel>("l1", "auth-expires")->text(), "Expires in 15:00");
  // Only the host of the verification URL is shown, without scheme or path.
  EXPECT_EQ(inRow<QLabel>("l1", "auth-host")->text(), "auth.openai.com");
  EXPECT_EQ(dividers(), 0);

  inRow<QPushButton>("l1", "copy-authorization-code")->click();
  EXPECT_EQ(desktop.copied, std::vector<std::string>{"AB12-CD34"});
  // Copy and open write to the same feedback label, so each action replaces the previous message.
  EXPECT_EQ(inRow<QLabel>("l1", "auth-feedback")->text(), "Code Copied");
  inRow<QPushButton>("l1", "auth-open")->click();
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://auth.openai.com/codex/device"});
  EXPECT_EQ(inRow<QLabel>("l1", "auth-feedback")->text(),
            "Code copied and official page opened. Authorization is not yet confirmed.");
  // No browser took the page.
  desktop.openWorks = false;
  // With openWorks false the fake desktop reports a failure, and the shared label switches to the
  // retry message.
  inRow<QPushButton>("l1", "auth-open")->click();
  EXPECT_EQ(inRow<QLabel>("l1", "auth-feedback")->text(),
            "Could not open the official page. Try again or check your default browser.");
}

TEST_F(AuthorizationSectionTest, TwoRequestsAreOrderedByExpiryAndAskToMatchTheCode) {
  // The requests are listed latest first, so the position check below shows that the section sorts
  // by expiry rather than keeping document order.
  showLogins(json::array(
      {login("late", "LATE-0001", "2026-01-01T12:20:00Z"), login("early", "EARL-0002", "2026-01-01T12:05:00Z")}));
  for (const char* id : {"late", "early"})
    EXPECT_EQ(inRow<QLabel>(id, "auth-instruction")->text(), "Match this code to the account request on your iPhone.");
  // A tall window and one pass of the event loop let the layout settle, so row positions are final
  // before they are compared.
  window().resize(520, 1200);
  QCoreApplication::processEvents();
  // Maps each row's origin into window coordinates; a smaller y means the row sits higher.
  EXPECT_LT(row("early")->mapTo(&window(), QPoint()).y(), row("late")->mapTo(&window(), QPoint()).y());
  EXPECT_EQ(dividers(), 1);
}

TEST_F(AuthorizationSectionTest, OnlyOfficialPagesOverHttpsOnTheDefaultPortAreOffered) {
  struct Case {
    const char* url;
    bool actionable;
  } cases[] = {
      {"https://auth.openai.com/codex/device", true},       {"https://auth.openai.com:443/codex/device", true},
      {"https://evil.example.com/codex/device", false},     {"http://auth.openai.com/codex/device", false},
      {"https://user@auth.openai.com/codex/device", false}, {"https://auth.openai.com:8443/codex/device", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    showLogins(json::array({login("l1", "AB12-CD34", "2026-01-01T12:15:00Z", c.url)}));
    EXPECT_EQ(shownInRow("l1", "auth-actionable"), c.actionable);
    EXPECT_EQ(shownInRow("l1", "auth-unsupported"), !c.actionable);
  }
}

TEST_F(AuthorizationSectionTest, ARequestExpiringWhileShownSwitchesAndItsCopyDoesNothing) {
  showLogins(json::array({login("l1", "AB12-CD34", "2026-01-01T12:15:00Z")}));
  auto* copy = inRow<QPushButton>("l1", "copy-authorization-code");
  // Sets the clock to the exact expiry instant, so the request counts as expired at equality and
  // not only after it.
  now = uiStart + 15min;
  copy->click();  // before the redraw: the request has expired, nothing is copied
  EXPECT_TRUE(desktop.copied.empty());
  // The timer-driven redraw then switches the row to its expired state.
  EXPECT_TRUE(waitUntil([&] { return shownInRow("l1", "auth-expired"); }));
  EXPECT_FALSE(shownInRow("l1", "auth-actionable"));
}

TEST_F(AuthorizationSectionTest, AFailedStatusReadHidesTheRequests) {
  showLogins(json::array({login("l1", "AB12-CD34", "2026-01-01T12:15:00Z")}));
  // The status command now exits with code 2 and an error text, so the next refresh fails and the
  // model holds a status error.
  script({{"app-status", {{"stderr", "Corvane: failed"}, {"exit", 2}}}});
  finish(model().refresh());
  ASSERT_TRUE(model().statusError());
  EXPECT_TRUE(shown("authorization-unavailable"));
  // Passes whether the row was destroyed or merely hidden.
  EXPECT_FALSE(row("l1") && row("l1")->isVisibleTo(&window()));
}

TEST_F(AuthorizationSectionTest, AVanishedRequestIsNoLongerPendingUntilItsExpiryPasses) {
  // This request expires thirty seconds after the clock start, so the ended notice can be checked
  // on both sides of that instant.
  showLogins(json::array({login("l1", "AB12-CD34", "2026-01-01T12:00:30Z")}));
  // An empty list removes a request that has not expired yet. The section then shows an ended
  // notice rather than nothing.
  showLogins(json::array());
  EXPECT_EQ(labelText("authorization-ended"), "The authorization request is no longer pending.");
  now = uiStart + 30s;
  EXPECT_TRUE(
      waitUntil([&] { return labelText("authorization-ended") == "The last authorization code has expired."; }));
}

}  // namespace
}  // namespace corvane::test
