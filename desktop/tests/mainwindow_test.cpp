// The main window against the fake agent, offscreen, with fake timers and a fake desktop: the QR
// enrolment road, the dispatch of events, the switch, the status line, the restart question and
// the agent going away.
#include <QButtonGroup>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/mainwindow.h"
#include "desktop/resources.h"
#include "desktop/screens/activationpending.h"
#include "desktop/screens/authemail.h"
#include "desktop/screens/feedback.h"
#include "desktop/screens/otpscreen.h"
#include "desktop/screens/pagselection.h"
#include "desktop/screens/qrcodescreen.h"
#include "desktop/screens/servicecode.h"
#include "desktop/screens/settings.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;
using namespace kaltoui::testing;
using namespace std::chrono_literals;

namespace {

// Malformed text makes `fromJson()` return a null document, whose `object()` is empty. A typo in
// one of the literals below therefore shows up as an empty event, not as a parse error.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The QR code of an activation request.
QString qrCodeOf(const QJsonObject& request) {
  // A missing key gives an empty object at each step, so a request without this path yields an
  // empty string and simply fails to match a real code.
  return request["activation_req"].toObject()["act_qr"].toObject()["code"].toString();
}

// The data is marked available but the secure connection is off and the user has no gateway
// preference. With this snapshot the window is expected on page 2, where `fullAgentInfo()` leads
// to page 0.
QJsonObject notActivated() {
  return json(R"({"user":{"pref_pag":{}},"features":{"data_available":true,
                  "secconn":{"enabled":false},"config":{}}})");
}

// `toObject()` returns a copy, so changing `sc` alone would alter nothing. The inner object has to
// be put back into `features`, and `features` into `info`, in that order. The tests use status 4
// for "You're not connected" and status 2 with state 8 for "You're connected!".
QJsonObject withSecConn(int status, int state = 0, bool locked = false) {
  QJsonObject info = FakeAgent::fullAgentInfo();
  QJsonObject features = info["features"].toObject();
  QJsonObject sc = features["secconn"].toObject();
  sc["status"] = status;
  sc["state"] = state;
  sc["status_user_control_disabled"] = locked;
  features["secconn"] = sc;
  info["features"] = features;
  return info;
}

}  // namespace

// The fake agent, the link singleton and `linkTimers` live for the whole run, while the window and
// its fakes are rebuilt by `freshWindow()`, which the tests call before they touch them. Tests
// drive the agent side with `push()`, `setAgentInfo()` and scripted answers, and drive time with
// `fireAll()`. `QTRY_` checks wait for what crosses the socket; plain checks follow where the
// effect must already be there.
class MainWindowTest : public QObject {
  Q_OBJECT

  FakeAgent agent;
  // Given to the link singleton once in `initTestCase()`, so this object must never be replaced.
  // Firing it is how a test lets a dropped link reconnect.
  std::shared_ptr<FakeScheduler> linkTimers = std::make_shared<FakeScheduler>();
  // The window's own timers, apart from the link's. Each `freshWindow()` makes a new scheduler, so
  // counts of pending calls never include those of an earlier window.
  std::shared_ptr<FakeScheduler> timers;
  std::shared_ptr<FakeUrlOpener> opener;
  std::shared_ptr<FakeRestarter> restarter;
  std::shared_ptr<FakeRestartQuestion> question;
  std::shared_ptr<FakeDialogs> dialogs;
  // Declared after the agent and the fakes, so it is destroyed before them.
  std::unique_ptr<MainWindow> window;
  // The owner check's refusal (empty: the listener is accepted).
  QString refuseListener;
  // Never reset, so each marker name in `pushAndSettle()` is new and a name left over from an
  // earlier call cannot end the wait early.
  int settled = 0;

  // Drops the link, builds a fresh window while the agent is away, then lets the link come back
  // (a new subscription, answered with the agent's information).
  void freshWindow(const QJsonObject& info) {
    // Set before the link drops, because the subscription made on reconnecting is answered with
    // whatever the agent holds by then.
    agent.setAgentInfo(info);
    // The client side of a socket can be connected before the server side has accepted it. Without
    // this wait, `dropConnections()` might find nothing to drop.
    QTRY_COMPARE(agent.openConnections(), 1);
    agent.dropConnections();
    // The new window has to be built while the link is down, which the "Unable to connect" check
    // after its construction relies on.
    QTRY_VERIFY(!kaltointf::getInstance()->isConnected());
    timers = std::make_shared<FakeScheduler>();
    opener = std::make_shared<FakeUrlOpener>();
    restarter = std::make_shared<FakeRestarter>();
    question = std::make_shared<FakeRestartQuestion>();
    dialogs = std::make_shared<FakeDialogs>();
    MainWindowOptions o;
    o.dialogs = dialogs;
    o.scheduler = timers;
    o.urlOpener = opener;
    o.restarter = restarter;
    o.restartQuestion = question;
    // A fixed answer keeps the tests independent of whether the machine has a system tray.
    o.trayAvailable = [] { return true; };
    // Assigning the new window directly would construct it before the old one is destroyed, and
    // for a moment two windows would hang on the same link.
    window.reset();
    window = std::make_unique<MainWindow>(o);
    QVERIFY(window->statusLine().startsWith("Unable to connect"));
    QVERIFY(!window->switchEnabled());
    // Cleared before the reconnect, so the first recorded request is the new subscription.
    // `qrEnrolmentRoad()` depends on that when it checks `receivedTypes()[0]`.
    agent.clearReceived();
    // Runs the link's waiting reconnect. The link must be up when this call returns, as the next
    // check does not wait.
    linkTimers->fireAll();
    QVERIFY(kaltointf::getInstance()->isConnected());
    // The agent's answer still has to come through the socket. Tests start with a snapshot in the
    // window, but must wait for its later effects themselves.
    QTRY_VERIFY(window->lastAgentInfo().has_value());
  }

  // How many activation requests the agent received with the QR code `code`.
  int activationsWith(const QString& code) {
    int n = 0;
    for (const QJsonObject& r : agent.receivedRequests()) {
      // Only requests of type 2 count, and only those with exactly this code, so the same count
      // can show both that a code was used and that no other was.
      if (r["type"].toInt() == 2 && qrCodeOf(r) == code) ++n;
    }
    return n;
  }

  // Pushes `event`, then an update whose enterprise name the window must show: the link delivers
  // in order, so once the name is shown `event` has been handled, and so have the calls it queued.
  void pushAndSettle(const QJsonObject& event) {
    agent.push(event);
    const QString marker = QString("settled %1").arg(++settled);
    // A copy of the agent's current information with only the name changed, so the marker update
    // leaves the rest of the window's state alone and the agent keeps its own name.
    QJsonObject info = agent.agentInfo();
    info["ent_name"] = marker;
    agent.push(QJsonObject{{"type", 0}, {"agentinfo", info}});
    QTRY_COMPARE(window->enterpriseText(), marker);
    // Checks that something did not happen would otherwise pass too early, before a queued call
    // had its chance to run.
    QCoreApplication::sendPostedEvents();
  }

  // Waits until the agent has received `n` lines.
  bool received(int n) {
    // More than `n` lines also count, so callers clear the list first and then look at fixed
    // positions. The result is returned rather than checked here, so that the caller's `QVERIFY`
    // ends the test itself on a timeout.
    return QTest::qWaitFor([&] { return agent.received().size() >= n; }, 5000);
  }

 private slots:
  void initTestCase() {
    initResources();
    Branding b = builtInBranding();
    b.userName = "ada";
    setBranding(b);
    // The port is read from the agent below, so listening comes first. The options are then set
    // ahead of this file's first `getInstance()`, which is expected to give a connected link.
    QVERIFY(agent.listen());
    LinkOptions o;
    o.port = agent.port();
    o.scheduler = linkTimers;
    // The lambda reads the member each time it is called, so a test changes the verdict for the
    // next connection just by assigning the string.
    o.ownerCheck = [this](const ListenerEndpoint&) { return refuseListener; };
    kaltointf::setInstanceOptions(o);
    QVERIFY(kaltointf::getInstance()->isConnected());
  }

  void cleanup() {
    // Runs after each test and each data row. Answers scripted by `qrEnrolmentRoad()` that were
    // not used up must not reply to the next window's requests, even when that test stopped
    // halfway.
    agent.clearScript(2), agent.clearScript(13);
    // The hooks refer to a finished test's locals.
    if (question) question->whileOpen = nullptr;
    // The pointers are null until the first `freshWindow()` has run, hence the checks here and
    // above.
    if (dialogs) dialogs->whileOpen = nullptr;
  }

  void qrEnrolmentRoad() {
    // Both answers are scripted before the window exists, because it asks for a code by itself as
    // soon as it learns that it is not activated.
    agent.script(13, json(R"({"type":13,"response":{"act_qr_info":{"code":"code-1"}}})"));
    agent.script(2, json(R"({"type":1,"response":{"type":33}})"));
    freshWindow(notActivated());
    // Not activated: the QR page, a code asked for, drawn, and the activation sent with it.
    QTRY_COMPARE(window->currentPage(), 2);
    QTRY_VERIFY(activationsWith("code-1") > 0);
    // The list was cleared just before the reconnect, so position 0 is the subscription.
    QCOMPARE(agent.receivedTypes()[0], 1);
    QVERIFY(agent.receivedTypes().contains(13));
    QCOMPARE(window->serviceCodeScreen()->qrScreen()->shownImage().size(), QSize(258, 258));

    // Scan pending: the activation is repeated 5 s later with the same code, no new code.
    QTRY_VERIFY(!timers->pending().empty());
    // The delay is only compared, never waited for; `fireAll()` below stands for the 5 s passing.
    for (const FakeScheduler::Call& c : timers->pending()) QCOMPARE(c.delay, 5000ms);
    agent.clearReceived();
    timers->fireAll();
    QTRY_VERIFY(activationsWith("code-1") > 0);
    QVERIFY(!agent.receivedTypes().contains(13));
    // Every activation since the list was cleared carried the old code, so the two counts must be
    // equal.
    QCOMPARE(activationsWith("code-1"), agent.receivedTypes().count(2));

    // The code expired: a new one is asked for, drawn and sent.
    QTRY_VERIFY(!timers->pending().empty());
    // Leftover answers from the first part are removed before new ones are queued. The repeated
    // activation with "code-1" then gets type 31, a request of type 13 brings "code-2", and the
    // activation with that code gets type 33, scan pending again.
    agent.clearScript(2);
    agent.clearScript(13);
    agent.script(13, json(R"({"type":13,"response":{"act_qr_info":{"code":"code-2"}}})"));
    agent.script(2, json(R"({"type":1,"response":{"type":31}})"));
    agent.script(2, json(R"({"type":1,"response":{"type":33}})"));
    agent.clearReceived();
    timers->fireAll();
    QTRY_VERIFY(activationsWith("code-2") > 0);
    QVERIFY(agent.receivedTypes().contains(13));

    // The scan is registered: the agent pushes the activated state; the window goes home.
    agent.setAgentInfo(FakeAgent::fullAgentInfo());
    // The event itself carries no snapshot, so the activated state has to be in the agent before
    // it is pushed.
    agent.push(json(R"({"type":0,"update_type":4})"));
    QTRY_COMPARE(window->currentPage(), 0);
    QCOMPARE(window->enterpriseText(), QString("Example Corp"));
    QCOMPARE(window->connectionText(), QString("You're connected!"));
  }

  // Each row gives the page, the status line and the number of the window's pending timers
  // expected after one event. The counts start from zero because `dispatch()` first fires the
  // timer of the initial state text.
  void dispatch_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("timers");
    QTest::newRow("admin approval") << json(R"({"type":1,"response":{"type":20}})") << 3 << ""
                                    << 2;  // 300 s check and the 5 s text
    QTest::newRow("verification failed")
        << json(R"({"type":2,"response":{"type":22}})") << 3 << "" << 1;
    QTest::newRow("already activated")
        << json(R"({"type":1,"response":{"type":14}})") << 0 << "" << 0;
    // A text on the status line goes with one pending call, while the rows that leave the line
    // empty on page 0 expect none.
    QTest::newRow("gateway list failure") << json(R"({"type":9,"response":{"type":24}})") << 0
                                          << "Preferred Access Gateway listing failure" << 1;
    QTest::newRow("not subscribed") << json(R"({"type":9,"response":{"type":25}})") << 0
                                    << "Not Subscribed for Secure Connection" << 1;
    QTest::newRow("preference failure") << json(R"({"type":10,"response":{"type":26}})") << 0
                                        << "Setting Preferred Access Gateway Failed" << 1;
    QTest::newRow("access enabled")
        << json(R"({"type":11,"response":{"type":28,"notification":{"net_access":{"type":3}}}})")
        << 0 << "Internet Access enabled" << 1;
    // A block time of -5 must give neither a text nor a timer, although the event is otherwise
    // formed like the "access enabled" row.
    QTest::newRow("block at negative time")
        << json(R"({"type":11,"response":{"type":28,"notification":{"net_access":
                   {"type":2,"block_time_unix":-5}}}})")
        << 0 << "" << 0;
    QTest::newRow("empty response") << json(R"({"type":9,"response":{}})") << 0 << "" << 0;
    // The inner type 24 gives a listing failure under outer type 9. Under the unknown outer type
    // 77 it must do nothing, so the outer type decides first.
    QTest::newRow("unknown type") << json(R"({"type":77,"response":{"type":24}})") << 0 << "" << 0;
  }
  void dispatch() {
    QFETCH(QJsonObject, event);
    QFETCH(int, page);
    QFETCH(QString, status);
    QFETCH(int, timers);
    freshWindow(FakeAgent::fullAgentInfo());
    QTRY_COMPARE(window->currentPage(), 0);
    // The connected state shows a text with a timer of its own. Unless that is fired first, the
    // rows expecting 0 timers would find 1 and the status line would not be empty. `this->` is
    // needed because the fetched column `timers` hides the member.
    QTRY_COMPARE(this->timers->pending().size(), size_t{1});  // the first state text
    this->timers->fireAll();
    agent.push(event);
    QTRY_COMPARE(window->currentPage(), page);
    QTRY_COMPARE(window->statusLine(), status);
    QCOMPARE(static_cast<int>(this->timers->pending().size()), timers);
  }

  // Events whose screens are not built yet still reach the main window's signals.
  void responsesReachTheirSignals() {
    freshWindow(FakeAgent::fullAgentInfo());
    // The spies are attached after `freshWindow()`, so signals sent while the window received its
    // first snapshot are not counted.
    QSignalSpy pags(window.get(), &MainWindow::listPags);
    QSignalSpy violations(window.get(), &MainWindow::listViolations);
    QSignalSpy peers(window.get(), &MainWindow::listPeers);
    QSignalSpy feedback(window.get(), &MainWindow::feedbackResponse);
    QSignalSpy notices(window.get(), &MainWindow::changeNotificationsIcon);
    QSignalSpy signIn(window.get(), &MainWindow::signInReq);
    agent.push(json(R"({"type":9,"response":{"pag_listing":{"pags":[{"id":"a","name":"A"}]}}})"));
    agent.push(json(R"({"type":9,"response":{"type":24}})"));
    agent.push(json(R"({"type":12,"response":{"type":29}})"));
    agent.push(json(R"({"type":14,"response":{"peer_listing":{"peers":[{"addr":"x"}]}}})"));
    agent.push(json(R"({"type":14,"response":{"type":34}})"));
    agent.push(json(R"({"type":7,"response":{"feedback":{"ticket_id":"T-1"}}})"));
    // Pushed last on purpose. Events arrive in order, so once this one has opened page 5 the
    // earlier ones have been handled and the counts below need no waiting.
    agent.push(json(R"({"type":5,"response":{"activation_resp":{}}})"));
    QTRY_COMPARE(window->currentPage(), 5);
    QCOMPARE(signIn.count(), 1);
    QCOMPARE(pags.count(), 2);
    QCOMPARE(pags[0][0].value<Response>().pags.size(), 1);
    // The second argument is the preferred gateway from the agent's snapshot, not an entry of the
    // listing, whose only id is "a".
    QCOMPARE(pags[0][1].value<PAG>().id, QString("pag-eu-1"));
    QVERIFY(pags[0][2].toString().isEmpty());
    // A failure uses the same signal as a listing, with the text in the third argument, which is
    // empty on success. That is why `pags` counts 2.
    QCOMPARE(pags[1][2].toString(), QString("Preferred Access Gateway listing failure"));
    QCOMPARE(violations.count(), 1);
    QCOMPARE(violations[0][1].toString(), QString("Getting Violation list failed"));
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notices[0][0].toBool(), false);
    QCOMPARE(peers.count(), 2);
    QCOMPARE(peers[0][0].value<Response>().peers[0].addr, QString("x"));
    QCOMPARE(peers[1][1].toString(), QString("Error with listing peer devices"));
    QCOMPARE(feedback.count(), 1);
    QCOMPARE(feedback[0][0].value<Response>().ticketId, QString("T-1"));
  }

  // Pages 4 and 5: the settings page takes the snapshot, its lists and its answers; the sign-in
  // page takes the sign-in results; both follow the link.
  void settingsAndSignInPagesFollowTheAgent() {
    freshWindow(FakeAgent::fullAgentInfo());
    Settings* settings = window->settingsScreen();
    QTRY_COMPARE(settings->findChild<QPushButton*>("pagName")->text(), QString("Frankfurt"));
    window->openSettings();
    QCOMPARE(window->currentPage(), 4);
    agent.clearReceived();
    settings->findChild<QPushButton*>("pagButton")->click();
    QVERIFY(received(1));
    // Requests and events are numbered separately: the gateway list is requested with type 10 and
    // arrives as an event of type 9.
    QCOMPARE(agent.received()[0], QByteArray(R"({"type":10})"));
    QVERIFY(window->spinnerShown());
    agent.push(json(R"({"type":9,"response":{"pag_listing":{"pags":[
        {"id":"auto","name":"Auto","status":1},
        {"id":"pag-eu-1","name":"Frankfurt","city":"Frankfurt","country":"DE","status":1,"type":1},
        {"id":"pag-eu-2","name":"Paris","city":"Paris","country":"FR","status":1,"type":2}]}}})"));
    PagSelection* pags = settings->pagSelectionScreen();
    // Three entries arrive but only two get a button: "auto" is not in the group. Button 0 is
    // therefore Frankfurt, the current preference, and button 1 is Paris.
    QTRY_COMPARE(pags->buttonGroup()->buttons().size(), 2);
    QVERIFY(!window->spinnerShown());
    QCOMPARE(pags->buttonGroup()->checkedId(), 0);
    pags->buttonGroup()->button(1)->click();
    agent.clearReceived();
    pags->applyButton()->click();
    QVERIFY(received(1));
    // The text can be compared byte for byte because `QJsonObject` keeps its keys sorted, which
    // puts "pag_preference" before "type". The inner type 2 is the one listed for Paris.
    QCOMPARE(agent.received()[0],
             QByteArray(R"({"pag_preference":{"id":"pag-eu-2","type":2},"type":11})"));
    QCOMPARE(window->currentPage(), 0);

    // Answers that become message boxes.
    agent.push(json(R"({"type":3,"response":{"type":18}})"));
    agent.push(json(R"({"type":5,"response":{"type":11}})"));
    agent.push(json(R"({"type":7,"response":{"feedback":{"ticket_id":"T-7"}}})"));
    // The whole list is compared, so this checks the order of the notices too, and that no other
    // event of this test opened one.
    QTRY_COMPARE(dialogs->noticeTexts(),
                 (QStringList{"Wrong Password", "SignOut Failed",
                              "Successfully submitted your feedback : T-7"}));

    // The link drops: the settings sections hide and the forms show the service error.
    agent.dropConnections();
    QTRY_VERIFY(!kaltointf::getInstance()->isConnected());
    QVERIFY(settings->findChild<QWidget*>("support")->isHidden());
    QCOMPARE(settings->feedbackScreen()->statusText(),
             QString("Unable to connect with application service"));
    QCOMPARE(window->authEmailScreen()->statusText(),
             QString("Unable to connect with application service"));
    linkTimers->fireAll();
    QTRY_VERIFY(kaltointf::getInstance()->isConnected());
    QVERIFY(!settings->findChild<QWidget*>("support")->isHidden());
    QVERIFY(window->authEmailScreen()->statusText().isEmpty());

    // A user-registration result that sent the password opens the password page.
    window->goAuthSignIn();
    QCOMPARE(window->currentPage(), 5);
    // After the reconnect the agent may not have accepted the socket yet, and an event pushed
    // before that would have no connection to travel on.
    QTRY_COMPARE(agent.openConnections(), 1);
    agent.push(
        json(R"({"type":4,"response":{"type":5,"user_registration_resp":{"otp_validity":300}}})"));
    QTRY_COMPARE(window->authEmailScreen()->currentPage(), 1);
    QVERIFY(window->authEmailScreen()->otpScreen()->validityTimer().isActive());
  }

  // Agent texts are shown as they are, never as markup.
  void agentTextsArePlain() {
    QJsonObject info = FakeAgent::fullAgentInfo();
    info["ent_name"] = "<img src=x><b>Evil</b>";
    freshWindow(info);
    QTRY_COMPARE(window->enterpriseText(), QString("<img src=x><b>Evil</b>"));
    for (const char* name : {"enterpriseName", "connStatus", "statusText"}) {
      // `QLabel::text()` returns the raw string whether or not it is drawn as markup, so comparing
      // the text is not enough. The default format, `Qt::AutoText`, would draw this name as rich
      // text.
      QCOMPARE(window->findChild<QLabel*>(name)->textFormat(), Qt::PlainText);
    }
  }

  void browserLinksAreWebLinksOnly() {
    freshWindow(FakeAgent::fullAgentInfo());
    // The last address is one that must open. When two have been opened, the three between them
    // have already been handled, so the wait also covers those that must not open.
    for (const char* url : {"https://sso.example.com/x", "file:///etc/passwd", "javascript:x", "",
                            "http://sso.example.com/y"}) {
      QJsonObject e{{"type", 8},
                    {"response", QJsonObject{{"type", 23},
                                             {"authentication_resp",
                                              QJsonObject{{"browser_launch_url", url}}}}}};
      agent.push(e);
    }
    QTRY_COMPARE(opener->opened.size(), 2);
    QCOMPARE(opener->opened[0], QUrl("https://sso.example.com/x"));
    QCOMPARE(opener->opened[1], QUrl("http://sso.example.com/y"));
  }

  void switchFollowsTheAgent() {
    freshWindow(withSecConn(4));
    QTRY_COMPARE(window->connectionText(), QString("You're not connected"));
    QVERIFY(window->switchShown());
    QVERIFY(window->switchEnabled());
    QCOMPARE(window->switchPosition(), 0);
    agent.clearReceived();
    window->pressSwitch();
    // The text changes within the press itself, before the agent has seen the request, hence no
    // waiting here.
    QCOMPARE(window->connectionText(), QString("You're connecting..."));
    QCOMPARE(window->switchPosition(), 0);  // moves only when the agent says so
    QVERIFY(received(1));
    QCOMPARE(agent.received()[0], QByteArray(R"({"enable_secconn_status":true,"type":8})"));

    agent.setAgentInfo(withSecConn(2, 8));
    agent.push(json(R"({"type":0,"update_type":1})"));
    QTRY_COMPARE(window->connectionText(), QString("You're connected!"));
    QCOMPARE(window->switchPosition(), 1);
    QCOMPARE(window->statusLine(), QString("You're Connected!"));
    agent.clearReceived();
    window->pressSwitch();
    QCOMPARE(window->connectionText(), QString("You're disconnecting..."));
    QVERIFY(received(1));
    QCOMPARE(agent.received()[0], QByteArray(R"({"enable_secconn_status":false,"type":8})"));

    // The user may not switch: the switch is shown but disabled.
    agent.setAgentInfo(withSecConn(2, 8, true));
    agent.push(json(R"({"type":0,"update_type":1})"));
    QTRY_VERIFY(!window->switchEnabled());
  }

  void loadingLine() {
    QJsonObject info = FakeAgent::fullAgentInfo();
    QJsonObject features = info["features"].toObject();
    features["data_available"] = false;
    info["features"] = features;
    freshWindow(info);
    QVERIFY(window->isLoading());
    QVERIFY(window->loadingTimerActive());
    QVERIFY(!window->switchShown());  // no data yet: the secure connection reads as disabled
    QStringList lines;
    // The step is called directly and no event loop runs in between, so the window's own timer
    // cannot add one. The five calls cover a cycle of four, with one, two, three and no dots, and
    // its restart. Spaces pad the dots to three characters, so the text keeps its length.
    for (int i = 0; i < 5; ++i) {
      window->updateLoadingTime();
      lines << window->statusLine();
    }
    QCOMPARE(lines, (QStringList{"Fetching Information.  ", "Fetching Information.. ",
                                 "Fetching Information...", "Fetching Information   ",
                                 "Fetching Information.  "}));
    agent.setAgentInfo(FakeAgent::fullAgentInfo());
    agent.push(json(R"({"type":0})"));
    QTRY_VERIFY(!window->isLoading());
    QVERIFY(!window->loadingTimerActive());
  }

  void restartQuestion() {
    freshWindow(FakeAgent::fullAgentInfo());
    QTRY_COMPARE(timers->pending().size(), size_t{1});
    // Clears away the first state text's timer, so that the 500 ms one is the only call pending
    // further down.
    timers->fireAll();
    const QJsonObject reboot = json(R"({"type":11,"response":{"type":36}})");
    agent.clearReceived();
    agent.push(reboot);
    QTRY_COMPARE(question->asked.size(), 1);
    QCOMPARE(question->asked[0], QString("VelmoQiro requires a system restart. Click 'OK' to "
                                         "restart the system."));
    QVERIFY(received(1));
    QCOMPARE(agent.received()[0], QByteArray(R"({"type":15})"));
    // Within 500 ms of the cancel: no second question.
    pushAndSettle(reboot);
    QCOMPARE(timers->pending().size(), size_t{1});
    QCOMPARE(timers->pending()[0].delay, 500ms);
    QCOMPARE(question->asked.size(), 1);
    // Ends the 500 ms pause, so the next event may ask again, this time answered with OK.
    timers->fireAll();
    question->answer = true;
    agent.push(reboot);
    QTRY_COMPARE(question->asked.size(), 2);
    QCOMPARE(restarter->restarts, 1);
    // After OK the question is never asked again.
    pushAndSettle(reboot);
    QCOMPARE(question->asked.size(), 2);
  }

  // The dialogs that agent events open: each waits for the user in a nested event loop, in which
  // later agent events keep arriving.
  void eventsReachTheWindowWhileADialogIsOpen_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<QString>("shown");
    // QtTest runs `initTestCase()` before any data function, so `branding()` already holds the
    // branding set there.
    QTest::newRow("restart question")
        << json(R"({"type":11,"response":{"type":36}})")
        << branding().appDisplayName +
               " requires a system restart. Click 'OK' to restart the system.";
    QTest::newRow("deactivation result")
        << json(R"({"type":3,"response":{"type":18}})") << "Wrong Password";
    QTest::newRow("sign-out failed")
        << json(R"({"type":5,"response":{"type":11}})") << "SignOut Failed";
    QTest::newRow("feedback result")
        << json(R"({"type":7,"response":{"feedback":{"ticket_id":"T-7"}}})")
        << "Successfully submitted your feedback : T-7";
  }

  void eventsReachTheWindowWhileADialogIsOpen() {
    QFETCH(QJsonObject, event);
    QFETCH(QString, shown);
    freshWindow(withSecConn(2, 8));
    QTRY_COMPARE(window->connectionText(), QString("You're connected!"));
    int opened = 0;
    bool shownWhileOpen = false;
    // Runs while the dialog is open. It switches the agent to "not connected" and waits up to 5 s
    // for the window to show it. The outcome is kept in a local and checked by the test once the
    // dialog has closed.
    const auto whileOpen = [&] {
      ++opened;
      agent.setAgentInfo(withSecConn(4));
      agent.push(json(R"({"type":0,"update_type":1})"));
      shownWhileOpen = QTest::qWaitFor(
          [&] { return window->connectionText() == QString("You're not connected"); }, 5000);
    };
    // The row decides whether the question or a notice opens, so both fakes get the same hook.
    question->whileOpen = whileOpen;
    dialogs->whileOpen = whileOpen;
    agent.push(event);
    // The hook runs inside this wait's event loop, so by the time `opened` is seen as 1 the nested
    // wait has ended and `shownWhileOpen` is final.
    QTRY_COMPARE(opened, 1);
    // Joining both lists checks that exactly one dialog opened and that it had the right text,
    // whichever fake it came from.
    QCOMPARE(question->asked + dialogs->noticeTexts(), QStringList{shown});
    QVERIFY(shownWhileOpen);
    QCOMPARE(window->switchPosition(), 0);
  }

  // A refused listener's text leaves the status line at the next trusted connection.
  void refusalTextGoesWithTheNextTrustedConnection() {
    freshWindow(FakeAgent::fullAgentInfo());
    QTRY_COMPARE(timers->pending().size(), size_t{1});
    timers->fireAll();  // the state text's clearing
    QVERIFY(window->statusLine().isEmpty());
    agent.dropConnections();
    QTRY_VERIFY(!kaltointf::getInstance()->isConnected());
    refuseListener = "owned by uid 1000";
    // Has to be registered before the link logs the warning. QtTest also fails the test if the
    // message never comes, so this checks the log text as well.
    QTest::ignoreMessage(QtWarningMsg,
                         "agent link: the listener at the agent's address was refused: owned by "
                         "uid 1000");
    linkTimers->fireAll();
    QVERIFY(
        window->statusLine().startsWith("The service listening at the application service's "
                                        "address is not the system's own service."));
    refuseListener.clear();
    // The refused attempt must have left another retry with the scheduler, since firing it is what
    // brings the accepted connection.
    linkTimers->fireAll();
    QVERIFY(kaltointf::getInstance()->isConnected());
    QVERIFY(window->statusLine().isEmpty());
    // Still empty once the agent's reply to the subscription has been handled.
    QTRY_COMPARE(agent.openConnections(), 1);
    // The marker update inside comes after the subscription's reply, so that reply can no longer
    // bring the old text back once this returns.
    pushAndSettle(json(R"({"type":0})"));
    QVERIFY(window->statusLine().isEmpty());
  }

  void agentRestarting() {
    freshWindow(FakeAgent::fullAgentInfo());
    // Without this wait, the disabled switch checked after the drop could merely be one that had
    // never been enabled.
    QTRY_VERIFY(window->switchEnabled());
    agent.dropConnections();
    QTRY_COMPARE(window->statusLine(), QString("Unable to connect with application service"));
    QVERIFY(!window->switchEnabled());
    QCOMPARE(window->activationPendingScreen()->statusText(),
             QString("Unable to connect with application service"));
    // Cleared while the link is down, so the first three recorded lines belong to the new
    // connection.
    agent.clearReceived();
    linkTimers->fireAll();
    QVERIFY(received(3));
    // Subscription, then the status check and a QR code (not a new one), whatever the page.
    QCOMPARE(agent.receivedTypes().mid(0, 3), (QList<int>{1, 3, 13}));
    QCOMPARE(agent.received()[2], QByteArray(R"({"act_qr_info_req":{},"type":13})"));
    QTRY_VERIFY(window->switchEnabled());
    QVERIFY(window->activationPendingScreen()->statusText().isEmpty());
  }
};

// The class has `Q_OBJECT` in a .cpp file, so its moc output must be included after the class
// definition, under this file's own name.
ZELT_QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
