// The Access Gateway preference page inside the settings screen: the gateways of the agent's list
// as radio buttons, the preferred one checked; Apply sends the checked gateway as the new
// preference and returns to the home page, Cancel and the back button send nothing.
//
// Which entries are shown and how a row reads depends on the build flavour: "zelt" rows read
// "city[ replica], country" and entries without a place (the agent's "Auto" row) are left out;
// other flavours show the entry's name and its location line.
//
// GUI thread only.
#pragma once

#include <QMap>
#include <QVector>
#include <QWidget>

#include "desktop/agentevent.h"

class QButtonGroup;
class QPushButton;
class QVBoxLayout;

namespace kaltoui {

class PagSelection : public QWidget {
  Q_OBJECT

 public:
  explicit PagSelection(QWidget* parent = nullptr);
  ~PagSelection() override;

  // For tests and the screenshot tool.
  QWidget* listWidget() const { return pagList; }
  QPushButton* applyButton() const { return applyBtn; }
  QPushButton* cancelButton() const { return cancelBtn; }
  QPushButton* backButton() const { return backBtn; }
  QButtonGroup* buttonGroup() const { return group; }
  int wrapWidth() const { return wrapWidth_; }

 signals:
  void goSettings();
  void goMainWin();
  void setPrefPag(kaltoui::PAG pag);
  void stopSpinner();

 public slots:
  void goBack();
  void listPags(kaltoui::Response response, kaltoui::PAG pag, QString message);
  void applyPag();
  void pagChangeEvent(int id);

 private:
  void addGatewayButton(const PAGEntry& entry, bool checked);
  void clearList();

  QVBoxLayout* mainLayout = nullptr;
  QButtonGroup* group;
  QMap<int, QString> idMap;
  int nextButtonId = 0;
  int wrapWidth_ = 0;
  QVector<PAGEntry> shownEntries;
  int initialCheckedId = -1;
  QWidget* pagList;
  QPushButton* backBtn;
  QPushButton* applyBtn;
  QPushButton* cancelBtn;
};

}  // namespace kaltoui
