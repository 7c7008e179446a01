// The activation page of the "zelt" flavour: page 0 asks for the account's service ID (under the
// display name "Ferovant" only), page 1 is the QR page. It keeps the last code the main window
// handed it and the last service ID the user submitted, and pairs them for every activation
// request. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "desktop/link/activationreq.h"
#include "desktop/screens/qrcodescreen.h"

// The designer form's class carries the plain screen name: its retranslateUi uses it as the
// translation context, the same context as the screen's own texts.
namespace Ui {
class ServiceCode;
}

namespace kaltoui {

class ServiceCode : public QWidget {
  Q_OBJECT

 public:
  explicit ServiceCode(QWidget* parent = nullptr);
  ~ServiceCode() override;

  QRCodeScreen* qrScreen() const { return qrCodeScreen; }
  int currentPage() const;
  QString serviceId() const { return svcId; }
  QString qrCodeText() const { return qrCode; }

 signals:
  void showQR(kaltoui::QRActivationReq req);
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();
  void activate(kaltoui::ActivationReq req);

 public slots:
  void showQRCode(QString code);
  void qrScreenSwitched();
  void switchToServiceCodeScreen();
  void agentDisconnectedNotification();
  void agentConnectedNotification();
  void clearServiceIDScreen();
  void submitClicked();
  void switchToQRScreen();
  void activateQR(QString code);

 private:
  void showPage(int index);

  QRCodeScreen* qrCodeScreen;
  std::unique_ptr<::Ui::ServiceCode> ui;
  static constexpr int kMaxServiceIdLength = 50;
  QString qrCode;
  QString svcId;
};

}  // namespace kaltoui
