/*
 * Turns slot calls into one-line JSON requests and received lines into Qt signals. Outgoing, a
 * request slot has its bytes built by the `requests` functions and passes them to `send`, which
 * ends the line and writes it without looking at the connection flag. Incoming, four socket
 * signals drive the object: a line, a lost connection, a made connection and a refused listener;
 * the last three also keep the flag current.
 */
#include "desktop/link/kaltointf.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonParseError>
#include <optional>

#include "desktop/branding.h"
#include "desktop/link/requests.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::kaltointf".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(kaltointf)
};

std::optional<LinkOptions>& pendingOptions() {
  static std::optional<LinkOptions> o;
  return o;
}

}  // namespace

// The initialiser runs once and reads the pending options only then. The first attempt is made
// before the pointer is returned, so no screen can be connected to its signals yet: a caller
// learns that outcome from `isConnected`.
kaltointf* kaltointf::getInstance() {
  static kaltointf* instance = [] {
    auto* link = new kaltointf(pendingOptions() ? *pendingOptions() : defaultLinkOptions());
    link->start();
    return link;
  }();
  return instance;
}

void kaltointf::setInstanceOptions(LinkOptions options) { pendingOptions() = std::move(options); }

kaltointf::kaltointf(LinkOptions options)
    : socket_(std::make_unique<tcpsocket>(std::move(options))) {
  // Registered under the qualified names that the slot signatures use, so that queued connections
  // can carry these types as arguments.
  qRegisterMetaType<ActivationReq>("kaltoui::ActivationReq");
  qRegisterMetaType<PAG>("kaltoui::PAG");
  // Wired before `start` runs, otherwise the signals of the first attempt would be lost.
  connect(socket_.get(), &tcpsocket::event_notify, this, &kaltointf::event_notify);
  connect(socket_.get(), &tcpsocket::disconnected, this, &kaltointf::disconnected);
  connect(socket_.get(), &tcpsocket::connectedToBackend, this, &kaltointf::connected);
  connect(socket_.get(), &tcpsocket::listenerRefused, this, &kaltointf::refused);
}

kaltointf::~kaltointf() = default;

void kaltointf::start() {
  if (!socket_->Connect()) emit agentDisconnected();
}

void kaltointf::connected() {
  connected_ = true;
  // The subscription is written before `agentConnected` goes out, so a screen that sends a request
  // straight from that signal still comes second on the wire.
  send(requests::subscribe(branding().userName));
  emit agentConnected();
}

void kaltointf::disconnected() {
  connected_ = false;
  emit agentDisconnected();
}

void kaltointf::refused(const QString& reason) {
  qWarning("agent link: the listener at the agent's address was refused: %s", qPrintable(reason));
  connected_ = false;
  emit agentDisconnected();
  emit agentRefused(Texts::tr(
      "The service listening at the application service's address is not the system's own "
      "service. Nothing was sent to it."));
}

void kaltointf::event_notify(QByteArray line) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
  // A line such as `[1]` parses but is no object, and an empty line is a parse error; both end
  // here.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  emit sendKaltoEvent(doc.object());
}

// `request` must not contain a line break of its own. Compact JSON guarantees that: a break typed
// into a feedback description is escaped inside its string.
void kaltointf::send(const QByteArray& request) {
  // One write per request: a whole line, so nothing can come between a request and its end.
  socket_->write(request + '\n');
}

void kaltointf::activate(ActivationReq req) {
  // The branding's mode picks the body, not `req.mode`: in a build with mode 1 only the QR text
  // and service ID of `req` are sent.
  send(requests::activation(req, branding().activationMode));
}
void kaltointf::userregister(QString email) { send(requests::userRegistration(email)); }
void kaltointf::useractivate(QString email, QString otp) {
  send(requests::userActivation(email, otp));
}
void kaltointf::deactivate(QString password) { send(requests::deactivation(password)); }
void kaltointf::feedback(QString title, QString description) {
  send(requests::feedback(title, description));
}
void kaltointf::togglesecurechannelstatus(bool enable) { send(requests::secConnToggle(enable)); }
void kaltointf::userDeregistration() { send(requests::userDeregistration()); }
void kaltointf::verifyActivationStatus() { send(requests::verifyActivation()); }
void kaltointf::getPAGList() { send(requests::pagList()); }
void kaltointf::setPrefPag(PAG pag) { send(requests::pagPreference(pag)); }
void kaltointf::getViolationList() { send(requests::violationList()); }
void kaltointf::getPeerList() { send(requests::peerList()); }
void kaltointf::generateQR(bool regenerate) { send(requests::activationQR(regenerate)); }
void kaltointf::rebootCancelled() { send(requests::rebootCancelled()); }

}  // namespace kaltoui
