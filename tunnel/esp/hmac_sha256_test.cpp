/*
 * Checks the keyed hash in two ways: against fixed published results, and against OpenSSL's
 * one-shot HMAC over a grid of key and message lengths. Both compare hex strings, so a mismatch
 * prints readable digests. One object per key serves all its messages, which would expose a
 * Compute that altered the stored states.
 */
#include "tunnel/esp/hmac_sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "tunnel/common/hex.h"

namespace tunnel::esp {
namespace {

std::string Hex(const uint8_t* b, size_t n) { return common::Hex({b, n}); }

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::vector<uint8_t> key;
    std::string msg;
    const char* want;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    HmacSha256 h(c.key);
    uint8_t out[32];
    h.Compute({reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()}, out);
    EXPECT_EQ(Hex(out, 32), c.want);
  }
}

TEST(HmacSha256Test, AgreesWithOneShotHmacAndIsReusable) {
  // A key of up to 64 bytes is zero-padded to the block, a longer one is hashed first; 63, 64 and
  // 65 straddle that switch.
  for (size_t keyLen : {0, 1, 32, 63, 64, 65, 200}) {
    std::vector<uint8_t> key(keyLen);
    for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    HmacSha256 h(key);
    for (size_t msgLen : {0, 1, 55, 56, 64, 1400}) {
      std::vector<uint8_t> msg(msgLen, static_cast<uint8_t>(msgLen));
      uint8_t got[32], want[32];
      unsigned int n = 0;
      // data() of an empty vector may be null, so the zero-length key gets a real address.
      static const uint8_t kNoKey = 0;
      HMAC(EVP_sha256(), keyLen ? key.data() : &kNoKey, static_cast<int>(keyLen), msg.data(),
           msg.size(), want, &n);
      h.Compute(msg, got);  // the same object serves every message
      EXPECT_EQ(Hex(got, 32), Hex(want, 32)) << keyLen << "/" << msgLen;
    }
  }
}

}  // namespace
}  // namespace tunnel::esp
