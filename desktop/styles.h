// The style-sheet templates that most screens share; placeholders are filled with `fillColors`.
#pragma once

#include <QString>

namespace kaltoui::styles {

// Has no placeholder, so it reads the same with or without `fillColors`.
inline const QString kPage =
    QStringLiteral("background-color: #FFF; color: #000; font: 14px \"Ubuntu\";");
inline const QString kTitleBar = QStringLiteral(
    "background-color: __primaryColor__; color: #FFF; font-size: 18px; font-weight: bold;");
// Holds a placeholder, so it must pass through `fillColors` before Qt can read the colour.
inline const QString kMainButton = QStringLiteral(
    "QPushButton{background-color: __primaryColor__;font-size: 18px;font-weight: bold;"
    "border-radius: 4px;height: 42px;width: 335px;color: #FFF;}"
    "QPushButton:disabled{background-color: __secondaryColor__;}"
    "QPushButton:pressed{background-color: __secondaryColor__}");
// Has no pressed rule, unlike `kMainButton`: a pressed button keeps its normal colours, and the
// secondary colour marks the disabled state.
inline const QString kSecondaryButton = QStringLiteral(
    "QPushButton {background-color: __primaryColor__; color: #FFF;; border:0px;"
    "font: 75 14pt \"Ubuntu\"; font-weight:bold; height: 42px;width: 335px; "
    "border-radius: 5px;}QPushButton:disabled {background-color:__secondaryColor__;}");

}  // namespace kaltoui::styles
