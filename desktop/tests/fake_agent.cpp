/*
 * Runs a TCP server whose traffic is one JSON object per line. A client's bytes go from accept()
 * to read(), which logs each whole line, announces it and hands it to answer(); that picks the
 * reply from the script table and sends it to this client alone, while push() and pushRaw() write
 * to all open connections. Events pass through encode(), which adds the agent information held at
 * that moment. It all runs from socket signals, so nothing arrives until the caller's event loop
 * turns.
 */
#include "desktop/tests/fake_agent.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace kaltoui::testing {

FakeAgent::FakeAgent(QObject* parent) : QObject(parent), agentInfo_(fullAgentInfo()) {
  connect(&server_, &QTcpServer::newConnection, this, &FakeAgent::accept);
}

FakeAgent::~FakeAgent() { close(); }

// On success the server owns `fd`; on failure it is closed here, so the caller never closes it. A
// negative `fd` is refused before that, so a failed call that yields one can be passed straight
// in.
bool FakeAgent::listenOn(int fd) {
  if (fd < 0) return false;
  if (server_.setSocketDescriptor(fd)) return true;
  ::close(fd);
  return false;
}

bool FakeAgent::listen(const QHostAddress& address, quint16 port) {
  return server_.listen(address, port);
}

void FakeAgent::close() {
  server_.close();
  dropConnections();
}

// The list is copied and emptied first, and this object's handlers are cut before close():
// otherwise the disconnected handler would edit clients_ and schedule a second deletion.
void FakeAgent::dropConnections() {
  const QList<QTcpSocket*> clients = clients_;
  clients_.clear();
  for (QTcpSocket* c : clients) {
    c->disconnect(this);
    c->close();
    c->deleteLater();
  }
}

QJsonObject FakeAgent::fullAgentInfo() {
  return QJsonDocument::fromJson(R"({
    "activation_state": 1,
    "user": {"email": "ada@example.com", "pref_pag": {"id": "pag-eu-1", "type": 1}},
    "ent_name": "Example Corp",
    "dev_name": "ada-laptop",
    "features": {
      "data_available": true,
      "secconn": {
        "enabled": true, "status": 2, "state": 8, "pag_selection_allowed": true,
        "nw_stability_info": {},
        "localwan": {"private_addr": {"ip": "192.0.2.10", "port": 40001},
                     "public_addr": {"ip": "198.51.100.7", "port": 50001},
                     "intf_name": "eth0"},
        "pag": {"name": "Frankfurt", "addr": {"ip": "203.0.113.5", "port": 4500},
                "tryme": "https://tryme.example.com/"},
        "session": {"tunnel_ip": "10.8.0.2", "full_tunnel_enabled": false,
                    "tunnel_uptime": 1700000000}
      },
      "config": {"deact_cfg": 2}
    }
  })")
      .object();
}

QList<QJsonObject> FakeAgent::receivedRequests() const {
  QList<QJsonObject> out;
  for (const QByteArray& line : received_) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) out.append(doc.object());
  }
  return out;
}

QList<int> FakeAgent::receivedTypes() const {
  QList<int> out;
  for (const QJsonObject& r : receivedRequests())
    out.append(r.value(QLatin1String("type")).toInt());
  return out;
}

QList<QByteArray> FakeAgent::linesBeforeMarker(const std::function<void(const QString&)>& send) {
  // The counter makes each marker's text unique, so an earlier marker cannot be mistaken for this
  // one.
  const QString marker = QStringLiteral("fake-agent marker %1").arg(++markers_);
  const QByteArray needle = marker.toUtf8();
  send(marker);
  const auto at = [&] {
    for (int i = 0; i < received_.size(); ++i) {
      if (received_[i].contains(needle)) return i;
    }
    return -1;
  };
  if (!QTest::qWaitFor([&] { return at() >= 0; }, 10000)) {
    QTest::qFail("the marker request did not reach the fake agent", __FILE__, __LINE__);
    return received_;
  }
  const int i = at();
  // The earlier lines are copied, not taken out: a second call returns them again unless
  // clearReceived() runs between.
  QList<QByteArray> before = received_.mid(0, i);
  received_.removeAt(i);
  return before;
}

void FakeAgent::script(int requestType, const QJsonObject& event, bool withAgentInfo) {
  scripts_[requestType].append(Reply{event, withAgentInfo});
}

QByteArray FakeAgent::encode(QJsonObject event, bool withAgentInfo) const {
  if (withAgentInfo && !event.contains(QLatin1String("agentinfo"))) {
    event.insert(QStringLiteral("agentinfo"), agentInfo_);
  }
  // Compact JSON holds no raw line break (those within strings are escaped), so the one added here
  // is the only one and ends the event.
  return QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
}

void FakeAgent::push(const QJsonObject& event, bool withAgentInfo) {
  pushRaw(encode(event, withAgentInfo));
}

void FakeAgent::pushRaw(const QByteArray& bytes) {
  for (QTcpSocket* c : clients_) {
    c->write(bytes);
    c->flush();
  }
}

void FakeAgent::accept() {
  // One newConnection signal may stand for several waiting clients, hence the loop.
  while (QTcpSocket* c = server_.nextPendingConnection()) {
    ++accepted_;
    clients_.append(c);
    connect(c, &QTcpSocket::readyRead, this, [this, c] { read(c); });
    connect(c, &QTcpSocket::disconnected, this, [this, c] {
      clients_.removeAll(c);
      c->deleteLater();
    });
    emit clientConnected();
  }
}

void FakeAgent::read(QTcpSocket* client) {
  // An incomplete line stays in the socket's buffer until a later readyRead brings its end.
  while (client->canReadLine()) {
    QByteArray line = client->readLine();
    line.chop(1);
    received_.append(line);
    emit lineReceived(line);
    // Answering comes after the signal, so a directly connected slot can still script the reply to
    // this very line.
    answer(client, line);
  }
}

void FakeAgent::answer(QTcpSocket* client, const QByteArray& line) {
  const QJsonDocument doc = QJsonDocument::fromJson(line);
  if (!doc.isObject()) return;
  const int type = doc.object().value(QLatin1String("type")).toInt();
  auto it = scripts_.find(type);
  QByteArray reply;
  if (it != scripts_.end() && !it->isEmpty()) {
    // With A and B scripted, the first request takes A and leaves B; B is then read without
    // removal and answers all later ones.
    const Reply r = it->size() > 1 ? it->takeFirst() : it->first();
    reply = encode(r.event, r.withAgentInfo);
  } else if (type == 1) {
    reply = encode(QJsonObject{{QStringLiteral("type"), 0}}, true);
  }
  if (!reply.isEmpty()) {
    client->write(reply);
    client->flush();
  }
}

}  // namespace kaltoui::testing
