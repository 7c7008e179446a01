/*
 * Gets an activation code from the agent, draws it and starts the activation with it. The requests
 * leave as signals to the shared kaltointf object; the answer enters through showQRCode, which
 * emits the activation request itself.
 */
#include "desktop/screens/qrcodescreen.h"

#include <QPixmap>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/screens/qrcodegenerator.h"
#include "desktop/styles.h"
#include "ui_qrcodescreen.h"

namespace kaltoui {

QRCodeScreen::QRCodeScreen(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<::Ui::QRCodeScreen>()) {
  ui->setupUi(this);
  ui->cancelButton->setEnabled(false);
  ui->cancelButton->hide();
  setStyleSheet(styles::kPage);
  ui->titleBar->setStyleSheet(fillColors(styles::kTitleBar));
  ui->titleLabel->setText(branding().appDisplayName);
  ui->cancelButton->setStyleSheet(fillColors(
      styles::kSecondaryButton, branding().alternateButtonColor, branding().secondaryColor));
  // The back button leads to the service ID page, which is used under this one name. Elsewhere the
  // button goes, and so does the spacer's room in the title bar.
  if (branding().appDisplayName != QLatin1String("Ferovant")) {
    ui->backButton->hide();
    ui->backButton->setEnabled(false);
    ui->titleSpacer->changeSize(0, 0);
  }
  connect(ui->regenerateQRButton, &QPushButton::clicked, this, &QRCodeScreen::regenerateQRCode);
  connect(ui->backButton, &QPushButton::clicked, this, &QRCodeScreen::backButtonClicked);
  kaltointf* link = kaltointf::getInstance();
  connect(this, &QRCodeScreen::generateQR, link, &kaltointf::generateQR);
  connect(this, &QRCodeScreen::activate, link, &kaltointf::activate);
}

QRCodeScreen::~QRCodeScreen() = default;

QImage QRCodeScreen::shownImage() const { return ui->qr->pixmap(Qt::ReturnByValue).toImage(); }

void QRCodeScreen::requestQRCode() {
  emit startSpinner(this, true);
  emit generateQR(false);
}

// True asks for a new code in place of the current one, unlike requestQRCode.
void QRCodeScreen::regenerateQRCode() {
  emit generateQR(true);
  emit startSpinner(this, true);
}

void QRCodeScreen::showQRCode(QRActivationReq req) {
  QrCodeGenerator generator;
  // The image is 258 pixels square with a border of two modules: a code of 25 modules spans 29,
  // about 8.9 pixels per module.
  ui->qr->setPixmap(
      QPixmap::fromImage(generator.generateQr(req.code, 258, 2, qrcodegen::QrCode::Ecc::MEDIUM)));
  ActivationReq act;
  act.mode = branding().activationMode;
  act.qrCode = req.code;
  act.svcId = req.svcId;
  act.otp = 0;
  emit activate(act);
}

}  // namespace kaltoui
