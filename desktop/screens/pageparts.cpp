/*
 * Builds the widgets shared by the settings pages and hands back the pointers a page needs to
 * connect signals or fill its list. A page first calls `listArea`, then puts `mainLayout` on the
 * content widget it received, and adds rows or an `addInfoLabel` message to that layout. Nothing
 * is kept here between calls; Qt's parent tree owns what is built.
 */
#include "desktop/screens/pageparts.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/branding.h"

namespace kaltoui::pageparts {

TitleBar titleBar(QWidget* parent, const QString& title, const QString& titleName,
                  const QString& barSheet) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("titleBar"));
  bar->setFixedHeight(60);
  bar->setMaximumWidth(376);
  bar->setAttribute(Qt::WA_StyledBackground);
  // The placeholders in the sheet are filled in when the bar is built, so a later change of the
  // branding colours does not reach it.
  bar->setStyleSheet(fillColors(barSheet));
  auto* layout = new QHBoxLayout(bar);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* back = new QPushButton(bar);
  back->setObjectName(QStringLiteral("backButton"));
  back->setFixedSize(50, 60);
  back->setStyleSheet(
      QStringLiteral("QPushButton{border: 0px; margin-right: 0px;}QPushButton:pressed{}"));
  back->setIcon(QIcon(QStringLiteral(":/images/goBackWhite.png")));
  back->setIconSize(QSize(20, 20));
  auto* label = new QLabel(title, bar);
  label->setObjectName(titleName);
  label->setFixedHeight(51);
  label->setStyleSheet(QStringLiteral("font-size: 19px; font-weight: bold;"));
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(back);
  layout->addWidget(label, 1);
  layout->addSpacing(50);
  return {bar, back, label};
}

// The add-line and sub-line rules give the arrow buttons no height, which leaves only the handle.
QString scrollBarSheet() {
  return fillColors(QStringLiteral(
      "QScrollBar:vertical { border: none; background: white; width: 7px; margin: 2px 1px 2px "
      "1px;} "
      "QScrollBar::handle:vertical { background: __primaryColor__;  min-height: 20px;} "
      "QScrollBar::add-line:vertical { border: none; background: none;\theight: 0px;} "
      "QScrollBar::sub-line:vertical { border: none; background: none;\theight: 0px;}"));
}

QScrollArea* listArea(QWidget* parent, const QString& listName, QWidget** list) {
  auto* area = new QScrollArea(parent);
  area->setObjectName(QStringLiteral("scrollArea"));
  area->setMaximumWidth(376);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(scrollBarSheet());
  auto* content = new QWidget();
  content->setObjectName(listName);
  content->setMaximumWidth(376);
  // The content is created without a parent; `setWidget` hands it to the scroll area, which
  // deletes it. The pointer given out through `list` is therefore not the caller's to delete.
  area->setWidget(content);
  *list = content;
  return area;
}

// A widget holds one layout at a time and Qt refuses a second, so an earlier layout on `list` must
// be gone before this is called.
QVBoxLayout* mainLayout(QWidget* list) {
  auto* layout = new QVBoxLayout(list);
  layout->setObjectName(QStringLiteral("main layout"));
  layout->setAlignment(Qt::AlignTop);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

QLabel* addInfoLabel(QVBoxLayout* layout, const QString& text, const QString& layoutName) {
  auto* container = new QWidget();
  container->setObjectName(QStringLiteral("info container widget"));
  auto* inner = new QVBoxLayout(container);
  inner->setObjectName(layoutName);
  auto* label = new QLabel(container);
  label->setObjectName(QStringLiteral("info label"));
  // Set before the text, so that the label does not first guess the format from the content.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  label->setAlignment(Qt::AlignHCenter);
  inner->addWidget(label);
  layout->addWidget(container);
  return label;
}

}  // namespace kaltoui::pageparts
