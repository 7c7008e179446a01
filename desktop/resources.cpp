/*
 * Registers the compiled-in resources, then reads the fonts and catalogues from them by `:/`
 * paths, so initResources has to run before the other two functions.
 */
#include "desktop/resources.h"

#include <QFont>
#include <QFontDatabase>
#include <QTranslator>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initBundles() {
  Q_INIT_RESOURCE(kaltoui);
  Q_INIT_RESOURCE(kaltoui_bundle);
}

namespace kaltoui {

void initResources() { initBundles(); }

bool registerFonts() {
  bool ok = true;
  for (const char* path : {":/fonts/OpenSans-Regular.ttf", ":/fonts/OpenSans-Bold.ttf"}) {
    // A failure does not end the loop, so the other font is still tried.
    if (QFontDatabase::addApplicationFont(QLatin1String(path)) < 0) ok = false;
  }
  QFont::insertSubstitution(QLatin1String(kStyleSheetFontFamily),
                            QLatin1String(kBundledFontFamily));
  return ok;
}

bool loadCatalogue(QTranslator& translator, const QLocale& locale) {
  // For de_DE this tries kaltoui_de_DE.qm before the shorter kaltoui_de.qm.
  return translator.load(locale, QStringLiteral("kaltoui"), QStringLiteral("_"),
                         QStringLiteral(":/lang/langFiles"));
}

}  // namespace kaltoui
