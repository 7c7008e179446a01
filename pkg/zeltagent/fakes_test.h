// Test doubles for the manager's collaborators and a harness that wires them.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/common/controller_error.h"
#include "pkg/common/msgctx.h"
#include "pkg/log/log.h"
#include "pkg/rt/fake_clock.h"
#include "pkg/rt/timer.h"
#include "pkg/zeltagent/manager.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tunnel/common/hex.h"

namespace zeltagent::testing {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

using testsupport::Eventually;

// The lower-case hex SHA-256 of `s`: the QR text carries its hash this way.
inline std::string Sha256Hex(const std::string& s) {
  // 32 bytes is the size of a SHA-256 digest. EVP_Digest stores the length it wrote in n, and only
  // that many bytes are turned into hex.
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return tunnel::common::Hex({md, n});
}

// The process logger on a file for the test's length.
class LogCapture {
 public:
  // The logger is process-wide, so a second capture alive at the same time would take over the
  // lines of the first.
  LogCapture() {
    auto l = logging::NewLogger(dir_ / "zeltd.log", 1 << 20, 1);
    EXPECT_TRUE(l.has_value());
    if (l) logging::SetProcessLogger(*l);
  }
  ~LogCapture() { logging::SetProcessLogger(nullptr); }
  // The lines logged so far that contain `needle`, each without its level and time.
  std::vector<std::string> Lines(std::string_view needle) const {
    // The file is read afresh on each call, so a test can poll this until a line appears.
    std::vector<std::string> out;
    const std::string text = testsupport::ReadFile(dir_ / "zeltd.log");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // A last line without its newline still counts: end becomes the text size, and at then
      // passes it, which ends the loop.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find(needle) == std::string::npos) continue;
      // The needle is sought in the whole line, but only what follows the first "| " is returned:
      // "x| a| b" gives "a| b". A line without the mark is returned whole.
      const size_t msg = line.find("| ");
      out.push_back(msg == std::string::npos ? line : line.substr(msg + 2));
    }
    return out;
  }

 private:
  // Destroyed after the destructor body, so the logger is detached before its directory goes.
  testsupport::TempDir dir_{"zeltagent-log-"};
};

// The device record in memory, with failures on demand.
class FakeStore final : public DataStore {
 public:
  // The attempt is counted before the failure is decided, so deletes includes failed calls, and a
  // failed call leaves the record as it was.
  rt::Error DeleteZeltAgentData(const rt::Context&) override {
    std::lock_guard lk(mu);
    deletes++;
    if (deleteErr) return deleteErr;
    data = Data{};
    return {};
  }
  rt::Result<Data> GetZeltAgentData(const rt::Context&) override {
    std::lock_guard lk(mu);
    gets++;
    if (getErr) return getErr;
    return data;
  }
  rt::Error SetZeltAgentData(const rt::Context&, Data d) override {
    std::lock_guard lk(mu);
    // The predicate runs with mu held. It must judge by its argument alone, since calling Get() or
    // Put() from it would lock the same mutex twice.
    if (setErr && setErr(d)) return rt::NewError("disk full");
    data = std::move(d);
    return {};
  }
  Data Get() {
    std::lock_guard lk(mu);
    return data;
  }
  // Bypasses setErr, so a test can seed a record even while writes are set to fail.
  void Put(Data d) {
    std::lock_guard lk(mu);
    data = std::move(d);
  }

  // Guards the record and the failure settings; a test that changes them while the manager is
  // running must hold it. The two counters are atomic and can be read without it.
  std::mutex mu;
  Data data;
  rt::Error getErr;
  rt::Error deleteErr;
  // Returns true to fail a write of this record.
  std::function<bool(const Data&)> setErr;
  std::atomic<int> gets{0};
  std::atomic<int> deletes{0};
};

// The controller in the roles this manager calls, each answer scriptable.
class FakeController final : public Activator,
                             public CertsGetter,
                             public FeatureAuditor,
                             public FeedbackUploader {
 public:
  struct Upload {
    std::string label;  // the request label of the context
    std::string userName, email, subject, body, path;
    bool fileExisted = false;  // the archive was there while it was uploaded
  };
  rt::Result<agentctl::ActivationInfo> ActivateWithQR(const rt::Context& ctx,
                                                      const std::string& serial,
                                                      const std::string& hash) override {
    // The pattern of all the scripted calls here: record the arguments and copy the script under
    // the lock, then run the copy unlocked. A script may therefore block, or use accessors such as
    // AuditCount(), without a deadlock. An unset script means the default success.
    std::function<rt::Result<agentctl::ActivationInfo>()> fn;
    {
      std::lock_guard lk(mu);
      activations.push_back({serial, hash});
      fn = onActivate;
    }
    (void)ctx;
    if (fn) return fn();
    return Enrolled();
  }
  // The password is recorded before the answer is known, so Deactivations() lists attempts,
  // including those the script then fails.
  rt::Error Deactivate(const rt::Context& ctx, const std::string& password) override {
    std::function<rt::Error()> fn;
    {
      std::lock_guard lk(mu);
      deactivations.push_back(password);
      fn = onDeactivate;
    }
    (void)ctx;
    return fn ? fn() : rt::Error();
  }
  rt::Result<agentctl::CertsInfo> GetCerts(const rt::Context& ctx,
                                           const std::string& csrPem) override {
    // This script receives the context, so it can wait for cancellation or inspect the request
    // label.
    std::function<rt::Result<agentctl::CertsInfo>(const rt::Context&)> fn;
    {
      std::lock_guard lk(mu);
      csrs.push_back(csrPem);
      fn = onCerts;
    }
    if (fn) return fn(ctx);
    agentctl::CertsInfo c;
    c.MTLSServerAddress = "https://mtls.localhost:9443";
    c.Certificate = "CERT-PEM";
    c.OrvantaAgentCtlTrustChain = "CHAIN-PEM";
    return c;
  }
  rt::Result<agentctl::FeatureAudit> Audit(const rt::Context& ctx,
                                           const agentctl::AuditOpts& opts) override {
    std::function<rt::Result<agentctl::FeatureAudit>(const rt::Context&)> fn;
    {
      std::lock_guard lk(mu);
      audits.push_back(opts);
      // Queued answers come first and serve one call each. With one entry queued, the first audit
      // gets it and the second falls to onAudit, or to DefaultAudit() when that is unset. An empty
      // function in the queue gives DefaultAudit() for its call, without trying onAudit.
      if (!auditScript.empty()) {
        fn = auditScript.front();
        auditScript.pop_front();
      } else {
        fn = onAudit;
      }
    }
    if (fn) return fn(ctx);
    return DefaultAudit();
  }

  rt::Result<agentctl::FeedbackResponse> UploadFeedback(
      const rt::Context& ctx, const std::string& userName, const std::string& email,
      const std::string& subject, const std::string& body, const std::string& filePath) override {
    std::function<rt::Result<agentctl::FeedbackResponse>()> fn;
    {
      std::lock_guard lk(mu);
      // The file has to be looked for during the call: uploadFeedback removes the archive when it
      // returns, so a later check would not find it.
      uploads.push_back({common::MsgLabel(ctx), userName, email, subject, body, filePath,
                         ::access(filePath.c_str(), F_OK) == 0});
      fn = onUpload;
    }
    if (fn) return fn();
    return agentctl::FeedbackResponse{"TICKET-1"};
  }

  // The token differs from the "stored-token" of Restore(), so a test can tell a fresh enrolment
  // from a restored one.
  static agentctl::ActivationInfo Enrolled() {
    agentctl::ActivationInfo a;
    a.AToken = "tok-1";
    a.Status = "Success";
    a.UserID = "user@example.test";
    a.UserName = "Test User";
    a.DeviceUID = "dev-uid-1";
    a.DeviceName = "laptop";
    a.EnterpriseName = "example";
    a.EnterpriseDisplayName = "Example Inc";
    return a;
  }
  static agentctl::FeatureAudit DefaultAudit() {
    agentctl::FeatureAudit a;
    a.EnterpriseName = "example";
    a.EnterpriseDisplayName = "Example Inc";
    a.DeviceName = "laptop";
    // Neither "Block" nor "AllowWithPassword", so with this policy in force processDeactivationReq
    // passes the request on to Deactivate, with or without a password.
    a.Config.DeactivationConfig = "Allow";
    return a;
  }

  // The accessors return copies made under the lock, so a test can walk them while the manager
  // keeps calling.
  std::vector<agentctl::AuditOpts> Audits() {
    std::lock_guard lk(mu);
    return audits;
  }
  size_t AuditCount() {
    std::lock_guard lk(mu);
    return audits.size();
  }
  size_t CertCount() {
    std::lock_guard lk(mu);
    return csrs.size();
  }
  size_t ActivationCount() {
    std::lock_guard lk(mu);
    return activations.size();
  }
  std::vector<std::string> Deactivations() {
    std::lock_guard lk(mu);
    return deactivations;
  }
  std::vector<Upload> Uploads() {
    std::lock_guard lk(mu);
    return uploads;
  }

  // Guards the records and the scripts below. Scripts are best set before Run(); a later change
  // needs this lock, because the calls read them under it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> activations;  // serial, hash
  std::vector<std::string> deactivations;
  std::vector<std::string> csrs;
  std::vector<agentctl::AuditOpts> audits;
  std::vector<Upload> uploads;
  std::function<rt::Result<agentctl::ActivationInfo>()> onActivate;
  std::function<rt::Result<agentctl::FeedbackResponse>()> onUpload;
  std::function<rt::Error()> onDeactivate;
  std::function<rt::Result<agentctl::CertsInfo>(const rt::Context&)> onCerts;
  std::function<rt::Result<agentctl::FeatureAudit>(const rt::Context&)> onAudit;
  std::deque<std::function<rt::Result<agentctl::FeatureAudit>(const rt::Context&)>> auditScript;
};

// Hands out a real file as the archive and counts its clean-ups; a failure on demand.
class FakeDiag final : public DiagManager {
 public:
  // Index 7 gives a file named "7-velmoqiro-diaginfo-1.tar.gz" in the fake's directory, so a
  // repeated index reuses the same path. The call is recorded even when err makes it fail, and
  // then there is no file and no clean-up to run.
  rt::Result<DiagFile> CreateDiagDataFile(const rt::Context& ctx, int64_t index) override {
    std::lock_guard lk(mu);
    calls.push_back({common::MsgLabel(ctx), index});
    if (err) return err;
    const std::string path = fmt::format("{}/{}-velmoqiro-diaginfo-1.tar.gz", dir.path(), index);
    testsupport::WriteFile(path, "archive");
    // Runs later, from the caller, and takes mu itself, so it must not be called with mu held. It
    // captures this, so the fake has to outlive the file it handed out.
    return DiagFile{path, [this, path] {
                      std::lock_guard lk(mu);
                      cleanups++;
                      ::unlink(path.c_str());
                    }};
  }
  struct Call {
    std::string label;
    int64_t index;
  };
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  int Cleanups() {
    std::lock_guard lk(mu);
    return cleanups;
  }

  std::mutex mu;
  testsupport::TempDir dir{"fakediag-"};
  std::vector<Call> calls;
  int cleanups = 0;
  rt::Error err;
};

// Records what the manager hands the secure-connection monitor.
class FakeMonitor final : public SecConnMonitor {
 public:
  struct Update {
    bool enabled;
    secConnStatusUpdateTrigger trigger;
    SecureConnectionConfig cfg;
  };
  // Blocks until HandleDeviceStateChange(deviceStateStopped) arrives. The context is ignored, so
  // cancelling it does not end the wait.
  void Run(const rt::Context&) override {
    std::unique_lock lk(mu);
    // stopped is never cleared, so a stop that comes before Run() is not lost: the predicate
    // already holds and the wait returns at once.
    cv.wait(lk, [this] { return stopped; });
  }
  void UpdateStatusSync(const rt::Context&, bool enabled, secConnStatusUpdateTrigger trigger,
                        const SecureConnectionConfig& cfg) override {
    std::lock_guard lk(mu);
    updates.push_back({enabled, trigger, cfg});
    // Only the cloud configuration decides the subscription; updates from other triggers are
    // recorded and leave it unchanged.
    if (trigger == cloudConfigTrigger) subscribed = enabled;
  }
  void HandleDeviceStateChange(deviceState s) override {
    std::lock_guard lk(mu);
    states.push_back(s);
    if (s == deviceStateStopped) {
      stopped = true;
      cv.notify_all();
    }
  }
  // Drops the subscription but keeps the recorded updates and states, so a test can still inspect
  // what came before the reset.
  void Reset() override {
    std::lock_guard lk(mu);
    resets++;
    subscribed = false;
  }
  bool IsSubscribed() const override {
    std::lock_guard lk(mu);
    return subscribed;
  }
  bool IsToggleDisabled() const override {
    std::lock_guard lk(mu);
    return toggleDisabled;
  }
  SecureConnectionConfig CurrentConfig() const override { return {}; }
  // A fixed answer, independent of the updates received, so the UI events built from it are
  // predictable.
  ui::SecConnInfo UIInfo() const override {
    ui::SecConnInfo i;
    i.Enabled = true;
    i.Status = ui::SecConnStatusDisconnected;
    return i;
  }
  std::vector<Update> Updates() {
    std::lock_guard lk(mu);
    return updates;
  }
  std::vector<deviceState> States() {
    std::lock_guard lk(mu);
    return states;
  }

  // Mutable because the const getters lock it too.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Update> updates;
  std::vector<deviceState> states;
  bool subscribed = false;
  std::atomic<bool> toggleDisabled{false};
  bool stopped = false;
  std::atomic<int> resets{0};
};

// One end of a UI connection as the manager sees it, and the other end as a user interface.
class UIPeer : public testsupport::LineClient {
 public:
  // Delegates because the socket pair must exist before the base class, which takes one end, is
  // initialised.
  UIPeer() : UIPeer(SocketPair()) {}

  std::shared_ptr<tcp::Conn> conn;
  // The subscription's reply (the UI server, not the manager, writes it to the connection).
  std::optional<json> reply;

 private:
  struct Ends {
    int manager = -1, ui = -1;
  };
  // Only the manager's end is made non-blocking. On failure the expectation is recorded and both
  // ends stay -1.
  static Ends SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return {fds[0], fds[1]};
  }
  explicit UIPeer(Ends e)
      : testsupport::LineClient(testsupport::AdoptFd{e.ui}),
        conn(std::make_shared<tcp::Conn>(e.manager)) {}
};

// Absent keys fall back to values: without "type" the event never matches, and without
// "update_type" it counts as 0. So IsUpdate(ev, 0) accepts a type 0 event that has no update type.
inline bool IsUpdate(const json& ev, int updateType) {
  return ev.value("type", -1) == 0 && ev.value("update_type", 0) == updateType;
}

// A manager over fakes, on a fake clock.
struct Harness {
  // The tweak runs after the defaults are filled in and before the manager is built, so it can
  // replace any option. Building does not start the manager; a test calls Run() itself, which
  // leaves room to prepare the store and scripts first.
  explicit Harness(std::function<void(ManagerOpts&)> tweak = {}) {
    ManagerOpts o;
    o.product = "velmoqiro";
    o.productTag = "velqiro";
    o.serial = "SERIAL-1";
    o.uaGetter = [](const rt::Context&) { return std::string("Agent/1.0 (Test OS; x64)"); };
    o.dataStore = store;
    // One object plays all four controller roles, so a test finds the calls and scripts in a
    // single place.
    o.activator = ctl;
    o.certsGetter = ctl;
    o.featureAuditor = ctl;
    o.feedbackUploader = ctl;
    o.onAgentCtlDomainPrefixFound = [this](const std::string& p) {
      std::lock_guard lk(mu);
      prefixes.push_back(p);
    };
    o.onATokenUpdate = [this](const std::string& t) {
      std::lock_guard lk(mu);
      tokens.push_back(t);
    };
    o.onCertsFound = [this](const CertData& c) -> rt::Error {
      std::lock_guard lk(mu);
      // Recorded before certsErr is returned, so Certs() also lists certificates that the callback
      // refused.
      certs.push_back(c);
      return certsErr;
    };
    o.serviceIDs.exact = {{"ORVN", "orvnta"}};
    o.serviceIDs.prefixes = {{"OR", "orvnta"}, {"S1", "svcone"}};
    o.serviceIDs.fallback = "zeltqa.";
    o.clock = &clock;
    // A constant offset keeps results independent of the time zone of the machine running the
    // test.
    o.tzOffset = [](rt::SysTime) { return int64_t{19800}; };
    // Records the code instead of ending the process, which would take the test runner with it.
    o.exitProcess = [this](int code) {
      std::lock_guard lk(mu);
      exitCodes.push_back(code);
    };
    if (tweak) tweak(o);
    m = NewManager(std::move(o));
  }
  ~Harness() {
    if (m) Stop();
  }

  // Run() reports failure as an error, so a false value is success. ASSERT returns from this
  // helper only; the calling test continues.
  void Run() { ASSERT_FALSE(m->Run()); }
  // The deadline is passed to the manager through the context. m stays set afterwards, so after an
  // explicit call the destructor calls Stop() again.
  void Stop() {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
    EXPECT_FALSE(m->Stop(ctx));
    cancel();
  }

  rt::Context Ctx(uint32_t endID = 7) {
    return common::WithMsgCtx(rt::Context::Background(), common::MsgCtxFromEndID(endID));
  }
  // An empty result means either that there was no reply event or that the call failed; the
  // expectation marks the second case as a test failure.
  std::optional<ui::KaltoEvent> Send(const ui::KaltoRequest& req,
                                     std::shared_ptr<tcp::Conn> conn = nullptr) {
    auto r = m->ProcessUIServerMessage(Ctx(req.EndID), conn, req);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // Goes through the event's text form, so tests check the JSON a user interface would read rather
  // than the C++ fields.
  std::optional<json> SendJSON(const ui::KaltoRequest& req) {
    auto ev = Send(req);
    if (!ev) return std::nullopt;
    return json::parse(ev->String());
  }
  // Subscribes a new peer and returns it with its reply read.
  std::unique_ptr<UIPeer> Subscribe() {
    auto peer = std::make_unique<UIPeer>();
    ui::KaltoRequest req;
    req.Type = ui::RequestTypeSubscribe;
    // The peer's connection goes with the request, which ties the subscription to that socket.
    // Send() returns the reply as a value, so it is kept in peer->reply and not read from the
    // socket.
    auto ev = Send(req, peer->conn);
    EXPECT_TRUE(ev.has_value());
    if (ev) peer->reply = json::parse(ev->String());
    return peer;
  }
  std::string QRCode(bool regenerate = false) {
    ui::KaltoRequest req;
    req.Type = ui::RequestTypeActivationQR;
    req.ActivationQRInfoReq.RegenerateQRCode = regenerate;
    auto ev = Send(req);
    // An empty string stands for no reply. A reply is expected to carry a Response, since it is
    // dereferenced directly.
    return ev ? ev->Response->ActivationQRInfo.Code : "";
  }
  // An empty result means the code was accepted, as Enrol() relies on; an event carries the
  // refusal.
  std::optional<ui::KaltoEvent> Activate(const std::string& code, const std::string& svc = "") {
    ui::KaltoRequest req;
    req.Type = ui::RequestTypeActivation;
    req.ActivationReq.QRActivationReq.Code = code;
    req.ActivationReq.QRActivationReq.SvcID = svc;
    return Send(req);
  }
  // An empty result means success: processUIDeactivationReq builds an event only for a failure.
  std::optional<ui::KaltoEvent> Deactivate(const std::string& password) {
    ui::KaltoRequest req;
    req.Type = ui::RequestTypeDeactivation;
    req.DeactivationReq.Password = password;
    return Send(req);
  }
  message::DeactivationResponse CLIDeactivate(const std::string& password) {
    message::Request req;
    req.Type = message::TypeDeactivationRequest;
    // The request and the context carry the same number, 41, because the reply takes its EndID
    // from the context label when there is one and from the request otherwise.
    req.EndID = 41;
    req.DeactivationRequest = message::DeactivationRequest{password};
    auto r = m->ProcessAgentServerMessage(Ctx(41), req);
    EXPECT_TRUE(r.has_value() && r->has_value());
    if (!r || !*r) return {};
    EXPECT_EQ((*r)->Type, message::TypeDeactivationResponse);
    EXPECT_EQ((*r)->EndID, 41u);
    return *(*r)->DeactivationResponse;
  }
  // Enrols through the QR flow and waits for the first audit to be applied.
  void Enrol(UIPeer* peer = nullptr) {
    const std::string code = QRCode();
    ASSERT_FALSE(Activate(code).has_value());
    // Audit() records the call before it answers, so this wait proves only that an audit was
    // requested. The count is cumulative: a second enrolment on the same harness passes here at
    // once and needs its own wait.
    ASSERT_TRUE(Eventually([this] { return ctl->AuditCount() >= 1; }));
    if (peer) {
      // With a peer, the wait goes on until a full status event says the feature data is
      // available. The nested keys are indexed only after the first two checks, since operator[]
      // on a const JSON value requires the key to exist.
      ASSERT_TRUE(peer->ReadUntil([](const json& ev) {
        return ev.value("type", -1) == 0 && !ev.contains("update_type") &&
               ev["agentinfo"]["features"]["data_available"] == true;
      }));
    }
  }
  // Starts with a stored enrolment.
  void Restore(bool withCert = true) {
    Data d;
    d.ActToken = "stored-token";
    d.DeviceUID = "dev-uid-1";
    d.DeviceName = "laptop";
    d.EnterpriseName = "example";
    d.EnterpriseDisplayName = "Example Inc";
    d.UserID = "user@example.test";
    d.UserName = "Test User";
    d.AgentCtlDomainPrefix = "svcone";
    if (withCert) {
      d.CertData.MTLSServerAddress = "https://mtls.localhost:9443";
      d.CertData.Key = {'K'};
      d.CertData.Cert = {'C'};
      d.CertData.OrvantaAgentCtlTrustChain = {'T'};
    }
    store->Put(d);
  }

  // Like the other accessors, returns a copy under mu, because the callbacks may append from the
  // manager's tasks.
  std::vector<std::string> Tokens() {
    std::lock_guard lk(mu);
    return tokens;
  }
  std::vector<std::string> Prefixes() {
    std::lock_guard lk(mu);
    return prefixes;
  }
  std::vector<int> ExitCodes() {
    std::lock_guard lk(mu);
    return exitCodes;
  }
  std::vector<CertData> Certs() {
    std::lock_guard lk(mu);
    return certs;
  }

  // The manager holds a pointer to this clock, so it must be declared before m.
  rt::FakeClock clock;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeController> ctl = std::make_shared<FakeController>();
  std::mutex mu;
  std::vector<std::string> prefixes;
  std::vector<std::string> tokens;
  std::vector<CertData> certs;
  rt::Error certsErr;
  std::vector<int> exitCodes;
  // Declared last and so destroyed first: the callbacks capture this, and the clock, mutex and
  // vectors they use must still exist while the manager goes away.
  std::unique_ptr<Manager> m;
};

}  // namespace zeltagent::testing
