#include "pkg/common/utils/tls.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace utils {
namespace {

std::string TestData(const std::string& name) {
  const char* src = std::getenv("ZELT_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/pkg/common/utils/testdata/" + name;
}

using testsupport::ReadFile;

Pin ReadPin(const std::string& name) {
  std::string hex = ReadFile(TestData(name));
  Pin pin{};
  for (size_t i = 0; i < pin.size(); ++i) {
    pin[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return pin;
}

void SetTimeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TLS server on 127.0.0.1 (port chosen by the system) that answers "ok" after each handshake.
// Its certificate can be swapped between connections. Stopped and joined by the destructor.
class TestServer {
 public:
  struct Options {
    std::string cert = "server.pem";
    std::string key = "server.key";
    int max_version = 0;          // 0: any
    bool require_client = false;  // a client certificate signed by ca.pem
    bool http = false;            // read one request and answer 200 "ok", else just "ok"
  };

  explicit TestServer(Options opts) : opts_(std::move(opts)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (opts_.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, opts_.max_version);
    if (opts_.require_client) {
      SSL_CTX_load_verify_locations(ctx_, TestData("ca.pem").c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    const testsupport::BoundSocket s = testsupport::BindLoopback(0, 16);
    listen_fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { Serve(); });
  }

  ~TestServer() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

  void UseCertificate(const std::string& cert, const std::string& key) {
    std::lock_guard lock(mu_);
    opts_.cert = cert;
    opts_.key = key;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SetTimeouts(fd);
      SSL* ssl = SSL_new(ctx_);
      {
        std::lock_guard lock(mu_);
        SSL_use_certificate_chain_file(ssl, TestData(opts_.cert).c_str());
        SSL_use_PrivateKey_file(ssl, TestData(opts_.key).c_str(), SSL_FILETYPE_PEM);
      }
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        if (opts_.http) {
          std::string request;
          char buf[512];
          int n = 0;
          while (request.find("\r\n\r\n") == std::string::npos &&
                 (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
            request.append(buf, static_cast<size_t>(n));
          }
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        } else {
          SSL_write(ssl, "ok", 2);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      close(fd);
    }
  }

  Options opts_;
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Outcome {
  bool ok = false;          // handshake done and the server's "ok" read
  long verify_result = -1;  // SSL_get_verify_result
  rt::Error pin_failure;    // reported through Apply's callback
};

// One client connection to "localhost" with a context configured by `config` (or the given one).
Outcome Connect(const TlsConfig& config, int port, SSL_CTX* shared = nullptr) {
  Outcome out;
  SSL_CTX* ctx = shared;
  if (ctx == nullptr) {
    ctx = SSL_CTX_new(TLS_client_method());
    rt::Error err = config.Apply(ctx, [&out](const rt::Error& e) { out.pin_failure = e; });
    EXPECT_FALSE(err) << err.text();
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd);
  const sockaddr_in addr = testsupport::LoopbackAddress(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      char buf[2];
      out.ok = SSL_read(ssl, buf, 2) == 2 && std::string(buf, 2) == "ok";
    }
    out.verify_result = SSL_get_verify_result(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  close(fd);
  if (shared == nullptr) SSL_CTX_free(ctx);
  return out;
}

const std::vector<std::string> kTrustCa = {ReadFile(TestData("ca.pem"))};

TEST(GetTlsConfig, VerifiesChainThenLeafPin) {
  const Pin server_pin = ReadPin("server.pin");
  enum Want { kOk, kPinRefused, kChainRefused, kHandshakeRefused };
  struct Case {
    const char* name;
    TestServer::Options server;
    std::vector<std::string> chains;
    std::vector<Pin> pins;
    Want want;
  };
  const Case cases[] = {
      {"pinned and trusted", {}, kTrustCa, {server_pin}, kOk},
      {"no pins: normal verification only",
       {.cert = "other.pem", .key = "other.key"},
       kTrustCa,
       {},
       kOk},
      {"trusted but key not pinned",
       {.cert = "other.pem", .key = "other.key"},
       kTrustCa,
       {server_pin},
       kPinRefused},
      {"none of several pins matches",
       {.cert = "other.pem", .key = "other.key"},
       kTrustCa,
       {server_pin, ReadPin("ca.pin"), Pin{}},
       kPinRefused},
      {"pinned root does not stand for the leaf", {}, kTrustCa, {ReadPin("ca.pin")}, kPinRefused},
      {"pinned key under an untrusted chain",
       {.cert = "rogue.pem"},
       kTrustCa,
       {server_pin},
       kChainRefused},
      {"chain text without certificates trusts nothing",
       {},
       {"no certificate here"},
       {},
       kChainRefused},
      {"TLS 1.2 server refused",
       {.max_version = TLS1_2_VERSION},
       kTrustCa,
       {server_pin},
       kHandshakeRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = GetTlsConfig({}, c.chains, c.pins);
    ASSERT_TRUE(config) << config.error().text();
    TestServer server(c.server);
    Outcome out = Connect(*config, server.port());
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.verify_result, X509_V_OK);
        EXPECT_FALSE(out.pin_failure);
        break;
      case kPinRefused:
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.verify_result, X509_V_ERR_APPLICATION_VERIFICATION);
        EXPECT_EQ(out.pin_failure.text(), "pin-check: pinned certs hash not found");
        EXPECT_TRUE(rt::Is(out.pin_failure, ErrPinnedCertsHashNotFound()));
        break;
      case kChainRefused:
        EXPECT_FALSE(out.ok);
        EXPECT_NE(out.verify_result, X509_V_OK);
        EXPECT_NE(out.verify_result, X509_V_ERR_APPLICATION_VERIFICATION);
        EXPECT_FALSE(out.pin_failure) << "the pin is looked at only for a trusted chain";
        break;
      case kHandshakeRefused:
        EXPECT_FALSE(out.ok);
        EXPECT_FALSE(out.pin_failure);
        break;
    }
  }
}

TEST(GetTlsConfig, AnyListedPinAccepts) {
  auto config = GetTlsConfig({}, kTrustCa, {ReadPin("ca.pin"), Pin{}, ReadPin("server.pin")});
  ASSERT_TRUE(config);
  TestServer server({});
  EXPECT_TRUE(Connect(*config, server.port()).ok);
}

TEST(GetTlsConfig, NoChainsUseDefaultVerifyPaths) {
  // SSL_CERT_FILE names the test CA: a configuration without chains trusts it, one with a chain
  // text that holds no certificate does not fall back to it.
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old != nullptr ? old : "";
  setenv("SSL_CERT_FILE", TestData("ca.pem").c_str(), 1);
  auto system_roots = GetTlsConfig({}, {}, {ReadPin("server.pin")});
  auto empty_pool = GetTlsConfig({}, {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
                                 {ReadPin("server.pin")});
  if (old != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(system_roots);
  ASSERT_TRUE(empty_pool);
  TestServer server({});
  EXPECT_TRUE(Connect(*system_roots, server.port()).ok);
  Outcome refused = Connect(*empty_pool, server.port());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(GetTlsConfig, PinCheckedOnEveryConnectionAndNoSessionKept) {
  auto config = GetTlsConfig({}, kTrustCa, {ReadPin("server.pin")});
  ASSERT_TRUE(config);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // libcurl keeps sessions for resumption through this callback; Apply must keep it from firing.
  static std::atomic<int> sessions_kept{0};
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION*) {
    ++sessions_kept;
    return 0;
  });
  rt::Error pin_failure;
  ASSERT_FALSE(config->Apply(ctx, [&](const rt::Error& e) { pin_failure = e; }));

  TestServer server({});
  EXPECT_TRUE(Connect(*config, server.port(), ctx).ok);
  EXPECT_FALSE(pin_failure);
  server.UseCertificate("other.pem", "other.key");
  Outcome second = Connect(*config, server.port(), ctx);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(pin_failure.text(), "pin-check: pinned certs hash not found");
  server.UseCertificate("server.pem", "server.key");
  EXPECT_TRUE(Connect(*config, server.port(), ctx).ok);
  EXPECT_EQ(sessions_kept.load(), 0);
  SSL_CTX_free(ctx);
}

TEST(GetTlsConfig, PresentsClientCertificate) {
  TestServer server({.require_client = true});
  auto with_cert = GetTlsConfig(
      {{.Key = ReadFile(TestData("client.key")), .Cert = ReadFile(TestData("client.pem"))}},
      kTrustCa, {});
  ASSERT_TRUE(with_cert) << with_cert.error().text();
  EXPECT_TRUE(Connect(*with_cert, server.port()).ok);

  auto without = GetTlsConfig({}, kTrustCa, {});
  ASSERT_TRUE(without);
  EXPECT_FALSE(Connect(*without, server.port()).ok);
}

TEST(GetTlsConfig, KeyPairThatDoesNotLoad) {
  const std::string cert = ReadFile(TestData("server.pem"));
  const std::string key = ReadFile(TestData("server.key"));
  struct Case {
    CertKeyPair pair;
    const char* want;
  };
  const Case cases[] = {
      {{.Key = ReadFile(TestData("other.key")), .Cert = cert},
       "get tls certs: tls load key pair: tls: private key does not match public key"},
      {{.Key = key, .Cert = "not pem"},
       "get tls certs: tls load key pair: tls: failed to find any PEM data in certificate input"},
      {{.Key = "", .Cert = cert},
       "get tls certs: tls load key pair: tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    auto config = GetTlsConfig({{.Key = key, .Cert = cert}, c.pair}, kTrustCa, {});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.want);
  }
  auto garbled = GetTlsConfig(
      {{.Key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", .Cert = cert}},
      kTrustCa, {});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().text().rfind(
                "get tls certs: tls load key pair: tls: failed to parse private key", 0),
            0u)
      << garbled.error().text();
}

TEST(GetTlsConfig, ConcurrentConnectionsShareOneConfiguration) {
  auto config = GetTlsConfig({}, kTrustCa, {ReadPin("server.pin")});
  ASSERT_TRUE(config);
  TestServer server({});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) ok += Connect(*config, server.port()).ok ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

// The recipe of the header comment, as the controller client uses it.
struct CurlRequest {
  const TlsConfig* tls;
  rt::Error pin_failure;
};

CURLcode ApplyToCurl(CURL*, void* ssl_ctx, void* p) {
  auto* r = static_cast<CurlRequest*>(p);
  rt::Error err = r->tls->Apply(static_cast<SSL_CTX*>(ssl_ctx),
                                [r](const rt::Error& e) { r->pin_failure = e; });
  return err ? CURLE_SSL_CERTPROBLEM : CURLE_OK;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CURLcode CurlGet(const TlsConfig& tls, int port, CurlRequest* request, std::string* body) {
  CURL* h = curl_easy_init();
  std::string url = "https://localhost:" + std::to_string(port) + "/";
  request->tls = &tls;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ApplyToCurl);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, request);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

TEST(GetTlsConfig, AppliesThroughLibcurl) {
  auto pinned = GetTlsConfig({}, kTrustCa, {ReadPin("server.pin")});
  auto no_roots = GetTlsConfig({}, {"nothing"}, {});
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(no_roots);
  TestServer server({.http = true});

  CurlRequest ok{};
  std::string body;
  EXPECT_EQ(CurlGet(*pinned, server.port(), &ok, &body), CURLE_OK);
  EXPECT_EQ(body, "ok");
  EXPECT_FALSE(ok.pin_failure);

  CurlRequest untrusted{};
  EXPECT_EQ(CurlGet(*no_roots, server.port(), &untrusted, &body), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(untrusted.pin_failure);

  server.UseCertificate("other.pem", "other.key");
  CurlRequest refused{};
  EXPECT_EQ(CurlGet(*pinned, server.port(), &refused, &body), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(refused.pin_failure.text(), "pin-check: pinned certs hash not found");
}

}  // namespace
}  // namespace utils
