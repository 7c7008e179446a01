/*
 * Runs the client against a local fake controller and checks both ends: what the call returned and
 * what the fake recorded. A typical test scripts a reply for a path, calls Send, then reads the
 * recorded requests. Where a connection must be refused, the test also asserts that the record is
 * empty, which proves that the failure came before any HTTP request. Scripted replies, recorded
 * requests and client settings carry over within a test, so the order of its steps matters. The
 * tests at the end use no fake and cover name resolution, URL joining and header names.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/clients/http/agentctl_client.h"
#include "pkg/clients/http/test_env.h"
#include "pkg/common/utils/csr.h"
#include "pkg/common/utils/tls.h"
#include "tests/support/files.h"

namespace httpclient::testing {
namespace {

using fakecontroller::kDomainListener;
using fakecontroller::kMTLSListener;
using fakecontroller::Reply;

// Sends `body` to `path` and keeps the success body as text.
struct Sent {
  // The call's own failure. A controller error status leaves this empty and fills
  // resp.ErrorResponse instead.
  rt::Error err;
  agentctl::Response resp;
  std::string success;
};

// Without a record, SuccessResponse stays empty, which is how the "no record" case is reached. The
// callback captures the local s by reference, so it is good only during the call and must not be
// run from the returned value.
Sent Send(AgentCtlClient& c, std::string_view path, const jsonx::Json& body = jsonx::Json::object(),
          const agentctl::Headers& extra = {}, bool withRecord = true,
          const rt::Context& ctx = LabelledCtx()) {
  Sent s;
  if (withRecord) {
    s.resp.SuccessResponse = [&s](std::string_view b) -> rt::Error {
      s.success = std::string(b);
      return {};
    };
  }
  s.err = c.SendReceiveAgentCtlRequest(ctx, path, body, s.resp, extra);
  return s;
}

class AgentCtlClientTest : public ControllerTest {};

// Three rounds on one client: no token held, a token set, and the token emptied again. The header
// must follow the held token each time.
TEST_F(AgentCtlClientTest, StandardHeaders) {
  fake_->Script("/v2/qract", Reply{200, {}, R"({"status":"HashNotFound"})"});
  // The path has no leading slash, yet the request arrives at "/v2/qract": the join supplies it.
  auto s = Send(*client_, "v2/qract", {{"hash", "h"}});
  ASSERT_FALSE(s.err) << s.err.text();

  auto reqs = fake_->RequestsFor("/v2/qract");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"hash":"h"})");
  // The fake decodes percent escapes but keeps "+": the blanks went as "+".
  EXPECT_EQ(r.Header("User-Agent"), "Kalto+Agent/2.0+(windows:+amd64)+[msi]");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Request-ID"), "42");
  EXPECT_FALSE(r.HasHeader("A-Token")) << "no token held yet";
  EXPECT_FALSE(r.HasHeader("X-RedirectUri"));
  EXPECT_FALSE(r.HasHeader("Expect"));

  client_->UpdateAToken("tok-1");
  // Empties the record so that the count of one below refers to the next request alone.
  fake_->ClearRequests();
  Send(*client_, "v2/qract", {{"hash", "h"}});
  reqs = fake_->RequestsFor("/v2/qract");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("A-Token"), "tok-1");

  client_->UpdateAToken("");
  fake_->ClearRequests();
  Send(*client_, "v2/qract");
  EXPECT_FALSE(fake_->RequestsFor("/v2/qract").at(0).HasHeader("A-Token"));
}

// A token is a header value the agent keeps and sends back on later requests: one holding a blank
// or a control byte is refused with its reply, kept nowhere and never sent.
TEST_F(AgentCtlClientTest, ATokenWithBlankOrControlBytesIsRefused) {
  const std::string refused = "resp header A-Token: holds a blank or control byte";
  struct Case {
    std::string header;
    std::string wantToken;
    std::string wantErr;
  } cases[] = {
      {"tok-2", "tok-2", ""},
      {"  tok-3\t", "tok-3", ""},  // padding around a header value is not part of it
      {"tok en", "", refused},
      {"tok\ten", "", refused},
      {std::string("tok\x01"), "", refused},
      {"tok\x1b[31m", "", refused},
      {"tok\x7f", "", refused},
  };
  // Each header is tried with a success and an error status, because the token is checked before
  // the status is sorted. The body suits both: for 200 it is kept as text, for 500 it decodes as
  // an error record.
  for (const auto& c : cases) {
    for (int status : {200, 500}) {
      fake_->Script("/v2/qract", Reply{status, {{"A-Token", c.header}}, R"({"ec":1})"});
      auto s = Send(*client_, "v2/qract", {{"hash", "h"}});
      EXPECT_EQ(s.err.text(), c.wantErr) << c.header << " " << status;
      EXPECT_EQ(s.resp.AToken, c.wantToken) << c.header << " " << status;
    }
  }

  // A token handed in (from the store, say) that would split the header is never sent.
  client_->UpdateAToken("tok-1");
  // The refused token also displaces "tok-1". The next request carries no A-Token at all, rather
  // than the earlier one.
  client_->UpdateAToken("tok\r\nX-Injected: 1");
  fake_->ClearRequests();
  fake_->Script("/v2/qract", Reply{200, {}, R"({"status":"HashNotFound"})"});
  Send(*client_, "v2/qract", {{"hash", "h"}});
  auto reqs = fake_->RequestsFor("/v2/qract");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("A-Token"));
  EXPECT_FALSE(reqs[0].HasHeader("X-Injected"));
  EXPECT_FALSE(ValidAToken("a b"));
  EXPECT_TRUE(ValidAToken(""));
  // The last byte, 0x80, lies above DEL and is allowed; a signed comparison would wrongly refuse
  // it.
  EXPECT_TRUE(ValidAToken("ey.J~!z\x80"));
}

// The fake's HTTP library decodes header values; the head as it went over the wire shows the
// User-Agent's query escaping and that nothing of libcurl's own defaults goes along.
TEST_F(AgentCtlClientTest, HeadersOnTheWire) {
  RawTLSServer raw;
  auto opts = ClientOptions();
  // The host is built from prefix and suffix, so putting the raw server's port in the suffix sends
  // the request there.
  opts.DomainSuffix = ".localhost:" + std::to_string(raw.port());
  auto c = NewClient(opts);
  c->UpdateAToken("tok");
  // The lower-case name must replace the standard Content-Type. The empty JSON object is sent as
  // "{}", hence the Content-Length of 2 expected below.
  auto s = Send(*c, "/v3/audit", jsonx::Json::object(), {{"content-type", "multipart/x"}});
  ASSERT_FALSE(s.err) << s.err.text();
  auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  EXPECT_EQ(head.rfind("POST /v3/audit HTTP/1.1\r\n", 0), 0u) << head;
  for (const char* line : {"\r\nUser-Agent: Kalto+Agent%2F2.0+%28windows%3A+amd64%29+%5Bmsi%5D\r\n",
                           "\r\nRequest-Id: 42\r\n", "\r\nA-Token: tok\r\n",
                           "\r\nContent-Type: multipart/x\r\n", "\r\nContent-Length: 2\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << " in\n" << head;
  }
  // "application/json" is searched for in the whole head: finding it would mean that the default
  // Content-Type went out beside the caller's.
  for (const char* name : {"\r\nAccept:", "\r\nExpect:", "application/json"}) {
    EXPECT_EQ(head.find(name), std::string::npos) << name << " in\n" << head;
  }
}

// The stages share one client and build on each other: fresh, prefix set, certificates installed,
// then both cleared. Moving a stage changes what the later ones expect.
TEST_F(AgentCtlClientTest, Routing) {
  const std::string mtlsHost = "mtls.localhost:" + std::to_string(fake_->MTLSPort());
  struct Case {
    const char* path;
    const char* wantListener;
    std::string wantHost;
  };
  // Requests() is read without a path or listener filter, so a count of one shows that the request
  // reached the expected listener and no other.
  auto check = [&](const char* stage, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      fake_->ClearRequests();
      // A 204 needs no body, so only the routing can make a case fail.
      fake_->Script(c.path, Reply{204});
      auto s = Send(*client_, c.path);
      ASSERT_FALSE(s.err) << stage << " " << c.path << ": " << s.err.text();
      auto reqs = fake_->Requests();
      ASSERT_EQ(reqs.size(), 1u) << stage << " " << c.path;
      EXPECT_EQ(reqs[0].listener, c.wantListener) << stage << " " << c.path;
      EXPECT_EQ(reqs[0].Header("Host"), c.wantHost) << stage << " " << c.path;
    }
  };

  check("fresh", {{"v2/qract", kDomainListener, DomainHost("zeltqa")},
                  {"/v3/audit", kDomainListener, DomainHost("zeltqa")},
                  {"v1/mtcsr", kDomainListener, DomainHost("zeltqa")}});

  client_->SetDomainPrefix("orvnta");
  check("prefix set", {{"v2/dact", kDomainListener, DomainHost("orvnta")},
                       {"/v3/audit", kDomainListener, DomainHost("orvnta")}});

  CertData certs = DeviceCerts(*fake_, "device-uid-1");
  ASSERT_FALSE(client_->UpdateMTLSClientConfig(certs));
  // Both enrolment and deactivation stay on the domain host with the prefix set earlier, while the
  // other paths move to the mutual-TLS address.
  check("certificates installed", {{"v2/dact", kDomainListener, DomainHost("orvnta")},
                                   {"v2/act", kDomainListener, DomainHost("orvnta")},
                                   {"v2/qract", kMTLSListener, mtlsHost},
                                   {"/v3/audit", kMTLSListener, mtlsHost},
                                   {"v1/mtcsr", kMTLSListener, mtlsHost},
                                   // only the exact texts are special
                                   {"/v2/dact", kMTLSListener, mtlsHost}});
  // The mutual-TLS listener saw the device certificate.
  fake_->ClearRequests();
  Send(*client_, "/v3/audit");
  EXPECT_EQ(fake_->Requests().at(0).clientCN, "device-uid-1");

  // An empty prefix and an empty certificate each undo their own setting, so the default prefix
  // and the domain listener are expected again.
  client_->SetDomainPrefix("");
  ASSERT_FALSE(client_->UpdateMTLSClientConfig(CertData{}));
  check("cleared", {{"/v3/audit", kDomainListener, DomainHost("zeltqa")},
                    {"v2/dact", kDomainListener, DomainHost("zeltqa")}});
}

// Installs a good set, then a bad one that differs in key and address. A partial update would show
// as a request to the wrong address or a failed handshake.
TEST_F(AgentCtlClientTest, BadCertificatesChangeNothing) {
  CertData good = DeviceCerts(*fake_, "dev");
  ASSERT_FALSE(client_->UpdateMTLSClientConfig(good));
  CertData bad = good;
  bad.Key = DeviceCerts(*fake_, "other").Key;  // does not match the certificate
  // If this address were taken over despite the error, the request below would not reach the fake.
  bad.MTLSServerAddress = "https://svcone.localhost:1";
  auto err = client_->UpdateMTLSClientConfig(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("tls config get: get tls certs: tls load key pair: ", 0), 0u)
      << err.text();
  fake_->Script("/v3/audit", Reply{204});
  auto s = Send(*client_, "/v3/audit");
  ASSERT_FALSE(s.err) << s.err.text();
  // The listener still sees the first certificate's name, so the earlier TLS settings survived as
  // well as the address.
  EXPECT_EQ(fake_->Requests().at(0).clientCN, "dev");
}

// Walks the branches that follow a completed exchange: success with and without a body, error
// records, undecodable errors and redirects. Every field of the result is compared in each case,
// so a value that leaks into the wrong field is caught too.
TEST_F(AgentCtlClientTest, ReplySorting) {
  struct Case {
    const char* name;
    Reply reply;
    bool multipart = false;
    bool withRecord = true;
    std::string wantErr;  // prefix; "" for success
    std::string wantSuccess;
    std::optional<orvantaagentcontroller::CustomError> wantError;
    std::string wantRedirect;
    std::string wantToken;
  };
  const std::vector<Case> cases = {
      {"200 decoded",
       {200, {{"A-Token", "t2"}}, R"({"a":1})"},
       false,
       true,
       "",
       R"({"a":1})",
       {},
       "",
       "t2"},
      {"204 leaves the record", {204}, false, true, "", "", {}, "", ""},
      {"200 empty body", {200}, false, true, "", "", {}, "", ""},
      {"200 body without a record",
       {200, {}, "{}"},
       false,
       false,
       "json unmarshal: ",
       "",
       {},
       "",
       ""},
      {"error body",
       {500, {{"A-Token", "t3"}}, R"({"ec":1,"msg":"Internal"})"},
       false,
       true,
       "",
       "",
       orvantaagentcontroller::CustomError{1, "Internal"},
       "",
       "t3"},
      {"error body, ec only",
       {401, {}, R"({"ec":6})"},
       false,
       true,
       "",
       "",
       orvantaagentcontroller::CustomError{6, ""},
       "",
       ""},
      {"error without body",
       {500},
       false,
       true,
       "respStatus:[500 Internal Server Error] json unmarshal: ",
       "",
       {},
       "",
       ""},
      {"error body not json",
       {502, {}, "<html>bad gateway</html>", "text/html"},
       false,
       true,
       "respStatus:[502 Bad Gateway] json unmarshal: ",
       "",
       {},
       "",
       ""},
      {"302 with location",
       {302, {{"Location", "https://elsewhere.example/x"}}, R"({"a":1})"},
       false,
       true,
       "",
       "",
       {},
       "https://elsewhere.example/x",
       ""},
      {"302 without location", {302}, false, true, "empty redirect url", "", {}, "", ""},
      {"multipart 302 is an error reply",
       {302, {{"Location", "https://x"}}, R"({"ec":25})"},
       true,
       true,
       "",
       "",
       orvantaagentcontroller::CustomError{25, ""},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Script("/v3/sc/profile", c.reply);
    Sent s;
    // Send covers only the JSON call, so the multipart call is made here with its own recording
    // callback.
    if (c.multipart) {
      s.resp.SuccessResponse = [&s](std::string_view b) -> rt::Error {
        s.success = std::string(b);
        return {};
      };
      s.err = client_->SendReceiveAgentCtlMultipartRequest(LabelledCtx(), "/v3/sc/profile", "x",
                                                           s.resp, {});
    } else {
      s = Send(*client_, "/v3/sc/profile", jsonx::Json::object(), {}, c.withRecord);
    }
    if (c.wantErr.empty()) {
      ASSERT_FALSE(s.err) << s.err.text();
    } else {
      ASSERT_TRUE(s.err);
      // Only the prefix is compared, since the rest of the text comes from the JSON decoder.
      EXPECT_EQ(s.err.text().rfind(c.wantErr, 0), 0u) << s.err.text();
    }
    EXPECT_EQ(s.success, c.wantSuccess);
    EXPECT_EQ(s.resp.ErrorResponse.has_value(), c.wantError.has_value());
    // Both sides are tested so that a mismatch reported just above does not lead to reading an
    // empty optional.
    if (c.wantError && s.resp.ErrorResponse) {
      EXPECT_EQ(s.resp.ErrorResponse->Code, c.wantError->Code);
      EXPECT_EQ(s.resp.ErrorResponse->Msg, c.wantError->Msg);
    }
    EXPECT_EQ(s.resp.RedirectUrl, c.wantRedirect);
    EXPECT_EQ(s.resp.AToken, c.wantToken);
  }
}

// Pins are checked on top of the certificate chain: name and issuer are right here, and only the
// key is unknown to the client.
TEST_F(AgentCtlClientTest, UnpinnedServerKeyFailsBeforeAnyRequest) {
  // A server certificate that the trusted CA signed for the right name, but with a new key.
  utils::CSRSubject subject;
  subject.CommonName = "zeltqa.localhost";
  auto csr = utils::GenerateCSR(subject);
  ASSERT_TRUE(csr);
  // Signed with the test CA, so ordinary chain verification has no reason to fail.
  auto cert = fakecontroller::SignCSR(csr->CSR, ReadTestFile("ca.pem"), ReadTestFile("ca.key"),
                                      "zeltqa.localhost");
  ASSERT_TRUE(cert) << cert.error().text();
  testsupport::TempDir dir("unpinned-");
  std::string certFile = dir / "unpinned.pem", keyFile = dir / "unpinned.key";
  testsupport::WriteFile(certFile, *cert);
  testsupport::WriteFile(keyFile, csr->Key);

  fakecontroller::Options opts;
  opts.domainCertFile = certFile;
  opts.domainKeyFile = keyFile;
  StartFake(opts);
  auto s = Send(*client_, "v2/qract");
  ASSERT_TRUE(s.err);
  // rt::Is finds the pin error beneath the wrapping, so the test does not depend on the full
  // message.
  EXPECT_TRUE(rt::Is(s.err, utils::ErrPinnedCertsHashNotFound())) << s.err.text();
  // "client do: " appears twice because exchange adds its own prefix to an error that already
  // begins with one.
  EXPECT_EQ(s.err.text().rfind("client do: client do: POST \"https://zeltqa.localhost:", 0), 0u)
      << s.err.text();
  EXPECT_TRUE(fake_->Requests().empty());

  // The same server passes once its key is pinned: the failure was the pin, nothing else.
  auto opts2 = ClientOptions();
  EVP_PKEY* key = nullptr;
  {
    BIO* b = BIO_new_mem_buf(csr->Key.data(), csr->Key.size());
    key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ASSERT_NE(key, nullptr);
  unsigned char* der = nullptr;
  // A pin is the SHA-256 of the public key in its DER form, not of the certificate. With der null,
  // i2d_PUBKEY allocates the buffer, which is why it is released with OPENSSL_free.
  int len = i2d_PUBKEY(key, &der);
  utils::Pin pin{};
  unsigned int mdlen = 0;
  EVP_Digest(der, len, pin.data(), &mdlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  // Added to the pins that are already there; one match among them is enough.
  opts2.HTTP.PinnedCertHashes.push_back(pin);
  auto pinned = NewClient(opts2);
  fake_->Script("/v2/qract", Reply{204});
  auto ok = Send(*pinned, "v2/qract");
  EXPECT_FALSE(ok.err) << ok.err.text();
}

// The fake is restarted with TLS 1.2 as its highest version, so the handshake finds no common
// version and no request is recorded.
TEST_F(AgentCtlClientTest, RefusesTLSBelow13) {
  fakecontroller::Options opts;
  opts.maxTlsVersion = TLS1_2_VERSION;
  StartFake(opts);
  auto s = Send(*client_, "v2/qract");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.text().rfind("client do: ", 0), 0u) << s.err.text();
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(AgentCtlClientTest, MutualTLSServerMustChainToTheControllerTrustChain) {
  CertData certs = DeviceCerts(*fake_, "dev");
  // This chain is well formed, so installing it succeeds. The mismatch shows only when the server
  // presents its certificate during the handshake.
  certs.OrvantaAgentCtlTrustChain = ReadTestFile("devca.pem");  // not the server's CA
  ASSERT_FALSE(client_->UpdateMTLSClientConfig(certs));
  auto s = Send(*client_, "/v3/audit");
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(AgentCtlClientTest, RequestLimitEndsAnUnansweredRequest) {
  auto opts = ClientOptions();
  // Short enough to keep the test quick. The fake holds its reply back, so only this limit can end
  // the call.
  opts.RequestTimeout = std::chrono::milliseconds(300);
  auto c = NewClient(opts);
  fake_->Script("/v2/qract", Reply{200, {}, "", "application/json", /*hang=*/true});
  auto s = Send(*c, "v2/qract");
  ASSERT_TRUE(s.err);
  // The deadline must stay recognisable through the wrapping, so that callers can tell a timeout
  // from other failures.
  EXPECT_TRUE(rt::Is(s.err, rt::ErrDeadlineExceeded())) << s.err.text();
  EXPECT_EQ(s.err.text().rfind("client do: client do: POST ", 0), 0u) << s.err.text();
}

TEST_F(AgentCtlClientTest, CancelStopsARequestInFlight) {
  fake_->Script("/v2/qract", Reply{200, {}, "", "application/json", /*hang=*/true});
  auto [ctx, cancel] = rt::WithCancel(LabelledCtx());
  // The init capture is needed because cancel is a structured binding, which a C++17 lambda cannot
  // capture directly.
  std::thread stopper([&, cancel = cancel] {
    // Cancelling only after the fake has the request makes sure that a request in flight is
    // stopped, not one that has yet to start.
    fake_->WaitForRequests(1, std::chrono::seconds(10));
    cancel();
  });
  auto s = Send(*client_, "v2/qract", jsonx::Json::object(), {}, true, ctx);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread ends the process.
  stopper.join();
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(rt::Is(s.err, rt::ErrCanceled())) << s.err.text();
}

TEST_F(AgentCtlClientTest, OversizedReplyFailsInsteadOfGrowingWithoutBound) {
  auto opts = ClientOptions();
  // Each oversized case carries 8192 bytes of padding, twice this limit, once in the body and once
  // in a header, so both count towards it.
  opts.HTTP.MaxReplyBytes = 4096;
  auto c = NewClient(opts);
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"body", {200, {}, R"({"pad":")" + std::string(8192, 'x') + R"("})"}},
      {"headers", {204, {{"X-Pad", std::string(8192, 'y')}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->Script("/v3/audit", k.reply);
    auto s = Send(*c, "/v3/audit");
    ASSERT_TRUE(s.err);
    EXPECT_NE(s.err.text().find("reply larger than 4096 bytes"), std::string::npos) << s.err.text();
    EXPECT_EQ(s.success, "") << "nothing of a cut reply is decoded";
  }
  // A reply within the limit still goes through.
  fake_->Script("/v3/audit", Reply{200, {}, R"({"a":1})"});
  // Uses the same client, which shows that a cut reply does not spoil later requests.
  auto s = Send(*c, "/v3/audit");
  ASSERT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(s.success, R"({"a":1})");
}

TEST_F(AgentCtlClientTest, DumpsMaskSecrets) {
  std::vector<std::string> lines;
  auto opts = ClientOptions();
  opts.DumpReq = opts.DumpResp = true;
  opts.InfoLog = [&lines](const std::string& l) { lines.push_back(l); };
  auto c = NewClient(opts);
  fake_->Script("v2/dact", Reply{200, {}, R"({"x":1})"});
  // One secret sits at the top level and one in a nested object, so the masking has to descend.
  Send(*c, "v2/dact", {{"password", "s3cret"}, {"nested", {{"hash", "h"}}}});
  // One line for the request and one for the reply. The expected text also fixes the key order:
  // "password" stays ahead of "nested", as inserted.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"(EndID:[42] AgentCtl Req:[{"password":"******","nested":{"hash":"******"}}])");
  EXPECT_EQ(lines[1], R"(EndID:[42] AgentCtl Resp Code:[200] Data:[{"x":1}])");
  // The controller still gets the real value.
  EXPECT_EQ(fake_->Requests().at(0).body, R"({"password":"s3cret","nested":{"hash":"h"}})");
}

// Even threads use the domain host's client and odd ones the mutual-TLS client, so both are busy
// at once through one AgentCtlClient.
TEST_F(AgentCtlClientTest, ConcurrentRequestsAcrossBothClients) {
  ASSERT_FALSE(client_->UpdateMTLSClientConfig(DeviceCerts(*fake_, "dev")));
  fake_->Script("v2/dact", Reply{204});
  fake_->Script("/v3/audit", Reply{200, {}, "{}"});
  constexpr int kThreads = 6, kEach = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto s = Send(*client_, t % 2 == 0 ? "v2/dact" : "/v3/audit");
        if (s.err) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // With 6 threads of 3 requests, half of the threads per path gives 3 * 3 = 9 requests on each.
  EXPECT_EQ(fake_->RequestsFor("/v2/dact").size(), size_t(kThreads / 2 * kEach));
  EXPECT_EQ(fake_->RequestsFor("/v3/audit").size(), size_t(kThreads / 2 * kEach));
}

// A name server on 127.0.0.1:53 that takes queries and never answers. Only in the private
// namespaces of private_ns_test.sh, where the resolver asks nobody else.
class SilentNameServer {
 public:
  // The thread starts last, once both descriptors exist, because it polls them straight away.
  // Binding to port 53 needs the privileges of the private namespace.
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Waits without a timeout; the event descriptor is what lets the destructor wake it.
        if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        char buf[512];
        // The channel holds one entry. TrySend drops later queries instead of blocking, so the
        // thread can still see the stop event.
        if (recv(fd_, buf, sizeof buf, 0) > 0) asked_.TrySend(rt::Empty{});
      }
    });
  }
  // The order matters: signal, join, then close. Closing first could leave the thread polling
  // descriptors that are gone or reused. An eventfd write takes exactly 8 bytes.
  ~SilentNameServer() {
    uint64_t one = 1;
    EXPECT_EQ(write(stopFd_, &one, sizeof one), 8);
    thread_.join();
    close(fd_);
    close(stopFd_);
  }
  // Receives once the first query came in.
  rt::Chan<rt::Empty> asked() const { return asked_; }

 private:
  int fd_ = -1;
  int stopFd_ = -1;
  rt::Chan<rt::Empty> asked_{1};
  std::thread thread_;
};

TEST(PrivateNamespace, CancelEndsARequestStillResolvingItsHost) {
  if (getenv("ZELT_PRIVATE_NS") == nullptr) GTEST_SKIP() << "runs under private_ns_test.sh";
  SilentNameServer dns;
  auto client = Client::New(ClientOpts{});
  ASSERT_TRUE(client) << client.error().text();
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // With room for one result, the request thread can deliver and finish even after the wait below
  // has given up.
  rt::Chan<rt::Error> done(1);
  std::thread request([&, ctx = ctx] {
    auto reply = (*client)->Do(ctx, "POST", "https://controller.example.test/v3/audit", "{}");
    done.Send(reply ? rt::Error() : reply.error());
  });
  // The resolver waits 30 s for this server; the stop must not.
  bool asked = false;
  // Waits for the first query, so that the cancel falls within name resolution. After 10 s it goes
  // on regardless, and the cancel still runs to let the thread end.
  rt::Select()
      .Recv(dns.asked(), [&](std::optional<rt::Empty>) { asked = true; })
      .After(std::chrono::seconds(10), [] {})
      .Wait();
  EXPECT_TRUE(asked) << "the name server saw no query";
  cancel();
  std::optional<rt::Error> err;
  // The 15 s limit is half the resolver's 30 s, so a request that merely waited for the resolver
  // to give up would miss it.
  rt::Select()
      .Recv(done, [&](std::optional<rt::Error> e) { err = e; })
      .After(std::chrono::seconds(15), [] {})
      .Wait();
  // Joined before the ASSERT, which may return early, and while the client and channel that the
  // thread refers to are still alive.
  request.join();
  ASSERT_TRUE(err.has_value()) << "the request outlived its cancel while the name was resolving";
  EXPECT_TRUE(rt::Is(*err, rt::ErrCanceled())) << err->text();
}

TEST(JoinURLPath, OneSlashAndResolvedDots) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // In the fifth case "/api/../../x" loses "api" to the first "..", and the second has nothing
  // left to remove, so "/x" remains. The last case keeps the path's trailing slash.
  const Case cases[] = {
      {"https://h:1", "v1/mtcsr", "https://h:1/v1/mtcsr"},
      {"https://h:1", "/v3/audit", "https://h:1/v3/audit"},
      {"https://h:1/", "/v3/audit", "https://h:1/v3/audit"},
      {"https://h/api/", "v2/../v3/./audit", "https://h/api/v3/audit"},
      {"https://h/api", "../../x", "https://h/x"},
      {"https://h", "dir/", "https://h/dir/"},
  };
  for (const auto& c : cases) {
    auto got = JoinURLPath(c.base, c.path);
    ASSERT_TRUE(got) << c.base << " " << c.path;
    EXPECT_EQ(*got, c.want) << c.base << " " << c.path;
  }
  // The blanks make the base unparsable, so an error comes back instead of a guessed URL.
  EXPECT_FALSE(JoinURLPath("not a url", "x"));
}

// The first letter and each letter after a hyphen become upper case and the others lower case.
// "X-Redirecturi" therefore loses any inner capital, and names that differ only in case share one
// map key.
TEST(HeaderHelpers, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-redirecturi"), "X-Redirecturi");
  EXPECT_EQ(CanonicalHeaderKey("REQUEST-ID"), "Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("a-token"), "A-Token");
}

}  // namespace
}  // namespace httpclient::testing
