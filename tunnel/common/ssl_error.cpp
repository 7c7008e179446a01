/*
 * Takes the oldest queued OpenSSL error and then empties the queue, so leftovers are not blamed on
 * a later call.
 */
#include "tunnel/common/ssl_error.h"

#include <openssl/err.h>

namespace tunnel::common {

rt::Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return rt::Errorf("%s failed", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return rt::Errorf("%s: %s", what, buf);
}

}  // namespace tunnel::common
