// The settings page of the main window: the agent's state in sections (session, account,
// connectivity test, compliance, peers, support, legal, deactivation, version) and a bottom bar
// with the sign-out (or sign-in) button, plus four sub-pages in a stack of its own: 1 feedback,
// 2 Access Gateway preference, 3 compliance notices, 4 peer devices.
//
// The main window hands it every agent snapshot with the previous one, and the page updates only
// the rows whose values changed; it relays list results to the sub-pages, asks for the lists when
// a sub-page is opened, and hides what depends on the agent while the link is down. Deactivation
// and sign-out start here: the deactivation password goes straight into the request; it is neither
// kept in a member nor logged.
//
// GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "desktop/agentevent.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/dialogs.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace kaltoui {

class Feedback;
class Notification;
class PagSelection;
class PeerDevices;

class Settings : public QWidget {
  Q_OBJECT

 public:
  Settings(std::shared_ptr<UrlOpener> opener, std::shared_ptr<Dialogs> dialogs,
           QWidget* parent = nullptr);
  ~Settings() override;

  void updateAgentInfo(AgentInfo info, const AgentInfo* previous);
  void showConnectedDetails();
  void hideConnectedDetails();
  void processDeactivateResponse(kaltoui::Response response);
  void showSignOutFailed();

  // For tests and the screenshot tool.
  Feedback* feedbackScreen() const { return feedbackPage; }
  PagSelection* pagSelectionScreen() const { return pagSelectionPage; }
  Notification* notificationScreen() const { return notificationPage; }
  PeerDevices* peerDevicesScreen() const { return peerDevicesPage; }
  int currentPage() const;
  bool inSignInMode() const { return signInMode; }
  bool needsDeactivationPassword() const { return deactivationNeedsPassword; }
  QString tryMeLink() const { return tryMeUrl; }

 signals:
  void goHome();
  void goAuth();
  void goAuthAD();
  void goActivate();
  void signOut();
  void feedbackResponse(kaltoui::Response response);
  void listPags(kaltoui::Response response, kaltoui::PAG pag, QString error);
  void listViolations(kaltoui::Response response, QString error);
  void listPeers(kaltoui::Response response, QString error);
  void clearFeedback();
  void Deactivate(QString password);
  void getPagList();
  void getViolationList();
  void getPeerList();
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();

 public slots:
  void backClicked();
  void feedBackbuttonClicked();
  void goSettings();
  void goPAGSelection();
  void processFeedbackResponse(kaltoui::Response response);
  void processPagsResponse(kaltoui::Response response, kaltoui::PAG pag, QString error);
  void processViolationListResponse(kaltoui::Response response, QString error);
  void processPeerListResponse(kaltoui::Response response, QString error);
  void openTosLink();
  void openEulaLink();
  void openPrivacyPolicy();
  void openTryMe();
  void signOutButtonClicked();
  void resetButtonClicked();
  void goNotification();
  void changeNotificationsIcon(bool notify);
  void goPeerListing();

 private:
  struct Form;
  void setDetailRow(QLabel* value, QLabel* title, const QString& text);
  void showInfoMessage(const QString& text);
  void showPage(int index);

  std::shared_ptr<UrlOpener> opener;
  std::shared_ptr<Dialogs> dialogs;
  Feedback* feedbackPage;
  PagSelection* pagSelectionPage;
  Notification* notificationPage;
  PeerDevices* peerDevicesPage;
  qint32 userIdMethod = 0;
  QString tryMeUrl;
  std::unique_ptr<Form> ui;
  bool signInMode = false;
  bool deactivationNeedsPassword = false;
};

}  // namespace kaltoui
