// The device's key pair and local seed, the session keys and salts derived from both seeds, the
// SPI, and the key rotation that the heartbeat triggers when the gateway announces a new seed.
//
// With H(k, m) = HMAC-SHA-256 keyed with k, L the local seed's Hash and P the peer seed's:
//   inKey  = H(L, H(P, shared))      outKey  = H(P, H(L, shared))
//   inSalt = H(P, peer public)[10:14] outSalt = H(L, own public)[10:14]
// where shared is X25519 of the device's private key and the peer's public key. The gateway
// derives the mirror image, so the device's outbound key is the gateway's inbound key.
//
// Secrets (private key, shared secret, intermediate digests, keys) are wiped after use and never
// appear in an error or log text.
//
// Thread-safety: functions of their arguments; `newLocalSeed` may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "tunnel/esp/coder.h"
#include "tunnel/profile.h"
#include "tunnel/proto/hb.h"

namespace tunnel {

// A source of random bytes for private keys.
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  // Fills all of `out`, or fails.
  virtual rt::Error Read(std::span<uint8_t> out) = 0;
};

// The system's cryptographically secure random source.
std::shared_ptr<KeyReader> SystemKeyReader();

// Errors: "rand read: %w", "curve25519 X25519 get public key: %w".
rt::Result<keyPair> newKeyPair(KeyReader& reader);

// A fresh local seed: ID = the Unix time in seconds as decimal text, the public key in hex,
// CreationTime = now, Status Created. IDs strictly increase within the process: a second seed
// in the same second takes the next number, so two attempts never share a seed ID.
SeedData newLocalSeed(const keyPair& kp, rt::Clock& clock = rt::SystemClock());

// HMAC-SHA-256 of msg under key (32 bytes), or OpenSSL's failure.
rt::Result<common::SecretBytes> getHMAC(std::span<const uint8_t> key, std::span<const uint8_t> msg);

// X25519 of the pair's private key and the peer's public key. A peer key that is not 32 bytes,
// or a low-order point (all-zero result), is refused: "curve25519 X25519 key: %w".
rt::Result<common::SecretBytes> getSharedSecret(const keyPair& kp,
                                                std::span<const uint8_t> peerPublic);

// The session keys from the seed information. Errors: "decode peer pub key hex: %w";
// "generate tunnel keys: %w" around "get shared secret: %w" around "curve25519 X25519 key: %w".
rt::Result<keys> genTunnelKeys(const SeedInfo& si);

// SPI = 0xFFFFFFFF - ((LocalSeed.SPIBase - 1) * LocalSeed.SPIBufferSize
//                     + (LocalSeed.IDInEndpoint + PeerSeed.IDInEndpoint) % LocalSeed.SPIBufferSize)
// in wrapping 32-bit arithmetic; one SPI for both directions. Fails when SPIBufferSize is 0.
rt::Result<uint32_t> generateSPI(const SeedInfo& si);

// The ESP parameters of both directions from the keys, SPI and algorithm.
esp::CombinedSAParamsConfig saParams(const keys& k, uint32_t spi, esp::EncryptionAlgorithm algo);

// Whatever takes the new keys on a rotation: the ESP session.
class SAParamsUpdater {
 public:
  virtual ~SAParamsUpdater() = default;
  virtual rt::Error UpdateSAParams(const esp::CombinedSAParamsConfig& cfg) = 0;
};

// Called by the heartbeat with the gateway's new seed (null when the message carried none).
using KeyRotationHandler = std::function<rt::Error(const proto::Seed* newSeed)>;

// The rotation: replace the profile's PeerSeed from the message (SPIBase and SPIBufferSize
// kept), derive the keys and SPI again, and hand them to `session`. Errors:
// "generate tunnel keys: %w", "update SA params: %w", or the SPI's error. A failure leaves the
// new peer seed in the profile. `profile` and `session` must outlive the handler.
KeyRotationHandler getKeyRotationHandler(Profile& profile, SAParamsUpdater& session);

}  // namespace tunnel
