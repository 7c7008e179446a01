// Fakes of the desktop seams: a URL opener, a restarter, a restart question and the modal dialogs,
// each recording what it was asked and answering as the test set it.
#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>
#include <deque>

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
    return answer;
  }
  bool answer = false;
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
  bool confirm(QWidget*, const QString& title, const QString& text) override {
    questions.append({title, text});
    return confirmAnswer;
  }
  void inform(QWidget*, const QString& title, const QString& text) override {
    notices.append({title, text});
  }
  QStringList noticeTexts() const {
    QStringList texts;
    for (const Asked& a : notices) texts.append(a.text);
    return texts;
  }

  // Answers of the password dialog in turn; nothing (a cancelled dialog) once they run out.
  std::deque<std::optional<QString>> passwords;
  bool confirmAnswer = false;
  QList<Asked> passwordQuestions;
  QList<Asked> questions;
  QList<Asked> notices;
};

}  // namespace kaltoui::testing
