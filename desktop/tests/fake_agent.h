// A stand-in for the agent's UI server, for the tray application's tests and for running the tray
// application without the agent: it listens on loopback, records every line it receives, replays
// scripted replies per request type and pushes events on command.
//
// Every event it sends carries the agent information it holds (`agentInfo`, a full one unless a
// test sets another) under "agentinfo", unless the event has its own or the caller asks for a bare
// event. A subscription (type 1) is answered like the agent does (an update event, type 0) unless
// a reply is scripted for it; other unscripted requests get no reply.
//
// GUI thread only (it lives in the test's event loop).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace kaltoui::testing {

class FakeAgent : public QObject {
  Q_OBJECT

 public:
  explicit FakeAgent(QObject* parent = nullptr);
  ~FakeAgent() override;

  // Listens on `address`:`port` (0: a free port); false when it cannot.
  bool listen(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
              quint16 port = 0);
  // Listens on the socket `fd` (bound and listening), which it takes over; false when it cannot.
  bool listenOn(int fd);
  quint16 port() const { return server_.serverPort(); }
  // Stops listening and closes every connection.
  void close();
  // Closes every connection and keeps listening (an agent that dropped its clients).
  void dropConnections();

  // Every received line without its line end, in arrival order over all connections.
  const QList<QByteArray>& received() const { return received_; }
  // The received lines that parse as JSON objects.
  QList<QJsonObject> receivedRequests() const;
  // The "type" of every received request, in order.
  QList<int> receivedTypes() const;
  void clearReceived() { received_.clear(); }

  // The lines received before a marker request that `send` writes now, once the marker has
  // arrived (the marker itself is not kept). The link delivers in order, so whatever the code
  // under test wrote earlier is in the list: "nothing was sent" is an empty list, not a pause.
  // `send` writes the marker through the same link, given its text: typically
  // `[&](QString m) { link.feedback(m, {}); }`. Fails the test when the marker does not arrive.
  QList<QByteArray> linesBeforeMarker(const std::function<void(const QString&)>& send);
  int connectionsAccepted() const { return accepted_; }
  int openConnections() const { return static_cast<int>(clients_.size()); }

  // Replies to requests of `type`: consumed in order, the last one repeats.
  void script(int requestType, const QJsonObject& event, bool withAgentInfo = true);
  void clearScript(int requestType) { scripts_.remove(requestType); }

  QJsonObject agentInfo() const { return agentInfo_; }
  void setAgentInfo(const QJsonObject& info) { agentInfo_ = info; }
  // What the agent sends for an activated device with the secure connection switched on.
  static QJsonObject fullAgentInfo();

  // Sends `event` (with the agent information) to every connection.
  void push(const QJsonObject& event, bool withAgentInfo = true);
  // Sends `bytes` as they are to every connection.
  void pushRaw(const QByteArray& bytes);

  // `event` as one line, with the agent information unless it has its own or `withAgentInfo` is
  // false.
  QByteArray encode(QJsonObject event, bool withAgentInfo) const;

 signals:
  void lineReceived(QByteArray line);
  void clientConnected();

 private:
  struct Reply {
    QJsonObject event;
    bool withAgentInfo = true;
  };

  void accept();
  void read(QTcpSocket* client);
  void answer(QTcpSocket* client, const QByteArray& line);

  QTcpServer server_;
  QList<QTcpSocket*> clients_;
  QList<QByteArray> received_;
  QHash<int, QList<Reply>> scripts_;
  QJsonObject agentInfo_;
  int accepted_ = 0;
  int markers_ = 0;
};

}  // namespace kaltoui::testing
