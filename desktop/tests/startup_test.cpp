// The kaltoui program as a user starts it: one instance per user name, bad options, and the user
// name that reaches the agent. Each program runs offscreen against the fake agent.
#include <QProcess>
#include <QTest>

#include "desktop/startup.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/qtest_main.h"

using kaltoui::testing::FakeAgent;

namespace {

QString program() { return QStringLiteral(KALTOUI_PROGRAM); }

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

  FakeAgent agent;

  std::unique_ptr<QProcess> start(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZELT_UI_ADDR", QString("127.0.0.1:%1").arg(agent.port()));
    env.remove("USERNAME");
    p->setProcessEnvironment(env);
    p->start(program(), args);
    return p;
  }

  // Whether a subscription with `user` reached the agent.
  bool subscribed(const QString& user) {
    return QTest::qWaitFor(
        [&] {
          for (const QJsonObject& r : agent.receivedRequests()) {
            if (r["type"].toInt() == 1 &&
                r["subscribe_req"].toObject()["username"].toString() == user) {
              return true;
            }
          }
          return false;
        },
        20000);
  }

  // Ends a program that must still be running: the tray application has no stop of its own, so
  // SIGTERM ends it. "" when it did; else how it had ended instead (a crash, a sanitizer's exit
  // status with the sanitizer's report).
  static QString stop(QProcess& p) {
    if (p.state() != QProcess::Running) {
      return QString("%1 had ended (%2, exit code %3): %4")
          .arg(p.arguments().join(' '),
               p.exitStatus() == QProcess::NormalExit ? "exited" : "crashed")
          .arg(p.exitCode())
          .arg(QString::fromLocal8Bit(p.readAllStandardError()));
    }
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(5000);
      return p.arguments().join(' ') + " did not end on SIGTERM";
    }
    if (p.exitStatus() != QProcess::CrashExit) {
      return QString("%1 exited with %2 instead of ending on SIGTERM: %3")
          .arg(p.arguments().join(' '))
          .arg(p.exitCode())
          .arg(QString::fromLocal8Bit(p.readAllStandardError()));
    }
    return {};
  }

 private slots:
  void initTestCase() { QVERIFY(agent.listen()); }

  void oneInstancePerUser() {
    const QString user = QString("kaltoui-test-%1").arg(QCoreApplication::applicationPid());
    auto first = start({"-u", user});
    QVERIFY(subscribed(user));
    auto other = start({"--user", user + "-other"});
    QVERIFY(subscribed(user + "-other"));

    agent.clearReceived();
    auto second = start({"-u", user});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    for (const QJsonObject& r : agent.receivedRequests()) QVERIFY(r["type"].toInt() != 1);

    // "-a true" switches the guard off.
    auto allowed = start({"-u", user, "-a", "true"});
    QVERIFY(subscribed(user));
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(other->state(), QProcess::Running);
    QStringList faults;
    for (QProcess* p : {first.get(), other.get(), allowed.get()}) {
      if (const QString fault = stop(*p); !fault.isEmpty()) faults << fault;
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  // The parser's error, as its own handling prints it.
  void badOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("unknown") << QStringList{"--bogus"}
                             << QByteArray("kaltoui: Unknown option 'bogus'.");
    QTest::newRow("no value") << QStringList{"-u"}
                              << QByteArray("kaltoui: Missing value after '-u'.");
  }
  void badOptions() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, error);
    auto p = start(args);
    QVERIFY(p->waitForFinished(20000));
    QCOMPARE(p->exitCode(), 1);
    // One line of its own (Qt may warn about the environment around it).
    const QByteArray stderrText = p->readAllStandardError();
    QVERIFY2(stderrText.split('\n').contains(error), stderrText.constData());
  }

  // "-r" hands any link to the desktop, read in tolerant mode.
  void commandLineLinkGoesToTheDesktop() {
    kaltoui::testing::FakeUrlOpener opener;
    for (const char* link :
         {"https://sso.example.com/a b", "file:///tmp/x.html", "velmoqiro:open", ""}) {
      kaltoui::openCommandLineLink(opener, link);
    }
    QCOMPARE(opener.opened.size(), 3);
    QCOMPARE(opener.opened[0], QUrl("https://sso.example.com/a%20b"));
    QCOMPARE(opener.opened[1], QUrl("file:///tmp/x.html"));
    QCOMPARE(opener.opened[2], QUrl("velmoqiro:open"));
  }

  void userNameFallsBack() {
    qputenv("USERNAME", "from-username");
    QCOMPARE(kaltoui::resolveUserName("given"), QString("given"));
    QCOMPARE(kaltoui::resolveUserName(""), QString("from-username"));
    qunsetenv("USERNAME");
    qputenv("USER", "from-user");
    QCOMPARE(kaltoui::resolveUserName(""), QString("from-user"));
    qunsetenv("USER");
    QVERIFY(!kaltoui::resolveUserName("").isEmpty());  // the password database
  }
};

ZELT_QTEST_MAIN(StartupTest)
#include "startup_test.moc"
