// The bytes of every request of the UI protocol that the tray application sends, before the line
// end: one compact JSON object whose keys Qt writes in ascending order, with the integer "type"
// and the body of the request. Nothing else is added (no request number, no length).
#pragma once

#include <QByteArray>
#include <QString>

#include "desktop/agentevent.h"
#include "desktop/link/activationreq.h"

namespace kaltoui::requests {

// Request types of the UI protocol.
enum RequestType : int {
  kSubscribe = 1,
  kActivation = 2,
  kVerifyActivation = 3,
  kDeactivation = 4,
  kUserRegistration = 5,
  kUserDeregistration = 6,
  kUserActivation = 7,
  kSecConnToggle = 8,
  kFeedback = 9,
  kPAGList = 10,
  kPAGPreference = 11,
  kViolationList = 12,
  kActivationQR = 13,
  kPeerList = 14,
  kRebootCancelled = 15,
};

QByteArray subscribe(const QString& userName);
// The variant is chosen by `activationMode` (the build's enrolment mode), not by `req.mode`.
QByteArray activation(const ActivationReq& req, qint32 activationMode);
QByteArray verifyActivation();
QByteArray deactivation(const QString& password);
QByteArray userRegistration(const QString& email);
QByteArray userDeregistration();
QByteArray userActivation(const QString& email, const QString& otp);
QByteArray secConnToggle(bool enable);
QByteArray feedback(const QString& title, const QString& description);
QByteArray pagList();
QByteArray pagPreference(const PAG& pag);
QByteArray violationList();
QByteArray activationQR(bool regenerate);
QByteArray peerList();
QByteArray rebootCancelled();

}  // namespace kaltoui::requests
