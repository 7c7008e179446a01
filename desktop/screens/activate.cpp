/*
 * Turns the typed fields into an ActivationReq and emits it to the kaltointf singleton, which the
 * constructor connects to the `activate` signal. The branding's activation mode decides which
 * fields of the request are filled and whether anything is sent at all. Sending starts the spinner
 * and disables the button; the outcome is not awaited here but comes back later through slots such
 * as activationError. One status label serves both the timed messages and the untimed service
 * error, which is therefore recognised by its text when it has to be removed.
 */
#include "desktop/screens/activate.h"

#include <QCoreApplication>
#include <QPixmap>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"
#include "ui_activate.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::Activate".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(Activate)
};

}  // namespace

Activate::Activate(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<UrlOpener> opener,
                   QWidget* parent)
    : QWidget(parent),
      scheduler(std::move(scheduler)),
      opener(std::move(opener)),
      ui(std::make_unique<::Ui::Activate>()) {
  ui->setupUi(this);
  setStyleSheet(styles::kPage);
  ui->titleBar->setStyleSheet(fillColors(styles::kTitleBar));
  ui->titleBar->setText(branding().appDisplayName);
  ui->activateButton->setStyleSheet(fillColors(styles::kMainButton));
  const QPixmap image =
      QPixmap(branding().connectImagePath)
          .scaled(branding().pageImageSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  ui->staticIcon->setFixedSize(branding().pageImageSize);
  ui->staticIcon->setPixmap(image);
  ui->contactSupportWidget->hide();
  dimPlaceholder(ui->codeInput);
  dimPlaceholder(ui->friendlyName);
  // In this mode the code field takes the e-mail address, so its placeholder changes and the hint
  // about the administrator is hidden.
  if (branding().activationMode == 2) {
    ui->codeInput->setPlaceholderText(Texts::tr("Email"));
    ui->contactAdminLabel->hide();
  }
  ui->activateButton->setEnabled(false);
  ui->codeInput->setMaxLength(kMaxInputLength);
  ui->friendlyName->setMaxLength(kMaxInputLength);

  connect(ui->activateButton, &QPushButton::clicked, this, &Activate::onActivateAccountRequest);
  connect(ui->codeInput, &QLineEdit::returnPressed, this, &Activate::onActivateAccountRequest);
  connect(ui->eulaCheckBox, &QCheckBox::stateChanged, this, &Activate::activateButton);
  // textEdited reports the user's typing but not setText() or clear(), so code that changes the
  // field itself must also update the button.
  connect(ui->codeInput, &QLineEdit::textEdited, this, &Activate::activateButton);
  connect(ui->linkIcon, &QPushButton::clicked, this, &Activate::openSupportLink);
  connect(ui->eulaButton, &QPushButton::clicked, this, &Activate::openEula);
  connect(this, &Activate::activate, kaltointf::getInstance(), &kaltointf::activate);
}

Activate::~Activate() = default;

QString Activate::statusText() const { return ui->statusMessage->text(); }

// Disables the button directly because clearing the field does not trigger activateButton. The
// field is emptied before the box is unticked, so the activateButton call that the unticking
// causes sees no text and keeps the button disabled. The status message is left as it is.
void Activate::clearActivationScreen() {
  ui->activateButton->setEnabled(false);
  ui->codeInput->clear();
  ui->friendlyName->clear();
  ui->eulaCheckBox->setChecked(false);
}

void Activate::activateButton() {
  ui->activateButton->setEnabled(!ui->codeInput->text().isEmpty() && ui->eulaCheckBox->isChecked());
}

void Activate::onActivateAccountRequest() {
  const QString unreachable = Texts::tr("Unable to connect with application service");
  if (!kaltointf::getInstance()->isConnected()) {
    ui->statusMessage->setText(unreachable);
    return;
  }
  // The link is back, so the earlier connection error no longer applies; any other message stays
  // until its own timer clears it.
  if (ui->statusMessage->text() == unreachable) ui->statusMessage->clear();
  // Return pressed in an empty field also arrives here.
  if (ui->codeInput->text().isEmpty()) return;
  ActivationReq req;
  switch (branding().activationMode) {
    case 0:
      req.mode = 0;
      req.code = ui->codeInput->text().trimmed();
      req.name = ui->friendlyName->text().trimmed();
      req.otp = 0;
      emit activate(req);
      break;
    case 2:
      req.mode = 2;
      req.email = ui->codeInput->text().trimmed();
      req.emailName = ui->friendlyName->text().trimmed();
      req.otp = -1;
      emit activate(req);
      // Passes on the same request after it has gone to the agent link, so the receiver knows
      // which address and name were used.
      emit sendtoOtpScreen(req);
      break;
    // Returning here skips the spinner below, which would otherwise wait for an answer to a
    // request that was not made: mode 1, for example, ends here.
    default:
      // QR enrolment has its own page; nothing is sent from here.
      return;
  }
  emit startSpinner(this, true);
  // Blocks a second click while the request is outstanding. Within this class only activateButton
  // enables it again, so after an error the user has to edit the code or change the tick box
  // first.
  ui->activateButton->setEnabled(false);
}

// Maps the response types that concern an activation to a text shown for 5 s. Any other type
// returns early, leaving the current message in place and starting no timer.
void Activate::activationError(ResponseType status) {
  QString text;
  switch (status) {
    case ResponseTypeInvalidActivationCode:
      text = Texts::tr("Invalid Activation Code");
      break;
    case ResponseTypeInvalidName:
      text = Texts::tr("Invalid Name");
      break;
    case ResponseTypeActivationFailure:
      text = Texts::tr("Activation Failure due to Connectivity Issues");
      break;
    case ResponseTypeNotActivated:
      text = Texts::tr("Agent Not Activated");
      break;
    case ResponseTypeDuplicateDeviceName:
      text = Texts::tr("Duplicate Device Name");
      break;
    case ResponseTypeActivationNotAllowed:
      text = Texts::tr("Device Activation Is Not Allowed, Please Contact Your Administrator");
      break;
    case ResponseTypeActivationCodeExpired:
      text = Texts::tr("Activation Code Expired");
      break;
    case ResponseTypeMaxDevicesReached:
      text = Texts::tr("Maximum Number Of Devices Reached For Your Account");
      break;
    default:
      return;
  }
  showStatusMessage(text, 5);
}

void Activate::openSupportLink() {
  // openWebLink still checks the tolerantly parsed address, so a branding with an empty support
  // link opens nothing.
  openWebLink(*opener, QUrl(branding().supportUrl, QUrl::TolerantMode));
}

void Activate::openEula() { openWebLink(*opener, QUrl(branding().eulaUrl, QUrl::TolerantMode)); }

void Activate::clearStatusText() { ui->statusMessage->clear(); }

void Activate::userAuthMessages(QString errorMessages) { showStatusMessage(errorMessages, 5); }

// Starts no timer, unlike showStatusMessage, because the error describes a lasting state that
// clearServiceError ends.
void Activate::showServiceError() {
  ui->statusMessage->setText(Texts::tr("Unable to connect with application service"));
}

void Activate::clearServiceError() {
  // Compares the translated text, so this must stay the same source string as in showServiceError
  // and onActivateAccountRequest; if one differed, its message would not be recognised and would
  // remain.
  if (ui->statusMessage->text() == Texts::tr("Unable to connect with application service")) {
    ui->statusMessage->clear();
  }
}

void Activate::showStatusMessage(const QString& text, int seconds) {
  ui->statusMessage->setText(text);
  // Passing `this` as the context drops the call if the page is destroyed first, so the lambda
  // cannot reach a deleted label.
  scheduler->singleShot(std::chrono::seconds(seconds), this, [this] { clearStatusText(); });
}

}  // namespace kaltoui
