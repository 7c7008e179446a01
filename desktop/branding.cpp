/*
 * Keeps one branding record for the whole process, built from the compiled-in values on first use
 * and handed out by reference. The setters write into that same object, so a reference taken
 * earlier sees the change. Filling a style sheet reads the colours at the moment of the call, so a
 * sheet already filled keeps its old ones.
 */
#include "desktop/branding.h"

#include "desktop/build_branding.h"

namespace kaltoui {

namespace {

Branding& current() {
  static Branding b = builtInBranding();
  return b;
}

}  // namespace

// The support, EULA and terms links stay empty here, and so does the user name until start-up sets
// it.
Branding builtInBranding() {
  Branding b;
  b.appDisplayName = QStringLiteral("VelmoQiro");
  b.buildFlavour = QStringLiteral("zelt");
  b.appVersion = QStringLiteral(KALTOUI_APP_VERSION);
  b.organisationName = QStringLiteral("Velmo");
  b.logoPath = QStringLiteral(":/images/velmoqiro/logo.ico");
  b.connectImagePath = QStringLiteral(":/images/velmoqiro/connectScreen.png");
  b.splashImagePath = QStringLiteral(":/images/velmoqiro/splashScreen.png");
  b.primaryColor = QStringLiteral("#FF4698CB");
  // The primary colour at alpha 0x77.
  b.secondaryColor = QStringLiteral("#774698CB");
  b.alternateButtonColor = QStringLiteral("#101821");
  b.privacyUrl = QStringLiteral(KALTOUI_PRIVACY_URL);
  b.activationMode = 1;
  b.splashImageBox = QSize(372, 180);
  b.homeImageSize = QSize(375, 140);
  b.pageImageSize = QSize(281, 120);
  return b;
}

const Branding& branding() { return current(); }

// Overwrites the user name too, so `setUserName` has to come after this call.
void setBranding(const Branding& b) { current() = b; }

void setUserName(const QString& name) { current().userName = name; }

bool isZeltFlavour() { return branding().buildFlavour == QLatin1String(kZeltFlavour); }

QString fillColors(QString sheet, const QString& primary, const QString& secondary) {
  sheet.replace(QLatin1String(kPrimaryColorPlaceholder), primary, Qt::CaseSensitive);
  sheet.replace(QLatin1String(kSecondaryColorPlaceholder), secondary, Qt::CaseSensitive);
  return sheet;
}

QString fillColors(const QString& sheet) {
  return fillColors(sheet, branding().primaryColor, branding().secondaryColor);
}

}  // namespace kaltoui
