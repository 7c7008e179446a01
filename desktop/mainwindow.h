// The program's one top-level window: a fixed 376 x 699 window whose page stack holds the home
// page (brand title, enterprise name, connection state, the secure-connection switch, the brand
// image, a status line and the way to the settings) and the enrolment and settings pages. It owns
// the tray icon, the busy spinner laid over a page while a request is outstanding, and the restart
// question, and it is the one entry for everything the agent sends: each event stops the spinner,
// is read into an AgentInfo and a Response, is reflected into the window and is then acted on by
// its type and status.
//
// Pages: 0 home, 1 activation code, 2 service code (QR), 3 activation pending, 4 settings,
// 5 e-mail sign-in.
//
// GUI thread only.
#pragma once

#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTime>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/agentevent.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/dialogs.h"
#include "desktop/platform/scheduler.h"

class QMessageBox;

// The designer form's class carries the plain screen name: its retranslateUi uses it as the
// translation context, the same context as the screen's own texts.
namespace Ui {
class MainWindow;
}

namespace kaltoui {
class Activate;
class AuthEmail;
class ActivationPending;
class ServiceCode;
class Settings;
class WaitingSpinnerWidget;

struct MainWindowOptions {
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<UrlOpener> urlOpener;
  std::shared_ptr<Restarter> restarter;
  std::shared_ptr<RestartQuestion> restartQuestion;
  // Whether the desktop offers a system tray (closing the window then only hides it).
  std::function<bool()> trayAvailable;
  // The modal questions of the settings and feedback pages (Qt's dialogs when not set).
  std::shared_ptr<Dialogs> dialogs;
};

// The real desktop: Qt's timers, the desktop's URL handler, systemctl, a message box, the tray.
MainWindowOptions realMainWindowOptions();

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(MainWindowOptions options, QWidget* parent = nullptr);
  ~MainWindow() override;

  void setPage(int index);
  int currentPage() const;
  void showTrayMessage(const QString& text, int seconds);
  void showStatusText(const QString& text, int seconds);
  void updateActivationState(AgentInfo info, bool forceActivated);
  void applyToggleStyle(int position);

  // For tests and the screenshot tool.
  QString statusLine() const;
  QString connectionText() const;
  QString enterpriseText() const;
  bool switchShown() const;
  bool switchEnabled() const;
  int switchPosition() const;
  bool spinnerShown() const { return !spinner.isNull(); }
  bool isLoading() const { return loading; }
  bool loadingTimerActive() const { return loadingTimer.isActive(); }
  const std::optional<AgentInfo>& lastAgentInfo() const { return agentInfo; }
  ServiceCode* serviceCodeScreen() const { return serviceCodePage; }
  ActivationPending* activationPendingScreen() const { return activationPendingPage; }
  Activate* activateScreen() const { return activatePage; }
  Settings* settingsScreen() const { return settingsPage; }
  AuthEmail* authEmailScreen() const { return authEmailPage; }
  QSystemTrayIcon* tray() const { return trayIcon; }
  // Presses the switch's handle as the user would.
  void pressSwitch() { sliderPressed(); }

 signals:
  void secconnChangeToggleState(bool enable);
  void rebootCancelled();
  void userDeregistration();
  void activateQR(QString code);
  void qrScreenSwitched();
  void clearActivationScreen();
  void showQRCode(QString code);
  void activationError(kaltoui::ResponseType status);
  void verifyActivationError(kaltoui::ResponseType status);
  void userAuthResponse(kaltoui::Response response);
  void feedbackResponse(kaltoui::Response response);
  void listPags(kaltoui::Response response, kaltoui::PAG pag, QString error);
  void listViolations(kaltoui::Response response, QString error);
  void listPeers(kaltoui::Response response, QString error);
  void changeNotificationsIcon(bool notify);
  void signInReq();
  void authADReq();
  // A tray balloon was shown (its text).
  void trayMessageShown(QString text);

 public slots:
  void openSettings();
  void goHome();
  void goAuth();
  void goAuthSignIn();
  void goAuthAD();
  void goToEmailScreen();
  void handleAgentDisconnection();
  void handleAgentConnection();
  void handleAgentRefused(QString text);
  void processKaltoEvent(QJsonObject event);
  AgentInfo parseKaltoEvent(QJsonObject event);
  void toggleSwitch(int value);
  void sliderPressed();
  void actionTriggered(int action);
  void clearStatusText();
  void setActivationScreen();
  void setActivatedScreen();
  void agentDisconnectedNotification();
  void agentConnectedNotification();
  void signOut();
  void updateLoadingTime();
  void sysTrayMessageClicked();
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();
  void rebootRequired();
  void activateQRThroughCode();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void reflect(AgentInfo info);
  void dispatch(int type, const Response& response, const AgentInfo& info);
  void netAccessNotification(const NetAccessNotification& n);
  void trayActivated(QSystemTrayIcon::ActivationReason reason);
  bool signInCheck();

  MainWindowOptions options;
  Settings* settingsPage;
  Activate* activatePage;
  AuthEmail* authEmailPage;
  ActivationPending* activationPendingPage;
  ServiceCode* serviceCodePage;
  bool activationPending = false;
  bool activationScreensReset = false;
  QSystemTrayIcon* trayIcon;
  QPointer<WaitingSpinnerWidget> spinner;
  bool rebootAsking = false;
  // The status text of the last refused listener, cleared by the next trusted connection.
  QString refusalText;
  std::unique_ptr<::Ui::MainWindow> ui;
  std::optional<AgentInfo> agentInfo;
  QTimer loadingTimer;
  QTime loadingTime{0, 0, 0};
  bool authPageRequested = false;
  bool loading = false;
  QString qrCode;
};

}  // namespace kaltoui
