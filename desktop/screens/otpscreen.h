// The one-time-password page inside the e-mail sign-in screen: the user types the password mailed
// to the address of the sign-in and sends it for verification. Three countdowns, started by the
// agent's results, show how long the password stays valid, when a new one may be requested, and
// how long attempts stay blocked.
//
// Activation mode 2 (activation by e-mail) sends the password inside the activation request that
// the activation-code screen handed over; every other mode sends a user-activation request.
//
// Countdown values are spans of seconds counted from the result, never points in time, and are
// taken modulo 24 hours. The timers tick once a second; tests call the tick slots themselves.
//
// GUI thread only.
#pragma once

#include <QTime>
#include <QTimer>
#include <QWidget>

#include "desktop/agentevent.h"
#include "desktop/link/activationreq.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kaltoui {

class OtpScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxOtpLength = 50;

  explicit OtpScreen(QWidget* parent = nullptr);
  ~OtpScreen() override;

  void showServiceError();
  void clearServiceError();

  // For tests and the screenshot tool.
  QLineEdit* otpField() const { return otpInput; }
  QPushButton* submitButton() const { return submitBtn; }
  QPushButton* resendButton() const { return resendBtn; }
  QPushButton* cancelButton() const { return cancelBtn; }
  QPushButton* backButton() const { return backBtn; }
  QString statusText() const;
  QString validText() const;
  QString retryText() const;
  bool isBlocked() const { return blocked; }
  QTimer& validityTimer() { return validityTimer_; }
  QTimer& resendTimer() { return resendTimer_; }
  QTimer& attemptBlockedTimer() { return attemptBlockedTimer_; }

 signals:
  void goMainWin();
  void goEmailScreen();
  void goActivation();
  void deviceActivate(kaltoui::ActivationReq req);
  void useractivate(QString email, QString otp);
  void userRegistration(QString email);
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();

 public slots:
  void clearOtpScreen();
  void cancelClicked();
  void submitClicked();
  void processResponse(kaltoui::Response response);
  void enableSubmitButton(const QString& text);
  void backButtonClicked();
  void getMailID(QString email);
  void getActivationDetails(kaltoui::ActivationReq req);
  void resendButtonClicked();
  void onValidityTimeOut();
  void onResendTimeOut();
  void onAttemptBlockedTimeOut();

 private:
  QString mailId;
  ActivationReq activationReq;
  bool blocked = false;
  QTime validity{0, 0, 0};
  QTime resend{0, 0, 0};
  QTime attemptBlocked{0, 0, 0};
  QTimer validityTimer_;
  QTimer resendTimer_;
  QTimer attemptBlockedTimer_;
  QLineEdit* otpInput;
  QPushButton* submitBtn;
  QPushButton* resendBtn;
  QPushButton* cancelBtn;
  QPushButton* backBtn;
  QLabel* retryTimer;
  QLabel* validLabel;
  QLabel* statusMessage;
};

// 00:00:00 plus `seconds` (negative counts as none), modulo 24 hours.
QTime countdownFrom(qint64 seconds);
// Whether a countdown value has reached 00:00:00.
bool countdownDone(const QTime& t);

}  // namespace kaltoui
