/*
 * Builds each dialog on the stack, runs it with exec() and reads the answer before the dialog is
 * destroyed on return; openDialogLater only queues a call and knows nothing of these dialogs.
 */
#include "desktop/platform/dialogs.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>

namespace kaltoui {

namespace {

class MessageBoxDialogs final : public Dialogs {
 public:
  std::optional<QString> askPassword(QWidget* parent, const QString& title,
                                     const QString& label) override {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMode(QInputDialog::TextInput);
    // Accepting an empty field returns an empty string, so callers can tell it from a cancel,
    // which returns no value.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QString text = dialog.textValue();
    // Releases the line edit's text and its undo history before the dialog goes; the memory they
    // held is freed, not wiped.
    dialog.setTextValue(QString());
    return text;
  }

  bool confirm(QWidget* parent, const Question& q) override {
    QMessageBox box(parent);
    box.setWindowTitle(q.title);
    box.setTextFormat(Qt::PlainText);
    box.setText(q.text);
    box.setIcon(QMessageBox::Warning);
    QAbstractButton* yes = nullptr;
    if (q.standardButtons) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      yes = box.button(QMessageBox::Yes);
      yes->setText(q.yes);
      box.button(QMessageBox::No)->setText(q.no);
    } else {
      yes = box.addButton(q.yes, QMessageBox::YesRole);
      box.addButton(q.no, QMessageBox::NoRole);
    }
    box.exec();
    // Compares the button itself because exec() has no standard button value to return for the two
    // added by role; Escape selects No, so it gives false here.
    return box.clickedButton() == yes;
  }

  void inform(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
  }
};

}  // namespace

std::shared_ptr<Dialogs> realDialogs() { return std::make_shared<MessageBoxDialogs>(); }

void openDialogLater(QObject* context, std::function<void()> open) {
  // Queued is spelled out because the default connection type would run `open` at once when
  // `context` lives in the calling thread.
  QMetaObject::invokeMethod(context, std::move(open), Qt::QueuedConnection);
}

}  // namespace kaltoui
