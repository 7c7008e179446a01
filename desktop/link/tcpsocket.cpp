#include "desktop/link/tcpsocket.h"

namespace kaltoui {

tcpsocket::tcpsocket(LinkOptions options) : options_(std::move(options)) {
  if (!options_.scheduler) options_.scheduler = realScheduler();
  if (!options_.ownerCheck) options_.ownerCheck = acceptAnyListener();
  socket = new QTcpSocket(this);
  connect(socket, &QTcpSocket::connected, this, &tcpsocket::connected_callback);
  connect(socket, &QTcpSocket::disconnected, this, &tcpsocket::disconnected_callback);
  connect(socket, &QTcpSocket::readyRead, this, &tcpsocket::readyRead_callback);
  connect(socket, &QTcpSocket::bytesWritten, this, &tcpsocket::bytesWritten_callback);
  connect(socket, &QAbstractSocket::errorOccurred, this, &tcpsocket::connectionError_Handler,
          Qt::DirectConnection);
}

tcpsocket::~tcpsocket() {
  // Closing here would report a disconnection to receivers that are being destroyed too.
  socket->disconnect(this);
  socket->abort();
}

bool tcpsocket::Connect() {
  // Two retries can be pending at once (two errors on one connection); the later one finds the
  // socket busy and leaves it alone.
  if (socket->state() != QAbstractSocket::UnconnectedState) {
    return socket->state() == QAbstractSocket::ConnectedState && trusted_;
  }
  socket->connectToHost(options_.host, options_.port, QIODevice::ReadWrite);
  socket->waitForConnected(-1);
  return socket->state() == QAbstractSocket::ConnectedState && trusted_;
}

void tcpsocket::connected_callback() {
  const QString refused = options_.ownerCheck(ListenerEndpoint{
      socket->peerAddress(), socket->peerPort(), socket->localAddress(), socket->localPort()});
  if (!refused.isEmpty()) {
    trusted_ = false;
    // No socket error follows an abort, so the next attempt is arranged here.
    socket->abort();
    emit listenerRefused(refused);
    scheduleConnect();
    return;
  }
  trusted_ = true;
  emit connectedToBackend();
}

void tcpsocket::disconnected_callback() {
  const bool wasTrusted = trusted_;
  trusted_ = false;
  // A refused listener was never reported as connected.
  if (wasTrusted) emit disconnected();
}

void tcpsocket::bytesWritten_callback(qint64) {}

void tcpsocket::readyRead_callback() {
  while (socket->canReadLine()) {
    const QByteArray line = socket->readLine();
    if (line.size() - 1 > options_.maxLineBytes) {
      dropOverlongLine(line.size() - 1);
      return;
    }
    emit event_notify(line);
  }
  // A partial line stays in the socket's buffer until its end arrives, within the limit.
  if (socket->bytesAvailable() > options_.maxLineBytes) dropOverlongLine(socket->bytesAvailable());
}

void tcpsocket::dropOverlongLine(qint64 bytes) {
  qWarning(
      "agent link: a line of more than %lld bytes (%lld so far) arrived; dropping the "
      "connection",
      static_cast<long long>(options_.maxLineBytes), static_cast<long long>(bytes));
  // The abort reports the disconnection; no socket error follows it, so the next attempt is
  // arranged here.
  socket->abort();
  scheduleConnect();
}

void tcpsocket::connectionError_Handler(QAbstractSocket::SocketError) {
  if (socket->isValid()) socket->disconnectFromHost();
  scheduleConnect();
}

void tcpsocket::scheduleConnect() {
  options_.scheduler->singleShot(options_.retryDelay, this, [this] { Connect(); });
}

void tcpsocket::write(const QByteArray& bytes) {
  if (!trusted_ || socket->state() != QAbstractSocket::ConnectedState) return;
  socket->write(bytes);
}

void tcpsocket::write(const char* text) { write(QByteArray(text)); }

}  // namespace kaltoui
