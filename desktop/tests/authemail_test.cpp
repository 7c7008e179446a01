// The e-mail sign-in page and its one-time-password page against the fake agent: the requests
// they send byte for byte, the result texts, and the countdowns ticked by hand.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/resources.h"
#include "desktop/screens/authemail.h"
#include "desktop/screens/otpscreen.h"
#include "desktop/tests/fake_agent.h"
#include "desktop/tests/fake_scheduler.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;
using namespace kaltoui::testing;

namespace {

// Leaves the other fields at their defaults; a test that needs a countdown sets the seconds
// itself.
Response withStatus(int status) {
  Response r;
  r.status = status;
  return r;
}

// Starts from the built-in brand, so the mode is the one thing that differs from it afterwards.
void setActivationMode(int mode) {
  Branding b = builtInBranding();
  b.activationMode = mode;
  setBranding(b);
}

}  // namespace

// The tests share one fake agent and one link, set up once, while each test builds its own page or
// screen. Timers are never waited for: the tests call the time-out slots directly, so one call
// stands for one second.
class AuthEmailTest : public QObject {
  Q_OBJECT

  FakeAgent agent;

  // The lines the agent received (since the last clear) before a marker sent now through the same
  // link: everything written before the marker has arrived, so an empty list means nothing was
  // sent.
  QList<QByteArray> sent() {
    // The marker is sent as feedback, a request that the pages under test do not send in these
    // tests, so it cannot be confused with their output.
    return agent.linesBeforeMarker(
        [](const QString& marker) { kaltointf::getInstance()->feedback(marker, QString()); });
  }

 private slots:
  // The order matters. The agent must listen before its port is known, and the options must be in
  // place before `getInstance` is first called here, since the link is made with them.
  void initTestCase() {
    initResources();
    QVERIFY(agent.listen());
    LinkOptions o;
    o.port = agent.port();
    o.scheduler = std::make_shared<FakeScheduler>();
    o.ownerCheck = acceptAnyListener();
    kaltointf::setInstanceOptions(o);
    QVERIFY(kaltointf::getInstance()->isConnected());
    // One line arrives on connecting, before a test has done anything. Waiting for it here keeps
    // it out of the lists the tests compare.
    QTRY_COMPARE(agent.received().size(), 1);
  }

  void init() {
    // Mode 0 is the normal case; the tests for activation by e-mail switch to 2, and this undoes
    // it.
    setActivationMode(0);
    // Whatever an earlier test sent has arrived once the marker has.
    (void)sent();
    agent.clearReceived();
  }

  // Walks through one sign-in in order: form, request, one-time password, resend, back. Later
  // steps rely on the address kept from the second request, so they cannot be moved to the front.
  void signInRequest() {
    AuthEmail page;
    QVERIFY(!page.nextButton()->isEnabled());
    // Keys are typed one by one so that the field's length limit applies: 120 go in and 100 stay.
    QTest::keyClicks(page.mailField(), QString(120, 'a'));
    QCOMPARE(page.mailField()->text().size(), 100);
    // Blanks alone enable Next, because the button looks at the raw text; the trimming happens
    // when the request is made, which therefore carries an empty address.
    page.mailField()->setText("   ");
    QVERIFY(page.nextButton()->isEnabled());
    QSignalSpy spinner(&page, &AuthEmail::startSpinner);
    page.nextButton()->click();
    QVERIFY(!page.nextButton()->isEnabled());
    page.mailField()->setText("  ada@example.com ");
    // Return in the field submits like a click on Next, which gives the second request and the
    // second spinner signal.
    QTest::keyClick(page.mailField(), Qt::Key_Return);
    // The comparison covers key order and spacing too. Both addresses have lost their surrounding
    // blanks.
    QCOMPARE(sent(), (QList<QByteArray>{
                         R"({"type":5,"user_registration_req":{"email":""}})",
                         R"({"type":5,"user_registration_req":{"email":"ada@example.com"}})"}));
    QCOMPARE(spinner.count(), 2);
    QCOMPARE(spinner[0][1].toBool(), false);

    // The OTP is sent with the kept address.
    page.processUserAuthResponse(withStatus(ResponseTypeOTPSent));
    // Page 0 is the e-mail form and page 1 the one-time-password page.
    QCOMPARE(page.currentPage(), 1);
    QVERIFY(page.nextButton()->isEnabled());
    OtpScreen* otp = page.otpScreen();
    // The blanks are typed on purpose: the request below carries the password without them.
    QTest::keyClicks(otp->otpField(), " 123456 ");
    QVERIFY(otp->submitButton()->isEnabled());
    otp->submitButton()->click();
    QVERIFY(otp->otpField()->text().isEmpty());
    QVERIFY(!otp->submitButton()->isEnabled());
    // `last` is used because `sent` returns everything since the last clear, the two registration
    // requests included.
    QCOMPARE(sent().last(),
             QByteArray(
                 R"({"type":7,"user_activation_req":{"email":"ada@example.com","otp":"123456"}})"));
    // Resend asks for a new password for the same address; back returns to the cleared form.
    otp->resendButton()->setEnabled(true);
    otp->resendButton()->click();
    QCOMPARE(sent().last(),
             QByteArray(R"({"type":5,"user_registration_req":{"email":"ada@example.com"}})"));
    otp->backButton()->click();
    QCOMPARE(page.currentPage(), 0);
    QVERIFY(page.mailField()->text().isEmpty());

    // The second entry: an empty address.
    page.authADReq();
    QCOMPARE(sent().last(), QByteArray(R"({"type":5,"user_registration_req":{"email":""}})"));
  }

  // Each row gives one status and the text expected on both pages. An empty text means that page
  // stays silent: status 4 concerns the password page alone, status 10 the e-mail page alone, and
  // status 6 is worded differently on each.
  void resultTexts_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("emailText");
    QTest::addColumn<QString>("otpText");
    QTest::newRow("invalid e-mail") << 3 << "Invalid Email"
                                    << "Invalid Email";
    QTest::newRow("invalid otp") << 4 << ""
                                 << "Invalid OTP";
    QTest::newRow("resend blocked") << 6 << "OTP resend blocked retry after sometime..."
                                    << "OTP Resend Blocked";
    QTest::newRow("registration failure") << 10 << "User Registration Failure"
                                          << "";
    QTest::newRow("association failure") << 12 << ""
                                         << "User Association Failure";
  }

  // One call on the outer page has to update the one-time-password page as well, so both texts are
  // read after it.
  void resultTexts() {
    QFETCH(int, status);
    QFETCH(QString, emailText);
    QFETCH(QString, otpText);
    AuthEmail page;
    page.processUserAuthResponse(withStatus(status));
    QCOMPARE(page.statusText(), emailText);
    QCOMPARE(page.otpScreen()->statusText(), otpText);
  }

  // The text before the first event has no full stop at its end, while the texts built from a name
  // do; the comparison is exact, so the difference counts.
  void signInTextAndServiceError() {
    AuthEmail page;
    // Before the first agent event: the form's own text.
    QCOMPARE(page.signInText(),
             QString("Sign in using your COMPANY NAME email address to access the enterprise "
                     "network from this endpoint"));
    page.setSignInText("Example Corp");
    QCOMPARE(page.signInText(),
             QString("Sign in using your Example Corp email address to access the enterprise "
                     "network from this endpoint."));
    // Without a name the sentence falls back to the word "company".
    page.setSignInText(QString());
    QCOMPARE(page.signInText(),
             QString("Sign in using your company email address to access the enterprise network "
                     "from this endpoint."));
    // The service error is shown on both pages, so it is visible whichever is open, and clearing
    // removes it from both.
    page.showServiceError();
    QCOMPARE(page.statusText(), QString("Unable to connect with application service"));
    QCOMPARE(page.otpScreen()->statusText(), page.statusText());
    page.clearServiceError();
    QVERIFY(page.statusText().isEmpty());
    QVERIFY(page.otpScreen()->statusText().isEmpty());
  }

  // "next_attempt_unix" 300: the text stays until the first tick, which shows 00:04:59 and
  // disables Next; the 301st tick clears the text and gives Next back.
  void blockedCountdown() {
    AuthEmail page;
    Response r = withStatus(ResponseTypeOTPResendBlocked);
    r.registrationNextAttempt = 300;
    page.processUserAuthResponse(r);
    QVERIFY(page.blockedTimer().isActive());
    QCOMPARE(page.blockedTimer().interval(), 1000);
    QVERIFY(page.nextButton()->isEnabled());
    QCOMPARE(page.statusText(), QString("OTP resend blocked retry after sometime..."));
    page.onAttemptBlockedTimeOut();
    QCOMPARE(page.statusText(), QString("OTP attempts blocked for : 00:04:59"));
    QVERIFY(!page.nextButton()->isEnabled());
    // Ticks 2 to 300. The display shows the seconds left after the tick, so 300 ticks bring it to
    // zero, and it takes one more to end the block.
    for (int i = 2; i <= 300; ++i) page.onAttemptBlockedTimeOut();
    QCOMPARE(page.statusText(), QString("OTP attempts blocked for : 00:00:00"));
    page.onAttemptBlockedTimeOut();
    QVERIFY(page.statusText().isEmpty());
    QVERIFY(page.nextButton()->isEnabled());
    QVERIFY(!page.blockedTimer().isActive());

    // A second block restarts the countdown from its own value (attempts: the validity field).
    Response first = withStatus(ResponseTypeOTPAttemptsBlocked);
    first.registrationOtpValidity = 600;
    page.processUserAuthResponse(first);
    page.onAttemptBlockedTimeOut();
    // The second block arrives while the first is running. One tick later the text must read 9
    // seconds; a countdown that ran on from 600 would show 00:09:58.
    Response second = withStatus(ResponseTypeOTPAttemptsBlocked);
    second.registrationOtpValidity = 10;
    page.processUserAuthResponse(second);
    page.onAttemptBlockedTimeOut();
    QCOMPARE(page.statusText(), QString("OTP attempts blocked for : 00:00:09"));
  }

  // Covers the edges of the start value. Negative, zero and exactly 86400 seconds leave the timer
  // stopped. 86401 starts it and reads 00:00:00 after one tick, because 86400 seconds are left and
  // the display has no days. 3600 becomes 3599, shown as 00:59:59.
  void blockedCountdownStart_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QString>("firstTick");
    QTest::newRow("negative") << qint64(-5) << false << "";
    QTest::newRow("zero") << qint64(0) << false << "";
    QTest::newRow("a whole day") << qint64(86400) << false << "";
    QTest::newRow("a day and a second") << qint64(86401) << true << "00:00:00";
    QTest::newRow("an hour") << qint64(3600) << true << "00:59:59";
  }

  void blockedCountdownStart() {
    QFETCH(qint64, seconds);
    QFETCH(bool, runs);
    QFETCH(QString, firstTick);
    AuthEmail page;
    Response r = withStatus(ResponseTypeOTPResendBlocked);
    r.registrationNextAttempt = seconds;
    page.processUserAuthResponse(r);
    QCOMPARE(page.blockedTimer().isActive(), runs);
    if (runs) {
      page.onAttemptBlockedTimeOut();
      // The text is checked just for rows whose timer runs; without a countdown there is no tick
      // to call.
      QCOMPARE(page.statusText(), "OTP attempts blocked for : " + firstTick);
    }
  }

  void otpCountdowns() {
    OtpScreen otp;
    Response r = withStatus(ResponseTypeOTPSent);
    // 3661 seconds are 1:01:01. One tick leaves 1:01:00, of which minutes and seconds are shown,
    // hence "01:00" below.
    r.registrationOtpValidity = 3661;
    r.registrationNextAttempt = 60;
    otp.processResponse(r);
    QVERIFY(otp.validityTimer().isActive());
    QVERIFY(otp.resendTimer().isActive());
    // As with Next on the e-mail page, the button changes on the first tick and not when the
    // countdown starts.
    QVERIFY(otp.resendButton()->isEnabled());
    otp.onValidityTimeOut();
    // Hours are never shown.
    QCOMPARE(otp.validText(), QString("You OTP is valid for 01:00"));
    otp.onResendTimeOut();
    QCOMPARE(otp.retryText(), QString("(00:59)"));
    QVERIFY(!otp.resendButton()->isEnabled());
    // Ticks 2 to 60 reach (00:00) with Resend still disabled; the 61st clears the text, enables
    // the button and stops the timer.
    for (int i = 2; i <= 60; ++i) otp.onResendTimeOut();
    QCOMPARE(otp.retryText(), QString("(00:00)"));
    QVERIFY(!otp.resendButton()->isEnabled());
    otp.onResendTimeOut();
    QVERIFY(otp.retryText().isEmpty());
    QVERIFY(otp.resendButton()->isEnabled());
    QVERIFY(!otp.resendTimer().isActive());
  }

  void otpAttemptsBlocked() {
    OtpScreen otp;
    // The address is set so that the silence checked at the end comes from the block and not from
    // a missing address.
    otp.getMailID("ada@example.com");
    Response r = withStatus(ResponseTypeOTPAttemptsBlocked);
    // Here the block lasts for the user activation value: 120 seconds, so 00:01:59 after one tick.
    // The 300 is set to show that it neither drives this countdown nor starts the validity timer.
    r.userActivationNextAttempt = 120;
    r.registrationOtpValidity = 300;
    otp.processResponse(r);
    QVERIFY(otp.isBlocked());
    QCOMPARE(otp.statusText(), QString("OTP Attempts blocked"));
    QVERIFY(otp.attemptBlockedTimer().isActive());
    QVERIFY(!otp.validityTimer().isActive());
    QVERIFY(otp.validText().isEmpty());
    QVERIFY(!otp.resendButton()->isEnabled());
    otp.onAttemptBlockedTimeOut();
    QCOMPARE(otp.statusText(), QString("OTP attempts blocked for : 00:01:59"));
    // Typing does not enable Submit, and a submission sends nothing but empties the field.
    QTest::keyClicks(otp.otpField(), "123456");
    QVERIFY(!otp.submitButton()->isEnabled());
    otp.submitClicked();
    QVERIFY(otp.otpField()->text().isEmpty());
    // Status 5 while blocked leaves the countdown text.
    otp.processResponse(withStatus(ResponseTypeOTPSent));
    QVERIFY(otp.statusText().startsWith("OTP attempts blocked for : "));
    // Ticks 2 to 121: 120 of them use up the seconds and the 121st lifts the block.
    for (int i = 2; i <= 121; ++i) otp.onAttemptBlockedTimeOut();
    QVERIFY(!otp.isBlocked());
    QVERIFY(otp.statusText().isEmpty());
    QVERIFY(sent().isEmpty());
  }

  // No address has been handed to the screen, so a resend has nothing to ask for: it shows a text
  // and sends nothing.
  void otpResendWithoutAddress() {
    OtpScreen otp;
    otp.resendButton()->setEnabled(true);
    otp.resendButton()->click();
    QCOMPARE(otp.statusText(),
             QString("Mail ID not found pleae go back to email screen and try again"));
    QVERIFY(sent().isEmpty());
  }

  // Activation by e-mail: the OTP travels as a number inside the activation request.
  void otpInActivationMode_data() {
    // The password is read as a 32-bit number, so leading zeros and outer blanks vanish: "007123"
    // gives 7123. Text with a letter gives 0, and so does 99999999999, which is above 2147483647.
    QTest::addColumn<QString>("input");
    QTest::addColumn<QByteArray>("otpField");
    QTest::newRow("leading zeros") << "007123" << QByteArray(R"("otp":7123)");
    QTest::newRow("blanks around") << " 42 " << QByteArray(R"("otp":42)");
    QTest::newRow("not a number") << "12a" << QByteArray(R"("otp":0)");
    QTest::newRow("beyond 32 bits") << "99999999999" << QByteArray(R"("otp":0)");
  }

  void otpInActivationMode() {
    QFETCH(QString, input);
    QFETCH(QByteArray, otpField);
    // Set before the screen is built, so that it comes up in this mode, with Cancel hidden.
    setActivationMode(2);
    OtpScreen otp;
    // `isHidden` reads the button's own flag. The screen is never shown in this test, so
    // `isVisible` would be false for a button that is not hidden too.
    QVERIFY(otp.cancelButton()->isHidden());
    ActivationReq req;
    req.mode = 2;
    req.email = "ada@example.com";
    req.emailName = "Ada";
    otp.getActivationDetails(req);
    otp.otpField()->setText(input);
    otp.submitClicked();
    // `value` gives an empty line when nothing was sent, so the check below fails with a message
    // instead of indexing past the end.
    const QByteArray line = sent().value(0);
    QVERIFY2(line.contains(otpField), line.constData());
    QVERIFY(line.contains(R"("email":"ada@example.com")"));
    QVERIFY(line.contains(R"("type":2)"));
    // Resend after a submission carries that submission's number.
    otp.resendButtonClicked();
    // The resend must equal the first line byte for byte, which shows that the details and the
    // number are kept after the submission.
    QCOMPARE(sent().value(1), line);
    // In this mode Back leaves the screen through a signal, so the test counts emissions instead
    // of looking at a page.
    QSignalSpy back(&otp, &OtpScreen::goActivation);
    otp.backButtonClicked();
    QCOMPARE(back.count(), 1);
  }

  // In mode 2 the page shows the result itself and also passes a longer message on by signal, so
  // both are checked for the same response.
  void emailActivationModeReportsToTheActivationScreen() {
    setActivationMode(2);
    AuthEmail page;
    QSignalSpy messages(&page, &AuthEmail::sendMessageToActivate);
    QSignalSpy switched(&page, &AuthEmail::switchToEmailScreen);
    page.processUserAuthResponse(withStatus(ResponseTypeInvalidEmail));
    QCOMPARE(page.statusText(), QString("Invalid Email"));
    QCOMPARE(messages.value(0).value(0).toString(),
             QString("Invalid Email, Please contact your Administrator."));
    // The two fields differ so that the source can be told from the text: 5 gives 00:00:04 after
    // one tick, whereas 500 would give 00:08:19. In this mode the activation field counts.
    Response blocked = withStatus(ResponseTypeOTPResendBlocked);
    blocked.activationNextAttempt = 5;
    blocked.registrationNextAttempt = 500;
    page.processUserAuthResponse(blocked);
    page.onAttemptBlockedTimeOut();
    QCOMPARE(page.statusText(), QString("OTP attempts blocked for : 00:00:04"));
    // A sent password opens page 1 and also signals the switch, once.
    page.processUserAuthResponse(withStatus(ResponseTypeOTPSent));
    QCOMPARE(switched.count(), 1);
    QCOMPARE(page.currentPage(), 1);
  }
};

ZELT_QTEST_MAIN(AuthEmailTest)
#include "authemail_test.moc"
