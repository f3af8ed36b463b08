#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace corvane::app::ui {

// One tray app per user session: the first instance listens on a local
// socket named after the bundle and the user; a later one asks it to open
// its window and then leaves.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // The socket name for bundleIdentifier and the current user.
  static QString nameFor(const QString& bundleIdentifier);

  // True when another instance answered and was asked to open its window.
  // activationToken is the desktop's permission to bring a window to the
  // front (XDG_ACTIVATION_TOKEN on Wayland), passed on to that instance.
  bool askRunningInstance(const QString& activationToken = {});
  // Starts listening; false when the name could not be taken.
  bool listen();

 signals:
  // activationToken is empty when the asking instance had none (or sent
  // one that is not a plain printable token).
  void openRequested(const QString& activationToken);

 private:
  QString name_;
  QLocalServer server_;
};

}  // namespace corvane::app::ui
