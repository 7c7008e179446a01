// The feedback form inside the settings screen: a subject (up to 300 characters) and a message (up
// to 1500), each with its counter, sent through the agent, which uploads them with the device's
// diagnostics and answers with a ticket number shown in a message box.
//
// The request goes as one line, and the agent reads lines of at most `kMaxRequestLine` bytes: the
// form measures the encoded line before sending and refuses (with a message, sending nothing) one
// that would be longer, since multi-byte characters and escapes make the character limits no
// guard. Submit is disabled while a request is outstanding and comes back with the result, or when
// the agent link is lost or comes back (a request the link dropped is never answered).
//
// GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "desktop/agentevent.h"
#include "desktop/platform/dialogs.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kaltoui {

class Feedback : public QWidget {
  Q_OBJECT

 public:
  // The longest request line, without its line end, that the agent reads.
  static constexpr int kMaxRequestLine = 3071;
  static constexpr int kMaxMessageLength = 1500;
  static constexpr int kMaxSubjectLength = 300;

  explicit Feedback(std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);
  ~Feedback() override;

  void showServiceError();
  void clearServiceError();
  // The agent link is up again: clears the service error and gives Submit back.
  void linkRestored();
  static void updateCounter(QLabel* label, int count, int max);

  // For tests and the screenshot tool.
  QLineEdit* subjectField() const { return subject; }
  QPlainTextEdit* messageField() const { return message; }
  QPushButton* submitButton() const { return submitBtn; }
  QString statusText() const;
  QString subjectCounterText() const;
  QString messageCounterText() const;

 signals:
  void goSettings();
  void feedback(QString title, QString description);
  void startSpinner(QWidget* widget, bool disableParent);
  void stopSpinner();

 public slots:
  void backClicked();
  void submit();
  void processResponse(kaltoui::Response response);
  void clearFeedback();
  void changeFocusToTextEdit();
  void recalculateMessageSize(const QString& text);
  void recalculateMessageSize();

 private:
  std::shared_ptr<Dialogs> dialogs;
  QLineEdit* subject;
  QPlainTextEdit* message;
  QPushButton* submitBtn;
  QLabel* subjectCount;
  QLabel* messageCount;
  QLabel* statusMessage;
};

}  // namespace kaltoui
