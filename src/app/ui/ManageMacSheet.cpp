/*
 * Builds two window-modal dialogs over AppModel: a report dialog that takes an optional
 * description and hands it to the model, and a management sheet with service controls, account,
 * diagnostics and update settings in a scrolled column above a fixed Done bar. Each constructor
 * creates its widgets once, wires clicks to model calls and connects AppModel::changed (and the
 * updater's changed) to render. render derives visibility, availability and texts from the model
 * on every call, so nothing it sets needs undoing elsewhere. The coroutines send and
 * exportDiagnostics hold the dialog only through a QPointer, so a dialog closed during the await
 * is left untouched. Destructive actions go through confirmation and run only on its destructive
 * button.
 */
#include "app/ui/ManageMacSheet.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <QDateTime>
#include <QLocale>

#include "app/ui/ControlAvailability.h"
#include "app/ui/RecoveryActions.h"
#include "localization/AccountConnectionError.h"
#include "localization/L10n.h"

namespace corvane::app::ui {
namespace {

// Limit in QString units, shared by the send guard and render; the counter's text spells the same
// 1000 out, so changing this needs that text changed too.
constexpr int longestDescription = 1000;

// A sunken horizontal rule between sections; parenting it hands ownership to Qt, which deletes it
// with the parent.
QFrame* line(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::HLine);
  frame->setFrameShadow(QFrame::Sunken);
  return frame;
}

// Sets the object name so each button can be found by name; parent ownership means the caller
// never deletes it.
QPushButton* button(QWidget* parent, const char* objectName, const QString& text) {
  auto* created = new QPushButton(text, parent);
  created->setObjectName(objectName);
  return created;
}

}  // namespace

// For a bundle with short version "2.1" and build "57" this gives the display name followed by
// "2.1 (57)"; with no build version it ends in "(-)".
QString versionLine(const AppModel& model) {
  // A value the bundle lacks (or holds as something other than text) shows as "-".
  auto shown = [](const std::optional<std::string>& text) { return text ? qs(*text) : QStringLiteral("-"); };
  return displayName(model) + " " + shown(model.bundle().shortVersion) + " (" + shown(model.bundle().buildVersion) +
         ")";
}

// The editor itself accepts any length: the limit is enforced only by render disabling Send and by
// the guard in the click handler.
ReportProblemDialog::ReportProblemDialog(AppModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setObjectName("report-problem");
  setWindowTitle(displayName(model_));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(460);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(12);
  auto* title = titleLabel(this, "report-title");
  title->setText(qs(L10n::text("Report a Problem")));
  layout->addWidget(title);
  auto* intro = new QLabel(
      qs(L10n::text("Describe what happened (optional). Do not include passwords, tokens or authorization codes.")),
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  description_ = new QPlainTextEdit(this);
  description_->setObjectName("report-description");
  description_->setAccessibleName(qs(L10n::text("Problem Description")));
  description_->setAccessibleDescription(intro->text());
  description_->setFixedHeight(100);
  layout->addWidget(description_);
  counter_ = caption(this, "report-counter");
  layout->addWidget(counter_);
  auto* note = caption(this, "report-note");
  note->setText(
      qs(L10n::text("Sending includes your description and recent sanitized diagnostics, linked to this "
                    "device for support. Reports expire on the server after 30 days. You can send a report "
                    "even when automatic diagnostics are off.")));
  layout->addWidget(note);
  // Hidden until a send fails; render never touches it, so once shown it stays, and a later
  // failure only replaces its text.
  error_ = new QLabel(this);
  error_->setObjectName("report-error");
  error_->setWordWrap(true);
  error_->setStyleSheet("color: #c0392b;");
  error_->setVisible(false);
  layout->addWidget(error_);
  auto* row = new QHBoxLayout;
  auto* cancel = button(this, "report-cancel", qs(L10n::text("Cancel")));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(cancel);
  row->addStretch();
  send_ = prominent(button(this, "send-report", qs(L10n::text("Send Report"))));
  // The busy and length checks are repeated at click time rather than trusting that render already
  // disabled the button; the returned task is not kept, since send guards itself with the
  // QPointer.
  connect(send_, &QPushButton::clicked, this, [this] {
    if (model_.busy() || description_->toPlainText().size() > longestDescription) return;
    send(QPointer<ReportProblemDialog>(this), &model_, description_->toPlainText().toStdString());
  });
  row->addWidget(send_);
  layout->addLayout(row);
  // Typing and model changes both re-render, and the closing render call sets the counter and Send
  // state before the dialog is first shown.
  connect(description_, &QPlainTextEdit::textChanged, this, &ReportProblemDialog::render);
  connect(&model_, &AppModel::changed, this, &ReportProblemDialog::render);
  render();
}

// With 1001 units, over is true: the counter reads "1001 / 1000", takes the warning colour, and
// Send is disabled until the text shrinks or the model stops being busy.
void ReportProblemDialog::render() {
  // QString counts UTF-16 code units: an emoji counts as two.
  auto units = description_->toPlainText().size();
  bool over = units > longestDescription;
  setText(counter_, qs(L10n::text("%1$@ / 1000", std::to_string(units))));
  // The "over" property is set alongside the style sheet, so the state can also be read off the
  // widget by name.
  counter_->setProperty("over", over);
  counter_->setStyleSheet(over ? "color: #c0392b;" : "");
  send_->setEnabled(!model_.busy() && !over);
}

// Static so it can outlive the dialog: the model is used only before the await, the dialog only
// after it and only through the QPointer.
QCoro::Task<> ReportProblemDialog::send(QPointer<ReportProblemDialog> dialog, AppModel* model,
                                        std::string description) {
  // An empty result means the report went through; otherwise it carries the text to show.
  std::optional<std::string> error = co_await model->reportProblem(std::move(description));
  // The dialog is deleted on close (the sheet sets WA_DeleteOnClose), so a Cancel during the await
  // leaves this null.
  if (!dialog) co_return;
  if (!error) {
    // accept closes the dialog, and with WA_DeleteOnClose that also deletes it.
    dialog->accept();
    co_return;
  }
  dialog->error_->setText(qs(*error));
  dialog->error_->setVisible(true);
}

// The Done bar sits outside the scroll area, so it stays visible however far the content scrolls.
ManageMacSheet::ManageMacSheet(AppModel& model, const InterfaceServices& services, QWidget* parent)
    : QDialog(parent), model_(model), services_(services) {
  setObjectName("manage-mac");
  setWindowTitle(displayName(model_));
  setWindowModality(Qt::WindowModal);
  resize(460, 580);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Created without a parent; scroll->setWidget near the end takes ownership of it.
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(24);
  auto* title = titleLabel(content, "manage-title");
  title->setText(qs(L10n::text("Manage This Computer")));
  layout->addWidget(title);
  status_ = new ConnectionStatusView(content);
  layout->addWidget(status_);

  // All three service buttons share one row; render shows at most one of them, according to
  // approval and registration.
  auto* controls = new QHBoxLayout;
  openSettings_ = button(content, "manage-open-settings", qs(L10n::text("Open Background Settings")));
  stop_ = button(content, "stop-service", qs(L10n::text("Stop Background Service…")));
  start_ = prominent(button(content, "start-service", qs(L10n::text("Start Background Service"))));
  for (auto* control : {openSettings_, stop_, start_}) controls->addWidget(control);
  controls->addStretch();
  layout->addLayout(controls);
  // Gets the same model and services as the sheet; it does not follow AppModel::changed itself, so
  // render drives its rendering.
  recovery_ = new RecoveryActions(model_, services_, content);
  layout->addWidget(recovery_);
  message_ = new InlineMessage(content, "manage-message");
  layout->addWidget(message_);
  layout->addWidget(line(content));

  auto* account = new QVBoxLayout;
  account->setSpacing(12);
  auto* accountTitle = headline(content, "manage-account-title");
  accountTitle->setText(qs(L10n::text("Corvane Account")));
  account->addWidget(accountTitle);
  email_ = new QLabel(content);
  email_->setObjectName("manage-email");
  email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  account->addWidget(email_);
  signOut_ = button(content, "sign-out", qs(L10n::text("Sign Out and Unlink…")));
  signOut_->setStyleSheet("color: #c0392b;");
  account->addWidget(signOut_, 0, Qt::AlignLeft);
  layout->addLayout(account);
  layout->addWidget(line(content));

  // A checkable tool button used as a disclosure: its checked state opens the diagnostics panel
  // and turns its arrow.
  auto* disclosure = new QToolButton(content);
  disclosure->setObjectName("diagnostics-disclosure");
  disclosure->setText(qs(L10n::text("Diagnostics")));
  disclosure->setCheckable(true);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setArrowType(Qt::RightArrow);
  disclosure->setAutoRaise(true);
  layout->addWidget(disclosure);
  auto* diagnostics = new QWidget(content);
  diagnostics->setObjectName("diagnostics");
  auto* diagnosticsLayout = new QVBoxLayout(diagnostics);
  diagnosticsLayout->setContentsMargins(0, 0, 0, 0);
  diagnosticsLayout->setSpacing(10);
  version_ = new QLabel(diagnostics);
  version_->setObjectName("version-line");
  diagnosticsLayout->addWidget(version_);
  origin_ = secondary(diagnostics, "origin");
  origin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  diagnosticsLayout->addWidget(origin_);
  codexError_ = secondary(diagnostics, "latest-codex-error");
  diagnosticsLayout->addWidget(codexError_);
  automatic_ = new QCheckBox(qs(L10n::text("Automatically send sanitized diagnostics")), diagnostics);
  automatic_->setObjectName("automatic-diagnostics");
  diagnosticsLayout->addWidget(automatic_);
  diagnosticsLayout->addWidget(secondary(
      diagnostics, "diagnostics-note",
      qs(L10n::text("Sends error categories, timing, versions and device, account and task IDs. No email, tokens, "
                    "authorization codes or raw responses. Automatic diagnostics expire on the server after 14 "
                    "days."))));
  // Each click opens a new ReportProblemDialog; its progress then shows through reportStatus_ and
  // reportId_ as the snapshot reports it.
  report_ = button(diagnostics, "report-a-problem", qs(L10n::text("Report a Problem…")));
  diagnosticsLayout->addWidget(report_, 0, Qt::AlignLeft);
  reportStatus_ = secondary(diagnostics, "report-status");
  reportStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  diagnosticsLayout->addWidget(reportStatus_);
  reportId_ = caption(diagnostics, "report-id");
  // The lambda runs at once and keeps the caption's point size while switching to the system
  // fixed-width family, so the support number's characters line up and are easy to copy exactly.
  reportId_->setFont([&] {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(reportId_->font().pointSizeF());
    return fixed;
  }());
  reportId_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  diagnosticsLayout->addWidget(reportId_);
  export_ = button(diagnostics, "export-diagnostics", qs(L10n::text("Export Sanitized Diagnostics…")));
  diagnosticsLayout->addWidget(export_, 0, Qt::AlignLeft);
  feedback_ = new QLabel(diagnostics);
  feedback_->setObjectName("export-feedback");
  feedback_->setWordWrap(true);
  diagnosticsLayout->addWidget(feedback_);
  // Collapsed at first; the toggled lambda below is the only place that shows it again.
  diagnostics->setVisible(false);
  layout->addWidget(diagnostics);
  connect(disclosure, &QToolButton::toggled, this, [disclosure, diagnostics](bool open) {
    disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    diagnostics->setVisible(open);
  });

  // Software updates, for the builds that have them.
  updates_ = new QWidget(content);
  updates_->setObjectName("update-settings");
  auto* updatesLayout = new QVBoxLayout(updates_);
  updatesLayout->setContentsMargins(0, 0, 0, 0);
  updatesLayout->setSpacing(10);
  updatesLayout->addWidget(line(updates_));
  auto* updatesTitle = headline(updates_, "updates-title");
  updatesTitle->setText(qs(L10n::text("Software Updates")));
  updatesLayout->addWidget(updatesTitle);
  autoCheck_ = new QCheckBox(qs(L10n::text("Automatically check for updates")), updates_);
  autoCheck_->setObjectName("automatically-check");
  updatesLayout->addWidget(autoCheck_);
  autoInstall_ = new QCheckBox(qs(L10n::text("Automatically download and install updates")), updates_);
  autoInstall_->setObjectName("automatically-install");
  updatesLayout->addWidget(autoInstall_);
  updateError_ = secondary(updates_, "update-error");
  updatesLayout->addWidget(updateError_);
  checkUpdates_ = button(updates_, "check-for-updates", qs(L10n::text("Check for Updates…")));
  updatesLayout->addWidget(checkUpdates_, 0, Qt::AlignLeft);
  layout->addWidget(updates_);
  // Without an updater none of these connections exist and render keeps the section hidden;
  // clicked rather than toggled is used so render's setChecked calls never write back to the
  // updater.
  if (MacUpdater* updater = model_.updates()) {
    connect(autoCheck_, &QCheckBox::clicked, this, [updater](bool on) { updater->setAutomaticallyChecks(on); });
    connect(autoInstall_, &QCheckBox::clicked, this, [updater](bool on) { updater->setAutomaticallyInstalls(on); });
    connect(checkUpdates_, &QPushButton::clicked, this, [updater] { updater->checkForUpdates(); });
    connect(updater, &MacUpdater::changed, this, &ManageMacSheet::render);
  }

  // The stretch keeps the sections packed at the top when the content is shorter than the window.
  layout->addStretch();
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
  outer->addWidget(line(this));
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 16, 16, 16);
  bar->addStretch();
  // setDefault makes Return in the sheet press Done and accept it.
  auto* done = prominent(button(this, "manage-done", qs(L10n::text("Done"))));
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  bar->addWidget(done);
  outer->addLayout(bar);

  // Does nothing in preview or when no opener was supplied, because calling an empty std::function
  // would throw.
  connect(openSettings_, &QPushButton::clicked, this, [this] {
    if (!model_.isPreview() && services_.openBackgroundSettings) services_.openBackgroundSettings();
  });
  connect(start_, &QPushButton::clicked, this, [this] { model_.start(); });
  // The availability check comes first, so a button kept enabled only for focus opens no
  // confirmation; stop runs only from the confirmation's destructive button.
  connect(stop_, &QPushButton::clicked, this, [this] {
    if (!isAvailable(stop_)) return;
    confirmation("confirm-stop", qs(L10n::text("Stop Background Service?")),
                 qs(L10n::text("Stopping pauses this computer's tasks and quota sampling. Pairing and account "
                               "credentials are kept. You can start the service again here.")),
                 qs(L10n::text("Keep Running")), qs(L10n::text("Stop Background Service")), [this] { model_.stop(); });
  });
  connect(signOut_, &QPushButton::clicked, this, [this] {
    if (!isAvailable(signOut_)) return;
    confirmation("confirm-sign-out", qs(L10n::text("Sign Out of This Computer?")),
                 qs(L10n::text("This stops execution, unlinks this computer and removes its Corvane-managed ChatGPT "
                               "connections. Your Corvane account, subscription and regular Codex sign-in are not "
                               "deleted.")),
                 qs(L10n::text("Cancel")), qs(L10n::text("Sign Out")), [this] { model_.signOut(); });
  });
  connect(automatic_, &QCheckBox::clicked, this, [this](bool on) {
    // A switch kept enabled for its focus flips back when it could not act.
    if (isAvailable(automatic_))
      model_.setAutomaticDiagnostics(on);
    else
      render();
  });
  // WA_DeleteOnClose frees each dialog when it closes, and open shows it window-modal without
  // blocking this handler.
  connect(report_, &QPushButton::clicked, this, [this] {
    if (!isAvailable(report_)) return;
    auto* dialog = new ReportProblemDialog(model_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->addActions(actions());  // the window's shortcuts (Quit) work here too
    dialog->open();
  });
  // Runs as a coroutine; its result lands in exportFeedback_ and is shown by render.
  connect(export_, &QPushButton::clicked, this, [this] { exportDiagnostics(QPointer<ManageMacSheet>(this), &model_); });
  connect(&model_, &AppModel::changed, this, &ManageMacSheet::render);
  render();
}

// The box deletes itself on close, so the returned pointer is valid only while it is open;
// confirmed is never called on Cancel or Escape.
QMessageBox* ManageMacSheet::confirmation(const char* objectName, const QString& title, const QString& text,
                                          const QString& cancel, const QString& confirm,
                                          std::function<void()> confirmed) {
  auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, this);
  box->setObjectName(objectName);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addActions(actions());
  QPushButton* keep = box->addButton(cancel, QMessageBox::RejectRole);
  keep->setObjectName("confirm-cancel");
  QPushButton* destructive = box->addButton(confirm, QMessageBox::DestructiveRole);
  destructive->setObjectName("confirm-destructive");
  // As in the desktop's own alerts, the safe answer is the default: it has
  // the focus, Return and Escape choose it. The destructive button never
  // takes Return, not even with the focus (only Space or a click press it).
  destructive->setAutoDefault(false);
  destructive->setStyleSheet("color: #c0392b;");
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  // With the sheet as context object the callback is dropped if the sheet is destroyed before the
  // click.
  connect(destructive, &QPushButton::clicked, this, std::move(confirmed));
  box->open();
  // Focus is set after open, once the box is shown, so it lands on the safe button.
  keep->setFocus(Qt::OtherFocusReason);
  return box;
}

// Re-derives every section from the model; the checkbox writes here fire no clicked signals, so
// rendering never calls the model back.
void ManageMacSheet::render() {
  const auto& snapshot = model_.snapshot();
  status_->show(model_.state(), model_.statusDetail(), heartbeatOf(model_), model_.busy() || model_.checking());
  // The service buttons need the account signed in, a current status and a snapshot in which the
  // CLI is available; in every other case the recovery actions take their place.
  bool controls = model_.signedIn() && model_.statusIsCurrent() && snapshot && snapshot->codexAvailable;
  bool approval = model_.serviceStatus() == LoginItemStatus::requiresApproval;
  bool idle = !model_.busy() && !model_.checking();
  // Signed in with approval required shows only Open Background Settings; with no approval
  // pending, Stop shows when the service is registered and Start when it is not.
  showWhen(openSettings_, controls && approval);
  showWhen(stop_, controls && !approval && model_.registered());
  showWhen(start_, controls && !approval && !model_.registered());
  // Stop and Start stay visible but unavailable while the model is busy or checking, so the row
  // does not jump during an operation.
  setAvailable(stop_, idle);
  setAvailable(start_, idle);
  showWhen(recovery_, !controls);
  // Only rendered while shown, so a hidden recovery row is not rebuilt on every model change.
  if (!controls) recovery_->render();
  // A model error takes precedence over a status error.
  message_->show(model_.error() ? model_.error() : model_.statusError());

  setText(email_, snapshot && snapshot->email ? qs(*snapshot->email) : qs(L10n::text("Not Signed In")));
  showWhen(signOut_, model_.signedIn());
  // Sign-out also requires a current status.
  setAvailable(signOut_, idle && model_.statusIsCurrent());

  setText(version_, versionLine(model_));
  setText(origin_, qs(model_.origin()));
  if (snapshot && snapshot->latestCodexError) {
    const auto& latest = *snapshot->latestCodexError;
    // recordedAt holds seconds since the epoch; it is converted to local time and written as the
    // locale's short date, a space and its short time.
    QDateTime recorded = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(latest.recordedAt)).toLocalTime();
    QLocale locale;
    QString when = locale.toString(recorded.date(), QLocale::ShortFormat) + " " +
                   locale.toString(recorded.time(), QLocale::ShortFormat);
    setText(codexError_, qs(L10n::text("Most recent Codex error (%1$@)", when.toStdString())) + "\n" +
                             qs(AccountConnectionError::message(latest.code)));
  } else {
    setText(codexError_, qs(L10n::text("No recent Codex errors recorded.")));
  }
  // The box reads checked when there is no snapshot or no diagnostics entry; only an entry whose
  // enabled is false unchecks it.
  bool enabled = !snapshot || !snapshot->supportDiagnostics || snapshot->supportDiagnostics->enabled;
  automatic_->setChecked(enabled);
  // Automatic diagnostics and reporting need a signed-in account, while export only needs the
  // model not to be busy.
  setAvailable(automatic_, !model_.busy() && model_.signedIn());
  setAvailable(report_, !model_.busy() && model_.signedIn());
  setAvailable(export_, !model_.busy());
  QString status;
  QString supportNumber;
  // "pending" and "failed" give a status line alone; "submitted" gives one only with a report id,
  // which then shows below it; any other value, or "submitted" without an id, hides both labels.
  if (snapshot && snapshot->supportDiagnostics && snapshot->supportDiagnostics->reportStatus) {
    const auto& diagnostics = *snapshot->supportDiagnostics;
    if (*diagnostics.reportStatus == "pending")
      status =
          qs(L10n::text("Report saved on this computer. It will retry while Corvane runs and the connection is "
                        "available, for up to 7 days."));
    else if (*diagnostics.reportStatus == "submitted" && diagnostics.reportId) {
      status = qs(L10n::text("Report submitted. Share this support number with us:"));
      supportNumber = qs(*diagnostics.reportId);
    } else if (*diagnostics.reportStatus == "failed")
      status = qs(L10n::text("The report could not be submitted. Try reporting again or export diagnostics."));
  }
  setText(reportStatus_, status);
  showWhen(reportStatus_, !status.isEmpty());
  setText(reportId_, supportNumber);
  showWhen(reportId_, !supportNumber.isEmpty());
  // exportFeedback_ is written only by exportDiagnostics, so the last export's message stays until
  // the next export replaces it; an empty result hides the label.
  setText(feedback_, exportFeedback_ ? qs(*exportFeedback_) : QString());
  showWhen(feedback_, exportFeedback_.has_value());

  MacUpdater* updater = model_.updates();
  // The section needs both an updater and one that reports itself available; its controls are
  // refreshed only then.
  showWhen(updates_, updater && updater->available());
  if (updater && updater->available()) {
    autoCheck_->setChecked(updater->automaticallyChecks());
    autoInstall_->setChecked(updater->automaticallyInstalls());
    setText(updateError_, updater->error() ? qs(*updater->error()) : QString());
    showWhen(updateError_, updater->error().has_value());
    // The check button follows canCheck, so it cannot start a check the updater is not ready for.
    checkUpdates_->setEnabled(updater->canCheck());
  }
}

// Like send, it touches the sheet only through the QPointer after the await, so closing the sheet
// mid-export is harmless.
QCoro::Task<> ManageMacSheet::exportDiagnostics(QPointer<ManageMacSheet> sheet, AppModel* model) {
  std::optional<std::string> result = co_await model->exportDiagnostics();
  if (!sheet) co_return;
  sheet->exportFeedback_ = result;
  sheet->render();
}

}  // namespace corvane::app::ui
