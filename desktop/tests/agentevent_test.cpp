// Reading agent events into the tray application's records: the key paths, the number rule and
// the defaults for missing or mistyped parts.
#include <QJsonDocument>
#include <QTest>
#include <functional>

#include "desktop/agentevent.h"
#include "desktop/branding.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;

// Named types: Qt registers a meta-type under the name as written, and in a debug build its
// headers assert when that name is not normalized ("const AgentInfo&" inside the template is not).
using AgentInfoCheck = std::function<bool(const AgentInfo&)>;
using ResponseCheck = std::function<bool(const Response&)>;
// Qt Test stores column values by meta-type, so both function types must be declared before
// `addColumn` and `QFETCH` use them.
Q_DECLARE_METATYPE(AgentInfoCheck)
Q_DECLARE_METATYPE(ResponseCheck)

namespace {

// Turns literal JSON into an object. A syntax error aborts the run, because an empty object
// returned in its place could satisfy the rows that expect defaults.
QJsonObject json(const char* text) {
  QJsonParseError e{};
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray(text), &e);
  if (e.error != QJsonParseError::NoError) qFatal("bad test JSON: %s", text);
  return d.object();
}

// An event whose agent information has `value` (JSON text) at the dotted `path`.
QJsonObject infoWith(const QString& path, const char* value) {
  // Splits the path into keys, outermost first; the keys themselves therefore cannot contain a
  // dot.
  const QStringList keys = path.split('.');
  // The value is wrapped in an array and taken out again because a JSON document needs an array or
  // object at its top, so a bare `2` or `"1"` would not parse.
  QJsonValue v = QJsonDocument::fromJson(QByteArray("[") + value + "]").array().at(0);
  // Builds from the inside out. For "features.config.deact_cfg" and 5 it makes {"deact_cfg":5},
  // wraps that in "config" and then in "features", so the last key must be handled first.
  for (int i = keys.size() - 1; i >= 0; --i) v = QJsonObject{{keys[i], v}};
  return QJsonObject{{"type", 0}, {"agentinfo", v}};
}

}  // namespace

// Checks the parsing functions without a link or a window. The table-driven tests pair an event
// with a predicate over the parsed record, so a new field needs one more row and no new test
// function.
class AgentEventTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test function and each data row, so a brand set by one test
  // does not reach the next.
  void init() { setBranding(builtInBranding()); }

  // Reads a complete agent description from the fake agent and checks the fields one by one, which
  // shows that neighbouring keys such as the private, public and gateway addresses are not mixed
  // up.
  void fullAgentInfo() {
    const AgentInfo a =
        parseAgentInfo(QJsonObject{{"agentinfo", testing::FakeAgent::fullAgentInfo()}});
    QCOMPARE(a.activationState, 1);
    QCOMPARE(a.email, QString("ada@example.com"));
    QCOMPARE(a.preferredGateway.id, QString("pag-eu-1"));
    QCOMPARE(a.preferredGateway.type, 1);
    QCOMPARE(a.enterpriseName, QString("Example Corp"));
    QCOMPARE(a.deviceName, QString("ada-laptop"));
    QVERIFY(a.dataAvailable);
    QVERIFY(a.secConn.enabled);
    QCOMPARE(a.secConn.status, 2);
    QCOMPARE(a.secConn.state, 8);
    QCOMPARE(a.secConn.privateAddress, QString("192.0.2.10"));
    QCOMPARE(a.secConn.privatePort, 40001);
    QCOMPARE(a.secConn.publicAddress, QString("198.51.100.7"));
    QCOMPARE(a.secConn.publicPort, 50001);
    QCOMPARE(a.secConn.interfaceName, QString("eth0"));
    QCOMPARE(a.secConn.gatewayName, QString("Frankfurt"));
    QCOMPARE(a.secConn.gatewayAddress, QString("203.0.113.5"));
    QCOMPARE(a.secConn.gatewayPort, 4500);
    QCOMPARE(a.secConn.gatewayTryMe, QString("https://tryme.example.com/"));
    QCOMPARE(a.secConn.tunnelAddress, QString("10.8.0.2"));
    // The literal is a qint64 because `QCOMPARE` needs the same type on both sides. The value lies
    // below 2147483647, so it passes the number rule tested further down.
    QCOMPARE(a.secConn.tunnelUptime, qint64{1700000000});
    QCOMPARE(a.deactivationPolicy, 2);
    // The display name "VelmoQiro" never allows gateway selection.
    QVERIFY(!a.secConn.gatewaySelectionAllowed);
  }

  // Apart from the first two rows, each row sets one path and leaves the rest of the event out, so
  // the predicate sees one parsed value among defaults. A failing row is known by its name, as the
  // predicate yields just true or false.
  void agentInfoFields_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<AgentInfoCheck>("check");
    using F = std::function<bool(const AgentInfo&)>;
    // Taking the check as `F` turns each lambda into the column's type before it is streamed; a
    // raw lambda has a type of its own that does not match the column.
    const auto row = [](const char* name, QJsonObject e, F f) { QTest::newRow(name) << e << f; };
    row("no agentinfo", json(R"({"type":0})"), [](const AgentInfo& a) {
      return a.activationState == 0 && a.email.isEmpty() && !a.dataAvailable &&
             !a.secConn.enabled && a.secConn.status == 0 && a.deactivationPolicy == 0;
    });
    // A list in place of the object is treated like a missing one: defaults, no error.
    row("agentinfo not an object", json(R"({"agentinfo":[1]})"),
        [](const AgentInfo& a) { return a.activationState == 0; });
    row("pending", infoWith("activation_state", "2"),
        [](const AgentInfo& a) { return a.activationState == 2; });
    // Text is not converted to a number, even when it holds digits.
    row("state as text", infoWith("activation_state", R"("1")"),
        [](const AgentInfo& a) { return a.activationState == 0; });
    // A fraction gives the default 0; truncation would have given 1, which is why the row uses
    // 1.5.
    row("state as fraction", infoWith("activation_state", "1.5"),
        [](const AgentInfo& a) { return a.activationState == 0; });
    // JSON has one number type, so 1.0 is as whole as 1 and is accepted.
    row("state whole double", infoWith("activation_state", "1.0"),
        [](const AgentInfo& a) { return a.activationState == 1; });
    // The upper end of the accepted range, 2^31 - 1, is still taken as it is.
    row("int32 max", infoWith("features.secconn.session.tunnel_uptime", "2147483647"),
        [](const AgentInfo& a) { return a.secConn.tunnelUptime == 2147483647; });
    // One above the range falls back to 0. It is neither clamped to 2147483647 nor wrapped to a
    // negative value, although the field itself is 64 bits wide.
    row("above int32", infoWith("features.secconn.session.tunnel_uptime", "2147483648"),
        [](const AgentInfo& a) { return a.secConn.tunnelUptime == 0; });
    // A time in nanoseconds is far beyond the range and so reads as 0, the same as no time at all.
    row("nanoseconds", infoWith("features.secconn.session.tunnel_uptime", "1700000000000000000"),
        [](const AgentInfo& a) { return a.secConn.tunnelUptime == 0; });
    // The lower end is accepted too. It is written as a subtraction because 2147483648 does not
    // fit an int, so negating that literal would give a wider type.
    row("int32 min", infoWith("features.config.deact_cfg", "-2147483648"),
        [](const AgentInfo& a) { return a.deactivationPolicy == -2147483647 - 1; });
    // One below the range gives 0 as well, so both ends behave alike.
    row("below int32", infoWith("features.config.deact_cfg", "-2147483649"),
        [](const AgentInfo& a) { return a.deactivationPolicy == 0; });
    // Booleans are as strict as numbers: 1 does not count as true.
    row("bool as number", infoWith("features.data_available", "1"),
        [](const AgentInfo& a) { return !a.dataAvailable; });
    row("bool true", infoWith("features.data_available", "true"),
        [](const AgentInfo& a) { return a.dataAvailable; });
    row("text as number", infoWith("ent_name", "5"),
        [](const AgentInfo& a) { return a.enterpriseName.isEmpty(); });
    // An explicit null reads as the empty string, like an absent key.
    row("null", infoWith("dev_name", "null"),
        [](const AgentInfo& a) { return a.deviceName.isEmpty(); });
    // A mistyped parent does not stop the parse; the fields below it take their defaults.
    row("parent not an object", infoWith("features.secconn", "true"),
        [](const AgentInfo& a) { return !a.secConn.enabled && a.secConn.status == 0; });
    // The event carries the flag, yet both stability fields stay false: this part of the agent
    // information does not reach the record.
    row("stability ignored", infoWith("features.secconn.nw_stability_info.offline", "true"),
        [](const AgentInfo& a) { return !a.secConn.offline && !a.secConn.unstable; });
    // The value is itself an object, so one row can check three sibling keys together.
    row("edr", infoWith("features.edrinfo", R"({"enabled":true,"status":2,"dpm_enabled":true})"),
        [](const AgentInfo& a) { return a.edrEnabled && a.edrStatus == 2 && a.dpmEnabled; });
    row("violations waiting", infoWith("features.dpminfo.notify_violation", "true"),
        [](const AgentInfo& a) { return a.notifyViolation; });
    row("user id method", infoWith("features.config.user_id_method", "1"),
        [](const AgentInfo& a) { return a.userIdMethod == 1; });
    row("auth state", infoWith("user.ad_auth_state", "3"),
        [](const AgentInfo& a) { return a.userAuthState == 3; });
    row("isolated", infoWith("ui_alerts.agent_isolated", "true"),
        [](const AgentInfo& a) { return a.agentIsolated; });
    row("forced sign-in", infoWith("ui_control.forced_signin", "true"),
        [](const AgentInfo& a) { return a.forcedSignIn; });
    row("peer discovery", infoWith("features.secconn.peer_discovery_allowed", "true"),
        [](const AgentInfo& a) { return a.secConn.peerDiscoveryAllowed; });
    row("full tunnel", infoWith("features.secconn.session.full_tunnel_enabled", "true"),
        [](const AgentInfo& a) { return a.secConn.fullTunnel; });
    row("user control", infoWith("features.secconn.status_user_control_disabled", "true"),
        [](const AgentInfo& a) { return a.secConn.userControlDisabled; });
  }
  // Runs once for each row above, with the event parsed anew.
  void agentInfoFields() {
    QFETCH(QJsonObject, event);
    QFETCH(AgentInfoCheck, check);
    QVERIFY(check(parseAgentInfo(event)));
  }

  // The same event is parsed under two brands. The agent's permission is refused under the
  // built-in display name and honoured under "Ferovant", so the field depends on the flag and on
  // the brand current at parse time. The next `init` puts the built-in brand back.
  void gatewaySelectionFollowsTheBrand() {
    const QJsonObject e = infoWith("features.secconn.pag_selection_allowed", "true");
    QVERIFY(!parseAgentInfo(e).secConn.gatewaySelectionAllowed);
    Branding b = builtInBranding();
    b.appDisplayName = "Ferovant";
    setBranding(b);
    QVERIFY(parseAgentInfo(e).secConn.gatewaySelectionAllowed);
  }

  // The counterpart of `agentInfoFields_data` for the "response" part. These rows give the whole
  // event as text, because lists and nested objects do not fit the dotted-path helper.
  void responseFields_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<ResponseCheck>("check");
    using F = std::function<bool(const Response&)>;
    const auto row = [](const char* name, const char* e, F f) {
      QTest::newRow(name) << json(e) << f;
    };
    // With no response at all, the lists are empty and the violation slots can still be indexed,
    // so a reader needs no check before `violations[0]`.
    row("missing", R"({"type":1})", [](const Response& r) {
      return r.status == 0 && r.pags.isEmpty() && r.qrCode.isEmpty() && r.peers.isEmpty() &&
             r.violations[0].isEmpty() && r.netAccess.type == 0;
    });
    // The "type" inside "response" becomes `status`; the outer "type" is the kind of event and is
    // read by `eventType`.
    row("status", R"({"response":{"type":33}})", [](const Response& r) { return r.status == 33; });
    row("ticket", R"({"response":{"feedback":{"ticket_id":"T-9"}}})",
        [](const Response& r) { return r.ticketId == "T-9"; });
    // Two layers of escaping: the raw literal leaves JSON text that decodes to ab, one backslash,
    // cd, two backslashes. The parser drops all three, which leaves "abcd".
    row("qr backslashes", R"({"response":{"act_qr_info":{"code":"ab\\cd\\\\"}}})",
        [](const Response& r) { return r.qrCode == "abcd"; });
    // The registration, user activation and activation replies share key names, so the rows use
    // different numbers to show that each reply fills its own fields.
    row("registration",
        R"({"response":{"user_registration_resp":{"next_attempt_unix":30,"otp_validity":300}}})",
        [](const Response& r) {
          return r.registrationNextAttempt == 30 && r.registrationOtpValidity == 300;
        });
    row("user activation", R"({"response":{"user_activation_resp":{"next_attempt_unix":12}}})",
        [](const Response& r) { return r.userActivationNextAttempt == 12; });
    row("activation",
        R"({"response":{"activation_resp":{"next_attempt_unix":7,"otp_validity":8}}})",
        [](const Response& r) {
          return r.activationNextAttempt == 7 && r.activationOtpValidity == 8;
        });
    // 1e10 is a whole number but lies above 2147483647, so the range rule turns it into 0.
    row("activation too big", R"({"response":{"activation_resp":{"next_attempt_unix":1e10}}})",
        [](const Response& r) { return r.activationNextAttempt == 0; });
    row("browser", R"({"response":{"authentication_resp":{"browser_launch_url":"https://x/"}}})",
        [](const Response& r) { return r.browserLaunchUrl == "https://x/"; });
    // The 7 is not a gateway but still produces an entry with defaults. The list keeps its length
    // of 3, and "b" stays at index 2 as in the event.
    row("gateways",
        R"({"response":{"pag_listing":{"pags":[
            {"id":"a","type":1,"name":"A","location":"L","status":1,"city":"C","region":"R",
             "country":"DE","latitude":50.1,"longitude":8.6,"replica_number":3},
            7, {"id":"b","status":2}]}}})",
        [](const Response& r) {
          // Comparing the coordinates with == works here because 50.1 and 8.6 give the same double
          // from the JSON text as from the source literal.
          return r.pags.size() == 3 && r.pags[0].id == "a" && r.pags[0].type == 1 &&
                 r.pags[0].name == "A" && r.pags[0].location == "L" && r.pags[0].status == 1 &&
                 r.pags[0].city == "C" && r.pags[0].region == "R" && r.pags[0].country == "DE" &&
                 r.pags[0].latitude == 50.1 && r.pags[0].longitude == 8.6 &&
                 r.pags[0].replicaNumber == 3 && r.pags[1].id.isEmpty() && r.pags[2].id == "b" &&
                 r.pags[2].status == 2;
        });
    // An object where the list belongs gives no gateways, even though it looks like a single one.
    row("gateways not a list", R"({"response":{"pag_listing":{"pags":{"id":"a"}}}})",
        [](const Response& r) { return r.pags.isEmpty(); });
    row("peers",
        R"({"response":{"peer_listing":{"peers":[{"caname":"c","drname":"d","addr":"a"}]}}})",
        [](const Response& r) {
          return r.peers.size() == 1 && r.peers[0].caname == "c" && r.peers[0].drname == "d" &&
                 r.peers[0].addr == "a";
        });
    // One event fills two parts of the record: the status from the response itself and the
    // blocking details from its "notification" branch.
    row("net access",
        R"({"response":{"type":28,"notification":{"net_access":
            {"type":2,"block_time_unix":1700000000,"blocked_subnets":"10.0.0.0/8"}}}})",
        [](const Response& r) {
          return r.status == 28 && r.netAccess.type == 2 &&
                 r.netAccess.blockTimeUnix == 1700000000 &&
                 r.netAccess.blockedSubnets == "10.0.0.0/8";
        });
    // The event names the categories out of order, and the slots must not follow it: "program"
    // lands in 0, "trust_cert" in 9, "win_autorun" in 14 and "smb_share" in 15. The key of the
    // inner list is a separate matter: "win_autorun" uses "programs", as "program" does.
    row("violation categories in order",
        R"({"response":{"violation_list":{
            "smb_share":[{"condition":"s","smb_shared":[{"name":"share"}]}],
            "program":[{"condition":"p","programs":[{"name":"prog"}]}],
            "win_autorun":[{"programs":[{"name":"auto"}]}],
            "trust_cert":[{"cert":[{"name":"ca"}]}]}}})",
        [](const Response& r) {
          // The size of slot 0 is tested first, so && stops before the indexing when that slot is
          // empty. Slot 1 shows that a category absent from the event stays empty.
          return r.violations[0].size() == 1 && r.violations[0][0].condition == "p" &&
                 r.violations[0][0].entries[0].name == "prog" &&
                 r.violations[9][0].entries[0].name == "ca" &&
                 r.violations[14][0].entries[0].name == "auto" &&
                 r.violations[15][0].condition == "s" &&
                 r.violations[15][0].entries[0].name == "share" && r.violations[1].isEmpty();
        });
  }
  void responseFields() {
    QFETCH(QJsonObject, event);
    QFETCH(ResponseCheck, check);
    QVERIFY(check(parseResponse(event)));
  }

  // Exercises one category directly, with entries named by a port number and with wrong types at
  // the levels of criterion, entry and attribute.
  void violationCategory() {
    const QJsonArray ports = json(R"({"a":[
        {"condition":"open","ports":[{"port":8080},{"port":"8080"},{"port":8080.5},{},
                                     {"port":3389,"path":"/x","attributes":[
                                       {"vendor":"v","version":"1","command":"c","protocol":"tcp",
                                        "condition":"eq","key":"k","value":"val"},5]}]}]})")
                                 .value("a")
                                 .toArray();
    // The second argument is the key under which a criterion keeps its entries.
    const QVector<ViolationCriterion> p = parseViolationCategory(ports, "ports");
    QCOMPARE(p.size(), 1);
    QCOMPARE(p[0].condition, QString("open"));
    QStringList names;
    for (const ViolationEntry& e : p[0].entries) names << e.name;
    // Ports follow the integer rule before they become names: 8080 gives "8080", while the text
    // "8080", the fraction 8080.5 and the entry without a port give "0". No entry is dropped, so
    // five go in and five come out.
    QCOMPARE(names, (QStringList{"8080", "0", "0", "0", "3389"}));
    QCOMPARE(p[0].entries[0].path, QString());
    QCOMPARE(p[0].entries[4].path, QString("/x"));
    // The 5 in the attribute list becomes an attribute with empty fields, so the size is 2.
    QCOMPARE(p[0].entries[4].attributes.size(), 2);
    const ViolationAttribute& at = p[0].entries[4].attributes[0];
    // Comparing two lists covers the seven fields at once, and a failure reports the index that
    // differs.
    QCOMPARE((QStringList{at.vendor, at.version, at.command, at.protocol, at.condition, at.key,
                          at.value}),
             (QStringList{"v", "1", "c", "tcp", "eq", "k", "val"}));
    QCOMPARE(p[0].entries[4].attributes[1].vendor, QString());

    // A number in place of a criterion still yields one (empty) criterion.
    const QVector<ViolationCriterion> n = parseViolationCategory(QJsonArray{5}, "programs");
    QCOMPARE(n.size(), 1);
    QVERIFY(n[0].condition.isEmpty());
    QVERIFY(n[0].entries.isEmpty());

    // Hardware entries carry no name on the agent side.
    const QVector<ViolationCriterion> hw = parseViolationCategory(
        json(R"({"a":[{"hw_info":[{"cores":4}]}]})").value("a").toArray(), "hw_info");
    // The entry is still counted, so its presence can be seen although its name is empty.
    QCOMPARE(hw[0].entries.size(), 1);
    QVERIFY(hw[0].entries[0].name.isEmpty());
  }

  // A response that is missing, mistyped or without keys counts as empty. A single key is enough
  // to make it non-empty, even when its own value is an empty object.
  void emptyResponse_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<bool>("empty");
    QTest::newRow("missing") << json(R"({"type":1})") << true;
    QTest::newRow("not an object") << json(R"({"response":3})") << true;
    QTest::newRow("no keys") << json(R"({"response":{}})") << true;
    QTest::newRow("keys") << json(R"({"response":{"activation_resp":{}}})") << false;
  }
  void emptyResponse() {
    QFETCH(QJsonObject, event);
    QFETCH(bool, empty);
    QCOMPARE(responseIsEmpty(event), empty);
  }

  // Text "9" and a missing type both give 0, so a caller cannot tell them from an event whose type
  // really is 0.
  void eventTypeByIntegerRule() {
    QCOMPARE(eventType(json(R"({"type":9})")), 9);
    QCOMPARE(eventType(json(R"({"type":"9"})")), 0);
    QCOMPARE(eventType(json(R"({})")), 0);
  }
};

// The class with Q_OBJECT lives in this .cpp file, so the moc output is included after it to
// supply the meta-object code.
ZELT_QTEST_MAIN(AgentEventTest)
#include "agentevent_test.moc"
