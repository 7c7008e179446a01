// Fakes of the desktop seams: a URL opener, a restarter, a restart question and the modal dialogs,
// each recording what it was asked and answering as the test set it.
#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>

#include "desktop/platform/desktop.h"
#include "desktop/platform/dialogs.h"

namespace kaltoui::testing {

class FakeUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url) override { opened.append(url); }
  QList<QUrl> opened;
};

class FakeRestarter final : public Restarter {
 public:
  bool restart() override {
    ++restarts;
    return true;
  }
  int restarts = 0;
};

class FakeRestartQuestion final : public RestartQuestion {
 public:
  bool ask(QWidget*, const QString& text) override {
    asked.append(text);
    if (whileOpen) whileOpen();
    return answer;
  }
  bool answer = false;
  // Runs while the question is open, as the user's nested event loop would.
  std::function<void()> whileOpen;
  QStringList asked;
};

class FakeDialogs final : public Dialogs {
 public:
  struct Asked {
    QString title;
    QString text;
  };
  std::optional<QString> askPassword(QWidget*, const QString& title,
                                     const QString& label) override {
    passwordQuestions.append({title, label});
    if (passwords.empty()) return std::nullopt;
    std::optional<QString> answer = passwords.front();
    passwords.pop_front();
    return answer;
  }
  bool confirm(QWidget*, const Question& question) override {
    questions.append({question.title, question.text});
    confirmations.append(question);
    return confirmAnswer;
  }
  void inform(QWidget*, const QString& title, const QString& text) override {
    notices.append({title, text});
    if (whileOpen) whileOpen();
  }
  QStringList noticeTexts() const {
    QStringList texts;
    for (const Asked& a : notices) texts.append(a.text);
    return texts;
  }

  // Answers of the password dialog in turn; nothing (a cancelled dialog) once they run out.
  std::deque<std::optional<QString>> passwords;
  bool confirmAnswer = false;
  // Runs while a notice is open, as the user's nested event loop would.
  std::function<void()> whileOpen;
  QList<Asked> passwordQuestions;
  QList<Asked> questions;
  QList<Question> confirmations;
  QList<Asked> notices;
};

}  // namespace kaltoui::testing
