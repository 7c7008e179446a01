// The low-level SHA-256 interface is deprecated in OpenSSL 3 in favour of EVP, whose contexts
// allocate per use (see the header); it is the one allocation-free way to resume a hash state.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "tunnel/esp/hmac_sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace tunnel::esp {

struct HmacSha256::States {
  SHA256_CTX inner;  // after key ^ ipad
  SHA256_CTX outer;  // after key ^ opad
};

HmacSha256::HmacSha256(std::span<const uint8_t> key) : s_(std::make_unique<States>()) {
  constexpr size_t kBlock = SHA256_CBLOCK;  // 64
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), k.data());
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  SHA256_Init(&s_->inner);
  SHA256_Update(&s_->inner, pad.data(), pad.size());
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  SHA256_Init(&s_->outer);
  SHA256_Update(&s_->outer, pad.data(), pad.size());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha256::~HmacSha256() { OPENSSL_cleanse(s_.get(), sizeof(States)); }

void HmacSha256::Compute(std::span<const uint8_t> data, uint8_t out[kSize]) const {
  SHA256_CTX c = s_->inner;
  uint8_t inner[kSize];
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(inner, &c);
  c = s_->outer;
  SHA256_Update(&c, inner, sizeof inner);
  SHA256_Final(out, &c);
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace tunnel::esp
