/*
 * Shared building blocks for the pages: factories for labels and buttons in common styles, helpers
 * that touch a widget only when what it shows really changes, and two composite widgets. setText
 * is the one path for label text. For wrapping plain labels it inserts zero-width spaces so that
 * long unbroken runs can wrap, keeps the original in a "givenText" property that textOf reads
 * back, and gives the original to assistive tools as the accessible name. setCountdown and
 * InlineMessage both go through setText, so they share its skip-if-unchanged rule.
 */
#include "app/ui/InterfaceWidgets.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLocale>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "app/ui/BrandAssets.h"
#include "localization/L10n.h"

namespace corvane::app::ui {

QString displayName(const AppModel& model) {
  return model.isStaging() ? QStringLiteral("Corvane Staging") : QStringLiteral("Corvane");
}

QLabel* headline(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QLabel* titleLabel(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 1.45);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

QLabel* secondary(QWidget* parent, const QString& objectName, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  // The placeholder colour role dims the text as secondary.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QLabel* caption(QWidget* parent, const QString& objectName) {
  auto* label = secondary(parent, objectName);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  return label;
}

QPushButton* prominent(QPushButton* button) {
  button->setMinimumHeight(32);
  QFont font = button->font();
  font.setBold(true);
  button->setFont(font);
  return button;
}

QPushButton* primary(QPushButton* button) {
  // The prominent style plus the default button, which Return presses.
  prominent(button)->setDefault(true);
  return button;
}

void showWhen(QWidget* widget, bool shown) {
  // Compared relative to the parent, so a widget counts as shown even while its window is hidden.
  // setVisible is called only on a real change.
  if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

// Splits at line-break opportunities. A run longer than 24 UTF-16 units gets U+200B after each
// unit, so a 30-letter address gains 29 of them, while "hello world" is unchanged.
QString breakableAnywhere(const QString& text) {
  // Longer than this without a break, a run would widen a 520-pixel window.
  constexpr qsizetype longestRun = 24;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
  QString shown;
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = breaks.toNextBoundary();
    // toNextBoundary gives -1 once no boundary is left; the rest of the text then forms the last
    // run.
    if (end < 0) end = text.size();
    QStringView run = QStringView(text).mid(start, end - start);
    if (run.size() <= longestRun) {
      shown += run;
    } else {
      for (qsizetype i = 0; i < run.size(); ++i) {
        shown += run[i];
        // Never between the halves of a surrogate pair.
        if (i + 1 < run.size() && !run[i].isHighSurrogate()) shown += QChar(0x200B);
      }
    }
    start = end;
  }
  return shown;
}

void setText(QLabel* label, const QString& text) {
  // Markup is never broken up: its tags are long runs without a break, and
  // the texts given as markup (the countdowns) are short ones of our own.
  bool plain = label->textFormat() != Qt::RichText;
  QString shown = label->wordWrap() && plain ? breakableAnywhere(text) : text;
  // Compared after the spaces are inserted, so the same given text never resets the label.
  if (label->text() == shown) return;
  label->setText(shown);
  label->setProperty("givenText", text);
  // Assistive tools read the text as given, never the added spaces; an
  // accessible name set by anyone else is left alone.
  bool named = label->property("namedAsGiven").toBool();
  if (shown != text || named) {
    // When spaces were added, the accessible name is the original text. When a later text needs
    // none, a name this function set earlier is cleared.
    label->setAccessibleName(shown != text ? text : QString());
    label->setProperty("namedAsGiven", shown != text);
  }
}

QString textOf(const QLabel* label) {
  QVariant given = label->property("givenText");
  return given.isValid() ? given.toString() : label->text();
}

void setCountdown(QLabel* label, const std::string& text, const std::string& figures) {
  // Rich text, so that the span below takes effect.
  label->setTextFormat(Qt::RichText);
  // One short line: a wrapping label beside a stretch in a row is given the
  // width of its longest word, and the figures would drop to a line of their
  // own.
  label->setWordWrap(false);
  QString whole = qs(text);
  QString number = qs(figures);
  // With empty figures, or figures not found in the translation, the whole text is shown escaped
  // and without a span.
  qsizetype at = number.isEmpty() ? -1 : whole.indexOf(number);
  if (at < 0) {
    setText(label, whole.toHtmlEscaped());
    return;
  }
  QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family().toHtmlEscaped();
  // Every piece, including the font family, is HTML-escaped, so translated text cannot inject
  // markup.
  setText(label, whole.left(at).toHtmlEscaped() + "<span style=\"font-family:'" + family + "'\">" +
                     number.toHtmlEscaped() + "</span>" + whole.mid(at + number.size()).toHtmlEscaped());
}

InlineMessage::InlineMessage(QWidget* parent, const QString& objectName) : QWidget(parent) {
  setObjectName(objectName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* icon = new QLabel(this);
  icon->setPixmap(symbolIcon("exclamationmark.circle").pixmap(16, 16));
  icon->setAlignment(Qt::AlignTop);
  row->addWidget(icon, 0, Qt::AlignTop);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1);
  // Hidden until show is given a message.
  setVisible(false);
}

void InlineMessage::show(const std::optional<std::string>& text) {
  // nullopt hides the widget; an empty string shows it with a blank text.
  QString shown = text ? qs(*text) : QString();
  setText(text_, shown);
  // The message becomes the whole widget's accessible name, so it reads as one element.
  setAccessibleName(shown);
  showWhen(this, text.has_value());
}

QString InlineMessage::text() const { return isVisibleTo(parentWidget()) ? textOf(text_) : QString(); }

ConnectionStatusView::ConnectionStatusView(QWidget* parent) : QWidget(parent) {
  setObjectName("connection-status");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  icon_ = new QLabel(this);
  icon_->setObjectName("status-icon");
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* titleRow = new QHBoxLayout;
  title_ = headline(this, "status-title");
  titleRow->addWidget(title_, 1);
  activity_ = new QProgressBar(this);
  activity_->setObjectName("status-activity");
  // A 0-to-0 range makes the bar an endless busy indicator.
  activity_->setRange(0, 0);
  activity_->setTextVisible(false);
  activity_->setFixedSize(48, 8);
  titleRow->addWidget(activity_);
  column->addLayout(titleRow);
  detail_ = secondary(this, "status-detail");
  column->addWidget(detail_);
  heartbeat_ = caption(this, "status-heartbeat");
  column->addWidget(heartbeat_);
  row->addLayout(column, 1);
}

void ConnectionStatusView::show(ConnectionState state, const std::string& detail, std::optional<WallTime> heartbeat,
                                bool working) {
  // States not listed below keep the warning triangle.
  const char* symbol = "exclamationmark.triangle";
  switch (state) {
    case ConnectionState::checking:
    case ConnectionState::connecting:
      symbol = "arrow.triangle.2.circlepath";
      break;
    case ConnectionState::signingOut:
    case ConnectionState::revoked:
      symbol = "lock.circle";
      break;
    case ConnectionState::signIn:
      symbol = "laptopcomputer";
      break;
    case ConnectionState::stopped:
      symbol = "pause.circle";
      break;
    case ConnectionState::online:
      symbol = "checkmark.circle.fill";
      break;
    default:
      break;
  }
  icon_->setPixmap(symbolIcon(symbol).pixmap(22, 22));
  // Records which symbol is shown, since the pixmap alone does not tell.
  icon_->setProperty("symbol", QString::fromLatin1(symbol));
  setText(title_, qs(title(state)));
  activity_->setAccessibleName(qs(L10n::text("Checking…")));
  showWhen(activity_, working);
  setText(detail_, qs(detail));
  if (heartbeat) {
    // Truncated to whole seconds and shown in local time as the default locale's short date and
    // short time. Without a heartbeat the old text stays but is hidden.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(heartbeat->time_since_epoch()).count();
    QDateTime time = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    QLocale locale;
    QString formatted =
        locale.toString(time.date(), QLocale::ShortFormat) + " " + locale.toString(time.time(), QLocale::ShortFormat);
    setText(heartbeat_, qs(L10n::text("Last confirmed online: %1$@", formatted.toStdString())));
  }
  showWhen(heartbeat_, heartbeat.has_value());
}

std::optional<WallTime> heartbeatOf(const AppModel& model) {
  const auto& snapshot = model.snapshot();
  // Each layer may be missing, and any gap gives nullopt. A timestamp that cannot be parsed also
  // comes back as nullopt from parseTimestamp.
  if (!snapshot || !snapshot->health || !snapshot->health->lastHeartbeatAt) return std::nullopt;
  return parseTimestamp(*snapshot->health->lastHeartbeatAt);
}

}  // namespace corvane::app::ui
