// The QR page of the enrolment road: it asks the agent for the one-time activation code, draws the
// code it is handed and at once sends the activation request with the same code, so that the agent
// keeps asking the controller until the scan is registered. Page 1 of the service-code screen.
// GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "desktop/link/activationreq.h"

// The designer form's class carries the plain screen name: its retranslateUi uses it as the
// translation context, the same context as the screen's own texts.
namespace Ui {
class QRCodeScreen;
}

namespace kaltoui {

// The code the agent handed out and the service ID the user gave (empty when none was asked).
struct QRActivationReq {
  QString code;
  QString svcId;
};

class QRCodeScreen : public QWidget {
  Q_OBJECT

 public:
  explicit QRCodeScreen(QWidget* parent = nullptr);
  ~QRCodeScreen() override;

  // Covers the page with the spinner and asks the agent for a code (not a new one).
  void requestQRCode();

  // The image now shown (tests).
  QImage shownImage() const;

 signals:
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();
  void generateQR(bool regenerate);
  void activate(kaltoui::ActivationReq req);
  void backButtonClicked();

 public slots:
  void showQRCode(kaltoui::QRActivationReq req);
  void regenerateQRCode();

 private:
  std::unique_ptr<::Ui::QRCodeScreen> ui;
};

}  // namespace kaltoui
