// The enrolment screens on their own: the QR document and image, the service-code screen's
// pairing of code and service ID, and the activation-code screen's gate and error texts.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/resources.h"
#include "desktop/screens/activate.h"
#include "desktop/screens/activationpending.h"
#include "desktop/screens/qrcodegenerator.h"
#include "desktop/screens/qrcodescreen.h"
#include "desktop/screens/servicecode.h"
#include "desktop/tests/fake_desktop.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;
using namespace kaltoui::testing;
using namespace std::chrono_literals;

// Each test builds its screen alone, drives it through its widgets or public methods, and reads
// the result from signal spies, page numbers and texts. Timers and opened links go to fakes handed
// to the constructors, so nothing waits for real time or starts a browser. The branding is global
// and some tests replace it, which is why init puts the built-in one back before each test and
// each data row.
class ScreensTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    initResources();
    // No agent: the screens' requests go nowhere, their signals are what is checked.
    LinkOptions o;
    // Options are set before the first screen exists, so that a screen that asks for the shared
    // link gets one made with these.
    o.port = 1;
    o.scheduler = std::make_shared<FakeScheduler>();
    kaltointf::setInstanceOptions(o);
  }
  void init() { setBranding(builtInBranding()); }

  void qrDocument() {
    // Version 2 at level M: 25 x 25 modules.
    const auto code =
        qrcodegen::QrCode::encodeText("abcdefghijklmnopqrst", qrcodegen::QrCode::Ecc::MEDIUM);
    QCOMPARE(code.getSize(), 25);
    // The border of 2 modules on each side makes the view box 25 + 2 * 2 = 29 wide.
    const QString svg = QrCodeGenerator::toSvgString(code, 2);
    QVERIFY(
        svg.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC "
                       "\"-//W3C//DTD SVG 1.1//EN\""));
    QVERIFY(svg.contains("viewBox=\"0 0 29 29\" stroke=\"none\">\n"));
    // The finder pattern's top row is dark from module (0,0) on; with the border added, its first
    // two squares are drawn at (2,2) and (3,2).
    QVERIFY(svg.contains("\t<path d=\"M2,2h1v1h-1z M3,2h1v1h-1z"));
    QVERIFY(svg.endsWith("\" fill=\"#000000\"/>\n</svg>\n"));
    // One path square per dark module: the count catches modules left out or drawn twice, which
    // the checks on the start and end of the text would miss.
    int dark = 0;
    for (int y = 0; y < 25; ++y) {
      for (int x = 0; x < 25; ++x) dark += code.getModule(x, y);
    }
    QCOMPARE(svg.count("h1v1h-1z"), dark);
  }

  void qrImage() {
    QrCodeGenerator g;
    const QImage image = g.generateQr("hello", 258, 2, qrcodegen::QrCode::Ecc::MEDIUM);
    QCOMPARE(image.size(), QSize(258, 258));
    QCOMPARE(image.format(), QImage::Format_Mono);
    // 21 modules + 4 of quiet zone over 258 pixels: the zone is about 20 pixels wide and white,
    // the finder pattern starts dark right after it.
    for (int i = 0; i < 18; ++i) {
      QCOMPARE(image.pixelColor(i, i), QColor(Qt::white));
      // The same zone on the right edge, at half height: columns 257 down to 240.
      QCOMPARE(image.pixelColor(257 - i, 129), QColor(Qt::white));
    }
    // One module is 258 / 25 = 10.32 pixels, so the zone ends at 20.64 and pixel 25 lies in the
    // code's first module, the dark corner of the finder pattern.
    QCOMPARE(image.pixelColor(25, 25), QColor(Qt::black));

    // Too long for any QR code: a white image instead of an exception through the slot.
    const QImage blank = g.generateQr(QString(8000, 'x'), 258, 2, qrcodegen::QrCode::Ecc::MEDIUM);
    QCOMPARE(blank.size(), QSize(258, 258));
    QCOMPARE(blank.pixelColor(129, 129), QColor(Qt::white));
  }

  void serviceCodePairsCodeAndServiceId() {
    Branding b = builtInBranding();
    // This display name makes the screen start on the service-code form; under the built-in
    // branding it goes straight to the QR page, as the next test shows.
    b.appDisplayName = "Ferovant";
    setBranding(b);
    ServiceCode screen;
    QSignalSpy qr(screen.qrScreen(), &QRCodeScreen::generateQR);
    // The screen's own requests pass through the QR page's signal on their way to the link.
    QSignalSpy activations(screen.qrScreen(), &QRCodeScreen::activate);
    QCOMPARE(screen.currentPage(), 0);
    screen.qrScreenSwitched();  // the form stays under this display name
    QCOMPARE(screen.currentPage(), 0);
    QCOMPARE(qr.count(), 0);

    auto* input = screen.findChild<QLineEdit*>("serviceCodeInput");
    QCOMPARE(input->maxLength(), 50);
    // The blanks are typed on purpose: the stored service ID is trimmed, while the input keeps the
    // text as typed, which is checked again after the way back.
    QTest::keyClicks(input, "  acme-01 ");
    QTest::keyClick(input, Qt::Key_Return);
    QCOMPARE(screen.serviceId(), QString("acme-01"));
    QCOMPARE(screen.currentPage(), 1);
    QCOMPARE(qr.count(), 1);
    // The flag is false for a first code and true when the user asks for a new one with the
    // regenerate button.
    QCOMPARE(qr[0][0].toBool(), false);

    // The code arrives after the service ID was entered; only now are both known, and the
    // activation request goes out with the pair.
    screen.showQRCode("code-1");
    QCOMPARE(activations.count(), 1);
    ActivationReq req = activations[0][0].value<ActivationReq>();
    QCOMPARE(req.qrCode, QString("code-1"));
    QCOMPARE(req.svcId, QString("acme-01"));
    QCOMPARE(req.mode, 1);
    QCOMPARE(req.otp, 0);

    // The retry keeps the service ID and takes the new code without drawing it again.
    const QImage before = screen.qrScreen()->shownImage();
    screen.activateQR("code-2");
    // Index 1 is the retry: the spy keeps the first request at index 0.
    req = activations[1][0].value<ActivationReq>();
    QCOMPARE(req.qrCode, QString("code-2"));
    QCOMPARE(req.svcId, QString("acme-01"));
    QCOMPARE(screen.qrScreen()->shownImage(), before);

    // Back to the form, the text still there; clearing the input keeps the stored ID.
    screen.switchToServiceCodeScreen();
    QCOMPARE(screen.currentPage(), 0);
    QCOMPARE(input->text(), QString("  acme-01 "));
    screen.clearServiceIDScreen();
    QVERIFY(input->text().isEmpty());
    QCOMPARE(screen.serviceId(), QString("acme-01"));
  }

  void serviceCodeWithoutServiceId() {
    ServiceCode screen;
    QSignalSpy qr(screen.qrScreen(), &QRCodeScreen::generateQR);
    screen.qrScreenSwitched();
    QCOMPARE(screen.currentPage(), 1);
    QCOMPARE(qr.count(), 1);
    screen.switchToServiceCodeScreen();
    QCOMPARE(screen.currentPage(), 1);  // the form is never seen
    // The screen itself is never shown, so isVisible() would be false in any case; isVisibleTo()
    // tells whether the button would appear if the screen did.
    QVERIFY(!screen.qrScreen()->findChild<QPushButton*>("backButton")->isVisibleTo(&screen));
    screen.qrScreen()->findChild<QPushButton*>("regenerateQRButton")->click();
    QCOMPARE(qr.count(), 2);
    QCOMPARE(qr[1][0].toBool(), true);
  }

  void activationGate_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("licence");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("nothing") << "" << false << false;
    QTest::newRow("code only") << "ABC" << false << false;
    QTest::newRow("licence only") << "" << true << false;
    QTest::newRow("both") << "ABC" << true << true;
    // The gate looks at the length of the code only: three blanks enable the button as "ABC" does.
    QTest::newRow("blanks count") << "   " << true << true;
  }
  void activationGate() {
    QFETCH(QString, code);
    QFETCH(bool, licence);
    QFETCH(bool, enabled);
    auto timers = std::make_shared<FakeScheduler>();
    Activate screen(timers, std::make_shared<FakeUrlOpener>());
    auto* input = screen.findChild<QLineEdit*>("codeInput");
    QCOMPARE(input->maxLength(), 100);
    QTest::keyClicks(input, code);
    screen.findChild<QCheckBox*>("eulaCheckBox")->setChecked(licence);
    QCOMPARE(screen.findChild<QPushButton*>("activateButton")->isEnabled(), enabled);
  }

  void activationErrors_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("1") << 1 << "Invalid Activation Code";
    QTest::newRow("8") << 8 << "Activation Failure due to Connectivity Issues";
    QTest::newRow("31") << 31 << "Activation Code Expired";
    QTest::newRow("32") << 32 << "Maximum Number Of Devices Reached For Your Account";
    // A status without a text of its own leaves the line empty, and the test stops before the
    // timer checks.
    QTest::newRow("33 unchanged") << 33 << "";
  }
  void activationErrors() {
    QFETCH(int, status);
    QFETCH(QString, text);
    auto timers = std::make_shared<FakeScheduler>();
    Activate screen(timers, std::make_shared<FakeUrlOpener>());
    screen.activationError(static_cast<ResponseType>(status));
    QCOMPARE(screen.statusText(), text);
    if (text.isEmpty()) return;
    QCOMPARE(timers->pending().size(), size_t{1});
    // The text is taken away by a single timer of five seconds; fireAll() runs it at once, so the
    // test does not wait.
    QCOMPARE(timers->pending()[0].delay, 5000ms);
    timers->fireAll();
    QVERIFY(screen.statusText().isEmpty());
  }

  void emptyOrNonWebLinksOpenNothing() {
    auto opener = std::make_shared<FakeUrlOpener>();
    Branding b = builtInBranding();
    // A link whose scheme is not a web one must not reach the opener, even though it comes from
    // the branding.
    b.eulaUrl = "javascript:alert(1)";
    setBranding(b);
    Activate screen(std::make_shared<FakeScheduler>(), opener);
    screen.openEula();
    screen.openSupportLink();  // empty in this build
    QVERIFY(opener->opened.isEmpty());
    b.eulaUrl = "https://example.com/eula";
    setBranding(b);
    // The same screen object opens the new address: the link is read from the branding at the time
    // of the click, not when the screen is built.
    screen.openEula();
    QCOMPARE(opener->opened, (QList<QUrl>{QUrl("https://example.com/eula")}));
  }

  void pendingScreenTexts() {
    auto timers = std::make_shared<FakeScheduler>();
    ActivationPending screen(timers);
    QSignalSpy checks(&screen, &ActivationPending::verifyActivationStatus);
    QSignalSpy settings(&screen, &ActivationPending::goSettings);
    screen.verifyActivationError(ResponseTypeAdminApprovalRequired);
    QCOMPARE(screen.statusText(), QString("Admin approval pending"));
    QCOMPARE(timers->pending()[0].delay, 5000ms);
    screen.verifyActivationError(ResponseTypeVerificationFailure);
    QCOMPARE(screen.statusText(), QString("Verification Request Failed"));
    // The first text's timer is still in the list at index 0, so the second one, with its longer
    // delay, is at index 1.
    QCOMPARE(timers->pending()[1].delay, 6000ms);
    // This answer has no text of its own here: the previous one stays.
    screen.verifyActivationError(ResponseTypeDuplicateDeviceName);
    QCOMPARE(screen.statusText(), QString("Verification Request Failed"));
    // Asking again clears the old text at once and emits one check request.
    screen.findChild<QPushButton*>("activationStatusButton")->click();
    QCOMPARE(checks.count(), 1);
    QVERIFY(screen.statusText().isEmpty());
    // Three separate buttons lead to the settings, and each click must give one signal: 3 in all.
    for (const char* name : {"settingsIco", "settings", "settingsNav"}) {
      screen.findChild<QPushButton*>(name)->click();
    }
    QCOMPARE(settings.count(), 3);
    QVERIFY(!screen.findChild<QPushButton*>("resendButton")->isVisibleTo(&screen));
  }
};

ZELT_QTEST_MAIN(ScreensTest)
#include "screens_test.moc"
