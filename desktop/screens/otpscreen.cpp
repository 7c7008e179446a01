/*
 * Builds the password form in the constructor and then runs it from slots: typed text leaves as a
 * request signal, and `processResponse` turns a result into countdowns, a status text and button
 * states. `activationMode` 2 selects another request, other result fields and another previous
 * page. The address or activation request must arrive through `getMailID` or
 * `getActivationDetails` before a submit or resend can use it. The three countdowns work alike: a
 * one-second timer lowers a QTime to zero, and the tick after that ends it. `blocked` outranks the
 * rest and keeps submission off while attempts are barred.
 */
#include "desktop/screens/otpscreen.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::OtpScreen".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(OtpScreen)
};

// Shared by the resend and cancel links; the grey disabled look is what tells the user that
// resending has to wait.
const QString kLinkButton = QStringLiteral(
    "QPushButton{border: 0px; color: blue; text-decoration: underline;}"
    "QPushButton:disabled{color: grey;}");

QString minutesSeconds(const QTime& t) { return t.toString(QStringLiteral("mm:ss")); }

}  // namespace

// The modulo comes before the cast, so a 64-bit span of any size fits an int and `addSecs` does
// not run past midnight. For example, 90 gives 00:01:30 and 90000 leaves 3600, so 01:00:00, while
// exactly 86400 leaves 0 and counts as done at once.
QTime countdownFrom(qint64 seconds) {
  QTime t(0, 0, 0);
  if (seconds < 0) return t;
  return t.addSecs(static_cast<int>(seconds % 86400));
}

// The parts of a valid QTime are not negative, so the sum is zero only if all three are. A
// default-constructed QTime is invalid and answers -1 for each part, a sum of -3 that would not
// count as done, so the countdown members have to start as 0, 0, 0.
bool countdownDone(const QTime& t) { return t.hour() + t.minute() + t.second() == 0; }

OtpScreen::OtpScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("OtpScreen"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMaximumSize(376, 699);
  setStyleSheet(styles::kPage);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("titleBar"));
  bar->setFixedHeight(60);
  bar->setMaximumWidth(376);
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(fillColors(styles::kTitleBar));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setSpacing(0);
  barLayout->setContentsMargins(0, 0, 0, 0);
  backBtn = new QPushButton(bar);
  backBtn->setObjectName(QStringLiteral("backButton"));
  backBtn->setFixedSize(50, 60);
  backBtn->setStyleSheet(QStringLiteral("border: 0px;"));
  backBtn->setIcon(QIcon(QStringLiteral(":/images/goBackWhite.png")));
  backBtn->setIconSize(QSize(20, 20));
  auto* titleLabel = new QLabel(branding().appDisplayName, bar);
  titleLabel->setObjectName(QStringLiteral("otpScreenLabel"));
  titleLabel->setFixedHeight(60);
  titleLabel->setAlignment(Qt::AlignCenter);
  barLayout->addWidget(backBtn);
  barLayout->addWidget(titleLabel, 1);
  // As wide as the back button, so the stretched title is centred on the whole bar and not just on
  // the space beside the button.
  barLayout->addSpacing(50);
  layout->addWidget(bar);

  auto* iconWidget = new QWidget(this);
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
  layout->addWidget(iconWidget);

  auto* details = new QWidget(this);
  details->setObjectName(QStringLiteral("authDetailsWidget"));
  details->setMaximumWidth(376);
  auto* form = new QVBoxLayout(details);
  form->setSpacing(20);
  form->setContentsMargins(20, 0, 20, 0);
  auto* authLabel = new QLabel(Texts::tr("User Verification"), details);
  authLabel->setObjectName(QStringLiteral("authLabel"));
  authLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
  auto* authText = new QLabel(
      Texts::tr("Check your email for the One-time Password (OTP) and enter it below"), details);
  authText->setObjectName(QStringLiteral("authText"));
  authText->setWordWrap(true);
  otpInput = new QLineEdit(details);
  otpInput->setObjectName(QStringLiteral("otpInput"));
  otpInput->setMinimumHeight(30);
  otpInput->setPlaceholderText(Texts::tr("OTP"));
  dimPlaceholder(otpInput);
  otpInput->setStyleSheet(
      QStringLiteral("border: 2px solid lightgrey; border-radius: 4px; padding-left: 5px;"));
  auto* retry = new QWidget(details);
  retry->setObjectName(QStringLiteral("retryWidget"));
  retry->setMinimumHeight(40);
  auto* retryLayout = new QVBoxLayout(retry);
  retryLayout->setContentsMargins(0, 0, 0, 0);
  auto* row = new QWidget(retry);
  row->setObjectName(QStringLiteral("widget"));
  row->setMinimumHeight(30);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  resendBtn = new QPushButton(Texts::tr("Resend OTP"), row);
  resendBtn->setObjectName(QStringLiteral("resendButton"));
  resendBtn->setStyleSheet(kLinkButton);
  retryTimer = new QLabel(row);
  retryTimer->setObjectName(QStringLiteral("retryTimer"));
  rowLayout->addWidget(resendBtn);
  rowLayout->addWidget(retryTimer, 1);
  validLabel = new QLabel(retry);
  validLabel->setObjectName(QStringLiteral("validLabel"));
  retryLayout->addWidget(row);
  retryLayout->addWidget(validLabel);
  submitBtn = new QPushButton(Texts::tr("Submit"), details);
  submitBtn->setObjectName(QStringLiteral("submitButton"));
  submitBtn->setMinimumHeight(42);
  submitBtn->setStyleSheet(fillColors(styles::kMainButton));
  cancelBtn = new QPushButton(Texts::tr("Cancel"), details);
  cancelBtn->setObjectName(QStringLiteral("cancelButton"));
  cancelBtn->setStyleSheet(kLinkButton);
  form->addWidget(authLabel);
  form->addWidget(authText);
  form->addWidget(otpInput);
  form->addWidget(retry);
  form->addWidget(submitBtn);
  form->addWidget(cancelBtn);
  form->addStretch(1);
  layout->addWidget(details, 1);

  auto* statusWidget = new QWidget(this);
  statusWidget->setObjectName(QStringLiteral("statusMessageWidget"));
  auto* statusLayout = new QHBoxLayout(statusWidget);
  statusMessage = new QLabel(statusWidget);
  statusMessage->setObjectName(QStringLiteral("statusMessage"));
  statusMessage->setAlignment(Qt::AlignCenter);
  statusMessage->setWordWrap(true);
  statusMessage->setMaximumWidth(376);
  statusLayout->addWidget(statusMessage);
  layout->addWidget(statusWidget);

  otpInput->setMaxLength(kMaxOtpLength);
  // In mode 2 the page offers no cancel link, which leaves the back button as the way out.
  if (branding().activationMode == 2) cancelBtn->hide();
  // This sets the tick length but starts nothing; a timer runs once `processResponse` starts it.
  for (QTimer* t : {&validityTimer_, &resendTimer_, &attemptBlockedTimer_}) t->setInterval(1000);

  connect(cancelBtn, &QPushButton::clicked, this, &OtpScreen::cancelClicked);
  connect(submitBtn, &QPushButton::clicked, this, &OtpScreen::submitClicked);
  connect(backBtn, &QPushButton::clicked, this, &OtpScreen::backButtonClicked);
  connect(resendBtn, &QPushButton::clicked, this, &OtpScreen::resendButtonClicked);
  connect(otpInput, &QLineEdit::returnPressed, this, &OtpScreen::submitClicked);
  // `textChanged` is connected only below, so the button's first state is set by hand; from then
  // on `enableSubmitButton` follows the typing.
  submitBtn->setEnabled(false);
  otpInput->clear();
  connect(otpInput, &QLineEdit::textChanged, this, &OtpScreen::enableSubmitButton);
  kaltointf* link = kaltointf::getInstance();
  // Mode 2 submits through `deviceActivate`, the other modes through `useractivate`; both end at
  // the one shared link object.
  connect(this, &OtpScreen::useractivate, link, &kaltointf::useractivate);
  connect(this, &OtpScreen::deviceActivate, link, &kaltointf::activate);
  connect(&validityTimer_, &QTimer::timeout, this, &OtpScreen::onValidityTimeOut);
  connect(&resendTimer_, &QTimer::timeout, this, &OtpScreen::onResendTimeOut);
  connect(&attemptBlockedTimer_, &QTimer::timeout, this, &OtpScreen::onAttemptBlockedTimeOut);
  // Resending stays off until a first result has come in, since `processResponse` is what first
  // enables it.
  resendBtn->setEnabled(false);
}

OtpScreen::~OtpScreen() = default;

QString OtpScreen::statusText() const { return statusMessage->text(); }
QString OtpScreen::validText() const { return validLabel->text(); }
QString OtpScreen::retryText() const { return retryTimer->text(); }

// Emptying a filled input raises `textChanged`, so Submit goes off as well. Running countdowns and
// a block in force are left alone.
void OtpScreen::clearOtpScreen() {
  statusMessage->clear();
  otpInput->clear();
}

void OtpScreen::cancelClicked() {
  emit goMainWin();
  emit stopSpinner();
}

void OtpScreen::showServiceError() {
  statusMessage->setText(Texts::tr("Unable to connect with application service"));
}

// Compares against the same translated text that `showServiceError` sets, so another message, such
// as "Invalid OTP", survives a restored connection. The wording must stay identical wherever it is
// set, or the message would no longer be recognised here.
void OtpScreen::clearServiceError() {
  if (statusMessage->text() == Texts::tr("Unable to connect with application service")) {
    statusMessage->clear();
  }
}

// Without a connection it returns before the input is cleared, so the user keeps the typed
// password and can submit again later.
void OtpScreen::submitClicked() {
  if (!kaltointf::getInstance()->isConnected()) {
    statusMessage->setText(Texts::tr("Unable to connect with application service"));
    return;
  }
  clearServiceError();
  // The Return key reaches this slot even while the button is disabled, so emptiness and the block
  // have to be tested again here.
  if (!otpInput->text().isEmpty() && !blocked) {
    const QString otp = otpInput->text().trimmed();
    if (branding().activationMode == 2) {
      bool ok = false;
      const int number = otp.toInt(&ok, 10);
      // The activation request carries the password as a number. Text that is not a base-10 int,
      // such as "12ab" or a value too large for int, is sent as 0.
      activationReq.otp = ok ? number : 0;
      emit deviceActivate(activationReq);
    } else {
      emit useractivate(mailId, otp);
    }
    emit startSpinner(this, false);
  }
  // A password is used for one submission. The button is disabled explicitly because clearing an
  // already empty field raises no `textChanged`.
  otpInput->clear();
  submitBtn->setEnabled(false);
}

// Asks for a new password by repeating the request that produced the first one: the stored
// activation request in mode 2, a registration of the address otherwise. Without an address there
// is nothing to repeat, so a message sends the user back to the page that supplies it.
void OtpScreen::resendButtonClicked() {
  if (branding().activationMode == 2) {
    if (activationReq.email.isEmpty()) {
      statusMessage->setText(
          Texts::tr("Mail ID not found pleae go back to activation screen and try again"));
      return;
    }
    statusMessage->clear();
    emit deviceActivate(activationReq);
    return;
  }
  if (mailId.isEmpty()) {
    statusMessage->setText(
        Texts::tr("Mail ID not found pleae go back to email screen and try again"));
    return;
  }
  statusMessage->clear();
  emit userRegistration(mailId);
}

// The order matters: first the countdowns are started, then a block may cancel them, and last the
// status text is chosen, which depends on `blocked`.
void OtpScreen::processResponse(Response response) {
  const bool byMail = branding().activationMode == 2;
  const qint64 nextAttempt =
      byMail ? response.activationNextAttempt : response.registrationNextAttempt;
  const qint64 validFor =
      byMail ? response.activationOtpValidity : response.registrationOtpValidity;
  // Zero means that the result says nothing about this span, so a countdown already running goes
  // on undisturbed. The same holds for the two fields below.
  if (nextAttempt != 0) {
    resend = countdownFrom(nextAttempt);
    resendTimer_.start(1000);
  }
  if (validFor != 0) {
    validity = countdownFrom(validFor);
    validityTimer_.start(1000);
  }
  if (response.userActivationNextAttempt != 0) {
    attemptBlocked = countdownFrom(response.userActivationNextAttempt);
  }
  // Tests the stored countdown and not the field of this result, so a block from an earlier result
  // stays in force until its time has run down. With 300 the value is 00:05:00 and the page is
  // blocked; resending and validity have no meaning then, so both countdowns are zeroed and
  // stopped, including any started just above.
  if (!countdownDone(attemptBlocked)) {
    resend = QTime(0, 0, 0);
    resendTimer_.stop();
    resendBtn->setEnabled(false);
    validity = QTime(0, 0, 0);
    validityTimer_.stop();
    validLabel->clear();
    blocked = true;
  } else {
    resendBtn->setEnabled(true);
    blocked = false;
  }
  switch (response.status) {
    case ResponseTypeInvalidEmail:
      statusMessage->setText(Texts::tr("Invalid Email"));
      break;
    case ResponseTypeInvalidOTP:
      statusMessage->setText(Texts::tr("Invalid OTP"));
      break;
    case ResponseTypeOTPSent:
      // During a block the status line shows its remaining time, which a late "sent" result must
      // not wipe.
      if (!blocked) statusMessage->clear();
      break;
    case ResponseTypeOTPResendBlocked:
      statusMessage->setText(Texts::tr("OTP Resend Blocked"));
      break;
    case ResponseTypeOTPAttemptsBlocked:
      statusMessage->setText(Texts::tr("OTP Attempts blocked"));
      submitBtn->setEnabled(false);
      // The plain text set above stands for one second; the first tick then replaces it with the
      // remaining time.
      attemptBlockedTimer_.start(1000);
      break;
    case ResponseTypeUserAssociationFailure:
      statusMessage->setText(Texts::tr("User Association Failure"));
      break;
    default:
      break;
  }
}

// Runs on each change of the input; during a block typing is possible but does not enable the
// button.
void OtpScreen::enableSubmitButton(const QString& text) {
  submitBtn->setEnabled(!text.isEmpty() && !blocked);
}

// Returns to the page that supplied the address or the activation request, where the user can
// correct it.
void OtpScreen::backButtonClicked() {
  if (branding().activationMode == 2) {
    emit goActivation();
  } else {
    emit goEmailScreen();
  }
  emit stopSpinner();
}

// Stores the address for later submits and resends; despite the name it returns nothing.
void OtpScreen::getMailID(QString email) { mailId = email; }

// Keeps its own copy, into which `submitClicked` writes the password before sending it.
void OtpScreen::getActivationDetails(ActivationReq req) { activationReq = req; }

// Zero is tested before subtracting because `addSecs(-1)` on 00:00:00 wraps to 23:59:59 and the
// countdown would start over. From 3 the ticks show 00:02, 00:01 and 00:00, and the fourth tick
// stops the timer and clears the label.
void OtpScreen::onValidityTimeOut() {
  if (!countdownDone(validity)) {
    validity = validity.addSecs(-1);
    validLabel->setText(Texts::tr("You OTP is valid for ") + minutesSeconds(validity));
    return;
  }
  validityTimer_.stop();
  validLabel->clear();
}

// The button is disabled again on every tick because `processResponse` enables it even when it has
// just started this countdown. From 30 the first tick shows (00:29), the thirtieth (00:00), and
// the next one allows resending.
void OtpScreen::onResendTimeOut() {
  if (!countdownDone(resend)) {
    resend = resend.addSecs(-1);
    retryTimer->setText(QLatin1Char('(') + minutesSeconds(resend) + QLatin1Char(')'));
    resendBtn->setEnabled(false);
    return;
  }
  resendTimer_.stop();
  resendBtn->setEnabled(true);
  retryTimer->clear();
}

// Writes into the status line, not a label of its own, so other messages are overwritten within a
// second while the block lasts. The tick after 00:00:00 lifts the block and empties the line.
void OtpScreen::onAttemptBlockedTimeOut() {
  if (!countdownDone(attemptBlocked)) {
    attemptBlocked = attemptBlocked.addSecs(-1);
    statusMessage->setText(Texts::tr("OTP attempts blocked for : ") +
                           attemptBlocked.toString(QStringLiteral("hh:mm:ss")));
    blocked = true;
    return;
  }
  blocked = false;
  attemptBlockedTimer_.stop();
  statusMessage->clear();
}

}  // namespace kaltoui
