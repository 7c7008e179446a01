// The enrolment request that the enrolment screens hand to the agent link, by value.
#pragma once

#include <QMetaType>
#include <QString>

namespace kaltoui {

struct ActivationReq {
  // The enrolment mode of the sender (its `activationMode`).
  qint32 mode = 0;
  // Activation code and device name (mode 0).
  QString code;
  QString name;
  // QR text and service ID (mode 1; the service ID is empty when the screen asks for none).
  QString qrCode;
  QString svcId;
  // E-mail address, user name and one-time password (mode 2); otp -1 means none.
  QString email;
  QString emailName;
  qint32 otp = -1;
};

}  // namespace kaltoui

Q_DECLARE_METATYPE(kaltoui::ActivationReq)
