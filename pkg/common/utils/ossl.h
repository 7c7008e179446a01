// Internal: owning handles for OpenSSL objects and OpenSSL failures as error values.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace utils::ossl {

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// An error whose text is `what` followed by OpenSSL's reason for the most recent failure of this
// thread ("what: reason"), or `what` alone when OpenSSL recorded none. Clears the thread's queue.
rt::Error Error(std::string_view what);

// A read-only memory BIO over `data`, which must outlive it.
Ptr<BIO> MemReader(std::string_view data);

// The contents written to a memory BIO.
std::string MemContents(BIO* bio);

// Every "CERTIFICATE" block of a PEM text that parses, in order. Other blocks, blocks with
// headers and certificates that do not parse are skipped; reading stops at a malformed block.
std::vector<Ptr<X509>> ReadCertificates(std::string_view pem);

}  // namespace utils::ossl
