/*
 * Tests the management sheet over the connection window: stopping the background service, signing
 * out, how the two confirmations answer the keyboard, the recovery actions for a revoked device,
 * the problem report dialog and the version line. Most tests start from openSheet, which sets the
 * service running, refreshes with a paired online snapshot, presents the window and sets the
 * model's management flag. in and visibleIn search under a given parent and judge visibility
 * relative to it, so the sheet and its dialogs can be checked on their own. Actions started by
 * clicks finish later, so tests wait on the model's busy and checking flags or on the sheet's
 * presence.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>

#include "app/ui/InterfaceTesting.h"
#include "app/ui/ManageMacSheet.h"

namespace corvane::test {
namespace {

using namespace app;
using nlohmann::json;

class ManageMacSheetTest : public InterfaceTest {
 protected:
  // A paired, signed-in Mac whose service runs, with the sheet open.
  ui::ManageMacSheet& openSheet(const json& document = statusDocument(true, onlineHealth())) {
    // Set before the refresh so the sheet offers Stop rather than Start.
    service.current = LoginItemStatus::enabled;
    refreshWith(document);
    window().present();
    model().setShowingManagement(true);
    ui::ManageMacSheet* sheet = window().managementSheet();
    // EXPECT rather than ASSERT, because the helper must return a reference.
    EXPECT_TRUE(sheet && sheet->isVisible());
    return *sheet;
  }

  template <typename T = QWidget>
  T* in(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  bool visibleIn(QWidget& parent, const char* name) {
    QWidget* widget = in(parent, name);
    // Relative to parent, so a widget counts as shown even while parent itself is hidden.
    return widget && widget->isVisibleTo(&parent);
  }
  // The confirmation that is open, answered with the named button.
  void answer(QWidget& sheet, const char* confirmation, const char* button) {
    // Repeated clicks can leave several boxes with the same name. Only a visible one is answered,
    // the last one found if more than one shows.
    QMessageBox* open = nullptr;
    for (auto* box : sheet.findChildren<QMessageBox*>(QString::fromLatin1(confirmation)))
      if (box->isVisible()) open = box;
    ASSERT_TRUE(open) << confirmation;
    in<QPushButton>(*open, button)->click();
  }
};

TEST_F(ManageMacSheetTest, StoppingAsksFirstAndThenOffersToStartAgain) {
  auto& sheet = openSheet();
  EXPECT_TRUE(visibleIn(sheet, "stop-service"));
  EXPECT_FALSE(visibleIn(sheet, "start-service"));
  in<QPushButton>(sheet, "stop-service")->click();
  auto* box = in<QMessageBox>(sheet, "confirm-stop");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowTitle(), "Stop Background Service?");
  answer(sheet, "confirm-stop", "confirm-cancel");
  // Cancel leaves the service with no calls at all.
  EXPECT_TRUE(service.calls.empty());

  in<QPushButton>(sheet, "stop-service")->click();
  answer(sheet, "confirm-stop", "confirm-destructive");
  // The stop runs asynchronously; the test waits until the service has been called and the model
  // has settled.
  EXPECT_TRUE(waitUntil([&] { return !service.calls.empty() && !model().busy() && !model().checking(); }));
  EXPECT_EQ(service.calls, std::vector<std::string>{"unregister"});
  EXPECT_TRUE(visibleIn(sheet, "start-service"));
  EXPECT_FALSE(visibleIn(sheet, "stop-service"));
  EXPECT_TRUE(window().managementSheet());  // the sheet stays open after a stop
}

TEST_F(ManageMacSheetTest, ConfirmingTheSignOutClosesTheSheet) {
  auto& sheet = openSheet();
  json signingOut = statusDocument(true, onlineHealth());
  signingOut["signOutPending"] = true;
  // Sign-out answers with an empty object, and the status read after it reports a pending
  // sign-out, which signingOut() then reflects.
  script({{"sign-out", answerWith(json::object())}, {"app-status", answerWith(signingOut)}});
  in<QPushButton>(sheet, "sign-out")->click();
  EXPECT_EQ(in<QMessageBox>(sheet, "confirm-sign-out")->windowTitle(), "Sign Out of This Computer?");
  answer(sheet, "confirm-sign-out", "confirm-destructive");
  EXPECT_TRUE(waitUntil([&] { return model().signingOut(); }));
  // The sheet closes a little later, once the model clears its management flag.
  EXPECT_TRUE(waitUntil([&] { return !window().managementSheet(); }));
  EXPECT_FALSE(model().showingManagement());
}

TEST_F(ManageMacSheetTest, ConfirmationsDefaultToTheSafeAnswer) {
  struct Case {
    const char* button;
    const char* confirmation;
    const char* command;  // what carrying it out would run
  } cases[] = {{"stop-service", "confirm-stop", "unregister"}, {"sign-out", "confirm-sign-out", "sign-out"}};
  auto& sheet = openSheet();
  script({{"sign-out", answerWith(json::object())}});
  // Looks in both the service's calls and the tool's commands, since the two actions end up in
  // different places.
  auto carriedOut = [&](const char* command) {
    std::vector<std::string> done = service.calls;
    for (const auto& run : commandsRun()) done.push_back(run);
    return std::find(done.begin(), done.end(), command) != done.end();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // Return at once, Return with the focus moved to the destructive
    // button, Escape: each one closes the alert and nothing is carried out.
    for (auto [key, onDestructive] :
         {std::pair{Qt::Key_Return, false}, std::pair{Qt::Key_Return, true}, std::pair{Qt::Key_Escape, false}}) {
      in<QPushButton>(sheet, c.button)->click();
      QMessageBox* box = nullptr;
      for (auto* open : sheet.findChildren<QMessageBox*>(QString::fromLatin1(c.confirmation)))
        if (open->isVisible()) box = open;
      ASSERT_TRUE(box);
      activate(*box);
      auto* cancel = in<QPushButton>(*box, "confirm-cancel");
      auto* destructive = in<QPushButton>(*box, "confirm-destructive");
      // Cancel must hold both the focus and the default, so a bare Return cancels.
      EXPECT_EQ(QApplication::focusWidget(), cancel);
      EXPECT_TRUE(cancel->isDefault());
      EXPECT_FALSE(destructive->isDefault());
      if (onDestructive) {
        // Tab, or Shift+Tab where the platform puts it before Cancel.
        press(Qt::Key_Tab);
        if (QApplication::focusWidget() != destructive) press(Qt::Key_Backtab);
        ASSERT_EQ(QApplication::focusWidget(), destructive);
      }
      // Return must not carry out the action, even with the focus on the destructive button.
      press(key);
      EXPECT_TRUE(waitUntil([&] { return !box->isVisible(); }));
      EXPECT_FALSE(carriedOut(c.command));
      // The sheet is made active again so the next click and key press start from it.
      activate(sheet);
    }
  }
  // Six dismissed alerts leave the sheet open.
  EXPECT_TRUE(window().managementSheet());
}

// While a periodic refresh is in flight, Start keeps the focus and stays enabled, yet a press on
// it does nothing.
TEST_F(ManageMacSheetTest, TheFocusStaysOnStartBackgroundServiceWhileTheStatusIsChecked) {
  service.current = LoginItemStatus::notRegistered;
  refreshWith(statusDocument(true, onlineHealth()));
  window().present();
  model().setShowingManagement(true);
  ASSERT_TRUE(waitUntil([&] { return window().managementSheet(); }));
  auto& sheet = *window().managementSheet();
  auto* start = in<QPushButton>(sheet, "start-service");
  ASSERT_TRUE(start->isVisible());
  activate(sheet);
  start->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), start);

  // The periodic refresh, slow enough to be watched.
  script({{"app-status", {{"sleep", 1}, {"stdout", statusDocument(true, onlineHealth()).dump()}}}});
  auto refreshing = model().refresh();
  EXPECT_TRUE(waitUntil([&] { return model().checking(); }));
  EXPECT_EQ(QApplication::focusWidget(), start);
  press(Qt::Key_Space);  // a press while the status is checked does nothing
  // Waits for the slow refresh to end before looking at the focus again.
  finish(std::move(refreshing));
  EXPECT_EQ(QApplication::focusWidget(), start);
  EXPECT_TRUE(service.calls.empty());
  EXPECT_TRUE(start->isEnabled());
}

TEST_F(ManageMacSheetTest, DialogsCarryTheDisplayNameAndTheReportEditorIsNamed) {
  auto& sheet = openSheet();
  EXPECT_EQ(sheet.windowTitle(), "Corvane Staging");
  in<QPushButton>(sheet, "report-a-problem")->click();
  auto* dialog = in<ui::ReportProblemDialog>(sheet, "report-problem");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Corvane Staging");
  // The report editor carries an accessible name.
  EXPECT_EQ(in<QPlainTextEdit>(*dialog, "report-description")->accessibleName(), "Problem Description");
}

TEST_F(ManageMacSheetTest, ARevokedMacGetsTheRecoveryActionsAndNoSignOut) {
  json health = onlineHealth();
  // deviceRevoked makes the model revoked. With rePairReady as well, Pair Again shows.
  health["deviceRevoked"] = true;
  health["rePairReady"] = true;
  auto& sheet = openSheet(statusDocument(true, health));
  ASSERT_TRUE(model().revoked());
  EXPECT_FALSE(visibleIn(sheet, "stop-service"));
  EXPECT_FALSE(visibleIn(sheet, "start-service"));
  EXPECT_TRUE(visibleIn(sheet, "recovery-actions"));
  EXPECT_TRUE(visibleIn(sheet, "pair-again"));
  EXPECT_TRUE(visibleIn(sheet, "check-status-again"));
  EXPECT_FALSE(visibleIn(sheet, "sign-out"));
}

TEST_F(ManageMacSheetTest, DoneClosesTheSheetAndClearsTheFlag) {
  auto& sheet = openSheet();
  in<QPushButton>(sheet, "manage-done")->click();
  EXPECT_FALSE(model().showingManagement());
  EXPECT_TRUE(waitUntil([&] { return !window().managementSheet(); }));
}

// The counter counts UTF-16 units. 999 letters plus one emoji is 1001, over the limit of 1000,
// which disables Send; exactly 1000 letters is allowed.
TEST_F(ManageMacSheetTest, TheReportCounterAllowsAThousandUnitsAndKeepsAFailedReport) {
  auto& sheet = openSheet();
  in<QPushButton>(sheet, "report-a-problem")->click();
  auto* dialog = in<ui::ReportProblemDialog>(sheet, "report-problem");
  ASSERT_TRUE(dialog);
  auto* description = in<QPlainTextEdit>(*dialog, "report-description");
  auto* counter = in<QLabel>(*dialog, "report-counter");
  auto* send = in<QPushButton>(*dialog, "send-report");

  struct Case {
    QString text;
    const char* counted;
    bool over;
  } cases[] = {
      {QString(1000, 'a'), "1000 / 1000", false},
      {QString(999, 'a') + QString::fromUtf8("😀"), "1001 / 1000", true},  // an emoji is two units
  };
  for (const auto& c : cases) {
    description->setPlainText(c.text);
    EXPECT_EQ(counter->text(), c.counted);
    EXPECT_EQ(counter->property("over").toBool(), c.over);
    EXPECT_EQ(send->isEnabled(), !c.over);
  }

  description->setPlainText("It stopped");
  // A failing report, exit 2 with an error message, must leave the dialog open with its text
  // intact and an error line shown.
  script({{"support-report", {{"stderr", "Corvane: failed"}, {"exit", 2}}}});
  send->click();
  auto* error = in<QLabel>(*dialog, "report-error");
  EXPECT_TRUE(waitUntil([&] { return error->isVisibleTo(dialog); }));
  EXPECT_EQ(error->text(), "Could not prepare the report. You can export diagnostics instead.");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(description->toPlainText(), "It stopped");

  // A successful answer with a pending status closes the dialog.
  script({{"support-report", answerWith({{"enabled", true}, {"pendingCount", 0}, {"reportStatus", "pending"}})}});
  send->click();
  EXPECT_TRUE(waitUntil([&] { return !sheet.findChild<ui::ReportProblemDialog*>("report-problem"); }));
  // The disclosure opens the diagnostics section that holds the report status.
  in<QAbstractButton>(sheet, "diagnostics-disclosure")->click();
  EXPECT_TRUE(visibleIn(sheet, "report-status"));
  EXPECT_EQ(
      in<QLabel>(sheet, "report-status")->text(),
      "Report saved on this computer. It will retry while Corvane runs and the connection is available, for up to "
      "7 days.");
  // A pending report has no support number yet.
  EXPECT_FALSE(visibleIn(sheet, "report-id"));

  // The next snapshot carries the delivered report and its support number.
  json submitted = statusDocument(true, onlineHealth());
  submitted["supportDiagnostics"] = {
      {"enabled", true}, {"pendingCount", 0}, {"reportStatus", "submitted"}, {"reportId", "R-123"}};
  // The refresh alone updates the status line and fills in the report id.
  refreshWith(submitted);
  EXPECT_EQ(in<QLabel>(sheet, "report-status")->text(), "Report submitted. Share this support number with us:");
  EXPECT_EQ(in<QLabel>(sheet, "report-id")->text(), "R-123");
}

TEST_F(ManageMacSheetTest, TheVersionLineShowsADashForAMissingValue) {
  // model() has not been called yet, so the first check sees this change without a reset. Each
  // missing value prints as a dash: no build gives 1.2.3 (-).
  bundle.buildVersion.reset();
  EXPECT_EQ(ui::versionLine(model()), "Corvane Staging 1.2.3 (-)");
  bundle.buildChannel = "production";
  bundle.buildVersion = "45";
  bundle.shortVersion.reset();
  // The model keeps the bundle it was built with, so it is rebuilt to see the changed channel and
  // versions.
  model_.reset();
  EXPECT_EQ(ui::versionLine(model()), "Corvane - (45)");
}

// With no refresh there is no snapshot. Automatic diagnostics show as checked but locked, and
// reporting is disabled while exporting stays available.
TEST_F(ManageMacSheetTest, BeforeAnySnapshotTheDiagnosticsSwitchShowsOnButIsLocked) {
  window().present();
  model().setShowingManagement(true);
  auto& sheet = *window().managementSheet();
  auto* automatic = in<QCheckBox>(sheet, "automatic-diagnostics");
  EXPECT_TRUE(automatic->isChecked());
  EXPECT_FALSE(automatic->isEnabled());
  EXPECT_FALSE(in<QPushButton>(sheet, "report-a-problem")->isEnabled());
  EXPECT_TRUE(in<QPushButton>(sheet, "export-diagnostics")->isEnabled());
  EXPECT_EQ(in<QLabel>(sheet, "manage-email")->text(), "Not Signed In");
  EXPECT_EQ(in<QLabel>(sheet, "latest-codex-error")->text(), "No recent Codex errors recorded.");
  EXPECT_EQ(in<QLabel>(sheet, "version-line")->text(), "Corvane Staging 1.2.3 (45)");
  EXPECT_FALSE(visibleIn(sheet, "sign-out"));
  EXPECT_FALSE(visibleIn(sheet, "update-settings"));  // a staging build without an updater has no updates
}

}  // namespace
}  // namespace corvane::test
