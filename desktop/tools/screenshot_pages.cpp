// Renders the settings page, its sub-pages and the sign-in pages, filled with sample data, into
// PNG files: the pages that the running program reaches only through clicks.
//   kaltoui_screenshot_pages OUT_DIR [LOCALE]
// Run it under a display (the screenshot script starts a virtual one); no agent is needed.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTranslator>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/resources.h"
#include "desktop/screens/authemail.h"
#include "desktop/screens/feedback.h"
#include "desktop/screens/notification.h"
#include "desktop/screens/otpscreen.h"
#include "desktop/screens/pagselection.h"
#include "desktop/screens/peerdevices.h"
#include "desktop/screens/settings.h"

using namespace kaltoui;

namespace {

class NoDialogs final : public Dialogs {
 public:
  std::optional<QString> askPassword(QWidget*, const QString&, const QString&) override {
    return std::nullopt;
  }
  bool confirm(QWidget*, const Question&) override { return false; }
  void inform(QWidget*, const QString&, const QString&) override {}
};

// Drops every link, so a run starts no browser.
class NoOpener final : public UrlOpener {
 public:
  void open(const QUrl&) override {}
};

// Set once in main(), before the first save().
QString outDir;

// Gives every picture the same size, whatever size the page would choose itself. The path goes to
// standard output for the caller; a failed write aborts the run, leaving the pictures already
// written in place. The widget is hidden again but keeps its state, so the caller can go on
// filling it.
void save(QWidget* w, const QString& name) {
  w->resize(376, 699);
  w->show();
  // Showing a widget posts layout and paint events, and handling those can post more; several
  // rounds let the page settle before it is grabbed.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const QString path = outDir + "/" + name + ".png";
  if (!w->grab().save(path)) qFatal("cannot write %s", qPrintable(path));
  printf("%s\n", qPrintable(path));
  w->hide();
}

// The common starting point for the settings pages: an activated device with the optional features
// switched on. It returns a fresh value, so a caller may change single fields for its picture
// without touching the next one.
AgentInfo sampleInfo() {
  AgentInfo i;
  i.activationState = 1;
  i.dataAvailable = true;
  i.email = "ada.lovelace@example.com";
  i.deviceName = "ada-laptop";
  i.userIdMethod = 1;
  i.deactivationPolicy = 2;
  i.dpmEnabled = true;
  i.edrEnabled = true;
  i.edrStatus = 2;
  // A reference into the result; a copy here would lose all the connection fields.
  SecConnInfo& s = i.secConn;
  s.enabled = true;
  s.status = 2;
  s.privateAddress = "192.0.2.10";
  s.interfaceName = "eth0";
  s.publicAddress = "198.51.100.7";
  s.gatewayName = "Frankfurt 2";
  s.gatewayAddress = "203.0.113.5";
  s.tunnelAddress = "10.8.0.2";
  s.gatewayTryMe = "https://tryme.example.com/";
  s.gatewaySelectionAllowed = true;
  s.peerDiscoveryAllowed = true;
  return i;
}

// Entries come in two shapes: with a name and no place, or with an empty name and a city and
// country. The pictures use both.
PAGEntry gateway(const QString& id, const QString& name, const QString& city,
                 const QString& country, int status, int replica = 0) {
  PAGEntry e;
  e.id = id;
  e.type = 1;
  e.name = name;
  e.city = city;
  e.country = country;
  e.status = status;
  e.replicaNumber = replica;
  return e;
}

ViolationAttribute attribute(const QString& vendor, const QString& version,
                             const QString& protocol = {}) {
  ViolationAttribute a;
  a.vendor = vendor;
  a.version = version;
  a.protocol = protocol;
  return a;
}

}  // namespace

// The order of the setup is part of the contract: translator and link options have to be in force
// before the first page is built.
int main(int argc, char** argv) {
  // Comes before the argument check because QApplication removes Qt's own options from argc and
  // argv: with "-platform offscreen out" only OUT_DIR is left to count.
  QApplication app(argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUT_DIR [LOCALE]\n", argv[0]);
    return 2;
  }
  outDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outDir);
  initResources();
  registerFonts();
  // Installing does not hand over ownership, so the translator lives in main() and outlasts the
  // pages declared after it. If no catalogue loads for the locale, the source texts stay.
  QTranslator translator;
  if (argc > 2 && loadCatalogue(translator, QLocale(QString::fromLocal8Bit(argv[2])))) {
    QApplication::installTranslator(&translator);
  }
  // A listener that takes the requests and never answers: the pages are filled by hand.
  QTcpServer sink;
  // Port 0 lets the system pick a free port, which is read back for the link options, so parallel
  // runs do not collide.
  if (!sink.listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen on loopback");
  LinkOptions link;
  link.port = sink.serverPort();
  link.ownerCheck = acceptAnyListener();
  kaltointf::setInstanceOptions(link);
  // Called for its effect: the shared link comes into being with the options just set, before a
  // page can ask for it.
  kaltointf::getInstance();

  // A brand that shows every section of the settings page.
  Branding b = builtInBranding();
  b.appDisplayName = QStringLiteral("Ferovant");
  b.buildFlavour = QStringLiteral("trvl");
  setBranding(b);
  {
    // The inner scope destroys this page before the brand changes below.
    Settings settings(std::make_shared<NoOpener>(), std::make_shared<NoDialogs>());
    settings.updateAgentInfo(sampleInfo(), nullptr);
    settings.showConnectedDetails();
    save(&settings, "20-settings");
  }
  setBranding(builtInBranding());
  Settings settings(std::make_shared<NoOpener>(), std::make_shared<NoDialogs>());
  settings.updateAgentInfo(sampleInfo(), nullptr);
  settings.showConnectedDetails();
  save(&settings, "21-settings-shipped-brand");
  // Belongs to the settings page and stays valid as long as it does. The indexes used below are 1
  // for feedback, 2 for gateways, 3 for notices and 4 for peers.
  auto* stack = settings.findChild<QStackedWidget*>("settingsStack");

  Feedback* feedback = settings.feedbackScreen();
  feedback->subjectField()->setText(QStringLiteral("Slow connection from the Paris office"));
  feedback->messageField()->setPlainText(
      QStringLiteral("Since Monday the secure connection drops every few minutes."));
  stack->setCurrentIndex(1);
  save(&settings, "22-feedback");
  // The euro sign takes three bytes in UTF-8, so this is 1100 characters but 3300 bytes.
  feedback->messageField()->setPlainText(QString::fromUtf8("€").repeated(1100));
  feedback->submit();
  save(&settings, "23-feedback-too-long");
  feedback->messageField()->clear();

  Response pags;
  pags.pags = {gateway("auto", "Auto", "", "", 1), gateway("fra", "", "Frankfurt", "DE", 1, 2),
               gateway("par", "", "Paris", "FR", 1), gateway("ams", "", "Amsterdam", "NL", 2),
               gateway("sgp", "", "Singapore", "SG", 1)};
  // The chosen id has to match an entry of the list just built, here Frankfurt.
  settings.processPagsResponse(pags, PAG{"fra", 1}, QString());
  stack->setCurrentIndex(2);
  save(&settings, "24-gateway-selection");

  Response violations;
  // The entries differ in shape on purpose: items with vendor and version, with a version or
  // protocol alone, with a path, without attributes, and a state with no items at all. One picture
  // then covers how each is laid out.
  violations.violations[0] = {
      {"NOT_INSTALLED", {{"Endpoint Guard", {}, {attribute("Acme", "4.2")}}}},
      {"INSTALLED", {{"Remote Admin Tool", {}, {}}}}};
  violations.violations[2] = {{"LISTENING", {{"3389", {}, {attribute({}, {}, "tcp")}}}}};
  violations.violations[4] = {{"NOT_MATCH", {{"Debian 12", {}, {attribute({}, "12.5")}}}}};
  violations.violations[7] = {{"DISABLED", {}}};
  violations.violations[13] = {{"NOT_EXISTS", {{"conf", "/etc/agent/policy.conf", {}}}}};
  settings.processViolationListResponse(violations, QString());
  stack->setCurrentIndex(3);
  save(&settings, "25-compliance-notices");

  Response peers;
  // The first peer repeats the device name and tunnel address of sampleInfo(), so the list
  // includes the user's own machine.
  peers.peers = {{"ada-laptop", "ADA-LAPTOP.example.com", "10.8.0.2"},
                 {"build-server", "ci-runner-07", "10.8.0.17"},
                 {"bob-desktop", "BOB-PC", "10.8.0.23"}};
  settings.processPeerListResponse(peers, QString());
  stack->setCurrentIndex(4);
  save(&settings, "26-peer-devices");
  // A failure arrives as an empty response plus an error text; the calls above pass an empty text
  // for success. The peer page is still selected.
  settings.processPeerListResponse(Response{}, QStringLiteral("Error with listing peer devices"));
  save(&settings, "27-peer-devices-error");

  // The peer section in each state of the snapshot rules (the shipped brand).
  setBranding(builtInBranding());
  {
    // Filled by position, and the three flags share a type, so swapping two of them in a row still
    // compiles.
    struct PeerState {
      const char* name;
      int activation;
      bool secConn;
      bool email;
      bool discovery;
    };
    // The file name states the expected outcome for comparison by eye. Discovery decides only in
    // the first two rows: 33 and 34 show the section although it is false, and 35 hides it
    // although it is true.
    for (const PeerState& p :
         {PeerState{"31-peers-shown-discovery-allowed", 1, true, true, true},
          PeerState{"32-peers-hidden-discovery-not-allowed", 1, true, true, false},
          PeerState{"33-peers-shown-secure-connection-off", 1, false, true, false},
          PeerState{"34-peers-shown-no-email", 1, true, false, false},
          PeerState{"35-peers-hidden-not-activated", 0, false, false, true}}) {
      // A new page for each state, so nothing left over from the previous picture can show.
      Settings page(std::make_shared<NoOpener>(), std::make_shared<NoDialogs>());
      AgentInfo info = sampleInfo();
      info.activationState = p.activation;
      info.secConn.enabled = p.secConn;
      if (!p.email) info.email.clear();
      info.secConn.peerDiscoveryAllowed = p.discovery;
      info.edrEnabled = false;
      page.updateAgentInfo(info, nullptr);
      save(&page, p.name);
    }
  }
  // A gateway named "R&D": shown as it is, in the settings row and in the list.
  {
    Settings page(std::make_shared<NoOpener>(), std::make_shared<NoDialogs>());
    AgentInfo info = sampleInfo();
    // Qt reads a single ampersand in button texts as a shortcut mark, which would turn this name
    // into "RD" with the D underlined.
    info.secConn.gatewayName = QStringLiteral("R&D");
    page.updateAgentInfo(info, nullptr);
    save(&page, "36-gateway-name-literal");
  }
  setBranding(b);
  {
    Settings page(std::make_shared<NoOpener>(), std::make_shared<NoDialogs>());
    page.updateAgentInfo(sampleInfo(), nullptr);
    Response named;
    named.pags = {gateway("rd", "R&D", "", "", 1), gateway("ops", "Ops & Sales", "", "", 1),
                  gateway("fra", "Frankfurt", "", "", 2)};
    page.processPagsResponse(named, PAG{"rd", 1}, QString());
    page.findChild<QStackedWidget*>("settingsStack")->setCurrentIndex(2);
    save(&page, "37-gateway-list-literal");
  }

  // One object serves the next three pictures and carries its state from one to the next, so the
  // blocked response has to come before the sent one.
  AuthEmail auth;
  auth.setSignInText(QStringLiteral("Example Corp"));
  auth.mailField()->setText(QStringLiteral("ada.lovelace@example.com"));
  save(&auth, "28-email-sign-in");
  Response blocked;
  blocked.status = ResponseTypeOTPResendBlocked;
  blocked.registrationNextAttempt = 300;
  auth.processUserAuthResponse(blocked);
  // Runs the timer's handler by hand, so the picture shows the countdown text without waiting for
  // a tick.
  auth.onAttemptBlockedTimeOut();
  save(&auth, "29-email-sign-in-blocked");
  // Otherwise the old countdown could tick while save() processes events for the next picture.
  auth.blockedTimer().stop();
  Response sentOtp;
  sentOtp.status = ResponseTypeOTPSent;
  sentOtp.registrationNextAttempt = 60;
  sentOtp.registrationOtpValidity = 600;
  auth.processUserAuthResponse(sentOtp);
  OtpScreen* otp = auth.otpScreen();
  otp->onValidityTimeOut();
  otp->onResendTimeOut();
  // With both timers stopped after one tick by hand, the remaining times in the picture do not
  // depend on how fast the run is.
  otp->validityTimer().stop();
  otp->resendTimer().stop();
  otp->otpField()->setText(QStringLiteral("482913"));
  save(&auth, "30-one-time-password");
  return 0;
}
