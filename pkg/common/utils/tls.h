// TLS client settings of the controller client: TLS 1.3 at least, the trust roots, the client
// certificates and the optional server-key pin check, as one immutable value that configures an
// OpenSSL SSL_CTX per connection.
//
// The pin check runs after OpenSSL's own verification of the server's chain has succeeded and adds
// to it, never replaces it: the server's leaf public key, encoded as DER SubjectPublicKeyInfo and
// hashed with SHA-256, must be one of the pins. Only the leaf counts; a pinned intermediate or
// root does not satisfy the check. Chain verification is never switched off.
//
// Using it with libcurl (OpenSSL backend), one easy handle per request:
//
//   struct Request { const utils::TlsConfig* tls; rt::Error pin_failure; };
//   CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* p) {
//     auto* r = static_cast<Request*>(p);
//     rt::Error err = r->tls->Apply(static_cast<SSL_CTX*>(ssl_ctx),
//                                   [r](const rt::Error& e) { r->pin_failure = e; });
//     return err ? CURLE_SSL_CERTPROBLEM : CURLE_OK;
//   }
//   curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
//   curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &request);
//   curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // the pin is checked on every
//   connection
//   // keep CURLOPT_SSL_VERIFYPEER and CURLOPT_SSL_VERIFYHOST at their defaults (1 and 2): libcurl
//   // checks the host name; Apply installs the roots, the peer verification and the pin check.
//
// After a failed transfer, a set `pin_failure` ("pin-check: pinned certs hash not found") is the
// reason to report. Apply also turns off the SSL_CTX's session cache, so that libcurl cannot keep a
// session to resume. A caller that drives OpenSSL itself sets the expected host name on each SSL
// (SSL_set1_host) before the handshake.
//
// Thread-safety: a TlsConfig is immutable once built; copies share their state, and Apply may run
// for several contexts on several threads at once. The failure callback runs on the thread that
// performs the handshake.
#pragma once

#include <openssl/types.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/rt/error.h"

namespace utils {

// A PEM private key and its PEM certificate, optionally followed by further certificates of its
// chain.
struct CertKeyPair {
  std::string Key{};
  std::string Cert{};
};

// SHA-256 of a server certificate's DER SubjectPublicKeyInfo.
using Pin = std::array<unsigned char, 32>;

// Receives the pin check's failure on the handshaking thread.
using VerifyFailureFn = std::function<void(const rt::Error&)>;

class TlsConfig {
 public:
  // Configures `ctx` for one client connection: minimum version TLS 1.3, peer verification
  // against this configuration's trust store, the client certificates (the first pair is the one
  // offered), no session cache, and the pin check when pins were given. `on_failure`, when set,
  // learns why a pin check failed (from every connection of the context, possibly at once).
  // Call before the context's first connection. The context keeps what it needs alive itself.
  rt::Error Apply(SSL_CTX* ctx, VerifyFailureFn on_failure = {}) const;

  struct State;  // internal, defined in tls.cpp

 private:
  friend rt::Result<TlsConfig> GetTlsConfig(const std::vector<CertKeyPair>&,
                                            const std::vector<std::string>&,
                                            const std::vector<Pin>&);
  std::shared_ptr<const State> state_;
};

// The pin check's failure: "pin-check: pinned certs hash not found".
const rt::Error& ErrPinnedCertsHashNotFound();

// Builds the settings. Trust roots: every certificate found in `trust_chains`; a text without a
// parsable certificate adds nothing, so chains given without any certificate trust nothing. With
// no chains at all, OpenSSL's default verify paths (SSL_CERT_FILE, SSL_CERT_DIR, else the system
// store) are the roots. A key pair that does not load fails with
// "get tls certs: tls load key pair: ...". Empty `pins` means no pin check.
rt::Result<TlsConfig> GetTlsConfig(const std::vector<CertKeyPair>& key_pairs,
                                   const std::vector<std::string>& trust_chains,
                                   const std::vector<Pin>& pins);

}  // namespace utils
