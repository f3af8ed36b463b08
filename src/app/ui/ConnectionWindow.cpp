/*
 * The main window: a restart notice above a stacked widget whose first page scrolls through
 * status, recovery, sign-in (QR pairing or e-mail), account and authorization sections, and whose
 * second page takes the e-mailed code. build creates every widget once; render then reads AppModel
 * and shows, hides, enables and fills them, and it runs on each model change and once a second
 * from a ticker. Window-side state holds what the model does not: the chosen sign-in method,
 * whether the code page is up, the pairing code whose QR is shown, copy feedback, and the previous
 * paired and signing-out flags, used to react only to transitions. The management sheet is created
 * and closed by renderManagement to follow the model's flag, and only while the window is on
 * screen.
 */
#include "app/ui/ConnectionWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/model/ConnectionDates.h"
#include "app/ui/AuthorizationSection.h"
#include "app/ui/BrandAssets.h"
#include "app/ui/ControlAvailability.h"
#include "app/ui/EmailVerificationPage.h"
#include "app/ui/ManageMacSheet.h"
#include "app/ui/RecoveryActions.h"
#include "localization/L10n.h"
#include "localization/LegalLinks.h"

namespace corvane::app::ui {
namespace {

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QVBoxLayout* column(QWidget* widget, int spacing = 12) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// Escapes text for the rich-text labels, so link text and URLs show literally inside the markup
// built around them.
QString escaped(const std::string& text) { return qs(text).toHtmlEscaped(); }

// The code as its first four characters, a space and its last four; a code
// of any other length is shown as it is, so no character is lost or repeated.
QString groupedCode(const std::string& code) {
  // An eight-character "ABCD1234" becomes "ABCD 1234"; a seven-character code comes back
  // unchanged.
  QString text = qs(code);
  if (text.size() != 8) return text;
  return text.left(4) + " " + text.right(4);
}

}  // namespace

ConnectionWindow::ConnectionWindow(AppModel& model, InterfaceServices services, QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)) {
  setObjectName("connection");
  resize(520, 640);
  // quit_ must exist before build, since buildBottomBar copies its text and shortcut into the quit
  // button.
  quit_ = new QAction(qs(L10n::text("Quit Corvane Interface")), this);
  quit_->setObjectName("quit");
  // Ctrl+Q itself: the platform's standard Quit key is empty under some
  // keyboard schemes (and on the offscreen platform), and Ctrl+Q is what
  // every Linux desktop's apps answer to.
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit_, &QAction::triggered, this, [this] {
    if (services_.quit) services_.quit();
  });
  // Added to the window so the shortcut works while the window has focus; renderManagement adds it
  // to the sheet too.
  addAction(quit_);
  build();
  // Connected after build, since render reaches into the widgets build creates.
  connect(&model_, &AppModel::changed, this, &ConnectionWindow::render);
  // One timer redraws every countdown and expiry of the window.
  ticker_.setInterval(1000);
  connect(&ticker_, &QTimer::timeout, this, &ConnectionWindow::render);
  ticker_.start();
  render();
}

void ConnectionWindow::present() {
  show();
  // showNormal restores a minimised window; raise and activateWindow then bring it to the front.
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void ConnectionWindow::setTrayMissing(bool missing) {
  trayMissing_ = missing;
  showWhen(trayNote_, missing);
  showWhen(quitButton_, missing);
}

void ConnectionWindow::setRestartOffered(bool offered) { showWhen(restartNotice_, offered); }

void ConnectionWindow::closeEvent(QCloseEvent* event) {
  // With a tray the app lives on there and the window only goes away.
  // Without one nothing would be left to reach it by, so closing the
  // window quits, as closing a window-only app does.
  hide();
  // Ignoring the event stops Qt from closing the widget itself; hide has already taken it off the
  // screen, and without a tray the quit action follows.
  event->ignore();
  if (trayMissing_) quit_->trigger();
}

void ConnectionWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A sheet asked for while the window was hidden opens over it once it is
  // on the screen.
  QMetaObject::invokeMethod(this, &ConnectionWindow::renderManagement, Qt::QueuedConnection);
}

void ConnectionWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window stays visible; only one that left the screen counts.
  if (!isVisible()) emit hidden();
}

void ConnectionWindow::setShowingEmailCode(bool showing) {
  // Returning on no change keeps a repeated false from clearing the model's e-mail state again.
  if (showingEmailCode_ == showing) return;
  showingEmailCode_ = showing;
  // Leaving the code page forgets the challenge, the typed code and the session.
  if (!showing) model_.clearEmail();
  render();
  // Focus is moved after render has made the code page current.
  if (showing) emailPage_->focusCode();
}

void ConnectionWindow::build() {
  auto* root = column(this, 0);
  // Above both pages, so it stays in sight while an e-mail code is typed.
  restartNotice_ = new QWidget(this);
  restartNotice_->setObjectName("restart-notice");
  auto* noticeColumn = column(restartNotice_, 0);
  auto* noticeRow = new QHBoxLayout;
  noticeRow->setContentsMargins(24, 12, 24, 12);
  noticeColumn->addLayout(noticeRow);
  noticeColumn->addWidget(divider(restartNotice_));
  auto* noticeText = new QLabel(qs(L10n::text("A new version of Corvane was installed.")), restartNotice_);
  noticeText->setObjectName("restart-notice-text");
  noticeText->setWordWrap(true);
  noticeRow->addWidget(noticeText, 1);
  auto* restart = new QPushButton(qs(L10n::text("Restart Corvane Interface")), restartNotice_);
  restart->setObjectName("restart-interface");
  connect(restart, &QPushButton::clicked, this, &ConnectionWindow::restartRequested);
  noticeRow->addWidget(restart);
  // Hidden until setRestartOffered(true).
  restartNotice_->setVisible(false);
  root->addWidget(restartNotice_);
  pages_ = new QStackedWidget(this);
  root->addWidget(pages_);

  auto* main = new QWidget(pages_);
  auto* mainLayout = column(main, 0);
  auto* scroll = new QScrollArea(main);
  // A resizable widget follows the viewport's width, which lets the wrapped labels reflow instead
  // of scrolling.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content wraps to the window's width; it never scrolls sideways.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(buildContent());
  mainLayout->addWidget(scroll, 1);
  mainLayout->addWidget(divider(main));
  mainLayout->addWidget(buildBottomBar());
  pages_->addWidget(main);

  emailPage_ = new EmailVerificationPage(model_, services_, pages_);
  connect(emailPage_, &EmailVerificationPage::back, this, [this] { setShowingEmailCode(false); });
  pages_->addWidget(emailPage_);
}

QWidget* ConnectionWindow::buildContent() {
  auto* content = new QWidget;
  content->setObjectName("connection-content");
  auto* layout = column(content, 14);
  layout->setContentsMargins(24, 24, 24, 24);

  trayNote_ = new QLabel(qs(L10n::text("No system tray is available. Closing this window quits Corvane Interface; "
                                       "quitting does not stop the background service.")),
                         content);
  trayNote_->setObjectName("tray-missing");
  trayNote_->setWordWrap(true);
  trayNote_->setVisible(false);
  layout->addWidget(trayNote_);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* mark = new QLabel(content);
  // The mark is drawn 28 pixels wide in the palette's Highlight colour and given an empty
  // accessible name.
  mark->setPixmap(BrandAssets::mark(28, palette().color(QPalette::Highlight)));
  mark->setAccessibleName(QString());
  header->addWidget(mark);
  auto* name = titleLabel(content, "brand-name");
  name->setText(QStringLiteral("Corvane"));
  header->addWidget(name);
  header->addStretch();
  // Shown only for staging builds, by render.
  preview_ = caption(content, "preview-badge");
  preview_->setText(qs(L10n::text("Preview")));
  header->addWidget(preview_);
  layout->addLayout(header);

  status_ = new ConnectionStatusView(content);
  layout->addWidget(status_);
  recovery_ = new RecoveryActions(model_, services_, content);
  layout->addWidget(recovery_);
  message_ = new InlineMessage(content, "message-line");
  layout->addWidget(message_);
  signIn_ = buildSignInSection(content);
  layout->addWidget(signIn_);
  account_ = buildAccountBlock(content);
  layout->addWidget(account_);
  // The divider and the authorization list sit in one block so both hide together when nobody is
  // signed in.
  authorizationBlock_ = new QWidget(content);
  auto* authorizationLayout = column(authorizationBlock_, 14);
  authorizationLayout->addWidget(divider(authorizationBlock_));
  authorization_ = new AuthorizationSection(model_, services_, authorizationBlock_);
  authorizationLayout->addWidget(authorization_);
  layout->addWidget(authorizationBlock_);
  layout->addStretch();
  return content;
}

QWidget* ConnectionWindow::buildSignInSection(QWidget* parent) {
  auto* section = new QWidget(parent);
  section->setObjectName("sign-in-section");
  auto* layout = column(section, 14);
  layout->addWidget(divider(section));

  // One named choice of two: assistive tools announce a radio group, and
  // the arrow keys move between the options as in any desktop dialog.
  auto* picker = new QGroupBox(qs(L10n::text("Sign-In Method")), section);
  picker->setObjectName("sign-in-method");
  picker->setFlat(true);
  auto* pickerRow = new QHBoxLayout(picker);
  pickerRow->setContentsMargins(10, 6, 10, 6);
  pickerRow->setSpacing(16);
  // The button group makes the two options exclusive.
  auto* group = new QButtonGroup(picker);
  scanOption_ = new QRadioButton(qs(L10n::text("Scan with iPhone")), picker);
  scanOption_->setObjectName("method-iphone");
  emailOption_ = new QRadioButton(qs(L10n::text("Email Code")), picker);
  emailOption_->setObjectName("method-email");
  for (auto* option : {scanOption_, emailOption_}) {
    group->addButton(option);
    pickerRow->addWidget(option);
  }
  pickerRow->addStretch();
  scanOption_->setChecked(true);
  // Each option carries whether it stands for e-mail sign-in, so one handler serves both.
  for (auto [option, email] : {std::pair{scanOption_, false}, std::pair{emailOption_, true}})
    connect(option, &QRadioButton::clicked, this, [this, option, email] {
      // While a request runs the choice stays as it was (render puts it back).
      if (isAvailable(option)) emailLogin_ = email;
      render();
    });
  layout->addWidget(picker);

  pairingForm_ = buildPairingForm(section);
  layout->addWidget(pairingForm_);
  emailForm_ = buildEmailForm(section);
  layout->addWidget(emailForm_);
  layout->addWidget(
      secondary(section, "after-linking",
                qs(L10n::text("After linking this computer, add a ChatGPT account on your iPhone and authorize it "
                              "here."))));

  auto* notice = secondary(section, "sign-in-notice");
  QString html;
  // Each run with a link becomes an anchor and plain runs stay text; both are escaped.
  for (const auto& run : LegalLinks::signInNotice(platform::preferredLanguages()).runs)
    html += run.link ? QStringLiteral("<a href=\"%1\">%2</a>").arg(escaped(*run.link), escaped(run.text))
                     : escaped(run.text);
  notice->setTextFormat(Qt::RichText);
  notice->setText(html);
  connect(notice, &QLabel::linkActivated, this, [this](const QString& link) {
    // In preview mode, or without a desktop service, clicking a link does nothing.
    if (!model_.isPreview() && services_.desktop) services_.desktop->openURL(link.toStdString());
  });
  layout->addWidget(notice);
  return section;
}

namespace {

// Builds the name block for either form: fixed shows the name as selectable text and field lets it
// be edited; renderMacName shows one or the other.
void buildMacName(QWidget* parent, QVBoxLayout* layout, const QString& prefix, QLabel*& fixed, QLineEdit*& field) {
  auto* label = new QLabel(qs(L10n::text("Computer Name")), parent);
  layout->addWidget(label);
  fixed = new QLabel(parent);
  fixed->setObjectName(prefix + "mac-name-fixed");
  fixed->setWordWrap(true);
  fixed->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(fixed);
  field = new QLineEdit(parent);
  // Only one of the two forms shows at a time; both answer to "mac-name".
  field->setObjectName("mac-name");
  field->setAccessibleName(qs(L10n::text("Computer Name")));
  label->setBuddy(field);
  layout->addWidget(field);
}

}  // namespace

QWidget* ConnectionWindow::buildPairingForm(QWidget* parent) {
  auto* form = new QWidget(parent);
  form->setObjectName("pairing-form");
  auto* layout = column(form, 10);
  auto* title = headline(form, "pairing-title");
  title->setText(qs(L10n::text("Sign In with iPhone")));
  layout->addWidget(title);
  buildMacName(form, layout, "pairing-", pairingName_.fixed, pairingName_.field);

  pairingIntro_ =
      secondary(form, "pairing-intro",
                qs(L10n::text("Scan with your signed-in Corvane app and confirm the email and computer name. This "
                              "also links this computer and starts its background service.")));
  layout->addWidget(pairingIntro_);
  // Its text is set by renderPairing, which switches it to a progress label while the model is
  // busy.
  generate_ = primary(new QPushButton(form));
  generate_->setObjectName("generate-pairing");
  layout->addWidget(generate_, 0, Qt::AlignLeft);

  expiredBlock_ = new QWidget(form);
  auto* expiredLayout = column(expiredBlock_, 10);
  expiredLayout->addWidget(secondary(expiredBlock_, "pairing-expired",
                                     qs(L10n::text("The pairing code has expired. Generate a new QR code."))));
  generateNew_ = primary(new QPushButton(qs(L10n::text("Generate New Pairing Code")), expiredBlock_));
  generateNew_->setObjectName("generate-new-pairing");
  expiredLayout->addWidget(generateNew_, 0, Qt::AlignLeft);
  layout->addWidget(expiredBlock_);

  openBlock_ = new QWidget(form);
  openBlock_->setObjectName("open-pairing");
  auto* openLayout = column(openBlock_, 10);
  auto* sideBySide = new QHBoxLayout;
  sideBySide->setSpacing(16);
  qrImage_ = new QLabel(openBlock_);
  qrImage_->setObjectName("pairing-qr-code");
  qrImage_->setAccessibleName(qs(L10n::text("Pairing QR Code")));
  // The symbol brings its own white quiet zone; the label takes its size.
  qrImage_->setAlignment(Qt::AlignCenter);
  sideBySide->addWidget(qrImage_, 0, Qt::AlignTop);
  qrUnavailable_ =
      new QLabel(qs(L10n::text("QR code unavailable. Enter the pairing code on your iPhone.")), openBlock_);
  qrUnavailable_->setObjectName("qr-unavailable");
  qrUnavailable_->setWordWrap(true);
  qrUnavailable_->setAlignment(Qt::AlignCenter);
  // The placeholder takes a fixed 140x140 square in the QR code's place.
  qrUnavailable_->setFixedSize(140, 140);
  sideBySide->addWidget(qrUnavailable_, 0, Qt::AlignTop);

  auto* codeBlock = new QVBoxLayout;
  codeBlock->setSpacing(6);
  auto* scanTitle = headline(openBlock_, "scan-title");
  scanTitle->setText(qs(L10n::text("Scan with Corvane on iPhone")));
  codeBlock->addWidget(scanTitle);
  codeBlock->addWidget(
      secondary(openBlock_, "scan-path", qs(L10n::text("Add Account or Mac Devices → Scan to Connect"))));
  auto* enter = caption(openBlock_, "enter-code");
  enter->setText(qs(L10n::text("Or enter the pairing code")));
  codeBlock->addWidget(enter);
  auto* codeRow = new QHBoxLayout;
  codeRow->setSpacing(8);
  pairingCode_ = new QLabel(openBlock_);
  pairingCode_->setObjectName("pairing-code");
  // A fixed-width font keeps the code's characters evenly spaced.
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(20);
  fixed.setWeight(QFont::DemiBold);
  pairingCode_->setFont(fixed);
  pairingCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeRow->addWidget(pairingCode_);
  copyCode_ = new QPushButton(symbolIcon("doc.on.doc"), QString(), openBlock_);
  copyCode_->setObjectName("copy-pairing-code");
  copyCode_->setToolTip(qs(L10n::text("Copy Pairing Code")));
  copyCode_->setAccessibleName(qs(L10n::text("Copy Pairing Code")));
  codeRow->addWidget(copyCode_);
  codeRow->addStretch();
  codeBlock->addLayout(codeRow);
  pairingExpires_ = caption(openBlock_, "pairing-expires");
  codeBlock->addWidget(pairingExpires_);
  codeBlock->addStretch();
  sideBySide->addLayout(codeBlock, 1);
  openLayout->addLayout(sideBySide);

  auto* waitingRow = new QHBoxLayout;
  auto* phone = new QLabel(openBlock_);
  phone->setPixmap(symbolIcon("iphone").pixmap(16, 16));
  waitingRow->addWidget(phone);
  waitingRow->addWidget(
      secondary(openBlock_, "waiting-for-iphone", qs(L10n::text("Waiting for iPhone to Confirm This Computer"))), 1);
  openLayout->addLayout(waitingRow);
  copyFeedbackLabel_ = caption(openBlock_, "copy-feedback");
  openLayout->addWidget(copyFeedbackLabel_);
  layout->addWidget(openBlock_);

  auto connectName = [this](QLineEdit* field) {
    // Typing in either name field writes to the model; renderMacName copies the model's name back
    // into both.
    connect(field, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setDeviceName(text.toStdString()); });
  };
  connectName(pairingName_.field);
  connect(generate_, &QPushButton::clicked, this, [this] { model_.createPairing(); });
  // Both buttons start a new pairing, whether none exists yet or the last one expired.
  connect(generateNew_, &QPushButton::clicked, this, [this] { model_.createPairing(); });
  connect(copyCode_, &QPushButton::clicked, this, &ConnectionWindow::copyPairingCode);
  return form;
}

QWidget* ConnectionWindow::buildEmailForm(QWidget* parent) {
  auto* form = new QWidget(parent);
  form->setObjectName("email-form");
  auto* layout = column(form, 10);
  auto* title = headline(form, "email-title");
  title->setText(qs(L10n::text("Sign In with Email")));
  layout->addWidget(title);
  buildMacName(form, layout, "email-", emailName_.fixed, emailName_.field);
  connect(emailName_.field, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setDeviceName(text.toStdString()); });

  auto* label = new QLabel(qs(L10n::text("Email Address")), form);
  layout->addWidget(label);
  emailField_ = new QLineEdit(form);
  emailField_->setObjectName("email-address");
  emailField_->setAccessibleName(qs(L10n::text("Email Address")));
  label->setBuddy(emailField_);
  layout->addWidget(emailField_);
  connect(emailField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setEmail(text.toStdString()); });
  // Return in the address field goes through the same guarded sendAction as the button.
  connect(emailField_, &QLineEdit::returnPressed, this, &ConnectionWindow::sendAction);

  emailMessage_ = new InlineMessage(form, "email-message");
  layout->addWidget(emailMessage_);
  send_ = primary(new QPushButton(form));
  send_->setObjectName("send-verification-code");
  layout->addWidget(send_, 0, Qt::AlignLeft);
  connect(send_, &QPushButton::clicked, this, &ConnectionWindow::sendAction);
  resend_ = secondary(form, "resend-countdown");
  layout->addWidget(resend_);
  return form;
}

QWidget* ConnectionWindow::buildAccountBlock(QWidget* parent) {
  auto* block = new QWidget(parent);
  block->setObjectName("account-block");
  auto* layout = column(block, 8);
  layout->addWidget(divider(block));
  auto* title = headline(block, "account-title");
  title->setText(qs(L10n::text("Corvane Account")));
  layout->addWidget(title);
  accountEmail_ = new QLabel(block);
  accountEmail_->setObjectName("account-email");
  accountEmail_->setWordWrap(true);
  accountEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(accountEmail_);
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel(block);
  icon->setPixmap(symbolIcon("laptopcomputer").pixmap(16, 16));
  row->addWidget(icon);
  linkState_ = secondary(block, "link-state");
  row->addWidget(linkState_, 1);
  layout->addLayout(row);
  return block;
}

QWidget* ConnectionWindow::buildBottomBar() {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 12, 12, 12);
  manage_ = new QPushButton(symbolIcon("gearshape"), qs(L10n::text("Manage This Computer…")), bar);
  manage_->setObjectName("manage-this-mac");
  connect(manage_, &QPushButton::clicked, this, [this] {
    // A click while the button is marked unavailable is ignored.
    if (isAvailable(manage_)) model_.setShowingManagement(true);
  });
  row->addWidget(manage_);
  row->addStretch();
  auto* help = new QToolButton(bar);
  help->setObjectName("help");
  help->setIcon(symbolIcon("questionmark.circle"));
  help->setIconSize(QSize(20, 20));
  help->setAutoRaise(true);
  help->setToolTip(qs(L10n::text("Help")));
  help->setAccessibleName(qs(L10n::text("Help")));
  connect(help, &QToolButton::clicked, this, &ConnectionWindow::toggleHelp);
  row->addWidget(help);
  quitButton_ = new QPushButton(quit_->text(), bar);
  quitButton_->setObjectName("quit-interface");
  quitButton_->setAccessibleName(quit_->text());
  // The tooltip shows the Quit shortcut in the platform's own notation.
  quitButton_->setToolTip(quit_->shortcut().toString(QKeySequence::NativeText));
  quitButton_->setVisible(false);
  connect(quitButton_, &QPushButton::clicked, quit_, &QAction::trigger);
  row->addWidget(quitButton_);
  return bar;
}

QPoint ConnectionWindow::helpPlace(QSize size) const {
  // Beside the window, level with the help button, where it covers none of
  // the page; above the button only when the screen has no room on either side.
  constexpr int gap = 8;
  QWidget* button = findChild<QWidget*>("help");
  QPoint anchor = button->mapToGlobal(QPoint(0, button->height()));
  QRect window = frameGeometry();
  QRect screen = button->screen() ? button->screen()->availableGeometry() : QRect();
  int top = anchor.y() - size.height();
  // The popup's bottom lines up with the button's bottom, clamped onto the screen; the max keeps
  // the upper bound from falling below the lower one when the popup is taller than the screen.
  if (screen.isValid()) top = std::clamp(top, screen.top(), std::max(screen.top(), screen.bottom() - size.height()));
  // With a window whose right edge is 800, a screen ending at 1920 and a 320-wide popup, it goes
  // at x 808; with no screen known it always goes to the right.
  if (!screen.isValid() || window.right() + gap + size.width() <= screen.right()) return {window.right() + gap, top};
  if (window.left() - gap - size.width() >= screen.left()) return {window.left() - gap - size.width(), top};
  QPoint corner = button->mapToGlobal(QPoint(button->width(), 0));
  // Last resort: right-aligned with the button and 4 pixels above it.
  return {corner.x() - size.width(), corner.y() - size.height() - 4};
}

void ConnectionWindow::toggleHelp() {
  // A second click on the help button closes the open popup.
  if (helpPopover_ && helpPopover_->isVisible()) {
    helpPopover_->hide();
    return;
  }
  if (!helpPopover_) {
    // A Qt::Popup closes on any click outside it; it is built once and reused.
    auto* frame = new QFrame(this, Qt::Popup);
    // A framed panel of its own, so it never reads as part of the page.
    frame->setObjectName("help-popover");
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    frame->setLineWidth(1);
    frame->setStyleSheet("QFrame#help-popover { border: 1px solid palette(dark); background: palette(window); }");
    helpPopover_ = frame;
    // A fixed width lets the wrapped labels settle their height when adjustSize runs.
    helpPopover_->setFixedWidth(320);
    auto* layout = new QVBoxLayout(helpPopover_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);
    for (const QString& text :
         {qs(L10n::text("The background service can keep running after you close this window.")),
          qs(L10n::text("Your computer must stay powered on, signed in, and online. Tasks cannot run during "
                        "sleep."))}) {
      auto* label = new QLabel(text, helpPopover_);
      label->setWordWrap(true);
      layout->addWidget(label);
    }
    auto* links = new QHBoxLayout;
    links->setSpacing(16);
    auto preferences = platform::preferredLanguages();
    for (const auto& [text, url] : {std::pair{L10n::text("Terms of Service"), LegalLinks::terms(preferences)},
                                    std::pair{L10n::text("Privacy Policy"), LegalLinks::privacy(preferences)}}) {
      auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(escaped(url), escaped(text)), helpPopover_);
      connect(link, &QLabel::linkActivated, this, [this](const QString& address) {
        if (services_.desktop) services_.desktop->openURL(address.toStdString());
      });
      links->addWidget(link);
    }
    links->addStretch();
    layout->addLayout(links);
  }
  // The size must be final before helpPlace, which positions by it.
  helpPopover_->adjustSize();
  helpPopover_->move(helpPlace(helpPopover_->size()));
  helpPopover_->show();
}

std::optional<std::string> ConnectionWindow::message() const {
  // A model error takes precedence over a status error.
  if (model_.error()) return model_.error();
  return model_.statusError();
}

void ConnectionWindow::render() {
  WallTime now = services_.clock();
  setWindowTitle(displayName(model_));
  bool paired = model_.snapshot() && model_.snapshot()->paired;
  // Only the step into the paired state leaves the code page, so later renders do not keep forcing
  // it closed.
  if (paired && !wasPaired_) setShowingEmailCode(false);
  wasPaired_ = paired;
  // The sheet is closed once, as sign-out starts; opening it again during sign-out is left alone.
  if (model_.signingOut() && !wasSigningOut_ && model_.showingManagement()) model_.setShowingManagement(false);
  wasSigningOut_ = model_.signingOut();

  // Page 0 is the main page added first by build.
  pages_->setCurrentWidget(showingEmailCode_ ? static_cast<QWidget*>(emailPage_) : pages_->widget(0));
  if (showingEmailCode_) emailPage_->render(now);

  showWhen(preview_, model_.isStaging());
  ConnectionState state = model_.state();
  status_->show(state, model_.statusDetail(), heartbeatOf(model_), model_.busy() || model_.checking());
  // Recovery actions show in every state except online and sign-in.
  showWhen(recovery_, state != ConnectionState::online && state != ConnectionState::signIn);
  recovery_->render();

  // When the e-mail form is the one in use, its own message line carries the message, so the top
  // line stays empty rather than showing it twice.
  bool emailFormShowsMessage = model_.snapshot() && !paired && emailLogin_ && model_.statusIsCurrent();
  message_->show(emailFormShowsMessage ? std::nullopt : message());
  renderSignIn(now);
  renderAccount();
  showWhen(authorizationBlock_, model_.signedIn());
  if (model_.signedIn()) authorization_->render(now);
  // Managing the computer needs a snapshot from the service.
  setAvailable(manage_, model_.snapshot().has_value());
  renderManagement();
}

ManageMacSheet* ConnectionWindow::managementSheet() const { return sheet_; }

void ConnectionWindow::renderManagement() {
  // The sheet belongs over the window: opened while the window is hidden it
  // would float alone in a corner of the screen.
  if (model_.showingManagement() && !sheet_ && isVisible()) {
    sheet_ = new ManageMacSheet(model_, services_, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // The sheet gets the Quit action so Ctrl+Q still works while it has focus.
    sheet_->addAction(quit_);
    // However the sheet closes (Done, Escape, the title bar), the flag follows.
    connect(sheet_, &QDialog::finished, this, [this] {
      if (model_.showingManagement()) model_.setShowingManagement(false);
    });
    // open() shows the sheet window-modal over this window.
    sheet_->open();
  } else if (!model_.showingManagement() && sheet_) {
    // Closing emits finished, whose handler finds the flag already false and leaves it.
    sheet_->close();
  }
}

void ConnectionWindow::renderMacName() {
  // Once a pairing exists the name shows as fixed text; otherwise it is editable.
  bool fixed = model_.pairing().has_value();
  for (MacName* name : {&pairingName_, &emailName_}) {
    setText(name->fixed, qs(model_.deviceName()));
    showWhen(name->fixed, fixed);
    showWhen(name->field, !fixed);
    // setText only when the text differs, since setting it moves the cursor to the end while the
    // user types.
    if (name->field->text() != qs(model_.deviceName())) name->field->setText(qs(model_.deviceName()));
    setAvailable(name->field, !model_.busy());
  }
}

void ConnectionWindow::renderSignIn(WallTime now) {
  const auto& snapshot = model_.snapshot();
  // Sign-in shows only for an installed service with a current status whose snapshot offers it,
  // for an unpaired computer that is not signing out.
  bool shown = model_.isInstalled() && model_.statusIsCurrent() && snapshot && snapshot->codexAvailable &&
               !snapshot->paired && !model_.signingOut();
  showWhen(signIn_, shown);
  if (!shown) return;
  // Puts the radio buttons back to emailLogin_, undoing a click refused while busy.
  scanOption_->setChecked(!emailLogin_);
  emailOption_->setChecked(emailLogin_);
  setAvailable(scanOption_, !model_.busy());
  setAvailable(emailOption_, !model_.busy());
  showWhen(pairingForm_, !emailLogin_);
  showWhen(emailForm_, emailLogin_);
  renderMacName();
  if (emailLogin_)
    renderEmailForm(now);
  else
    renderPairing(now);
}

void ConnectionWindow::renderPairing(WallTime now) {
  const auto& pairing = model_.pairing();
  std::optional<std::string> code = pairing ? std::optional(pairing->code) : std::nullopt;
  // The QR image is rebuilt only when the code changes, and a new or vanished code clears the old
  // copy feedback; the per-second ticker does not redraw it.
  if (code != shownPairingCode_) {
    shownPairingCode_ = code;
    copyFeedback_.reset();
    if (code) {
      std::optional<QImage> image = services_.qrImage ? services_.qrImage(*code) : std::nullopt;
      if (image) {
        // Shown pixel for pixel: any other size would make its modules uneven.
        qrImage_->setPixmap(QPixmap::fromImage(*image));
        qrImage_->setFixedSize(image->size());
      } else {
        qrImage_->clear();
      }
      // Remembered on the label so later renders with the same code know whether an image was
      // made.
      qrImage_->setProperty("hasImage", image.has_value());
    }
  }
  showWhen(pairingIntro_, !pairing);
  showWhen(generate_, !pairing);
  generate_->setText(qs(model_.busy() ? L10n::text("Generating…") : L10n::text("Generate Pairing QR Code")));
  setAvailable(generate_, !model_.busy());
  // An expiry that does not parse counts as the distant past, so the pairing is treated as
  // expired.
  bool expired = pairing && parseTimestamp(pairing->expiresAt).value_or(distantPast) <= now;
  showWhen(expiredBlock_, pairing && expired);
  setAvailable(generateNew_, !model_.busy());
  showWhen(openBlock_, pairing && !expired);
  if (!pairing || expired) return;
  bool hasImage = qrImage_->property("hasImage").toBool();
  showWhen(qrImage_, hasImage);
  showWhen(qrUnavailable_, !hasImage);
  setText(pairingCode_, groupedCode(pairing->code));
  std::string remaining = ConnectionDates::remaining(parseTimestamp(pairing->expiresAt), now);
  setCountdown(pairingExpires_, L10n::text("Expires in %1$@", remaining), remaining);
  setText(copyFeedbackLabel_, copyFeedback_ ? qs(*copyFeedback_) : QString());
  showWhen(copyFeedbackLabel_, copyFeedback_.has_value());
}

void ConnectionWindow::copyPairingCode() {
  const auto& pairing = model_.pairing();
  // A missing or expired pairing copies nothing and leaves the feedback as it was.
  if (!pairing || parseTimestamp(pairing->expiresAt).value_or(distantPast) <= services_.clock()) return;
  // Preview mode never touches the pasteboard and reports that the code could not be copied.
  bool copied = !model_.isPreview() && services_.desktop && services_.desktop->copyToPasteboard(pairing->code);
  copyFeedback_ = copied ? L10n::text("Code Copied") : L10n::text("Could Not Copy Code");
  render();
}

namespace {

// Whole seconds until then, rounded up; 0 once it has passed.
long long secondsUntil(WallTime then, WallTime now) {
  if (then <= now) return 0;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(then - now).count();
  // Rounding up in microseconds: 1.2 seconds left shows 2, exactly 3 seconds shows 3.
  return (micros + 999999) / 1000000;
}

}  // namespace

void ConnectionWindow::renderEmailForm(WallTime now) {
  if (emailField_->text() != qs(model_.email())) emailField_->setText(qs(model_.email()));
  setAvailable(emailField_, !model_.busy());
  emailMessage_->show(message());
  bool waiting = now < model_.emailResendAvailableAt();
  send_->setText(qs(model_.busy() ? L10n::text("Sending…") : L10n::text("Send Verification Code")));
  // Sending needs no running request, no pending resend wait and an address containing "@".
  setAvailable(send_, !waiting && !model_.busy() && model_.email().find('@') != std::string::npos);
  showWhen(resend_, waiting);
  if (waiting) {
    std::string seconds = std::to_string(secondsUntil(model_.emailResendAvailableAt(), now));
    setCountdown(resend_, L10n::text("Resend code in %1$@s", seconds), seconds);
  }
}

void ConnectionWindow::sendAction() {
  // Repeats the button's checks, because Return in the address field reaches here whether or not
  // the button is enabled.
  if (model_.busy() || model_.email().find('@') == std::string::npos ||
      services_.clock() < model_.emailResendAvailableAt())
    return;
  // The window goes in as a QPointer because the coroutine may resume after the window is gone.
  sendEmail(QPointer<ConnectionWindow>(this), &model_);
}

QCoro::Task<> ConnectionWindow::sendEmail(QPointer<ConnectionWindow> window, AppModel* model) {
  model->clearEmail();
  co_await model->sendEmailCode();
  // The code page opens only if the window still exists and the model now holds a challenge.
  if (window && model->emailChallenge()) window->setShowingEmailCode(true);
}

void ConnectionWindow::renderAccount() {
  const auto& snapshot = model_.snapshot();
  bool shown = snapshot && snapshot->paired;
  showWhen(account_, shown);
  if (!shown) return;
  setText(accountEmail_, snapshot->email ? qs(*snapshot->email) : qs(L10n::text("Account details unavailable")));
  // The linked label switches while signing out or once the model reports the computer as revoked.
  setText(linkState_, qs(model_.signingOut() || model_.revoked() ? L10n::text("This computer is being unlinked")
                                                                 : L10n::text("This computer is linked")));
}

}  // namespace corvane::app::ui
