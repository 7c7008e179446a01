// The page shown while an activation waits for the administrator's approval: it lets the user ask
// the agent to check the activation status again and leads to the settings. GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "desktop/agentevent.h"
#include "desktop/platform/scheduler.h"

// The designer form's class carries the plain screen name: its retranslateUi uses it as the
// translation context, the same context as the screen's own texts.
namespace Ui {
class ActivationPending;
}

namespace kaltoui {

class ActivationPending : public QWidget {
  Q_OBJECT

 public:
  explicit ActivationPending(std::shared_ptr<Scheduler> scheduler, QWidget* parent = nullptr);
  ~ActivationPending() override;

  void requestStatusCheck();
  void showServiceError();
  void clearServiceError();
  QString statusText() const;

 signals:
  void goHome();
  void verifyActivationStatus();
  void goSettings();

 public slots:
  void resendButtonClicked();
  void checkActivationStatusClicked();
  void verifyActivationError(kaltoui::ResponseType status);
  void clearStatusText();
  void settingsClicked();

 private:
  std::shared_ptr<Scheduler> scheduler;
  std::unique_ptr<::Ui::ActivationPending> ui;
};

}  // namespace kaltoui
