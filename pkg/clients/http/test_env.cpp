/*
 * Supplies what the client tests share: trust in the fake controller's CA, its key material,
 * device certificates, and the fixture that pairs a fake controller with a client. The CA is
 * registered before the tests run, and the fake must be started before client options are built,
 * since they contain its port. RawTLSServer is a separate small peer whose thread records request
 * heads and answers each with 204.
 */
#include "pkg/clients/http/test_env.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/common/utils/csr.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace httpclient::testing {
namespace {

// Trust the fake controller's CA the way a local stack does: through SSL_CERT_FILE, before any
// TLS settings are built.
class TrustFakeCA : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SSL_CERT_FILE", (fakecontroller::DefaultKeyDir() + "/ca.pem").c_str(), 1);
  }
};
// Registered during static initialisation, ahead of main; googletest takes ownership of the
// object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TrustFakeCA);

}  // namespace

std::string ReadTestFile(const std::string& name) {
  return testsupport::ReadFile(fakecontroller::DefaultKeyDir() + "/" + name);
}

utils::Pin TestPin() {
  std::string b64 = ReadTestFile("server.pin");
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  unsigned char raw[64] = {0};
  // The returned length counts padding: 44 characters ending in one "=" give 33, of which the
  // first 32 are the pin. Bad input gives -1, which the check below catches.
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()), b64.size());
  EXPECT_GE(n, 32);
  utils::Pin pin{};
  std::copy(raw, raw + 32, pin.begin());
  return pin;
}

rt::Context LabelledCtx(const rt::Context& parent) {
  return common::WithMsgCtx(parent, common::MsgCtxFromEndID(kEndID));
}

// Two CAs are involved: devca signs the device's certificate, while ca.pem is what the device uses
// to check the server.
CertData DeviceCerts(const fakecontroller::FakeController& fc, const std::string& cn) {
  utils::CSRSubject subject;
  subject.CommonName = cn;
  auto csr = utils::GenerateCSR(subject);
  EXPECT_TRUE(csr) << csr.error().text();
  auto cert =
      fakecontroller::SignCSR(csr->CSR, ReadTestFile("devca.pem"), ReadTestFile("devca.key"));
  EXPECT_TRUE(cert) << cert.error().text();
  return CertData{fc.MTLSServerAddress(), csr->Key, *cert, ReadTestFile("ca.pem")};
}

RawTLSServer::RawTLSServer() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::string dir = fakecontroller::DefaultKeyDir();
  SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
  ctx_ = ctx;
  const testsupport::BoundSocket s = testsupport::BindLoopback(0, 8);
  listenFd_ = s.fd;
  port_ = s.port;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve uses the context, the sockets and the event descriptor set up
  // above.
  thread_ = std::thread([this] { Serve(); });
}

RawTLSServer::~RawTLSServer() {
  uint64_t one = 1;
  // Wakes the poll in Serve; the thread must be joined before the descriptors and context it uses
  // are released.
  EXPECT_EQ(write(stopFd_, &one, sizeof one), 8);
  thread_.join();
  close(listenFd_);
  close(stopFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> RawTLSServer::Heads() {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

void RawTLSServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits a silent peer to five seconds per read, so the destructor's join is not held up for
    // good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
      }
      {
        // Recorded before the reply goes out, so a caller that has its reply finds the head in
        // Heads.
        std::lock_guard<std::mutex> lock(mu_);
        // The extra two characters keep the last header's line break, so each header line can be
        // matched with its ending.
        heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, reply, sizeof reply - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
}

void ControllerTest::StartFake(fakecontroller::Options opts) {
  client_.reset();
  fake_.reset();
  opts.domainPort = 0;
  opts.mtlsPort = 0;
  auto fc = fakecontroller::FakeController::Start(opts);
  ASSERT_TRUE(fc) << fc.error().text();
  fake_ = std::move(*fc);
  // Needs fake_ in place, because ClientOptions reads its port.
  client_ = NewClient(ClientOptions());
}

AgentCtlClientOpts ControllerTest::ClientOptions() const {
  AgentCtlClientOpts o;
  o.HTTP.PinnedCertHashes = {TestPin()};
  o.RequestTimeout = std::chrono::seconds(20);
  o.UserAgentGetter = [](const rt::Context&) { return std::string(kUserAgent); };
  o.DefaultDomainPrefix = "zeltqa";
  o.DomainSuffix = ".localhost:" + std::to_string(fake_->DomainPort());
  return o;
}

std::shared_ptr<AgentCtlClient> ControllerTest::NewClient(AgentCtlClientOpts opts) const {
  auto c = AgentCtlClient::New(std::move(opts));
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

std::string ControllerTest::DomainHost(const std::string& prefix) const {
  return prefix + ".localhost:" + std::to_string(fake_->DomainPort());
}

}  // namespace httpclient::testing
