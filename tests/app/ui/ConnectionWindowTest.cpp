/*
 * Exercises the connection window's sign-in paths through the shared interface fixture. Scripted
 * answers stand in for the commands the model runs, the fake clock drives countdowns and expiries,
 * and the fake desktop records copies. Most tests start from signInReady, then switch between
 * pairing and e-mail by clicking named widgets. They wait on the model's busy and checking flags,
 * which stay true while a scripted command sleeps. The e-mail code is typed into a line edit shown
 * as six labelled boxes, inspected through the EmailCodeInput accessors.
 */
#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "app/ui/EmailVerificationPage.h"
#include "app/ui/InterfaceTesting.h"

namespace corvane::test {
namespace {

using namespace app;
using namespace std::chrono_literals;
using nlohmann::json;

// Expires ten minutes after the clock start, which is where the 10:00 countdown and the uiStart +
// 10min expiry below come from.
const json pairStart =
    answerWith({{"id", "p1"}, {"code", "ABCD1234"}, {"pollToken", "poll"}, {"expiresAt", "2026-01-01T12:10:00Z"}});
// Carries only a challenge id and expiry; the 60-second resend wait seen later is not part of this
// answer.
const json emailStart = answerWith({{"challengeId", "c1"}, {"expiresAt", "2026-01-01T12:10:00Z"}});

class ConnectionWindowTest : public InterfaceTest {
 protected:
  // An unpaired, installed Mac with the bundled Codex: the sign-in section shows.
  void signInReady() {
    refreshWith(statusDocument(false));
    window().present();
  }

  void typeEmail(const char* address) {
    // Clears the field first so repeated calls replace the address instead of appending. It then
    // types key by key, so each keystroke reaches the model as a user's edits would.
    auto* field = find<QLineEdit>("email-address");
    field->clear();
    QTest::keyClicks(field, address);
  }

  // Dereferences the page without a check. The boxes test reaches it right after signInReady,
  // before the e-mail form is even chosen.
  ui::EmailCodeInput& codeInput() { return *window().emailPage()->codeInput(); }

  // The e-mail code page after a code was sent, in the active window.
  void openCodePage() {
    signInReady();
    click("method-email");
    typeEmail("user@example.com");
    script({{"pair-start", pairStart}, {"email-start", emailStart}});
    click("send-verification-code");
    // Waits for both the code page and an idle model, so the next step starts from a settled
    // state.
    ASSERT_TRUE(waitUntil([&] { return window().showingEmailCode() && !model().busy(); }));
    activate(window());
    // After the window is activated, focus is expected to land on the code entry with no further
    // action.
    ASSERT_EQ(QApplication::focusWidget(), codeInput().entry());
  }
};

TEST_F(ConnectionWindowTest, FirstOpenBeforeAnySnapshot) {
  window().present();
  // Before any status arrives, the window shows a checking title with the circular-arrows symbol
  // and offers only check-again. Account, recovery and app actions stay hidden.
  EXPECT_EQ(labelText("status-title"), "Checking…");
  EXPECT_EQ(find<QLabel>("status-icon")->property("symbol").toString(), "arrow.triangle.2.circlepath");
  EXPECT_TRUE(shown("check-status-again"));
  for (const char* hidden : {"show-app", "open-background-settings", "continue-cleanup", "recovery-manage",
                             "pair-again", "sign-in-section", "account-block"})
    EXPECT_FALSE(shown(hidden)) << hidden;
  EXPECT_FALSE(enabled("manage-this-mac"));

  // While the first check runs, checking again is not offered.
  script({{"app-status", {{"sleep", 1}, {"stdout", statusDocument(false).dump()}}}});
  model().refresh();
  EXPECT_TRUE(waitUntil([&] { return model().checking(); }));
  EXPECT_FALSE(enabled("check-status-again"));
  EXPECT_TRUE(shown("status-activity"));
  EXPECT_TRUE(waitUntil([&] { return !model().checking(); }));
  // manage-this-mac becomes available only once a status has arrived.
  EXPECT_TRUE(enabled("manage-this-mac"));
}

TEST_F(ConnectionWindowTest, TheFocusStaysOnCheckStatusAgainAcrossRefreshes) {
  service.current = LoginItemStatus::notRegistered;
  refreshWith(statusDocument(true, onlineHealth()));
  activate(window());
  auto* checkAgain = find<QPushButton>("check-status-again");
  ASSERT_TRUE(checkAgain->isVisible());
  checkAgain->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), checkAgain);

  // Scripted once, this sleeping answer serves both passes of the loop below.
  script({{"app-status", {{"sleep", 1}, {"stdout", statusDocument(true, onlineHealth()).dump()}}}});
  // The periodic refresh, then the user's own press of the button.
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Space on the button" : "periodic refresh");
    // Space activates the focused push button, which starts the same check as a click.
    if (byKey)
      press(Qt::Key_Space);
    else
      model().refresh();
    EXPECT_TRUE(waitUntil([&] { return model().checking(); }));
    // The button is disabled while a check runs, and Qt moves focus off a widget that becomes
    // disabled. Focus is therefore checked both during the check and after it.
    EXPECT_EQ(QApplication::focusWidget(), checkAgain);
    EXPECT_TRUE(waitUntil([&] { return !model().checking(); }));
    EXPECT_EQ(QApplication::focusWidget(), checkAgain);
  }
}

TEST_F(ConnectionWindowTest, TheMethodPickerIsOneNamedChoice) {
  signInReady();
  auto* iphone = find<QAbstractButton>("method-iphone");
  auto* email = find<QAbstractButton>("method-email");
  for (QAbstractButton* option : {iphone, email})
    EXPECT_EQ(QAccessible::queryAccessibleInterface(option)->role(), QAccessible::RadioButton);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(find<QWidget>("sign-in-method"))->text(QAccessible::Name),
            "Sign-In Method");
  activate(window());
  iphone->setFocus(Qt::TabFocusReason);
  // The right arrow moves within the radio group, and moving the choice alone switches to e-mail
  // without a click.
  press(Qt::Key_Right);
  EXPECT_TRUE(window().emailLogin());
  EXPECT_TRUE(shown("email-form"));
  EXPECT_EQ(QApplication::focusWidget(), email);
}

TEST_F(ConnectionWindowTest, TheSignInSectionSwitchesBetweenPairingAndEmail) {
  signInReady();
  EXPECT_TRUE(shown("sign-in-section"));
  EXPECT_TRUE(shown("pairing-form"));
  EXPECT_FALSE(shown("email-form"));
  click("method-email");
  EXPECT_TRUE(window().emailLogin());
  EXPECT_TRUE(shown("email-form"));
  EXPECT_FALSE(shown("pairing-form"));
  EXPECT_EQ(find<QLineEdit>("mac-name")->accessibleName(), "Computer Name");

  // The picker is locked while a request runs.
  click("method-iphone");
  // Keeps pair-start's output but adds a one-second delay, so the busy state can be seen.
  script({{"pair-start", {{"sleep", 1}, {"stdout", pairStart["stdout"]}}}});
  click("generate-pairing");
  EXPECT_TRUE(waitUntil([&] { return model().busy(); }));
  // While busy the picker is disabled, so the method cannot change under a running request.
  EXPECT_FALSE(enabled("method-email"));
  EXPECT_EQ(find<QPushButton>("generate-pairing")->text(), "Generating…");
  EXPECT_TRUE(waitUntil([&] { return !model().busy(); }));
  EXPECT_TRUE(enabled("method-email"));
}

TEST_F(ConnectionWindowTest, ThePairingCodeIsGroupedCopiedWholeAndGivesWayWhenItExpires) {
  signInReady();
  script({{"pair-start", pairStart}});
  click("generate-pairing");
  EXPECT_TRUE(waitUntil([&] { return shown("open-pairing"); }));
  // The eight characters are shown as two groups of four but copied without the space.
  EXPECT_EQ(labelText("pairing-code"), "ABCD 1234");
  EXPECT_EQ(labelText("pairing-expires"), "Expires in 10:00");
  EXPECT_TRUE(shown("pairing-qr-code"));
  EXPECT_FALSE(shown("qr-unavailable"));
  EXPECT_TRUE(shown("pairing-mac-name-fixed"));  // the name is fixed while the request is open
  click("copy-pairing-code");
  EXPECT_EQ(desktop.copied, std::vector<std::string>{"ABCD1234"});
  EXPECT_EQ(labelText("copy-feedback"), "Code Copied");

  // The window's own timer notices the expiry.
  now = uiStart + 10min;
  EXPECT_TRUE(waitUntil([&] { return shown("pairing-expired"); }));
  EXPECT_FALSE(shown("open-pairing"));
  EXPECT_TRUE(shown("generate-new-pairing"));
  find<QPushButton>("copy-pairing-code")->click();  // hidden, and too late: nothing is copied
  // The count stays at one, from the copy made before the expiry.
  EXPECT_EQ(desktop.copied.size(), 1u);
}

// The advance the label draws for each character of what it reads.
std::vector<qreal> advances(QLabel* label) {
  QTextDocument document;
  document.setDefaultFont(label->font());
  if (label->textFormat() == Qt::RichText)
    document.setHtml(label->text());
  else
    document.setPlainText(label->text());
  document.size();  // lays the text out
  QTextLine line = document.firstBlock().layout()->lineAt(0);
  std::vector<qreal> widths;
  // characterCount includes the closing paragraph separator, so stopping at i + 1 < count gives
  // one width per visible character.
  for (int i = 0; i + 1 < document.characterCount(); ++i) widths.push_back(line.cursorToX(i + 1) - line.cursorToX(i));
  return widths;
}

// A fixed-width font keeps a countdown from jittering, but set on the whole
// text it makes the blank in "45 秒" a digit wide, which reads as two blanks.
TEST_F(ConnectionWindowTest, CountdownsHaveFixedWidthFiguresAndTheFontsOwnBlanks) {
  QByteArray previousLanguage = qgetenv("LANGUAGE");
  qputenv("LANGUAGE", "zh_CN");
  // LANGUAGE is set for the whole process, so this destructor puts the earlier value back on any
  // exit from the test.
  struct Restore {
    QByteArray value;
    ~Restore() { qputenv("LANGUAGE", value); }
  } restore{previousLanguage};

  const auto check = [&](const char* name, const QString& reads) {
    SCOPED_TRACE(name);
    EXPECT_EQ(labelText(name), reads);
    QLabel* label = find<QLabel>(name);
    std::vector<qreal> widths = advances(label);
    // One width per character, so indexes into reads and widths line up.
    ASSERT_EQ(widths.size(), static_cast<size_t>(reads.size()));
    qsizetype blank = reads.indexOf(' ');
    QFont words = QApplication::font();  // the interface's own font, at the label's size
    words.setPointSizeF(label->font().pointSizeF());
    // The blank must match the plain interface font's space at the label's point size, not a
    // fixed-width font's space.
    EXPECT_DOUBLE_EQ(widths[blank], QFontMetricsF(words).horizontalAdvance(' '));
    qsizetype colon = reads.indexOf(':');
    // Only countdowns containing a colon get the digit-width check; indexOf gives -1 for the
    // seconds-only texts.
    if (colon > 0) {
      EXPECT_DOUBLE_EQ(widths[colon], widths[colon - 1]);  // as wide as a digit: fixed-width
    }
  };

  signInReady();
  script({{"pair-start", pairStart}, {"email-start", emailStart}});
  click("generate-pairing");
  EXPECT_TRUE(waitUntil([&] { return shown("open-pairing"); }));
  check("pairing-expires", "10:00 后过期");

  click("method-email");
  typeEmail("user@example.com");
  // Return in the address field sends the code just as the button does.
  QTest::keyClick(find<QLineEdit>("email-address"), Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return window().showingEmailCode(); }));
  check("email-resend-countdown", "60 秒后可重新发送");

  // Sets the clock to 30 seconds after the send, so the form's own countdown can be seen at its
  // halfway point after going back.
  now = uiStart + 30s;
  click("email-back");
  // Renders at once so the labels reflect the new time without waiting for the timer.
  window().render();
  check("resend-countdown", "30 秒后可重新发送");
}

TEST_F(ConnectionWindowTest, AFailingQRGeneratorStillShowsTheCode) {
  // A generator that returns no image makes the QR step fail. The code and the copy button must
  // still appear.
  services.qrImage = [](const std::string&) { return std::optional<QImage>(); };
  signInReady();
  script({{"pair-start", pairStart}});
  click("generate-pairing");
  EXPECT_TRUE(waitUntil([&] { return shown("open-pairing"); }));
  EXPECT_TRUE(shown("qr-unavailable"));
  EXPECT_FALSE(shown("pairing-qr-code"));
  EXPECT_EQ(labelText("pairing-code"), "ABCD 1234");
  EXPECT_TRUE(shown("copy-pairing-code"));
}

TEST(PairingQRCodeTest, TheSymbolIsSharpModulesOfEightPixels) {
  auto image = ui::PairingQRCode::image("ABCD1234");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), image->height());
  // Each module is scale pixels wide, so the side must divide by it exactly.
  EXPECT_EQ(image->width() % ui::PairingQRCode::scale, 0);
  EXPECT_GE(image->width() / ui::PairingQRCode::scale, 21);  // version 1 or above
  // Without smoothing there are only black and white pixels.
  for (int y = 0; y < image->height(); y += 3)
    for (int x = 0; x < image->width(); x += 3) {
      QRgb pixel = image->pixel(x, y);
      EXPECT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255));
    }
  // The finder pattern's corner module is dark.
  EXPECT_EQ(image->pixel(0, 0), qRgb(0, 0, 0));
}

TEST_F(ConnectionWindowTest, AnAddressWithoutAtSignCannotBeSent) {
  signInReady();
  click("method-email");
  // The model still stores the address as typed, but sending is disabled until it contains an at
  // sign.
  typeEmail("user.example.com");
  EXPECT_EQ(model().email(), "user.example.com");
  EXPECT_FALSE(enabled("send-verification-code"));
  // Return is also refused. Waiting for an idle model and then scanning the commands run shows
  // that no email-start went out.
  QTest::keyClick(find<QLineEdit>("email-address"), Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return !model().busy(); }));
  for (const auto& command : commandsRun()) EXPECT_NE(command, "email-start");
  typeEmail("user@example.com");
  EXPECT_TRUE(enabled("send-verification-code"));
}

TEST_F(ConnectionWindowTest, ASentCodeOpensTheCodePageAndTheResendCountdownRuns) {
  signInReady();
  click("method-email");
  typeEmail("user@example.com");
  script({{"pair-start", pairStart}, {"email-start", emailStart}});
  QTest::keyClick(find<QLineEdit>("email-address"), Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return window().showingEmailCode(); }));
  EXPECT_TRUE(shown("email-verification"));
  EXPECT_EQ(labelText("email-heading"), "Check Your Inbox");
  EXPECT_EQ(labelText("email-resend-countdown"), "Resend code in 60s");
  EXPECT_FALSE(shown("resend-code"));

  // With half a second left, the countdown rounds up and reads 1s rather than 0s.
  now = uiStart + 59s + 500ms;
  EXPECT_TRUE(waitUntil([&] { return labelText("email-resend-countdown") == "Resend code in 1s"; }));
  now = uiStart + 60s;
  EXPECT_TRUE(waitUntil([&] { return shown("resend-code"); }));
  EXPECT_FALSE(shown("email-resend-countdown"));

  // Going back forgets the challenge; the form waits out the same minute.
  now = uiStart + 30s;
  click("email-back");
  EXPECT_FALSE(window().showingEmailCode());
  EXPECT_FALSE(model().emailChallenge());
  window().render();
  // Going back disables sending until the rest of the minute has passed.
  EXPECT_FALSE(enabled("send-verification-code"));
  EXPECT_EQ(labelText("resend-countdown"), "Resend code in 30s");
  now = uiStart + 60s;
  EXPECT_TRUE(waitUntil([&] { return enabled("send-verification-code"); }));
  EXPECT_FALSE(shown("resend-countdown"));
}

TEST_F(ConnectionWindowTest, TheCodeEntryKeepsSixDigitsAndOutlinesTheNextBox) {
  signInReady();
  click("method-email");
  typeEmail("user@example.com");
  script({{"pair-start", pairStart}, {"email-start", emailStart}});
  click("send-verification-code");
  EXPECT_TRUE(waitUntil([&] { return window().showingEmailCode(); }));
  QLineEdit* entry = codeInput().entry();
  EXPECT_EQ(entry->objectName(), "email-verification-code");
  EXPECT_EQ(entry->accessibleName(), "6-digit code");
  QApplication::setActiveWindow(&window());
  // The click lands on the last box, yet the outline stays on box 0 because nothing has been
  // typed.
  QTest::mouseClick(&codeInput(), Qt::LeftButton, {}, QPoint(codeInput().width() - 10, 20));  // on the last box
  EXPECT_TRUE(waitUntil([&] { return entry->hasFocus(); }));
  EXPECT_EQ(codeInput().outlinedBox(), 0);

  // Only the digits 1, 2, 3 and 4 survive this input.
  QTest::keyClicks(entry, "1a2-3 4");          // letters and punctuation are dropped
  entry->insert(QString::fromUtf8("\u0665"));  // so is a digit that is not ASCII
  QTest::keyClicks(entry, "5");
  EXPECT_EQ(model().emailCode(), "12345");
  EXPECT_EQ(codeInput().boxText(4), "5");
  EXPECT_EQ(codeInput().boxText(5), " ");
  // After five digits the sixth box shows a blank and is the outlined one.
  EXPECT_EQ(codeInput().outlinedBox(), 5);
  EXPECT_FALSE(enabled("email-submit"));
  QTest::keyClicks(entry, "67");
  EXPECT_EQ(model().emailCode(), "123456");
  // With all six boxes filled, the outline stays on the last box rather than moving past it.
  EXPECT_EQ(codeInput().outlinedBox(), 5);
  EXPECT_TRUE(enabled("email-submit"));

  // setText skips typing, yet the separators are still stripped, so a pasted code becomes the same
  // six digits.
  entry->setText("9 8-7 6-5 4");  // a pasted, spaced code
  EXPECT_EQ(model().emailCode(), "987654");
  EXPECT_EQ(entry->text(), "987654");
}

TEST_F(ConnectionWindowTest, TheCodeBoxesAreNamedByPosition) {
  signInReady();
  QStringList names;
  // findChildren returns the labels in creation order, which must match their digit positions.
  for (auto* box : codeInput().findChildren<QLabel*>()) names << box->accessibleName();
  EXPECT_EQ(names, QStringList({"Digit 1 of 6", "Digit 2 of 6", "Digit 3 of 6", "Digit 4 of 6", "Digit 5 of 6",
                                "Digit 6 of 6"}));
}

TEST_F(ConnectionWindowTest, AfterAWrongCodeTypingStartsAgainInTheFirstBox) {
  openCodePage();
  QTest::keyClicks(QApplication::focusWidget(), "123456");
  // A one-second delay makes the busy state visible before the failure arrives.
  script({{"email-verify", {{"sleep", 1}, {"stderr", "Corvane: the code is not valid"}, {"exit", 1}}}});
  press(Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return model().busy(); }));
  // Focus is judged only after both flags have cleared.
  EXPECT_TRUE(waitUntil([&] { return !model().busy() && !model().checking(); }));
  EXPECT_TRUE(model().error());
  EXPECT_EQ(QApplication::focusWidget(), codeInput().entry());
  // After a wrong code the entry starts empty again, so the outline and the next digit go back to
  // box 0.
  EXPECT_EQ(codeInput().outlinedBox(), 0);
  QTest::keyClicks(QApplication::focusWidget(), "7");
  EXPECT_EQ(codeInput().boxText(0), "7");
  EXPECT_EQ(model().emailCode(), "7");
}

TEST_F(ConnectionWindowTest, OnceTheEmailIsVerifiedReturnContinuesLinking) {
  openCodePage();
  QTest::keyClicks(QApplication::focusWidget(), "123456");
  // The code is right; confirming the pairing fails, so the session is kept.
  script({{"email-verify", answerWith({{"token", "session"}})},
          {"pair-confirm", {{"stderr", "Corvane: the coordinator is unavailable"}, {"exit", 1}}}});
  press(Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return labelText("email-heading") == "Email Verified"; }));
  EXPECT_TRUE(waitUntil([&] { return !model().busy() && !model().checking(); }));
  // Once the address is verified, the submit button takes focus and becomes the default. Return
  // then reruns pair-confirm with the kept session instead of verifying again.
  auto* main = find<QPushButton>("email-submit");
  EXPECT_EQ(QApplication::focusWidget(), main);
  EXPECT_TRUE(main->isDefault());

  // Counts the pair-confirm runs in the recorded command list.
  auto confirmations = [&] {
    auto commands = commandsRun();
    return std::count(commands.begin(), commands.end(), "pair-confirm");
  };
  ASSERT_EQ(confirmations(), 1);
  press(Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return confirmations() == 2; }));
}

}  // namespace
}  // namespace corvane::test
