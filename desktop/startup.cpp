#include "desktop/startup.h"

#include <QApplication>
#include <QIcon>
#include <QTranslator>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/mainwindow.h"
#include "desktop/resources.h"

namespace kaltoui {

int runApplication(int argc, char** argv) {
  QApplication app(argc, argv);
  initResources();
  registerFonts();
  QTranslator translator;
  if (loadCatalogue(translator, QLocale())) QApplication::installTranslator(&translator);

  setUserName(qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER")));
  QApplication::setOrganizationName(branding().organisationName);
  QApplication::setApplicationName(branding().appDisplayName);
  QApplication::setApplicationVersion(branding().appVersion);

  kaltointf::getInstance();
  MainWindow window(realMainWindowOptions());
  window.setWindowTitle(branding().appDisplayName);
  window.setWindowIcon(QIcon(branding().logoPath));
  window.setFixedSize(376, 699);
  window.show();
  return QApplication::exec();
}

}  // namespace kaltoui
