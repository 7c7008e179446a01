/*
 * Builds the address form in code, stacks the password page behind it and routes signals between
 * the two, the agent link and the main window. An address goes from the form to the password page
 * and then to kaltointf. The answer enters through processUserAuthResponse, which updates this
 * page and then hands the same response on to the password page. A blocked answer also starts a
 * one-second timer that counts down in the status label and holds the Next button disabled. The
 * connection error is set and cleared on both pages together.
 */
#include "desktop/screens/authemail.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/screens/otpscreen.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::AuthEmail".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(AuthEmail)
};

}  // namespace

// The password page is created without a parent; inserting it into the stacked widget below gives
// it one, and with it an owner. The connections come last because they need the widgets and
// otpPage to exist.
AuthEmail::AuthEmail(QWidget* parent) : QWidget(parent), otpPage(new OtpScreen()) {
  setObjectName(QStringLiteral("AuthEmail"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMaximumSize(376, 699);
  setStyleSheet(styles::kPage);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  stackedWidget = new QStackedWidget(this);
  stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
  layout->addWidget(stackedWidget);

  auto* form = new QWidget();
  form->setObjectName(QStringLiteral("authEmail"));
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(0, 0, 0, 0);
  formLayout->setSpacing(0);
  auto* titleBar = new QLabel(branding().appDisplayName, form);
  titleBar->setObjectName(QStringLiteral("titleBar"));
  titleBar->setFixedSize(376, 60);
  titleBar->setAlignment(Qt::AlignCenter);
  titleBar->setStyleSheet(fillColors(styles::kTitleBar));
  formLayout->addWidget(titleBar);

  auto* iconWidget = new QWidget(form);
  iconWidget->setObjectName(QStringLiteral("staticIconWidget"));
  iconWidget->setMaximumWidth(376);
  auto* iconLayout = new QHBoxLayout(iconWidget);
  iconLayout->setSpacing(6);
  iconLayout->setContentsMargins(0, 40, 0, 50);
  auto* icon = new QLabel(iconWidget);
  icon->setObjectName(QStringLiteral("staticIcon"));
  icon->setFixedSize(branding().pageImageSize);
  icon->setScaledContents(true);
  icon->setPixmap(QPixmap(branding().connectImagePath));
  iconLayout->addWidget(icon, 0, Qt::AlignHCenter);
  formLayout->addWidget(iconWidget);

  auto* details = new QWidget(form);
  details->setObjectName(QStringLiteral("authDetailsWidget"));
  details->setMaximumWidth(376);
  details->setStyleSheet(QStringLiteral("background-color:#FFF; color: #000;"));
  auto* detailsLayout = new QVBoxLayout(details);
  detailsLayout->setSpacing(30);
  detailsLayout->setContentsMargins(20, 0, 20, 0);
  auto* authLabel = new QLabel(Texts::tr("Authorization Required"), details);
  authLabel->setObjectName(QStringLiteral("authLabel"));
  authLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 17px;"));
  authText = new QLabel(details);
  authText->setObjectName(QStringLiteral("authText"));
  // Plain text keeps an enterprise name that contains markup characters from being interpreted as
  // rich text.
  authText->setTextFormat(Qt::PlainText);
  authText->setWordWrap(true);
  authText->setStyleSheet(QStringLiteral("font-size: 14px;"));
  mailInput = new QLineEdit(details);
  mailInput->setObjectName(QStringLiteral("mailInput"));
  mailInput->setMinimumSize(335, 30);
  mailInput->setPlaceholderText(Texts::tr("Email Address"));
  dimPlaceholder(mailInput);
  mailInput->setStyleSheet(
      QStringLiteral("border: 2px solid lightgrey; border-radius: 4px; padding-left: 5px;"));
  auto* buttons = new QWidget(details);
  buttons->setObjectName(QStringLiteral("buttonWidget"));
  buttons->setMinimumHeight(70);
  auto* buttonsLayout = new QVBoxLayout(buttons);
  buttonsLayout->setContentsMargins(0, 0, 0, 0);
  emailAuthButton = new QPushButton(Texts::tr("Next"), buttons);
  emailAuthButton->setObjectName(QStringLiteral("emailAuthButton"));
  emailAuthButton->setMinimumSize(335, 42);
  skipBtn = new QPushButton(Texts::tr("Skip"), buttons);
  skipBtn->setObjectName(QStringLiteral("skipButton"));
  skipBtn->setMinimumSize(335, 42);
  buttonsLayout->addWidget(emailAuthButton, 0, Qt::AlignHCenter);
  buttonsLayout->addWidget(skipBtn, 0, Qt::AlignHCenter);
  detailsLayout->addWidget(authLabel);
  detailsLayout->addWidget(authText);
  detailsLayout->addWidget(mailInput, 0, Qt::AlignHCenter);
  detailsLayout->addWidget(buttons);
  detailsLayout->addStretch(1);
  formLayout->addWidget(details, 1);
  auto* empty = new QWidget(form);
  empty->setObjectName(QStringLiteral("empty"));
  auto* emptyLayout = new QHBoxLayout(empty);
  statusMessage = new QLabel(empty);
  statusMessage->setObjectName(QStringLiteral("statusMessage"));
  statusMessage->setAlignment(Qt::AlignCenter);
  statusMessage->setWordWrap(true);
  statusMessage->setMaximumWidth(376);
  emptyLayout->addWidget(statusMessage);
  formLayout->addWidget(empty);
  stackedWidget->addWidget(form);
  // The form's own text until the main window passes on the first agent information.
  authText->setText(
      Texts::tr("Sign in using your COMPANY NAME email address to access the "
                "enterprise network from this endpoint"));

  emailAuthButton->setStyleSheet(fillColors(styles::kMainButton));
  skipBtn->setStyleSheet(
      fillColors(styles::kMainButton, branding().alternateButtonColor, branding().secondaryColor));
  // The form was added first and so has index 0. The password page must get index 1, because
  // processUserAuthResponse and goEmailScreen switch pages by these numbers.
  stackedWidget->insertWidget(1, otpPage);
  stackedWidget->setCurrentIndex(0);
  mailInput->setMaxLength(kMaxEmailLength);
  attemptBlockedTimer.setInterval(1000);

  kaltointf* link = kaltointf::getInstance();
  connect(skipBtn, &QPushButton::clicked, this, &AuthEmail::skipButtonClicked);
  connect(emailAuthButton, &QPushButton::clicked, this, &AuthEmail::nextButtonClicked);
  // The field starts empty and textChanged fires only on a change, so the initial disabled state
  // has to be set by hand. After that enableNextButton follows the text.
  emailAuthButton->setEnabled(false);
  connect(mailInput, &QLineEdit::textChanged, this, &AuthEmail::enableNextButton);
  connect(mailInput, &QLineEdit::returnPressed, this, &AuthEmail::nextButtonClicked);
  connect(otpPage, &OtpScreen::goMainWin, this, &AuthEmail::goMainWin);
  connect(otpPage, &OtpScreen::goEmailScreen, this, &AuthEmail::goEmailScreen);
  // These two signals only pass data inward to the password page; the requests to the agent are
  // connected separately below.
  connect(this, &AuthEmail::sendMailID, otpPage, &OtpScreen::getMailID);
  connect(this, &AuthEmail::sendToOtpScreen, otpPage, &OtpScreen::getActivationDetails);
  connect(this, &AuthEmail::userregister, link, &kaltointf::userregister);
  // The password page can send a registration request itself, and it reaches the same kaltointf
  // slot as the one from the address form.
  connect(otpPage, &OtpScreen::userRegistration, link, &kaltointf::userregister);
  connect(this, &AuthEmail::userAuthResponse, otpPage, &OtpScreen::processResponse);
  connect(&attemptBlockedTimer, &QTimer::timeout, this, &AuthEmail::onAttemptBlockedTimeOut);
  connect(otpPage, &OtpScreen::startSpinner, this, &AuthEmail::startSpinner);
  connect(otpPage, &OtpScreen::stopSpinner, this, &AuthEmail::stopSpinner);
  connect(otpPage, &OtpScreen::goActivation, this, &AuthEmail::goActivation);
}

AuthEmail::~AuthEmail() = default;

int AuthEmail::currentPage() const { return stackedWidget->currentIndex(); }
QString AuthEmail::statusText() const { return statusMessage->text(); }
QString AuthEmail::signInText() const { return authText->text(); }

// Joins three pieces, so the blanks at the inner ends of the translated parts are needed to keep
// the words apart. An empty name falls back to the translated "company", giving "Sign in using
// your company email address to access ...".
void AuthEmail::setSignInText(const QString& enterpriseName) {
  const QString name = enterpriseName.isEmpty() ? Texts::tr("company") : enterpriseName;
  authText->setText(
      Texts::tr("Sign in using your ") + name +
      Texts::tr(" email address to access the enterprise network from this endpoint."));
}

// Clearing the field also fires textChanged, which disables Next through enableNextButton.
void AuthEmail::clearEmailScreen() {
  mailInput->clear();
  statusMessage->clear();
}

// Resets the password page and returns to the form, but keeps the typed address and the status
// text; clearEmailScreen is the one that removes those.
void AuthEmail::signInReq() {
  otpPage->clearOtpScreen();
  if (stackedWidget->currentIndex() != 0) stackedWidget->setCurrentIndex(0);
}

void AuthEmail::skipButtonClicked() {
  emit goHome();
  emit stopSpinner();
}

void AuthEmail::goMainWin() { emit goHome(); }

void AuthEmail::showServiceError() {
  statusMessage->setText(Texts::tr("Unable to connect with application service"));
  otpPage->showServiceError();
}

// Compares the text before clearing, so a message such as "Invalid Email" stays. The password page
// is told in either case, since it does its own clearing.
void AuthEmail::clearServiceError() {
  if (statusMessage->text() == Texts::tr("Unable to connect with application service")) {
    statusMessage->clear();
  }
  otpPage->clearServiceError();
}

// Handles both the button and the Return key. Without a link nothing is sent and both pages show
// the error, so the typed address stays ready for another try.
void AuthEmail::nextButtonClicked() {
  if (!kaltointf::getInstance()->isConnected()) {
    statusMessage->setText(Texts::tr("Unable to connect with application service"));
    otpPage->showServiceError();
    return;
  }
  clearServiceError();
  // Return still reaches this slot when the field is empty and the button is disabled, so the
  // button state alone would not stop an empty request.
  if (mailInput->text().isEmpty()) return;
  const QString address = mailInput->text().trimmed();
  emit startSpinner(this, false);
  // The password page learns the address before the request goes out, so it already has it when an
  // answer arrives. Both receive the same trimmed string.
  emit sendMailID(address);
  emit userregister(address);
  // Next stays off while the answer is awaited; processUserAuthResponse turns it on again.
  emailAuthButton->setEnabled(false);
}

// Starting a timer that already runs restarts it, so a new blocked answer replaces the old
// countdown. If countdownDone already holds for the new time, the timer is not started here.
void AuthEmail::startBlockedCountdown(qint64 seconds) {
  attemptBlocked = countdownFrom(seconds);
  if (!countdownDone(attemptBlocked)) attemptBlockedTimer.start(1000);
}

void AuthEmail::processUserAuthResponse(Response response) {
  // In mode 2 the user is looking at the activation-code screen, so the messages below are also
  // emitted for that screen, and the waiting time comes from the activation fields instead of the
  // registration fields.
  const bool byMail = branding().activationMode == 2;
  switch (response.status) {
    case ResponseTypeInvalidEmail:
      statusMessage->setText(Texts::tr("Invalid Email"));
      if (byMail)
        emit sendMessageToActivate(Texts::tr("Invalid Email, Please contact your Administrator."));
      break;
    case ResponseTypeOTPSent:
      // The page is switched first, so that when switchToEmailScreen brings this widget forward
      // the password page is already the current one.
      stackedWidget->setCurrentIndex(1);
      if (byMail) emit switchToEmailScreen();
      break;
    case ResponseTypeOTPResendBlocked: {
      const QString text = Texts::tr("OTP resend blocked retry after sometime...");
      statusMessage->setText(text);
      if (byMail) emit sendMessageToActivate(text);
      startBlockedCountdown(byMail ? response.activationNextAttempt
                                   : response.registrationNextAttempt);
      break;
    }
    case ResponseTypeOTPAttemptsBlocked: {
      const QString text = Texts::tr("OTP attempts blocked retry after sometime...");
      statusMessage->setText(text);
      if (byMail) emit sendMessageToActivate(text);
      // This case reads the password validity fields, while the resend case above reads the
      // next-attempt fields.
      startBlockedCountdown(byMail ? response.activationOtpValidity
                                   : response.registrationOtpValidity);
      break;
    }
    case ResponseTypeUserRegistrationFailure:
      statusMessage->setText(Texts::tr("User Registration Failure"));
      break;
    default:
      break;
  }
  // Runs after the switch for every status, including those that the default branch ignores,
  // because the password page does its own handling of the response.
  emit userAuthResponse(response);
  emailAuthButton->setEnabled(true);
}

void AuthEmail::enableNextButton(const QString& text) {
  emailAuthButton->setEnabled(!text.isEmpty());
}

// Returns at once when the form is already showing, so an address being typed there is not wiped.
void AuthEmail::goEmailScreen() {
  if (stackedWidget->currentIndex() == 0) return;
  mailInput->clear();
  statusMessage->clear();
  stackedWidget->setCurrentIndex(0);
}

// Uses the same signal as the address form, with a null string in place of an address.
void AuthEmail::authADReq() { emit userregister(QString()); }

// Each tick takes one second off and shows the rest: 00:00:05 becomes 00:00:04, and the label ends
// in "00:00:04". The first tick that finds the countdown done enables Next, stops the timer and
// clears the label.
void AuthEmail::onAttemptBlockedTimeOut() {
  if (!countdownDone(attemptBlocked)) {
    // The check above must come before the subtraction, because QTime wraps at midnight: 00:00:00
    // less one second is 23:59:59.
    attemptBlocked = attemptBlocked.addSecs(-1);
    statusMessage->setText(Texts::tr("OTP attempts blocked for : ") +
                           attemptBlocked.toString(QStringLiteral("hh:mm:ss")));
    // Repeated on each tick because typing in the field enables the button again through
    // enableNextButton.
    emailAuthButton->setEnabled(false);
    return;
  }
  emailAuthButton->setEnabled(true);
  attemptBlockedTimer.stop();
  statusMessage->clear();
}

}  // namespace kaltoui
