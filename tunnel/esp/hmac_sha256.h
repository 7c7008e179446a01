// HMAC-SHA-256 with the key absorbed once, for the per-packet ICV (internal to this folder).
//
// OpenSSL 3.0's EVP digest and MAC contexts allocate on every re-initialisation and copy, which
// would put heap traffic on every packet. The inner and outer hash states after the key pads are
// computed once here, as plain SHA-256 states, and copied by value per message: no allocation and
// two compression rounds fewer than a keyed re-init. The states are key material and are wiped
// when the object goes away.
//
// Thread-safety: Compute is const and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tunnel::esp {

class HmacSha256 {
 public:
  static constexpr size_t kSize = 32;

  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The full 32-byte MAC of `data` into `out`.
  void Compute(std::span<const uint8_t> data, uint8_t out[kSize]) const;

 private:
  struct States;
  std::unique_ptr<States> s_;
};

}  // namespace tunnel::esp
