// The agent link's socket: one loopback TCP connection to the agent's UI server, carrying one JSON
// object per line each way. It connects (the attempt blocks the GUI thread; on loopback a refusal
// is immediate), checks that the listener it reached may be trusted before anything is written,
// tries again `retryDelay` after every socket error (no limit, no growth), splits received bytes
// into whole lines, and writes request lines. A line longer than `maxLineBytes` (complete or still
// without its end) drops the connection, which is logged and tried again as after an error.
//
// A write while the link is not connected and trusted is dropped: nothing is queued, so a request
// made while the agent is away never reaches a later agent (or an untrusted listener).
//
// Threading: GUI thread only; no locks. The error handler runs inside the socket call that found
// the error, also inside the blocking wait of `Connect`.
#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include "desktop/link/linkoptions.h"

namespace kaltoui {

class tcpsocket : public QObject {
  Q_OBJECT

 public:
  explicit tcpsocket(LinkOptions options);
  ~tcpsocket() override;

  // Writes the bytes as they are (callers write whole lines) when the link is connected and
  // trusted; otherwise drops them.
  void write(const QByteArray& bytes);
  void write(const char* text);

  bool isTrusted() const { return trusted_; }
  // The received bytes of a line whose end has not arrived yet.
  qint64 pendingBytes() const { return socket->bytesAvailable(); }

 signals:
  // One received line, with its line end.
  void event_notify(QByteArray line);
  void connectedToBackend();
  void disconnected();
  // The listener failed the owner check; the connection was dropped before anything was sent.
  void listenerRefused(QString reason);

 public slots:
  // One connection attempt; returns whether the socket is connected (and trusted).
  bool Connect();
  void connected_callback();
  void disconnected_callback();
  void bytesWritten_callback(qint64 bytes);
  void readyRead_callback();
  void connectionError_Handler(QAbstractSocket::SocketError error);

 private:
  void scheduleConnect();
  void dropOverlongLine(qint64 bytes);

  LinkOptions options_;
  QTcpSocket* socket;
  bool trusted_ = false;
};

}  // namespace kaltoui
