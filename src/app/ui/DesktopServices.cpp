#include "app/ui/DesktopServices.h"

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileDialog>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace corvane::app::ui {

namespace {

// How long the file manager's interface may take to answer.
constexpr int fileManagerMilliseconds = 5000;

// Hands target to the desktop's opener and waits for its verdict.
QCoro::Task<bool> openWithDesktop(QString target) {
  QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) co_return false;
  // Owned here until it ends; one that outlives the wait deletes itself
  // when it ends, so a browser it runs is never killed.
  QPointer<QProcess> process = new QProcess();
  process->setProgram(opener);
  process->setArguments({target});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start();
  bool finished = co_await qCoro(process.data()).waitForFinished(DesktopServices::openerLimit);
  if (!process) co_return false;
  if (!finished && process->state() != QProcess::NotRunning) {
    QObject::connect(process.data(), &QProcess::finished, process.data(), &QObject::deleteLater);
    co_return true;
  }
  bool opened = process->exitStatus() == QProcess::NormalExit && process->error() != QProcess::FailedToStart &&
                process->exitCode() == 0;
  process->deleteLater();
  co_return opened;
}

}  // namespace

bool DesktopServices::copyToPasteboard(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  QString value = QString::fromStdString(text);
  clipboard->clear();
  clipboard->setText(value);
  return clipboard->text() == value;
}

QCoro::Task<bool> DesktopServices::openURL(std::string url) {
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  // Only a whole web address: anything else could reach the opener as an
  // option or a local file.
  if (!address.isValid() || (address.scheme() != "https" && address.scheme() != "http")) co_return false;
  co_return co_await openWithDesktop(address.toString(QUrl::FullyEncoded));
}

QCoro::Task<bool> DesktopServices::revealFile(std::filesystem::path file) {
  // The file manager's own interface selects the file; without it the
  // folder that holds it opens.
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, fileManagerMilliseconds));
    if (!watcher->isFinished()) co_await qCoro(watcher, &QDBusPendingCallWatcher::finished);
    bool shown = !watcher->isError();
    watcher->deleteLater();
    if (shown) co_return true;
  }
  co_return co_await openWithDesktop(
      QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())).toString(QUrl::FullyEncoded));
}

QCoro::Task<std::optional<std::filesystem::path>> DesktopServices::chooseSaveDestination(std::string name) {
  QString proposed = QDir::home().filePath(QString::fromStdString(name));
  QString chosen = QFileDialog::getSaveFileName(nullptr, QString(), proposed, QStringLiteral("JSON (*.json)"));
  std::optional<std::filesystem::path> destination;
  if (!chosen.isEmpty()) destination = std::filesystem::path(chosen.toStdString());
  co_return destination;
}

}  // namespace corvane::app::ui
