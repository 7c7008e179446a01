/*
 * Builds the main window and its stack of pages, turns the agent's events into pages, texts and a
 * switch position, and sends the user's actions back to the agent link as signals. An event enters
 * at processKaltoEvent, is compared with the last report in reflect, and then goes to dispatch
 * when it carries a response. The last report is kept in agentInfo, which the switch handlers and
 * sign-in checks also read. For that reason reflect stores the new report before it moves the
 * switch, and before dispatch dereferences it. A few flags (activationPending, authPageRequested,
 * activationScreensReset) carry page decisions from one event to the next.
 */
#include "desktop/mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/screens/activate.h"
#include "desktop/screens/activationpending.h"
#include "desktop/screens/authemail.h"
#include "desktop/screens/servicecode.h"
#include "desktop/screens/settings.h"
#include "desktop/styles.h"
#include "desktop/widgets/waitingspinnerwidget.h"
#include "ui_mainwindow.h"

namespace kaltoui {

using namespace std::chrono_literals;

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::MainWindow".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(MainWindow)
};

// The values are indexes in the form's screenStack, so they must match the positions at which the
// constructor inserts the pages. currentPage() returns the same numbers.
enum Page { kHome = 0, kActivate = 1, kServiceCode = 2, kPending = 3, kSettings = 4, kAuth = 5 };

// Groove "__bgColor__", handle "__sliderColor__".
const QString kToggleStyle = QStringLiteral(
    "QSlider{padding: 10px;}"
    "QSlider::groove:horizontal{background: __bgColor__; border: 1px solid #5c5c5c; "
    "height: 12px; width: 36px; padding: 8px; border-radius: 15px;}"
    "QSlider::handle:horizontal{background: __sliderColor__; border: 1px solid #5c5c5c; "
    "width: 31px; height: 36px; margin: -10px; border-radius: 15px;}");
// While a disconnection is in progress the handle stays white.
const QString kToggleDisconnectingStyle = QStringLiteral(
    "QSlider{padding: 10px;}"
    "QSlider::groove:horizontal{background: __bgColor__; border: 1px solid #5c5c5c; "
    "height: 12px; width: 36px; padding: 8px; border-radius: 15px;}"
    "QSlider::handle:horizontal{background: white; border: 1px solid #5c5c5c; "
    "width: 31px; height: 36px; margin: -10px; border-radius: 15px;}");

// Fills both placeholders in a copy of kToggleStyle, so the shared template keeps them for the
// next call. The groove takes the first colour and the handle the second.
QString toggleStyle(const QString& groove, const QString& handle) {
  QString s = kToggleStyle;
  s.replace(QLatin1String(kBgColorPlaceholder), groove);
  s.replace(QLatin1String(kSliderColorPlaceholder), handle);
  return s;
}

}  // namespace

// Supplies the real services behind the window's side effects. Tray availability is a function and
// not a stored bool, because closeEvent asks for it at the moment of closing and a tray can come
// or go while the application runs.
MainWindowOptions realMainWindowOptions() {
  MainWindowOptions o;
  o.scheduler = realScheduler();
  o.urlOpener = realUrlOpener();
  o.restarter = realRestarter();
  o.restartQuestion = realRestartQuestion();
  o.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  o.dialogs = realDialogs();
  return o;
}

// The order matters here: setupUi creates the widgets used below, the pages are made before they
// are inserted and connected, and the switch gets its first style before its signals are
// connected. The link's present state is read last, after its signals are wired.
MainWindow::MainWindow(MainWindowOptions opts, QWidget* parent)
    : QMainWindow(parent), options(std::move(opts)), ui(std::make_unique<::Ui::MainWindow>()) {
  trayIcon = new QSystemTrayIcon(this);
  ui->setupUi(this);
  kaltointf* link = kaltointf::getInstance();

  // Settings receives the dialogs in its constructor, so the default has to be filled in before
  // the pages are made.
  if (!options.dialogs) options.dialogs = realDialogs();
  settingsPage = new Settings(options.urlOpener, options.dialogs);
  activatePage = new Activate(options.scheduler, options.urlOpener);
  serviceCodePage = new ServiceCode();
  authEmailPage = new AuthEmail();
  activationPendingPage = new ActivationPending(options.scheduler);

  setStyleSheet(styles::kPage);
  ui->titleBar->setStyleSheet(fillColors(styles::kTitleBar));
  ui->titleBar->setText(branding().appDisplayName);
  ui->staticIcon->setMinimumSize(branding().homeImageSize);
  ui->staticIcon->setMaximumSize(branding().homeImageSize);
  ui->staticIcon->setPixmap(QPixmap(branding().connectImagePath));
  // Long status texts (blocked subnets) must not touch the window's edges.
  ui->statusText->setContentsMargins(12, 0, 12, 0);

  // Pages go in by ascending index because QStackedWidget appends when an index lies past the end.
  // Inserting kSettings (4) before kActivate (1), for instance, would leave pages at numbers that
  // differ from Page. The stack also becomes the parent of the pages, which were created without
  // one.
  ui->screenStack->insertWidget(kActivate, activatePage);
  ui->screenStack->insertWidget(kServiceCode, serviceCodePage);
  ui->screenStack->insertWidget(kPending, activationPendingPage);
  ui->screenStack->insertWidget(kSettings, settingsPage);
  ui->screenStack->insertWidget(kAuth, authEmailPage);

  trayIcon->setIcon(QIcon(branding().logoPath));
  trayIcon->setToolTip(branding().appDisplayName);
  trayIcon->setVisible(true);
  connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);

  ui->toggleButton->setRange(0, 1);
  ui->toggleButton->setTickInterval(1);
  // Styled as off until the agent reports otherwise (no notification is connected yet).
  applyToggleStyle(0);

  connect(activatePage, &Activate::startSpinner, this, &MainWindow::startSpinner);
  connect(authEmailPage, &AuthEmail::startSpinner, this, &MainWindow::startSpinner);
  connect(authEmailPage, &AuthEmail::stopSpinner, this, &MainWindow::stopSpinner);
  connect(authEmailPage, &AuthEmail::goHome, this, &MainWindow::goHome);
  connect(this, &MainWindow::signInReq, authEmailPage, &AuthEmail::signInReq);
  connect(this, &MainWindow::authADReq, authEmailPage, &AuthEmail::authADReq);
  connect(this, &MainWindow::userAuthResponse, authEmailPage, &AuthEmail::processUserAuthResponse);
  connect(activatePage, &Activate::sendtoOtpScreen, authEmailPage, &AuthEmail::sendToOtpScreen);
  connect(authEmailPage, &AuthEmail::goActivation, this, &MainWindow::setActivationScreen);
  connect(authEmailPage, &AuthEmail::switchToEmailScreen, this, &MainWindow::goToEmailScreen);
  connect(authEmailPage, &AuthEmail::sendMessageToActivate, activatePage,
          &Activate::userAuthMessages);
  connect(settingsPage, &Settings::startSpinner, this, &MainWindow::startSpinner);
  connect(settingsPage, &Settings::stopSpinner, this, &MainWindow::stopSpinner);
  connect(this, &MainWindow::changeNotificationsIcon, settingsPage,
          &Settings::changeNotificationsIcon);
  connect(settingsPage, &Settings::goHome, this, &MainWindow::goHome);
  connect(settingsPage, &Settings::goAuth, this, &MainWindow::goAuthSignIn);
  connect(settingsPage, &Settings::goAuthAD, this, &MainWindow::goAuthAD);
  connect(settingsPage, &Settings::signOut, this, &MainWindow::signOut);
  connect(settingsPage, &Settings::Deactivate, link, &kaltointf::deactivate);
  connect(settingsPage, &Settings::goActivate, this, &MainWindow::setActivationScreen);
  connect(settingsPage, &Settings::getPagList, link, &kaltointf::getPAGList);
  connect(settingsPage, &Settings::getViolationList, link, &kaltointf::getViolationList);
  connect(settingsPage, &Settings::getPeerList, link, &kaltointf::getPeerList);
  connect(this, &MainWindow::feedbackResponse, settingsPage, &Settings::processFeedbackResponse);
  connect(this, &MainWindow::listPags, settingsPage, &Settings::processPagsResponse);
  connect(this, &MainWindow::listViolations, settingsPage, &Settings::processViolationListResponse);
  connect(this, &MainWindow::listPeers, settingsPage, &Settings::processPeerListResponse);
  connect(serviceCodePage, &ServiceCode::startSpinner, this, &MainWindow::startSpinner);
  // valueChanged also fires for setValue calls made by this class, so toggleSwitch runs for
  // programmatic moves as well as for the user's. applyToggleStyle and toggleSwitch rely on this
  // and must stay safe to re-enter.
  connect(ui->toggleButton, &QSlider::valueChanged, this, &MainWindow::toggleSwitch);
  connect(ui->toggleButton, &QSlider::sliderPressed, this, &MainWindow::sliderPressed);
  connect(ui->toggleButton, &QSlider::actionTriggered, this, &MainWindow::actionTriggered);
  for (QPushButton* b : {ui->settingsNavButton, ui->settingsButton, ui->settingsIcon}) {
    connect(b, &QPushButton::clicked, this, &MainWindow::openSettings);
  }
  connect(activationPendingPage, &ActivationPending::goHome, this, &MainWindow::goHome);
  connect(activationPendingPage, &ActivationPending::goSettings, this, &MainWindow::openSettings);
  connect(this, &MainWindow::userDeregistration, link, &kaltointf::userDeregistration);
  connect(this, &MainWindow::activationError, activatePage, &Activate::activationError);
  connect(this, &MainWindow::clearActivationScreen, activatePage, &Activate::clearActivationScreen);
  connect(this, &MainWindow::verifyActivationError, activationPendingPage,
          &ActivationPending::verifyActivationError);
  connect(link, &kaltointf::sendKaltoEvent, this, &MainWindow::processKaltoEvent);
  connect(link, &kaltointf::agentDisconnected, this, &MainWindow::handleAgentDisconnection);
  connect(link, &kaltointf::agentConnected, this, &MainWindow::handleAgentConnection);
  connect(link, &kaltointf::agentRefused, this, &MainWindow::handleAgentRefused);
  connect(this, &MainWindow::secconnChangeToggleState, link, &kaltointf::togglesecurechannelstatus);
  connect(this, &MainWindow::rebootCancelled, link, &kaltointf::rebootCancelled);
  connect(&loadingTimer, &QTimer::timeout, this, &MainWindow::updateLoadingTime);
  connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::sysTrayMessageClicked);
  connect(this, &MainWindow::showQRCode, serviceCodePage, &ServiceCode::showQRCode);
  connect(this, &MainWindow::qrScreenSwitched, serviceCodePage, &ServiceCode::qrScreenSwitched);
  connect(this, &MainWindow::activateQR, serviceCodePage, &ServiceCode::activateQR);

  // A connection or loss before the connects above was not seen by this window, so the current
  // state is read once. The steps match handleAgentDisconnection, and handleAgentConnection undoes
  // them when the agent comes up.
  if (!link->isConnected()) {
    ui->toggleSwitchWidget->setEnabled(false);
    ui->statusText->setText(Texts::tr("Unable to connect with application service"));
    activationPendingPage->showServiceError();
    settingsPage->hideConnectedDetails();
    activatePage->showServiceError();
    authEmailPage->showServiceError();
    serviceCodePage->agentDisconnectedNotification();
  }
}

// Defined here and not inline because destroying the unique_ptr to the form needs the complete
// ::Ui::MainWindow type, which ui_mainwindow.h provides.
MainWindow::~MainWindow() = default;

QString MainWindow::statusLine() const { return ui->statusText->text(); }
QString MainWindow::connectionText() const { return ui->connStatus->text(); }
QString MainWindow::enterpriseText() const { return ui->enterpriseName->text(); }
// isHidden() tells whether the widget itself was hidden. isVisible() would also be false while the
// whole window is hidden in the tray, and the answer would then say nothing about the switch.
bool MainWindow::switchShown() const { return !ui->toggleSwitchWidget->isHidden(); }
bool MainWindow::switchEnabled() const { return ui->toggleSwitchWidget->isEnabled(); }
int MainWindow::switchPosition() const { return ui->toggleButton->value(); }
int MainWindow::currentPage() const { return ui->screenStack->currentIndex(); }

void MainWindow::setPage(int index) {
  if (ui->screenStack->currentIndex() != index) ui->screenStack->setCurrentIndex(index);
}

// Takes seconds while QSystemTrayIcon expects milliseconds, so 5 becomes 5000. The signal reports
// the text even if the desktop shows no balloon.
void MainWindow::showTrayMessage(const QString& text, int seconds) {
  trayIcon->showMessage(branding().appDisplayName, text, QSystemTrayIcon::NoIcon, seconds * 1000);
  emit trayMessageShown(text);
}

// Shows a text for a limited time. The clearing does not check which text is present: with a 5
// second text at 0 s and an 8 second text at 3 s, the second one disappears at 5 s, after 2
// seconds.
void MainWindow::showStatusText(const QString& text, int seconds) {
  ui->statusText->setText(text);
  // Earlier clearings are not cancelled: one may clear a later text early.
  options.scheduler->singleShot(std::chrono::seconds(seconds), this, [this] { clearStatusText(); });
}

void MainWindow::clearStatusText() { ui->statusText->clear(); }

void MainWindow::agentDisconnectedNotification() {
  ui->statusText->setText(Texts::tr("Unable to connect with application service"));
}

// Clears the line only if it still holds the connection failure text, so that a newer message,
// such as an authentication result, survives. The comparison uses the translated text, so it must
// be the same source string that the failure paths set.
void MainWindow::agentConnectedNotification() {
  if (ui->statusText->text() == Texts::tr("Unable to connect with application service")) {
    ui->statusText->clear();
  }
}

void MainWindow::updateLoadingTime() {
  loadingTime = loadingTime.addSecs(1);
  // Keeps the second within 0 to 3, the index range of kDots. From 3 the next tick gives 4, which
  // wraps to 0 and shows the blank entry; the following ticks show one, two and three dots.
  if (loadingTime.second() >= 4) loadingTime = QTime(0, 0, 0);
  static const char* const kDots[] = {
      QT_TRANSLATE_NOOP("MainWindow", "   "), QT_TRANSLATE_NOOP("MainWindow", ".  "),
      QT_TRANSLATE_NOOP("MainWindow", ".. "), QT_TRANSLATE_NOOP("MainWindow", "...")};
  ui->statusText->setText(Texts::tr("Fetching Information") +
                          Texts::tr(kDots[loadingTime.second()]));
}

// Opens the sign-in page when the last report has no e-mail and user identification method 1.
// Returns whether it did so; before the first report it does nothing.
bool MainWindow::signInCheck() {
  if (agentInfo && agentInfo->email.isEmpty() && agentInfo->userIdMethod == 1) {
    goAuthSignIn();
    return true;
  }
  return false;
}

// Handles a press on the switch handle. The value read here is still the position before the
// change, so 1 means the user asks to switch off and 0 to switch on. The request goes to the agent
// in both cases, and the final position follows from the agent's next report through reflect.
void MainWindow::sliderPressed() {
  if (!kaltointf::getInstance()->isConnected()) {
    ui->statusText->setText(Texts::tr("Unable to connect with application service"));
    return;
  }
  agentConnectedNotification();
  if (ui->toggleButton->value() == 1) {
    // While the agent reports connected (status 2), the switch stays at 1 and just its text and
    // style show the disconnection. Calling toggleSwitch(0) would move it before the agent has
    // acted.
    if (agentInfo && agentInfo->secConn.status == 2) {
      ui->connStatus->setText(Texts::tr("You're disconnecting..."));
      QString s = kToggleDisconnectingStyle;
      s.replace(QLatin1String(kBgColorPlaceholder), branding().primaryColor);
      ui->toggleButton->setStyleSheet(s);
    } else {
      toggleSwitch(0);
    }
    emit secconnChangeToggleState(false);
  } else {
    if (agentInfo && agentInfo->secConn.status == 4) {
      ui->connStatus->setText(Texts::tr("You're connecting..."));
    } else {
      toggleSwitch(1);
    }
    // The sign-in page may open here, but the connect request is still sent afterwards, whatever
    // signInCheck returns.
    signInCheck();
    emit secconnChangeToggleState(true);
  }
}

// Covers keyboard steps and clicks on the groove, which do not press the handle. Actions outside
// the four single and page steps, such as a drag (SliderMove), are ignored here because
// sliderPressed already deals with the handle.
void MainWindow::actionTriggered(int action) {
  if (action < QAbstractSlider::SliderSingleStepAdd ||
      action > QAbstractSlider::SliderPageStepSub) {
    return;
  }
  if (kaltointf::getInstance()->isConnected()) {
    // QAbstractSlider emits actionTriggered after it has adjusted sliderPosition() but before
    // value() follows. With the switch at 0, a step up gives sliderPosition() 1 while value() is
    // still 0, so reading value() would send the opposite request.
    agentConnectedNotification();
    // The position after the action.
    emit secconnChangeToggleState(ui->toggleButton->sliderPosition() != 0);
  } else {
    ui->statusText->setText(Texts::tr("Unable to connect with application service"));
  }
}

// Runs on each change of the slider's value and directly from sliderPressed. It holds the switch
// at the position the agent last confirmed: a move that contradicts the stored status is put back
// and shown as a transition, and other moves are just styled.
void MainWindow::toggleSwitch(int value) {
  // Example: status is 2 and the user steps from 1 to 0. setValue(1) re-enters this method with
  // value 1, where neither case applies and the on style is set. The outer call then writes the
  // disconnecting text, after the nested call has finished.
  if (agentInfo && agentInfo->secConn.status == 2 && ui->toggleButton->value() == 0) {
    ui->toggleButton->setValue(1);
    ui->connStatus->setText(Texts::tr("You're disconnecting..."));
    return;
  }
  // The reverse case: status 4 and a move from 0 to 1 puts the switch back to 0. The check for a
  // missing sign-in belongs to the attempt to connect, so it is made here and not in the branch
  // above.
  if (agentInfo && agentInfo->secConn.status == 4 && ui->toggleButton->value() == 1) {
    signInCheck();
    ui->toggleButton->setValue(0);
    ui->connStatus->setText(Texts::tr("You're connecting..."));
    return;
  }
  applyToggleStyle(value);
}

// Moves the switch and styles it to match. If setValue changes the value, toggleSwitch runs first
// and calls back in here; that second setValue finds the value unchanged and emits nothing, so the
// nesting ends.
void MainWindow::applyToggleStyle(int position) {
  ui->toggleButton->setValue(position);
  if (position == 1) {
    // A switch the user may not operate gets the secondary colour on its handle. This reads the
    // stored report, so reflect has to replace agentInfo before it calls this method.
    const bool locked = agentInfo && agentInfo->secConn.userControlDisabled;
    ui->toggleButton->setStyleSheet(toggleStyle(
        branding().primaryColor, locked ? branding().secondaryColor : QStringLiteral("#FFF")));
  } else if (position == 0) {
    ui->toggleButton->setStyleSheet(toggleStyle(branding().secondaryColor, QStringLiteral("#FFF")));
  }
}

// Chooses the page that fits the activation state: 0 leads to activation, 2 to the pending page,
// and 1 to sign-in or home. The report is taken by value so that forceActivated can override its
// state for this call without changing agentInfo.
void MainWindow::updateActivationState(AgentInfo info, bool forceActivated) {
  if (forceActivated) {
    info.activationState = 1;
  } else if (info.activationState == 0) {
    // A user already on an activation page stays there. Going through setActivationScreen again
    // would clear the activation page at each such report and lose what was typed.
    const int page = currentPage();
    if (page == kActivate || page == kServiceCode) return;
    // In activation mode 2 the authentication page is also left in place, while in other modes it
    // gives way to the activation page. Resetting the flag lets the next activated report clear
    // the activation pages once more.
    if (!(branding().activationMode == 2 && page == kAuth)) setActivationScreen();
    activationScreensReset = false;
    return;
  }
  // An activated device still needs a user when secure connection is enabled, identification
  // method is 1 and no e-mail is known. This comes before the state 1 handling below, which would
  // otherwise go from the activation page straight to home.
  if (!isZeltFlavour() && info.activationState == 1 && info.email.isEmpty() &&
      info.secConn.enabled && info.userIdMethod == 1 && currentPage() != kAuth) {
    emit clearActivationScreen();
    goAuthSignIn();
    return;
  }
  // The flag outlives the page change: goHome leads back to the pending page, instead of home,
  // until a report with state 1 is handled while an activation or pending page is shown.
  if (info.activationState == 2) {
    activationPending = true;
    setPage(kPending);
    return;
  }
  if (info.activationState != 1) return;
  const int activationPage = isZeltFlavour() ? kServiceCode : kActivate;
  const int page = currentPage();
  if (page == activationPage || page == kPending) {
    activationPending = false;
    setPage(kHome);
  } else if (page == kAuth && !info.email.isEmpty()) {
    setPage(activationPending ? kPending : kHome);
  }
  // Runs once for each activation, not at each report with state 1, so the pages are emptied a
  // single time and are ready if the device is deactivated later.
  if (!activationScreensReset) {
    activatePage->clearActivationScreen();
    serviceCodePage->switchToServiceCodeScreen();
    serviceCodePage->clearServiceIDScreen();
    activationScreensReset = true;
  }
}

void MainWindow::setActivationScreen() {
  if (isZeltFlavour()) {
    emit qrScreenSwitched();
    setPage(kServiceCode);
  } else {
    activatePage->clearActivationScreen();
    setPage(kActivate);
  }
}

// Leaves home and settings alone, so a user reading the settings is not moved when an activation
// reply arrives.
void MainWindow::setActivatedScreen() {
  const int page = currentPage();
  if (page == kHome || page == kSettings) return;
  goHome();
}

void MainWindow::sysTrayMessageClicked() {
  show();
  activateWindow();
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  if (isVisible()) {
    hide();
  } else {
    show();
    activateWindow();
  }
}

// One spinner at a time: a second request while one is running is ignored, even for another
// widget. processKaltoEvent stops it as soon as any agent event arrives.
void MainWindow::startSpinner(QWidget* widget, bool disableParent) {
  if (spinner) return;
  auto* s = new WaitingSpinnerWidget(widget, true, disableParent);
  s->setColor(QColor(branding().primaryColor));
  s->setBackgroundColor(QColor(QStringLiteral("#BBFFFFFF")));
  s->start();
  spinner = s;
}

void MainWindow::stopSpinner() {
  if (!spinner) return;
  spinner->stop();
  spinner->hide();
  // A stopped spinner is of no further use; its parent would otherwise collect them.
  spinner->deleteLater();
  spinner = nullptr;
}

// Asks whether to restart and either starts the restart or tells the agent that the user declined.
// The window is shown first so that the question has a visible parent.
void MainWindow::rebootRequired() {
  show();
  // Guards against a second question while the first is open, since the agent's notifications can
  // repeat. A repeated request then just shows the window.
  if (rebootAsking) return;
  rebootAsking = true;
  const QString text =
      branding().appDisplayName +
      QStringLiteral(" requires a system restart. Click 'OK' to restart the system.");
  if (options.restartQuestion->ask(this, text)) {
    if (!options.restarter->restart()) qWarning("the system restart could not be started");
    // Stays set: later requests only bring the window forward.
    return;
  }
  emit rebootCancelled();
  // After a refusal the guard stays for another half second, so repeated requests arriving right
  // behind the first do not open the question again.
  options.scheduler->singleShot(500ms, this, [this] { rebootAsking = false; });
}

// Called from timers, so it reads qrCode when the delay ends. If a newer code arrived in the
// meantime, that one is used.
void MainWindow::activateQRThroughCode() { emit activateQR(qrCode); }

void MainWindow::signOut() { emit userDeregistration(); }

// With a tray the close button just hides the window and the application keeps running. Without
// one there would be no way to bring the window back, so closing ends the application.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (options.trayAvailable()) {
    hide();
    event->ignore();
  } else {
    event->accept();
    QApplication::quit();
  }
}

void MainWindow::openSettings() { setPage(kSettings); }

void MainWindow::goHome() { setPage(activationPending ? kPending : kHome); }

void MainWindow::goAuth() {
  authPageRequested = true;
  setPage(kAuth);
}

// The page is cleared and told to show its sign-in form before it becomes visible. Setting
// authPageRequested keeps reflect from opening it again at each report that still has no e-mail.
void MainWindow::goAuthSignIn() {
  authPageRequested = true;
  authEmailPage->clearEmailScreen();
  emit signInReq();
  setPage(kAuth);
}

void MainWindow::goAuthAD() { emit authADReq(); }

void MainWindow::goToEmailScreen() { setPage(kAuth); }

// Undoes what handleAgentDisconnection did. The stored report survives a disconnection, so it is
// used here until the agent sends a new one.
void MainWindow::handleAgentConnection() {
  // A refusal of an earlier listener no longer holds once a trusted connection is up.
  if (!refusalText.isEmpty() && ui->statusText->text() == refusalText) ui->statusText->clear();
  refusalText.clear();
  // The switch is released only if the last report allows the user to operate it. Before a first
  // report it stays disabled, and reflect sets it once the state is known.
  if (agentInfo && agentInfo->secConn.enabled && !agentInfo->secConn.userControlDisabled) {
    ui->toggleSwitchWidget->setEnabled(true);
  }
  agentConnectedNotification();
  activationPendingPage->requestStatusCheck();
  activationPendingPage->clearServiceError();
  settingsPage->showConnectedDetails();
  activatePage->clearServiceError();
  authEmailPage->clearServiceError();
  serviceCodePage->agentConnectedNotification();
}

void MainWindow::handleAgentDisconnection() {
  ui->toggleSwitchWidget->setEnabled(false);
  ui->statusText->setText(Texts::tr("Unable to connect with application service"));
  activationPendingPage->showServiceError();
  settingsPage->hideConnectedDetails();
  activatePage->showServiceError();
  authEmailPage->showServiceError();
  serviceCodePage->agentDisconnectedNotification();
}

// The text is kept so that handleAgentConnection can recognise it later and clear the status line
// only if it still shows this refusal.
void MainWindow::handleAgentRefused(QString text) {
  refusalText = text;
  ui->statusText->setText(text);
}

AgentInfo MainWindow::parseKaltoEvent(QJsonObject event) { return parseAgentInfo(event); }

// Entry point for each agent event. Any event ends the spinner, whether or not it answers the
// request that started it. The device state is taken over first and the response is handled
// second, so dispatch works with the new report.
void MainWindow::processKaltoEvent(QJsonObject event) {
  stopSpinner();
  const int type = eventType(event);
  AgentInfo info = parseKaltoEvent(event);
  const Response response = parseResponse(event);
  // The code is stored as well as shown, because the delayed retries in dispatch send it again
  // later.
  if (!response.qrCode.isEmpty() && isZeltFlavour()) {
    qrCode = response.qrCode;
    emit showQRCode(qrCode);
  }
  reflect(info);
  // Events without a response end here, except updates, which go on to dispatch and match no case
  // there. reflect has set agentInfo by this point, so the dereference below is valid.
  if (type != kEventUpdate && responseIsEmpty(event)) return;
  dispatch(type, response, *agentInfo);
}

// Applies one report in numbered steps, most of which act on a difference from the previous
// report. Without a previous report, changed() is true for each field, so the first event fills in
// the whole window. The report is a copy because step 1 may blank its secure connection part
// before it is stored.
void MainWindow::reflect(AgentInfo info) {
  const std::optional<AgentInfo> previous = agentInfo;
  const auto changed = [&previous](auto field) { return !previous || field(*previous); };

  // 1. Data available.
  if (changed([&](const AgentInfo& p) { return p.dataAvailable != info.dataAvailable; })) {
    if (info.dataAvailable) {
      loading = false;
      loadingTimer.stop();
      ui->statusText->clear();
      updateActivationState(info, false);
    } else {
      loading = true;
      // An activated device keeps its page while data is being fetched; the other states can
      // already be placed without the data.
      if (info.activationState != 1) updateActivationState(info, false);
      loadingTimer.start(1000);
    }
  }
  // Without data the secure connection reads as disabled, here, in the settings and in the copy.
  if (!info.dataAvailable) info.secConn = SecConnInfo{};
  // 2.
  if (info.activationState != 1 && branding().appDisplayName == QLatin1String("Ferovant")) {
    updateActivationState(info, false);
  }
  // 3.
  if (previous && info.activationState != previous->activationState) {
    updateActivationState(info, false);
  }
  // 4. Enterprise name.
  if (changed([&](const AgentInfo& p) { return p.enterpriseName != info.enterpriseName; })) {
    ui->enterpriseName->setText(info.enterpriseName);
    authEmailPage->setSignInText(info.enterpriseName);
  }
  // 5. E-mail.
  if (!previous || info.email.isEmpty() || info.email != previous->email) {
    // The same conditions as in updateActivationState. Here they are tested again because that
    // method runs on changes of data or activation state, while a sign-out may change nothing but
    // the e-mail.
    const bool forcedSignIn = !isZeltFlavour() && info.activationState == 1 &&
                              info.email.isEmpty() && info.secConn.enabled &&
                              info.userIdMethod == 1;
    if (forcedSignIn) {
      // Opens the sign-in page the first time it is needed, and again when the e-mail has just
      // vanished. Example: a change from "a@b" to empty opens it, but a following report that is
      // empty again does not, so a user who went to the settings is not pulled back.
      if (currentPage() != kAuth &&
          (!authPageRequested || (previous && previous->email != info.email))) {
        authPageRequested = true;
        authEmailPage->clearEmailScreen();
        emit signInReq();
        setPage(kAuth);
      }
    } else if (!info.email.isEmpty() && currentPage() != kHome && currentPage() != kSettings) {
      goHome();
    }
  }
  // 6. User authentication state.
  if (changed([&](const AgentInfo& p) { return p.userAuthState != info.userAuthState; })) {
    switch (info.userAuthState) {
      case 0:
        break;
      case 1:
        ui->statusText->setText(Texts::tr("User authentication is in progress"));
        break;
      case 2:
        showStatusText(Texts::tr("User authentication failed"), 5);
        break;
      case 3:
        showStatusText(Texts::tr("User authentication successful"), 4);
        break;
      default:
        ui->statusText->clear();
        break;
    }
  }
  // 7. Compliance notices waiting.
  if (changed([&](const AgentInfo& p) { return p.notifyViolation != info.notifyViolation; })) {
    // The icon follows changes of the flag and not its value. After dispatch has reset it for a
    // received violation list, further reports with an unchanged true leave it plain.
    ui->settingsIcon->setIcon(QIcon(info.notifyViolation
                                        ? QStringLiteral(":/images/settingsNotification.png")
                                        : QStringLiteral(":/images/settings.png")));
    emit changeNotificationsIcon(info.notifyViolation);
  }
  // 8.
  settingsPage->updateAgentInfo(info, previous ? &*previous : nullptr);
  // 9. Secure connection.
  std::optional<std::pair<QString, int>> connection;
  // Status gives the switch position and the connection text, while state gives a short progress
  // message. The text and position are collected in connection and applied in step 11, after the
  // report has been stored.
  const SecConnInfo& sc = info.secConn;
  if (sc.enabled) {
    if (ui->toggleSwitchWidget->isHidden()) ui->toggleSwitchWidget->show();
    ui->toggleSwitchWidget->setEnabled(!sc.userControlDisabled);
    switch (sc.status) {
      // Statuses 1, 2, 3 and 5 put the switch at 1, including a disconnection in progress; 4 and
      // unknown values put it at 0.
      case 1:
        connection.emplace(Texts::tr("You're connecting..."), 1);
        break;
      case 2:
        connection.emplace(Texts::tr("You're connected!"), 1);
        break;
      case 3:
        connection.emplace(Texts::tr("You're disconnecting..."), 1);
        break;
      case 5:
        connection.emplace(Texts::tr("You're already in the network"), 1);
        break;
      default:
        connection.emplace(Texts::tr("You're not connected"), 0);
        break;
    }
    // On the first report older text is removed before the progress message below is set; the
    // other way round would erase that message.
    if (!previous) clearStatusText();
    if (changed([&](const AgentInfo& p) { return p.secConn.state != sc.state; })) {
      static const char* const kStates[] = {
          nullptr,
          QT_TRANSLATE_NOOP("MainWindow", "Discovery In Progress"),
          QT_TRANSLATE_NOOP("MainWindow", "Fetching Preferred Access Gateway Information"),
          QT_TRANSLATE_NOOP("MainWindow", "Checking Preferred Access Gateway Reachability"),
          QT_TRANSLATE_NOOP("MainWindow", "Fetching Profile"),
          QT_TRANSLATE_NOOP("MainWindow", "You're Already in the Network"),
          QT_TRANSLATE_NOOP("MainWindow", "Creating Session"),
          QT_TRANSLATE_NOOP("MainWindow", "Session Timeout"),
          QT_TRANSLATE_NOOP("MainWindow", "You're Connected!")};
      // The bounds match the table: index 0 has no text and 8 is the last entry, so states outside
      // 1 to 8 show nothing.
      if (sc.state >= 1 && sc.state <= 8) showStatusText(Texts::tr(kStates[sc.state]), 5);
    }
  } else {
    ui->toggleSwitchWidget->hide();
    if (loading) {
      ui->connStatus->clear();
    } else if (info.edrEnabled) {
      ui->connStatus->setText(info.agentIsolated ? Texts::tr("Your Device Has Been Isolated")
                                                 : Texts::tr("You're Subscribed"));
    } else {
      ui->connStatus->clear();
    }
  }
  // 10.
  agentInfo = info;
  // 11.
  if (connection) {
    // Needs the new agentInfo. Example: on a change from status 2 to 4, moving the switch to 0
    // calls toggleSwitch, and with the old status 2 it would put the switch back to 1 and write
    // the disconnecting text.
    ui->connStatus->setText(connection->first);
    applyToggleStyle(connection->second);
  }
}

// Handles the response part of an event by its type. Page changes made here come after those of
// reflect and so decide what the user sees. Types and statuses without a case are ignored.
void MainWindow::dispatch(int type, const Response& response, const AgentInfo& info) {
  const int status = response.status;
  const auto asStatus = [status] { return static_cast<ResponseType>(status); };
  switch (type) {
    case kEventActivation:
      // In mode 2 the authentication page also receives activation replies; the handling below
      // still runs for them.
      if (branding().activationMode == 2) emit userAuthResponse(response);
      switch (status) {
        case ResponseTypeInvalidActivationCode:
        case ResponseTypeActivationCodeExpired:
          if (isZeltFlavour()) {
            emit qrScreenSwitched();
          } else {
            // The error is sent before the page change. setActivationScreen then also calls
            // clearActivationScreen on the same page.
            emit activationError(asStatus());
            setActivationScreen();
          }
          break;
        case ResponseTypeInvalidName:
        case ResponseTypeActivationFailure:
          if (isZeltFlavour()) {
            // The QR flavour has no typed code to correct, so the stored code is submitted again
            // after 5 seconds. A pending scan below works the same way, and each further such
            // reply schedules the next attempt.
            options.scheduler->singleShot(5000ms, this, [this] { activateQRThroughCode(); });
          } else {
            emit activationError(asStatus());
            setActivationScreen();
          }
          break;
        case ResponseTypeQRScanPending:
          options.scheduler->singleShot(5000ms, this, [this] { activateQRThroughCode(); });
          break;
        // Forces state 1 because the report that came with this reply may still carry another
        // activation state.
        case ResponseTypeAlreadyActivated:
          updateActivationState(info, true);
          break;
        case ResponseTypeNotActivated:
        case ResponseTypeDuplicateDeviceName:
        case ResponseTypeActivationNotAllowed:
        case ResponseTypeMaxDevicesReached:
          emit activationError(asStatus());
          setActivationScreen();
          break;
        case ResponseTypeAdminApprovalRequired:
          // Approval can take long, so the status is checked again after 300000 ms, which is 5
          // minutes. The case then falls through to show the pending page with the status, as for
          // a failed verification.
          options.scheduler->singleShot(300000ms, activationPendingPage, [this] {
            activationPendingPage->checkActivationStatusClicked();
          });
          [[fallthrough]];
        case ResponseTypeVerificationFailure:
          emit verifyActivationError(asStatus());
          setPage(kPending);
          break;
        default:
          break;
      }
      break;
    case kEventActivationStatus:
      if (status == ResponseTypeAdminApprovalRequired ||
          status == ResponseTypeVerificationFailure) {
        emit verifyActivationError(asStatus());
        setPage(kPending);
      }
      break;
    case kEventUserRegistration:
    case kEventUserActivation:
      emit userAuthResponse(response);
      if (status == ResponseTypeUserActivated) setActivatedScreen();
      if (status == ResponseTypeNotActivated) setActivationScreen();
      break;
    case kEventDeactivation:
      settingsPage->processDeactivateResponse(response);
      break;
    case kEventUserDeregistration:
      // The sign-in page opens after a confirmed sign-out; a failure is reported in the settings
      // and the page stays as it is.
      if (status == ResponseTypeSuccess) goAuthSignIn();
      if (status == ResponseTypeSignOutFailure) settingsPage->showSignOutFailed();
      break;
    case kEventFeedback:
      emit feedbackResponse(response);
      break;
    case kEventAuthentication:
      if (status == ResponseTypeLaunchBrowser && !response.browserLaunchUrl.isEmpty()) {
        openWebLink(*options.urlOpener, QUrl(response.browserLaunchUrl, QUrl::TolerantMode));
      }
      break;
    case kEventPAGList:
      // On failure the settings page gets an empty response with the error text, so it can end its
      // waiting state. Without a subscription it gets no signal, and just the status line tells
      // the user.
      if (status == ResponseTypePAGListFailure) {
        const QString text = Texts::tr("Preferred Access Gateway listing failure");
        emit listPags(Response{}, PAG{}, text);
        showStatusText(text, 4);
      } else if (status == ResponseTypeSecConnNotSubscribed) {
        showStatusText(Texts::tr("Not Subscribed for Secure Connection"), 4);
      } else {
        emit listPags(response, info.preferredGateway, QString());
      }
      break;
    case kEventPAGPreference:
      if (status == ResponseTypePAGPreferenceFailure) {
        showStatusText(Texts::tr("Setting Preferred Access Gateway Failed"), 5);
      }
      break;
    case kEventNotification:
      if (status == ResponseTypeNetAccessNotification) netAccessNotification(response.netAccess);
      // The restart question returns its answer from the same call, so it is handed to
      // openDialogLater instead of being asked in the middle of event handling.
      if (status == ResponseTypeRebootRequired) openDialogLater(this, [this] { rebootRequired(); });
      break;
    case kEventViolationList:
      // Receiving the list counts as having seen the notices, so both notification icons are
      // reset, even when the listing failed.
      ui->settingsIcon->setIcon(QIcon(QStringLiteral(":/images/settings.png")));
      emit changeNotificationsIcon(false);
      if (status == ResponseTypeViolationListFailure) {
        emit listViolations(Response{}, QStringLiteral("Getting Violation list failed"));
      } else {
        emit listViolations(response, QString());
      }
      break;
    case kEventPeerList:
      if (status == ResponseTypePeerListFailure) {
        emit listPeers(Response{}, QStringLiteral("Error with listing peer devices"));
      } else {
        emit listPeers(response, QString());
      }
      break;
    default:
      break;
  }
}

// Tells the user about blocked, soon to be blocked or restored network access. The tray message
// says to open the application, while the status line, seen inside it, points to the notification
// page. An empty subnet list means Internet access as a whole.
void MainWindow::netAccessNotification(const NetAccessNotification& n) {
  const QString details = Texts::tr(" Open ") + branding().appDisplayName +
                          Texts::tr(" to see the compliance details.");
  const QString check = Texts::tr(" Check the notification page to see the compliance details");
  switch (n.type) {
    case 1: {
      const QString message = n.blockedSubnets.isEmpty()
                                  ? Texts::tr("Internet Access is blocked.")
                                  : Texts::tr("Access to the network address ") + n.blockedSubnets +
                                        Texts::tr(" has been blocked.");
      showTrayMessage(message + details, 5);
      showStatusText(message + check, 8);
      break;
    }
    case 2: {
      // A negative time is taken as no time given and nothing is shown. Zero passes and would be
      // shown as the start of the Unix epoch in local time.
      if (n.blockTimeUnix < 0) break;
      // Shown in local time on a 12-hour clock without leading zeros: 09:05:03 in the morning
      // reads "9:5:3 am".
      const QString at =
          QDateTime::fromSecsSinceEpoch(n.blockTimeUnix).toLocalTime().toString("h:m:s ap");
      const QString message =
          n.blockedSubnets.isEmpty()
              ? Texts::tr("Internet Access will be blocked at ") + at + Texts::tr(".")
              : Texts::tr("Access to network address ") + n.blockedSubnets +
                    Texts::tr(" will be blocked at ") + at + Texts::tr(".");
      showTrayMessage(message + details, 5);
      showStatusText(message + check, 5);
      break;
    }
    case 3:
      showTrayMessage(Texts::tr("Internet Access enabled"), 3);
      showStatusText(Texts::tr("Internet Access enabled"), 3);
      break;
    default:
      break;
  }
}

}  // namespace kaltoui
