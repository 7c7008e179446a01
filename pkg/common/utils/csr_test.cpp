/*
 * Checks the keys and requests made by GenerateCSR and GenerateCSRFromRSAKey, and the text of
 * PemBlockEncode, by reading them back with OpenSSL. The small readers at the top turn PEM text
 * into owned OpenSSL objects, raw bytes or plain tuples, so that the tests compare values instead
 * of encodings. The FromKey fixture makes one RSA key for the suite and lends it to its tests,
 * which saves a key generation per case. One test also runs the openssl command line tool, so that
 * must be installed where the tests run.
 */
#include "pkg/common/utils/csr.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace utils {
namespace {

// EVP_PKEY is an incomplete type with a reference count: it has to go back through its own free
// function, as the default deleter could not even compile.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Req = std::unique_ptr<X509_REQ, ReqFree>;

// Null when the text holds no readable private key, so callers assert on the result first. The BIO
// reads the text in place and is freed before `pem` can go away. This reader takes PKCS#1 and
// PKCS#8 alike, so success here says nothing about which of them was written.
Pkey ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Pkey(key);
}

// Null when the text does not parse. Parsing does not check the request's signature; that takes a
// separate X509_REQ_verify with the public key.
Req ReadReq(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Req(req);
}

// The DER body of a single PEM block, through OpenSSL's own reader.
std::string PemBody(const std::string& pem, std::string* type) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string body;
  // The three buffers are allocated on success and belong to us then. On failure the body stays
  // empty and `*type` keeps its former value, so a caller that reuses the variable must look at
  // the body too.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    *type = name;
    // An encrypted traditional key would show its Proc-Type and DEK-Info lines here.
    EXPECT_STREQ(header, "") << "no PEM headers";
    body.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return body;
}

// The subject as (attribute short name, value, ASN.1 string type) in encoded order.
std::vector<std::tuple<std::string, std::string, int>> Subject(X509_REQ* req) {
  std::vector<std::tuple<std::string, std::string, int>> out;
  const X509_NAME* name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // The value is copied by its stated length, so a NUL inside would not cut it and the tuple
    // outlives the request. The string type is kept because the same text can be encoded in
    // several ASN.1 types that compare equal as bytes.
    out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                 static_cast<size_t>(ASN1_STRING_length(v))),
                     ASN1_STRING_type(v));
  }
  return out;
}

// `openssl req -verify` on the request: an independent reader of the encoding.
bool OpensslVerifies(const std::string& csr_pem) {
  testsupport::TempDir dir("csr_test_");
  const std::string path = dir / "req.pem";
  testsupport::WriteFile(path, csr_pem);
  auto r = testsupport::Shell("openssl req -verify -noout -in " + path);
  // Recorded here for the tool's output, while the returned bool makes the caller's own
  // expectation fail as well and so shows which check was running.
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status == 0;
}

// Designated initializers must follow the order in which the struct declares its fields. That
// order puts CommonName first, whereas the encoded name is expected to end with it.
const CSRSubject kDeviceSubject = {
    .CommonName = "6b1d7c2e-5f0a-4c43-9d1e-0b4c2f9a7e11",
    .Country = {"US"},
    .Organization = {"Brantivo"},
    .OrganizationalUnit = {"corvane"},
    .Locality = {"Darnholt"},
    .Province = {"CA"},
};

// Two results for one subject: both go through the same checks, and their keys are then compared
// with each other.
TEST(GenerateCSR, KeyIsTraditionalRsa2048AndRequestVerifies) {
  auto a = GenerateCSR(kDeviceSubject);
  auto b = GenerateCSR(kDeviceSubject);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();

  for (const auto* out : {&*a, &*b}) {
    std::string type;
    std::string der = PemBody(out->Key, &type);
    EXPECT_EQ(type, "RSA PRIVATE KEY");
    // PKCS#1: SEQUENCE { INTEGER version, INTEGER modulus, ... }. PKCS#8 would have its
    // AlgorithmIdentifier SEQUENCE (0x30) after the version.
    ASSERT_GT(der.size(), 8u);
    // The body of a 2048-bit key is longer than 255 bytes, so its length takes three bytes (0x82
    // and two more). With the tag that makes a header of four: the version 02 01 00 sits at
    // offsets 4 to 6 and the next tag at 7.
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    EXPECT_EQ(der.substr(4, 3), std::string("\x02\x01\x00", 3));
    EXPECT_EQ(static_cast<unsigned char>(der[7]), 0x02) << "modulus follows the version";

    Pkey key = ReadKey(out->Key);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

    EXPECT_EQ(PemBody(out->CSR, &type).empty(), false);
    EXPECT_EQ(type, "CERTIFICATE REQUEST");
    Req req = ReadReq(out->CSR);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1) << "signed by the key returned with it";
    const X509_ALGOR* alg = nullptr;
    // The algorithm and its OID are borrowed from the request, so they are not freed here and must
    // not be used after `req` is gone.
    X509_REQ_get0_signature(req.get(), nullptr, &alg);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256WithRSAEncryption);
    // A request carries its extensions inside an attribute, so a count of zero rules out both.
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0) << "no attributes, no extensions";
    EXPECT_TRUE(OpensslVerifies(out->CSR));
  }
  EXPECT_NE(a->Key, b->Key) << "every call makes a new key";

  Req req = ReadReq(a->CSR);
  using E = std::tuple<std::string, std::string, int>;
  // The comparison covers order as well as content: a vector with the same entries in another
  // sequence would fail.
  EXPECT_EQ(Subject(req.get()), (std::vector<E>{
                                    {"C", "US", V_ASN1_PRINTABLESTRING},
                                    {"O", "Brantivo", V_ASN1_PRINTABLESTRING},
                                    {"OU", "corvane", V_ASN1_PRINTABLESTRING},
                                    {"L", "Darnholt", V_ASN1_PRINTABLESTRING},
                                    {"ST", "CA", V_ASN1_PRINTABLESTRING},
                                    {"CN", kDeviceSubject.CommonName, V_ASN1_PRINTABLESTRING},
                                }));
}

// The key is shared by the tests of the suite, so a test must neither free nor change it.
class FromKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The subject does not matter here, because the key is taken from the result and the request
    // is dropped.
    auto out = GenerateCSR({});
    ASSERT_TRUE(out) << out.error().text();
    // Ownership passes to the static pointer, which TearDownTestSuite frees. It may still be null
    // there if generation failed, and EVP_PKEY_free accepts that.
    key_ = ReadKey(out->Key).release();
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }
  static EVP_PKEY* key_;
};
EVP_PKEY* FromKey::key_ = nullptr;

TEST_F(FromKey, SubjectHoldsExactlyTheGivenAttributesInNameOrder) {
  using E = std::tuple<std::string, std::string, int>;
  struct Case {
    const char* name;
    CSRSubject subject;
    std::vector<E> want;
  };
  // The values "B", "A" and "US", "DE" are deliberately unsorted, so an encoder that sorted them
  // would be noticed. The underscore is ASCII but not in the PrintableString alphabet, hence "a_b"
  // is expected as UTF8String just like "Zürich".
  const Case cases[] = {
      {"empty subject", {}, {}},
      {"empty common name is left out", {.Country = {"US"}}, {{"C", "US", V_ASN1_PRINTABLESTRING}}},
      {"several values, each its own name, order kept whatever the caller's field order",
       {.CommonName = "dev",
        .Country = {"US", "DE"},
        .Organization = {"B", "A"},
        .Province = {"NY"}},
       {{"C", "US", V_ASN1_PRINTABLESTRING},
        {"C", "DE", V_ASN1_PRINTABLESTRING},
        {"O", "B", V_ASN1_PRINTABLESTRING},
        {"O", "A", V_ASN1_PRINTABLESTRING},
        {"ST", "NY", V_ASN1_PRINTABLESTRING},
        {"CN", "dev", V_ASN1_PRINTABLESTRING}}},
      {"text outside PrintableString is UTF-8",
       {.CommonName = "a_b", .Locality = {"Zürich"}},
       {{"L", "Zürich", V_ASN1_UTF8STRING}, {"CN", "a_b", V_ASN1_UTF8STRING}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = GenerateCSRFromRSAKey(c.subject, key_);
    ASSERT_TRUE(pem) << pem.error().text();
    Req req = ReadReq(*pem);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), key_), 1);
    EXPECT_EQ(Subject(req.get()), c.want);
  }
}

TEST_F(FromKey, Failures) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this name has no valid encoding.
  auto bad_utf8 = GenerateCSRFromRSAKey({.CommonName = "\xff\xfe"}, key_);
  ASSERT_FALSE(bad_utf8);
  // rfind with position 0 tests for a prefix: it gives 0 on a match at the start and npos
  // otherwise. The rest of the text is left open.
  EXPECT_EQ(bad_utf8.error().text().rfind("create cert req: ", 0), 0u) << bad_utf8.error().text();

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  auto not_rsa = GenerateCSRFromRSAKey({.CommonName = "x"}, ec);
  // Freed before the assertion, because a failing ASSERT returns from the test at once and would
  // leak the key.
  EVP_PKEY_free(ec);
  ASSERT_FALSE(not_rsa);
  EXPECT_EQ(not_rsa.error().text().rfind("create cert req: ", 0), 0u) << not_rsa.error().text();

  // A null key has to come back as an error instead of being dereferenced; its wording is not
  // fixed.
  auto no_key = GenerateCSRFromRSAKey({.CommonName = "x"}, nullptr);
  EXPECT_FALSE(no_key);
}

// OpenSSL's generic PEM writer is the reference for the framing and line length.
std::string OpensslPem(const std::string& bytes, const char* type) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, type, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the bytes are copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(PemBlockEncode, MatchesOpensslFramingAtLineBoundaries) {
  // 48 bytes become 64 base64 characters, one full PEM line. So 47 ends in padding on the first
  // line, 48 fills it exactly, 49 spills one byte onto a second line as two characters and "==",
  // and 96 fills two lines. Zero covers a block without a body.
  for (size_t n : {0, 1, 47, 48, 49, 96, 1000}) {
    std::string bytes;
    // The product wraps at 256: i = 37 gives 259, stored as 3. As 7 is odd, 256 successive values
    // of i give 256 different bytes, which the longest case covers.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 7));
    auto pem = PemBlockEncode(bytes, "TEST BLOCK");
    ASSERT_TRUE(pem);
    EXPECT_EQ(*pem, OpensslPem(bytes, "TEST BLOCK")) << n << " bytes";
  }
}

TEST(PemBlockEncode, RefusesTypeThatBreaksFraming) {
  // A line break would split the BEGIN line in two, and five dashes would end its label early, so
  // a reader could not find the type again.
  for (const char* type : {"A\nB", "A-----B", "A\r"}) {
    auto pem = PemBlockEncode("x", type);
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().text().rfind("pem encode: ", 0), 0u) << pem.error().text();
  }
}

}  // namespace
}  // namespace utils
