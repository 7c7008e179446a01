/*
 * Brings the program up in a fixed order and then hands control to the Qt event loop. The link
 * from the command line goes to the desktop before the single-instance check, so a second launch
 * still opens its link and then leaves with 0. The user name is resolved and stored before the
 * guard is built, because the guard's key is read back from the branding. The guard, window and
 * polling timer are locals that live until the event loop returns, and the timer's callback links
 * them.
 */
#include "desktop/startup.h"

#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <vector>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/mainwindow.h"
#include "desktop/resources.h"
#include "desktop/singleinstance.h"

namespace kaltoui {

namespace {

// The splash picture: the splash image fitted into its box, centred on the primary colour.
class SplashWidget : public QWidget {
 public:
  SplashWidget() { setFixedSize(374, 699); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(branding().primaryColor));
    const QPixmap image(branding().splashImagePath);
    // With no loadable image the plain colour fill stays as the picture.
    if (image.isNull()) return;
    // Fits the size to the box without distortion: a 200x100 image in a 100x100 box becomes
    // 100x50.
    const QSize fitted = image.size().scaled(branding().splashImageBox, Qt::KeepAspectRatio);
    const QPixmap scaled = image.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QRect target(QPoint(0, 0), scaled.size());
    target.moveCenter(rect().center());
    p.drawPixmap(target, scaled);
  }
};

}  // namespace

QString resolveUserName(const QString& option) {
  if (!option.isEmpty()) return option;
  for (const char* variable : {"USERNAME", "USER"}) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty()) return value;
  }
  // Backs the strings that `pw` points into, so the name is copied into a QString before this
  // buffer goes.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, but leaves `found` null, hence both tests.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    return QString::fromUtf8(found->pw_name);
  }
  return QString();
}

void openCommandLineLink(UrlOpener& opener, const QString& link) {
  if (!link.isEmpty()) opener.open(QUrl(link, QUrl::TolerantMode));
}

int runApplication(int argc, char** argv) {
  QApplication app(argc, argv);
  initResources();
  registerFonts();
  QTranslator translator;
  if (loadCatalogue(translator, QLocale())) QApplication::installTranslator(&translator);

  QCommandLineParser parser;
  const QCommandLineOption rurl({"r", "rurl"}, "passing remote url <rurl>", "rurl");
  const QCommandLineOption user({"u", "user"}, "passing the user <user>", "user");
  const QCommandLineOption allow(QStringList{"a"}, "allow", "allow multiple instance", "allow");
  parser.addOption(rurl);
  parser.addOption(user);
  parser.addOption(allow);
  // `parse` reports failure to the caller instead of ending the process, so the exit code is
  // chosen here.
  if (!parser.parse(QApplication::arguments())) {
    // As the parser's own handling prints it (the application name is still the program's).
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(parser.errorText()));
    return 1;
  }

  auto opener = realUrlOpener();
  openCommandLineLink(*opener, parser.value(rurl));

  setUserName(resolveUserName(parser.value(user)));
  SingleInstanceGuard guard(QLatin1String(kInstanceKeyPrefix) + branding().userName);
  // The exact text "true" skips `tryToRun` altogether; another value, or none, leaves the guard in
  // force.
  if (parser.value(allow) != QLatin1String("true") && !guard.tryToRun()) return 0;

  QSplashScreen splash{QPixmap()};
  splash.show();
  auto* splashWidget = new SplashWidget();
  splashWidget->setStyleSheet(fillColors(QStringLiteral("background-color: __primaryColor__;")));
  const QPixmap splashPicture = splashWidget->grab();
  // The callback owns a copy of the picture and is tied to `splash`, so it is dropped if `splash`
  // is gone.
  QTimer::singleShot(0, &splash, [&splash, splashPicture] { splash.setPixmap(splashPicture); });
  splashWidget->deleteLater();

  QApplication::setOrganizationName(branding().organisationName);
  QApplication::setApplicationName(branding().appDisplayName);
  QApplication::setApplicationVersion(branding().appVersion);

  kaltointf::getInstance();
  MainWindowOptions options = realMainWindowOptions();
  // Read before `options` is moved into the window, since it is needed again afterwards.
  const bool trayPresent = options.trayAvailable();
  MainWindow window(std::move(options));
  window.setWindowTitle(branding().appDisplayName);
  window.setWindowIcon(QIcon(branding().logoPath));
  window.setFixedSize(376, 699);
  // With a tray the window only hides on close, and closing a message box while it is hidden
  // must not end the program.
  QApplication::setQuitOnLastWindowClosed(!trayPresent);
  splash.finish(&window);

  QTimer showRequests;
  showRequests.setInterval(100);
  // Captures locals by reference; the timer is declared after both, so it is destroyed first.
  QObject::connect(&showRequests, &QTimer::timeout, &app, [&guard, &window] {
    if (guard.takeShowRequest()) {
      window.show();
      window.activateWindow();
    }
  });
  showRequests.start();

  window.show();
  return QApplication::exec();
}

}  // namespace kaltoui
