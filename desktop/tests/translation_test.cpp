// Every screen's texts go through the translator with the screen's plain class name as context
// ("MainWindow", "Settings", ...), in the code and in the designer forms alike: a catalogue made
// for those contexts translates a text on each screen.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/mainwindow.h"
#include "desktop/resources.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"
#include "desktop/tests/refusing_port.h"

using namespace kaltoui;
using namespace kaltoui::testing;

namespace {

// Every text that the widgets under `root` show: labels, buttons, line-edit placeholders.
QStringList shownTexts(QWidget* root) {
  QStringList texts;
  for (QLabel* l : root->findChildren<QLabel*>()) texts << l->text();
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) texts << b->text();
  for (QLineEdit* e : root->findChildren<QLineEdit*>()) texts << e->placeholderText();
  return texts;
}

}  // namespace

class TranslationTest : public QObject {
  Q_OBJECT

  QTranslator catalogue;
  RefusingPort noAgent;
  std::unique_ptr<MainWindow> window;

 private slots:
  void initTestCase() {
    initResources();
    QVERIFY(catalogue.load(QStringLiteral(PLAIN_CONTEXTS_QM)));
    QVERIFY(QCoreApplication::installTranslator(&catalogue));
    // No agent: the window and its pages show the link-down texts.
    QVERIFY(noAgent.port() != 0);
    LinkOptions o;
    o.port = noAgent.port();
    o.scheduler = std::make_shared<FakeScheduler>();
    o.ownerCheck = acceptAnyListener();
    kaltointf::setInstanceOptions(o);
    QVERIFY(!kaltointf::getInstance()->isConnected());
    MainWindowOptions w;
    w.scheduler = std::make_shared<FakeScheduler>();
    w.urlOpener = std::make_shared<FakeUrlOpener>();
    w.restarter = std::make_shared<FakeRestarter>();
    w.restartQuestion = std::make_shared<FakeRestartQuestion>();
    w.dialogs = std::make_shared<FakeDialogs>();
    w.trayAvailable = [] { return true; };
    window = std::make_unique<MainWindow>(w);
  }

  void cleanupTestCase() { window.reset(); }

  void everyScreenTranslates_data() {
    QTest::addColumn<QString>("text");
    const auto row = [](const char* context, const char* source) {
      QTest::addRow("%s: %s", context, source) << QString("[%1] %2").arg(context, source);
    };
    row("MainWindow", "Unable to connect with application service");  // in the code
    row("MainWindow", "Secure Access");                               // in the form
    row("QRCodeScreen", "Regenerate QR");
    row("ServiceCode", "Enter the account service ID below");
    row("Activate", "Request to Activate");
    row("ActivationPending", "Check Activation Status");
    row("AuthEmail",
        "Sign in using your COMPANY NAME email address to access the enterprise network from "
        "this endpoint");
    row("OtpScreen", "User Verification");
    row("Settings", "SESSION DETAILS");
    row("Feedback", "SUBJECT");
    row("PagSelection", "Preference");
    row("Notification", "Notifications");
    row("PeerDevices", "Peer Devices");
  }
  void everyScreenTranslates() {
    QFETCH(QString, text);
    const QStringList shown = shownTexts(window.get());
    QVERIFY2(shown.contains(text), qPrintable(text));
  }

  // The agent link's own text: the refusal of a listener that fails the owner check.
  void linkTranslates() {
    FakeAgent agent;
    QVERIFY(agent.listen());
    LinkOptions o;
    o.port = agent.port();
    o.scheduler = std::make_shared<FakeScheduler>();
    o.ownerCheck = [](const ListenerEndpoint&) { return QStringLiteral("not root's"); };
    kaltointf link(o);
    QSignalSpy refused(&link, &kaltointf::agentRefused);
    QTest::ignoreMessage(QtWarningMsg,
                         "agent link: the listener at the agent's address was refused: not root's");
    link.start();
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused[0][0].toString(),
             QString("[kaltointf] The service listening at the application service's address is "
                     "not the system's own service. Nothing was sent to it."));
  }
};

ZELT_QTEST_MAIN(TranslationTest)
#include "translation_test.moc"
