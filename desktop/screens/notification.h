// The compliance notices page inside the settings screen: the violations of the agent's list, one
// titled box per category that has any, in a fixed order of sixteen categories; in a box one
// heading per condition, worded from the built-in message table where it has a message, and the
// violating entries with their attributes. Every result rebuilds the page from nothing.
//
// GUI thread only. The message table is built before `main` and only read afterwards.
#pragma once

#include <QMap>
#include <QString>
#include <QVector>
#include <QWidget>

#include "desktop/agentevent.h"

class QPushButton;
class QVBoxLayout;

namespace kaltoui {

// Condition -> category title -> heading.
using ComplianceMessages = QMap<QString, QMap<QString, QString>>;
const ComplianceMessages& complianceMessages();

class Notification : public QWidget {
  Q_OBJECT

 public:
  explicit Notification(QWidget* parent = nullptr);
  ~Notification() override;

  // The entries of `list` grouped by condition, in ascending order of the condition; elements
  // without entries disappear.
  static QVector<ViolationCriterion> mergeByCondition(const QVector<ViolationCriterion>& list);
  // The attribute text of one entry.
  static QString attributeText(const QVector<ViolationAttribute>& attributes,
                               const QString& category);

  // For tests and the screenshot tool.
  QWidget* listWidget() const { return violationsList; }
  QPushButton* backButton() const { return backBtn; }
  int wrapWidth() const { return wrapWidth_; }

 signals:
  void goSettings();
  void stopSpinner();

 public slots:
  void backClicked();
  void listViolations(kaltoui::Response KaltoResp, QString errorMessage);

 private:
  void addCategoryBox(QVector<ViolationCriterion> list, const QString& title);
  void addCategoryRows(const QVector<ViolationCriterion>& list, QVBoxLayout* box,
                       const QString& title);

  QWidget* violationsList;
  QPushButton* backBtn;
  QVBoxLayout* mainLayout = nullptr;
  int wrapWidth_ = 0;
};

}  // namespace kaltoui
