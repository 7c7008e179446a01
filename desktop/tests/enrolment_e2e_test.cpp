// The enrolment road end to end: the real zeltd (on free loopback ports, with its data in a
// temporary directory) and the fake controller (every enrolment registered as scanned), and the
// main window offscreen: the window shows the agent's QR code and reaches the activated home page;
// then the settings page deactivates the device and the window goes back to the QR code.

// The harness first: Qt's keywords (signals, slots, emit) are macros that its headers must not see.
#include "tests/e2e/harness.h"

#include <QTest>
#include <regex>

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

  e2e::ProgramData data;
  std::unique_ptr<testsupport::Process> controller;
  std::unique_ptr<e2e::Zeltd> agent;

 private slots:
  void initTestCase() {
    // Free ports throughout, so that an agent installed on this machine does not get in the way:
    // the controller takes one itself and says which; the agent's are found free for it.
    controller = std::make_unique<testsupport::Process>(
        e2e::FakeControllerBinary(), "fake-controller",
        std::vector<std::string>{"--auto-scan", "--listen", "127.0.0.1:0", "--keys",
                                 e2e::ControllerKeyDir()},
        std::map<std::string, std::string>{}, data.root, "fake-controller");
    static const std::regex listener(R"(domain listener: +https://127\.0\.0\.1:(\d+) )");
    // The match points into the banner: both live on here.
    std::string banner;
    std::smatch port;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   banner = controller->Stdout();
                   return std::regex_search(banner, port, listener);
                 },
                 20000),
             controller->Stderr().c_str());
    agent = std::make_unique<e2e::Zeltd>(
        data, std::map<std::string, std::string>{e2e::ControllerAt(std::stoi(port[1]))});
    QVERIFY2(agent->WaitStarted(), (data.MainLog() + agent->Stderr()).c_str());
  }

  // Both stop cleanly on SIGTERM: one that had ended before, or that ends with another status (a
  // sanitizer's finding, whose report the agent writes to its log folder), fails the test. The
  // agent first: it is stopped before its controller.
  void cleanupTestCase() {
    QStringList faults;
    auto stop = [&](const QString& name, auto& program, const std::string& report) {
      if (!program) return;
      if (program->WaitExit(std::chrono::milliseconds(0)))
        faults << name + " had ended before the stop";
      program->Signal(SIGTERM);
      const std::optional<int> status = program->WaitExit(std::chrono::seconds(10));
      if (!status) {
        faults << name + " did not end on SIGTERM";
      } else if (*status != 0) {
        faults << QString("%1 ended with exit status %2; its standard error:\n%3")
                      .arg(name)
                      .arg(*status)
                      .arg(QString::fromStdString(report));
      }
    };
    stop("zeltd", agent, testsupport::ReadFile(data.logs + "/stderr.log"));
    stop("fake-controller", controller, controller ? controller->Stderr() : "");
    agent.reset();
    controller.reset();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  void qrCodeToActivatedHome() {
    initResources();
    Branding b = builtInBranding();
    b.userName = "e2e";
    setBranding(b);
    LinkOptions o;
    o.port = agent->ui_port();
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
