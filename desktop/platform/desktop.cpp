/*
 * Keeps the link opener, the restart command and the restart question in an unnamed namespace, so
 * other code reaches them through the factories at the end, while openWebLink filters links in
 * front of whichever opener it is given.
 */
#include "desktop/platform/desktop.h"

#include <QDesktopServices>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>

#include "desktop/branding.h"

namespace kaltoui {

namespace {

class DesktopUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

class SystemctlRestarter final : public Restarter {
 public:
  bool restart() override {
    // True means only that the process was launched: the detached command's exit status is not
    // read.
    return QProcess::startDetached(QStringLiteral("/usr/bin/systemctl"),
                                   {QStringLiteral("reboot")});
  }
};

class MessageBoxQuestion final : public RestartQuestion {
 public:
  bool ask(QWidget* parent, const QString& text) override {
    QMessageBox box(parent);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    box.setIcon(QMessageBox::Warning);
    box.setWindowIcon(QIcon(branding().logoPath));
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setTextFormat(Qt::PlainText);
    // Escape or the window's close button counts as Cancel, so both give false.
    return box.exec() == QMessageBox::Ok;
  }
};

}  // namespace

bool openWebLink(UrlOpener& opener, const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // `example.com/help` has no scheme and parses as a bare path, so its empty host is enough to
  // refuse it.
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    // An empty link is refused without a log entry.
    if (!url.isEmpty()) {
      qWarning("refused to open a link that is not an http or https address: %s",
               qPrintable(url.toDisplayString()));
    }
    return false;
  }
  opener.open(url);
  return true;
}

std::shared_ptr<UrlOpener> realUrlOpener() { return std::make_shared<DesktopUrlOpener>(); }
std::shared_ptr<Restarter> realRestarter() { return std::make_shared<SystemctlRestarter>(); }
std::shared_ptr<RestartQuestion> realRestartQuestion() {
  return std::make_shared<MessageBoxQuestion>();
}

}  // namespace kaltoui
