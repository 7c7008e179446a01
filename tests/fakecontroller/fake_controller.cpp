/*
 * Serves two HTTPS listeners from one object: a domain side that activates a device and signs its
 * certificate, and a mutual-TLS side that answers audit, gateway info, profile, gateway list and
 * feedback calls. Handle records each request before answering, then uses a reply scripted for the
 * path or else the built-in one from Default. Listener threads and the controlling caller share
 * the state in Impl under one mutex, and a condition variable signals new requests and shutdown.
 * Once a Gateway is set, the mutual-TLS bodies are built from it, and Profile may fetch its public
 * key over a Unix control socket. Start binds both ports before its threads run; Stop wakes parked
 * handlers before joining them.
 */
#include "tests/fakecontroller/fake_controller.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tunnel/common/hex.h"

namespace fakecontroller {
namespace {

using nlohmann::ordered_json;

// Script keys and recorded paths must compare equal to the request path, which starts with a
// slash, so "v3/audit" becomes "/v3/audit" and an empty path becomes "/".
std::string Norm(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/" + path;
  return path;
}

// A file that cannot be opened yields an empty string rather than an error; Start relies on that
// to detect absent keys.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Base64(const std::string& in) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes and then a NUL,
  // hence the extra byte. For 32 input bytes the buffer is 4 * 11 + 1 = 45, n is 44, and the
  // resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), in.size());
  out.resize(n);
  return out;
}

// Decodes padded Base64 on a single line. The output is written only on success, so a caller's
// string keeps its value when this returns false.
bool Unbase64(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), in.size());
  if (n < 0) return false;
  // EVP_DecodeBlock counts the bytes that padding stands for as decoded output, so they are taken
  // off by hand: "QQ==" gives n = 3 and pad = 2, which leaves one byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  buf.resize(n - pad);
  *out = buf;
  return true;
}

// Reports the oldest queued error of this thread and then empties the queue, so that a later
// failure does not pick up a leftover entry.
std::string OpenSSLErr() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string ErrorBody(int code, const std::string& msg) {
  return ordered_json{{"ec", code}, {"msg", msg}}.dump();
}

// Returns the subject common name, or an empty string when there is no TLS session, no peer
// certificate or no such name. The zero-filled buffer covers the last case, and names beyond 255
// bytes are cut.
std::string PeerCN(const SSL* ssl) {
  if (ssl == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  // SSL_get1_peer_certificate hands over a reference of its own, which has to be released here.
  X509_free(cert);
  return buf;
}

}  // namespace

// HTTP header names are case-insensitive, so "a-token" finds "A-Token".
bool Recorded::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// The first match wins when a header is repeated. An absent header and one with an empty value
// both give an empty string; HasHeader tells them apart.
std::string Recorded::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

// The environment variable is read on each call and wins over the path fixed at build time; a
// variable that is set but empty counts as unset.
std::string DefaultKeyDir() {
  if (const char* src = getenv("ZELT_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/tests/testdata/controller";
  }
  return ZELT_FAKE_CONTROLLER_KEY_DIR;
}

// A SHA-256 digest is 32 bytes, so the text has 64 digits. QRActivate looks it up among the
// digests stored by RegisterScan, which accepts lower-case digits only.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return tunnel::common::Hex({md, len});
}

// Issues a one-year certificate for the key in the request, signed by the given CA. An empty
// serverName yields a client certificate; a name yields a server certificate that also carries it
// as a DNS alternative name.
rt::Result<std::string> SignCSR(const std::string& csrPem, const std::string& caCertPem,
                                const std::string& caKeyPem, const std::string& serverName) {
  auto bio = [](const std::string& s) { return BIO_new_mem_buf(s.data(), s.size()); };
  BIO* b1 = bio(csrPem);
  X509_REQ* req = PEM_read_bio_X509_REQ(b1, nullptr, nullptr, nullptr);
  BIO_free(b1);
  BIO* b2 = bio(caCertPem);
  X509* ca = PEM_read_bio_X509(b2, nullptr, nullptr, nullptr);
  BIO_free(b2);
  BIO* b3 = bio(caKeyPem);
  EVP_PKEY* caKey = PEM_read_bio_PrivateKey(b3, nullptr, nullptr, nullptr);
  BIO_free(b3);
  X509* cert = nullptr;
  EVP_PKEY* pub = nullptr;
  std::string out;
  rt::Error err;
  // The loop body runs once. Each failure breaks to the shared cleanup below, where the OpenSSL
  // free functions accept the pointers that are still null.
  do {
    if (req == nullptr) {
      err = rt::Errorf("parse csr: %s", OpenSSLErr());
      break;
    }
    if (ca == nullptr || caKey == nullptr) {
      err = rt::Errorf("load device ca: %s", OpenSSLErr());
      break;
    }
    pub = X509_REQ_get_pubkey(req);
    // The request is signed with its own key, so this check shows that the requester holds the
    // private half before a certificate is issued for it.
    if (pub == nullptr || X509_REQ_verify(req, pub) != 1) {
      err = rt::Errorf("csr signature: %s", OpenSSLErr());
      break;
    }
    cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that permits the
    // extensions added below.
    X509_set_version(cert, 2);
    BIGNUM* serial = BN_new();
    // A random 120-bit serial takes at most 15 bytes, within the 20 that X.509 allows, and makes a
    // repeat under the same CA very unlikely.
    BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
    // Validity begins an hour in the past, so a peer whose clock runs slightly behind does not see
    // the certificate as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_pubkey(cert, pub);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, ca, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + serverName;
    const std::vector<std::pair<int, std::string>> exts = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, serverName.empty() ? "clientAuth" : "serverAuth"},
    };
    auto all = exts;
    // The alternative name is added only for server certificates, since "DNS:" with nothing after
    // it would name no host.
    if (!serverName.empty()) all.emplace_back(NID_subject_alt_name, san);
    for (const auto& [nid, value] : all) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores a copy, so the local extension is still owned here and must be freed
      // on each pass.
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // later change would invalidate it.
    if (X509_sign(cert, caKey, EVP_sha256()) == 0) {
      err = rt::Errorf("sign: %s", OpenSSLErr());
      break;
    }
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    // The data pointer refers to memory inside the BIO, so the text has to be copied before the
    // BIO is freed.
    out.assign(data, n);
    BIO_free(mem);
  } while (false);
  X509_REQ_free(req);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(pub);
  X509_free(cert);
  if (err) return err;
  return out;
}

// One request on a JSON-lines Unix control socket, bounded in time.
rt::Result<ordered_json> ControlCmd(const std::string& path, const ordered_json& cmd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::Errorf("control socket: %s", strerror(errno));
  // Closes the descriptor on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL, which the zero-initialised address
  // supplies. With the 108-byte field of Linux, the longest accepted path has 107 characters.
  if (path.size() >= sizeof a.sun_path) return rt::NewError("control socket path too long");
  std::copy(path.begin(), path.end(), a.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return rt::Errorf("connect %s: %s", path, strerror(errno));
  }
  const std::string line = cmd.dump() + "\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the process. A partial write also counts as failure.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return rt::NewError("control write failed");
  }
  std::string in;
  char buf[4096];
  // A reply may arrive in several pieces, so reading goes on until a newline shows up. Each wait
  // for more bytes may take up to 5000 ms.
  while (in.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return rt::NewError("control reply timed out");
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return rt::NewError("control closed");
    in.append(buf, n);
  }
  // With exceptions switched off, malformed text parses to a discarded value, which is no object
  // and so fails the next check. Anything after the first newline is ignored.
  ordered_json out = ordered_json::parse(in.substr(0, in.find('\n')), nullptr, false);
  if (!out.is_object()) return rt::NewError("control reply is no object");
  if (out.contains("error")) return rt::Errorf("gateway: %s", out["error"].dump());
  return out;
}

// The seed fields that both sides of the fake's security associations use.
constexpr const char* kDeviceHash = "device-hash-text";
// Profile sends both hash texts unencoded over the control socket, while the seeds in its HTTP
// reply carry them in Base64.
constexpr const char* kGatewayHash = "gateway-hash-1";
constexpr int kSPIBase = 3;
constexpr int kSPIBufferSize = 256;
// The two idinep numbers tell the sides apart: 250 goes with the device's seed and 10 with the
// gateway's, both in the control command and in the profile reply.
constexpr int kDeviceIDInEP = 250;
constexpr int kGatewayIDInEP = 10;
constexpr const char* kGatewaySeedID = "G1";

// Holds the state that listener threads and the public methods share. The mutex mu guards
// stopping, scripts, scanned, enrolment, gateway, requests and tickets. The options, PEM texts and
// ports are set by Start before its threads begin and are not changed afterwards, so they are read
// without the lock.
struct FakeController::Impl {
  Options opts;
  std::string caPem, devCaPem, devCaKeyPem;
  std::unique_ptr<httplib::SSLServer> domain, mtls;
  int domainPort = 0, mtlsPort = 0;
  std::thread domainThread, mtlsThread;
  std::mutex stopMu;  // one Stop at a time: two joins of one thread are undefined

  // Mutable so that const readers such as Requests can lock. The mutex is not recursive: a method
  // that takes it must not be called with it held.
  mutable std::mutex mu;
  // Serves two conditions, a new recorded request and shutdown, so notifiers wake all the waiters
  // and each one checks its own predicate.
  mutable std::condition_variable cv;
  bool stopping = false;
  // Keyed by path alone, so one script applies to both listeners and to each HTTP method they
  // route.
  std::map<std::string, Reply> scripts;
  // Digests stay here after a successful activation, so the same hash can be activated again.
  std::set<std::string> scanned;
  Enrolment enrolment;
  // While this is empty, the mutual-TLS handlers answer with fixed sample bodies.
  std::optional<Gateway> gateway;
  std::vector<Recorded> requests;
  int tickets = 0;

  std::string Path(const std::string& p) const { return opts.keyDir + "/" + p; }

  // Configures one listener's context while its server is being constructed. Returning false makes
  // that server invalid, which Start checks.
  bool SetupTls(SSL_CTX& ctx, bool mutual) {
    std::string cert = Path("server.pem"), key = Path("server.key");
    // The overrides affect only the domain listener, and the certificate and key are replaced
    // independently, so setting one alone pairs it with the default other half.
    if (!mutual && !opts.domainCertFile.empty()) cert = opts.domainCertFile;
    if (!mutual && !opts.domainKeyFile.empty()) key = opts.domainKeyFile;
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    // A configured maximum also lowers the minimum to TLS 1.2, which makes a 1.2-only listener
    // possible; without one, TLS 1.3 is required.
    if (opts.maxTlsVersion != 0) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(&ctx, opts.maxTlsVersion);
    } else {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION);
    }
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    if (mutual) {
      std::string devca = Path("devca.pem");
      if (SSL_CTX_load_verify_locations(&ctx, devca.c_str(), nullptr) != 1) return false;
      // This list, whose ownership passes to the context, only tells clients which issuers are
      // accepted. The check of the chain itself uses the locations loaded above.
      SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(devca.c_str()));
      // SSL_VERIFY_PEER alone would let a client connect without a certificate; the second flag
      // makes the handshake fail instead.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
  }

  // Runs on the server's worker threads, possibly for several requests at once. It copies the
  // request, records it, and then picks a scripted or built-in reply.
  void Handle(const char* listener, const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.listener = listener;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;  // httplib adds these itself
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    for (const auto& [name, part] : req.files) {
      // Parts are keyed by name, so when a name is repeated the last part replaces the earlier
      // ones.
      rec.parts[name] = Part{part.filename, part.content_type, part.content};
    }
    // Only the mutual-TLS listener requests a client certificate, so clientCN is left alone for
    // the domain side.
    if (std::string(listener) == kMTLSListener) rec.clientCN = PeerCN(req.ssl);

    Reply reply;
    bool scripted = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recording comes before the reply is chosen, so even a request that hangs is visible to
      // WaitForRequests. A caller woken here may therefore run before the answer has been sent.
      requests.push_back(rec);
      cv.notify_all();
      auto it = scripts.find(req.path);
      if (it != scripts.end()) {
        // The reply is copied under the lock, so a later Script or Unscript cannot change it while
        // it is being sent.
        reply = it->second;
        scripted = true;
      }
    }
    // Called after mu is released because the built-in handlers lock it themselves. A scripted
    // path skips Default entirely, including its token check.
    if (!scripted) reply = Default(listener, req);
    if (reply.hang) {
      std::unique_lock<std::mutex> lock(mu);
      // A hanging reply parks this worker until Stop sets the flag; removing the script does not
      // release it. The wait gives up mu meanwhile, so other requests go on.
      cv.wait(lock, [this] { return stopping; });
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
  }

  bool TokenOK(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    return req.get_header_value("A-Token") == enrolment.aToken;
  }

  // Takes mu when withToken is set, so a caller that already holds the lock must build its Reply
  // directly, as QRActivate does.
  Reply JSON(int status, const std::string& body, bool withToken) {
    Reply r;
    r.status = status;
    r.body = body;
    if (withToken) {
      std::lock_guard<std::mutex> lock(mu);
      r.headers.emplace_back("A-Token", enrolment.aToken);
    }
    return r;
  }

  // Picks the built-in answer by listener and path; the HTTP method plays no part. A known path on
  // the wrong listener gets 404, just like an unknown one.
  Reply Default(const std::string& listener, const httplib::Request& req) {
    const std::string& p = req.path;
    bool domainSide = listener == kDomainListener;
    // Activation has to come before the token check, because its reply is what gives the device
    // its token.
    if (domainSide && p == "/v2/qract") return QRActivate(req);
    if (!TokenOK(req)) return JSON(401, ErrorBody(6, "Invalid Authentication Token"), false);
    if (domainSide && p == "/v2/dact") return JSON(200, "", false);
    if (domainSide && p == "/v1/mtcsr") return CertRequest(req);
    if (!domainSide && p == "/v3/audit") return JSON(200, AuditBody(), true);
    if (!domainSide && p == "/v3/sc/paginfo") return JSON(200, PagInfoBody(), true);
    if (!domainSide && p == "/v3/sc/profile") return Profile(req);
    if (!domainSide && p == "/v2/sc/paglist") return JSON(200, PagListBody(), true);
    if (!domainSide && p == "/v3/feedback") return Feedback(req);
    return JSON(404, ErrorBody(2, "Invalid request"), false);
  }

  // The device sends the original text and the scan registered its SHA-256 digest, so the text is
  // hashed here before the lookup. With autoScan, any string is accepted.
  Reply QRActivate(const httplib::Request& req) {
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("hash") || !body["hash"].is_string()) {
      return JSON(400, ErrorBody(2, "Invalid request"), false);
    }
    std::string digest = Sha256Hex(body["hash"].get<std::string>());
    std::lock_guard<std::mutex> lock(mu);
    if (!opts.autoScan && scanned.count(digest) == 0) {
      // A digest not yet scanned is still answered with HTTP 200; the status field tells the
      // device that activation is pending.
      return Reply{200, {}, ordered_json{{"status", "HashNotFound"}}.dump()};
    }
    const Enrolment& e = enrolment;
    ordered_json out = {{"status", "Success"},
                        {"user_id", e.userID},
                        {"user_name", e.userName},
                        {"deviceid", e.deviceUID},
                        {"device_name", e.deviceName},
                        {"enterprise_name", e.enterpriseName},
                        {"enterprise_display_name", e.enterpriseDisplayName}};
    return Reply{200, {{"A-Token", e.aToken}}, out.dump()};
  }

  // Turns the Base64-wrapped PEM request into a client certificate and tells the device where to
  // use it. A request that does not decode, parse or verify gets 400.
  Reply CertRequest(const httplib::Request& req) {
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    std::string csr;
    if (!body.is_object() || !body.contains("csr") || !body["csr"].is_string() ||
        !Unbase64(body["csr"].get<std::string>(), &csr)) {
      return JSON(400, ErrorBody(2, "Invalid request"), false);
    }
    // Signed by the device CA from devca.pem, the same file the mutual-TLS listener loads to
    // verify clients, so the certificate issued here passes its check.
    auto cert = SignCSR(csr, devCaPem, devCaKeyPem);
    if (!cert) return JSON(400, ErrorBody(2, "Invalid request"), false);
    // The certificates are PEM texts wrapped in Base64 once more. The two CA fields both carry
    // ca.pem.
    ordered_json out = {{"aactc", Base64(caPem)},
                        {"astc", Base64(caPem)},
                        {"crt", Base64(*cert)},
                        {"mtlssa", MTLSAddress()}};
    return JSON(200, out.dump(), true);
  }

  // Uses the configured host name rather than the address the listener is bound to, together with
  // the port that was actually bound.
  std::string MTLSAddress() const {
    return "https://" + opts.mtlsHostName + ":" + std::to_string(mtlsPort);
  }

  std::string AuditBody() {
    std::lock_guard<std::mutex> lock(mu);
    // GatewayAuditBody reads the enrolment without locking, so it has to be called while mu is
    // held here.
    if (gateway) return GatewayAuditBody(*gateway);
    ordered_json out = {
        {"enterprise_name", enrolment.enterpriseName},
        {"enterprise_display_name", enrolment.enterpriseDisplayName},
        {"device_name", enrolment.deviceName},
        {"upgrade_required", false},
        {"features", {{"sc", true}, {"edr", false}, {"dpm", false}}},
        {"sc_config",
         {{"v4_discovery_server_info", {{"addresses", {"127.0.0.1"}}, {"ports", {3478}}}},
          {"v6_discovery_server_info",
           {{"addresses", ordered_json::array()}, {"ports", ordered_json::array()}}},
          {"toggle_disabled", false},
          {"start_sec_con", false},
          {"pag_selection_allowed", true},
          {"neighbour_discovery_allowed", false},
          {"network_stability_config",
           {{"consecutive_discovery_failures", 3},
            {"consecutive_get_pag_info_failures", 3},
            {"consecutive_get_profile_failures", 3},
            {"hb_failure_window_interval_sec", 60},
            {"hb_failure_window_threshold", 3}}}}},
        {"user_identification_method", ""},
        {"deactivation_config", "Allow"}};
    return out.dump();
  }

  // Reports one IPv4 endpoint as both the external and the WAN address, and leaves the IPv6
  // details present but empty.
  static ordered_json Discovery(const std::string& ip, int port, const std::string& intf) {
    return {{"v4_discovery_details",
             {{"ext_ip_port", {{"ip", ip}, {"port", port}}},
              {"wan_ip_port", {{"ip", ip}, {"port", port}}},
              {"intf_name", intf}}},
            {"v6_discovery_details",
             {{"ext_ip_port", ordered_json::object()},
              {"wan_ip_port", ordered_json::object()},
              {"intf_name", ""}}}};
  }

  // Needs mu held by its caller. It keeps the shape of the fixed body in AuditBody, so a field
  // added to one usually belongs in the other.
  std::string GatewayAuditBody(const Gateway& g) const {
    ordered_json out = {
        {"enterprise_name", enrolment.enterpriseName},
        {"enterprise_display_name", enrolment.enterpriseDisplayName},
        {"device_name", enrolment.deviceName},
        {"upgrade_required", false},
        {"features", {{"sc", g.scFeature}, {"edr", false}, {"dpm", false}}},
        {"sc_config",
         {{"v4_discovery_server_info",
           {{"addresses", {g.discoveryIP}}, {"ports", {g.discoveryPort}}}},
          {"v6_discovery_server_info",
           {{"addresses", ordered_json::array()}, {"ports", ordered_json::array()}}},
          {"toggle_disabled", g.scToggleDisabled},
          {"start_sec_con", g.scDefaultEnabled},
          {"pag_selection_allowed", g.scPAGSelectionAllowed},
          {"neighbour_discovery_allowed", false},
          {"network_stability_config",
           {{"consecutive_discovery_failures", 3},
            {"consecutive_get_pag_info_failures", 3},
            {"consecutive_get_profile_failures", 3},
            {"hb_failure_window_interval_sec", g.hbFailureWindowIntervalSec},
            {"hb_failure_window_threshold", 3}}}}},
        {"user_identification_method", ""},
        {"deactivation_config", "Allow"}};
    return out.dump();
  }

  // Returns a copy, so a handler can build its whole reply from one consistent gateway without
  // holding mu, even if SetGateway runs meanwhile.
  std::optional<Gateway> CurrentGateway() const {
    std::lock_guard<std::mutex> lock(mu);
    return gateway;
  }

  // Encodes the given key text as it stands; nothing is converted from hex first. The creation
  // time is in Unix seconds.
  static ordered_json Seed(const std::string& id, const std::string& publicHex,
                           const std::string& hash, int idInEP) {
    long now = static_cast<long>(time(nullptr));
    return {
        {"id", id},    {"seed", Base64(publicHex)}, {"creation", now},  {"hash", Base64(hash)},
        {"status", 2}, {"base", kSPIBase},          {"idinep", idInEP}, {"delta", kSPIBufferSize}};
  }

  static bool IsHardwareAddr(const ordered_json& v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    // Pairs joined by colons take 3n - 1 characters, so the remainder must be 2: six pairs make
    // 17, and 17 % 3 = 2. An empty string fails here, while the number of pairs is not limited.
    if (s.size() % 3 != 2) return false;
    for (size_t i = 0; i < s.size(); i++) {
      const char c = s[i];
      // Each third character, at indexes 2, 5, 8 and so on, must be a colon; the others must be
      // lower-case hex digits.
      const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (!ok) return false;
    }
    return true;
  }

  // Without a gateway this returns the fixed profile and does not look at the request body. With
  // one, it validates the device's seed, has the gateway set up its side if createTunnel is on,
  // and then sends both seeds back.
  Reply Profile(const httplib::Request& req) {
    std::optional<Gateway> g = CurrentGateway();
    if (!g) return JSON(200, ProfileBody(), true);
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("agent_seed") || !body["agent_seed"].is_object()) {
      return JSON(400, ErrorBody(2, "Invalid request"), false);
    }
    // As the controller reads it: lower-case hex pairs joined by ":", or no key at all.
    if (body.contains("hwaddr") && !IsHardwareAddr(body["hwaddr"])) {
      return JSON(400, ErrorBody(2, "Invalid request"), false);
    }
    const ordered_json& as = body["agent_seed"];
    // An absent id becomes an empty string, which is then passed on and echoed like any other.
    std::string seedID = as.value("id", "");
    std::string devicePublic;
    if (!as.contains("seed") || !as["seed"].is_string() ||
        !Unbase64(as["seed"].get<std::string>(), &devicePublic)) {
      return JSON(400, ErrorBody(2, "Invalid request"), false);
    }
    std::string deviceUID;
    {
      // The lock covers only this copy, because ControlCmd below may wait for seconds and would
      // otherwise block the other handlers.
      std::lock_guard<std::mutex> lock(mu);
      deviceUID = enrolment.deviceUID;
    }
    // Stays empty when createTunnel is off; the reply then holds a gateway seed with no key in it,
    // and the control socket is not used.
    std::string gwPublic;
    if (g->createTunnel) {
      // The algorithm in the gateway's numbering (the tunnel's, 0 for AES-GCM-256).
      static const std::map<int, int> kTunnelAlgo = {{7, 0}, {6, 1}, {5, 2},
                                                     {4, 3}, {3, 4}, {1, 5}};
      // Only the gateway gets the translated number, so 7 goes out as 0 and 3 as 4, while the HTTP
      // reply keeps the original. A number not in the table, such as 2, is sent as 0.
      auto it = kTunnelAlgo.find(g->algo);
      auto reply = ControlCmd(g->controlSocket, {{"cmd", "sa"},
                                                 {"algo", it == kTunnelAlgo.end() ? 0 : it->second},
                                                 {"device_public", devicePublic},
                                                 {"device_hash", kDeviceHash},
                                                 {"spi_base", kSPIBase},
                                                 {"spi_buffer_size", kSPIBufferSize},
                                                 {"device_id_in_ep", kDeviceIDInEP},
                                                 {"gw_hash", kGatewayHash},
                                                 {"gw_id_in_ep", kGatewayIDInEP},
                                                 {"gw_seed_id", kGatewaySeedID},
                                                 {"gw_device_id", g->id},
                                                 {"device_id", deviceUID},
                                                 {"device_seed_id", seedID}});
      // An unreachable gateway, an error reply and a reply without a key all end in the same 500,
      // so no profile goes out for a tunnel the gateway did not confirm.
      if (!reply || !(*reply).contains("gw_public")) {
        return JSON(500, ErrorBody(1, "gateway unavailable"), false);
      }
      gwPublic = (*reply)["gw_public"].get<std::string>();
    }
    ordered_json dns = ordered_json::object();
    // Empty lists leave their keys out altogether instead of sending empty arrays; the routes
    // below follow the same rule.
    if (!g->dnsServers.empty()) dns["servers"] = g->dnsServers;
    if (!g->searchDomains.empty()) dns["search_domains"] = g->searchDomains;
    ordered_json routes = {{"add_conflicting", false}};
    if (!g->inclusions.empty()) routes["inclusion"] = g->inclusions;
    if (!g->exclusions.empty()) routes["exclusion"] = g->exclusions;
    // The gateway seed carries the key just obtained over the control socket, and the agent seed
    // returns the device's own key and id. Both reuse the constants sent in the command, so the
    // two sides hold matching values.
    ordered_json out = {
        {"pag_info",
         {{"id", g->id},
          {"discovery_info", Discovery(g->espIP, g->espPort, "")},
          {"seed", Seed(kGatewaySeedID, gwPublic, kGatewayHash, kGatewayIDInEP)},
          {"hb", {{"ip", g->hbIP}, {"port", g->hbPort}}},
          {"display_name", g->displayName},
          {"try_me", g->tryMe}}},
        {"agent_info",
         {{"tun_addr", g->tunAddr},
          {"seed", Seed(seedID, devicePublic, kDeviceHash, kDeviceIDInEP)},
          {"mtu", g->mtu}}},
        {"routing_info", {{"full_tun", g->fullTunnel}, {"dns_info", dns}, {"route_info", routes}}},
        {"algo", g->algo},
        {"createtunnel", g->createTunnel},
        {"is_restricted", false}};
    return JSON(200, out.dump(), true);
  }

  std::string PagInfoBody() {
    if (std::optional<Gateway> g = CurrentGateway()) {
      return ordered_json{{"pag_id", g->id},
                          {"pag_discovery_info", Discovery(g->espIP, g->espPort, "")},
                          {"rupag_address", g->ruPagURL}}
          .dump();
    }
    ordered_json out = {{"pag_id", "pag-1"},
                        {"pag_discovery_info", Discovery("127.0.0.1", 4500, "lo")},
                        {"rupag_address", "127.0.0.1:8080"}};
    return out.dump();
  }

  // Builds a self-contained sample profile whose gateway key is 32 fresh random bytes, with no
  // gateway behind it. Ids are the current second, so two calls within one second share an id but
  // not a key.
  std::string ProfileBody() {
    std::string seed(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), seed.size());
    long now = static_cast<long>(time(nullptr));
    ordered_json pagSeed = {{"id", std::to_string(now)},
                            {"seed", Base64(seed)},
                            {"creation", now},
                            {"status", 2},
                            {"base", 4096},
                            {"idinep", 1},
                            {"delta", 64}};
    ordered_json out = {
        {"pag_info",
         {{"id", "pag-1"},
          {"discovery_info", Discovery("127.0.0.1", 4500, "lo")},
          {"seed", pagSeed},
          {"hb", {{"ip", "100.64.0.1"}, {"port", 40000}}},
          {"display_name", "Fake Gateway"},
          {"try_me", "http://127.0.0.1:8080/tryme"}}},
        {"agent_info",
         {{"tun_addr", "100.64.0.2/32"}, {"seed", {{"id", std::to_string(now)}}}, {"mtu", 1400}}},
        {"routing_info",
         {{"dns_info", {{"servers", {"100.64.0.1"}}, {"match_domains", {"corp.example.test"}}}},
          {"route_info", {{"add_conflicting", false}, {"inclusion", {"10.99.0.0/16"}}}}}},
        {"algo", 7},
        {"createtunnel", true},
        {"is_restricted", false}};
    return out.dump();
  }

  std::string PagListBody() {
    if (std::optional<Gateway> g = CurrentGateway()) {
      ordered_json gw = {{"id", g->id},
                         {"type", g->type},
                         {"name", g->displayName},
                         {"location", "Test"},
                         {"status", "active"}};
      // Adds a second, inactive entry so the list has more than one choice; a gateway with id "g"
      // is joined by "g-standby".
      ordered_json other = {{"id", g->id + "-standby"},
                            {"type", "edgeGroup"},
                            {"name", "Standby"},
                            {"status", "inactive"}};
      return ordered_json{{"pags", {gw, other}}}.dump();
    }
    ordered_json row = {{"id", "pag-1"},          {"type", "edge"},     {"name", "Fake Gateway"},
                        {"location", "Loopback"}, {"status", "active"}, {"city", "Local"},
                        {"region", "Test"},       {"country", "ZZ"}};
    return ordered_json{{"pags", {row}}}.dump();
  }

  // Both parts must be present, but only "feedback" is parsed, as a JSON object. The content of
  // "file" is not examined, though Handle has already recorded it.
  Reply Feedback(const httplib::Request& req) {
    if (!req.is_multipart_form_data() || !req.has_file("feedback") || !req.has_file("file")) {
      return JSON(400, ErrorBody(2, "Invalid request"), false);
    }
    ordered_json fb = ordered_json::parse(req.get_file_value("feedback").content, nullptr, false);
    if (!fb.is_object()) return JSON(400, ErrorBody(2, "Invalid request"), false);
    int n;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Incremented under the lock, so concurrent uploads get distinct numbers; the first ticket
      // is FAKE-1.
      n = ++tickets;
    }
    return JSON(200, ordered_json{{"ticket_id", "FAKE-" + std::to_string(n)}}.dump(), false);
  }
};

FakeController::FakeController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a thread object that is still joinable would terminate the process, so the listeners
// are stopped and joined first.
FakeController::~FakeController() { Stop(); }

// Loads the keys, sets up both TLS servers, binds both ports and only then starts the threads.
// Failures up to the binding return with no thread running, so dropping impl is all the cleanup
// they need.
rt::Result<std::unique_ptr<FakeController>> FakeController::Start(Options opts) {
  if (opts.keyDir.empty()) opts.keyDir = DefaultKeyDir();
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->caPem = ReadFile(impl->Path("ca.pem"));
  impl->devCaPem = ReadFile(impl->Path("devca.pem"));
  impl->devCaKeyPem = ReadFile(impl->Path("devca.key"));
  if (impl->caPem.empty() || impl->devCaPem.empty() || impl->devCaKeyPem.empty()) {
    return rt::Errorf("fake controller: test keys not found in %s", opts.keyDir);
  }
  // The callbacks and threads keep this plain pointer. It stays valid when impl is moved into the
  // controller below, because the move transfers ownership and leaves the object where it is.
  Impl* raw = impl.get();
  raw->domain = std::make_unique<httplib::SSLServer>(
      [raw](SSL_CTX& ctx) { return raw->SetupTls(ctx, false); });
  raw->mtls = std::make_unique<httplib::SSLServer>(
      [raw](SSL_CTX& ctx) { return raw->SetupTls(ctx, true); });
  if (!raw->domain->is_valid() || !raw->mtls->is_valid()) {
    return rt::Errorf("fake controller: tls setup: %s", OpenSSLErr());
  }
  auto route = [raw](httplib::SSLServer& srv, const char* listener) {
    auto h = [raw, listener](const httplib::Request& req, httplib::Response& res) {
      raw->Handle(listener, req, res);
    };
    // The pattern matches any path, so unknown ones also reach Handle, where they are recorded and
    // can be scripted.
    srv.Post(".*", h);
    srv.Get(".*", h);
    srv.Put(".*", h);
    srv.Delete(".*", h);
  };
  route(*raw->domain, kDomainListener);
  route(*raw->mtls, kMTLSListener);

  // Port 0 lets the system pick a free port. The result is the bound port, or a value of zero or
  // less on failure, which the checks below test for.
  auto bind = [&](httplib::SSLServer& srv, int port) -> int {
    if (port == 0) return srv.bind_to_any_port(opts.host);
    return srv.bind_to_port(opts.host, port) ? port : -1;
  };
  raw->domainPort = bind(*raw->domain, opts.domainPort);
  if (raw->domainPort <= 0) {
    return rt::Errorf("fake controller: bind %s:%d failed", opts.host, opts.domainPort);
  }
  raw->mtlsPort = bind(*raw->mtls, opts.mtlsPort);
  if (raw->mtlsPort <= 0) {
    return rt::Errorf("fake controller: bind %s:%d failed", opts.host, opts.mtlsPort);
  }
  // The ports are already bound, so the numbers reported by DomainPort and MTLSPort are final
  // before either thread runs.
  raw->domainThread = std::thread([raw] { raw->domain->listen_after_bind(); });
  raw->mtlsThread = std::thread([raw] { raw->mtls->listen_after_bind(); });
  // Created before the wait, so that the failure return below runs the destructor, which stops and
  // joins both threads.
  auto controller = std::unique_ptr<FakeController>(new FakeController(std::move(impl)));
  if (!WaitRunning(*raw->domain) || !WaitRunning(*raw->mtls)) {
    return rt::NewError("fake controller: its listeners did not run within 30 s");
  }
  return controller;
}

// Can be called repeatedly, as the destructor does after an explicit call: joined threads are no
// longer joinable and are skipped.
void FakeController::Stop() {
  if (!impl_) return;
  std::lock_guard<std::mutex> stopLock(impl_->stopMu);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Has to come before the servers stop, since a worker parked on a hanging reply would keep its
    // listener thread from ending. The lock is released before the joins because woken workers
    // need it to continue.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (impl_->domain) impl_->domain->stop();
  if (impl_->mtls) impl_->mtls->stop();
  if (impl_->domainThread.joinable()) impl_->domainThread.join();
  if (impl_->mtlsThread.joinable()) impl_->mtlsThread.join();
}

bool WaitRunning(const httplib::Server& server, std::chrono::milliseconds limit) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    // A listening that ended at once (its running state gone before this looked) would keep a
    // wait without a bound going for ever.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int FakeController::DomainPort() const { return impl_->domainPort; }
int FakeController::MTLSPort() const { return impl_->mtlsPort; }
std::string FakeController::MTLSServerAddress() const { return impl_->MTLSAddress(); }
// The reference is valid as long as the controller lives. A port requested as 0 still reads 0
// here; DomainPort and MTLSPort give the bound ones.
const Options& FakeController::options() const { return impl_->opts; }
std::string FakeController::CAFile() const { return impl_->Path("ca.pem"); }
std::string FakeController::DevCAFile() const { return impl_->Path("devca.pem"); }

// Replaces any earlier reply for the path and stays in force for each matching request until
// Unscript.
void FakeController::Script(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[Norm(path)] = std::move(reply);
}

// Brings the built-in answer back; a path without a script is left as it is.
void FakeController::Unscript(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.erase(Norm(path));
}

// Accepts either the JSON text of a QR code, taking its "ichash" field, or the bare digest.
// Returns false and stores nothing unless the result is 64 lower-case hex digits.
bool FakeController::RegisterScan(const std::string& qrTextOrDigest) {
  std::string digest;
  // A digest made only of decimal digits parses as a JSON number, so the test is for an object
  // rather than for a successful parse.
  auto j = ordered_json::parse(qrTextOrDigest, nullptr, false);
  if (j.is_object() && j.contains("ichash") && j["ichash"].is_string()) {
    digest = j["ichash"].get<std::string>();
  } else {
    digest = qrTextOrDigest;
    // Blank input is handled too: the search finds nothing, the erase removes everything, and the
    // length check then refuses the empty string. Trimming and lower-casing apply to the bare form
    // only, so an upper-case "ichash" is refused.
    digest.erase(0, digest.find_first_not_of(" \t\r\n"));
    digest.erase(digest.find_last_not_of(" \t\r\n") + 1);
    std::transform(digest.begin(), digest.end(), digest.begin(), ::tolower);
  }
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scanned.insert(digest);
  return true;
}

// Takes effect with the next request: the new token is compared and handed out from then on, and a
// different earlier one gets 401.
void FakeController::SetEnrolment(Enrolment e) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->enrolment = std::move(e);
}

Gateway ReferenceGateway(const std::string& addr, const std::string& controlSocket) {
  Gateway g;
  g.controlSocket = controlSocket;
  g.discoveryIP = addr;
  g.espIP = addr;
  g.ruPagURL = "http://" + addr + ":8080/ru";
  g.hbIP = "198.51.100.1";
  g.inclusions = {"198.51.100.0/24"};
  return g;
}

// From here on the audit, gateway info, profile and list replies come from this gateway instead of
// the fixed samples. Requests that have already copied the previous one finish with it.
void FakeController::SetGateway(Gateway g) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->gateway = std::move(g);
}

Enrolment FakeController::enrolment() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->enrolment;
}

// Returns a snapshot in the order of recording across both listeners; requests that arrive later
// do not appear in it.
std::vector<Recorded> FakeController::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<Recorded> FakeController::RequestsFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->requests) {
    if (r.path == Norm(path)) out.push_back(r);
  }
  return out;
}

// Also resets the count that WaitForRequests compares with, while ticket numbers carry on from
// where they were.
void FakeController::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

// Counts the requests of both listeners since the last clear, answered or not. The predicate is
// tested before waiting, so it returns at once if n is already reached, and it returns false if
// the timeout passes first.
bool FakeController::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace fakecontroller
