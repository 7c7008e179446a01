/*
 * Puts OpenSSL failures into the program's own error type and wraps memory BIOs and certificates
 * in owning pointers. Error and ReadCertificates both clear the thread's error queue, so an old
 * entry does not turn up as the reason of a later failure.
 */
#include "pkg/common/utils/ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace utils::ossl {

// Call it right after the failure, before another OpenSSL call changes the queue. The newest entry
// gives the reason; with an empty queue the text is `what` alone.
rt::Error Error(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return rt::Error::Make(std::string(what));
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : fmt::format("error:{:08X}", code);
  return rt::Error::Make(fmt::format("{}: {}", what, text));
}

// The BIO reads `data` in place, so the bytes must outlive it.
Ptr<BIO> MemReader(std::string_view data) {
  return Ptr<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string MemContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::vector<Ptr<X509>> ReadCertificates(std::string_view pem) {
  std::vector<Ptr<X509>> certs;
  Ptr<BIO> bio = MemReader(pem);
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Other blocks, such as a key in the same bundle, are passed over and reading goes on.
    if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      // Decoding moves the pointer it is given, so a copy is passed and `data` can still be freed.
      // A certificate that does not decode is skipped.
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) certs.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text reads as "no start line": nothing worth keeping in the queue.
  ERR_clear_error();
  return certs;
}

}  // namespace utils::ossl
