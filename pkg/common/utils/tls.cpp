#include "pkg/common/utils/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>

#include "pkg/common/utils/ossl.h"

namespace utils {
namespace {

constexpr const char* kPinNotFound = "pin-check: pinned certs hash not found";
constexpr const char* kPinMarshal = "pin-check: cert marshal: %w";
constexpr const char* kGetTlsCerts = "get tls certs: %w";
constexpr const char* kLoadKeyPair = "tls load key pair: %w";
constexpr const char* kNoCertPem = "tls: failed to find any PEM data in certificate input";
constexpr const char* kNoKeyPem = "tls: failed to find any PEM data in key input";
constexpr const char* kBadKey = "tls: failed to parse private key";
constexpr const char* kKeyMismatch = "tls: private key does not match public key";

struct KeyPair {
  ossl::Ptr<X509> leaf;
  ossl::Ptr<EVP_PKEY> key;
  std::vector<ossl::Ptr<X509>> chain;  // the certificates after the leaf
};

// Never prompts for a passphrase: an encrypted key is a key that does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

rt::Result<KeyPair> LoadKeyPair(const CertKeyPair& pair) {
  std::vector<ossl::Ptr<X509>> certs = ossl::ReadCertificates(pair.Cert);
  if (certs.empty()) return rt::NewError(kNoCertPem);
  if (pair.Key.find("-----BEGIN ") == std::string::npos) return rt::NewError(kNoKeyPem);
  ossl::Ptr<BIO> bio = ossl::MemReader(pair.Key);
  ossl::Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return ossl::Error(kBadKey);
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return rt::NewError(kKeyMismatch);
  }
  KeyPair out;
  out.leaf = std::move(certs.front());
  out.key = std::move(key);
  for (size_t i = 1; i < certs.size(); ++i) out.chain.push_back(std::move(certs[i]));
  return out;
}

rt::Error CheckPin(X509* leaf, const std::vector<Pin>& pins) {
  if (leaf == nullptr) return ErrPinnedCertsHashNotFound();
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(leaf), &der);
  if (len <= 0) return rt::Errorf(kPinMarshal, ossl::Error("encode public key"));
  Pin digest;
  SHA256(der, static_cast<size_t>(len), digest.data());
  OPENSSL_free(der);
  if (!std::binary_search(pins.begin(), pins.end(), digest)) return ErrPinnedCertsHashNotFound();
  return {};
}

}  // namespace

struct TlsConfig::State {
  ossl::Ptr<X509_STORE> roots;
  std::vector<KeyPair> key_pairs;
  std::vector<Pin> pins;  // sorted
};

namespace {

// What a context's pin check needs; owned by the SSL_CTX through its ex_data.
struct PinCheck {
  std::shared_ptr<const TlsConfig::State> state;
  VerifyFailureFn on_failure;
};

void FreePinCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinCheck*>(ptr);
}

int PinCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePinCheck);
  return index;
}

// Replaces OpenSSL's chain verification with that same verification followed by the pin check,
// so that the pin is only looked at for a chain that the roots accept.
int VerifyThenCheckPin(X509_STORE_CTX* store_ctx, void* arg) {
  int ok = X509_verify_cert(store_ctx);
  if (ok <= 0) return ok;
  const auto* check = static_cast<const PinCheck*>(arg);
  rt::Error err = CheckPin(X509_STORE_CTX_get0_cert(store_ctx), check->state->pins);
  if (!err) return 1;
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  if (check->on_failure) check->on_failure(err);
  return 0;
}

}  // namespace

const rt::Error& ErrPinnedCertsHashNotFound() {
  static const rt::Error err = rt::NewError(kPinNotFound);
  return err;
}

rt::Error TlsConfig::Apply(SSL_CTX* ctx, VerifyFailureFn on_failure) const {
  if (ctx == nullptr || !state_) return rt::NewError("tls apply: no context or configuration");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return ossl::Error("tls apply: minimum version");
  }
  SSL_CTX_set1_cert_store(ctx, state_->roots.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The pair set last is the one OpenSSL offers for its key type: set the first pair last.
  for (auto it = state_->key_pairs.rbegin(); it != state_->key_pairs.rend(); ++it) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& c : it->chain) sk_X509_push(chain, c.get());
    int ok = SSL_CTX_use_cert_and_key(ctx, it->leaf.get(), it->key.get(), chain, 1);
    sk_X509_free(chain);  // use_cert_and_key took its own references
    if (ok != 1) return ossl::Error("tls apply: client certificate");
  }

  int index = PinCheckIndex();
  delete static_cast<PinCheck*>(SSL_CTX_get_ex_data(ctx, index));
  SSL_CTX_set_ex_data(ctx, index, nullptr);
  if (state_->pins.empty()) {
    SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
    return {};
  }
  auto* check = new PinCheck{state_, std::move(on_failure)};
  if (SSL_CTX_set_ex_data(ctx, index, check) != 1) {
    delete check;
    return ossl::Error("tls apply: pin check");
  }
  SSL_CTX_set_cert_verify_callback(ctx, VerifyThenCheckPin, check);
  return {};
}

rt::Result<TlsConfig> GetTlsConfig(const std::vector<CertKeyPair>& key_pairs,
                                   const std::vector<std::string>& trust_chains,
                                   const std::vector<Pin>& pins) {
  auto state = std::make_shared<TlsConfig::State>();

  state->roots.reset(X509_STORE_new());
  if (!state->roots) return ossl::Error("tls config: trust store");
  if (trust_chains.empty()) {
    // Honours SSL_CERT_FILE and SSL_CERT_DIR; a missing default file only leaves it empty.
    X509_STORE_set_default_paths(state->roots.get());
    ERR_clear_error();
  } else {
    for (const auto& text : trust_chains) {
      for (const auto& cert : ossl::ReadCertificates(text)) {
        X509_STORE_add_cert(state->roots.get(), cert.get());
      }
    }
    ERR_clear_error();
    // Every given certificate is a trust anchor of its own, also an intermediate.
    X509_STORE_set_flags(state->roots.get(), X509_V_FLAG_PARTIAL_CHAIN);
  }

  for (const auto& pair : key_pairs) {
    auto loaded = LoadKeyPair(pair);
    if (!loaded) return rt::Errorf(kGetTlsCerts, rt::Errorf(kLoadKeyPair, loaded.error()));
    state->key_pairs.push_back(std::move(*loaded));
  }

  state->pins = pins;
  std::sort(state->pins.begin(), state->pins.end());

  TlsConfig config;
  config.state_ = std::move(state);
  return config;
}

}  // namespace utils
