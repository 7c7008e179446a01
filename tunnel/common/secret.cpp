/*
 * Wipes memory through OpenSSL for CleansingAllocator, ignoring null or empty ranges.
 */
#include "tunnel/common/secret.h"

#include <openssl/crypto.h>

namespace tunnel::common {

void Cleanse(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace tunnel::common
