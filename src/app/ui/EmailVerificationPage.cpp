/*
 * Builds the page on which the user types an e-mailed six-digit code, and the six-box input it
 * uses. EmailCodeInput keeps one nearly invisible QLineEdit as the real editor. Each change to its
 * text is filtered to digits, copied into the six labels and emitted as codeEdited, which the page
 * writes into the model. The page keeps no state of its own: render(now) redraws everything from
 * the model and the given time, so the expiry notice and resend countdown move on only when render
 * is called again. Verifying and resending run as coroutines that check through a QPointer that
 * the page still exists before touching it.
 */
#include "app/ui/EmailVerificationPage.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/BrandAssets.h"
#include "app/ui/ControlAvailability.h"
#include "localization/L10n.h"

namespace corvane::app::ui {
namespace {

// Rounds up to whole seconds. With 1.2 s left, (1200000 + 999999) / 1000000 gives 2, so the
// countdown shows 1 only during its final second and reaches 0 just as then passes. A time at or
// before now gives 0.
long long secondsUntil(WallTime then, WallTime now) {
  if (then <= now) return 0;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(then - now).count();
  return (micros + 999999) / 1000000;
}

}  // namespace

EmailCodeInput::EmailCodeInput(QWidget* parent) : QWidget(parent) {
  setObjectName("email-code-boxes");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(24);
  font.setWeight(QFont::Medium);
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    QLabel*& box = boxes_[i];
    box = new QLabel(this);
    // Read out by position, not as the digit or blank it shows.
    box->setAccessibleName(qs(L10n::text("Digit %1$@ of 6", std::to_string(i + 1))));
    box->setAlignment(Qt::AlignCenter);
    box->setMinimumHeight(52);
    box->setFont(font);
    // Clicks pass through the boxes to this widget, whose mousePressEvent hands the focus to the
    // hidden entry.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(box, 1);
  }
  // The entry is a single clear pixel: it takes the typing, paste and input
  // methods while the boxes show the code; a click on the row focuses it.
  entry_ = new QLineEdit(this);
  entry_->setObjectName("email-verification-code");
  entry_->setAccessibleName(qs(L10n::text("6-digit code")));
  entry_->setFrame(false);
  entry_->setStyleSheet(
      "QLineEdit { background: transparent; color: transparent; selection-background-color: "
      "transparent; selection-color: transparent; }");
  entry_->setContextMenuPolicy(Qt::NoContextMenu);
  // Lets the boxes repaint when the entry gains or loses focus, so the outline follows the focus.
  entry_->installEventFilter(this);
  // Pasting "12a3" makes the entry's text "123" and returns. That setText fires textChanged again
  // with text that passes the filter, and only that second call paints and emits, so codeEdited
  // always carries clean digits.
  connect(entry_, &QLineEdit::textChanged, this, [this](const QString& text) {
    std::string code = filtered(text);
    if (qs(code) != text) {
      entry_->setText(qs(code));
      return;
    }
    paintBoxes();
    emit codeEdited(code);
  });
  // Draws six blank boxes before any text arrives.
  paintBoxes();
}

// Keeps only ASCII '0' to '9' and stops at six. For example, "a1b2c3d4e5f6g7" becomes "123456",
// other scripts' digits are dropped, and empty text gives an empty string.
std::string EmailCodeInput::filtered(const QString& text) {
  std::string digits;
  for (QChar character : text) {
    if (character >= '0' && character <= '9') digits += static_cast<char>(character.unicode());
    if (digits.size() == 6) break;
  }
  return digits;
}

void EmailCodeInput::setCode(const std::string& code) {
  // Compared first so that render, which calls this every time, leaves the cursor alone and fires
  // no textChanged when the code is already shown.
  if (entry_->text() != qs(code)) entry_->setText(qs(code));
}

void EmailCodeInput::setAvailable(bool available) {
  // Qualified so that it reaches the namespace's free function and not this member of the same
  // name, which would otherwise hide it.
  ui::setAvailable(entry_, available);
  for (QLabel* box : boxes_) box->setEnabled(available);
}

int EmailCodeInput::outlinedBox() const {
  if (!entry_->hasFocus()) return -1;
  // The next box to fill: "123" outlines box 3, and a full "123456" keeps box 5 outlined.
  return std::min<int>(static_cast<int>(entry_->text().size()), 5);
}

bool EmailCodeInput::eventFilter(QObject* watched, QEvent* event) {
  // Only watches the event; the base result is returned, so the entry still handles its focus
  // events.
  if (watched == entry_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) paintBoxes();
  return QWidget::eventFilter(watched, event);
}

void EmailCodeInput::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The entry is outside the row layout, so each resize pins it to one pixel at the top-left, and
  // lower() keeps it beneath the boxes.
  entry_->setGeometry(0, 0, 1, 1);
  entry_->lower();
}

void EmailCodeInput::mousePressEvent(QMouseEvent* event) {
  entry_->setFocus(Qt::MouseFocusReason);
  event->accept();
}

void EmailCodeInput::paintBoxes() {
  QString text = entry_->text();
  int outlined = outlinedBox();
  QColor accent = palette().color(QPalette::Highlight);
  QColor quiet = palette().color(QPalette::PlaceholderText);
  quiet.setAlphaF(0.4);
  for (int i = 0; i < 6; ++i) {
    boxes_[i]->setText(i < text.size() ? QString(text[i]) : QStringLiteral(" "));
    QColor line = i == outlined ? accent : quiet;
    // The outlined box gets a 2-pixel border in the highlight colour; the others get 1 pixel in
    // placeholder colour at 40% alpha. HexArgb keeps that alpha in the style sheet.
    boxes_[i]->setStyleSheet(QStringLiteral("QLabel { background: palette(base); color: palette(text); border-radius: "
                                            "6px; border: %1px solid %2; }")
                                 .arg(i == outlined ? 2 : 1)
                                 .arg(line.name(QColor::HexArgb)));
    boxes_[i]->setProperty("outlined", i == outlined);
  }
}

// services_ is stored as a reference, so the InterfaceServices passed in must outlive the page.
EmailVerificationPage::EmailVerificationPage(AppModel& model, const InterfaceServices& services, QWidget* parent)
    : QWidget(parent), model_(model), services_(services) {
  setObjectName("email-verification");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 8, 12, 0);
  back_ = new QPushButton(QStringLiteral("‹ ") + qs(L10n::text("Back")), this);
  back_->setObjectName("email-back");
  back_->setFlat(true);
  connect(back_, &QPushButton::clicked, this, &EmailVerificationPage::back);
  bar->addWidget(back_);
  bar->addStretch();
  auto* pageTitle = headline(this, "email-page-title");
  pageTitle->setText(qs(L10n::text("Verification Code")));
  bar->addWidget(pageTitle);
  bar->addStretch();
  outer->addLayout(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);
  auto* headingRow = new QHBoxLayout;
  headingIcon_ = new QLabel(content);
  headingRow->addWidget(headingIcon_);
  heading_ = titleLabel(content, "email-heading");
  headingRow->addWidget(heading_, 1);
  layout->addLayout(headingRow);
  email_ = headline(content, "email-shown");
  email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(email_);
  verified_ =
      secondary(content, "email-verified",
                qs(L10n::text("Your email is verified. Continue linking this computer without requesting another "
                              "code.")));
  layout->addWidget(verified_);
  enterCode_ = secondary(content, "enter-email-code", qs(L10n::text("Enter the 6-digit code sent to your email.")));
  layout->addWidget(enterCode_);
  code_ = new EmailCodeInput(content);
  // setCode from render fires this again with the model's own code; the comparison keeps that from
  // writing the same value back into the model.
  connect(code_, &EmailCodeInput::codeEdited, this, [this](const std::string& code) {
    if (code != model_.emailCode()) model_.setEmailCode(code);
  });
  layout->addWidget(code_);
  message_ = new InlineMessage(content, "email-page-message");
  layout->addWidget(message_);
  expired_ = new InlineMessage(content, "email-code-expired");
  layout->addWidget(expired_);
  main_ = prominent(new QPushButton(content));
  main_->setObjectName("email-submit");
  // Return anywhere on the page (the code entry included) presses it.
  main_->setDefault(true);
  connect(main_, &QPushButton::clicked, this, &EmailVerificationPage::submit);
  layout->addWidget(main_);
  resendRow_ = new QWidget(content);
  resendRow_->setFixedHeight(28);
  auto* resendLayout = new QHBoxLayout(resendRow_);
  resendLayout->setContentsMargins(0, 0, 0, 0);
  resend_ = new QPushButton(qs(L10n::text("Resend Code")), resendRow_);
  resend_->setObjectName("resend-code");
  // The QPointer lets the coroutine tell afterwards whether the page was deleted while
  // sendEmailCode was awaited.
  connect(resend_, &QPushButton::clicked, this, [this] { resend(QPointer<EmailVerificationPage>(this), &model_); });
  resendLayout->addWidget(resend_);
  countdown_ = secondary(resendRow_, "email-resend-countdown");
  resendLayout->addWidget(countdown_);
  resendLayout->addStretch();
  layout->addWidget(resendRow_);
  layout->addStretch();
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
}

void EmailVerificationPage::focusCode() {
  // Once the e-mail is verified the code input is hidden, so focus goes to the main button.
  // isVisibleTo also allows this before the window itself is shown.
  if (model_.emailSession())
    main_->setFocus(Qt::OtherFocusReason);
  else if (code_->isVisibleTo(this))
    code_->entry()->setFocus(Qt::OtherFocusReason);
}

void EmailVerificationPage::keyPressEvent(QKeyEvent* event) {
  bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The keypad modifier is ignored so that the numeric keypad's Enter counts. Shift+Return or
  // Ctrl+Return go on to the base handler.
  Qt::KeyboardModifiers others = event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier);
  if (!enter || others != Qt::KeyboardModifiers()) {
    QWidget::keyPressEvent(event);
    return;
  }
  // The page's default action, as in a dialog: reached when the focused
  // widget (the code entry, a flat button) leaves Return unhandled.
  if (main_->isVisibleTo(this) && isAvailable(main_)) submit();
  // Accepted even when nothing is submitted, so Return never travels on to the parent widgets.
  event->accept();
}

void EmailVerificationPage::render(WallTime now) {
  bool session = model_.emailSession().has_value();
  bool busy = model_.busy();
  showWhen(back_, !busy);
  headingIcon_->setPixmap(symbolIcon(session ? "checkmark.circle" : "envelope").pixmap(22, 22));
  setText(heading_, qs(session ? L10n::text("Email Verified") : L10n::text("Check Your Inbox")));
  setText(email_, qs(model_.email()));
  showWhen(verified_, session);
  showWhen(enterCode_, !session);
  showWhen(code_, !session);
  code_->setCode(model_.emailCode());
  code_->setAvailable(!busy);
  message_->show(model_.error() ? model_.error() : model_.statusError());

  const auto& challenge = model_.emailChallenge();
  // A challenge whose expiresAt cannot be parsed falls back to distantPast and so counts as
  // expired. Without any challenge, nothing is shown as expired.
  bool expired = challenge && parseTimestamp(challenge->expiresAt).value_or(distantPast) <= now;
  expired_->show(expired && !session
                     ? std::optional(L10n::text("This verification code has expired. Request a new code."))
                     : std::nullopt);
  main_->setText(qs(busy      ? L10n::text("Working…")
                    : session ? L10n::text("Continue Linking This Computer")
                              : L10n::text("Sign In and Link This Computer")));
  setAvailable(main_, !busy && model_.canVerifyEmail());

  showWhen(resendRow_, !session);
  // With 2.3 s left, secondsUntil gives 3: the button is hidden and the countdown reads "Resend
  // code in 3s". Below 1 only the button shows, and it is disabled while the model is busy.
  long long seconds = secondsUntil(model_.emailResendAvailableAt(), now);
  showWhen(resend_, seconds < 1);
  setAvailable(resend_, !busy);
  showWhen(countdown_, seconds >= 1);
  if (seconds >= 1) {
    std::string figures = std::to_string(seconds);
    // The figures are passed separately so that setCountdown can find them inside the translated
    // sentence and set only them fixed-width.
    setCountdown(countdown_, L10n::text("Resend code in %1$@s", figures), figures);
  }
}

void EmailVerificationPage::submit() {
  // Checks the model directly because the button's availability reflects only the last render.
  if (model_.busy() || !model_.canVerifyEmail()) return;
  verify(QPointer<EmailVerificationPage>(this), &model_);
}

QCoro::Task<> EmailVerificationPage::verify(QPointer<EmailVerificationPage> page, AppModel* model) {
  co_await model->verifyEmail();
  // After the await, the page may be gone or hidden, or another operation may have made the model
  // busy; in each case the focus is left alone.
  if (!page || !page->isVisible() || model->busy()) co_return;
  // A rejected code is typed again from the first box; once the e-mail is
  // verified the main button retries the rest and takes Return.
  if (!model->emailSession() && model->error()) model->setEmailCode({});
  page->focusCode();
}

QCoro::Task<> EmailVerificationPage::resend(QPointer<EmailVerificationPage> page, AppModel* model) {
  // Unlike verify, focuses even when the page is hidden, as long as it still exists.
  co_await model->sendEmailCode();
  if (page) page->focusCode();
}

}  // namespace corvane::app::ui
