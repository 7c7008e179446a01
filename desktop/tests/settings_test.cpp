// The settings page and its sub-pages against the fake agent: the rows a snapshot shows, the
// requests each action sends byte for byte, deactivation and sign-out with every agent answer,
// the feedback form's limits, the gateway list, the peer rows and the compliance boxes.
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/link/requests.h"
#include "desktop/resources.h"
#include "desktop/screens/feedback.h"
#include "desktop/screens/notification.h"
#include "desktop/screens/pagselection.h"
#include "desktop/screens/peerdevices.h"
#include "desktop/screens/settings.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"

// Lets a list of attributes travel in a QVariant, which the data column and QFETCH of
// complianceAttributeText need. The macro specialises a Qt template, so it has to stand outside
// any namespace and before the first use.
Q_DECLARE_METATYPE(QVector<kaltoui::ViolationAttribute>)

using namespace kaltoui;
using namespace kaltoui::testing;

namespace {

// The starting point of most tests: an activated device with a user, a split tunnel and a gateway.
// A test copies it and changes only the fields it is about, so a change here moves the expected
// texts in many of them.
AgentInfo activatedInfo() {
  AgentInfo i;
  i.activationState = 1;
  i.dataAvailable = true;
  i.email = "ada@example.com";
  i.deviceName = "ada-laptop";
  i.userIdMethod = 1;
  i.deactivationPolicy = 1;
  i.dpmEnabled = true;
  i.secConn.enabled = true;
  i.secConn.status = 2;
  i.secConn.privateAddress = "192.0.2.10";
  i.secConn.interfaceName = "eth0";
  i.secConn.publicAddress = "198.51.100.7";
  i.secConn.gatewayName = "Frankfurt";
  i.secConn.gatewayAddress = "203.0.113.5";
  i.secConn.tunnelAddress = "10.8.0.2";
  i.secConn.gatewayTryMe = "https://tryme.example.com/";
  i.secConn.gatewaySelectionAllowed = true;
  i.secConn.peerDiscoveryAllowed = true;
  return i;
}

// The defaults give an active row (status 1) without a location or a replica number. The type is
// fixed at 1; a test that needs another one sets it on the entry afterwards.
PAGEntry gateway(const QString& id, const QString& name, const QString& city,
                 const QString& country, int status = 1, const QString& location = {},
                 int replica = 0) {
  PAGEntry e;
  e.id = id;
  e.type = 1;
  e.name = name;
  e.city = city;
  e.country = country;
  e.status = status;
  e.location = location;
  e.replicaNumber = replica;
  return e;
}

// Collects the texts of the widgets of one type and object name, in the order findChildren() meets
// them. The tests compare whole lists, so they check the order and the number of rows as well as
// the words.
template <typename T>
QStringList texts(QWidget* root, const QString& name) {
  QStringList out;
  for (T* w : root->findChildren<T*>(name)) out.append(w->text());
  return out;
}

// The violation list of `key` in a response.
QVector<ViolationCriterion>& violations(Response& r, const char* key) {
  // The categories and a response's violation lists run in parallel: the index of the key in the
  // table is the index of its list.
  for (size_t i = 0; i < kViolationCategories.size(); ++i) {
    if (qstrcmp(kViolationCategories[i].key, key) == 0) return r.violations[i];
  }
  // A mistyped key ends the program here rather than filling some other category; qFatal() does
  // not return, so no value is needed after it.
  qFatal("no such category");
}

ViolationEntry entry(const QString& name, const QString& path = {},
                     QVector<ViolationAttribute> attributes = {}) {
  return ViolationEntry{name, path, std::move(attributes)};
}

}  // namespace

// One fake agent and one link serve the whole program: initTestCase connects them, and the tests
// send through that single connection. The page and its fakes are made anew by init for each test
// and each data row, and cleanup drops the page. A test drives the page with snapshots, clicks or
// responses, then looks at the widgets, at the questions and links the fakes recorded, and at
// sent(), the lines that reached the agent. Because the connection outlives the tests, init has to
// empty it first.
class SettingsTest : public QObject {
  Q_OBJECT

  FakeAgent agent;
  // The page gets the same opener and dialogs as the test holds, so the test can set answers
  // before a click and read what was asked after it.
  std::shared_ptr<FakeUrlOpener> opener;
  std::shared_ptr<FakeDialogs> dialogs;
  std::unique_ptr<Settings> settings;

  // The lines the agent received (since the last clear) before a marker sent now through the same
  // link: everything written before the marker has arrived, so an empty list means nothing was
  // sent.
  QList<QByteArray> sent() {
    // The marker travels as the title of an ordinary feedback request, so it takes the same path
    // as the requests under test and cannot overtake them.
    return agent.linesBeforeMarker(
        [](const QString& marker) { kaltointf::getInstance()->feedback(marker, QString()); });
  }

 private slots:
  void initTestCase() {
    initResources();
    QVERIFY(agent.listen());
    LinkOptions o;
    // The port is known only after listen(), and the options must be in place before getInstance()
    // is first asked for the link.
    o.port = agent.port();
    o.scheduler = std::make_shared<FakeScheduler>();
    o.ownerCheck = acceptAnyListener();
    kaltointf::setInstanceOptions(o);
    QVERIFY(kaltointf::getInstance()->isConnected());
    // The link sends one line of its own on connecting. Waiting for it here keeps it from turning
    // up later among a test's requests.
    QTRY_COMPARE(agent.received().size(), 1);
  }

  void init() {
    // A brand with every section: the shipped one leaves out sign-out and the connectivity test.
    Branding b = builtInBranding();
    // This display name and this flavour bring out the sections that the built-in branding hides.
    // The branding must be set before the page is built, and tests that change it rely on this
    // call to undo their change.
    b.appDisplayName = "Ferovant";
    b.buildFlavour = "trvl";
    setBranding(b);
    opener = std::make_shared<FakeUrlOpener>();
    dialogs = std::make_shared<FakeDialogs>();
    settings = std::make_unique<Settings>(opener, dialogs);
    // The page only emits signals; these connections do the application's part and pass them to
    // the link. Without them a click would send nothing, and the tests that expect an empty sent()
    // would prove nothing.
    connect(settings.get(), &Settings::Deactivate, kaltointf::getInstance(),
            &kaltointf::deactivate);
    connect(settings.get(), &Settings::getPagList, kaltointf::getInstance(),
            &kaltointf::getPAGList);
    connect(settings.get(), &Settings::getViolationList, kaltointf::getInstance(),
            &kaltointf::getViolationList);
    connect(settings.get(), &Settings::getPeerList, kaltointf::getInstance(),
            &kaltointf::getPeerList);
    // Whatever an earlier test sent has arrived once the marker has.
    (void)sent();
    // Drops the lines of earlier tests, which have all arrived by now, so that sent() starts from
    // an empty list.
    agent.clearReceived();
  }

  // Destroying the page also ends its connections to the link, so the next test's requests are not
  // sent twice. The fakes stay until init replaces them.
  void cleanup() { settings.reset(); }

  void rowsFollowTheSnapshot() {
    const AgentInfo info = activatedInfo();
    // A null second argument means that there is no earlier snapshot to compare with: all rows are
    // filled.
    settings->updateAgentInfo(info, nullptr);
    auto label = [&](const char* name) { return settings->findChild<QLabel*>(name); };
    auto widget = [&](const char* name) { return settings->findChild<QWidget*>(name); };
    // The row joins interface name and private address and marks the tunnel as split, since
    // fullTunnel is false in this snapshot.
    QCOMPARE(label("wan")->text(), QString("eth0 192.0.2.10[SPLIT]"));
    QCOMPARE(label("externalIP")->text(), QString("198.51.100.7"));
    QCOMPARE(label("pagIP")->text(), QString("203.0.113.5"));
    QCOMPARE(label("assignedIP")->text(), QString("10.8.0.2"));
    QCOMPARE(label("deviceName")->text(), QString("ada-laptop"));
    QCOMPARE(label("userEmail")->text(), QString("ada@example.com"));
    QCOMPARE(settings->findChild<QPushButton*>("pagName")->text(), QString("Frankfurt"));
    QCOMPARE(settings->findChild<QPushButton*>("signOutButton")->text(), QString("Sign Out"));
    for (const char* shown : {"pagButton", "peerWidget", "dpmWidget", "cleanUp", "bottomNavBar",
                              "testConnectivityWidget", "support", "userDetailsWidget"}) {
      // The page is never shown in this test, so isVisible() would be false for every section;
      // isHidden() tells only what the page hid itself.
      QVERIFY2(!widget(shown)->isHidden(), shown);
    }
    QVERIFY(widget("uptime")->isHidden());
    QVERIFY(!settings->inSignInMode());
    // Policy 1 lets the user deactivate after a plain question; the snapshot with policy 2 further
    // down turns the password flag on.
    QVERIFY(!settings->needsDeactivationPassword());

    // Full tunnel, no interface: the WAN row hides; the e-mail goes: the button signs in.
    AgentInfo next = info;
    next.secConn.fullTunnel = true;
    next.secConn.interfaceName.clear();
    next.email.clear();
    next.deactivationPolicy = 2;
    next.secConn.status = 4;
    // The earlier snapshot goes along from here on, as the page acts on what changed between the
    // two.
    settings->updateAgentInfo(next, &info);
    QVERIFY(label("wan")->isHidden());
    QVERIFY(label("wanLabel")->isHidden());
    QVERIFY(label("userEmail")->isHidden());
    QVERIFY(widget("pagButton")->isHidden());
    QVERIFY(label("pagIP")->isHidden());
    QVERIFY(label("assignedIP")->isHidden());
    QVERIFY(widget("testConnectivityWidget")->isHidden());
    QCOMPARE(settings->findChild<QPushButton*>("signOutButton")->text(), QString("Sign In"));
    QVERIFY(settings->inSignInMode());
    QVERIFY(settings->needsDeactivationPassword());

    // The same addresses again: the tunnel rows stay hidden.
    AgentInfo again = next;
    // Status is back at 2, but the gateway and tunnel addresses equal those of the snapshot
    // before, so nothing brings the rows back.
    again.secConn.status = 2;
    settings->updateAgentInfo(again, &next);
    QVERIFY(label("pagIP")->isHidden());

    // Policy 3 hides deactivation and leaves the password flag alone.
    AgentInfo blocked = again;
    blocked.deactivationPolicy = 3;
    settings->updateAgentInfo(blocked, &again);
    QVERIFY(widget("cleanUp")->isHidden());
    // The flag is still true from the policy 2 snapshot; policy 3 only takes the button away.
    QVERIFY(settings->needsDeactivationPassword());

    // The link goes down and comes back: the sections follow.
    settings->hideConnectedDetails();
    QVERIFY(widget("support")->isHidden());
    QVERIFY(widget("bottomNavBar")->isHidden());
    // Only the sections that go with the link return; the peer section does not, which peerSection
    // checks.
    settings->showConnectedDetails();
    QVERIFY(!widget("support")->isHidden());
  }

  // The peer section: shown from the start, hidden by a device that is not activated, shown or
  // hidden by peer discovery only when the secure connection is on and the user has an e-mail,
  // hidden when the link goes down and left hidden when it returns.
  void peerSection_data() {
    QTest::addColumn<int>("activation");
    QTest::addColumn<bool>("secConn");
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("discovery");
    QTest::addColumn<bool>("linkDropped");
    QTest::addColumn<bool>("shown");
    QTest::newRow("activated, discovery allowed") << 1 << true << "a@x" << true << false << true;
    QTest::newRow("activated, discovery not allowed")
        << 1 << true << "a@x" << false << false << false;
    // Discovery is off, and the section still shows: without the secure connection the snapshot
    // does not decide about it, so it keeps its initial state.
    QTest::newRow("secure connection off") << 1 << false << "a@x" << false << false << true;
    QTest::newRow("no e-mail") << 1 << true << "" << false << false << true;
    // Discovery is allowed here, yet the section is hidden: the activation state is looked at
    // first. The pending row gives the same result with state 2.
    QTest::newRow("not activated") << 0 << false << "" << true << false << false;
    QTest::newRow("pending activation") << 2 << false << "" << true << false << false;
    // The secure connection is off, so the snapshot leaves the section alone and what remains
    // visible is the effect of the dropped link.
    QTest::newRow("link down and back") << 1 << false << "a@x" << true << true << false;
  }
  void peerSection() {
    QFETCH(int, activation);
    QFETCH(bool, secConn);
    QFETCH(QString, email);
    QFETCH(bool, discovery);
    QFETCH(bool, linkDropped);
    QFETCH(bool, shown);
    // The rows that end as shown depend on this initial state, so it is checked before anything
    // touches the page.
    QVERIFY(!settings->findChild<QWidget*>("peerWidget")->isHidden());
    AgentInfo info = activatedInfo();
    info.activationState = activation;
    info.secConn.enabled = secConn;
    info.email = email;
    info.secConn.peerDiscoveryAllowed = discovery;
    // The drop comes before the snapshot, so that the snapshot would have the chance to bring the
    // section back.
    if (linkDropped) {
      settings->hideConnectedDetails();
      settings->showConnectedDetails();
    }
    settings->updateAgentInfo(info, nullptr);
    QCOMPARE(!settings->findChild<QWidget*>("peerWidget")->isHidden(), shown);
  }

  // Names from the agent are shown as they are: "&" is no shortcut mark.
  void gatewayNamesAreLiteral() {
    AgentInfo info = activatedInfo();
    info.secConn.gatewayName = "R&D";
    settings->updateAgentInfo(info, nullptr);
    auto* pagName = settings->findChild<QPushButton*>("pagName");
    QCOMPARE(pagName->text(), QString("R&&D"));  // drawn as "R&D"
    QVERIFY(QKeySequence::mnemonic(pagName->text()).isEmpty());
    QSignalSpy lists(settings.get(), &Settings::getPagList);
    settings->show();
    // Shortcuts work only in the active window; without this wait the key press could miss for the
    // wrong reason and the test would pass.
    QVERIFY(QTest::qWaitForWindowActive(settings.get()));
    // With a single "&" in "R&D" the button's shortcut would be Alt+D, and this key would open the
    // gateway list. The doubled "&" leaves no shortcut, so the count stays 0.
    QTest::keyClick(settings.get(), Qt::Key_D, Qt::AltModifier);
    QCOMPARE(lists.count(), 0);

    Response r;
    r.pags = {gateway("rd", "R&D", "", ""), gateway("ops", "Ops & Sales", "", "")};
    PagSelection* page = settings->pagSelectionScreen();
    page->listPags(r, PAG{}, QString());
    // The rows of the gateway list need the same doubling, for each "&" in a name, with or without
    // blanks around it.
    QCOMPARE(texts<QRadioButton>(page, "button"), (QStringList{"R&&D", "Ops && Sales"}));
    for (QAbstractButton* b : page->buttonGroup()->buttons()) {
      QVERIFY(QKeySequence::mnemonic(b->text()).isEmpty());
    }
  }

  // The titles of the rows start at one left edge, the gateway row (a button of its own) too.
  // Measured on the drawn page: the text's first dark column, so that margins and paddings count.
  void rowTitlesLineUp() {
    settings->updateAgentInfo(activatedInfo(), nullptr);
    settings->showConnectedDetails();
    // A fixed size keeps the layout, and with it the rows that are in view, the same from run to
    // run.
    settings->resize(376, 699);
    settings->show();
    QVERIFY(QTest::qWaitForWindowExposed(settings.get()));
    const QImage page = settings->grab().toImage();
    const auto textLeft = [&](const char* name) {
      auto* w = settings->findChild<QWidget*>(name);
      // The widget's own coordinates are moved into those of the whole page, because the picture
      // is of the page and the rows sit in nested widgets.
      const QRect r(w->mapTo(settings.get(), QPoint(0, 0)), w->size());
      // Columns outside, rows inside: the first dark pixel found is then the leftmost one, at
      // whatever height it lies.
      for (int x = r.left(); x <= r.right(); ++x) {
        for (int y = r.top(); y <= r.bottom(); ++y) {
          // Grey runs from 0 for black to 255 for white; below 128 counts as text, so pale
          // smoothing at the edge of a letter does not.
          if (qGray(page.pixel(x, y)) < 128) return x;
        }
      }
      // No dark pixel at all gives -1, which cannot pass for a position: the WAN row must be above
      // 0, and a title at -1 is more than 2 pixels away from a WAN row at 20.
      return -1;
    };
    const int wan = textLeft("wanLabel");
    QVERIFY(wan > 0);
    // Letters differ in their side bearings by a pixel or two. The rows in view at the page's
    // size: the last sections are scrolled below the bottom bar.
    for (const char* title : {"pagNameLabel", "externalIPLabel", "deviceNameLabel",
                              "notificationLabel", "peerListLabel"}) {
      // Two pixels either way are allowed: with the WAN row at 20, a title may start anywhere from
      // 18 to 22.
      QVERIFY2(std::abs(textLeft(title) - wan) <= 2,
               qPrintable(QStringLiteral("%1 starts at %2, the WAN row at %3")
                              .arg(title)
                              .arg(textLeft(title))
                              .arg(wan)));
    }
  }

  void shippedBrandLeavesOutSignOutAndTheConnectivityTest() {
    // Replaces the branding that init has set, and the page below is a second one built under it;
    // the fixture's page was built under the other brand and is not used here.
    setBranding(builtInBranding());
    Settings page(opener, dialogs);
    AgentInfo info = activatedInfo();
    // The status is delivered and on, so a hidden row comes from the brand and not from missing
    // data.
    info.edrEnabled = true;
    info.edrStatus = 2;
    page.updateAgentInfo(info, nullptr);
    QVERIFY(page.findChild<QWidget*>("testConnectivityWidget")->isHidden());
    QVERIFY(page.findChild<QWidget*>("edrStatus")->isHidden());
    QVERIFY(!page.findChild<QWidget*>("bottomNavBar")->isEnabled());
    QCOMPARE(page.findChild<QLabel*>("userEmailLabel")->text(), QString("User"));
    QVERIFY(page.findChild<QWidget*>("legal")->isHidden());
    // The snapshot does carry a gateway address for the connectivity test; under this brand the
    // page does not offer it.
    QVERIFY(page.tryMeLink().isEmpty());
  }

  void tryMeAndLegalLinksOpenOnlyWebAddresses() {
    AgentInfo info = activatedInfo();
    // The address comes from the agent and may have any scheme; a local file must not be handed to
    // the desktop's opener.
    info.secConn.gatewayTryMe = "file:///etc/shadow";
    settings->updateAgentInfo(info, nullptr);
    // Called directly, so the check holds even if the button were hidden or disabled for such an
    // address.
    settings->openTryMe();
    QVERIFY(opener->opened.isEmpty());
    AgentInfo web = info;
    web.secConn.gatewayTryMe = "https://tryme.example.com/x";
    // The new address replaces the one from the first snapshot, and the click opens it unchanged,
    // path included.
    settings->updateAgentInfo(web, &info);
    settings->findChild<QPushButton*>("tryMeLink")->click();
    QCOMPARE(opener->opened.size(), 1);
    QCOMPARE(opener->opened[0].toString(), QString("https://tryme.example.com/x"));
  }

  void deactivationRequests_data() {
    QTest::addColumn<int>("policy");
    QTest::addColumn<QVariant>("password");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QByteArray>("expected");
    // An invalid QVariant means that no password is queued in the fake, which the page sees as a
    // cancelled dialog; QVariant("") is a dialog confirmed with nothing typed.
    const QVariant cancelled;
    QTest::newRow("password sent as typed")
        << 2 << QVariant(" s3cret pw ") << false
        << QByteArray(R"({"deactivation_req":{"password":" s3cret pw "},"type":4})");
    QTest::newRow("empty password sends nothing") << 2 << QVariant("") << false << QByteArray();
    QTest::newRow("cancelled dialog sends nothing") << 2 << cancelled << false << QByteArray();
    QTest::newRow("allowed, answered yes")
        << 1 << cancelled << true << QByteArray(R"({"deactivation_req":{"password":""},"type":4})");
    QTest::newRow("allowed, answered no") << 1 << cancelled << false << QByteArray();
  }

  void deactivationRequests() {
    QFETCH(int, policy);
    QFETCH(QVariant, password);
    QFETCH(bool, confirm);
    QFETCH(QByteArray, expected);
    AgentInfo info = activatedInfo();
    info.deactivationPolicy = policy;
    settings->updateAgentInfo(info, nullptr);
    // The answers must be in the fake before the click, since the page asks and acts within it.
    if (password.isValid()) dialogs->passwords.push_back(password.toString());
    dialogs->confirmAnswer = confirm;
    QSignalSpy spinner(settings.get(), &Settings::startSpinner);
    settings->findChild<QPushButton*>("resetDeviceButton")->click();
    // Policy 2 asks for the password and no more; policy 1 asks the yes-or-no question. One
    // question is expected even in the rows that send nothing.
    if (policy == 2) {
      QCOMPARE(dialogs->passwordQuestions.size(), 1);
      QCOMPARE(dialogs->passwordQuestions[0].text, QString("Enter Password : "));
    } else {
      QCOMPARE(dialogs->questions.size(), 1);
      QCOMPARE(dialogs->questions[0].text,
               QString("You are about to deactivate. To continue deactivation please click 'Yes'"));
    }
    if (expected.isEmpty()) {
      // sent() waits for its marker, so an empty list shows that no request was written, rather
      // than that none has arrived yet. The spinner must stay off too, as no answer would come to
      // stop it.
      QVERIFY(sent().isEmpty());
      QCOMPARE(spinner.count(), 0);
    } else {
      QCOMPARE(sent(), QList<QByteArray>{expected});
      QCOMPARE(spinner.count(), 1);
      QCOMPARE(spinner[0][1].toBool(), true);
    }
  }

  void deactivationAnswers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("notice");
    QTest::newRow("failure") << 16 << "Deactivation failed, please try again or contact admin";
    QTest::newRow("password required") << 17 << "Password Required";
    QTest::newRow("wrong password") << 18 << "Wrong Password";
    QTest::newRow("not allowed") << 19 << "Deactivation Not Allowed";
    // This answer is dropped without a notice and without leaving the page: both the text and the
    // activation signal stay out.
    QTest::newRow("not activated: not shown") << 15 << "";
    QTest::newRow("success") << 0 << "";
  }

  void deactivationAnswers() {
    QFETCH(int, status);
    QFETCH(QString, notice);
    QSignalSpy activate(settings.get(), &Settings::goActivate);
    Response r;
    r.status = status;
    settings->processDeactivateResponse(r);
    QCoreApplication::sendPostedEvents();  // the notice opens from the event loop
    QCOMPARE(dialogs->noticeTexts(), notice.isEmpty() ? QStringList() : QStringList{notice});
    // Only status 0 leads to the activation screen; after any of the failures the user stays on
    // the settings page.
    QCOMPARE(activate.count(), status == 0 ? 1 : 0);
  }

  void signOutButton_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("outcome");
    // The same button has two roles: without an e-mail it signs in, and the user ID method picks
    // the screen (1 by e-mail, 2 by directory); with an e-mail it asks and signs out.
    QTest::newRow("sign in by e-mail") << "" << 1 << false << "goAuth";
    QTest::newRow("sign in by directory") << "" << 2 << false << "goAuthAD";
    QTest::newRow("sign out, yes") << "ada@example.com" << 1 << true << "signOut";
    QTest::newRow("sign out, no") << "ada@example.com" << 1 << false << "";
  }

  void signOutButton() {
    QFETCH(QString, email);
    QFETCH(int, method);
    QFETCH(bool, answer);
    QFETCH(QString, outcome);
    AgentInfo info = activatedInfo();
    info.email = email;
    info.userIdMethod = method;
    settings->updateAgentInfo(info, nullptr);
    dialogs->confirmAnswer = answer;
    QSignalSpy auth(settings.get(), &Settings::goAuth);
    QSignalSpy authAD(settings.get(), &Settings::goAuthAD);
    QSignalSpy signOut(settings.get(), &Settings::signOut);
    QSignalSpy spinner(settings.get(), &Settings::startSpinner);
    settings->findChild<QPushButton*>("signOutButton")->click();
    // Each row names the one signal it expects, or none; comparing all the counts also catches a
    // second signal sent beside the right one.
    QCOMPARE(auth.count(), outcome == "goAuth" ? 1 : 0);
    QCOMPARE(authAD.count(), outcome == "goAuthAD" ? 1 : 0);
    QCOMPARE(signOut.count(), outcome == "signOut" ? 1 : 0);
    QCOMPARE(spinner.count(), outcome == "signOut" ? 1 : 0);
    // Signing in needs no confirmation, so no question may be recorded.
    if (email.isEmpty()) {
      QVERIFY(dialogs->questions.isEmpty());
    } else {
      QCOMPARE(dialogs->questions[0].text,
               QString("You are about to sign out. Click 'Yes' to continue."));
    }
  }

  // Yes and No of both questions are the settings screen's texts; sign-out asks with Qt's
  // standard Yes and No buttons, deactivation with two buttons of its own.
  void questionsTranslateYesAndNo() {
    QTranslator catalogue;
    // This catalogue turns a text into "[context] text", so the result tells which context a
    // button's text was looked up in, and not merely that it was translated.
    QVERIFY(catalogue.load(QStringLiteral(PLAIN_CONTEXTS_QM)));
    QCoreApplication::installTranslator(&catalogue);
    AgentInfo info = activatedInfo();
    settings->updateAgentInfo(info, nullptr);
    settings->findChild<QPushButton*>("resetDeviceButton")->click();
    settings->findChild<QPushButton*>("signOutButton")->click();
    QCoreApplication::removeTranslator(&catalogue);
    QCOMPARE(dialogs->confirmations.size(), 2);
    for (const Question& q : dialogs->confirmations) {
      QCOMPARE(q.yes, QString("[Settings] Yes"));
      QCOMPARE(q.no, QString("[Settings] No"));
    }
    // The order is that of the clicks: deactivation first, sign-out second.
    QVERIFY(!dialogs->confirmations[0].standardButtons);
    QVERIFY(dialogs->confirmations[1].standardButtons);
  }

  // The real message box of each kind: its buttons and which of them means yes.
  void messageBoxButtons_data() {
    QTest::addColumn<bool>("standard");
    QTest::addColumn<bool>("pressYes");
    QTest::newRow("standard, yes") << true << true;
    QTest::newRow("standard, no") << true << false;
    QTest::newRow("own buttons, yes") << false << true;
    QTest::newRow("own buttons, no") << false << false;
  }
  void messageBoxButtons() {
    QFETCH(bool, standard);
    QFETCH(bool, pressYes);
    Question q{"VelmoQiro", "Go on?", "Sí", "No"};
    q.standardButtons = standard;
    QMessageBox::StandardButtons buttons;
    QStringList labels;
    // confirm() blocks in the message box's own event loop. The timer is set before it and fires
    // inside that loop, where it finds the open box and presses a button. The references it
    // captures stay valid, as confirm() returns only after the box has closed.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      // Buttons and labels are read before the click, while the box is surely still there.
      buttons = box->standardButtons();
      for (QAbstractButton* b : box->buttons()) labels << b->text();
      for (QAbstractButton* b : box->buttons()) {
        // With pressYes the button of YesRole matches, without it the first button of another role
        // does; returning right after the click ends the walk over the box's buttons.
        if ((box->buttonRole(b) == QMessageBox::YesRole) == pressYes) {
          b->click();
          return;
        }
      }
    });
    const bool answered = realDialogs()->confirm(nullptr, q);
    QCOMPARE(answered, pressYes);
    // Buttons added with a text and a role are not standard buttons, so a box with only such
    // buttons reports NoButton.
    QCOMPARE(buttons, standard ? QMessageBox::Yes | QMessageBox::No
                               : QMessageBox::StandardButtons(QMessageBox::NoButton));
    // The order of the buttons in a box differs between platforms, so the labels are sorted before
    // they are compared.
    labels.sort();
    QCOMPARE(labels, (QStringList{"No", "Sí"}));
  }

  void signInModeWithAnUnknownMethodDoesNothing() {
    AgentInfo info = activatedInfo();
    info.email.clear();
    settings->updateAgentInfo(info, nullptr);
    QVERIFY(settings->inSignInMode());
    // Neither value stands for a sign-in screen here: the button must do nothing, rather than fall
    // back on one of the two.
    for (int method : {0, 6}) {
      AgentInfo other = info;
      other.userIdMethod = method;
      settings->updateAgentInfo(other, &info);
      // New spies in each round, so the counts start at 0 for each method.
      QSignalSpy auth(settings.get(), &Settings::goAuth);
      QSignalSpy authAD(settings.get(), &Settings::goAuthAD);
      settings->signOutButtonClicked();
      QCOMPARE(auth.count() + authAD.count(), 0);
    }
    settings->showSignOutFailed();
    // The notice is posted and not opened directly, so it is recorded only after the posted events
    // have run.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(dialogs->noticeTexts(), QStringList{"SignOut Failed"});
  }

  void subPagesAskForTheirLists() {
    settings->updateAgentInfo(activatedInfo(), nullptr);
    QSignalSpy spinner(settings.get(), &Settings::startSpinner);
    settings->findChild<QPushButton*>("pagButton")->click();
    // Page numbers as this test and its neighbours use them: 0 settings, 1 feedback, 2 gateways, 3
    // notifications, 4 peers. A button's click() works although its page is no longer the current
    // one.
    QCOMPARE(settings->currentPage(), 2);
    settings->findChild<QPushButton*>("notificationLabel")->click();
    QCOMPARE(settings->currentPage(), 3);
    settings->findChild<QPushButton*>("peerListButton")->click();
    QCOMPARE(settings->currentPage(), 4);
    // Opening a page is what asks for its list, one request per click and in the order of the
    // clicks.
    QCOMPARE(sent(), (QList<QByteArray>{R"({"type":10})", R"({"type":12})", R"({"type":14})"}));
    QCOMPARE(spinner.count(), 3);
    // The spinner is told which widget it belongs to: the sub-page just opened, not the settings
    // page.
    QCOMPARE(spinner[0][0].value<QWidget*>(), settings->pagSelectionScreen());
    settings->findChild<QPushButton*>("feedBackButton")->click();
    QCOMPARE(settings->currentPage(), 1);
    QSignalSpy home(settings.get(), &Settings::goHome);
    // Going back both returns to page 0 and emits goHome once.
    settings->backClicked();
    QCOMPARE(settings->currentPage(), 0);
    QCOMPARE(home.count(), 1);
  }

  // The agent reads lines of at most 3071 bytes: the form measures the encoded line, where
  // multi-byte characters, quotes and line breaks take more than one byte each.
  void feedbackLineLimit_data() {
    QTest::addColumn<int>("lineBytes");
    QTest::newRow("3071 bytes: sent") << 3071;
    QTest::newRow("3072 bytes: refused") << 3072;
  }

  void feedbackLineLimit() {
    QFETCH(int, lineBytes);
    Feedback* f = settings->feedbackScreen();
    const QString title = QString::fromUtf8("Über \"VPN\"");
    // The length of the line with an empty message: the part that the title and the JSON around it
    // take.
    const int base = requests::feedback(title, QString()).size();
    // "€" is 3 bytes, "\"" and "\n" 2 each once escaped.
    QString message = QString::fromUtf8("€").repeated(900) + "\"\n";
    const int used = requests::feedback(title, message).size();
    // Each "a" adds exactly one byte, so the padding brings the line to the wanted length: with
    // 2800 bytes used, 271 letters give 3071. It also stands after the line break, which would
    // otherwise be at the end and be trimmed away.
    message += QString(lineBytes - used, 'a');
    QVERIFY(base < used);
    QCOMPARE(requests::feedback(title, message).size(), lineBytes);
    // The message has about 900 to 1300 characters, inside the form's own character limit; a
    // refusal can then come only from the byte count.
    QVERIFY(message.size() <= Feedback::kMaxMessageLength);
    f->subjectField()->setText(title);
    f->messageField()->setPlainText(message);
    f->submitButton()->click();
    // The two rows differ by a single byte and lie on either side of the limit, so an off-by-one
    // in the form's comparison fails one of them.
    if (lineBytes <= Feedback::kMaxRequestLine) {
      QCOMPARE(sent(), QList<QByteArray>{requests::feedback(title, message)});
      QCOMPARE(f->statusText(), QString("submitting feedback..."));
      // Submit stays off while a request is outstanding, so that the same feedback is not sent
      // twice.
      QVERIFY(!f->submitButton()->isEnabled());
    } else {
      QVERIFY(sent().isEmpty());
      QVERIFY(f->statusText().contains("too long"));
      QVERIFY(f->submitButton()->isEnabled());
      // A refused message stays in the field as typed, so the user can shorten it.
      QCOMPARE(f->messageField()->toPlainText(), message);
    }
  }

  void feedbackForm() {
    Feedback* f = settings->feedbackScreen();
    QCOMPARE(f->subjectCounterText(), QString("[0/300]"));
    QCOMPARE(f->messageCounterText(), QString("[0/1500]"));
    // One key more than the limit: the last one is ignored, and the counter stops at 300.
    QTest::keyClicks(f->subjectField(), QString(301, 'x'));
    QCOMPARE(f->subjectField()->text().size(), 300);
    QCOMPARE(f->subjectCounterText(), QString("[300/300]"));
    // Text set at once, as by pasting, is cut to the limit just as typed text is, and the cursor
    // ends after the last kept character.
    f->messageField()->setPlainText(QString(2000, 'm'));
    QCOMPARE(f->messageField()->toPlainText().size(), 1500);
    QCOMPARE(f->messageCounterText(), QString("[1500/1500]"));
    QCOMPARE(f->messageField()->textCursor().position(), 1500);

    // An empty subject sends nothing.
    f->subjectField()->clear();
    f->submitButton()->click();
    QCOMPARE(f->subjectField()->placeholderText(), QString("Subject Empty!"));
    // Blanks are a subject; both are sent trimmed.
    f->subjectField()->setText("   ");
    f->messageField()->setPlainText("  hello  ");
    f->submitButton()->click();
    // The list holds one request, so the earlier click with the empty subject sent nothing. The
    // title is empty because three blanks pass the check for a subject and are trimmed only for
    // sending.
    QCOMPARE(sent(),
             QList<QByteArray>{R"({"feedback":{"description":"hello","title":""},"type":9})"});
    QVERIFY(!f->submitButton()->isEnabled());
    // The link drops with the request outstanding: Submit comes back, and again on reconnection.
    settings->hideConnectedDetails();
    QCOMPARE(f->statusText(), QString("Unable to connect with application service"));
    // The answer can no longer come once the link is down, so the form must not wait for it with
    // Submit disabled.
    QVERIFY(f->submitButton()->isEnabled());
    f->submitButton()->click();
    // Submitting with the page told that the link is down disables the button again; reconnecting
    // is then what has to free it and clear the text.
    QVERIFY(!f->submitButton()->isEnabled());
    settings->showConnectedDetails();
    QVERIFY(f->submitButton()->isEnabled());
    QVERIFY(f->statusText().isEmpty());
  }

  void feedbackResults_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("ticket");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("cleared");
    QTest::addColumn<int>("pageAfter");
    QTest::newRow("ticket") << 0 << "T-42"
                            << "Successfully submitted your feedback : T-42" << true << 0;
    // Status 0 without a ticket number counts as a failure in the notice, yet the form is cleared
    // and left as after a success: the page goes by the status, the text by the ticket.
    QTest::newRow("no ticket") << 0 << ""
                               << "Failed to submit your feedback" << true << 0;
    // After a failure the text stays and the feedback page remains open, so the user can try
    // again.
    QTest::newRow("failure") << 13 << ""
                             << "Failed to submit your feedback" << false << 1;
    QTest::newRow("not activated") << 15 << ""
                                   << "Agent not Activated" << false << 1;
  }

  void feedbackResults() {
    QFETCH(int, status);
    QFETCH(QString, ticket);
    QFETCH(QString, notice);
    QFETCH(bool, cleared);
    QFETCH(int, pageAfter);
    Feedback* f = settings->feedbackScreen();
    // Opens page 1 first, so that the page number at the end tells whether the answer moved the
    // user back.
    settings->feedBackbuttonClicked();
    f->subjectField()->setText("VPN");
    f->messageField()->setPlainText("slow");
    f->submitButton()->click();
    // Makes sure that a request is outstanding: the button being enabled at the end is then the
    // work of the answer.
    QVERIFY(!f->submitButton()->isEnabled());
    Response r;
    r.status = status;
    r.ticketId = ticket;
    settings->processFeedbackResponse(r);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(dialogs->noticeTexts(), QStringList{notice});
    QCOMPARE(dialogs->notices[0].title, branding().appDisplayName);
    QCOMPARE(f->subjectField()->text().isEmpty(), cleared);
    QCOMPARE(f->messageField()->toPlainText().isEmpty(), cleared);
    QVERIFY(f->statusText().isEmpty());
    QVERIFY(f->submitButton()->isEnabled());
    QCOMPARE(settings->currentPage(), pageAfter);
    if (cleared) QCOMPARE(f->subjectCounterText(), QString("[0/300]"));
  }

  void gatewayRows_data() {
    QTest::addColumn<QString>("flavour");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QStringList>("locations");
    // Auto row (no place), a named row with a place, a row with only a country, a nameless row.
    QTest::newRow("zelt") << "zelt" << QStringList{"Frankfurt 2, DE", "Paris Edge", "Lyon, FR"}
                          << QStringList{"Europe"};
    // Names are shown here, the automatic row included, and the row without a name is left out.
    // Under the flavour above, places come first: city with replica number and country, such as
    // "Frankfurt 2, DE", with the name used when there is no city.
    QTest::newRow("trvl") << "trvl" << QStringList{"Auto", "Frankfurt Edge", "Paris Edge"}
                          << QStringList{"Europe"};
    // Any other flavour shows names too, but neither the automatic row nor the nameless one.
    QTest::newRow("other") << "kmp" << QStringList{"Frankfurt Edge", "Paris Edge"}
                           << QStringList{"Europe"};
  }

  void gatewayRows() {
    QFETCH(QString, flavour);
    QFETCH(QStringList, buttons);
    QFETCH(QStringList, locations);
    Branding b = builtInBranding();
    b.buildFlavour = flavour;
    setBranding(b);
    PagSelection page;
    Response r;
    // Four entries, each for one way a row can be labelled or left out. Only the third has a
    // location, status 2 and, through the call below, the preference.
    r.pags = {gateway("auto", "Auto", "", ""),
              gateway("fra", "Frankfurt Edge", "Frankfurt", "DE", 1, "", 2),
              gateway("par", "Paris Edge", "", "FR", 2, "Europe"),
              gateway("anon", "", "Lyon", "FR")};
    page.listPags(r, PAG{"par", 1}, QString());
    QStringList shown = texts<QRadioButton>(&page, "button");
    // Wrapping may add blanks to long texts; these are short.
    QCOMPARE(shown, buttons);
    QCOMPARE(texts<QLabel>(&page, "location label"), locations);
    // Inactive rows take the secondary colour, the location line too.
    for (QRadioButton* rb : page.findChildren<QRadioButton*>("button")) {
      // Paris Edge is both the inactive row and the preferred one, so a single flag serves the
      // colour check and the checked state.
      const bool inactive = rb->text() == "Paris Edge";
      QCOMPARE(rb->styleSheet().contains(branding().secondaryColor), inactive);
      QCOMPARE(rb->isChecked(), inactive);
    }
    // The checked row is the current preference, so there is nothing to apply yet.
    QVERIFY(!page.applyButton()->isEnabled());
  }

  void gatewayApplySendsThePreference() {
    Branding b = builtInBranding();
    b.buildFlavour = "zelt";
    setBranding(b);
    PagSelection page;
    QSignalSpy home(&page, &PagSelection::goMainWin);
    // Stands in for the application's wiring: after Apply the page asks for the main window, and
    // the settings page goes back.
    connect(&page, &PagSelection::goMainWin, settings.get(), &Settings::backClicked);
    Response r;
    r.pags = {gateway("auto", "Auto", "", ""), gateway("fra", "", "Frankfurt", "DE"),
              gateway("par", "", "Paris", "FR")};
    // A type unlike the helper's 1, so that the request shows whether the type is taken from the
    // chosen entry.
    r.pags[2].type = 3;
    page.listPags(r, PAG{"fra", 1}, QString());
    // Three entries, two buttons: the automatic one is left out under this flavour. Button ids
    // follow the rows shown, so 0 is Frankfurt and 1 is Paris, although Paris is the third entry
    // of the response.
    QCOMPARE(page.buttonGroup()->buttons().size(), 2);
    // Clicking the preferred row again leaves Apply disabled; another row enables it.
    page.buttonGroup()->button(0)->click();
    QVERIFY(!page.applyButton()->isEnabled());
    page.buttonGroup()->button(1)->click();
    QVERIFY(page.applyButton()->isEnabled());
    page.applyButton()->click();
    QCOMPARE(sent(), QList<QByteArray>{R"({"pag_preference":{"id":"par","type":3},"type":11})"});
    QCOMPARE(home.count(), 1);
    // Applying empties the list at once; the rows are built anew from the next response.
    QVERIFY(page.listWidget()->isHidden());
    QVERIFY(page.findChildren<QRadioButton*>().isEmpty());

    // No preference: any click enables Apply. Cancel sends nothing.
    page.listPags(r, PAG{}, QString());
    // No button is checked, so whichever the user clicks is a change.
    QVERIFY(page.buttonGroup()->checkedId() == -1);
    page.buttonGroup()->button(0)->click();
    QVERIFY(page.applyButton()->isEnabled());
    // The request of the first half is still among the received lines and would be reported again
    // by sent().
    agent.clearReceived();
    QSignalSpy back(&page, &PagSelection::goSettings);
    page.cancelButton()->click();
    QCOMPARE(back.count(), 1);
    QVERIFY(sent().isEmpty());

    // Nothing checked: Apply sends nothing.
    page.listPags(r, PAG{}, QString());
    // Apply is disabled while nothing is checked; it is enabled by hand to reach the handler's own
    // check behind the button.
    page.applyButton()->setEnabled(true);
    page.applyButton()->click();
    QVERIFY(sent().isEmpty());
  }

  void gatewayMessagesStandAlone() {
    PagSelection page;
    Response r;
    r.pags = {gateway("fra", "Frankfurt", "Frankfurt", "DE")};
    // The response does contain a gateway: a message takes precedence and no row is drawn beside
    // it.
    page.listPags(r, PAG{"fra", 1}, "Preferred Access Gateway listing failure");
    QCOMPARE(texts<QLabel>(&page, "info label"),
             QStringList{"Preferred Access Gateway listing failure"});
    QVERIFY(page.findChildren<QRadioButton*>().isEmpty());
    // An empty list without a message gets a text of its own, and Apply stays off as there is
    // nothing to choose.
    page.listPags(Response{}, PAG{}, QString());
    QCOMPARE(texts<QLabel>(&page, "info label"), QStringList{"No Gateways available"});
    QVERIFY(!page.applyButton()->isEnabled());
  }

  void peerRows() {
    PeerDevices page;
    Response r;
    // The first peer has blanks around its values and the third has markup in its name: the one
    // checks trimming, the other that the name is drawn as plain text.
    r.peers = {{" ada ", " ada-laptop ", " 10.8.0.2 "},
               {"bob", "bob-pc", "10.8.0.3"},
               {"<b>eve</b>", "eve", "10.8.0.4"}};
    page.listPeers(r, QString());
    QCOMPARE(texts<QLabel>(&page, "cloud Assigned Name"),
             (QStringList{"ada", "bob", "<b>eve</b>"}));
    QCOMPARE(texts<QLabel>(&page, "address"), (QStringList{"10.8.0.2", "10.8.0.3", "10.8.0.4"}));
    for (QLabel* l : page.findChildren<QLabel*>("cloud Assigned Name")) {
      QCOMPARE(l->textFormat(), Qt::PlainText);
    }
    QList<QPushButton*> copies = page.findChildren<QPushButton*>("copy button");
    QCOMPARE(copies.size(), 3);
    copies[0]->click();
    // The label shows the trimmed address, while the copy button puts the agent's value on the
    // clipboard with its blanks.
    QCOMPARE(QApplication::clipboard()->text(), QString(" 10.8.0.2 "));

    // A shorter list: only its rows, each copying its own address.
    Response shorter;
    shorter.peers = {{"carl", "carl-pc", "10.8.0.9"}};
    page.listPeers(shorter, QString());
    copies = page.findChildren<QPushButton*>("copy button");
    // The three earlier rows must be gone, buttons included; a leftover button could copy an
    // address that is no longer listed.
    QCOMPARE(copies.size(), 1);
    copies[0]->click();
    QCOMPARE(QApplication::clipboard()->text(), QString("10.8.0.9"));

    // The same three peers with a message: only the message is shown.
    page.listPeers(r, "Error with listing peer devices");
    QCOMPARE(texts<QLabel>(&page, "info label"), QStringList{"Error with listing peer devices"});
    QVERIFY(page.findChildren<QPushButton*>("copy button").isEmpty());
    page.listPeers(Response{}, QString());
    QCOMPARE(texts<QLabel>(&page, "info label"), QStringList{"Peer list is empty"});
    page.backButton()->click();
    // Leaving the page removes the rows at once, without a turn of the event loop, so old entries
    // do not show when the page is opened again.
    QVERIFY(page.listWidget()->findChildren<QWidget*>().isEmpty());
  }

  void complianceBoxes() {
    Notification page;
    Response r;
    // Two criteria with the same condition, apart from each other, and one without entries. The
    // result has one heading for NOT_INSTALLED with both programs under it, and none for RUNNING.
    violations(r, "program") = {{"NOT_INSTALLED", {entry("Endpoint Guard")}},
                                {"INSTALLED", {entry("Bad Tool")}},
                                {"NOT_INSTALLED", {entry("Disk Crypt")}},
                                {"RUNNING", {}}};
    violations(r, "os_info") = {
        {"NOT_MATCH",
         {entry("Debian 12", {}, {ViolationAttribute{{}, "12.5", {}, {}, {}, {}, {}}})}},
        {"MATCH", {entry("Windows 7")}}};
    violations(r, "registry") = {{"EXISTS", {entry("k", "HKLM\\Run\\x")}}};
    violations(r, "filepath") = {{"NOT_EXISTS", {entry("n", "/opt/agent.conf")}}};
    // These criteria have no entries and still count, unlike the empty RUNNING one: each gives its
    // own line, so the sentence appears twice.
    violations(r, "win_firewall") = {{"DISABLED", {}}, {"DISABLED", {}}};
    violations(r, "managed_cert") = {{"INSTALLED", {entry("CA")}}};
    page.listViolations(r, QString());
    // The headings follow the page's own order, not the order in which the test fills the
    // categories: the certificate was added last and comes first.
    QCOMPARE(texts<QLabel>(&page, "title label"),
             (QStringList{"Device Management", "Programs", "Operating System Information",
                          "Registry", "Windows Firewall", "Files"}));
    // Conditions are ordered inside a category as well: INSTALLED comes before NOT_INSTALLED and
    // MATCH before NOT_MATCH, although the response has them the other way round.
    QCOMPARE(texts<QLabel>(&page, "condition"),
             (QStringList{
                 "Malicious Client Certificate signed by CaCert(s)",
                 "Malicious Applications Found Installed", "Mandatory Applications Not Installed",
                 "Condition : MATCH", "Condition : NOT_MATCH", "Registry Key Mismatch",
                 "Windows Firewall Disabled on the System",
                 "Windows Firewall Disabled on the System", "File(s) Missing From the System"}));
    const QString bullet = QString::fromUtf8(" •  ");
    // Registry and file entries show their path, not their name, so "k" and "n" do not appear. The
    // wording before a name depends on category and condition.
    QCOMPARE(texts<QLabel>(&page, "name"),
             (QStringList{
                 bullet + "CA", bullet + "Bad Tool", bullet + "Endpoint Guard",
                 bullet + "Disk Crypt", bullet + "Unexpected Operating System found : Windows 7",
                 bullet + "Expected Operating System : Debian 12",
                 bullet + "Unexpected Registry found : HKLM\\Run\\x", bullet + "/opt/agent.conf"}));
    // For the operating system the version stands alone, without the "Version : " label that
    // programs get. Entries without attributes add no label, hence one text in all.
    QCOMPARE(texts<QLabel>(&page, "attributes"), QStringList{"12.5\n"});

    // The response still has its violations; the message replaces them, headings included.
    page.listViolations(r, "Getting Violation list failed");
    QCOMPARE(texts<QLabel>(&page, "info label"), QStringList{"Getting Violation list failed"});
    QVERIFY(texts<QLabel>(&page, "title label").isEmpty());
    page.listViolations(Response{}, QString());
    QCOMPARE(texts<QLabel>(&page, "info label"), QStringList{"Violations list is empty"});
    page.backButton()->click();
    QVERIFY(page.listWidget()->findChildren<QWidget*>().isEmpty());
  }

  void complianceAttributeText_data() {
    QTest::addColumn<QVector<ViolationAttribute>>("attributes");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("text");
    ViolationAttribute keyValue;
    keyValue.key = "Start";
    keyValue.value = "2";
    ViolationAttribute vendor;
    vendor.vendor = "Acme";
    // The values follow the member order: vendor, version, command, protocol, condition, key,
    // value. The text has its own order, with the condition before the protocol.
    ViolationAttribute all{"Acme", "1.2", "run", "tcp", "EQ", "k", ""};
    ViolationAttribute value;
    value.value = "v";
    // In this category the key and value end without a line break, so the next attribute's vendor
    // continues on the same line.
    QTest::newRow("key line continues")
        << QVector<ViolationAttribute>{keyValue, vendor} << "Registry"
        << "Start : 2Vendor : Acme\n";
    // No line break follows the last part: the key ends the text, since the value is empty.
    QTest::newRow("every part") << QVector<ViolationAttribute>{all} << "Programs"
                                << "Vendor : Acme\nVersion : 1.2\nCommand : run\nCondition : "
                                   "EQ\nProtocol : tcp\nKey : k";
    // A value without a key gets a label of its own, where with a key it is written as "Start :
    // 2".
    QTest::newRow("value only") << QVector<ViolationAttribute>{value} << "Ports"
                                << "Value : v";
    // An attribute with nothing in it adds no text, not even an empty line.
    QTest::newRow("all empty") << QVector<ViolationAttribute>{ViolationAttribute{}} << "Ports"
                               << "";
  }

  void complianceAttributeText() {
    QFETCH(QVector<ViolationAttribute>, attributes);
    QFETCH(QString, category);
    QFETCH(QString, text);
    // The text depends on the arguments alone, so no page is needed here; complianceBoxes checks
    // how it ends up in a label.
    QCOMPARE(Notification::attributeText(attributes, category), text);
  }
};

ZELT_QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
