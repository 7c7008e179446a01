// The settings screen end to end against the whole local stack: the real zeltd in its device
// namespace, enrolled at the fake controller, with its secure connection up to the reference
// gateway; the main window on a virtual display, driven through its widgets. The gateway list and
// a preference change (the tunnel restarts toward the chosen gateway), feedback reaching the
// controller with its ticket shown, and deactivation tearing the tunnel down.
//
// The window talks to the agent from inside the device namespace: the test's main thread (the GUI
// thread, which owns the link's socket) enters it once the stack is built. The stack's own helpers
// run through `ip -n`, `ip netns exec` or threads of their own, so they do not mind.
//
// Runs on a display of its own: an Xvfb started here on a number Xvfb picks itself, so that it
// never collides with another display on the machine; without Xvfb it falls back to the offscreen
// platform and says so. Needs root; fails (does not skip) otherwise.
//
// With KALTOUI_E2E_SHOTS=DIR it also saves the screens in their live state as PNG files there.

// The stack first: Qt's keywords (signals, slots, emit) are macros that its headers must not see.
#include "tests/stack/stack.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/mainwindow.h"
#include "desktop/resources.h"
#include "desktop/screens/feedback.h"
#include "desktop/screens/pagselection.h"
#include "desktop/screens/settings.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;
using namespace kaltoui::testing;
using namespace std::chrono_literals;

namespace {

constexpr char kTunnelName[] = "velqirotun0";
// The settings screen's sub-pages.
constexpr int kSettingsMain = 0, kSettingsFeedback = 1, kSettingsPagSelection = 2;
// The main window's pages.
constexpr int kHomePage = 0, kActivationCodePage = 1, kSettingsPage = 4;

// An Xvfb of the test's own, for the life of the program.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    // Run by hand, the test may have no session bus named: libdbus would then autolaunch one for
    // the display, which can hang the window under AddressSanitizer (see zelt_qt_test).
    setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, /*overwrite=*/0);
    const std::string xvfb = "/usr/bin/Xvfb";
    int p[2];
    if (access(xvfb.c_str(), X_OK) != 0 || pipe2(p, O_CLOEXEC) != 0) {
      fprintf(stderr, "no Xvfb: running on the offscreen platform instead\n");
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      return;
    }
    const std::string fd = std::to_string(p[1]);
    // Prepared before the fork: only async-signal-safe calls in the child.
    std::vector<std::string> args = {xvfb, "-displayfd",  fd,          "-screen",
                                     "0",  "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      fcntl(p[1], F_SETFD, 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd pfd{p[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&pfd, 1, 20000) == 1 && read(p[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(p[0]);
    if (number.empty()) {
      fprintf(stderr, "Xvfb did not start: running on the offscreen platform instead\n");
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // An X server that ignores the request is not waited for without end.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

 private:
  pid_t pid_ = -1;
};

// The fake dialogs, and when screenshots are wanted, each notice shown for real as well: the box
// is saved and closed.
class ShotDialogs final : public Dialogs {
 public:
  std::optional<QString> askPassword(QWidget* parent, const QString& title,
                                     const QString& label) override {
    return fake.askPassword(parent, title, label);
  }
  bool confirm(QWidget* parent, const Question& question) override {
    return fake.confirm(parent, question);
  }
  void inform(QWidget* parent, const QString& title, const QString& text) override {
    fake.inform(parent, title, text);
    if (nextShot.isEmpty()) return;
    const QString path = nextShot;
    nextShot.clear();
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      box->grab().save(path);
      box->accept();
      poll->stop();
      poll->deleteLater();
    });
    poll->start(200);
    realDialogs()->inform(parent, title, text);
  }

  FakeDialogs fake;
  // Where the next notice is saved; empty: not shown.
  QString nextShot;
};

// The secure connection's status in an agent event, 0 when it has none.
int SecConnStatus(const QJsonObject& ev) {
  if (ev.value("type").toInt(-1) != 0) return 0;
  return ev.value("agentinfo")
      .toObject()
      .value("features")
      .toObject()
      .value("secconn")
      .toObject()
      .value("status")
      .toInt(0);
}

}  // namespace

class StackE2ETest : public QObject {
  Q_OBJECT

  std::unique_ptr<localstack::Stack> stack;
  std::string networkBefore;
  std::shared_ptr<ShotDialogs> dialogs;
  std::unique_ptr<MainWindow> window;
  // The secure connection's statuses in the order the window got them, repeats left out.
  std::vector<int> statuses;
  // How many gateway lists the settings screen has handed to its gateway page.
  int listsShown = 0;
  QString shots = qEnvironmentVariable("KALTOUI_E2E_SHOTS");

  std::string logs() const {
    if (!stack) return {};
    const auto& pd = stack->programData();
    return "--- zeltd.log\n" + pd.MainLog() + "--- tunnel log\n" +
           testsupport::ReadFile(pd.logs + "/tunnel.log");
  }
  QString statusesSeen() const {
    QStringList s;
    for (int v : statuses) s << QString::number(v);
    return QStringLiteral("secure connection statuses seen: ") + s.join(',');
  }
  bool hasTunnelLink() const { return stack->DeviceHasLink(kTunnelName); }
  int secConnStatus() const {
    const auto& info = window->lastAgentInfo();
    return info ? info->secConn.status : 0;
  }
  Settings* settings() const { return window->settingsScreen(); }
  template <typename W>
  W* find(QWidget* in, const char* name) const {
    return in->findChild<W*>(QString::fromLatin1(name));
  }
  // Clicks a widget as the user would; it must be on screen.
  static bool click(QWidget* w) {
    if (w == nullptr || !w->isVisible() || !w->isEnabled()) return false;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    return true;
  }
  // Types `text` into `w` key by key. The keyboard simulation knows only ASCII keys: the rest
  // comes as key events carrying text, as an input method sends it.
  static void type(QWidget* w, const QString& text) {
    for (QChar c : text) {
      if (c == QLatin1Char('\n')) {
        QTest::keyClick(w, Qt::Key_Return);
      } else if (c.unicode() < 0x80) {
        QTest::keyClick(w, c.toLatin1());
      } else {
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
      }
    }
  }
  void shot(const char* name) const {
    if (shots.isEmpty()) return;
    QTest::qWait(300);
    window->grab().save(shots + "/" + name + ".png");
  }
  // The radio buttons of the gateway page, top to bottom.
  QList<QAbstractButton*> gatewayButtons() const {
    return settings()->pagSelectionScreen()->buttonGroup()->buttons();
  }
  // Opens the gateway page from the settings page's "Access Gateway" row and waits for the list.
  bool openGatewayList() {
    window->openSettings();
    const int before = listsShown;
    if (!click(find<QPushButton>(settings(), "pagNameLabel"))) return false;
    if (settings()->currentPage() != kSettingsPagSelection) return false;
    return QTest::qWaitFor([&] { return listsShown > before; }, 20000);
  }

 private slots:
  void initTestCase() {
    // cleanup() does not run after this one.
    struct LogsOnFailure {
      const StackE2ETest* t;
      ~LogsOnFailure() {
        if (QTest::currentTestFailed()) fprintf(stderr, "%s", t->logs().c_str());
      }
    } logsOnFailure{this};
    if (!shots.isEmpty()) QDir().mkpath(shots);
    localstack::Options o;
    o.auditPeriod = 1500ms;
    o.heartbeatInterval = 1;
    try {
      stack = std::make_unique<localstack::Stack>(o);
      networkBefore = stack->DeviceNetworkState();
      stack->StartAgent();
      // Enrolled before the window opens: this brand enrols with an activation code, and the
      // enrolment through the window is the enrolment test's.
      auto ui = stack->ConnectUI();
      QVERIFY(localstack::Stack::Subscribe(*ui));
      QVERIFY(localstack::Stack::Enrol(*ui));
      stack->device().Enter();
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }

    initResources();
    registerFonts();
    // The shipped brand offers no gateway selection (its settings page shows the gateway but
    // does not open the list): a brand that does, whose flavour lists the gateways by name.
    Branding b = builtInBranding();
    b.appDisplayName = "Ferovant";
    b.buildFlavour = "trvl";
    b.userName = "stack-e2e";
    setBranding(b);
    LinkOptions link;
    link.port = 8004;
    // The shipped check: the listener must be root's, looked up in the device namespace.
    link.ownerCheck = rootListenerCheck();
    link.scheduler = realScheduler();
    kaltointf::setInstanceOptions(link);
    connect(kaltointf::getInstance(), &kaltointf::sendKaltoEvent, this, [this](QJsonObject ev) {
      const int s = SecConnStatus(ev);
      if (s != 0 && (statuses.empty() || statuses.back() != s)) statuses.push_back(s);
    });
    QVERIFY(kaltointf::getInstance()->isConnected());

    MainWindowOptions w;
    w.scheduler = realScheduler();
    w.urlOpener = std::make_shared<FakeUrlOpener>();
    w.restarter = std::make_shared<FakeRestarter>();
    w.restartQuestion = std::make_shared<FakeRestartQuestion>();
    w.trayAvailable = [] { return false; };
    dialogs = std::make_shared<ShotDialogs>();
    w.dialogs = dialogs;
    window = std::make_unique<MainWindow>(w);
    connect(settings(), &Settings::listPags, this, [this] { ++listsShown; });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // The audit turns the secure connection on and it comes up.
    QTRY_COMPARE_WITH_TIMEOUT(window->currentPage(), kHomePage, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(secConnStatus() == 2, 90000);
    QVERIFY(hasTunnelLink());
    QTRY_VERIFY_WITH_TIMEOUT(!window->lastAgentInfo()->secConn.gatewayName.isEmpty(), 20000);
    shot("e2e-00-home-connected");
  }

  void cleanupTestCase() {
    window.reset();
    if (!stack) return;
    QCOMPARE(stack->StopAgent(), std::optional<int>(0));
    stack.reset();
  }

  // The agent's and the tunnel's logs go with a failure (on standard error: a failure message
  // cuts them).
  void cleanup() {
    if (QTest::currentTestFailed()) fprintf(stderr, "%s", logs().c_str());
  }

  // Every case starts on the settings page, whatever the one before left open.
  void init() {
    window->openSettings();
    settings()->goSettings();
  }

  void settingsShowTheLiveSession() {
    QCOMPARE(window->currentPage(), kSettingsPage);
    QCOMPARE(settings()->currentPage(), kSettingsMain);
    auto* gatewayRow = find<QPushButton>(settings(), "pagNameLabel");
    QVERIFY(gatewayRow && gatewayRow->isVisible());
    QCOMPARE(find<QPushButton>(settings(), "pagName")->text(),
             QString::fromStdString(stack->gatewayInfo().displayName));
    QCOMPARE(find<QLabel>(settings(), "pagIP")->text(), QString(localstack::kGatewayAddr));
    shot("e2e-01-settings-connected");
  }

  // The list the controller gives, "Auto" first, then preferences: the gateway in use is taken
  // as it is, another one restarts the tunnel with a new profile from the controller.
  void gatewayListAndPreference() {
    QVERIFY(openGatewayList());
    PagSelection* page = settings()->pagSelectionScreen();
    QVERIFY(page->listWidget()->isVisible());
    QStringList rows;
    for (QAbstractButton* button : gatewayButtons()) rows << button->text();
    const QString inUse = QString::fromStdString(stack->gatewayInfo().displayName);
    QCOMPARE(rows, (QStringList{"Auto", inUse, "Standby"}));
    // No preference yet: the agent reports none, which is the automatic choice's row.
    QCOMPARE(page->buttonGroup()->checkedId(), 0);
    QVERIFY(!page->applyButton()->isEnabled());
    shot("e2e-02-gateway-list");

    statuses.clear();
    const size_t profilesBefore = stack->controller().RequestsFor("/v3/sc/profile").size();
    QVERIFY(click(gatewayButtons().at(1)));
    QVERIFY(page->applyButton()->isEnabled());
    shot("e2e-03-gateway-chosen");
    QVERIFY(click(page->applyButton()));
    // Apply returns to the home page without waiting for the agent.
    QCOMPARE(window->currentPage(), kHomePage);
    QCOMPARE(settings()->currentPage(), kSettingsMain);
    // The agent's snapshot names the preference.
    const QString inUseId = QString::fromStdString(stack->gatewayInfo().id);
    QTRY_COMPARE_WITH_TIMEOUT(window->lastAgentInfo()->preferredGateway.id, inUseId, 30000);

    // Reopened, the list shows it checked; the standby group is another gateway.
    QVERIFY(openGatewayList());
    QCOMPARE(page->buttonGroup()->checkedId(), 1);
    QVERIFY(!page->applyButton()->isEnabled());
    shot("e2e-04-gateway-preferred");
    QVERIFY(click(gatewayButtons().at(2)));
    QVERIFY(click(page->applyButton()));
    QTRY_COMPARE_WITH_TIMEOUT(window->lastAgentInfo()->preferredGateway.id, inUseId + "-standby",
                              30000);
    // The list's type of the entry goes with it: 2, an edge group.
    QCOMPARE(window->lastAgentInfo()->preferredGateway.type, 2);
    QTRY_VERIFY2_WITH_TIMEOUT(
        !statuses.empty() && statuses.back() == 2 &&
            stack->controller().RequestsFor("/v3/sc/profile").size() > profilesBefore,
        qPrintable(statusesSeen()), 90000);
    // One restart (down, then up again), for the second choice only: the gateway in use did not
    // take the tunnel down. Pushes of the connected state may come before it.
    std::vector<int> sinceChoice = statuses;
    while (!sinceChoice.empty() && sinceChoice.front() == 2) sinceChoice.erase(sinceChoice.begin());
    QVERIFY2((sinceChoice == std::vector<int>{3, 4, 1, 2}), qPrintable(statusesSeen()));
    QVERIFY(hasTunnelLink());
    QVERIFY(dialogs->fake.notices.isEmpty());
    QCOMPARE(window->currentPage(), kHomePage);
    shot("e2e-05-home-after-restart");
    // The new profile was asked for the preferred gateway.
    const auto profile = nlohmann::json::parse(
        stack->controller().RequestsFor("/v3/sc/profile").back().body, nullptr, false);
    QVERIFY(profile.is_object());
    QCOMPARE(QString::fromStdString(profile["preferred_pag"].value("id", std::string())),
             inUseId + "-standby");
    QCOMPARE(QString::fromStdString(profile["preferred_pag"].value("type", std::string())),
             QStringLiteral("edgeGroup"));
  }

  void feedbackReachesTheControllerAndShowsTheTicket() {
    QVERIFY(click(find<QPushButton>(settings(), "feedBackLabel")));
    QCOMPARE(settings()->currentPage(), kSettingsFeedback);
    Feedback* page = settings()->feedbackScreen();
    const QString subject = QString::fromUtf8("Verbindung langsam – Büro Köln");
    const QString message = QStringLiteral("The tunnel drops every few minutes.\nSince Monday.");
    shot("e2e-06-feedback-empty");
    page->subjectField()->setFocus();
    type(page->subjectField(), subject);
    type(page->messageField(), message);
    QCOMPARE(page->subjectCounterText(), QStringLiteral("[%1/300]").arg(subject.size()));
    shot("e2e-06-feedback-filled");

    const size_t before = stack->controller().RequestsFor("/v3/feedback").size();
    if (!shots.isEmpty()) dialogs->nextShot = shots + "/e2e-07-feedback-ticket.png";
    QVERIFY(click(page->submitButton()));
    QTRY_COMPARE_WITH_TIMEOUT(dialogs->fake.notices.size(), 1, 60000);
    const auto uploads = stack->controller().RequestsFor("/v3/feedback");
    QCOMPARE(uploads.size(), before + 1);
    // The fake controller numbers its tickets from 1.
    const QString ticket = QStringLiteral("FAKE-%1").arg(before + 1);
    QCOMPARE(dialogs->fake.notices.at(0).text,
             QStringLiteral("Successfully submitted your feedback : ") + ticket);
    QCOMPARE(dialogs->fake.notices.at(0).title, branding().appDisplayName);
    const auto part = uploads.back().parts.find("feedback");
    QVERIFY(part != uploads.back().parts.end());
    const auto fb = nlohmann::json::parse(part->second.content, nullptr, false);
    QVERIFY2(fb.is_object(), part->second.content.c_str());
    QCOMPARE(QString::fromStdString(fb.value("subject", std::string())), subject);
    QCOMPARE(QString::fromStdString(fb.value("body", std::string())), message);
    QVERIFY(uploads.back().parts.count("file") == 1);

    // A success empties the form and goes back to the settings page.
    QCOMPARE(settings()->currentPage(), kSettingsMain);
    QVERIFY(page->subjectField()->text().isEmpty());
    QVERIFY(page->messageField()->toPlainText().isEmpty());
    QVERIFY(page->submitButton()->isEnabled());
    dialogs->fake.notices.clear();
  }

  // Deactivation from the settings page while the tunnel is up: the agent tears the tunnel down
  // and the device's network is as it was before the agent ran. Last: the device is not enrolled
  // after it.
  void deactivationTearsTheTunnelDown() {
    dialogs->fake.confirmAnswer = true;
    dialogs->fake.passwords.push_back(QStringLiteral("e2e-password"));
    QVERIFY(click(find<QPushButton>(settings(), "deactivateButton")));
    QTRY_COMPARE_WITH_TIMEOUT(window->lastAgentInfo()->activationState, 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentPage(), kActivationCodePage, 20000);
    QVERIFY2(dialogs->fake.notices.isEmpty(), qPrintable(dialogs->fake.noticeTexts().join(", ")));
    QTRY_VERIFY_WITH_TIMEOUT(!hasTunnelLink(), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(
        stack->DeviceNetworkState() == networkBefore,
        (stack->DeviceNetworkState() + "\n--- before\n" + networkBefore).c_str(), 30000);
    shot("e2e-08-activation-after-deactivation");
  }
};

int main(int argc, char** argv) {
  testsupport::watchdog::Start(argv[0]);
  kaltoui::testing::ReportArgs reportArgs(argc, argv);
  argc = reportArgs.argc();
  argv = reportArgs.argv();
  VirtualDisplay display;
  QApplication app(argc, argv);
  StackE2ETest test;
  return QTest::qExec(&test, argc, argv);
}

#include "stack_e2e_test.moc"
