#include "desktop/platform/dialogs.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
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
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QString text = dialog.textValue();
    // The dialog is gone with this scope; leave no copy of the password in its line edit.
    dialog.setTextValue(QString());
    return text;
  }

  bool confirm(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(QMessageBox::Warning);
    QPushButton* yes = box.addButton(QMessageBox::tr("Yes"), QMessageBox::YesRole);
    box.addButton(QMessageBox::tr("No"), QMessageBox::NoRole);
    box.exec();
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

}  // namespace kaltoui
