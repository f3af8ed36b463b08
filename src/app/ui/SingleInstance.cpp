/*
 * Lets only one instance run per user: the first listens on a user-only local socket, and a later
 * one connects, sends a single "open" line (with an activation token when it has a plain one) and
 * waits for the reply. The server side accepts one short line per connection, emits openRequested
 * with the token or an empty string, and disconnects. askRunningInstance must be tried before
 * listen, because listen removes a socket name that cannot be taken.
 */
#include "app/ui/SingleInstance.h"

#include <unistd.h>

#include <QLocalSocket>

namespace corvane::app::ui {
namespace {

constexpr int waitMilliseconds = 2000;
// "open", or "open TOKEN", on one line.
const QByteArray openRequest = "open";
constexpr qsizetype longestToken = 255;
// sizeof("open ") counts the terminating zero, hence the minus one: 5 bytes of prefix, up to 255
// of token and the newline make 261.
constexpr qsizetype longestRequest = sizeof("open ") - 1 + longestToken + 1;

// Accepts only printable ASCII from '!' to '~', so a token with spaces, controls or non-ASCII
// bytes is refused whole.
bool plainToken(const QByteArray& token) {
  if (token.isEmpty() || token.size() > longestToken) return false;
  for (unsigned char character : token)
    if (character <= ' ' || character > '~') return false;
  return true;
}

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    // Several clients can be pending at once, so the loop takes every one; each socket deletes
    // itself once it disconnects.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A request is one short line; anything else is dropped.
        if (socket->bytesAvailable() > longestRequest) {
          socket->abort();
          return;
        }
        if (socket->canReadLine()) {
          // chopped(1) drops the newline: "open abc\n" gives the line "open abc" and the token
          // "abc".
          QByteArray line = socket->readLine().chopped(1);
          QByteArray token = line.mid(openRequest.size() + 1);
          if (line == openRequest)
            emit openRequested(QString());
          else if (line.startsWith(openRequest + ' '))
            emit openRequested(plainToken(token) ? QString::fromLatin1(token) : QString());
        }
        // The client waits for this disconnect to know it was heard.
        socket->disconnectFromServer();
      });
    }
  });
}

QString SingleInstance::nameFor(const QString& bundleIdentifier) {
  // Ends in the numeric user id, so different users on one machine get different sockets.
  return QStringLiteral("%1.interface.%2").arg(bundleIdentifier).arg(getuid());
}

bool SingleInstance::askRunningInstance(const QString& activationToken) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  // No server within the wait means no running instance, and the caller goes on to listen.
  if (!socket.waitForConnected(waitMilliseconds)) return false;
  QByteArray token = activationToken.toLatin1();
  socket.write(openRequest + (plainToken(token) ? ' ' + token : QByteArray()) + '\n');
  if (!socket.waitForBytesWritten(waitMilliseconds)) return false;
  // The result is ignored: once the bytes were written the request counts as delivered.
  socket.waitForDisconnected(waitMilliseconds);
  return true;
}

bool SingleInstance::listen() {
  // Only this user may ask; a socket left by an instance that crashed is
  // taken over (askRunningInstance found nobody behind it).
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(name_)) return true;
  QLocalServer::removeServer(name_);
  return server_.listen(name_);
}

}  // namespace corvane::app::ui
