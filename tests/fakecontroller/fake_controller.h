// A stand-in for the cloud controller, for tests and for trying the agent by hand.
//
// Two HTTPS listeners, as the real controller has:
//   - the domain listener (server key pinned by the agent) serves enrolment ("/v2/qract"),
//     deactivation ("/v2/dact") and the certificate request ("/v1/mtcsr");
//   - the mutual-TLS listener accepts only clients whose certificate its device CA signed and
//     serves the audit, gateway information, profile, gateway list and feedback.
// Every request is recorded (listener, method, path, headers, body). A test may script the reply of
// any path (status, headers, body, or never answering); unscripted paths get sensible defaults.
// Enrolment follows the QR flow: "HashNotFound" until the scan of the code is registered
// (RegisterScan, or Options::autoScan), then "Success" with a token and the device's identity.
// The certificate request is answered with a certificate signed by the device CA.
//
// Both listeners speak TLS 1.3 with the committed test keys (tests/testdata/controller): trust
// ca.pem (SSL_CERT_FILE) and pin server.pin to reach the domain listener.
//
// Thread-safety: every member may be called from any thread while the listeners run. Stop (or the
// destructor) releases requests held by a "hang" script and joins the listener threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/error.h"

namespace httplib {
class Server;
}

namespace fakecontroller {

inline constexpr const char* kDomainListener = "domain";
inline constexpr const char* kMTLSListener = "mtls";

struct Options {
  // Folder of ca.pem, server.pem, server.key, devca.pem, devca.key. Empty: the repository's test
  // keys.
  std::string keyDir;
  std::string host = "127.0.0.1";
  // 0 picks a free port, so that tests never need the agent's built-in controller port; the
  // fake-controller program listens on 8443 unless told otherwise.
  int domainPort = 0;
  int mtlsPort = 0;
  // Host name that "mtlssa" names; libcurl and most resolvers map *.localhost to loopback.
  std::string mtlsHostName = "mtls.localhost";
  // Overrides of the domain listener's certificate and key (e.g. a key the agent has not pinned).
  std::string domainCertFile;
  std::string domainKeyFile;
  // When non-zero, the highest TLS version the listeners offer (e.g. TLS1_2_VERSION).
  int maxTlsVersion = 0;
  // Registers every enrolment hash as scanned, so enrolment succeeds at the first request.
  bool autoScan = false;
};

struct Part {
  std::string filename;
  std::string contentType;
  std::string content;
};

struct Recorded {
  std::string listener;  // kDomainListener or kMTLSListener
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, Part> parts;  // multipart/form-data parts by name
  std::string clientCN;  // common name of the client certificate, mutual-TLS listener only

  bool HasHeader(const std::string& name) const;
  // The first value of the header (names compared without regard to case), or "".
  std::string Header(const std::string& name) const;
};

struct Reply {
  Reply() = default;
  Reply(int status, std::vector<std::pair<std::string, std::string>> headers = {},
        std::string body = "", std::string contentType = "application/json", bool hang = false)
      : status(status),
        headers(std::move(headers)),
        body(std::move(body)),
        contentType(std::move(contentType)),
        hang(hang) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";
  // Never answer: the request is held until Stop.
  bool hang = false;
};

// The identity that a successful enrolment hands out.
struct Enrolment {
  std::string aToken = "fake-atoken-1";
  std::string userID = "user@example.test";
  std::string userName = "Test User";
  std::string deviceUID = "d6d5a1f0-0000-4000-8000-000000000001";
  std::string deviceName = "test-device";
  std::string enterpriseName = "example";
  std::string enterpriseDisplayName = "Example Enterprise";
};

// The Access Gateway that the secure-connection replies describe: a reference gateway
// (tests/refgateway) reached through its control socket. With one set, the audit names its
// discovery server, the gateway information and list name it, and every profile request installs
// a security association for the device's seed in the gateway (its "sa" command) and answers with
// the gateway's key; without one, fixed loopback values are answered and nothing is installed.
// A profile request whose "hwaddr" is not lower-case hex pairs joined by ":" is refused (400).
struct Gateway {
  std::string controlSocket;  // the gateway's control socket (Unix)
  std::string id = "pag-1";
  std::string type = "edge";
  std::string displayName = "Reference Gateway";
  std::string discoveryIP;  // the audit's IPv4 discovery server
  int discoveryPort = 3478;
  std::string espIP;  // the gateway's ESP address, private and public alike
  int espPort = 4500;
  std::string ruPagURL;  // the reachability URL
  std::string tryMe;
  std::string hbIP;  // the heartbeat address inside the tunnel
  int hbPort = 4501;
  std::string tunAddr = "198.51.100.10/32";  // the device's tunnel address
  int mtu = 1400;
  int algo = 7;  // the controller's numbering
  bool createTunnel = true;
  bool fullTunnel = false;
  std::vector<std::string> inclusions;
  std::vector<std::string> exclusions;
  std::vector<std::string> dnsServers;
  std::vector<std::string> searchDomains;
  // The audit's secure-connection settings.
  bool scFeature = true;
  bool scDefaultEnabled = true;
  bool scToggleDisabled = false;
  bool scPAGSelectionAllowed = true;
  int hbFailureWindowIntervalSec = 60;
};

// A reference gateway at `addr` on its default ports, its heartbeat on 198.51.100.1:4501 inside its
// tunnel and 198.51.100.0/24 behind it, installing security associations through `controlSocket`.
Gateway ReferenceGateway(const std::string& addr, const std::string& controlSocket);

class FakeController {
 public:
  static rt::Result<std::unique_ptr<FakeController>> Start(Options opts);
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  void Stop();

  int DomainPort() const;
  int MTLSPort() const;
  // "https://<mtlsHostName>:<port>", what the certificate reply names as "mtlssa".
  std::string MTLSServerAddress() const;
  const Options& options() const;

  // Replaces the reply of `path` (with or without its leading "/") on both listeners until
  // Unscript.
  void Script(const std::string& path, Reply reply);
  void Unscript(const std::string& path);

  // Registers the scan of a QR code: the code's JSON text (its "ichash") or the hex digest itself.
  // Returns false when the text names no digest.
  bool RegisterScan(const std::string& qrTextOrDigest);
  void SetEnrolment(Enrolment e);
  // Describes the gateway of the secure-connection replies from now on (see Gateway).
  void SetGateway(Gateway g);
  Enrolment enrolment() const;

  std::vector<Recorded> Requests() const;
  // Requests recorded for `path` (with or without its leading "/").
  std::vector<Recorded> RequestsFor(const std::string& path) const;
  void ClearRequests();

  // Waits until at least `n` requests were recorded; false when `timeout` passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Paths of the key material, for tests that build clients.
  std::string CAFile() const;
  std::string DevCAFile() const;

  struct Impl;

 private:
  explicit FakeController(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits until `server`, listening on a thread of its own, runs: its stop() does nothing before.
// False when it did not within `limit` (its listening ended at once, say).
bool WaitRunning(const httplib::Server& server,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// The repository's test key folder (tests/testdata/controller).
std::string DefaultKeyDir();

// Signs a PEM certificate request with the PEM CA; returns the PEM certificate. A client
// certificate by default; `serverName` makes it a server certificate for that DNS name instead.
rt::Result<std::string> SignCSR(const std::string& csrPem, const std::string& caCertPem,
                                const std::string& caKeyPem, const std::string& serverName = "");

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(const std::string& data);

}  // namespace fakecontroller
