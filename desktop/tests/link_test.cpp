// The agent link against the fake agent: request bytes, subscription on every connection,
// reconnection on a fake timer, line splitting, dropped garbage, no queue while down, and the
// listener owner check.
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/link/requests.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"
#include "desktop/tests/refusing_port.h"

using namespace kaltoui;
using kaltoui::testing::FakeAgent;
using kaltoui::testing::FakeScheduler;
using kaltoui::testing::RefusingPort;
using namespace std::chrono_literals;

// Lets a test table column hold a callable, which addColumn and QFETCH need for the "call" column
// below.
Q_DECLARE_METATYPE(std::function<void(kaltointf&)>)

namespace {

// The link's first line on a new connection. JSON objects are written with sorted keys, so
// "subscribe_req" precedes "type"; the name is the one that initTestCase sets.
constexpr char kSubscription[] = R"({"subscribe_req":{"username":"ada"},"type":1})";

// One fake agent, one hand-fired timer and the link between them. `link` is declared last and so
// destroyed first, while the agent, the scheduler and the fields that the owner check uses still
// exist. That check captures `this`, so a Harness must stay where it was built.
struct Harness {
  FakeAgent agent;
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  QList<ListenerEndpoint> checked;
  QString refuseWith;
  std::unique_ptr<kaltointf> link;

  LinkOptions options() {
    LinkOptions o;
    o.host = QHostAddress(QHostAddress::LocalHost);
    // Read at the time of the call: the agent must be listening already, or the port is 0 and the
    // test has to set its own.
    o.port = agent.port();
    o.scheduler = scheduler;
    o.ownerCheck = [this](const ListenerEndpoint& e) {
      checked.append(e);
      // Looked up at each check, so a test can change the verdict between two attempts without
      // building a new link.
      return refuseWith;
    };
    return o;
  }
  // Builds the link and makes its first attempt.
  void start() {
    link = std::make_unique<kaltointf>(options());
    link->start();
  }
};

}  // namespace

// Sockets are real and time is not: what crosses the connection is awaited with QTRY macros, while
// retries happen only when a test calls fireAll(). Signals of an attempt itself are compared at
// once, because start() and a fired retry finish the attempt before they return.
class LinkTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the other tests and sets process-wide branding; without the fixed name the
  // subscription would not match kSubscription.
  void initTestCase() {
    Branding b = builtInBranding();
    b.userName = QStringLiteral("ada");
    setBranding(b);
  }

  // Pins the exact bytes of each request, key order and escaping included. The second argument of
  // activation() picks the variant: 0 sends act_code, 1 act_qr, 2 act_email.
  void requestBytes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("want");
    ActivationReq qr;
    // The quote inside the code must be escaped, or it would end the JSON string early.
    qr.qrCode = QStringLiteral("Q\"1");
    qr.svcId = QStringLiteral("acme");
    ActivationReq code;
    code.code = QStringLiteral("C-1");
    code.name = QStringLiteral("laptop");
    ActivationReq email;
    email.email = QStringLiteral("a@example.com");
    email.emailName = QStringLiteral("Ada");
    // An unset otp leaves the key out, whereas 0 is a value and is sent as "otp":0; this copy
    // tells the two apart.
    ActivationReq emailOtp0 = email;
    emailOtp0.otp = 0;
    const auto row = [](const char* name, QByteArray bytes, const char* want) {
      QTest::newRow(name) << bytes << QByteArray(want);
    };
    row("1 subscribe", requests::subscribe("ada"), kSubscription);
    row("2 qr", requests::activation(qr, 1),
        "{\"activation_req\":{\"act_qr\":{\"code\":\"Q\\\"1\",\"svc_id\":\"acme\"},"
        "\"act_type\":1},\"type\":2}");
    row("2 code", requests::activation(code, 0),
        R"({"activation_req":{"act_code":{"code":"C-1","name":"laptop"},"act_type":0},"type":2})");
    row("2 email no otp", requests::activation(email, 2),
        R"({"activation_req":{"act_email":{"email":"a@example.com","name":"Ada"},"act_type":2},"type":2})");
    row("2 email otp 0", requests::activation(emailOtp0, 2),
        R"({"activation_req":{"act_email":{"email":"a@example.com","name":"Ada","otp":0},"act_type":2},"type":2})");
    // The variant follows the build's mode, not the record's.
    row("2 mode from build", requests::activation(code, 1),
        R"({"activation_req":{"act_qr":{"code":"","svc_id":""},"act_type":1},"type":2})");
    row("3 verify", requests::verifyActivation(), R"({"type":3})");
    // The C++ literal is the three characters p\w; in JSON the backslash is doubled.
    row("4 deactivate", requests::deactivation("p\\w"),
        "{\"deactivation_req\":{\"password\":\"p\\\\w\"},\"type\":4}");
    row("5 register", requests::userRegistration("a@example.com"),
        R"({"type":5,"user_registration_req":{"email":"a@example.com"}})");
    row("6 deregister", requests::userDeregistration(),
        R"({"type":6,"user_deregistration_req":{}})");
    // The one-time code travels as a string here, so the leading zero of 0123 survives.
    row("7 user activation", requests::userActivation("a@example.com", "0123"),
        R"({"type":7,"user_activation_req":{"email":"a@example.com","otp":"0123"}})");
    row("8 on", requests::secConnToggle(true), R"({"enable_secconn_status":true,"type":8})");
    row("8 off", requests::secConnToggle(false), R"({"enable_secconn_status":false,"type":8})");
    // The accented letter goes out as its two raw UTF-8 bytes, and the line break as backslash and
    // n, so the request remains a single line.
    row("9 feedback", requests::feedback("T", "é\n"),
        "{\"feedback\":{\"description\":\"\xc3\xa9\\n\",\"title\":\"T\"},\"type\":9}");
    row("10 pag list", requests::pagList(), R"({"type":10})");
    row("11 pag pref", requests::pagPreference(PAG{QStringLiteral("p1"), 2}),
        R"({"pag_preference":{"id":"p1","type":2},"type":11})");
    row("12 violations", requests::violationList(), R"({"type":12})");
    row("13 qr", requests::activationQR(false), R"({"act_qr_info_req":{},"type":13})");
    // False leaves the regenerate_code key out rather than sending it as false.
    row("13 qr regenerate", requests::activationQR(true),
        R"({"act_qr_info_req":{"regenerate_code":true},"type":13})");
    row("14 peers", requests::peerList(), R"({"type":14})");
    row("15 reboot cancelled", requests::rebootCancelled(), R"({"type":15})");
  }
  void requestBytes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, want);
    QCOMPARE(bytes, want);
  }

  // Each slot writes its request as one whole line after the subscription.
  void slotsWriteTheirRequest_data() {
    // The expected bytes come from the same builders that requestBytes pins, so these rows only
    // check that each slot picks the right builder and passes its arguments on.
    QTest::addColumn<std::function<void(kaltointf&)>>("call");
    QTest::addColumn<QByteArray>("want");
    const auto row = [](const char* name, std::function<void(kaltointf&)> f, QByteArray want) {
      QTest::newRow(name) << f << want;
    };
    ActivationReq qr;
    qr.qrCode = QStringLiteral("Q");
    // activate() is given no mode; the link supplies it, and the row expects 1, the QR variant.
    row(
        "activate", [qr](kaltointf& l) { l.activate(qr); }, requests::activation(qr, 1));
    row(
        "userregister", [](kaltointf& l) { l.userregister("e"); }, requests::userRegistration("e"));
    row(
        "useractivate", [](kaltointf& l) { l.useractivate("e", "1"); },
        requests::userActivation("e", "1"));
    row(
        "deactivate", [](kaltointf& l) { l.deactivate("pw"); }, requests::deactivation("pw"));
    row(
        "feedback", [](kaltointf& l) { l.feedback("t", "d"); }, requests::feedback("t", "d"));
    row(
        "toggle", [](kaltointf& l) { l.togglesecurechannelstatus(true); },
        requests::secConnToggle(true));
    row(
        "deregister", [](kaltointf& l) { l.userDeregistration(); }, requests::userDeregistration());
    row(
        "verify", [](kaltointf& l) { l.verifyActivationStatus(); }, requests::verifyActivation());
    row(
        "paglist", [](kaltointf& l) { l.getPAGList(); }, requests::pagList());
    row(
        "prefpag",
        [](kaltointf& l) {
          l.setPrefPag(PAG{"x", 1});
        },
        requests::pagPreference(PAG{"x", 1}));
    row(
        "violations", [](kaltointf& l) { l.getViolationList(); }, requests::violationList());
    row(
        "peers", [](kaltointf& l) { l.getPeerList(); }, requests::peerList());
    row(
        "qr", [](kaltointf& l) { l.generateQR(true); }, requests::activationQR(true));
    row(
        "reboot", [](kaltointf& l) { l.rebootCancelled(); }, requests::rebootCancelled());
  }
  void slotsWriteTheirRequest() {
    QFETCH(std::function<void(kaltointf&)>, call);
    QFETCH(QByteArray, want);
    Harness h;
    QVERIFY(h.agent.listen());
    h.start();
    // Checked without waiting: were the link not up yet, the call below would be lost instead of
    // queued.
    QVERIFY(h.link->isConnected());
    call(*h.link);
    // Two lines: the subscription that the link sends by itself, then the request.
    QTRY_COMPARE(h.agent.received().size(), 2);
    QCOMPARE(h.agent.received()[0], QByteArray(kSubscription));
    QCOMPARE(h.agent.received()[1], want);
  }

  void reconnectsAfterTheAgentGoesAway() {
    Harness h;
    QVERIFY(h.agent.listen());
    h.link = std::make_unique<kaltointf>(h.options());
    // The spies are attached before start(), which may already emit; this is why the link is not
    // built through Harness::start().
    QSignalSpy connected(h.link.get(), &kaltointf::agentConnected);
    QSignalSpy disconnected(h.link.get(), &kaltointf::agentDisconnected);
    h.link->start();
    QCOMPARE(connected.count(), 1);
    // Waiting for the subscription proves that the fake agent has accepted the connection; before
    // that, dropConnections() would have nothing to close.
    QTRY_COMPARE(h.agent.received().size(), 1);

    h.agent.dropConnections();
    QTRY_COMPARE(disconnected.count(), 1);
    QVERIFY(!h.link->isConnected());
    // Exactly one new attempt, 5 s later, and nothing else.
    QCOMPARE(h.scheduler->pending().size(), size_t{1});
    // The fake scheduler records the delay instead of waiting for it, so the 5 s cost no test
    // time.
    QCOMPARE(h.scheduler->pending()[0].delay, 5000ms);
    QCOMPARE(connected.count(), 1);

    // Stands in for the 5 s passing. The result counts the calls whose context object is still
    // alive, here the single retry.
    QCOMPARE(h.scheduler->fireAll(), 1);
    QCOMPARE(connected.count(), 2);
    QVERIFY(h.link->isConnected());
    QTRY_COMPARE(h.agent.received().size(), 2);
    // The subscription belongs to the connection, so the new one has to carry it again: one line
    // per connection, two in all.
    QCOMPARE(h.agent.received()[1], QByteArray(kSubscription));
    QCOMPARE(h.agent.connectionsAccepted(), 2);
  }

  void agentStartingLaterIsReachedOnTheNextAttempt() {
    Harness h;
    // Provides a port that refuses connections until listen() turns it into a listening socket, so
    // the number stays the same while the agent goes from down to up.
    RefusingPort down;
    QVERIFY(down.port() != 0);
    const quint16 port = down.port();
    LinkOptions o = h.options();
    // The fake agent is not listening yet and has no port to offer, so the refusing one replaces
    // it.
    o.port = port;
    h.link = std::make_unique<kaltointf>(o);
    QSignalSpy disconnected(h.link.get(), &kaltointf::agentDisconnected);
    QSignalSpy connected(h.link.get(), &kaltointf::agentConnected);
    h.link->start();
    // A failed attempt reports a disconnect even though no connection was ever up.
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!h.link->isConnected());
    // Still down at the next attempt: another one is arranged, without limit.
    QCOMPARE(h.scheduler->fireAll(), 1);
    QCOMPARE(h.scheduler->pending().size(), size_t{1});

    // The socket changes hands with its port, so the link finds the agent at the address it has
    // been trying all along.
    QVERIFY(h.agent.listenOn(down.listen()));
    QCOMPARE(h.agent.port(), port);
    QCOMPARE(h.scheduler->fireAll(), 1);
    QCOMPARE(connected.count(), 1);
    QTRY_COMPARE(h.agent.received().size(), 1);
    QCOMPARE(h.agent.received()[0], QByteArray(kSubscription));
  }

  void requestWhileDownIsLost() {
    Harness h;
    RefusingPort down;
    QVERIFY(down.port() != 0);
    const quint16 port = down.port();
    LinkOptions o = h.options();
    o.port = port;
    h.link = std::make_unique<kaltointf>(o);
    h.link->start();
    // Neither request may be kept: a deactivation delivered on a later connection would act long
    // after it was asked for.
    h.link->deactivate(QStringLiteral("secret"));
    h.link->togglesecurechannelstatus(true);

    QVERIFY(h.agent.listenOn(down.listen()));
    QCOMPARE(h.agent.port(), port);
    h.scheduler->fireAll();
    QVERIFY(h.link->isConnected());
    // Also serves as a fence: the connection keeps order, so a request held back from before would
    // show up ahead of this one.
    h.link->getPAGList();
    QTRY_COMPARE(h.agent.received().size(), 2);
    // Only the subscription (1) and the list request (10) arrive; a 4 or an 8 would be one of the
    // two lost requests.
    QCOMPARE(h.agent.receivedTypes(), (QList<int>{1, 10}));
  }

  void linesAreSplitAndGarbageDropped() {
    Harness h;
    QVERIFY(h.agent.listen());
    h.start();
    // Attaching the spy after start() is early enough: the fake agent replies from the event loop,
    // which turns in the wait below.
    QSignalSpy events(h.link.get(), &kaltointf::sendKaltoEvent);
    QTRY_COMPARE(events.count(), 1);  // the subscription's reply
    events.clear();

    // Two events in one segment: two dispatches, in order.
    h.agent.pushRaw(R"({"type":9})"
                    "\n"
                    R"({"type":13})"
                    "\n");
    QTRY_COMPARE(events.count(), 2);
    QCOMPARE(events[0][0].value<QJsonObject>().value("type").toInt(), 9);
    QCOMPARE(events[1][0].value<QJsonObject>().value("type").toInt(), 13);
    events.clear();

    // Lines that are not JSON objects are dropped; the link stays up.
    h.agent.pushRaw("not json\n[1,2]\n\n42\n\"text\"\n{\"type\":\n");
    // A valid event sent last marks the end of the garbage: once it is dispatched, the lines
    // before it have been handled, and a count of 1 shows that none got through. It also shows
    // that the cut-off object before it was dropped alone and not joined to this line.
    h.agent.pushRaw(R"({"type":3})"
                    "\n");
    QTRY_COMPARE(events.count(), 1);
    QCOMPARE(events[0][0].value<QJsonObject>().value("type").toInt(), 3);
    QVERIFY(h.link->isConnected());
    // No retry is waiting, so the bad lines did not cost the connection.
    QCOMPARE(h.scheduler->pending().size(), size_t{0});
  }

  // A line that arrives in pieces is passed on once, when its end has come. One longer than the
  // limit, complete or still without its end, drops the connection (logged), and the link tries
  // again after the retry delay.
  void partialLinesAndTheLineLimit_data() {
    QTest::addColumn<QByteArray>("overlong");
    QTest::addColumn<int>("size");
    // With a limit of 64, 65 bytes is the shortest line that is too long. `size` is the count
    // expected in the warning; the line end is not counted, so it is 65 in both rows although the
    // second sends 66 bytes.
    QTest::newRow("without its end") << QByteArray(65, 'x') << 65;
    QTest::newRow("complete") << QByteArray(65, 'x') + '\n' << 65;
  }
  void partialLinesAndTheLineLimit() {
    QFETCH(QByteArray, overlong);
    QFETCH(int, size);
    FakeAgent agent;
    QVERIFY(agent.listen());
    auto scheduler = std::make_shared<FakeScheduler>();
    LinkOptions o;
    o.port = agent.port();
    o.scheduler = scheduler;
    o.ownerCheck = acceptAnyListener();
    o.maxLineBytes = 64;
    // Tests the socket layer directly, without kaltointf above it, to see its buffered bytes and
    // the raw lines it passes on.
    tcpsocket socket(o);
    QSignalSpy lines(&socket, &tcpsocket::event_notify);
    QSignalSpy down(&socket, &tcpsocket::disconnected);
    QVERIFY(socket.Connect());
    // The fake agent writes only to connections it has accepted, so pushing before this wait could
    // reach nobody.
    QTRY_COMPARE(agent.openConnections(), 1);

    agent.pushRaw(R"({"type":7,"resp)");
    // The first piece is 15 bytes long. Waiting for them makes the next check meaningful: a count
    // of 0 lines would also hold if nothing had arrived yet.
    QTRY_COMPARE(socket.pendingBytes(), qint64{15});
    QCOMPARE(lines.count(), 0);
    agent.pushRaw(R"(onse":{"type":13}})"
                  "\n");
    QTRY_COMPARE(lines.count(), 1);
    // The line is passed on with its line end, which the receiver must expect.
    QCOMPARE(lines[0][0].toByteArray(), QByteArray(R"({"type":7,"response":{"type":13}})"
                                                   "\n"));
    // A line of the limit itself passes, also when its end comes later.
    agent.pushRaw(QByteArray(64, 'y'));
    // 64 unfinished bytes are exactly at the limit, so they stay buffered and the connection stays
    // up.
    QTRY_COMPARE(socket.pendingBytes(), qint64{64});
    agent.pushRaw("\n");
    QTRY_COMPARE(lines.count(), 2);
    // 64 bytes and the line end: the limit applies to the content alone.
    QCOMPARE(lines[1][0].toByteArray().size(), 65);
    QCOMPARE(scheduler->pending().size(), size_t{0});

    // Has to be set before the bytes are pushed. It makes the warning required, not just
    // tolerated: the test fails if this exact text is never logged.
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(QString("agent link: a line of more than 64 bytes (%1 so far) arrived; "
                           "dropping the connection")
                       .arg(size)));
    agent.pushRaw(overlong);
    QTRY_COMPARE(down.count(), 1);
    // Still the two earlier lines: nothing of the overlong one is passed on, not even a part.
    QCOMPARE(lines.count(), 2);
    QVERIFY(!socket.isTrusted());
    QTRY_COMPARE(agent.openConnections(), 0);
    QCOMPARE(scheduler->pending().size(), size_t{1});
    QCOMPARE(scheduler->pending()[0].delay, 5000ms);
    QCOMPARE(scheduler->fireAll(), 1);
    QVERIFY(socket.isTrusted());
    QTRY_COMPARE(agent.openConnections(), 1);
    // The new connection starts with an empty buffer; bytes left from the old one would otherwise
    // run into its first line.
    QCOMPARE(socket.pendingBytes(), qint64{0});
  }

  void listenerNotOwnedByRootIsRefused() {
    Harness h;
    QVERIFY(h.agent.listen());
    // Set before the link is built, so the very first attempt is refused.
    h.refuseWith = QStringLiteral("listener owned by uid 1000");
    h.link = std::make_unique<kaltointf>(h.options());
    QSignalSpy connected(h.link.get(), &kaltointf::agentConnected);
    QSignalSpy disconnected(h.link.get(), &kaltointf::agentDisconnected);
    QSignalSpy refused(h.link.get(), &kaltointf::agentRefused);
    h.link->start();
    // Asked for after the refusal: the password must not reach a listener that failed the check.
    h.link->deactivate(QStringLiteral("secret"));

    // One attempt makes one check. It is given the listener's port and the link's own local port,
    // which exists only once the TCP connection does, so the check runs on an open connection.
    QCOMPARE(h.checked.size(), 1);
    QCOMPARE(h.checked[0].port, h.agent.port());
    QVERIFY(h.checked[0].localPort != 0);
    QCOMPARE(connected.count(), 0);
    QVERIFY(disconnected.count() >= 1);
    QCOMPARE(refused.count(), 1);
    // The signal carries a text for the refusal; only its presence is tested, not its wording.
    QVERIFY(!refused[0][0].toString().isEmpty());
    QVERIFY(!h.link->isConnected());
    QTRY_COMPARE(h.agent.openConnections(), 0);
    // Even the subscription is held back, since the check comes before the first byte is written.
    QCOMPARE(h.agent.received().size(), 0);

    // The listener is checked again at the next attempt; once it passes, the link comes up.
    QCOMPARE(h.scheduler->pending().size(), size_t{1});
    // The check now passes without a new link, because the callback reads this field each time it
    // runs.
    h.refuseWith.clear();
    h.scheduler->fireAll();
    QCOMPARE(connected.count(), 1);
    QTRY_COMPARE(h.agent.received().size(), 1);
    QCOMPARE(h.agent.received()[0], QByteArray(kSubscription));
  }

  // Each row gives a flavour, an override and the address that must result. An override counts as
  // a whole or not at all: if its host or its port is unusable, both fall back to the flavour's
  // default.
  void address_data() {
    QTest::addColumn<QString>("flavour");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("zelt") << "zelt"
                          << ""
                          << "127.0.0.1" << 8004;
    QTest::newRow("other flavour") << "trvl"
                                   << ""
                                   << "127.0.0.1" << 8002;
    QTest::newRow("override") << "zelt"
                              << "127.0.0.1:18004"
                              << "127.0.0.1" << 18004;
    // Another address of the 127 network is accepted too, not just 127.0.0.1.
    QTest::newRow("other loopback") << "zelt"
                                    << "127.0.0.2:9"
                                    << "127.0.0.2" << 9;
    // The brackets separate the address from the port and are not part of the resulting host.
    QTest::newRow("ipv6 loopback") << "zelt"
                                   << "[::1]:9"
                                   << "::1" << 9;
    QTest::newRow("not loopback") << "zelt"
                                  << "192.0.2.1:8004"
                                  << "127.0.0.1" << 8004;
    // A host name is turned down, not resolved, so no lookup decides where the link connects.
    QTest::newRow("name") << "zelt"
                          << "example.com:8004"
                          << "127.0.0.1" << 8004;
    // The host alone would be fine, but without a port the override is ignored.
    QTest::newRow("no port") << "zelt"
                             << "127.0.0.1"
                             << "127.0.0.1" << 8004;
    QTest::newRow("port 0") << "zelt"
                            << "127.0.0.1:0"
                            << "127.0.0.1" << 8004;
    // 70000 is above 65535. Cut to 16 bits it would become 4464; the row expects the flavour's own
    // 8002 instead.
    QTest::newRow("port too big") << "trvl"
                                  << "127.0.0.1:70000"
                                  << "127.0.0.1" << 8002;
  }
  void address() {
    QFETCH(QString, flavour);
    QFETCH(QString, env);
    QFETCH(QString, host);
    QFETCH(int, port);
    const LinkOptions o = linkOptionsFor(flavour, env);
    // Compared as addresses, not as text, so the spelling of the host does not matter.
    QCOMPARE(o.host, QHostAddress(host));
    QCOMPARE(static_cast<int>(o.port), port);
  }
};

ZELT_QTEST_MAIN(LinkTest)
#include "link_test.moc"
