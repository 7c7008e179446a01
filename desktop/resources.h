// The resource bundle of the tray application: images, the bundled font and the translation
// catalogues, compiled into the library.
#pragma once

#include <QLocale>
#include <QString>

class QTranslator;

namespace kaltoui {

// Makes the bundle's resources reachable (a static library's resources are not registered by
// themselves). Call once, after the application object exists.
void initResources();

// The bundled font family that stands in for the family the style sheets name.
inline constexpr const char* kBundledFontFamily = "Open Sans";
inline constexpr const char* kStyleSheetFontFamily = "Ubuntu";

// Registers the bundled fonts and puts their family in place of the style sheets' family. A font
// that cannot be registered is ignored (the style sheets then fall back to the default font);
// returns whether both were registered.
bool registerFonts();

// Loads the catalogue for `locale` into `translator` (the locale's user-interface languages, full
// and shortened, also in lower case); returns whether one was found.
bool loadCatalogue(QTranslator& translator, const QLocale& locale);

}  // namespace kaltoui
