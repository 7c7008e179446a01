/*
 * These tests drive the agent's controller operations (activation, deactivation, certificates,
 * audit, gateway information, profiles, gateway list, feedback) over real TLS connections to an
 * in-process fake controller. A test calls an operation on ops_, then checks both the decoded
 * result and the exact request body that the fake recorded. Script replaces the fake's own answer
 * where a test needs a particular status, header or body. Operations that need a device
 * certificate are preceded by Enrol, which puts the token and certificate into the shared client_.
 * Two tests bring their own peers: a raw TLS server that keeps the request head as sent, and a
 * one-command control socket standing in for a gateway.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/clients/http/agentctl/agentctl.h"
#include "pkg/clients/http/test_env.h"
#include "pkg/common/controller_error.h"
#include "pkg/common/utils/csr.h"
#include "tests/support/files.h"

namespace httpclient::testing {
namespace {

using fakecontroller::Reply;
namespace oac = orvantaagentcontroller;

// Fixture that puts the operations object on top of the fake controller and client held by the
// base class. Tests change credentials through client_ and call operations through ops_, which
// share the same client.
class OperationsTest : public ControllerTest {
 protected:
  // The base class has to run first, because Rebuild hands client_ to the new operations object.
  void SetUp() override {
    ControllerTest::SetUp();
    Rebuild();
  }
  // Replaces only the operations object and keeps client_, so a token and certificate installed by
  // an earlier Enrol stay in force. ProfileRequest relies on this to add a lease callback after
  // enrolling.
  void Rebuild(agentctl::DhcpLeaseExpiryFn dhcp = {}) {
    ops_ = std::make_unique<agentctl::ZeltAgentClient>(client_, std::move(dhcp));
  }
  // Enrols through the fake and installs a device certificate, as the manager does.
  void Enrol() {
    // No activation request is sent: the token is read straight from the fake, so the requests it
    // has recorded stay those of the test itself.
    client_->UpdateAToken(fake_->enrolment().aToken);
    ASSERT_FALSE(client_->UpdateMTLSClientConfig(DeviceCerts(*fake_, "dev")));
  }
  // Returns the one request recorded for a path. The count covers the whole test so far, so call
  // it before a second request goes to the same path. It uses EXPECT because a fatal assertion
  // cannot be used in a function that returns a value; with no request it hands back an empty
  // record, and the caller's comparisons then fail without an out-of-range access.
  fakecontroller::Recorded Only(const std::string& path) {
    auto reqs = fake_->RequestsFor(path);
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? fakecontroller::Recorded{} : reqs[0];
  }
  std::unique_ptr<agentctl::ZeltAgentClient> ops_;
};

// Builds discovery results with different private and public IPv4 addresses, so a request that
// swaps the two is noticed. Without withV6 the IPv6 half stays at its defaults, which still
// appears in requests as empty objects.
agentctl::CombinedInfo Discovery(bool withV6) {
  agentctl::CombinedInfo d;
  d.InfoV4.PrivateAddrPort = netaddr::MustParseAddrPort("192.168.1.20:40000");
  d.InfoV4.PublicAddrPort = netaddr::MustParseAddrPort("203.0.113.7:61000");
  d.InfoV4.Interface.Name = "eth0";
  if (withV6) {
    d.InfoV6.PrivateAddrPort = netaddr::MustParseAddrPort("[2001:db8::5]:40000");
    d.InfoV6.PublicAddrPort = netaddr::MustParseAddrPort("[2001:db8::5]:40000");
    d.InfoV6.Interface.Name = "eth0";
  }
  return d;
}

TEST_F(OperationsTest, QRActivationFlow) {
  // Before the scan is registered the fake answers HashNotFound. That is a result and not an
  // error, and it comes with an empty token, so a caller can ask again with the same text.
  auto pending = ops_->ActivateWithQR(LabelledCtx(), "SER-1", "the-random-text");
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->Status, "HashNotFound");
  EXPECT_EQ(pending->AToken, "");
  EXPECT_EQ(Only("/v2/qract").body, R"({"hash":"the-random-text","serial":"SER-1"})");

  // The scan identifies the activation by the SHA-256 hex of the text, while the device's request
  // above carried the text itself under "hash".
  ASSERT_TRUE(fake_->RegisterScan(R"({"ichash":")" + fakecontroller::Sha256Hex("the-random-text") +
                                  R"(","tua":"x"})"));
  auto done = ops_->ActivateWithQR(LabelledCtx(), "SER-1", "the-random-text");
  ASSERT_TRUE(done) << done.error().text();
  const auto e = fake_->enrolment();
  EXPECT_EQ(done->Status, "Success");
  EXPECT_EQ(done->AToken, e.aToken);
  EXPECT_EQ(done->UserID, e.userID);
  EXPECT_EQ(done->UserName, e.userName);
  EXPECT_EQ(done->DeviceUID, e.deviceUID);
  EXPECT_EQ(done->DeviceName, e.deviceName);
  EXPECT_EQ(done->EnterpriseName, e.enterpriseName);
  EXPECT_EQ(done->EnterpriseDisplayName, e.enterpriseDisplayName);
}

// Each failing case supplies one more field than the case before it, so the expected error names
// the first field still missing and thereby fixes the order of the checks.
TEST_F(OperationsTest, QRActivationRequiredFieldsInOrder) {
  // Holds every body field but not the token, which travels in the A-Token reply header; the first
  // case therefore fails on the token alone.
  const std::string full =
      R"({"status":"Success","user_id":"u","user_name":"n","deviceid":"d","device_name":"dn",)"
      R"("enterprise_name":"e","enterprise_display_name":"ed"})";
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;
  };
  // The checks apply to AdminApprovalRequired as well as Success, as the "no enterprise" case
  // shows. A status such as DuplicateName passes with neither token nor user, so callers must look
  // at Status before using the other fields.
  const std::vector<Case> cases = {
      {"no token despite every field", {200, {}, full}, "empty aToken"},
      {"nothing but the status",
       {200, {{"A-Token", "t"}}, R"({"status":"Success"})"},
       "empty userID"},
      {"no user name",
       {200, {{"A-Token", "t"}}, R"({"status":"Success","user_id":"u"})"},
       "empty userName"},
      {"no device",
       {200, {{"A-Token", "t"}}, R"({"status":"Success","user_id":"u","user_name":"n"})"},
       "empty deviceUID"},
      {"no enterprise",
       {200,
        {{"A-Token", "t"}},
        R"({"status":"AdminApprovalRequired","user_id":"u","user_name":"n","deviceid":"d"})"},
       "empty enterprise name"},
      {"no display name",
       {200,
        {{"A-Token", "t"}},
        R"({"status":"Success","user_id":"u","user_name":"n","deviceid":"d","enterprise_name":"e"})"},
       "empty enterprise display name"},
      {"device name not required",
       {200,
        {{"A-Token", "t"}},
        R"({"status":"Success","user_id":"u","user_name":"n","deviceid":"d","enterprise_name":"e","enterprise_display_name":"ed"})"},
       ""},
      {"other statuses unchecked", {200, {}, R"({"status":"DuplicateName"})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Script("v2/qract", c.reply);
    auto r = ops_->ActivateWithQR(LabelledCtx(), "s", "h");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
}

// An error reply with an "ec" code must reach the caller as a controller error without a prefix in
// its text, while a reply that is not JSON gives an ordinary wrapped error.
TEST_F(OperationsTest, ControllerErrorsComeBackUnwrapped) {
  fake_->Script("v2/qract", Reply{400, {}, R"({"ec":21,"msg":"Invalid Activation Code"})"});
  auto r = ops_->ActivateWithQR(LabelledCtx(), "s", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Error Code:[21] Desc:[Invalid Activation Code]");
  // Wraps the error once more to check that the code can still be found through an outer layer.
  const auto* ce = common::AsControllerError(rt::Errorf("outer: %w", r.error()));
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, 21);

  // With no "msg" in the reply the text ends after the code, with no empty Desc part.
  fake_->Script("v2/dact", Reply{403, {}, R"({"ec":7})"});
  auto err = ops_->Deactivate(LabelledCtx(), "pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Error Code:[7]");

  fake_->Script("/v3/audit", Reply{500, {}, "oops", "text/plain"});
  auto a = ops_->Audit(LabelledCtx(), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(common::AsControllerError(a.error()), nullptr);
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // JSON parser's own wording free.
  EXPECT_EQ(
      a.error().text().rfind(
          "send receive agent ctl req: respStatus:[500 Internal Server Error] json unmarshal: ", 0),
      0u)
      << a.error().text();
}

TEST_F(OperationsTest, Deactivation) {
  // The token is enough here: deactivation is exercised without installing a device certificate.
  client_->UpdateAToken(fake_->enrolment().aToken);
  // An empty password is accepted and still sent as an empty field, not left out.
  ASSERT_FALSE(ops_->Deactivate(LabelledCtx(), ""));
  EXPECT_EQ(Only("/v2/dact").body, R"({"password":""})");

  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  // Success is 204, 200 with an empty body, or a redirect that names a location. Even "{}" as the
  // body of a 200 is a failure, and so is a 302 with no Location header.
  const Case cases[] = {
      {"204", {204}, true},
      {"200 empty", {200}, true},
      {"redirect with location", {302, {{"Location", "https://svcone.localhost/"}}}, true},
      {"200 with a body", {200, {}, "{}"}, false},
      {"redirect without location", {302}, false},
  };
  for (const auto& c : cases) {
    fake_->Script("v2/dact", c.reply);
    auto err = ops_->Deactivate(LabelledCtx(), "pw");
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.text();
  }
}

// The counterpart of the redirect case in Deactivation: for an audit the same kind of 302 is a
// failure, and the error quotes the Location value.
TEST_F(OperationsTest, RedirectIsAnErrorWhereNoneIsExpected) {
  Enrol();
  fake_->Script("/v3/audit", Reply{302, {{"Location", "https://svctwo.localhost/v3/audit"}}});
  auto a = ops_->Audit(LabelledCtx(), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(
      a.error().text(),
      "send receive agent ctl req: unexpected redirect to:[https://svctwo.localhost/v3/audit]");
}

TEST_F(OperationsTest, CertificateFromTheDeviceCA) {
  // Only the token is installed, since the device certificate is what this request is meant to
  // obtain.
  client_->UpdateAToken(fake_->enrolment().aToken);
  utils::CSRSubject subject;
  subject.CommonName = "device-uid-7";
  subject.Country = {"US"};
  auto csr = utils::GenerateCSR(subject);
  ASSERT_TRUE(csr);
  auto certs = ops_->GetCerts(LabelledCtx(), csr->CSR);
  ASSERT_TRUE(certs) << certs.error().text();
  EXPECT_EQ(certs->MTLSServerAddress, fake_->MTLSServerAddress());
  EXPECT_EQ(certs->OrvantaAgentCtlTrustChain, ReadTestFile("ca.pem"));
  EXPECT_EQ(certs->AToken, fake_->enrolment().aToken);
  // The request carried the PEM as base64.
  auto body = jsonx::Parse(Only("/v1/mtcsr").body);
  ASSERT_TRUE(body);
  // Decoding turns the base64 field back into bytes, so the comparison below is against the PEM
  // text itself.
  auto decoded = jsonx::Decode<oac::MTCSRRequest>(body->dump());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->CSR.begin(), decoded->CSR.end()), csr->CSR);

  // The certificate works on the mutual-TLS listener.
  ASSERT_FALSE(client_->UpdateMTLSClientConfig(
      {certs->MTLSServerAddress, csr->Key, certs->Certificate, certs->OrvantaAgentCtlTrustChain}));
  auto audit = ops_->Audit(LabelledCtx(), {});
  ASSERT_TRUE(audit) << audit.error().text();
  // The listener reads this name from the client certificate. It equals the CSR's common name,
  // which proves that the newly issued certificate was presented.
  EXPECT_EQ(fake_->RequestsFor("/v3/audit").at(0).clientCN, "device-uid-7");
}

TEST_F(OperationsTest, CertificateReplyChecks) {
  struct Case {
    const char* body;
    const char* wantErr;
  };
  // Each of the first three replies lacks one required field. The last has all three and no token
  // header, and succeeds with an empty AToken, so the token is not required here.
  const Case cases[] = {
      {R"({"crt":"Yw==","mtlssa":"https://m"})", "empty agent-ctl trust-chain"},
      {R"({"aactc":"Yw==","mtlssa":"https://m"})", "empty certificate"},
      {R"({"aactc":"Yw==","crt":"Yw=="})", "empty mtls server address"},
      {R"({"aactc":"Yw==","crt":"Yw==","mtlssa":"https://m"})", ""},  // "astc" not needed
  };
  for (const auto& c : cases) {
    fake_->Script("v1/mtcsr", Reply{200, {}, c.body});
    // "csr" is no real request, yet the last case succeeds: GetCerts sends the bytes without
    // parsing them first.
    auto r = ops_->GetCerts(LabelledCtx(), "csr");
    if (*c.wantErr == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      // "Yw==" is base64 for the single letter c, so the certificate is handed over already
      // decoded.
      EXPECT_EQ(r->Certificate, "c");
      EXPECT_EQ(r->AToken, "");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
}

TEST_F(OperationsTest, Audit) {
  Enrol();
  // The offset is in seconds: 19800 is five and a half hours. The sysmon version is left unset and
  // still goes out as explicit zeros.
  auto a = ops_->Audit(LabelledCtx(), {19800});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(Only("/v3/audit").body,
            R"({"time_offset_sec":19800,"sysmon_version":{"major":0,"minor":0}})");
  EXPECT_EQ(a->AToken, fake_->enrolment().aToken);
  EXPECT_EQ(a->EnterpriseDisplayName, "Example Enterprise");
  EXPECT_TRUE(a->Features.SecureConnection);
  EXPECT_EQ(a->SecureConnectionConfig.V4DiscoveryServerInfo.Addresses,
            std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(a->SecureConnectionConfig.V4DiscoveryServerInfo.Ports, std::vector<uint32_t>{3478});
  EXPECT_TRUE(a->SecureConnectionConfig.PAGSelectionAllowed);
  EXPECT_EQ(a->SecureConnectionConfig.NetworkUnstabilityConfig.HBFailureWindowIntervalSec, 60);
  EXPECT_EQ(a->Config.DeactivationConfig, "Allow");

  // Two wire names differ from the fields they fill: "start_sec_con" sets DefaultEnabled and
  // "toggle_disabled" sets ToggleDisabled. The scripted reply has no A-Token header, which leaves
  // AToken empty without failing the audit.
  fake_->Script(
      "/v3/audit",
      Reply{
          200,
          {},
          R"({"enterprise_name":"e","sc_config":{"start_sec_con":true,"toggle_disabled":true}})"});
  a = ops_->Audit(LabelledCtx(), {});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->SecureConnectionConfig.DefaultEnabled);
  EXPECT_TRUE(a->SecureConnectionConfig.ToggleDisabled);
  EXPECT_EQ(a->AToken, "");

  // A reply without "sc_config" is valid and gives empty addresses and false flags.
  fake_->Script("/v3/audit", Reply{200, {}, R"({"enterprise_name":"e"})"});
  a = ops_->Audit(LabelledCtx(), {});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->SecureConnectionConfig.V4DiscoveryServerInfo.Addresses.empty());
  EXPECT_FALSE(a->SecureConnectionConfig.DefaultEnabled);
}

TEST_F(OperationsTest, GatewayInformationRequest) {
  Enrol();
  agentctl::GetPAGInfoOpts opts;
  opts.UserEmail = "user@example.test";
  opts.DiscInfo = Discovery(false);
  opts.PreferredPAG = {"pag-9", "edgeGroup"};
  // Algorithms are sent as numbers in the order given: AEAD_AES_GCM256 becomes 7 and NULL_ becomes
  // 1, hence [7,1] below.
  opts.SupportedAlgos = {oac::TunnelEncryptionAlgorithm::AEAD_AES_GCM256,
                         oac::TunnelEncryptionAlgorithm::NULL_};
  auto info = ops_->GetPAGInfo(LabelledCtx(), opts);
  ASSERT_TRUE(info) << info.error().text();
  auto r = Only("/v3/sc/paginfo");
  // Comparing the whole text also pins the key order and what is left out. The public address
  // becomes ext_ip_port and the private one wan_ip_port; the unset IPv6 addresses become {} while
  // intf_name stays as an empty string.
  EXPECT_EQ(
      r.body,
      R"({"user":{"email":"user@example.test"},"preferred_pag":{"id":"pag-9","type":"edgeGroup"},)"
      R"("agent_disc_info":{"v4_discovery_details":{"ext_ip_port":{"ip":"203.0.113.7","port":61000},)"
      R"("wan_ip_port":{"ip":"192.168.1.20","port":40000},"intf_name":"eth0"},)"
      R"("v6_discovery_details":{"ext_ip_port":{},"wan_ip_port":{},"intf_name":""}},)"
      R"("supported_algos":[7,1]})");
  EXPECT_EQ(info->Info.PAGID, "pag-1");
  EXPECT_EQ(info->Info.RuPAGAddress, "127.0.0.1:8080");
  EXPECT_EQ(info->Info.PagDiscoveryInfo.V4DiscoveryInfo.ExternalIPPort.Port, 4500u);
  EXPECT_EQ(info->AToken, fake_->enrolment().aToken);
}

TEST_F(OperationsTest, ProfileRequest) {
  Enrol();
  std::vector<std::pair<std::vector<uint8_t>, std::string>> leaseAsks;
  // Records what the client asks for and returns a fixed time, so both the arguments and the value
  // placed in the request can be checked.
  Rebuild([&leaseAsks](const std::vector<uint8_t>& ip, const std::string& intf) {
    leaseAsks.emplace_back(ip, intf);
    return std::string("2030-01-02T03:04:05Z");
  });
  agentctl::GetSecConnProfileOpts opts;
  opts.UserEmail = "u@x";
  opts.DiscInfo = Discovery(true);
  // The address is sent in lower case with two digits per byte, so 0xAB gives "ab" and 0x00 gives
  // "00".
  opts.DiscInfo.InfoV4.Interface.HardwareAddr = {0x02, 0xAB, 0x00, 0x10, 0x20, 0xff};
  opts.SupportedAlgos = {oac::TunnelEncryptionAlgorithm::AEAD_AES_GCM128};
  opts.SeedData.ID = "1700000000";
  // The two characters "ab" are what gets base64-encoded, giving "YWI="; the text is not turned
  // into the byte 0xab first.
  opts.SeedData.PublicSeedHex = "ab";
  // Sent as Unix seconds. The activation time is not set, so the expected body has no "activation"
  // key.
  opts.SeedData.CreationTime = rt::SysTime(std::chrono::seconds(1700000000));
  opts.SeedData.Status = tunnel::proto::SeedStatus::Created;
  opts.RupagSuccess = true;
  // False is sent explicitly as "direct_over_lan", unlike an empty lease or hardware address,
  // which is dropped.
  opts.DirectlyConnectedToPAG = false;
  auto p = ops_->GetSecConnProfile(LabelledCtx(), opts);
  ASSERT_TRUE(p) << p.error().text();
  auto r = Only("/v3/sc/profile");
  EXPECT_EQ(
      r.body,
      R"({"user":{"email":"u@x"},"preferred_pag":{},"agent_disc_info":{"v4_discovery_details":)"
      R"({"ext_ip_port":{"ip":"203.0.113.7","port":61000},"wan_ip_port":{"ip":"192.168.1.20","port":40000},)"
      R"("intf_name":"eth0"},"v6_discovery_details":{"ext_ip_port":{"ip":"2001:db8::5","port":40000},)"
      R"("wan_ip_port":{"ip":"2001:db8::5","port":40000},"intf_name":"eth0"}},)"
      R"("agent_seed":{"id":"1700000000","seed":"YWI=","creation":1700000000,"status":1},)"
      R"("rupag_success":true,"supported_algos":[6],"dhcp_lease_expiry":"2030-01-02T03:04:05Z",)"
      R"("hwaddr":"02:ab:00:10:20:ff","direct_over_lan":false})");
  // The lease is looked up once, for the private IPv4 address as four raw bytes and its interface,
  // even though IPv6 details are present too.
  ASSERT_EQ(leaseAsks.size(), 1u);
  EXPECT_EQ(leaseAsks[0].first, (std::vector<uint8_t>{192, 168, 1, 20}));
  EXPECT_EQ(leaseAsks[0].second, "eth0");

  EXPECT_TRUE(p->Info.CreateTunnel);
  EXPECT_EQ(p->Info.Algo, oac::TunnelEncryptionAlgorithm::AEAD_AES_GCM256);
  EXPECT_EQ(p->Info.AgentInfo.TunnelAddress, "100.64.0.2/32");
  EXPECT_EQ(p->Info.PAGInfo.Seed.Seed.size(), 32u);
  EXPECT_EQ(p->Info.RoutingInfo.RouteInfo.Inclusion, std::vector<std::string>{"10.99.0.0/16"});
}

// A gateway's control socket that answers one command, bounded in time.
class OneShotControl {
 public:
  // The socket is bound and listening before the thread starts, so a connection made right after
  // construction is queued even if the thread has not reached accept yet.
  explicit OneShotControl(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must be shorter than sun_path; the zeroed structure then supplies the terminating
    // NUL.
    std::copy(path.begin(), path.end(), a.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Gives up after ten seconds without a connection, so joining the thread ends even in a test
      // where nobody connects.
      if (::poll(&p, 1, 10000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // A command ends at a newline and may arrive in several pieces. A timeout, an error or a
      // closed connection also ends the loop, leaving what has arrived so far as the command.
      while (in.find('\n') == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      command = in;
      // The test later expects "cdef" as the gateway seed in the profile, which shows that this
      // answer made its way through the fake controller.
      const std::string reply = R"({"gw_public": "cdef", "spi": 42})"
                                "\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~OneShotControl() {
    // Join before closing, because the thread still polls and accepts on fd_. After Command the
    // thread is already joined and joinable is false.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The command received, once the exchange has ended.
  std::string Command() {
    // The join orders the thread's write of command before this read, so no lock is needed. It
    // waits until the exchange has ended or timed out.
    if (thread_.joinable()) thread_.join();
    return command;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string command;
  std::thread thread_;
};

TEST_F(OperationsTest, ProfileFromARegisteredGateway) {
  Enrol();
  testsupport::TempDir dir;
  {
    // Lives in an inner block, so the thread is joined and the socket closed before the temporary
    // directory goes away.
    OneShotControl control(dir.path() + "/gw.sock");
    fakecontroller::Gateway g;
    g.controlSocket = dir.path() + "/gw.sock";
    g.espIP = "203.0.113.2";
    g.hbIP = "198.51.100.1";
    g.ruPagURL = "http://203.0.113.2:8080/ru";
    g.inclusions = {"198.51.100.0/24"};
    g.searchDomains = {"corp.example"};
    // This is the controller's numbering: 6 comes back below as AEAD_AES_GCM128, whereas the
    // gateway is sent 1 for the same algorithm.
    g.algo = 6;
    fake_->SetGateway(g);
    agentctl::GetSecConnProfileOpts opts;
    opts.DiscInfo = Discovery(false);
    opts.SeedData.ID = "1700000000";
    opts.SeedData.PublicSeedHex = "abab";
    auto p = ops_->GetSecConnProfile(LabelledCtx(), opts);
    ASSERT_TRUE(p) << p.error().text();
    const auto& i = p->Info;
    EXPECT_EQ(i.PAGInfo.ID, "pag-1");
    // The seed bytes are the characters of the gateway's answer, not the bytes that its hex digits
    // would stand for.
    EXPECT_EQ(std::string(i.PAGInfo.Seed.Seed.begin(), i.PAGInfo.Seed.Seed.end()), "cdef");
    EXPECT_EQ(i.PAGInfo.Seed.ID, "G1");
    EXPECT_EQ(i.PAGInfo.Heartbeat.IP, "198.51.100.1");
    EXPECT_EQ(i.PAGInfo.DiscoveryInfo.V4DiscoveryInfo.ExternalIPPort.IP, "203.0.113.2");
    EXPECT_EQ(i.AgentInfo.Seed.ID, "1700000000");
    EXPECT_EQ(std::string(i.AgentInfo.Seed.Hash.begin(), i.AgentInfo.Seed.Hash.end()),
              "device-hash-text");
    EXPECT_EQ(i.Algo, oac::TunnelEncryptionAlgorithm::AEAD_AES_GCM128);
    EXPECT_EQ(i.RoutingInfo.RouteInfo.Inclusion, std::vector<std::string>{"198.51.100.0/24"});
    EXPECT_EQ(i.RoutingInfo.DNS.SearchDomains, std::vector<std::string>{"corp.example"});
    EXPECT_TRUE(i.CreateTunnel);

    auto info = ops_->GetPAGInfo(LabelledCtx(), {});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Info.RuPAGAddress, "http://203.0.113.2:8080/ru");
    auto list = ops_->FetchPAGList(LabelledCtx(), {});
    ASSERT_TRUE(list);
    // Registering a gateway adds an entry: the fake's list holds one in the GatewayList test.
    ASSERT_EQ(list->List.PAGs.size(), 2u);
    EXPECT_EQ(list->List.PAGs[0].ID, "pag-1");

    // The device's seed reached the gateway, with the algorithm in the gateway's numbering.
    auto cmd = nlohmann::json::parse(control.Command(), nullptr, false);
    // The parser was told not to throw, so an empty or cut-off command shows up here as a value
    // that is not an object.
    ASSERT_TRUE(cmd.is_object());
    EXPECT_EQ(cmd["cmd"], "sa");
    EXPECT_EQ(cmd["device_public"], "abab");
    EXPECT_EQ(cmd["device_seed_id"], "1700000000");
    EXPECT_EQ(cmd["algo"], 1);
    EXPECT_EQ(cmd["device_id"], fake_->enrolment().deviceUID);
  }
}

// Uses the raw server because the point is the header's exact bytes: its spelling, and the fact
// that it is sent with an empty value.
TEST_F(OperationsTest, EmptyRedirectHeaderOnlyOnGatewayInformationAndProfile) {
  RawTLSServer raw;
  auto opts = ClientOptions();
  // Points the client at the raw server's port in place of the fake's; nothing is enrolled, so all
  // four requests go to the domain address.
  opts.DomainSuffix = ".localhost:" + std::to_string(raw.port());
  agentctl::ZeltAgentClient ops(NewClient(opts));
  ASSERT_TRUE(ops.GetPAGInfo(LabelledCtx(), {}));
  ASSERT_TRUE(ops.GetSecConnProfile(LabelledCtx(), {}));
  ASSERT_TRUE(ops.FetchPAGList(LabelledCtx(), {}));
  ASSERT_TRUE(ops.Audit(LabelledCtx(), {}));
  auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 4u);
  // In call order. The server handles one connection at a time and each call waits for its reply,
  // so heads[i] belongs to the i-th call.
  const bool want[] = {true, true, false, false};
  for (size_t i = 0; i < heads.size(); i++) {
    // The leading line break ties the match to the start of a header line, and the trailing one
    // proves the value is empty.
    EXPECT_EQ(heads[i].find("\r\nX-Redirecturi:\r\n") != std::string::npos, want[i]) << heads[i];
  }
}

// Shows which seed values are left out of the JSON: statuses 0, 5 and -1 disappear while 1 and 4
// are sent, and an activation time of zero or below is dropped.
TEST_F(OperationsTest, SeedStatusAndTimes) {
  struct Case {
    int32_t status;
    int64_t activation;
    const char* want;
  };
  const Case cases[] = {
      {1, 0, R"({"status":1})"},
      {4, 5, R"({"activation":5,"status":4})"},
      {0, 0, "{}"},
      {5, 0, "{}"},
      {-1, -86400, "{}"},  // a time before 1970 is never sent as a huge unsigned number
  };
  for (const auto& c : cases) {
    agentctl::SeedData s;
    s.Status = static_cast<tunnel::proto::SeedStatus>(c.status);
    s.ActivationTime = rt::SysTime(std::chrono::seconds(c.activation));
    EXPECT_EQ(jsonx::Encode(agentctl::ToSeed(s)), c.want) << c.status;
  }
}

TEST_F(OperationsTest, ProfileWithoutHardwareAddressOrLease) {
  Enrol();
  // An empty string from the callback means no known lease, and the field is then absent from the
  // request instead of being sent empty.
  Rebuild([](const std::vector<uint8_t>&, const std::string&) { return std::string(); });
  agentctl::GetSecConnProfileOpts opts;
  opts.DiscInfo = Discovery(false);
  opts.DirectlyConnectedToPAG = true;
  ASSERT_TRUE(ops_->GetSecConnProfile(LabelledCtx(), opts));
  auto body = jsonx::Parse(Only("/v3/sc/profile").body);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("hwaddr"));
  EXPECT_FALSE(body->contains("dhcp_lease_expiry"));
  EXPECT_EQ((*body)["direct_over_lan"], true);
}

TEST_F(OperationsTest, GatewayList) {
  Enrol();
  auto list =
      ops_->FetchPAGList(LabelledCtx(), {{oac::TunnelEncryptionAlgorithm::AEAD_AES_GCM256}});
  ASSERT_TRUE(list) << list.error().text();
  auto r = Only("/v2/sc/paglist");
  EXPECT_EQ(r.body, R"({"supported_algos":[7]})");
  EXPECT_FALSE(r.HasHeader("X-RedirectUri"));
  ASSERT_EQ(list->List.PAGs.size(), 1u);
  EXPECT_EQ(list->List.PAGs[0].ID, "pag-1");
  EXPECT_EQ(list->List.PAGs[0].Type, "edge");
  EXPECT_EQ(list->List.PAGs[0].Status, "active");

  // A reply without a list is an empty list, not an error.
  fake_->Script("/v2/sc/paglist", Reply{200, {}, "{}"});
  list = ops_->FetchPAGList(LabelledCtx(), {});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->List.PAGs.empty());
  // With no algorithms given the field is null, not []. The path now has two recorded requests, so
  // the last one is taken directly instead of through Only.
  EXPECT_EQ(fake_->RequestsFor("/v2/sc/paglist").back().body, R"({"supported_algos":null})");
}

TEST_F(OperationsTest, FeedbackUpload) {
  Enrol();
  testsupport::TempDir dir("feedback-");
  std::string path = dir / ("1-Kalto-diaginfo-" + std::to_string(getpid()) + ".tar.gz");
  // The length is passed because the data contains NUL bytes; 25 covers the 24 characters written
  // plus the literal's closing NUL. The "\r\n--" near the end looks like the start of a multipart
  // boundary and must still arrive unchanged.
  std::string content("\x1f\x8b\x08\x00 binary \0 bytes \r\n--", 25);
  testsupport::WriteFile(path, content);

  auto r =
      ops_->UploadFeedback(LabelledCtx(), "", "user@example.test", "Subject \"q\"", "Body", path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TicketID, "FAKE-1");
  auto req = Only("/v3/feedback");
  EXPECT_EQ(req.listener, fakecontroller::kMTLSListener);
  // Only the prefix is compared, since the boundary that follows is not fixed by the test.
  EXPECT_EQ(req.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(req.parts.count("feedback"), 1u);
  EXPECT_EQ(req.parts["feedback"].content,
            R"({"user":{"email":"user@example.test"},"subject":"Subject \"q\"","body":"Body"})");
  ASSERT_EQ(req.parts.count("file"), 1u);
  // The part's filename is the full path as passed in, not just its last component.
  EXPECT_EQ(req.parts["file"].filename, path);
  EXPECT_EQ(req.parts["file"].contentType, "application/octet-stream");
  EXPECT_EQ(req.parts["file"].content, content);

  // A missing ticket is accepted and gives an empty TicketID.
  fake_->Script("/v3/feedback", Reply{200, {}, "{}"});
  r = ops_->UploadFeedback(LabelledCtx(), "", "e", "s", "b", path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TicketID, "");

  // The upload reports controller errors like the JSON operations do, so the code can be extracted
  // here too.
  fake_->Script("/v3/feedback", Reply{400, {}, R"({"ec":7,"msg":"Invalid Activation"})"});
  r = ops_->UploadFeedback(LabelledCtx(), "", "e", "s", "b", path);
  ASSERT_FALSE(r);
  ASSERT_NE(common::AsControllerError(r.error()), nullptr);
  EXPECT_EQ(common::AsControllerError(r.error())->Code, 7);
}

TEST_F(OperationsTest, FeedbackWithoutItsFileSendsNothing) {
  Enrol();
  auto r = ops_->UploadFeedback(LabelledCtx(), "", "e", "s", "b", "/nonexistent/diag.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "open diagfile: open /nonexistent/diag.tar.gz: no such file or directory");
  // The file is opened before anything is sent, and Enrol makes no request of its own, so the fake
  // must have recorded nothing at all.
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace httpclient::testing
