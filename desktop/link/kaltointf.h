// The agent link as the screens see it: the process-wide object through whose slots every screen
// sends its requests, and whose signals carry the agent's events and the link's state. It writes
// the subscription first on every connection, turns each received line that is a JSON object into
// `sendKaltoEvent` (anything else is dropped; the connection stays up), and never waits for an
// answer: outcomes arrive later as events.
//
// Request bytes are never logged: the deactivation password is one of them.
//
// Lifecycle: `getInstance` creates the process's instance on its first call (with
// `defaultLinkOptions`, unless `setInstanceOptions` ran before) and makes the first, blocking
// connection attempt; it lives until the process ends. Tests build their own instances.
// Threading: GUI thread only.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <memory>

#include "desktop/agentevent.h"
#include "desktop/link/activationreq.h"
#include "desktop/link/linkoptions.h"
#include "desktop/link/tcpsocket.h"

namespace kaltoui {

class kaltointf : public QObject {
  Q_OBJECT

 public:
  static kaltointf* getInstance();
  // The options of the instance that `getInstance` creates; no effect after its first call.
  static void setInstanceOptions(LinkOptions options);

  explicit kaltointf(LinkOptions options);
  ~kaltointf() override;

  // The first connection attempt: `agentDisconnected` when it fails.
  void start();

  bool isConnected() const { return connected_; }

 signals:
  void sendKaltoEvent(QJsonObject event);
  void agentDisconnected();
  void agentConnected();
  // The listener on the agent's address failed the owner check: `text` is the translated status
  // line for the user. `agentDisconnected` has been emitted before it.
  void agentRefused(QString text);

 public slots:
  void activate(kaltoui::ActivationReq req);
  void userregister(QString email);
  void useractivate(QString email, QString otp);
  void deactivate(QString password);
  void feedback(QString title, QString description);
  void event_notify(QByteArray line);
  void togglesecurechannelstatus(bool enable);
  void userDeregistration();
  void disconnected();
  void connected();
  void verifyActivationStatus();
  void getPAGList();
  void setPrefPag(kaltoui::PAG pag);
  void getViolationList();
  void getPeerList();
  void generateQR(bool regenerate);
  void rebootCancelled();

 private:
  void send(const QByteArray& request);
  void refused(const QString& reason);

  std::unique_ptr<tcpsocket> socket_;
  bool connected_ = false;
};

}  // namespace kaltoui
