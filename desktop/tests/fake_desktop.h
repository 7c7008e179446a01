// Fakes of the desktop seams: a URL opener, a restarter and a restart question that record what
// they were asked.
#pragma once

#include <QList>
#include <QUrl>

#include "desktop/platform/desktop.h"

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

}  // namespace kaltoui::testing
