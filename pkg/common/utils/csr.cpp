/*
 * Makes an RSA key and a signed certificate request and turns both into PEM text. GenerateCSR
 * creates the key, encodes it as PKCS#1 DER and then hands the same key to GenerateCSRFromRSAKey,
 * which builds the subject, signs the request and encodes it. Both results pass through
 * PemBlockEncode. OpenSSL objects are held by ossl::Ptr, while the raw DER buffers are copied into
 * strings and freed by hand, the private key's being wiped as well.
 */
#include "pkg/common/utils/csr.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "pkg/common/utils/ossl.h"

namespace utils {
namespace {

constexpr const char* kRsaKeyGenerate = "rsa key generate: %w";
constexpr const char* kRsaPemEncode = "rsa pem block encode: %w";
constexpr const char* kFromRsaKey = "generate CSR from RSA key: %w";
constexpr const char* kCreateCertReq = "create cert req: %w";
constexpr const char* kCsrPemEncode = "csr pem block encode: %w";
constexpr const char* kPemEncode = "pem encode: %w";
constexpr const char* kRsaKeyType = "RSA PRIVATE KEY";
constexpr const char* kCsrType = "CERTIFICATE REQUEST";
constexpr int kRsaBits = 2048;

// ASN.1 PrintableString's alphabet.
bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Decodes each sequence and checks the resulting code point. The lead byte gives n, the number of
// continuation bytes, and each of those adds six bits: c3 a9 has n = 1 and starts with 3, then (3
// << 6) | 0x29 gives 0xe9.
bool IsUtf8(std::string_view s) {
  // The smallest code point that needs n continuation bytes. A lower result is an overlong form:
  // c0 80 decodes to 0, below 0x80, and is rejected.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = c;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n continuation bytes must all lie within the text; this keeps the
    // index below in range for a sequence cut off at the end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Also rejects values above the Unicode range and the surrogates d800 to dfff, which UTF-8 may
    // not encode.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Chooses the string type for each value separately: "Unit 1" is stored as PrintableString, while
// "a@b" becomes UTF8String because "@" is outside that alphabet. In the OpenSSL call, -1 appends
// at the end and 0 starts a new relative name.
rt::Error AddEntries(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    int type = V_ASN1_PRINTABLESTRING;
    if (!IsPrintable(v)) {
      if (!IsUtf8(v)) return rt::Errorf("%s \"%s\": invalid UTF-8", OBJ_nid2sn(nid), v);
      type = V_ASN1_UTF8STRING;
    }
    // Each value is a relative name of its own, appended in order.
    if (X509_NAME_add_entry_by_NID(name, nid, type,
                                   reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0) != 1) {
      return ossl::Error(OBJ_nid2sn(nid));
    }
  }
  return {};
}

rt::Result<ossl::Ptr<X509_NAME>> BuildSubject(const CSRSubject& s) {
  ossl::Ptr<X509_NAME> name(X509_NAME_new());
  if (!name) return ossl::Error("subject");
  // This table fixes the order of the attributes in the subject; an empty list adds nothing.
  const std::pair<int, const std::vector<std::string>*> order[] = {
      {NID_countryName, &s.Country},
      {NID_organizationName, &s.Organization},
      {NID_organizationalUnitName, &s.OrganizationalUnit},
      {NID_localityName, &s.Locality},
      {NID_stateOrProvinceName, &s.Province},
  };
  for (const auto& [nid, values] : order) {
    if (auto err = AddEntries(name.get(), nid, *values)) return err;
  }
  // The test is needed because AddEntries would accept an empty string as printable and add an
  // empty attribute.
  if (!s.CommonName.empty()) {
    if (auto err = AddEntries(name.get(), NID_commonName, {s.CommonName})) return err;
  }
  return name;
}

// For an RSA key "type-specific" selects the PKCS#1 structure, which the "RSA PRIVATE KEY" label
// requires, and not PKCS#8. The returned string holds the private key in the clear, so the caller
// has to wipe it.
rt::Result<std::string> EncodePkcs1(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (ctx == nullptr) return ossl::Error("pkcs1 encoder");
  // Starting from null makes the encoder allocate the buffer itself; it is wiped when freed
  // because it holds the key.
  unsigned char* der = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &der, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return ossl::Error("pkcs1 encode");
  std::string out(reinterpret_cast<const char*>(der), len);
  OPENSSL_clear_free(der, len);
  return out;
}

}  // namespace

rt::Result<std::string> PemBlockEncode(std::string_view bytes, std::string_view type) {
  if (type.find_first_of("\r\n") != std::string_view::npos ||
      type.find("-----") != std::string_view::npos) {
    return rt::Errorf(kPemEncode, rt::Errorf("invalid block type \"%s\"", std::string(type)));
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // 48 input bytes become 64 characters, and EVP_EncodeBlock adds a NUL that its returned length
  // does not count.
  unsigned char line[65];
  // 48 is a multiple of three, so "=" padding can occur only in the last line. 100 bytes are taken
  // as 48, 48 and 4, giving lines of 64, 64 and 8 characters. Empty input gives no lines between
  // the two markers.
  for (size_t i = 0; i < bytes.size(); i += 48) {
    size_t n = std::min<size_t>(48, bytes.size() - i);
    int len = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(bytes.data() + i),
                              static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(len));
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

// The key stays the caller's and is not freed here. The subject and public key are set before
// signing because the signature covers them.
rt::Result<std::string> GenerateCSRFromRSAKey(const CSRSubject& subject, EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) {
    return rt::Errorf(kCreateCertReq, rt::NewError("not an RSA private key"));
  }
  auto name = BuildSubject(subject);
  if (!name) return rt::Errorf(kCreateCertReq, name.error());
  ossl::Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), name->get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return rt::Errorf(kCreateCertReq, ossl::Error("build request"));
  }
  // SHA-256 with RSA, PKCS#1 v1.5 padding (OpenSSL's default for RSA keys).
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return rt::Errorf(kCreateCertReq, ossl::Error("sign request"));
  }
  // With a null pointer i2d_X509_REQ allocates the buffer, which is freed once its bytes are
  // copied.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return rt::Errorf(kCreateCertReq, ossl::Error("encode request"));
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto pem = PemBlockEncode(bytes, kCsrType);
  if (!pem) return rt::Errorf(kCsrPemEncode, pem.error());
  return pem;
}

rt::Result<GeneratedCSR> GenerateCSR(const CSRSubject& subject) {
  ossl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return rt::Errorf(kRsaKeyGenerate, ossl::Error("rsa keygen"));
  }
  // Takes ownership of the new key, so every return below frees it.
  ossl::Ptr<EVP_PKEY> key(raw);

  auto der = EncodePkcs1(key.get());
  if (!der) return rt::Errorf(kRsaPemEncode, der.error());
  auto key_pem = PemBlockEncode(*der, kRsaKeyType);
  // Wipes the unencrypted DER as soon as the PEM text exists, and before the error check so that
  // it happens on both paths.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key_pem) return rt::Errorf(kRsaPemEncode, key_pem.error());

  auto csr = GenerateCSRFromRSAKey(subject, key.get());
  if (!csr) return rt::Errorf(kFromRsaKey, csr.error());
  return GeneratedCSR{std::move(*key_pem), std::move(*csr)};
}

}  // namespace utils
