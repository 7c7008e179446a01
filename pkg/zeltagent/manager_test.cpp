// The manager through its processors, with fakes for the store, the controller, the callbacks and
// the secure-connection monitor, on a fake clock.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zeltagent/fakes_test.h"
#include "tests/support/files.h"

namespace zeltagent {
namespace {

using namespace zeltagent::testing;
using ::testing::ElementsAre;

ui::KaltoRequest Req(ui::RequestType type) {
  ui::KaltoRequest r;
  r.Type = type;
  return r;
}

// ---- Subscription and dispatch ----

TEST(Dispatch, FreshAgentSubscriptionSnapshot) {
  Harness h;
  h.Run();
  UIPeer peer;
  auto ev = h.Send(Req(ui::RequestTypeSubscribe), peer.conn);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->String(),
            R"({"type":0,"agentinfo":{"user":{"pref_pag":{}},"features":{"data_available":false,)"
            R"("secconn":{"enabled":false,"nw_stability_info":{},"localwan":{"private_addr":{},)"
            R"("public_addr":{}},"pag":{"addr":{}},"session":{}},"config":{}}}})");
}

TEST(Dispatch, RequestsWithoutAnAnswerGetNoLine) {
  Harness h;
  h.Run();
  for (int type : {0, 3, 5, 6, 7, 8, 12, 14, 15, 99, 255}) {
    auto r = h.m->ProcessUIServerMessage(h.Ctx(), nullptr, Req(static_cast<ui::RequestType>(type)));
    ASSERT_TRUE(r.has_value()) << type;
    EXPECT_FALSE(r->has_value()) << type;
  }
  message::Request cli;
  cli.Type = static_cast<message::Type>(3);
  auto r = h.m->ProcessAgentServerMessage(h.Ctx(), cli);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid message type");
  cli.Type = message::TypeDeactivationRequest;  // without its deactivation part
  EXPECT_FALSE(h.m->ProcessAgentServerMessage(h.Ctx(), cli).has_value());
}

TEST(Dispatch, PushesReachEverySubscriberUntilItDisconnects) {
  Harness h;
  h.Run();
  auto a = h.Subscribe();
  auto b = h.Subscribe();
  h.m->HandleUIClientDisconnect(rt::Context(), b->conn);
  h.Enrol();
  EXPECT_TRUE(a->ReadUntil([](const json& ev) { return IsUpdate(ev, 4); }));
  EXPECT_TRUE(b->Idle());
}

TEST(Dispatch, ClosedSubscriberDoesNotStopTheOthers) {
  Harness h;
  h.Run();
  auto a = h.Subscribe();
  auto b = h.Subscribe();
  b->conn->Shutdown();
  h.Enrol();
  EXPECT_TRUE(a->ReadUntil([](const json& ev) { return IsUpdate(ev, 4); }));
}

TEST(Dispatch, FeatureOffAnswersWithoutTheServices) {
  Harness h;
  h.Run();
  // Not activated.
  auto list = h.SendJSON(Req(ui::RequestTypePAGList));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["type"], 9);
  EXPECT_EQ((*list)["response"]["type"], 15);
  auto pref = h.SendJSON(Req(ui::RequestTypePAGPreference));
  ASSERT_TRUE(pref);
  EXPECT_EQ((*pref)["type"], 10);
  EXPECT_EQ((*pref)["response"]["type"], 15);
  auto fb = Req(ui::RequestTypeFeedback);
  auto empty = h.SendJSON(fb);
  EXPECT_EQ((*empty)["type"], 7);
  EXPECT_EQ((*empty)["response"]["type"], 13);
  fb.Feedback.Title = "title only";
  EXPECT_EQ((*h.SendJSON(fb))["response"]["type"], 15);

  // Activated, secure connection not enabled (no monitor): 25; feedback cannot be uploaded: 13.
  h.Enrol();
  EXPECT_EQ((*h.SendJSON(Req(ui::RequestTypePAGList)))["response"]["type"], 25);
  EXPECT_EQ((*h.SendJSON(Req(ui::RequestTypePAGPreference)))["response"]["type"], 25);
  EXPECT_EQ((*h.SendJSON(fb))["response"]["type"], 13);
}

// ---- Feedback ----

ui::KaltoRequest FeedbackReq(const std::string& title, const std::string& description,
                             uint32_t endID = 0) {
  ui::KaltoRequest r = Req(ui::RequestTypeFeedback);
  r.EndID = endID;
  r.Feedback.Title = title;
  r.Feedback.Description = description;
  return r;
}

TEST(Feedback, UploadsTheArchiveWithTheStoredUserAndRemovesIt) {
  Harness h;
  auto diag = std::make_shared<FakeDiag>();
  h.m->SetDiagManager(diag);
  h.Run();
  h.Enrol();

  struct Case {
    std::string title, description;
    uint32_t endID;
  };
  const Case cases[] = {{"Title", "Body text", 812}, {"title only", "", 0}, {"", "body only", 9}};
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.endID);
    auto ev = h.Send(FeedbackReq(c.title, c.description, c.endID));
    ASSERT_TRUE(ev.has_value());
    json j = json::parse(ev->String());
    EXPECT_EQ(j["type"], 7);
    EXPECT_FALSE(j["response"].contains("type"));  // success
    EXPECT_EQ(j["response"]["feedback"].dump(), R"({"ticket_id":"TICKET-1"})");
    EXPECT_EQ(j["agentinfo"]["activation_state"], 1);

    ASSERT_EQ(diag->Calls().size(), i + 1);
    const FakeDiag::Call call = diag->Calls().back();
    EXPECT_EQ(call.index, c.endID);  // a request without its own number: 0
    EXPECT_EQ(call.label, fmt::format("EndID:[{}] [Feedback-Req]", c.endID));
    ASSERT_EQ(h.ctl->Uploads().size(), i + 1);
    const FakeController::Upload up = h.ctl->Uploads().back();
    EXPECT_EQ(up.userName, "");
    EXPECT_EQ(up.email, "user@example.test");
    EXPECT_EQ(up.subject, c.title);
    EXPECT_EQ(up.body, c.description);
    EXPECT_EQ(up.path, fmt::format("{}/{}-velmoqiro-diaginfo-1.tar.gz", diag->dir.path(), c.endID));
    EXPECT_TRUE(up.fileExisted);
    EXPECT_EQ(diag->Cleanups(), static_cast<int>(i + 1));
    EXPECT_FALSE(testsupport::Exists(up.path));
  }
}

TEST(Feedback, RefusalsAndFailuresAnswerTheirStatusAndRemoveTheArchive) {
  struct Case {
    std::string name;
    bool enrol;
    ui::KaltoRequest req;
    rt::Error diagErr;
    std::function<rt::Result<agentctl::FeedbackResponse>()> onUpload;
    int want;
    size_t diagCalls, uploads;
  };
  const auto uploadErr = []() -> rt::Result<agentctl::FeedbackResponse> {
    return rt::NewError("send multipart req: connection refused");
  };
  const auto controllerErr = []() -> rt::Result<agentctl::FeedbackResponse> {
    return common::NewControllerError(2, "Invalid request");
  };
  const Case cases[] = {
      {"empty, not activated", false, FeedbackReq("", ""), {}, {}, 13, 0, 0},
      {"empty, activated", true, FeedbackReq("", ""), {}, {}, 13, 0, 0},
      {"not activated", false, FeedbackReq("t", "d"), {}, {}, 15, 0, 0},
      {"archive failure",
       true,
       FeedbackReq("t", "d"),
       rt::NewError("createDiagData: full"),
       {},
       13,
       1,
       0},
      {"upload failure", true, FeedbackReq("t", "d"), {}, uploadErr, 13, 1, 1},
      {"controller error", true, FeedbackReq("t", "d"), {}, controllerErr, 13, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto diag = std::make_shared<FakeDiag>();
    diag->err = c.diagErr;
    h.m->SetDiagManager(diag);
    h.ctl->onUpload = c.onUpload;
    h.Run();
    if (c.enrol) h.Enrol();
    auto ev = h.SendJSON(c.req);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["type"], 7);
    EXPECT_EQ((*ev)["response"]["type"], c.want);
    EXPECT_EQ((*ev)["response"]["feedback"].dump(), "{}");
    EXPECT_EQ(diag->Calls().size(), c.diagCalls);
    EXPECT_EQ(h.ctl->Uploads().size(), c.uploads);
    EXPECT_EQ(diag->Cleanups(), c.uploads > 0 ? 1 : 0);
    EXPECT_EQ(h.store->Get().ActToken.empty(), !c.enrol);  // only code 7 deactivates
  }
}

TEST(Feedback, ControllerCodeSevenOnTheUploadDeactivatesLocally) {
  Harness h;
  auto diag = std::make_shared<FakeDiag>();
  h.m->SetDiagManager(diag);
  h.ctl->onUpload = []() -> rt::Result<agentctl::FeedbackResponse> {
    return common::NewControllerError(7, "Invalid Activation");
  };
  h.Run();
  auto peer = h.Subscribe();
  h.Enrol(peer.get());
  // The UI server ends the request's context as soon as the reply is made.
  auto [ctx, cancel] = rt::WithCancel(h.Ctx(55));
  auto ev = h.m->ProcessUIServerMessage(ctx, nullptr, FeedbackReq("t", "d", 55));
  cancel();
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_EQ(json::parse((*ev)->String())["response"]["type"], 13);
  EXPECT_EQ(diag->Cleanups(), 1);
  ASSERT_TRUE(peer->ReadUntil([](const json& e) {
    return IsUpdate(e, 4) && !e["agentinfo"].contains("activation_state");
  }));
  EXPECT_EQ(h.store->Get(), Data{});
  EXPECT_EQ(h.Tokens().back(), "");
}

// ---- QR code ----

TEST(QR, SameCodeUntilExpiredOrRegenerated) {
  Harness h;
  h.Run();
  const std::string c1 = h.QRCode();
  ASSERT_FALSE(c1.empty());
  auto parsed = json::parse(c1);
  EXPECT_EQ(parsed.begin().key(), "ichash");
  EXPECT_EQ(parsed["ichash"].get<std::string>().size(), 64u);
  EXPECT_EQ(parsed["tua"], "Agent%2F1.0+%28Test+OS%3B+x64%29");

  EXPECT_EQ(h.QRCode(), c1);
  const std::string c2 = h.QRCode(true);
  EXPECT_NE(c2, c1);
  h.clock.Advance(300s);
  EXPECT_EQ(h.QRCode(), c2);
  h.clock.Advance(1s);
  const std::string c3 = h.QRCode();
  EXPECT_NE(c3, c2);

  // Served in every device state.
  ASSERT_FALSE(h.Activate(c3).has_value());
  EXPECT_FALSE(h.QRCode().empty());
}

// ---- Enrolment ----

TEST(Enrolment, RefusalsAndControllerOutcomes) {
  Harness h;
  h.Run();
  auto status = [&h](const std::string& code) -> int {
    auto ev = h.Activate(code);
    if (!ev) return -1;
    EXPECT_EQ(ev->Type, ui::EventTypeActivation);
    EXPECT_TRUE(ev->AgentInfo.has_value());
    return ev->Response->Type;
  };
  // Before any QR request the holder has no code: expired (a code now exists).
  EXPECT_EQ(status("anything"), 31);
  const std::string code = h.QRCode();
  EXPECT_EQ(status(""), 1);
  EXPECT_EQ(status(code + " "), 1);
  EXPECT_EQ(h.ctl->ActivationCount(), 0u);

  struct Case {
    std::string statusText;
    rt::Error err;
    int want;
  };
  const Case cases[] = {
      {"HashNotFound", {}, 33},
      {"DuplicateName", {}, 21},
      {"AssetOSMismatch", {}, 30},
      {"AssetBlacklisted", {}, 30},
      {"MaxEntDeviceLimit", {}, 32},
      {"AdminApprovalRequired", {}, 8},
      {"SomethingNew", {}, 8},
      {"", common::NewControllerError(7, "Invalid Activation"), 15},
      {"", common::NewControllerError(21, ""), 1},
      {"", rt::Errorf("send receive agent ctl req: %w", rt::NewError("timeout")), 8},
  };
  for (const auto& c : cases) {
    h.ctl->onActivate = [c]() -> rt::Result<agentctl::ActivationInfo> {
      if (c.err) return c.err;
      agentctl::ActivationInfo a;
      a.Status = c.statusText;
      return a;
    };
    EXPECT_EQ(status(code), c.want) << c.statusText << c.err.text();
  }
  // Every refused outcome kept the same code valid, and nothing was stored.
  EXPECT_EQ(h.ctl->ActivationCount(), std::size(cases));
  EXPECT_EQ(h.QRCode(), code);
  EXPECT_TRUE(h.store->Get().ActToken.empty());

  // Expired after "HashNotFound": 31, and the controller is not asked.
  h.clock.Advance(301s);
  EXPECT_EQ(status(code), 31);
  EXPECT_EQ(h.ctl->ActivationCount(), std::size(cases));
}

TEST(Enrolment, PendingScanThenSuccessStoresAndPushes) {
  Harness h;
  h.Run();
  auto peer = h.Subscribe();
  const std::string code = h.QRCode();
  h.ctl->onActivate = []() -> rt::Result<agentctl::ActivationInfo> {
    agentctl::ActivationInfo a;
    a.Status = "HashNotFound";
    return a;
  };
  EXPECT_EQ(h.Activate(code, "S1")->Response->Type, 33);
  h.ctl->onActivate = nullptr;
  EXPECT_FALSE(h.Activate(code, "S1").has_value());  // success: no reply

  auto push = peer->ReadUntil([](const json& ev) { return IsUpdate(ev, 4); });
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["agentinfo"]["activation_state"], 1);
  EXPECT_EQ((*push)["agentinfo"]["user"]["email"], "Test User");
  EXPECT_EQ((*push)["agentinfo"]["ent_name"], "Example Inc");
  EXPECT_EQ((*push)["agentinfo"]["dev_name"], "laptop");

  // The random text itself went to the controller, the serial with it; the code carried its
  // digest only.
  ASSERT_EQ(h.ctl->activations.size(), 2u);
  EXPECT_EQ(h.ctl->activations[1].first, "SERIAL-1");
  EXPECT_EQ(Sha256Hex(h.ctl->activations[1].second), json::parse(code)["ichash"]);

  const Data d = h.store->Get();
  EXPECT_EQ(d.ActToken, "tok-1");
  EXPECT_EQ(d.DeviceUID, "dev-uid-1");
  EXPECT_EQ(d.UserID, "user@example.test");
  EXPECT_EQ(d.UserName, "Test User");
  EXPECT_EQ(d.AgentCtlDomainPrefix, "svcone");
  EXPECT_EQ(h.Prefixes().front(), "svcone");
  ASSERT_TRUE(Eventually([&h] { return !h.Tokens().empty(); }));
  EXPECT_EQ(h.Tokens().front(), "tok-1");

  // Enrolled: a second enrolment is refused.
  EXPECT_EQ(h.Activate(h.QRCode())->Response->Type, 14);
}

class EnrolmentPrefix : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"zeltagent-prefix-"};
  std::string file_ = tmp_ / "servercode.txt";
};

TEST_F(EnrolmentPrefix, ServerCodeFileWhenNoServiceIDAndNothingForBlankOrUnsafeText) {
  struct Case {
    std::string content;
    std::string svc;
    std::string stored;
  };
  const Case cases[] = {
      {" svctwo \r\n", "", "svctwo"}, {"svctwo", "ORVN", "orvnta"}, {" \n ", "", ""},
      {"evil.example:444/x", "", ""}, {"svctwo", "../", ""},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(file_, c.content);
    Harness h([this](ManagerOpts& o) { o.serverCodeFile = file_; });
    h.Run();
    ASSERT_FALSE(h.Activate(h.QRCode(), c.svc).has_value()) << c.content;
    EXPECT_EQ(h.store->Get().AgentCtlDomainPrefix, c.stored) << c.content;
    if (c.stored.empty()) {
      EXPECT_TRUE(h.Prefixes().empty()) << c.content;
    } else {
      EXPECT_EQ(h.Prefixes().front(), c.stored);
    }
  }
}

TEST(Enrolment, RefusedCodeAlreadySwitchedThePrefix) {
  Harness h;
  h.Run();
  h.QRCode();
  EXPECT_EQ(h.Activate("wrong", "ORVN")->Response->Type, 1);
  EXPECT_THAT(h.Prefixes(), ElementsAre("orvnta"));
}

TEST(Enrolment, StoreFailureIsInternalError) {
  Harness h;
  h.Run();
  h.store->setErr = [](const Data&) { return true; };
  EXPECT_EQ(h.Activate(h.QRCode())->Response->Type, 8);
  h.store->setErr = nullptr;
  EXPECT_TRUE(h.store->Get().ActToken.empty());
}

// ---- Connect loop and audits ----

TEST(Connect, CertificateThenAuditsAndFirstAuditNotice) {
  Harness h;
  h.ctl->onAudit = [](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
    auto a = FakeController::DefaultAudit();
    a.AToken = "tok-2";
    a.Config.DeactivationConfig = "AllowWithPassword";
    return a;
  };
  h.Run();
  auto peer = h.Subscribe();
  h.Enrol(peer.get());

  // A 2048-bit key and a request naming the device.
  ASSERT_EQ(h.ctl->CertCount(), 1u);
  BIO* bio = BIO_new_mem_buf(h.ctl->csrs[0].data(), static_cast<int>(h.ctl->csrs[0].size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  char cn[128] = {0};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "dev-uid-1");
  X509_REQ_free(req);

  const Data d = h.store->Get();
  EXPECT_EQ(std::string(d.CertData.Key.begin(), d.CertData.Key.end())
                .rfind("-----BEGIN RSA PRIVATE KEY-----", 0),
            0u);
  EXPECT_EQ(d.CertData.MTLSServerAddress, "https://mtls.localhost:9443");
  ASSERT_EQ(h.Certs().size(), 1u);
  EXPECT_EQ(h.Certs()[0], d.CertData);

  // The audit's token is kept and handed on; its policy pushed.
  ASSERT_TRUE(Eventually([&h] { return h.store->Get().ActToken == "tok-2"; }));
  ASSERT_TRUE(Eventually([&h] { return h.Tokens().back() == "tok-2"; }));
  EXPECT_EQ(h.ctl->Audits()[0].LocalTimezoneOffset, 19800);
  auto sub = h.Subscribe();
  auto snap = sub->reply;
  EXPECT_EQ((*snap)["agentinfo"]["features"]["config"]["deact_cfg"], 2);
  EXPECT_EQ((*snap)["agentinfo"]["features"]["data_available"], true);
}

TEST(Connect, AuditsRetryEveryFiveSecondsUntilTheFirstSuccess) {
  Harness h;
  auto fail = [](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
    return rt::NewError("send receive agent ctl req: timeout");
  };
  auto ok = [](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
    return FakeController::DefaultAudit();
  };
  h.ctl->auditScript = {fail, fail, ok, fail};
  h.ctl->onAudit = ok;
  h.Run();
  h.Enrol();  // first audit, failed

  auto step = [&h](rt::Duration d, size_t wantAudits) {
    ASSERT_TRUE(h.clock.WaitForTimers(1));
    h.clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return h.ctl->AuditCount() >= wantAudits; }));
    EXPECT_EQ(h.ctl->AuditCount(), wantAudits);
  };
  step(4s, 1);
  step(1s, 2);    // failed again
  step(5s, 3);    // succeeded
  step(299s, 3);  // now the audit period
  step(1s, 4);    // failed: the period stays
  step(299s, 4);
  step(1s, 5);
}

TEST(Connect, CertificateFailureRetriesTenSecondsAfterTheAttemptBegan) {
  Harness h;
  std::atomic<int> calls{0};
  h.ctl->onCerts = [&h, &calls](const rt::Context&) -> rt::Result<agentctl::CertsInfo> {
    const int n = ++calls;
    if (n == 1) h.clock.Advance(3s);   // fails 3 s into the attempt
    if (n == 2) h.clock.Advance(12s);  // fails after the retry period
    if (n <= 2) return common::NewControllerError(5, "busy");
    agentctl::CertsInfo c;
    c.MTLSServerAddress = "https://mtls.localhost:1";
    c.Certificate = "C";
    c.OrvantaAgentCtlTrustChain = "T";
    return c;
  };
  h.Run();
  ASSERT_FALSE(h.Activate(h.QRCode()).has_value());
  ASSERT_TRUE(Eventually([&] { return calls >= 1; }));
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(6s);
  EXPECT_EQ(calls, 1);
  h.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return calls >= 3; }));  // the second retried at once
  ASSERT_TRUE(Eventually([&h] { return h.ctl->AuditCount() >= 1; }));
  EXPECT_TRUE(h.store->Get().ActToken == "tok-1");  // still enrolled
}

// Drives audits one period at a time, each answered by `next`, and tells whether it pushed a
// cloud-configuration event.
struct AuditDriver {
  explicit AuditDriver(Harness& h, FakeMonitor& mon) : h(h), mon(mon) {
    h.ctl->onAudit = [this](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
      std::lock_guard lk(mu);
      return next;
    };
  }
  void Set(agentctl::FeatureAudit a) {
    std::lock_guard lk(mu);
    next = std::move(a);
  }
  // Runs the next audit (after the first) and waits until the monitor had it.
  void Next() {
    const size_t before = mon.Updates().size();
    ASSERT_TRUE(h.clock.WaitForTimers(1));
    h.clock.Advance(300s);
    ASSERT_TRUE(Eventually([&] { return mon.Updates().size() > before; }));
  }
  Harness& h;
  FakeMonitor& mon;
  std::mutex mu;
  agentctl::FeatureAudit next = FakeController::DefaultAudit();
};

TEST(Connect, CloudConfigPushesOnlyOnChange) {
  auto mon = std::make_shared<FakeMonitor>();
  Harness h([&](ManagerOpts& o) { o.secConnMonitor = mon; });
  AuditDriver drv(h, *mon);
  h.Run();
  auto peer = h.Subscribe();
  h.Enrol();
  ASSERT_TRUE(Eventually([&] { return mon->Updates().size() == 1; }));
  // First audit: the policy is new (5), then the first-audit notice (0).
  ASSERT_TRUE(peer->ReadUntil([](const json& ev) { return IsUpdate(ev, 5); }));
  ASSERT_TRUE(peer->ReadUntil([](const json& ev) {
    return !ev.contains("update_type") && ev["agentinfo"]["features"]["data_available"] == true;
  }));

  drv.Next();  // identical: nothing
  EXPECT_TRUE(peer->Idle());

  auto a = FakeController::DefaultAudit();
  a.DeviceName = "";  // an empty device name never clears the stored one
  drv.Set(a);
  drv.Next();
  EXPECT_TRUE(peer->Idle());
  EXPECT_EQ(h.store->Get().DeviceName, "laptop");

  a.EnterpriseName = "";
  a.EnterpriseDisplayName = "";
  drv.Set(a);
  drv.Next();
  auto ev = peer->ReadJSON(0ms);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(IsUpdate(*ev, 5));
  EXPECT_FALSE((*ev)["agentinfo"].contains("ent_name"));

  // The enterprise write fails and the device write succeeds: pushed (the last write decides).
  h.store->setErr = [](const Data& d) { return d.EnterpriseName == "new-ent"; };
  a.EnterpriseName = "new-ent";
  a.DeviceName = "renamed";
  drv.Set(a);
  drv.Next();
  ASSERT_TRUE(peer->ReadJSON(0ms));
  // The reverse: the device write fails last: no push.
  h.store->setErr = [](const Data& d) { return d.DeviceName == "again"; };
  a.EnterpriseName = "ent-3";
  a.DeviceName = "again";
  drv.Set(a);
  drv.Next();
  EXPECT_TRUE(peer->Idle());
  EXPECT_EQ(h.store->Get().EnterpriseName, "ent-3");

  // The feature flag and configuration went to the monitor with every audit.
  for (const auto& u : mon->Updates()) {
    EXPECT_EQ(u.trigger, cloudConfigTrigger);
    EXPECT_FALSE(u.enabled);
  }
}

TEST(Connect, AuditFeatureFlagReachesTheMonitor) {
  auto mon = std::make_shared<FakeMonitor>();
  Harness h([&](ManagerOpts& o) { o.secConnMonitor = mon; });
  AuditDriver drv(h, *mon);
  auto a = FakeController::DefaultAudit();
  a.Features.SecureConnection = true;
  a.SecureConnectionConfig.DefaultEnabled = true;
  a.SecureConnectionConfig.V4DiscoveryServerInfo.Addresses = {"10.0.0.1"};
  drv.Set(a);
  h.Run();
  h.Enrol();
  ASSERT_TRUE(Eventually([&] { return mon->Updates().size() == 1; }));
  const auto u = mon->Updates()[0];
  EXPECT_TRUE(u.enabled);
  EXPECT_TRUE(u.cfg.DefaultEnabled);
  EXPECT_THAT(u.cfg.V4DiscoveryServerInfo.Addresses, ElementsAre("10.0.0.1"));

  // With the feature enabled the snapshot shows the monitor's part, and the requests reach it.
  auto snap = h.Subscribe();
  auto ev = snap->reply;
  EXPECT_EQ((*ev)["agentinfo"]["features"]["secconn"]["enabled"], true);
  EXPECT_EQ((*ev)["agentinfo"]["features"]["secconn"]["status"], 4);

  auto toggle = Req(ui::RequestTypeSecConnToggle);
  toggle.EnableSecConn = true;
  EXPECT_FALSE(h.Send(toggle).has_value());
  ASSERT_EQ(mon->Updates().size(), 2u);
  EXPECT_EQ(mon->Updates()[1].trigger, userToggleTrigger);
  EXPECT_TRUE(mon->Updates()[1].enabled);
  mon->toggleDisabled = true;
  EXPECT_FALSE(h.Send(toggle).has_value());
  EXPECT_EQ(mon->Updates().size(), 2u);  // refused, only logged
}

// ---- Deactivation ----

struct DeactCase {
  std::string policy;
  std::string password;
  rt::Error controller;  // the controller's answer
  bool controllerCalled;
  std::optional<int> uiStatus;  // none: deactivated, no reply
  int64_t cliCode;
  std::string cliText;
};

class Deactivation : public ::testing::TestWithParam<DeactCase> {};

TEST_P(Deactivation, UIAndCLIUnderEachPolicy) {
  const DeactCase& c = GetParam();
  for (bool cli : {false, true}) {
    auto mon = std::make_shared<FakeMonitor>();
    Harness h([&](ManagerOpts& o) { o.secConnMonitor = mon; });
    h.ctl->onAudit = [&c](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
      auto a = FakeController::DefaultAudit();
      a.Config.DeactivationConfig = c.policy;
      return a;
    };
    h.ctl->onDeactivate = [&c] { return c.controller; };
    h.Run();
    auto peer = h.Subscribe();
    h.Enrol(peer.get());

    if (cli) {
      auto r = h.CLIDeactivate(c.password);
      EXPECT_EQ(r.ErrCode, c.cliCode) << c.policy;
      EXPECT_EQ(r.Error, c.cliText) << c.policy;
    } else {
      auto ev = h.Deactivate(c.password);
      EXPECT_EQ(ev.has_value(), c.uiStatus.has_value()) << c.policy;
      if (ev && c.uiStatus) {
        EXPECT_EQ(ev->Type, ui::EventTypeDeactivation);
        EXPECT_EQ(ev->Response->Type, *c.uiStatus) << c.policy;
      }
    }
    const auto calls = h.ctl->Deactivations();
    EXPECT_EQ(calls.size(), c.controllerCalled ? 1u : 0u) << c.policy;
    if (c.controllerCalled) {
      EXPECT_EQ(calls[0], c.password);
    }

    if (!c.uiStatus) {
      // Deactivated: the state reaches the UI, the record and credentials are gone.
      auto push = peer->ReadUntil([](const json& ev) {
        return IsUpdate(ev, 4) && !ev["agentinfo"].contains("activation_state");
      });
      ASSERT_TRUE(push) << c.policy;
      EXPECT_FALSE((*push)["agentinfo"]["features"]["data_available"]);
      EXPECT_FALSE((*push)["agentinfo"]["features"]["config"].contains("deact_cfg"));
      EXPECT_EQ(h.store->Get(), Data{});
      EXPECT_EQ(h.Tokens().back(), "");
      EXPECT_EQ(h.Prefixes().back(), "");
      EXPECT_TRUE(h.Certs().back().Cert.empty());
      const auto u = mon->Updates().back();
      EXPECT_EQ(u.trigger, deviceStateTrigger);
      EXPECT_FALSE(u.enabled);
      EXPECT_THAT(mon->States(), ElementsAre(deviceStateDeactivated));
      EXPECT_EQ(mon->resets, 1);
      // The connect loop has ended: time moves and nothing more is audited.
      const size_t audits = h.ctl->AuditCount();
      h.clock.Advance(3600s);
      EXPECT_EQ(h.ctl->AuditCount(), audits);
    } else {
      EXPECT_EQ(h.store->Get().ActToken, "tok-1");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, Deactivation,
    ::testing::Values(
        DeactCase{"Allow", "", {}, true, std::nullopt, 0, ""},
        DeactCase{"", "whatever", {}, true, std::nullopt, 0, ""},
        DeactCase{"AllowWithPassword", "pw", {}, true, std::nullopt, 0, ""},
        DeactCase{
            "AllowWithPassword", "", {}, false, 17, 3, "Password Required For Device Deactivation"},
        DeactCase{"AllowWithPassword", "wrong",
                  common::NewControllerError(15, "Invalid Deactivation Password"), true, 18, 5,
                  "Error Code:[15] Desc:[Invalid Deactivation Password]"},
        DeactCase{"Allow", "", common::NewControllerError(14, ""), true, 17, 5, "Error Code:[14]"},
        DeactCase{"Allow", "", common::NewControllerError(16, "no"), true, 19, 5,
                  "Error Code:[16] Desc:[no]"},
        DeactCase{"Allow", "", common::NewControllerError(7, "Invalid Activation"), true,
                  std::nullopt, 0, ""},
        DeactCase{"Allow", "", rt::Errorf("send receive agent ctl req: %w", rt::NewError("eof")),
                  true, 16, 5, "Internal Error"},
        DeactCase{"Block", "pw", {}, false, 19, 2, "Device Deactivation Is Not Allowed"}));

TEST(Deactivation, NotActivated) {
  Harness h;
  h.Run();
  EXPECT_EQ(h.Deactivate("")->Response->Type, 15);
  auto r = h.CLIDeactivate("");
  EXPECT_EQ(r.ErrCode, 1);
  EXPECT_EQ(r.Error, "Device Not Activated");
  EXPECT_TRUE(h.ctl->Deactivations().empty());
}

TEST(Deactivation, ReenrolmentGetsANewCertificateAndDataAvailableAgain) {
  Harness h;
  h.Run();
  auto peer = h.Subscribe();
  h.Enrol(peer.get());
  EXPECT_FALSE(h.Deactivate("").has_value());
  ASSERT_TRUE(peer->ReadUntil([](const json& ev) {
    return IsUpdate(ev, 4) && !ev["agentinfo"].contains("activation_state");
  }));
  h.Enrol(peer.get());
  EXPECT_EQ(h.ctl->CertCount(), 2u);
  ASSERT_EQ(h.Certs().size(), 3u);  // install, clear, install
  EXPECT_FALSE(h.Certs()[2].Cert.empty());
}

TEST(ControllerError, CodeSevenOnAnAuditDeactivatesLocally) {
  Harness h;
  h.ctl->auditScript = {[](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
                          return FakeController::DefaultAudit();
                        },
                        [](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
                          return common::NewControllerError(7, "Invalid Activation");
                        }};
  h.Run();
  auto peer = h.Subscribe();
  h.Enrol(peer.get());
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(300s);
  ASSERT_TRUE(peer->ReadUntil([](const json& ev) {
    return IsUpdate(ev, 4) && !ev["agentinfo"].contains("activation_state");
  }));
  EXPECT_EQ(h.store->Get(), Data{});
  EXPECT_EQ(h.Tokens().back(), "");
  EXPECT_EQ(h.ctl->AuditCount(), 2u);
}

TEST(ControllerError, CodeSevenOnTheCertificateRequestDeactivatesLocally) {
  Harness h;
  h.ctl->onCerts = [](const rt::Context&) -> rt::Result<agentctl::CertsInfo> {
    return common::NewControllerError(7, "Invalid Activation");
  };
  h.Run();
  ASSERT_FALSE(h.Activate(h.QRCode()).has_value());
  ASSERT_TRUE(Eventually([&h] { return h.store->deletes >= 1; }));
  ASSERT_TRUE(Eventually([&h] { return !h.Tokens().empty() && h.Tokens().back().empty(); }));
  EXPECT_EQ(h.store->Get(), Data{});
  EXPECT_EQ(h.ctl->AuditCount(), 0u);
}

TEST(ControllerError, OtherCodesOnlyLog) {
  Harness h;
  h.ctl->onAudit = [](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
    return common::NewControllerError(6, "Invalid Authentication Token");
  };
  h.Run();
  h.Enrol();
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&h] { return h.ctl->AuditCount() >= 2; }));
  EXPECT_EQ(h.store->Get().ActToken, "tok-1");
}

// ---- Restart and stop ----

TEST(Restart, StoredEnrolmentResumesWithItsCredentials) {
  Harness h;
  h.Restore();
  h.Run();
  ASSERT_TRUE(Eventually([&h] { return h.ctl->AuditCount() >= 1; }));
  EXPECT_THAT(h.Tokens(), ElementsAre("stored-token"));
  EXPECT_THAT(h.Prefixes(), ElementsAre("svcone"));
  EXPECT_EQ(h.ctl->CertCount(), 0u);
  ASSERT_EQ(h.Certs().size(), 1u);
  EXPECT_EQ(h.Certs()[0], h.store->Get().CertData);
  auto peer = h.Subscribe();
  EXPECT_EQ((*peer->reply)["agentinfo"]["activation_state"], 1);
}

TEST(Restart, CertificateInstallFailureRetriesWithoutANewRequest) {
  Harness h;
  h.certsErr = rt::NewError("tls config get: bad key");
  h.Restore();
  h.Run();
  ASSERT_TRUE(Eventually([&h] { return h.Certs().size() == 1; }));
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(10s);
  ASSERT_TRUE(Eventually([&h] { return h.Certs().size() == 2; }));
  EXPECT_EQ(h.ctl->CertCount(), 0u);
  EXPECT_EQ(h.ctl->AuditCount(), 0u);
}

TEST(Restart, UnreadableRecordIsDeletedAndTheProcessEnds) {
  Harness h;
  h.store->getErr = rt::NewError("decrypt: message authentication failed");
  h.Run();
  EXPECT_THAT(h.ExitCodes(), ElementsAre(1));
  EXPECT_EQ(h.store->deletes, 1);
}

TEST(Restart, PassingReadFailureKeepsTheRecord) {
  Harness h([](ManagerOpts& o) {
    o.isUnreadableRecord = [](const rt::Error& e) { return e.text().rfind("decrypt", 0) == 0; };
  });
  h.store->getErr = rt::NewError("file read: input/output error");
  h.Run();
  EXPECT_THAT(h.ExitCodes(), ElementsAre(1));
  EXPECT_EQ(h.store->deletes, 0);
}

TEST(Stop, EndsWhileAControllerRequestHangs) {
  auto mon = std::make_shared<FakeMonitor>();
  Harness h([&](ManagerOpts& o) { o.secConnMonitor = mon; });
  std::atomic<bool> inAudit{false};
  h.ctl->onAudit = [&inAudit](const rt::Context& ctx) -> rt::Result<agentctl::FeatureAudit> {
    inAudit = true;
    ctx.Wait();  // a request that answers only when cancelled
    return ctx.Err();
  };
  h.Run();
  ASSERT_FALSE(h.Activate(h.QRCode()).has_value());
  ASSERT_TRUE(Eventually([&] { return inAudit.load(); }));
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 5s);
  EXPECT_FALSE(h.m->Stop(ctx));
  cancel();
  // The secure connection was switched off and the monitor told to end.
  EXPECT_EQ(mon->Updates().back().trigger, deviceStateTrigger);
  EXPECT_THAT(mon->States(), ElementsAre(deviceStateStopped));
  h.m.reset();
}

TEST(Stop, ReturnsTheCallersErrorWhenItEndsFirst) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, inAudit = false;
  h.ctl->onAudit = [&](const rt::Context&) -> rt::Result<agentctl::FeatureAudit> {
    std::unique_lock lk(mu);
    inAudit = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });  // ignores cancellation
    return rt::NewError("late");
  };
  h.Run();
  ASSERT_FALSE(h.Activate(h.QRCode()).has_value());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inAudit; }));
  }
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  rt::Error err = h.m->Stop(ctx);
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled()));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  h.m.reset();  // joins the observer once the request returns
}

TEST(Stop, NotActivatedStopsAtOnceAndRequestsDoNotHangAfterwards) {
  Harness h;
  h.Run();
  h.Stop();
  // The observer is gone: an enrolment's hand-off gives up instead of waiting for ever.
  EXPECT_FALSE(h.Activate(h.QRCode()).has_value());
  h.m.reset();
}

}  // namespace
}  // namespace zeltagent
