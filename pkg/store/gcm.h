// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no additional data: the store's one
// cipher. Internal to the store.
//
// Thread-safety: built once, then read-only; Seal and Open make their own OpenSSL context per
// call, so any number of threads may use one GCM at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace store {

class GCM {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // Fails with the cipher library's reason when AES-256-GCM is not available.
  static rt::Result<std::unique_ptr<GCM>> New(const std::array<uint8_t, kKeySize>& key);
  ~GCM();
  GCM(const GCM&) = delete;
  GCM& operator=(const GCM&) = delete;

  // Ciphertext followed by the tag.
  rt::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const;
  // The plaintext; an altered, truncated or foreign ciphertext fails with
  // "cipher: message authentication failed".
  rt::Result<std::string> Open(std::string_view nonce, std::string_view sealed) const;

 private:
  struct Impl;
  explicit GCM(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of an authentication failure.
const rt::Error& ErrAuthFailed();

}  // namespace store
