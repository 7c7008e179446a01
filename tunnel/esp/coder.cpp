/*
 * Turns payloads into ESP packets and back. NewPacketCoder builds one encryptor and one decryptor
 * per lane from the egress and ingress settings; Reserve hands out sequence numbers and IV counts
 * from state that the lanes share, and EncodeAt writes the header and lets the lane's cryptor fill
 * in the rest. Decoding checks the SPI, then the lane's cryptor works inside the packet's own
 * buffer and returns the payload with its trailer still attached. Cryptors reuse contexts and
 * scratch buffers from packet to packet, so a lane serves one thread at a time per direction, and
 * Reserve calls must not overlap.
 */
#include "tunnel/esp/coder.h"

#include "tunnel/common/hex.h"
#include "tunnel/common/ssl_error.h"
#include "tunnel/esp/hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace tunnel::esp {

// The coder's texts, in one place.
namespace text {
// These texts nest, outermost step first: a CBC suite given a 16-byte key ends as
// "newPacketEncryptor: new cipher: invalid key size 16".
constexpr const char* kUnsupportedAlgo = "unsupported algo:[%s]";
constexpr const char* kNewCipher = "new cipher: %w";
constexpr const char* kNewGcm = "new gcm cipher block: %w";
constexpr const char* kNewCryptor = "newPacketEncryptor: %w";
constexpr const char* kInvalidKeySize = "invalid key size %d";
constexpr const char* kPut = "spi:[%x] seqNum:[%d] putEncryptedPacketAndICV: %w";
constexpr const char* kGenerateIV = "generate IV: %w";
constexpr const char* kRandomRead = "random read: %w";
constexpr const char* kInvalidSize = "invalid packet size: %d";
constexpr const char* kInvalidSPI = "invalid SPI. want:[0x%x] got:[0x%x]";
constexpr const char* kDecryptAuth = "spi:[%x] seqNum:[%d] decrypt and athenticate: %w";
constexpr const char* kDecrypt = "decrypt: %w";
constexpr const char* kAuthFailed = "cipher: message authentication failed";
constexpr const char* kAuthenticate = "authenticate packet: %w";
constexpr const char* kIntegrity = "integerity check failed. want:[0x%s] got:[0x%s]";
constexpr const char* kShortBuffer = "short output buffer: need %d, have %d";
constexpr const char* kNoLane = "no coder lane %d: the coder has %d";
}  // namespace text

namespace {
// Built on first use and shared by both GCM failure paths, so a packet too short for a tag and one
// with a wrong tag report the same cause.
const rt::Error& ErrAuthFailed() {
  static const rt::Error err = rt::NewError(text::kAuthFailed);
  return err;
}
}  // namespace

std::string String(EncryptionAlgorithm a) {
  switch (a) {
    case EncryptionAlgorithm::AEAD_AES_GCM256:
      return "AEAD_AES_GCM256";
    case EncryptionAlgorithm::AEAD_AES_GCM128:
      return "AEAD_AES_GCM128";
    case EncryptionAlgorithm::AES_CBC256_SHA256:
      return "AES_CBC256_SHA256";
    case EncryptionAlgorithm::AES_CBC128_SHA256:
      return "AES_CBC128_SHA256";
    case EncryptionAlgorithm::NULL_SHA256:
      return "NULL_SHA256";
    case EncryptionAlgorithm::NULL_:
      return "NULL";
  }
  return rt::Sprintf("unknown:[%d]", static_cast<int32_t>(a));
}

// An algorithm added here also needs a case in String and in NewPacketCryptor; without the latter
// it is listed as supported, yet building a coder for it fails.
std::vector<EncryptionAlgorithm> GetSupportedAlgos() {
  return {EncryptionAlgorithm::AEAD_AES_GCM256,   EncryptionAlgorithm::AEAD_AES_GCM128,
          EncryptionAlgorithm::AES_CBC256_SHA256, EncryptionAlgorithm::AES_CBC128_SHA256,
          EncryptionAlgorithm::NULL_SHA256,       EncryptionAlgorithm::NULL_};
}

namespace {

using common::Hex;
using common::SslError;

constexpr size_t kHdr = PacketCoder::kHeaderLen;
// Only these 8 bytes travel in the packet. The other 4 of the 12-byte nonce are the salt, which
// both ends hold already.
constexpr size_t kGcmIVLen = 8;
constexpr size_t kGcmTagLen = 16;
constexpr size_t kCbcIVLen = 16;
constexpr size_t kAesBlock = 16;
constexpr size_t kHmacICVLen = 12;
constexpr size_t kHmacKeyLen = 32;
constexpr uint8_t kNextHeader = 4;  // IPv4-in-IP, also for IPv6 payloads: the gateway expects it

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetBE32(const uint8_t* p) {
  // Each byte is widened before its shift: a plain uint8_t is promoted to int, and a top byte of
  // 0x80 or more would not fit there after moving 24 bits.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBE64(uint8_t* p, uint64_t v) {
  // Goes from the last byte to the first, so the low byte of v lands in p[7]: 0x0102 gives p[6] =
  // 1 and p[7] = 2.
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Algorithms fetched once per process: a fetch costs more than a packet.
struct Algorithms {
  // A fetch that fails leaves a null pointer here. The cryptors' New functions test for it and
  // report an error, so an unavailable cipher affects only the suites that use it.
  EVP_CIPHER* gcm256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* gcm128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* cbc256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER* cbc128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  ~Algorithms() {
    EVP_CIPHER_free(gcm256);
    EVP_CIPHER_free(gcm128);
    EVP_CIPHER_free(cbc256);
    EVP_CIPHER_free(cbc128);
  }
};
const Algorithms& Algs() {
  // The language runs this initialization once even when several threads arrive together, and the
  // table is only read afterwards.
  static const Algorithms algs;
  return algs;
}

// The RFC 4303 trailer for each payload length modulo the pad block, built once per cryptor.
class PadData {
 public:
  // `block` must lie between 2 and kAesBlock: a smaller one would wrap the subtraction below, a
  // larger one would run past entries_.
  explicit PadData(size_t block) : block_(block) {
    for (size_t r = 0; r < block; ++r) {
      // The padding is chosen so that payload, padding and the two closing bytes fill whole
      // blocks. With block 4, remainder 0 takes 2 pad bytes (trailer 1, 2, 2, 4) and remainder 2
      // takes none. Remainder 3 leaves room for one byte only, so it runs into the next block: 3
      // pad bytes and a trailer of 5, making 8 with the payload's last 3.
      size_t pad = r <= block - 2 ? block - 2 - r : block - 1;
      auto& e = entries_[r];
      // The pad bytes count up from 1, as ESP's default padding does.
      for (size_t i = 0; i < pad; ++i) e.bytes[i] = static_cast<uint8_t>(i + 1);
      e.bytes[pad] = static_cast<uint8_t>(pad);
      e.bytes[pad + 1] = kNextHeader;
      e.len = static_cast<uint8_t>(pad + 2);
    }
  }
  // The span points into this object, so it stays valid as long as the cryptor lives and no
  // trailer is built per packet.
  std::span<const uint8_t> For(size_t payloadLen) const {
    const auto& e = entries_[payloadLen % block_];
    return {e.bytes.data(), e.len};
  }

 private:
  struct Entry {
    // One byte more than a block: with block 16 and remainder 15, the trailer is 15 pad bytes plus
    // 2.
    std::array<uint8_t, kAesBlock + 1> bytes{};
    uint8_t len = 0;
  };
  size_t block_;
  // A cryptor with a pad block of 4 fills and uses only the first four entries.
  std::array<Entry, kAesBlock> entries_{};
};

// HMAC-SHA-256 keyed once, truncated to 12 bytes. Without a key it does nothing.
class ICVHash {
 public:
  static ICVHash New(std::span<const uint8_t> key) {
    ICVHash h;
    h.hmac_ = std::make_unique<HmacSha256>(key);
    h.truncBytes_ = kHmacICVLen;
    return h;
  }
  static ICVHash None() { return ICVHash(); }

  size_t TruncBytes() const { return truncBytes_; }

  // Writes the truncated ICV of `data` to `out` (TruncBytes bytes).
  void Compute(std::span<const uint8_t> data, uint8_t* out) const {
    if (!hmac_) return;
    // The whole digest goes to a local buffer first, because `out` has room for the kept 12 bytes
    // only, often at the very end of the packet.
    uint8_t full[HmacSha256::kSize];
    hmac_->Compute(data, full);
    std::memcpy(out, full, truncBytes_);
  }

  // Checks the packet's last TruncBytes bytes against the ICV of everything before them, in
  // constant time.
  rt::Error Authenticate(std::span<const uint8_t> packet) const {
    if (!hmac_) return {};
    std::array<uint8_t, kHmacICVLen> got{};
    // The caller must have checked that the packet holds at least truncBytes_ bytes; otherwise
    // this subtraction wraps.
    auto body = packet.first(packet.size() - truncBytes_);
    // `want` is the value the packet carries and `got` the one computed here; the error text names
    // them the same way.
    auto want = packet.last(truncBytes_);
    Compute(body, got.data());
    if (CRYPTO_memcmp(got.data(), want.data(), truncBytes_) != 0) {
      return rt::Errorf(text::kAuthenticate,
                        rt::Errorf(text::kIntegrity, Hex(want), Hex({got.data(), truncBytes_})));
    }
    return {};
  }

 private:
  std::unique_ptr<HmacSha256> hmac_;
  size_t truncBytes_ = 0;
};

}  // namespace

// One direction of a security association.
class PacketCryptor {
 public:
  explicit PacketCryptor(size_t padBlock) : pad_(padBlock) {}
  virtual ~PacketCryptor() = default;

  // Bytes behind the 8-byte header for a payload of n bytes: IV, payload, trailer and ICV.
  size_t EncryptedPacketAndICVSize(size_t n) const {
    // The trailer depends on n modulo the pad block, so the size grows in steps. For n = 100, GCM
    // gives 8 + 100 + 4 + 16 = 128, and CBC gives 16 + 100 + 12 + 12 = 140, where 100 + 12 is
    // seven AES blocks.
    return IVLen() + n + pad_.For(n).size() + ICVLen();
  }
  virtual size_t IVLen() const = 0;
  virtual size_t ICVLen() const = 0;
  // Fills `packet` (header already written, exactly 8 + EncryptedPacketAndICVSize bytes); `iv`
  // is the packet's IV counter where the suite uses one.
  virtual rt::Error PutEncryptedPacketAndICV(std::span<const uint8_t> payload,
                                             std::span<uint8_t> packet, uint64_t iv) = 0;
  // Where the coder's IV counter starts (random for suites that count IVs).
  virtual uint64_t IVStart() const { return 0; }
  // Returns payload with trailer, inside `packet`.
  virtual rt::Result<std::span<uint8_t>> GetDecryptedAndAuthenticatedPacket(
      std::span<uint8_t> packet) = 0;

 protected:
  PadData pad_;
};

namespace {

// Copies the payload to `dst` unless it is already there.
void PlacePayload(std::span<const uint8_t> payload, uint8_t* dst) {
  // memmove because the payload may lie in the same buffer at an overlapping offset. The empty
  // test comes first since an empty span may hold a null pointer.
  if (!payload.empty() && payload.data() != dst) std::memmove(dst, payload.data(), payload.size());
}

class AesGcmCryptor final : public PacketCryptor {
 public:
  static rt::Result<std::unique_ptr<PacketCryptor>> New(const EVP_CIPHER* cipher, size_t keyLen,
                                                        const SAParamsConfig& cfg) {
    // A longer key is accepted, and the cipher then reads only its first keyLen bytes.
    if (cfg.Key.size() < keyLen) {
      return rt::Errorf(text::kNewCipher, rt::Errorf(text::kInvalidKeySize, cfg.Key.size()));
    }
    auto c = std::unique_ptr<AesGcmCryptor>(new AesGcmCryptor());
    c->enc_.reset(EVP_CIPHER_CTX_new());
    c->dec_.reset(EVP_CIPHER_CTX_new());
    // The key is set up once here and stays in the contexts; later packets change only the nonce,
    // which saves the key expansion per packet.
    if (!c->enc_ || !c->dec_ || cipher == nullptr ||
        EVP_EncryptInit_ex2(c->enc_.get(), cipher, cfg.Key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(c->dec_.get(), cipher, cfg.Key.data(), nullptr, nullptr) != 1) {
      return rt::Errorf(text::kNewGcm, SslError("aes-gcm"));
    }
    // Salt first (up to 12 bytes), then the IV over bytes 4-11: with a 4-byte salt that is
    // salt followed by IV.
    std::copy_n(cfg.Salt.begin(), std::min<size_t>(cfg.Salt.size(), 4), c->nonce_.begin());
    // Starting at a random count makes it unlikely that two coders built from the same key run
    // through the same IVs, which GCM must never repeat under one key.
    uint8_t start[8];
    if (RAND_bytes(start, sizeof start) != 1) {
      return rt::Errorf(text::kNewGcm, rt::Errorf(text::kRandomRead, SslError("rand")));
    }
    for (uint8_t b : start) c->ivStart_ = (c->ivStart_ << 8) | b;
    return std::unique_ptr<PacketCryptor>(std::move(c));
  }

  AesGcmCryptor(const AesGcmCryptor&) = delete;  // the parameter arrays point into it
  AesGcmCryptor& operator=(const AesGcmCryptor&) = delete;

  size_t IVLen() const override { return kGcmIVLen; }
  size_t ICVLen() const override { return kGcmTagLen; }

  uint64_t IVStart() const override { return ivStart_; }

  rt::Error PutEncryptedPacketAndICV(std::span<const uint8_t> payload, std::span<uint8_t> packet,
                                     uint64_t count) override {
    uint8_t* iv = packet.data() + kHdr;
    // A counter, not random bytes: unique under this key for 2^64 packets.
    PutBE64(iv, count);
    // setNonce_ points at nonce_, so the IV has to be in place before the parameters are applied
    // below. The salt in bytes 0-3 stays untouched.
    std::memcpy(nonce_.data() + 4, iv, kGcmIVLen);
    uint8_t* ct = iv + kGcmIVLen;
    auto trailer = pad_.For(payload.size());
    uint8_t* tag = ct + payload.size() + trailer.size();
    int outl = 0;
    EVP_CIPHER_CTX* ctx = enc_.get();
    // The nonce comes first because setting it starts the message. The update without an output
    // buffer feeds in the 8 header bytes as authenticated but unencrypted data, so a changed SPI
    // or sequence number fails the tag. GCM puts out as many bytes as it takes in, so the
    // trailer's place is known without looking at outl.
    if (EVP_CIPHER_CTX_set_params(ctx, setNonce_.data()) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &outl, packet.data(), kHdr) != 1 ||
        (!payload.empty() && EVP_EncryptUpdate(ctx, ct, &outl, payload.data(),
                                               static_cast<int>(payload.size())) != 1) ||
        EVP_EncryptUpdate(ctx, ct + payload.size(), &outl, trailer.data(),
                          static_cast<int>(trailer.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, tag, &outl) != 1 ||
        EVP_CIPHER_CTX_get_params(ctx, getTag_.data()) != 1) {
      return SslError("aes-gcm seal");
    }
    // getTag_ is bound to tag_ and not to the packet, whose address differs per call, hence this
    // last copy.
    std::memcpy(tag, tag_.data(), kGcmTagLen);
    return {};
  }

  rt::Result<std::span<uint8_t>> GetDecryptedAndAuthenticatedPacket(
      std::span<uint8_t> packet) override {
    // Sizes fall into three ranges: under 16 bytes is an invalid size, 16 to 31 cannot hold a tag
    // and counts as failed authentication, and exactly 32 is a packet with an empty body.
    if (packet.size() < kHdr + kGcmIVLen) return rt::Errorf(text::kInvalidSize, packet.size());
    auto sealed = packet.subspan(kHdr + kGcmIVLen);
    if (sealed.size() < kGcmTagLen) return rt::Errorf(text::kDecrypt, ErrAuthFailed());
    std::memcpy(nonce_.data() + 4, packet.data() + kHdr, kGcmIVLen);
    auto body = sealed.first(sealed.size() - kGcmTagLen);
    // The received tag must be in tag_ before the parameters are set, as setNonceAndTag_ hands
    // over both buffers in one call.
    std::memcpy(tag_.data(), sealed.data() + body.size(), kGcmTagLen);
    int outl = 0;
    EVP_CIPHER_CTX* ctx = dec_.get();
    // The body is decrypted over itself, and only the final call compares the tag. After a failure
    // the buffer therefore holds neither the old ciphertext nor usable plaintext, and no span to
    // it is returned.
    bool ok = EVP_CIPHER_CTX_set_params(ctx, setNonceAndTag_.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &outl, packet.data(), kHdr) == 1 &&
              (body.empty() || EVP_DecryptUpdate(ctx, body.data(), &outl, body.data(),
                                                 static_cast<int>(body.size())) == 1) &&
              EVP_DecryptFinal_ex(ctx, body.data() + body.size(), &outl) == 1;
    if (!ok) {
      // Removes what OpenSSL queued for this thread, so that a rejected packet leaves no entries
      // behind for a later, unrelated failure.
      ERR_clear_error();
      return rt::Errorf(text::kDecrypt, ErrAuthFailed());
    }
    return body;
  }

 private:
  // OpenSSL 3.0 looks a cipher's IV length up by name on every init that carries an IV, and
  // EVP_CIPHER_CTX_ctrl builds a parameter array for every tag: per packet that cost as much as
  // encrypting a small packet. Parameter arrays built once, over the nonce and tag buffers
  // below, go straight to the provider instead. A fixed IV of length -1 is what
  // EVP_CTRL_GCM_SET_IV_FIXED sends for "the whole nonce": it takes the nonce as an init would
  // and starts a new message, whatever became of the one before.
  AesGcmCryptor()
      : PacketCryptor(4),
        setNonce_{OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                    nonce_.data(), static_cast<size_t>(-1)),
                  OSSL_PARAM_construct_end()},
        setNonceAndTag_{
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce_.data(),
                                              static_cast<size_t>(-1)),
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_.data(), kGcmTagLen),
            OSSL_PARAM_construct_end()},
        getTag_{
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_.data(), kGcmTagLen),
            OSSL_PARAM_construct_end()} {}

  // At most 4 salt bytes are kept, and a shorter salt leaves zeros behind it. Bytes 4-11 are
  // overwritten for each packet.
  std::array<uint8_t, 12> nonce_{};  // salt, then the packet's IV
  // Receives the computed tag when sealing and holds the packet's tag when opening.
  std::array<uint8_t, kGcmTagLen> tag_{};
  std::array<OSSL_PARAM, 2> setNonce_;
  std::array<OSSL_PARAM, 3> setNonceAndTag_;
  std::array<OSSL_PARAM, 2> getTag_;
  CipherCtx enc_;  // a cryptor serves one direction; the unused one stays idle
  CipherCtx dec_;
  uint64_t ivStart_ = 0;
};

class AesCbcCryptor final : public PacketCryptor {
 public:
  static rt::Result<std::unique_ptr<PacketCryptor>> New(const EVP_CIPHER* cipher, size_t keyLen,
                                                        const SAParamsConfig& cfg) {
    // The HMAC reads 32 bytes of Key whatever the AES key length, so the 128-bit suite refuses a
    // 16-byte key too.
    if (cfg.Key.size() < std::max(keyLen, kHmacKeyLen)) {
      return rt::Errorf(text::kNewCipher, rt::Errorf(text::kInvalidKeySize, cfg.Key.size()));
    }
    auto c = std::unique_ptr<AesCbcCryptor>(new AesCbcCryptor());
    c->icv_ = ICVHash::New({cfg.Key.data(), kHmacKeyLen});
    c->enc_.reset(EVP_CIPHER_CTX_new());
    c->dec_.reset(EVP_CIPHER_CTX_new());
    if (!c->enc_ || !c->dec_ || cipher == nullptr ||
        EVP_EncryptInit_ex2(c->enc_.get(), cipher, cfg.Key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(c->dec_.get(), cipher, cfg.Key.data(), nullptr, nullptr) != 1) {
      return rt::Errorf(text::kNewCipher, SslError("aes-cbc"));
    }
    // With OpenSSL's own padding left on, a further block would be added behind the trailer and
    // the packet would outgrow the size computed for it.
    EVP_CIPHER_CTX_set_padding(c->enc_.get(), 0);  // the ESP trailer pads to the block
    EVP_CIPHER_CTX_set_padding(c->dec_.get(), 0);
    return std::unique_ptr<PacketCryptor>(std::move(c));
  }

  size_t IVLen() const override { return kCbcIVLen; }
  size_t ICVLen() const override { return kHmacICVLen; }

  rt::Error PutEncryptedPacketAndICV(std::span<const uint8_t> payload, std::span<uint8_t> packet,
                                     uint64_t) override {
    uint8_t* iv = packet.data() + kHdr;
    if (auto err = NextIV(iv)) return rt::Errorf(text::kGenerateIV, err);
    uint8_t* ct = iv + kCbcIVLen;
    auto trailer = pad_.For(payload.size());
    size_t encLen = payload.size() + trailer.size();
    int n1 = 0, n2 = 0, n3 = 0;
    EVP_CIPHER_CTX* ctx = enc_.get();
    // Passing no cipher and no key keeps those from New and changes only the IV. CBC holds back an
    // incomplete block: a 100-byte payload yields n1 = 96, then the 12 trailer bytes complete the
    // block for n2 = 16, and n3 is 0, 112 in all. That is why the trailer's output goes to ct + n1
    // and not to ct + payload.size().
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
        (!payload.empty() &&
         EVP_EncryptUpdate(ctx, ct, &n1, payload.data(), static_cast<int>(payload.size())) != 1) ||
        EVP_EncryptUpdate(ctx, ct + n1, &n2, trailer.data(), static_cast<int>(trailer.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx, ct + n1 + n2, &n3) != 1 ||
        static_cast<size_t>(n1 + n2 + n3) != encLen) {
      return SslError("aes-cbc encrypt");
    }
    // The ICV comes last since it covers the header, the IV and the finished ciphertext.
    size_t covered = kHdr + kCbcIVLen + encLen;
    icv_.Compute(packet.first(covered), packet.data() + covered);
    return {};
  }

  rt::Result<std::span<uint8_t>> GetDecryptedAndAuthenticatedPacket(
      std::span<uint8_t> packet) override {
    constexpr size_t kMin = kHdr + kCbcIVLen + kHmacICVLen;
    // kMin is 36 bytes, and what remains must be whole AES blocks: a 100-byte payload arrives as
    // 148 bytes, and 148 - 36 = 112 is divisible by 16. The length test also guarantees what
    // Authenticate needs for its subtraction.
    if (packet.size() < kMin || (packet.size() - kMin) % kAesBlock != 0) {
      return rt::Errorf(text::kInvalidSize, packet.size());
    }
    // Authenticate before anything is decrypted.
    if (auto err = icv_.Authenticate(packet)) return err;
    auto body = packet.subspan(kHdr + kCbcIVLen, packet.size() - kMin);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = dec_.get();
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, packet.data() + kHdr, nullptr) != 1 ||
        (!body.empty() && EVP_DecryptUpdate(ctx, body.data(), &n1, body.data(),
                                            static_cast<int>(body.size())) != 1) ||
        EVP_DecryptFinal_ex(ctx, body.data() + n1, &n2) != 1 ||
        static_cast<size_t>(n1 + n2) != body.size()) {
      return rt::Errorf(text::kDecrypt, SslError("aes-cbc"));
    }
    return body;
  }

 private:
  AesCbcCryptor() : PacketCryptor(kAesBlock) {}

  // Fresh random IVs, drawn from the secure source a batch at a time: one call per packet costs
  // more than encrypting a small packet.
  rt::Error NextIV(uint8_t* iv) {
    // The pool length is a multiple of the IV length, so the position meets the end exactly. If
    // the refill fails, ivUsed_ stays at the end and the next call tries again instead of giving
    // out wiped bytes.
    if (ivUsed_ == ivPool_.size()) {
      if (RAND_bytes(ivPool_.data(), static_cast<int>(ivPool_.size())) != 1) {
        return rt::Errorf(text::kRandomRead, SslError("rand"));
      }
      ivUsed_ = 0;
    }
    std::memcpy(iv, ivPool_.data() + ivUsed_, kCbcIVLen);
    common::Cleanse(ivPool_.data() + ivUsed_, kCbcIVLen);  // each IV leaves the pool once
    ivUsed_ += kCbcIVLen;
    return {};
  }

  std::array<uint8_t, kCbcIVLen * 64> ivPool_{};
  // Starts at the end, so the first packet fills the pool.
  size_t ivUsed_ = ivPool_.size();
  ICVHash icv_;
  CipherCtx enc_;  // a cryptor serves one direction; the unused one stays idle
  CipherCtx dec_;
};

class NullCryptor final : public PacketCryptor {
 public:
  static rt::Result<std::unique_ptr<PacketCryptor>> New(bool withHmac, const SAParamsConfig& cfg) {
    auto c = std::unique_ptr<NullCryptor>(new NullCryptor());
    if (withHmac) {
      if (cfg.Key.size() < kHmacKeyLen) {
        return rt::Errorf(text::kNewCipher, rt::Errorf(text::kInvalidKeySize, cfg.Key.size()));
      }
      c->icv_ = ICVHash::New({cfg.Key.data(), kHmacKeyLen});
    }
    return std::unique_ptr<PacketCryptor>(std::move(c));
  }

  size_t IVLen() const override { return 0; }
  // 12 with the HMAC and 0 without it, which lets the size and offset sums below serve both
  // variants.
  size_t ICVLen() const override { return icv_.TruncBytes(); }

  rt::Error PutEncryptedPacketAndICV(std::span<const uint8_t> payload, std::span<uint8_t> packet,
                                     uint64_t) override {
    uint8_t* body = packet.data() + kHdr;
    // The payload moves before the trailer is written, because in a shared buffer the trailer's
    // place may still hold payload bytes.
    PlacePayload(payload, body);
    auto trailer = pad_.For(payload.size());
    std::memcpy(body + payload.size(), trailer.data(), trailer.size());
    size_t covered = kHdr + payload.size() + trailer.size();
    icv_.Compute(packet.first(covered), packet.data() + covered);
    return {};
  }

  rt::Result<std::span<uint8_t>> GetDecryptedAndAuthenticatedPacket(
      std::span<uint8_t> packet) override {
    // Has to come before Authenticate, which would wrap its length on a shorter packet; it also
    // makes sure that the header is there to skip.
    if (packet.size() < kHdr + icv_.TruncBytes()) {
      return rt::Errorf(text::kInvalidSize, packet.size());
    }
    if (auto err = icv_.Authenticate(packet)) return err;
    return packet.subspan(kHdr, packet.size() - kHdr - icv_.TruncBytes());
  }

 private:
  NullCryptor() : PacketCryptor(4) {}
  ICVHash icv_ = ICVHash::None();
};

// The number passed along is the AES key length in bytes. Egress and ingress are built by separate
// calls, so the two directions may use different algorithms.
rt::Result<std::unique_ptr<PacketCryptor>> NewPacketCryptor(const SAParamsConfig& cfg) {
  const Algorithms& a = Algs();
  switch (cfg.Algo) {
    case EncryptionAlgorithm::AEAD_AES_GCM256:
      return AesGcmCryptor::New(a.gcm256, 32, cfg);
    case EncryptionAlgorithm::AEAD_AES_GCM128:
      return AesGcmCryptor::New(a.gcm128, 16, cfg);
    case EncryptionAlgorithm::AES_CBC256_SHA256:
      return AesCbcCryptor::New(a.cbc256, 32, cfg);
    case EncryptionAlgorithm::AES_CBC128_SHA256:
      return AesCbcCryptor::New(a.cbc128, 16, cfg);
    case EncryptionAlgorithm::NULL_SHA256:
      return NullCryptor::New(true, cfg);
    case EncryptionAlgorithm::NULL_:
      return NullCryptor::New(false, cfg);
  }
  // Reached only by a value that is none of the enumerators; the text then carries its number as
  // "unknown:[n]".
  return rt::Errorf(text::kUnsupportedAlgo, String(cfg.Algo));
}

}  // namespace

PacketCoder::PacketCoder() = default;
PacketCoder::~PacketCoder() = default;

rt::Result<std::unique_ptr<PacketCoder>> NewPacketCoder(const CombinedSAParamsConfig& cfg,
                                                        size_t lanes) {
  auto c = std::unique_ptr<PacketCoder>(new PacketCoder());
  c->egressSPI_ = cfg.EgressSAParamsConfig.SPI;
  c->ingressSPI_ = cfg.IngressSAParamsConfig.SPI;
  // At least one lane is built even for 0, since EncodedSize, PayloadOffset and the IV start read
  // encryptors_[0] unchecked. A failure on the way returns the error and frees the lanes built so
  // far.
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) {
    auto enc = NewPacketCryptor(cfg.EgressSAParamsConfig);
    if (!enc) return rt::Errorf(text::kNewCryptor, enc.error());
    auto dec = NewPacketCryptor(cfg.IngressSAParamsConfig);
    if (!dec) return rt::Errorf(text::kNewCryptor, dec.error());
    c->encryptors_.push_back(std::move(*enc));
    c->decryptors_.push_back(std::move(*dec));
  }
  // Each lane's encryptor drew its own start, but only lane 0's is used: the lanes share one key,
  // so their IVs must come from a single counter.
  c->ivCounter_ = c->encryptors_[0]->IVStart();
  return c;
}

size_t PacketCoder::EncodedSize(size_t n) const {
  // Lane 0 answers for all lanes, as they are built from the same settings.
  return kHdr + encryptors_[0]->EncryptedPacketAndICVSize(n);
}

// Gives 16 for GCM, 24 for CBC and 8 for the NULL suites. A payload already placed at this offset
// of the output buffer is encoded without being copied first.
size_t PacketCoder::PayloadOffset() const { return kHdr + encryptors_[0]->IVLen(); }

// Claims n consecutive numbers. With egressSeqNum_ at 10, Reserve(3) returns seq 11 for packets
// 11, 12 and 13, and the next call starts at 14. Numbers left unused are not given back and show
// as a gap. Suites without a counted IV ignore the second value.
PacketCoder::Reservation PacketCoder::Reserve(size_t n) {
  Reservation r{egressSeqNum_ + 1, ivCounter_};
  egressSeqNum_ += static_cast<uint32_t>(n);
  ivCounter_ += n;
  return r;
}

// Runs on lane 0, so it must not overlap with an EncodeAt on that lane or with another Reserve.
rt::Result<size_t> PacketCoder::EncodeTo(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  return EncodeAt(0, Reserve(1), 0, payload, out);  // consumed even when the rest fails
}

// `k` is the packet's place in its reservation. It must be below the reserved count, and each
// value may be used once: this is not checked here, and a repeat would reuse a GCM nonce.
// Different lanes may encode different k of one reservation at the same time.
rt::Result<size_t> PacketCoder::EncodeAt(size_t lane, const Reservation& r, size_t k,
                                         std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const uint32_t seq = r.seq + static_cast<uint32_t>(k);
  size_t size = EncodedSize(payload.size());
  if (out.size() < size) {
    return rt::Errorf(text::kPut, egressSPI_, seq,
                      rt::Errorf(text::kShortBuffer, size, out.size()));
  }
  if (lane >= encryptors_.size()) {
    return rt::Errorf(text::kPut, egressSPI_, seq,
                      rt::Errorf(text::kNoLane, lane, encryptors_.size()));
  }
  // The cryptors put the ICV at an offset computed from the payload, so they get exactly `size`
  // bytes; the rest of `out` stays untouched.
  auto packet = out.first(size);
  // The header must be complete before the cryptor runs, because the tag or ICV is computed over
  // it.
  PutBE32(packet.data(), egressSPI_);
  PutBE32(packet.data() + 4, seq);
  if (auto err = encryptors_[lane]->PutEncryptedPacketAndICV(payload, packet, r.iv + k)) {
    return rt::Errorf(text::kPut, egressSPI_, seq, err);
  }
  return size;
}

rt::Result<std::vector<uint8_t>> PacketCoder::Encode(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(EncodedSize(payload.size()));
  auto n = EncodeTo(payload, out);
  if (!n) return n.error();
  return out;
}

rt::Result<std::span<uint8_t>> PacketCoder::DecodeInPlace(size_t lane, std::span<uint8_t> packet) {
  // Four bytes are enough to read the SPI; each cryptor checks the length its own suite needs.
  if (packet.size() < 4) return rt::Errorf(text::kInvalidSize, packet.size());
  uint32_t spi = GetBE32(packet.data());
  // A packet of another association is turned away before any cryptographic work, with its buffer
  // unchanged.
  if (spi != ingressSPI_) return rt::Errorf(text::kInvalidSPI, ingressSPI_, spi);
  if (lane >= decryptors_.size()) return rt::Errorf(text::kNoLane, lane, decryptors_.size());
  auto r = decryptors_[lane]->GetDecryptedAndAuthenticatedPacket(packet);
  if (!r) {
    // A packet too short to hold its sequence number names 0.
    uint32_t seq = packet.size() >= kHdr ? GetBE32(packet.data() + 4) : 0;
    return rt::Errorf(text::kDecryptAuth, spi, seq, r.error());
  }
  // The span points into the caller's packet and lasts only as long as that buffer does.
  return *r;
}

rt::Result<std::vector<uint8_t>> PacketCoder::Decode(std::span<const uint8_t> packet) {
  // Decryption overwrites its input, so the work is done on a copy and the caller's packet stays
  // as it was.
  std::vector<uint8_t> buf(packet.begin(), packet.end());
  auto r = DecodeInPlace(buf);
  if (!r) return r.error();
  // Copied out once more, since the decoded bytes start behind the header and IV within buf, which
  // goes away on return.
  return std::vector<uint8_t>(r->begin(), r->end());
}

}  // namespace tunnel::esp
