/*
 * Encrypts and authenticates strings with AES-256-GCM through OpenSSL's EVP interface. New fetches
 * the cipher and copies the key once; Seal and Open then use both with a fresh context per call.
 * Sealed data is the ciphertext followed by the tag, without the nonce, so the caller has to keep
 * the nonce and pass the same one to Open.
 */
#include "pkg/store/gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace store {
namespace {

// Takes the oldest queued error and drops the others, so that a later failure does not report a
// stale reason.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

}  // namespace

// One shared value for input that is too short and for a tag that does not match, so callers can
// recognise both by it.
const rt::Error& ErrAuthFailed() {
  static const rt::Error err = rt::NewError("cipher: message authentication failed");
  return err;
}

struct GCM::Impl {
  EVP_CIPHER* cipher = nullptr;
  std::array<uint8_t, kKeySize> key{};
  // Wipes the key before its memory is released. OPENSSL_cleanse is used because a plain memset
  // here could be optimised away.
  ~Impl() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(cipher);
  }
};

GCM::GCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GCM::~GCM() = default;

rt::Result<std::unique_ptr<GCM>> GCM::New(const std::array<uint8_t, kKeySize>& key) {
  auto impl = std::make_unique<Impl>();
  impl->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (impl->cipher == nullptr) return rt::NewError(OpenSSLReason());
  impl->key = key;
  return std::unique_ptr<GCM>(new GCM(std::move(impl)));
}

// A nonce must never be used twice with the same key, as GCM then loses its protection. Only the
// length is checked here; uniqueness is up to the caller.
rt::Result<std::string> GCM::Seal(std::string_view nonce, std::string_view plaintext) const {
  if (nonce.size() != kNonceSize) return rt::NewError("cipher: incorrect nonce length");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return rt::NewError(OpenSSLReason());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_EncryptInit_ex2(ctx.get(), impl_->cipher, impl_->key.data(), iv, nullptr) != 1) {
    return rt::NewError(OpenSSLReason());
  }
  // GCM ciphertext is as long as the plaintext, so 100 bytes give 100 + kTagSize, with the tag
  // written at offset 100.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &n,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    return rt::NewError(OpenSSLReason());
  }
  return out;
}

rt::Result<std::string> GCM::Open(std::string_view nonce, std::string_view sealed) const {
  if (nonce.size() != kNonceSize) return rt::NewError("cipher: incorrect nonce length");
  // Also keeps the subtraction below from wrapping around.
  if (sealed.size() < kTagSize) return ErrAuthFailed();
  const size_t n_plain = sealed.size() - kTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return rt::NewError(OpenSSLReason());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_DecryptInit_ex2(ctx.get(), impl_->cipher, impl_->key.data(), iv, nullptr) != 1) {
    return rt::NewError(OpenSSLReason());
  }
  std::string out(n_plain, '\0');
  auto dst = reinterpret_cast<unsigned char*>(out.data());
  auto src = reinterpret_cast<const unsigned char*>(sealed.data());
  std::array<unsigned char, kTagSize> tag;
  std::copy_n(src + n_plain, kTagSize, tag.begin());
  int n = 0;
  int fin = 0;
  // The tag has to be set before the final call, which compares it. Until then `out` holds
  // unverified plaintext.
  if (EVP_DecryptUpdate(ctx.get(), dst, &n, src, static_cast<int>(n_plain)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return rt::NewError(OpenSSLReason());
  }
  if (EVP_DecryptFinal_ex(ctx.get(), dst + n, &fin) != 1) {
    ERR_clear_error();
    // Plaintext that failed the check is wiped and never reaches the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return ErrAuthFailed();
  }
  return out;
}

}  // namespace store
