// The enrolment road end to end: the real zeltd (on its fixed loopback ports, with its data in a
// temporary directory) and the fake controller (every enrolment registered as scanned), and the
// main window offscreen: the window shows the agent's QR code and reaches the activated home page;
// then the settings page deactivates the device and the window goes back to the QR code.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/mainwindow.h"
#include "desktop/resources.h"
#include "desktop/screens/qrcodescreen.h"
#include "desktop/screens/servicecode.h"
#include "desktop/screens/settings.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;
using namespace kaltoui::testing;

class EnrolmentTest : public QObject {
  Q_OBJECT

  QTemporaryDir data;
  QProcess controller;
  QProcess agent;
  QList<QProcess*> started;  // the agent first: it is stopped before its controller
  quint16 uiPort = 0;

  // A loopback port nobody holds now, for one of the programs to bind.
  static quint16 freePort() {
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
  }

 private slots:
  void initTestCase() {
    QVERIFY(data.isValid());
    controller.setProgram(QStringLiteral(FAKE_CONTROLLER_PROGRAM));
    // Free ports throughout, so that an agent installed on this machine does not get in the way.
    const quint16 controllerPort = freePort();
    quint16 cliPort = freePort();
    uiPort = freePort();
    while (cliPort == uiPort || cliPort == controllerPort) cliPort = freePort();
    while (uiPort == controllerPort) uiPort = freePort();
    QVERIFY(controllerPort != 0 && cliPort != 0 && uiPort != 0);
    controller.setArguments(
        {"--auto-scan", "--listen", QStringLiteral("127.0.0.1:%1").arg(controllerPort)});
    controller.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    controller.start();
    QVERIFY(controller.waitForStarted());
    started << &controller;
    QVERIFY(QTest::qWaitFor(
        [&] { return controller.readAllStandardOutput().contains("domain listener"); }, 20000));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PROGRAMDATA", data.path());
    env.insert("SSL_CERT_FILE", QStringLiteral(CONTROLLER_CA));
    env.insert("ZELT_UI_ADDR", QStringLiteral("127.0.0.1:%1").arg(uiPort));
    env.insert("ZELT_CLI_ADDR", QStringLiteral("127.0.0.1:%1").arg(cliPort));
    env.insert("ZELT_DOMAIN_SUFFIX", QStringLiteral(".localhost:%1").arg(controllerPort));
    agent.setProcessEnvironment(env);
    agent.setProgram(QStringLiteral(ZELTD_PROGRAM));
    agent.setProcessChannelMode(QProcess::ForwardedChannels);
    agent.start();
    QVERIFY(agent.waitForStarted());
    started.prepend(&agent);
    QVERIFY(QTest::qWaitFor(
        [this] {
          QTcpSocket probe;
          probe.connectToHost(QHostAddress::LocalHost, uiPort);
          return probe.waitForConnected(200);
        },
        20000));
  }

  // Both stop cleanly on SIGTERM: one that had ended before, or that ends with another status (a
  // sanitizer's finding, whose report the agent writes to its log folder), fails the test.
  void cleanupTestCase() {
    QStringList faults;
    for (QProcess* p : started) {
      const QString name = QFileInfo(p->program()).fileName();
      if (p->state() != QProcess::Running) faults << name + " had ended before the stop";
      p->terminate();
      if (!p->waitForFinished(10000)) {
        p->kill();
        p->waitForFinished(10000);
        faults << name + " did not end on SIGTERM";
      } else if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0) {
        faults << QString("%1 ended with exit code %2%3")
                      .arg(name)
                      .arg(p->exitCode())
                      .arg(p->exitStatus() == QProcess::NormalExit ? "" : " (crashed)");
      }
    }
    if (!faults.isEmpty()) {
      QFile stderrLog(data.path() + "/VelmoQiro/logs/zeltd/stderr.log");
      if (stderrLog.open(QIODevice::ReadOnly)) {
        faults << "zeltd's standard error:\n" + QString::fromLocal8Bit(stderrLog.readAll());
      }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  void qrCodeToActivatedHome() {
    initResources();
    Branding b = builtInBranding();
    b.userName = "e2e";
    setBranding(b);
    LinkOptions o;
    o.port = uiPort;
    o.scheduler = std::make_shared<FakeScheduler>();
    kaltointf::setInstanceOptions(o);
    QVERIFY(kaltointf::getInstance()->isConnected());

    MainWindowOptions w;
    // The 5 s activation retries run for real here: the agent answers as the controller does.
    w.scheduler = realScheduler();
    w.urlOpener = std::make_shared<FakeUrlOpener>();
    w.restarter = std::make_shared<FakeRestarter>();
    w.restartQuestion = std::make_shared<FakeRestartQuestion>();
    w.trayAvailable = [] { return false; };
    auto dialogs = std::make_shared<FakeDialogs>();
    w.dialogs = dialogs;
    MainWindow window(w);
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() == 2 || window.currentPage() == 0, 20000);
    // The QR code is drawn before the activation goes out, so it is there on either page.
    QTRY_VERIFY_WITH_TIMEOUT(!window.serviceCodeScreen()->qrScreen()->shownImage().isNull(), 20000);
    QVERIFY(!window.serviceCodeScreen()->qrCodeText().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(window.currentPage(), 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(window.enterpriseText(), QString("Example Enterprise"), 30000);
    QCOMPARE(window.lastAgentInfo()->activationState, 1);

    // Deactivation from the settings page, whichever policy the controller set.
    window.openSettings();
    dialogs->confirmAnswer = true;
    dialogs->passwords.push_back(QStringLiteral("e2e-password"));
    window.settingsScreen()->resetButtonClicked();
    QTRY_COMPARE_WITH_TIMEOUT(window.lastAgentInfo()->activationState, 0, 30000);
    QCOMPARE(window.currentPage(), 2);
    QVERIFY2(dialogs->notices.isEmpty(), qPrintable(dialogs->noticeTexts().join(", ")));
  }
};

ZELT_QTEST_MAIN(EnrolmentTest)
#include "enrolment_e2e_test.moc"
