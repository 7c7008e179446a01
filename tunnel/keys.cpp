/*
 * Derives the keys, salts and SPI of the ESP tunnel from an X25519 key pair and the two sides'
 * seeds, and derives them again when the peer announces a new seed. newKeyPair and newLocalSeed
 * make the local half; genTunnelKeys then combines the shared secret with both seed hashes through
 * HMAC, while generateSPI works from the seeds' numbers alone. saParams packs both results for the
 * session. The handler from getKeyRotationHandler runs that same chain on a profile it updates in
 * place. The last seed ID is shared by the whole process.
 */
#include "tunnel/keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include "tunnel/common/hex.h"
#include "tunnel/common/ssl_error.h"

namespace tunnel {

namespace text {
// Each %w takes the inner error, so messages nest from the outside in. A 31-byte peer key gives
// "generate tunnel keys: get shared secret: curve25519 X25519 key: bad point length: 31, expected
// 32".
constexpr const char* kRandRead = "rand read: %w";
constexpr const char* kGetPublicKey = "curve25519 X25519 get public key: %w";
constexpr const char* kX25519 = "curve25519 X25519 key: %w";
constexpr const char* kSharedSecret = "get shared secret: %w";
constexpr const char* kGenerateKeys = "generate tunnel keys: %w";
constexpr const char* kDecodePeerKey = "decode peer pub key hex: %w";
constexpr const char* kUpdateSA = "update SA params: %w";
constexpr const char* kSPIBufferSize = "generate spi: spi buffer size is 0";
constexpr const char* kBadPointLength = "bad point length: %d, expected 32";
constexpr const char* kLowOrder = "bad input point: low order point";
}  // namespace text

namespace {

using common::DecodeHex;
using common::Hex;
using common::SslError;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

class OpenSSLKeyReader final : public KeyReader {
 public:
  rt::Error Read(std::span<uint8_t> out) override {
    // OpenSSL's generator for private values, which is separate from the one behind RAND_bytes.
    if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) return SslError("rand");
    return {};
  }
};

constexpr unsigned int kDigestLen = 32;  // HMAC-SHA-256

// Bytes 10 to 13 of a (32-byte) digest.
std::vector<uint8_t> SaltOf(const common::SecretBytes& digest) {
  return std::vector<uint8_t>(digest.begin() + 10, digest.begin() + 14);
}

// Seed IDs handed out so far in this process (Unix seconds).
std::atomic<int64_t> lastSeedID{0};

}  // namespace

std::shared_ptr<KeyReader> SystemKeyReader() {
  // One reader for the process, built on first use; it holds no state, so callers can share it.
  static const auto reader = std::make_shared<OpenSSLKeyReader>();
  return reader;
}

// Only the private half is read; the public half is computed from it. A reader that returns fixed
// bytes therefore gives the same pair again.
rt::Result<keyPair> newKeyPair(KeyReader& reader) {
  keyPair kp;
  if (auto err = reader.Read(kp.private_)) return rt::Errorf(text::kRandRead, err);
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.private_.data(),
                                         kp.private_.size()));
  size_t len = kp.public_.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), kp.public_.data(), &len) != 1 ||
      len != kp.public_.size()) {
    return rt::Errorf(text::kGetPublicKey, SslError("x25519"));
  }
  return kp;
}

SeedData newLocalSeed(const keyPair& kp, rt::Clock& clock) {
  rt::SysTime now = clock.Now();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Strictly increasing: the time in seconds, or one past the last ID when that is not later.
  int64_t last = lastSeedID.load();
  int64_t id = 0;
  do {
    // With the clock at 1000 and the last ID 1000 this gives 1001, and 1002 for another call in
    // that second. A clock set back also continues from the last ID. When another thread gets in
    // first, the failed exchange reloads last and the ID is worked out anew.
    id = std::max(secs, last + 1);
  } while (!lastSeedID.compare_exchange_weak(last, id));

  // The hash and the SPI numbers are not set here; the caller fills them in before deriving keys.
  SeedData s;
  s.ID = std::to_string(id);
  s.PublicSeedHex = Hex(kp.public_);
  s.CreationTime = now;
  s.Status = proto::SeedStatus::Created;
  return s;
}

rt::Result<common::SecretBytes> getHMAC(std::span<const uint8_t> key,
                                        std::span<const uint8_t> msg) {
  // Room for the largest digest OpenSSL can write, cut down to the actual 32 bytes at the end.
  common::SecretBytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // An empty key still needs a valid pointer.
  static const uint8_t kNoKey = 0;
  // HMAC takes the key length as an int, so a longer key is refused before the cast could change
  // its length.
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           msg.data(), msg.size(), out.data(), &n) == nullptr ||
      n != kDigestLen) {
    return SslError("hmac-sha256");
  }
  out.resize(n);
  return out;
}

rt::Result<common::SecretBytes> getSharedSecret(const keyPair& kp,
                                                std::span<const uint8_t> peerPublic) {
  if (peerPublic.size() != 32) {
    return rt::Errorf(text::kX25519, rt::Errorf(text::kBadPointLength, peerPublic.size()));
  }
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.private_.data(),
                                         kp.private_.size()));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!priv || !peer) return rt::Errorf(text::kX25519, SslError("x25519"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  common::SecretBytes shared(32);
  // Capacity going in, bytes written coming out, which is why it is checked again after the
  // derivation.
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return rt::Errorf(text::kX25519, SslError("x25519"));
  }
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
    // OpenSSL refuses the all-zero result of a low-order point here.
    ERR_clear_error();
    // The queue is emptied because a fixed text replaces OpenSSL's error; an entry left behind
    // would turn up in a later, unrelated check on this thread.
    return rt::Errorf(text::kX25519, rt::NewError(text::kLowOrder));
  }
  static const std::array<uint8_t, 32> kZero{};
  // Compared in constant time, since the buffer holds a secret.
  if (CRYPTO_memcmp(shared.data(), kZero.data(), 32) == 0) {
    return rt::Errorf(text::kX25519, rt::NewError(text::kLowOrder));
  }
  return shared;
}

rt::Result<keys> genTunnelKeys(const SeedInfo& si) {
  auto peerPub = DecodeHex(si.PeerSeed.PublicSeedHex);
  if (!peerPub) return rt::Errorf(text::kDecodePeerKey, peerPub.error());
  auto shared = getSharedSecret(si.keyPair, *peerPub);
  if (!shared) {
    return rt::Errorf(text::kGenerateKeys, rt::Errorf(text::kSharedSecret, shared.error()));
  }
  const auto& L = si.LocalSeed.Hash;
  const auto& P = si.PeerSeed.Hash;
  // The first HMAC failure is kept; a failed inner digest must never key an outer one.
  rt::Error err;
  auto H = [&err](std::span<const uint8_t> key, std::span<const uint8_t> msg) {
    if (err) return common::SecretBytes();
    auto r = getHMAC(key, msg);
    if (!r) {
      err = r.error();
      return common::SecretBytes();
    }
    return std::move(*r);
  };
  keys k;
  // The two directions differ in the order of the hashes. On the peer L and P change places, so
  // its outKey is H(P, H(L, shared)) in our terms when its inKey is H(L, H(P, shared)), and each
  // side's in key is the other's out key.
  k.inKey = H(L, H(P, *shared));
  k.outKey = H(P, H(L, *shared));
  // Each salt pairs the sender's seed hash with the sender's public key: the peer's for incoming
  // packets, our own for outgoing ones.
  common::SecretBytes inSaltDigest = H(P, *peerPub);
  common::SecretBytes outSaltDigest = H(L, si.keyPair.public_);
  // Has to come before SaltOf, which reads up to byte 13 and would run past the end of the empty
  // digest that a failure leaves.
  if (err) return rt::Errorf(text::kGenerateKeys, err);
  k.inSalt = SaltOf(inSaltDigest);
  k.outSalt = SaltOf(outSaltDigest);
  return k;
}

rt::Result<uint32_t> generateSPI(const SeedInfo& si) {
  const SeedData& l = si.LocalSeed;
  // Zero would be the divisor of the remainder below.
  if (l.SPIBufferSize == 0) return rt::NewError(text::kSPIBufferSize);
  uint32_t sum = l.IDInEndpoint + si.PeerSeed.IDInEndpoint;
  // Picks a slot in a block of SPIBufferSize values, and blocks count down from the top of the
  // range. With base 3, size 16 and IDs 5 and 14: 19 % 16 = 3, v = 2 * 16 + 3 = 35, SPI
  // 0xFFFFFFDC.
  uint32_t v = (l.SPIBase - 1u) * l.SPIBufferSize + sum % l.SPIBufferSize;
  return 0xFFFFFFFFu - v;
}

// Both directions share the SPI and algorithm; only key and salt differ.
esp::CombinedSAParamsConfig saParams(const keys& k, uint32_t spi, esp::EncryptionAlgorithm algo) {
  esp::CombinedSAParamsConfig c;
  c.IngressSAParamsConfig = {spi, algo, k.inKey, k.inSalt};
  c.EgressSAParamsConfig = {spi, algo, k.outKey, k.outSalt};
  return c;
}

// The handler keeps references, so the profile and the session must outlive it.
KeyRotationHandler getKeyRotationHandler(Profile& profile, SAParamsUpdater& session) {
  return [&profile, &session](const proto::Seed* newSeed) -> rt::Error {
    // A null seed is treated as a default-built one.
    static const proto::Seed kNone;
    const proto::Seed& s = newSeed != nullptr ? *newSeed : kNone;
    SeedData& peer = profile.SeedInfo.PeerSeed;
    SeedData next;
    next.ID = s.Id;
    next.PublicSeedHex = s.PublicSeed;
    next.Hash = common::SecretBytes(s.Hash.begin(), s.Hash.end());
    // The SPI numbers carry over from the previous peer seed; the rest comes from the new one.
    next.SPIBase = peer.SPIBase;
    next.SPIBufferSize = peer.SPIBufferSize;
    next.IDInEndpoint = s.SeedIDInEp;
    // Stored before the derivation because genTunnelKeys and generateSPI read the profile. It
    // stays stored if a later step returns an error.
    peer = std::move(next);

    auto k = genTunnelKeys(profile.SeedInfo);
    if (!k) return rt::Errorf(text::kGenerateKeys, k.error());
    auto spi = generateSPI(profile.SeedInfo);
    if (!spi) return spi.error();
    // Comes last, so the session gets new parameters only after both keys and SPI were derived.
    if (auto err =
            session.UpdateSAParams(saParams(*k, *spi, profile.SeedInfo.EncryptionAlgorithm))) {
      return rt::Errorf(text::kUpdateSA, err);
    }
    return {};
  };
}

}  // namespace tunnel
