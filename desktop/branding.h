// The compiled-in branding of the tray application: names, colours, images, links, the enrolment
// mode and image sizes that every screen reads. Fixed at build time; the start-up sets the one
// value that is not constant, the user name. Tests may replace the record with `setBranding`
// before they build any widget; the shipped program never does.
//
// Thread-safety: GUI thread only (read everywhere, written before the first widget exists).
#pragma once

#include <QSize>
#include <QString>

namespace kaltoui {

struct Branding {
  QString appDisplayName;
  QString buildFlavour;
  QString appVersion;
  QString organisationName;
  QString logoPath;
  QString connectImagePath;
  QString splashImagePath;
  // Colours in Qt's "#AARRGGBB" / "#RRGGBB" notation.
  QString primaryColor;
  QString secondaryColor;
  QString alternateButtonColor;
  // An empty link opens nothing.
  QString supportUrl;
  QString eulaUrl;
  QString termsUrl;
  QString privacyUrl;
  // 0 activation code, 1 QR code, 2 e-mail with a one-time password.
  qint32 activationMode = 1;
  QSize splashImageBox;
  QSize homeImageSize;
  QSize pageImageSize;
  QString userName;
};

// The record of this build.
Branding builtInBranding();

// The record every screen reads.
const Branding& branding();
// Replaces the whole record (tests, before any widget is built).
void setBranding(const Branding& b);
// Sets the user name (start-up).
void setUserName(const QString& name);

// The flavour whose agent listens on 8004 and enrols by QR code and service ID.
inline constexpr const char* kZeltFlavour = "zelt";
bool isZeltFlavour();

// Style-sheet placeholders, replaced case-sensitively wherever they occur.
inline constexpr const char* kPrimaryColorPlaceholder = "__primaryColor__";
inline constexpr const char* kSecondaryColorPlaceholder = "__secondaryColor__";
inline constexpr const char* kBgColorPlaceholder = "__bgColor__";
inline constexpr const char* kSliderColorPlaceholder = "__sliderColor__";

// `sheet` with every "__primaryColor__" replaced by `primary` and every "__secondaryColor__" by
// `secondary`.
QString fillColors(QString sheet, const QString& primary, const QString& secondary);
// The same with the branding's primary and secondary colours.
QString fillColors(const QString& sheet);

}  // namespace kaltoui
