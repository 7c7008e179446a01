// Pieces that the settings screen and its sub-screens build alike: the title bar with its back
// button, the scroll area of a list page, and the list's centred message. GUI thread only.
#pragma once

#include <QString>

class QLabel;
class QLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace kaltoui::pageparts {

// A 60-pixel bar in the primary colour: a back button (white arrow), `title` centred, and a
// spacer as wide as the button so that the title stands in the middle. The bar is named
// "titleBar", the button "backButton" and the title `titleName`.
struct TitleBar {
  QWidget* bar;
  QPushButton* back;
  QLabel* title;
};
TitleBar titleBar(QWidget* parent, const QString& title, const QString& titleName,
                  const QString& barSheet);

// A frameless scroll area at most 376 wide whose resizable content is a fresh widget named
// `listName`, with the thin scroll bar in the primary colour.
QScrollArea* listArea(QWidget* parent, const QString& listName, QWidget** list);

// A new top-aligned vertical layout "main layout" on `list` (no spacing, no margins).
QVBoxLayout* mainLayout(QWidget* list);

// A container "info container widget" holding a centred label "info label" with `text` (plain
// text: agent texts are never read as markup), added to `layout`.
QLabel* addInfoLabel(QVBoxLayout* layout, const QString& text, const QString& layoutName);

// The thin scroll bar of the list pages.
QString scrollBarSheet();

}  // namespace kaltoui::pageparts
