/*
 * Builds the JSON bytes of the agent requests from the arguments alone, with no state and no
 * checking of the texts. A request's payload goes under a key of its own, and `encode` adds the
 * numeric type beside it; requests without a payload consist of the type only. The bytes carry no
 * line end, which the sender has to add.
 */
#include "desktop/link/requests.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kaltoui::requests {

namespace {

// `type` is inserted last and would replace a key of that name in `body`, so payloads belong under
// their own key, as in `{"enable_secconn_status":true,"type":N}`.
QByteArray encode(RequestType type, QJsonObject body = {}) {
  body.insert(QStringLiteral("type"), static_cast<int>(type));
  // QJsonDocument writes every object's keys sorted, which is the order the agent is sent.
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QJsonObject one(const QString& key, const QJsonValue& value) { return QJsonObject{{key, value}}; }

}  // namespace

QByteArray subscribe(const QString& userName) {
  return encode(kSubscribe,
                one(QStringLiteral("subscribe_req"), one(QStringLiteral("username"), userName)));
}

// `act_type` tells which one of the sibling objects follows, so both are derived from the same
// argument; `req.mode` is not read.
QByteArray activation(const ActivationReq& req, qint32 activationMode) {
  QJsonObject act{{QStringLiteral("act_type"), activationMode}};
  switch (activationMode) {
    case 0:
      act.insert(QStringLiteral("act_code"), QJsonObject{{QStringLiteral("code"), req.code},
                                                         {QStringLiteral("name"), req.name}});
      break;
    case 2: {
      QJsonObject email{{QStringLiteral("email"), req.email},
                        {QStringLiteral("name"), req.emailName}};
      // Without a password the key is left out entirely, so -1 never reaches the agent. 0 counts
      // as a password and is sent.
      if (req.otp != -1) email.insert(QStringLiteral("otp"), req.otp);
      act.insert(QStringLiteral("act_email"), email);
      break;
    }
    // Mode 1 and every unlisted value land here, with `act_type` still carrying the number given:
    // 7 would go out as 7 beside an `act_qr` object.
    default:
      act.insert(QStringLiteral("act_qr"), QJsonObject{{QStringLiteral("code"), req.qrCode},
                                                       {QStringLiteral("svc_id"), req.svcId}});
      break;
  }
  return encode(kActivation, one(QStringLiteral("activation_req"), act));
}

QByteArray verifyActivation() { return encode(kVerifyActivation); }

QByteArray deactivation(const QString& password) {
  return encode(kDeactivation,
                one(QStringLiteral("deactivation_req"), one(QStringLiteral("password"), password)));
}

QByteArray userRegistration(const QString& email) {
  return encode(kUserRegistration,
                one(QStringLiteral("user_registration_req"), one(QStringLiteral("email"), email)));
}

// The key is sent with an empty object, unlike `verifyActivation`, which sends the type alone.
QByteArray userDeregistration() {
  return encode(kUserDeregistration, one(QStringLiteral("user_deregistration_req"), QJsonObject{}));
}

// As text the password keeps its leading zeros: "012345" would shrink to 12345 as a number.
QByteArray userActivation(const QString& email, const QString& otp) {
  // The one-time password travels as text here (and as a number in the e-mail activation).
  return encode(kUserActivation,
                one(QStringLiteral("user_activation_req"),
                    QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("otp"), otp}}));
}

// The flag sits directly under its key, with no object around it.
QByteArray secConnToggle(bool enable) {
  return encode(kSecConnToggle, one(QStringLiteral("enable_secconn_status"), enable));
}

QByteArray feedback(const QString& title, const QString& description) {
  return encode(kFeedback, one(QStringLiteral("feedback"),
                               QJsonObject{{QStringLiteral("title"), title},
                                           {QStringLiteral("description"), description}}));
}

QByteArray pagList() { return encode(kPAGList); }

QByteArray pagPreference(const PAG& pag) {
  return encode(kPAGPreference, one(QStringLiteral("pag_preference"),
                                    QJsonObject{{QStringLiteral("id"), pag.id},
                                                {QStringLiteral("type"), pag.type}}));
}

QByteArray violationList() { return encode(kViolationList); }

QByteArray activationQR(bool regenerate) {
  QJsonObject body;
  // The key is present only when true. Otherwise the request carries an empty `act_qr_info_req`
  // object, not a false value.
  if (regenerate) body.insert(QStringLiteral("regenerate_code"), true);
  return encode(kActivationQR, one(QStringLiteral("act_qr_info_req"), body));
}

QByteArray peerList() { return encode(kPeerList); }

QByteArray rebootCancelled() { return encode(kRebootCancelled); }

}  // namespace kaltoui::requests
