// The modal questions and notices that the settings and feedback screens put to the user, behind a
// seam so that tests answer them instead of a person (a real message box would block the test).
//
// GUI thread only. Each call returns once the dialog has been closed.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QWidget;

namespace kaltoui {

// A question answered with Yes or No. The caller gives the button labels (translated in its own
// context).
struct Question {
  QString title;
  QString text;
  QString yes;
  QString no;
  // Qt's standard Yes and No buttons carrying these labels, rather than two buttons added in the
  // Yes and No roles.
  bool standardButtons = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A masked text input titled `title`; the text when accepted, nothing when cancelled.
  virtual std::optional<QString> askPassword(QWidget* parent, const QString& title,
                                             const QString& label) = 0;
  // A warning with Yes and No; true only when Yes closed it.
  virtual bool confirm(QWidget* parent, const Question& question) = 0;
  // An information box with one OK button.
  virtual void inform(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Qt's input dialog and message boxes, with plain-text texts.
std::shared_ptr<Dialogs> realDialogs();

// Runs `open`, which opens a modal dialog, from the event loop after the caller has returned; not
// at all once `context` is gone. A modal dialog waits for the user in a nested event loop. Opened
// while an agent event is handled, that loop would run inside the link socket's ready-read
// handler, which Qt does not enter again, and every later agent event would wait until the user
// closed the dialog.
void openDialogLater(QObject* context, std::function<void()> open);

}  // namespace kaltoui
