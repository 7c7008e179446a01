// The agent end to end: the real zeltd against the fake controller, driven through its UI and CLI
// ports as the tray application and the command-line utility drive it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/harness.h"
#include "tests/fakecontroller/fake_controller.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Runs the real agent against a fake controller and checks it from three sides: the lines on its
// UI and CLI ports, the requests the controller received, and the data file and log it leaves. The
// first test starts the controller as a program of its own and walks the whole life of an
// enrolment. The others share a fixture that holds the controller in the test process, where
// replies are scripted by path and requests read back. They start the agent, enrol it where
// needed, and then look at one behaviour. A parameterised suite on the same fixture repeats
// deactivation for each policy through both ports.
const char* const kFreshSnapshot =
    R"({"type":0,"agentinfo":{"user":{"pref_pag":{}},"features":{"data_available":false,)"
    R"("secconn":{"enabled":false,"nw_stability_info":{},"localwan":{"private_addr":{},)"
    R"("public_addr":{}},"pag":{"addr":{}},"session":{}},"config":{}}}})";

// ---- The main road, against the fake controller's program ----

TEST(AgentRoad, EnrolsAuditsAndDeactivatesAgainstTheControllerProgram) {
  ProgramData pd;
  // Port 0 lets the system choose a free port, which the banner then names. The stdin pipe later
  // carries the scanned code. Declared before the agent, so on an early return the agent is
  // destroyed first.
  Process controller(FakeControllerBinary(), "fake-controller",
                     {"--listen", "127.0.0.1:0", "--keys", ControllerKeyDir()}, {}, pd.root,
                     "fake-controller", /*stdinPipe=*/true);
  ASSERT_TRUE(Eventually([&] { return controller.Stdout().find("key pin:") != std::string::npos; }))
      << controller.Stderr();
  std::smatch listener;
  // The match results hold iterators into this string, so it has to stay alive and unchanged until
  // the port has been read from them.
  const std::string banner = controller.Stdout();
  ASSERT_TRUE(std::regex_search(banner, listener,
                                std::regex(R"(domain listener: +https://127\.0\.0\.1:(\d+) )")))
      << banner;
  Zeltd z(pd, {ControllerAt(std::stoi(listener[1]))});
  ASSERT_TRUE(z.WaitStarted()) << pd.MainLog();

  LineClient ui(z.ui_port());
  ASSERT_TRUE(ui.connected());
  ui.SendJSON(UIRequest(1));
  // Compared as raw text, so the order of the keys and the choice of fields left out are checked
  // along with the values.
  EXPECT_EQ(ui.ReadLine(), kFreshSnapshot);

  // Requests the agent does not answer get no line: the next line is the QR reply.
  for (int type : {0, 3, 5, 6, 7, 8, 12, 14, 15, 42}) ui.SendJSON(UIRequest(type));
  const std::string code = QRCode(ui);
  ASSERT_FALSE(code.empty());
  auto qr = json::parse(code);
  // The harness's json type keeps the order of the text, so the first element really is the first
  // key in the code.
  EXPECT_EQ(qr.begin().key(), "ichash");
  EXPECT_THAT(qr["tua"].get<std::string>(), HasSubstr("+"));  // the User-Agent's blanks
  // Asking again without the regenerate flag hands out the same code.
  EXPECT_EQ(QRCode(ui), code);

  // Until the scan is registered the controller answers "HashNotFound": pending, code kept.
  ui.SendJSON(Activation(code));
  auto pending = ui.ReadJSON();
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["type"], 1);
  EXPECT_EQ((*pending)["response"]["type"], 33);
  // A code other than the one handed out, the empty one included, gets status 1 instead of 33, and
  // the read after the loop shows that it does not replace the code held.
  for (const std::string wrong : {"not-the-code", ""}) {
    ui.SendJSON(Activation(wrong));
    auto refused = ui.ReadJSON();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["response"]["type"], 1);
  }
  EXPECT_EQ(QRCode(ui), code);

  // Stands for the user's scan. The wait that follows matters: an activation sent before the
  // controller has registered the code would get the pending answer again.
  controller.WriteStdin(code + "\n");
  ASSERT_TRUE(
      Eventually([&] { return controller.Stdout().find("scan registered") != std::string::npos; }));

  // Enrolled: no reply of its own, a push of the activation state, then the first audit's notice.
  ui.SendJSON(Activation(code));
  // Reads exactly one line instead of skipping ahead, so a separate reply before the push would
  // fail the check below.
  auto activated = ui.ReadJSON();
  ASSERT_TRUE(activated);
  EXPECT_TRUE(IsActivated(*activated)) << activated->dump();
  EXPECT_EQ((*activated)["agentinfo"]["user"]["email"], "Test User");
  EXPECT_EQ((*activated)["agentinfo"]["ent_name"], "Example Enterprise");
  auto available = ui.ReadUntil(IsDataAvailable);
  ASSERT_TRUE(available) << pd.MainLog();
  EXPECT_EQ((*available)["agentinfo"]["features"]["config"]["deact_cfg"], 1);
  EXPECT_TRUE(Exists(pd.DataFile()));
  const std::string log = pd.MainLog();
  EXPECT_THAT(log, HasSubstr("Certificates Get Successful."));
  EXPECT_THAT(log, HasSubstr("Features:[Enterprise:[example][Example Enterprise]"));
  // The token the controller issues at enrolment must not show up in the log.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("fake-atoken-1")));

  // Deactivated from the CLI under the "Allow" policy.
  LineClient cli(z.cli_port());
  // The number 9 comes back as EndID in the answer. The UI client, which asked for nothing, still
  // gets the push read further down.
  cli.SendJSON(CLIDeactivation(9, ""));
  EXPECT_EQ(cli.ReadLine(),
            R"({"Type":6,"EndID":9,"ActivationResponse":null,"VerifyActivationResponse":null,)"
            R"("DeactivationResponse":{"Error":"","ErrCode":0},"DiagnosticsResponse":null})");
  auto deactivated = ui.ReadUntil(IsDeactivated);
  ASSERT_TRUE(deactivated);
  EXPECT_FALSE((*deactivated)["agentinfo"]["features"]["data_available"]);
  // Polled, because the file may still be there when the push has already been read.
  EXPECT_TRUE(Eventually([&] { return !Exists(pd.DataFile()); }));

  EXPECT_EQ(z.Stop(), 0) << pd.MainLog();
  controller.Signal(SIGTERM);
  EXPECT_EQ(controller.WaitExit(), 0);
}

// ---- With the fake controller in the test process, replies scripted ----

class ScriptedController : public ::testing::Test {
 protected:
  // With autoScan no test here has to register a scan: Enrol sends the code straight back and is
  // accepted.
  void SetUp() override {
    fakecontroller::Options o;
    o.keyDir = ControllerKeyDir();
    o.autoScan = true;
    auto fc = fakecontroller::FakeController::Start(o);
    ASSERT_TRUE(fc.has_value()) << fc.error().text();
    fc_ = std::move(*fc);
  }
  void TearDown() override {
    if (fc_) fc_->Stop();  // not there when SetUp failed to start it
  }

  // Starts the agent and a subscribed UI client (its snapshot read).
  void Start() {
    // The new agent is launched before the assignment destroys the old one, and both use the same
    // program data, so a test that calls this twice must stop the first agent itself.
    z_ = std::make_unique<Zeltd>(
        pd_, std::map<std::string, std::string>{ControllerAt(fc_->DomainPort())});
    ASSERT_TRUE(z_->WaitStarted()) << pd_.MainLog();
    ui_ = std::make_unique<LineClient>(z_->ui_port());
    ui_->SendJSON(UIRequest(1));
    // Takes the snapshot off the connection; left there, it would be read as the answer to the
    // test's first request.
    ASSERT_TRUE(ui_->ReadJSON());
  }
  // Enrols and waits for the first audit to be applied.
  void Enrol(const std::string& svc = "") {
    // Once this returns, the first audit's reply is in force, so a deactivation policy scripted
    // beforehand already applies. It cannot be used where that audit is scripted to fail, as data
    // never becomes available then.
    ui_->SendJSON(Activation(QRCode(*ui_), svc));
    ASSERT_TRUE(ui_->ReadUntil(IsActivated)) << pd_.MainLog();
    ASSERT_TRUE(ui_->ReadUntil(IsDataAvailable)) << pd_.MainLog();
  }
  std::string Suffix() const { return ControllerSuffix(fc_->DomainPort()); }
  static fakecontroller::Reply ErrorReply(int ec, const std::string& msg = "") {
    // An empty message leaves the key out: ErrorReply(8) sends {"ec":8}, and ErrorReply(7,
    // "Invalid Activation") sends both keys.
    json body = {{"ec", ec}};
    if (!msg.empty()) body["msg"] = msg;
    return fakecontroller::Reply(400, {}, body.dump());
  }
  fakecontroller::Reply AuditReply(const std::string& policy) {
    json body = {{"enterprise_name", "example"},
                 {"enterprise_display_name", "Example Enterprise"},
                 {"device_name", "test-device"},
                 {"features", {{"sc", false}}},
                 {"deactivation_config", policy}};
    // The token is read when the reply is built, not when it is sent. It matters because the agent
    // takes over a token found in an audit's reply, as the restart test shows.
    return fakecontroller::Reply(200, {{"A-Token", fc_->enrolment().aToken}}, body.dump());
  }

  // The agent keeps a reference to this object, so it must be declared before z_ in order to be
  // destroyed after it.
  ProgramData pd_;
  std::unique_ptr<fakecontroller::FakeController> fc_;
  std::unique_ptr<Zeltd> z_;
  std::unique_ptr<LineClient> ui_;
};

TEST_F(ScriptedController, EveryActivationOutcomeMapsToItsUIStatus) {
  Start();
  const std::string code = QRCode(*ui_);
  struct Case {
    fakecontroller::Reply reply;
    int want;
  };
  const json identity = {{"user_id", "u"},         {"user_name", "n"},
                         {"deviceid", "d"},        {"device_name", "dn"},
                         {"enterprise_name", "e"}, {"enterprise_display_name", "ed"}};
  auto status = [](const std::string& s) {
    return fakecontroller::Reply(200, {}, json{{"status", s}}.dump());
  };
  // Carries the full identity and, in the table, a token too, so its 8 comes from the status
  // itself and not from missing data.
  json approval = identity;
  approval["status"] = "AdminApprovalRequired";
  const Case cases[] = {
      {status("HashNotFound"), 33},
      {status("DuplicateName"), 21},
      {status("AssetOSMismatch"), 30},
      {status("AssetBlacklisted"), 30},
      {status("MaxEntDeviceLimit"), 32},
      {status("SomethingElse"), 8},
      {fakecontroller::Reply(200, {{"A-Token", "t"}}, approval.dump()), 8},
      {status("Success"), 8},  // no token, no identity: refused by the client
      {ErrorReply(7, "Invalid Activation"), 15},
      {ErrorReply(8), 15},
      {ErrorReply(21), 1},
      {ErrorReply(22), 1},
      {ErrorReply(2, "Invalid request"), 8},
      {fakecontroller::Reply(500, {}, "oops", "text/plain"), 8},
  };
  // One code serves all the cases, which works only because none of these outcomes enrols the
  // agent. A new case that succeeds would break those after it.
  for (const auto& c : cases) {
    fc_->Script("/v2/qract", c.reply);
    ui_->SendJSON(Activation(code));
    auto ev = ui_->ReadJSON();
    ASSERT_TRUE(ev) << c.reply.body;
    EXPECT_EQ((*ev)["type"], 1);
    EXPECT_EQ((*ev)["response"]["type"], c.want) << c.reply.body;
  }
  EXPECT_FALSE(Exists(pd_.DataFile()));
  fc_->Unscript("/v2/qract");
  EXPECT_EQ(QRCode(*ui_), code);  // none of these used the code up
}

TEST_F(ScriptedController, DomainPrefixFromServiceIDThenServerCodeFile) {
  // The blanks and the newline around the code must be trimmed: the host expected below starts
  // with plain "svctwo".
  pd_.WriteServerCode("  svctwo\n");
  Start();
  auto host = [this] {
    auto reqs = fc_->RequestsFor("/v2/qract");
    return reqs.empty() ? std::string() : reqs.back().Header("Host");
  };
  // This answer keeps the agent unenrolled and its code valid, so activation can be repeated with
  // a different prefix each time.
  fc_->Script("/v2/qract", fakecontroller::Reply(200, {}, R"({"status":"HashNotFound"})"));
  const std::string code = QRCode(*ui_);
  ui_->SendJSON(Activation(code, "SVC1"));
  ASSERT_TRUE(ui_->ReadJSON());
  // The service ID is mapped, not used as it stands: "SVC1" leads to "svcone", as "ORVN" leads to
  // "orvnta" in the next test.
  EXPECT_EQ(host(), "svcone" + Suffix());
  ui_->SendJSON(Activation(code));
  ASSERT_TRUE(ui_->ReadJSON());
  EXPECT_EQ(host(), "svctwo" + Suffix());

  // A server code that would move the controller elsewhere is refused; the prefix in use stays.
  pd_.WriteServerCode("evil.example:444/x");
  ui_->SendJSON(Activation(code));
  ASSERT_TRUE(ui_->ReadJSON());
  EXPECT_EQ(host(), "svctwo" + Suffix());
  EXPECT_THAT(pd_.MainLog(), HasSubstr("Domain Prefix:[evil.example:444/x] from server code file "
                                       "Refused"));
}

TEST_F(ScriptedController, EnrolmentThenCertificateAndMutualTLSAudits) {
  Start();
  Enrol("ORVN");
  auto csr = fc_->RequestsFor("/v1/mtcsr");
  ASSERT_EQ(csr.size(), 1u);
  // The certificate request goes to the domain listener with the new token; only the audits after
  // it use the mutual TLS listener, where the certificate's common name must be the device UID.
  EXPECT_EQ(csr[0].listener, fakecontroller::kDomainListener);
  EXPECT_EQ(csr[0].Header("Host"), "orvnta" + Suffix());
  EXPECT_EQ(csr[0].Header("A-Token"), "fake-atoken-1");
  auto audits = fc_->RequestsFor("/v3/audit");
  // At least one, since further audits may follow; the first is the one examined.
  ASSERT_GE(audits.size(), 1u);
  EXPECT_EQ(audits[0].listener, fakecontroller::kMTLSListener);
  EXPECT_EQ(audits[0].clientCN, fc_->enrolment().deviceUID);
  EXPECT_EQ(audits[0].Header("A-Token"), "fake-atoken-1");
  auto qract = fc_->RequestsFor("/v2/qract");
  ASSERT_EQ(qract.size(), 1u);
  EXPECT_FALSE(qract[0].HasHeader("A-Token"));
}

TEST_F(ScriptedController, RestartKeepsTheEnrolmentAndTheRenewedToken) {
  Start();
  // The first audit's reply hands out a new token, which is kept and stored.
  fc_->Script("/v3/audit",
              fakecontroller::Reply(200, {{"A-Token", "renewed-token"}},
                                    json{{"enterprise_name", "example"},
                                         {"enterprise_display_name", "Example Enterprise"},
                                         {"deactivation_config", "Allow"}}
                                        .dump()));
  Enrol();
  ASSERT_TRUE(
      Eventually([&] { return pd_.MainLog().find("AToken Updated") != std::string::npos; }));
  fc_->Unscript("/v3/audit");
  // The controller's own record must take the renewed token as well, since the restarted agent
  // will present that one and not the token from enrolment.
  auto e = fc_->enrolment();
  e.aToken = "renewed-token";
  fc_->SetEnrolment(e);
  ui_.reset();
  ASSERT_EQ(z_->Stop(), 0);
  // Leaves only the second run's requests, so that the empty certificate request list proves the
  // stored certificate was used again.
  fc_->ClearRequests();

  Start();
  ASSERT_TRUE(ui_->ReadUntil(IsDataAvailable)) << pd_.MainLog();
  EXPECT_THAT(pd_.MainLog(), HasSubstr("Agent already activated. DeviceUID:[" + e.deviceUID + "]"));
  EXPECT_TRUE(fc_->RequestsFor("/v1/mtcsr").empty());
  auto audits = fc_->RequestsFor("/v3/audit");
  ASSERT_GE(audits.size(), 1u);
  EXPECT_EQ(audits[0].listener, fakecontroller::kMTLSListener);
  EXPECT_EQ(audits[0].Header("A-Token"), "renewed-token");
  EXPECT_EQ(audits[0].clientCN, e.deviceUID);
  // Start has already read and dropped the first client's snapshot, so a second client is needed
  // to see the activation state.
  LineClient ui2(z_->ui_port());
  ui2.SendJSON(UIRequest(1));
  auto snap = ui2.ReadJSON();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["agentinfo"]["activation_state"], 1);
}

TEST_F(ScriptedController, ControllerCodeSevenOnAnAuditDeactivatesLocally) {
  // Scripted before the start so that the very first audit after enrolment meets the error.
  fc_->Script("/v3/audit", ErrorReply(7, "Invalid Activation"));
  Start();
  ui_->SendJSON(Activation(QRCode(*ui_)));
  ASSERT_TRUE(ui_->ReadUntil(IsActivated));
  ASSERT_TRUE(ui_->ReadUntil(IsDeactivated)) << pd_.MainLog();
  EXPECT_TRUE(Eventually([&] { return !Exists(pd_.DataFile()); }));
  // The controller client forgot the token: a new enrolment's request carries none.
  fc_->Unscript("/v3/audit");
  fc_->ClearRequests();
  Enrol();
  auto qract = fc_->RequestsFor("/v2/qract");
  ASSERT_FALSE(qract.empty());
  EXPECT_FALSE(qract[0].HasHeader("A-Token"));
  // Deactivation dropped the certificate too: the new enrolment asks for one again.
  EXPECT_EQ(fc_->RequestsFor("/v1/mtcsr").size(), 1u);
}

TEST_F(ScriptedController, StopsWithinTheBudgetWhileAnAuditHangs) {
  fc_->Script("/v3/audit", fakecontroller::Reply(200, {}, "", "application/json", /*hang=*/true));
  Start();
  ui_->SendJSON(Activation(QRCode(*ui_)));
  ASSERT_TRUE(ui_->ReadUntil(IsActivated));
  // The audit must have reached the controller before the stop, or there would be no hanging
  // request to interrupt.
  ASSERT_TRUE(Eventually([&] { return !fc_->RequestsFor("/v3/audit").empty(); }));
  EXPECT_EQ(z_->Stop(), 0) << pd_.MainLog();
  EXPECT_THAT(pd_.MainLog(), ::testing::Not(HasSubstr("deadline exceeded")));
}

// ---- Deactivation under each policy, from the UI and from the CLI ----

struct DeactCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string policy;
  std::string password;
  std::optional<fakecontroller::Reply> dact;  // the controller's answer; none: 200
  // False where the agent refuses by itself, under "Block" or with a required password missing; no
  // request may then arrive.
  bool reachesController;
  std::optional<int> uiStatus;  // none: deactivated (no reply)
  // Coarser than the UI status: the controller failures that leave the device enrolled all give 5
  // here, while the UI tells them apart as 16, 17, 18 and 19.
  int cliCode;
  std::string cliText;
};

// The flag in the parameter chooses the port: true sends the request through the CLI, false
// through the UI.
class Deactivation : public ScriptedController,
                     public ::testing::WithParamInterface<std::tuple<DeactCase, bool>> {};

TEST_P(Deactivation, AnswersAndOutcome) {
  const auto& [c, fromCLI] = GetParam();
  // Set before the agent starts, so that the first audit, which Enrol waits for, brings the policy
  // under test.
  fc_->Script("/v3/audit", AuditReply(c.policy));
  if (c.dact) fc_->Script("/v2/dact", *c.dact);
  Start();
  Enrol();
  fc_->ClearRequests();

  if (fromCLI) {
    LineClient cli(z_->cli_port());
    cli.SendJSON(CLIDeactivation(77, c.password));
    auto r = cli.ReadJSON();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["Type"], 6);
    EXPECT_EQ((*r)["EndID"], 77);
    EXPECT_EQ((*r)["DeactivationResponse"]["ErrCode"], c.cliCode);
    EXPECT_EQ((*r)["DeactivationResponse"]["Error"], c.cliText);
  } else {
    ui_->SendJSON(UIRequest(4, {{"deactivation_req", {{"password", c.password}}}}));
  }
  // A refused CLI request is answered on the CLI port, so nothing is read from the UI then; that
  // the data file remains shows the device is still enrolled.
  if (c.uiStatus) {
    if (!fromCLI) {
      auto ev = ui_->ReadJSON();
      ASSERT_TRUE(ev);
      EXPECT_EQ((*ev)["type"], 3);
      EXPECT_EQ((*ev)["response"]["type"], *c.uiStatus);
      EXPECT_EQ((*ev)["agentinfo"]["activation_state"], 1);
    }
    EXPECT_TRUE(Exists(pd_.DataFile()));
  } else {
    auto ev = ui_->ReadJSON();  // no reply: the next line is the push
    ASSERT_TRUE(ev);
    EXPECT_TRUE(IsDeactivated(*ev)) << ev->dump();
    EXPECT_TRUE(Eventually([&] { return !Exists(pd_.DataFile()); }));
  }
  auto dact = fc_->RequestsFor("/v2/dact");
  EXPECT_EQ(dact.size(), c.reachesController ? 1u : 0u);
  if (!dact.empty()) {
    // The password is passed on as given, so an empty one is sent as an empty string and not left
    // out.
    EXPECT_EQ(json::parse(dact[0].body), (json{{"password", c.password}}));
    EXPECT_EQ(dact[0].listener, fakecontroller::kDomainListener);
  }
  // Must match the password used in the table below, or this check would no longer find a leak.
  EXPECT_THAT(pd_.MainLog(), ::testing::Not(HasSubstr("s3cret")));
}

// Code 7 from the controller counts as success: it no longer knows the device, so the agent
// deactivates and the CLI gets 0 with no text. Other errors leave the enrolment in place.
std::vector<DeactCase> DeactCases() {
  // Builds the same body as the fixture's ErrorReply, which is protected and so out of reach for a
  // free function.
  auto err = [](int ec, const std::string& msg) {
    json body = {{"ec", ec}};
    if (!msg.empty()) body["msg"] = msg;
    return fakecontroller::Reply(400, {}, body.dump());
  };
  return {
      {"Allow", "Allow", "", std::nullopt, true, std::nullopt, 0, ""},
      {"AllowWithPassword", "AllowWithPassword", "s3cret", std::nullopt, true, std::nullopt, 0, ""},
      {"AllowWithPasswordEmpty", "AllowWithPassword", "", std::nullopt, false, 17, 3,
       "Password Required For Device Deactivation"},
      {"AllowWithPasswordWrong", "AllowWithPassword", "s3cret",
       err(15, "Invalid Deactivation Password"), true, 18, 5,
       "Error Code:[15] Desc:[Invalid Deactivation Password]"},
      {"Block", "Block", "s3cret", std::nullopt, false, 19, 2,
       "Device Deactivation Is Not Allowed"},
      {"ControllerForgotTheDevice", "Allow", "", err(7, "Invalid Activation"), true, std::nullopt,
       0, ""},
      {"ControllerRefuses", "Allow", "", err(16, "Deactivation is not allowed"), true, 19, 5,
       "Error Code:[16] Desc:[Deactivation is not allowed]"},
      {"ControllerNeedsPassword", "Allow", "", err(14, ""), true, 17, 5, "Error Code:[14]"},
      {"ControllerBroken", "Allow", "", fakecontroller::Reply(503, {}, "unavailable", "text/plain"),
       true, 16, 5, "Internal Error"},
  };
}

INSTANTIATE_TEST_SUITE_P(Policies, Deactivation,
                         ::testing::Combine(::testing::ValuesIn(DeactCases()), ::testing::Bool()),
                         [](const auto& info) {
                           // Gives names such as "Block_CLI" and "Block_UI"; the suffix keeps the
                           // two runs of a case distinct, as names within a suite must be.
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_CLI" : "_UI");
                         });

}  // namespace
}  // namespace e2e
