// The device's key pair and certificate signing request, and PEM encoding.
//
// The request is PKCS#10, signed with SHA-256 with RSA (PKCS#1 v1.5); its subject holds exactly
// the given attributes, each value its own relative name, in the order country, organisation,
// organisational unit, locality, province, common name. It carries no extensions and no
// attributes. An empty common name is left out.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace utils {

struct CSRSubject {
  std::string CommonName{};
  std::vector<std::string> Country{};
  std::vector<std::string> Organization{};
  std::vector<std::string> OrganizationalUnit{};
  std::vector<std::string> Locality{};
  std::vector<std::string> Province{};
};

struct GeneratedCSR {
  std::string Key;  // PEM "RSA PRIVATE KEY" (PKCS#1) of a new 2048-bit RSA key
  std::string CSR;  // PEM "CERTIFICATE REQUEST" signed with that key
};

// A new RSA key from the secure random source and a request for it.
// Failures: "rsa key generate: %w", "rsa pem block encode: %w", "generate CSR from RSA key: %w".
rt::Result<GeneratedCSR> GenerateCSR(const CSRSubject& subject);

// A request for `key`, which must be an RSA private key; the PEM text of the request.
// Failures: "create cert req: %w", "csr pem block encode: %w".
rt::Result<std::string> GenerateCSRFromRSAKey(const CSRSubject& subject, EVP_PKEY* key);

// One PEM block of type `type` without headers: base64 in lines of 64 characters.
// Fails with "pem encode: %w" for a type that would break the block's framing.
rt::Result<std::string> PemBlockEncode(std::string_view bytes, std::string_view type);

}  // namespace utils
