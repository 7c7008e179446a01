/*
 * Shows the state of a pending activation in one label that several paths write. A check leaves
 * through the verifyActivationStatus signal, which the constructor connects to kaltointf. Its
 * outcome comes back through verifyActivationError, which shows a text and asks the scheduler to
 * clear it some seconds later. The connection error uses the same label but has no timer.
 */
#include "desktop/screens/activationpending.h"

#include <QCoreApplication>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/styles.h"
#include "ui_activationpending.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::ActivationPending".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(ActivationPending)
};

}  // namespace

// The parameter hides the member of the same name and is empty after the move, so the body must
// not use scheduler. setupUi comes first because it creates the widgets that the rest styles and
// connects.
ActivationPending::ActivationPending(std::shared_ptr<Scheduler> scheduler, QWidget* parent)
    : QWidget(parent),
      scheduler(std::move(scheduler)),
      ui(std::make_unique<::Ui::ActivationPending>()) {
  ui->setupUi(this);
  setStyleSheet(styles::kPage);
  ui->titleBar->setStyleSheet(fillColors(styles::kTitleBar));
  ui->activationStatusButton->setStyleSheet(fillColors(styles::kMainButton));
  ui->titleBar->setText(branding().appDisplayName);
  ui->resendButton->hide();
  connect(ui->resendButton, &QPushButton::clicked, this, &ActivationPending::resendButtonClicked);
  connect(ui->activationStatusButton, &QPushButton::clicked, this,
          &ActivationPending::checkActivationStatusClicked);
  for (QPushButton* b : {ui->settingsIco, ui->settings, ui->settingsNav}) {
    connect(b, &QPushButton::clicked, this, &ActivationPending::settingsClicked);
  }
  connect(this, &ActivationPending::verifyActivationStatus, kaltointf::getInstance(),
          &kaltointf::verifyActivationStatus);
}

// Defined here because unique_ptr needs the complete form class to delete it, and the header only
// forward-declares that class.
ActivationPending::~ActivationPending() = default;

QString ActivationPending::statusText() const { return ui->statusMessage->text(); }

// Asks for the same check as the button but leaves the current status text in place.
void ActivationPending::requestStatusCheck() { emit verifyActivationStatus(); }

void ActivationPending::showServiceError() {
  ui->statusMessage->setText(Texts::tr("Unable to connect with application service"));
}

// Clears the label only if it still holds the connection error, so "Admin approval pending"
// survives. The string must stay identical to the one in showServiceError.
void ActivationPending::clearServiceError() {
  if (ui->statusMessage->text() == Texts::tr("Unable to connect with application service")) {
    ui->statusMessage->clear();
  }
}

void ActivationPending::resendButtonClicked() {}

void ActivationPending::checkActivationStatusClicked() {
  emit verifyActivationStatus();
  clearStatusText();
}

// Approval pending is shown for 5 seconds and a failed request for 6. Other statuses return early,
// leaving the label as it is and scheduling nothing.
void ActivationPending::verifyActivationError(ResponseType status) {
  using namespace std::chrono_literals;
  QString text;
  std::chrono::milliseconds shown{};
  if (status == ResponseTypeAdminApprovalRequired) {
    text = Texts::tr("Admin approval pending");
    shown = 5000ms;
  } else if (status == ResponseTypeVerificationFailure) {
    text = Texts::tr("Verification Request Failed");
    shown = 6000ms;
  } else {
    return;
  }
  ui->statusMessage->setText(text);
  scheduler->singleShot(shown, this, [this] { clearStatusText(); });
}

void ActivationPending::clearStatusText() { ui->statusMessage->clear(); }

void ActivationPending::settingsClicked() { emit goSettings(); }

}  // namespace kaltoui
