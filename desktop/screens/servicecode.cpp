/*
 * Leads the user from the service ID to the QR page and pairs the ID with the agent's code.
 * submitClicked stores the ID and requests a code; showQRCode later passes both to the QR screen,
 * which draws the code and activates. Where no ID is asked, qrScreenSwitched goes straight to the
 * request.
 */
#include "desktop/screens/servicecode.h"

#include "desktop/branding.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"
#include "ui_servicecode.h"

namespace kaltoui {

namespace {

bool serviceIdAsked() { return branding().appDisplayName == QLatin1String("Ferovant"); }

}  // namespace

ServiceCode::ServiceCode(QWidget* parent)
    : QWidget(parent), qrCodeScreen(nullptr), ui(std::make_unique<::Ui::ServiceCode>()) {
  ui->setupUi(this);
  setStyleSheet(styles::kPage);
  ui->titleBar->setStyleSheet(fillColors(styles::kTitleBar));
  ui->titleBar->setText(branding().appDisplayName);
  ui->submitButton->setStyleSheet(fillColors(styles::kMainButton));
  ui->serviceCodeInput->setMaxLength(kMaxServiceIdLength);
  dimPlaceholder(ui->serviceCodeInput);
  qrCodeScreen = new QRCodeScreen();
  // showPage(1) depends on this index. The stacked widget also becomes the screen's parent and so
  // its owner.
  ui->stackedWidget->insertWidget(1, qrCodeScreen);

  connect(ui->submitButton, &QPushButton::clicked, this, &ServiceCode::submitClicked);
  connect(ui->serviceCodeInput, &QLineEdit::returnPressed, this, &ServiceCode::submitClicked);
  connect(qrCodeScreen, &QRCodeScreen::backButtonClicked, this,
          &ServiceCode::switchToServiceCodeScreen);
  connect(this, &ServiceCode::showQR, qrCodeScreen, &QRCodeScreen::showQRCode);
  // Joined signal to signal: requests from activateQR leave through the QR screen, which is
  // already connected to the agent link.
  connect(this, &ServiceCode::activate, qrCodeScreen, &QRCodeScreen::activate);
  connect(qrCodeScreen, &QRCodeScreen::startSpinner, this, &ServiceCode::startSpinner);
  connect(qrCodeScreen, &QRCodeScreen::stopSpinner, this, &ServiceCode::stopSpinner);
}

ServiceCode::~ServiceCode() = default;

int ServiceCode::currentPage() const { return ui->stackedWidget->currentIndex(); }

void ServiceCode::showPage(int index) {
  if (ui->stackedWidget->currentIndex() != index) ui->stackedWidget->setCurrentIndex(index);
}

void ServiceCode::showQRCode(QString code) {
  qrCode = code;
  emit showQR(QRActivationReq{qrCode, svcId});
}

// Does nothing where an ID is asked, because the code is then requested by submitClicked.
void ServiceCode::qrScreenSwitched() {
  if (serviceIdAsked()) return;
  showPage(1);
  qrCodeScreen->requestQRCode();
}

void ServiceCode::switchToServiceCodeScreen() { showPage(serviceIdAsked() ? 0 : 1); }

void ServiceCode::agentDisconnectedNotification() { emit startSpinner(this, true); }

void ServiceCode::agentConnectedNotification() { qrCodeScreen->requestQRCode(); }

void ServiceCode::clearServiceIDScreen() { ui->serviceCodeInput->clear(); }

// The ID is stored before the request, since the code that comes back is paired with it. Blanks
// are cut off (" 123 " gives "123"), and an empty ID is sent on as it is.
void ServiceCode::submitClicked() {
  svcId = ui->serviceCodeInput->text().trimmed();
  showPage(1);
  qrCodeScreen->requestQRCode();
}

void ServiceCode::switchToQRScreen() { showPage(1); }

// Sends the activation for a code without drawing it, unlike showQRCode.
void ServiceCode::activateQR(QString code) {
  qrCode = code;
  ActivationReq req;
  req.mode = branding().activationMode;
  req.qrCode = qrCode;
  req.svcId = svcId;
  req.otp = 0;
  emit activate(req);
}

}  // namespace kaltoui
