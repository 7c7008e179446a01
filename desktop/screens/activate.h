// The activation page of the flavours other than "zelt": the user types the activation code the
// administrator issued (or, in e-mail mode, an address and a name), optionally a device name,
// agrees to the licence and requests the activation. GUI thread only.
#pragma once

#include <QWidget>
#include <chrono>
#include <memory>

#include "desktop/agentevent.h"
#include "desktop/link/activationreq.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/scheduler.h"

// The designer form's class carries the plain screen name: its retranslateUi uses it as the
// translation context, the same context as the screen's own texts.
namespace Ui {
class Activate;
}

namespace kaltoui {

class Activate : public QWidget {
  Q_OBJECT

 public:
  Activate(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<UrlOpener> opener,
           QWidget* parent = nullptr);
  ~Activate() override;

  void showServiceError();
  void clearServiceError();
  void showStatusMessage(const QString& text, int seconds);
  QString statusText() const;

 signals:
  void activate(kaltoui::ActivationReq req);
  void sendtoOtpScreen(kaltoui::ActivationReq req);
  void startSpinner(QWidget* widget, bool disableParent);

 public slots:
  void clearActivationScreen();
  void onActivateAccountRequest();
  void activateButton();
  void activationError(kaltoui::ResponseType status);
  void openSupportLink();
  void openEula();
  void clearStatusText();
  void userAuthMessages(QString errorMessages);

 private:
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<UrlOpener> opener;
  static constexpr int kMaxInputLength = 100;
  std::unique_ptr<::Ui::Activate> ui;
};

}  // namespace kaltoui
