// The desktop facilities that the tray application reaches beyond its own windows, each behind a
// small interface whose default is the real thing, so that tests never open a browser, ask a
// modal question or restart the machine (CI runs as root).
//
// GUI thread only.
#pragma once

#include <QString>
#include <QUrl>
#include <memory>

class QWidget;

namespace kaltoui {

// Hands links to the desktop's URL handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const QUrl& url) = 0;
};

// Restarts the computer at once.
class Restarter {
 public:
  virtual ~Restarter() = default;
  // False when the restart could not be started.
  virtual bool restart() = 0;
};

// Asks the restart question; true for OK.
class RestartQuestion {
 public:
  virtual ~RestartQuestion() = default;
  virtual bool ask(QWidget* parent, const QString& text) = 0;
};

// Only http and https links are handed on; anything else (a file, a script scheme, an empty link)
// is refused and logged. Returns whether `url` was handed to `opener`.
bool openWebLink(UrlOpener& opener, const QUrl& url);

// QDesktopServices.
std::shared_ptr<UrlOpener> realUrlOpener();
// `systemctl reboot`, started detached with a fixed argument vector and no shell.
std::shared_ptr<Restarter> realRestarter();
// A modal warning box with OK (the default) and Cancel.
std::shared_ptr<RestartQuestion> realRestartQuestion();

}  // namespace kaltoui
