// The e-mail sign-in page of the main window: the user gives the address of the enterprise
// account, the agent mails a one-time password to it, and the inner password page takes over.
// The page also relays every sign-in result to the password page and shows the "blocked"
// countdown when the agent says that password requests or attempts are blocked.
//
// In activation mode 2 (activation by e-mail) the activation-code screen collects the address and
// this page is only the password stage of that activation.
//
// Inner pages: 0 the address form, 1 the password page. GUI thread only; the countdown ticks once
// a second and tests call its tick slot themselves.
#pragma once

#include <QTime>
#include <QTimer>
#include <QWidget>

#include "desktop/agentevent.h"
#include "desktop/link/activationreq.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace kaltoui {

class OtpScreen;

class AuthEmail : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxEmailLength = 100;

  explicit AuthEmail(QWidget* parent = nullptr);
  ~AuthEmail() override;

  void setSignInText(const QString& enterpriseName);
  void showServiceError();
  void clearServiceError();

  // For tests and the screenshot tool.
  OtpScreen* otpScreen() const { return otpPage; }
  int currentPage() const;
  QLineEdit* mailField() const { return mailInput; }
  QPushButton* nextButton() const { return emailAuthButton; }
  QPushButton* skipButton() const { return skipBtn; }
  QString statusText() const;
  QString signInText() const;
  QTimer& blockedTimer() { return attemptBlockedTimer; }

 signals:
  void goHome();
  void switchToEmailScreen();
  void sendMessageToActivate(QString message);
  void goActivation();
  void userregister(QString email);
  void userAuthResponse(kaltoui::Response response);
  void sendMailID(QString email);
  void sendToOtpScreen(kaltoui::ActivationReq req);
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();

 public slots:
  void clearEmailScreen();
  void signInReq();

 private slots:
  void skipButtonClicked();
  void nextButtonClicked();
  void goMainWin();

 public slots:
  void processUserAuthResponse(kaltoui::Response response);
  void enableNextButton(const QString& text);
  void goEmailScreen();
  void authADReq();
  void onAttemptBlockedTimeOut();

 private:
  void startBlockedCountdown(qint64 seconds);

  OtpScreen* otpPage;
  QStackedWidget* stackedWidget;
  QLabel* authText;
  QLineEdit* mailInput;
  QPushButton* emailAuthButton;
  QPushButton* skipBtn;
  QLabel* statusMessage;
  QTime attemptBlocked{0, 0, 0};
  QTimer attemptBlockedTimer;
};

}  // namespace kaltoui
