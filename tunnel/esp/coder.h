// The ESP packet coder: one IP packet in, one ESP-shaped datagram out, and back.
//
// Datagram layout (RFC 4303 in user space, byte offsets):
//   0  SPI, 4 bytes big-endian
//   4  sequence number, 4 bytes big-endian (1 for a coder's first packet)
//   8  IV: 8 bytes (GCM), 16 (CBC) or none (NULL suites)
//      payload and trailer (pad bytes 1..p, pad length p, next header 4), encrypted under GCM/CBC
//      ICV: 16-byte GCM tag, 12 bytes of HMAC-SHA-256 (CBC, NULL_SHA256) or none (NULL)
// The trailer's next-header byte is always 4, also for IPv6 payloads, and the HMAC ICV is 12
// bytes: the gateway expects exactly this.
//
// A `PacketCoder` holds both directions of one pair of security associations. Its cipher and
// HMAC contexts are keyed once at construction; a key rotation builds a new coder. The GCM IV is
// a per-coder 64-bit counter starting at a random value, so no IV repeats under one key even when
// the same key comes back in a later coder; CBC IVs are random.
//
// Buffers: `EncodeTo` writes the datagram into a caller's buffer of `EncodedSize` bytes and
// `DecodeInPlace` decrypts inside the received buffer, so the packet path allocates nothing.
// `Encode` and `Decode` are allocating conveniences over them.
//
// Thread-safety: `Encode*` may run on one thread while `Decode*` runs on another (each direction
// has its own contexts); neither may be called from two threads at once. To code on several
// threads, a coder is made with several lanes (each its own cipher contexts under the same keys):
// `DecodeInPlace(lane, ...)` and `EncodeAt(lane, ...)` may then run at once on different lanes.
// Sequence numbers and IVs for `EncodeAt` are taken beforehand, a batch at a time and in the order
// the datagrams will leave, by one thread (`Reserve`), so datagrams that leave in that order carry
// increasing sequence numbers whichever lane encoded them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/rt/error.h"
#include "tunnel/common/secret.h"

namespace tunnel::esp {

enum class EncryptionAlgorithm : int32_t {
  AEAD_AES_GCM256 = 0,
  AEAD_AES_GCM128 = 1,
  AES_CBC256_SHA256 = 2,
  AES_CBC128_SHA256 = 3,
  NULL_SHA256 = 4,
  NULL_ = 5,  // "NULL": no cipher, no ICV (the bare name is taken by the C macro)
};

// "AEAD_AES_GCM256" ... "NULL"; "unknown:[%d]" for any other value.
std::string String(EncryptionAlgorithm a);
// The six algorithms in ascending order.
std::vector<EncryptionAlgorithm> GetSupportedAlgos();

// One direction's security association. Key is 32 bytes here (the GCM128 and CBC128 ciphers use
// its first 16 bytes; the HMAC suites key their HMAC with all 32), Salt 4 bytes (GCM only).
struct SAParamsConfig {
  uint32_t SPI = 0;
  EncryptionAlgorithm Algo = EncryptionAlgorithm::AEAD_AES_GCM256;
  common::SecretBytes Key;
  std::vector<uint8_t> Salt;
};

struct CombinedSAParamsConfig {
  SAParamsConfig IngressSAParamsConfig;  // packets from the gateway
  SAParamsConfig EgressSAParamsConfig;   // packets to the gateway
};

class PacketCryptor;

class PacketCoder {
 public:
  static constexpr size_t kHeaderLen = 8;

  ~PacketCoder();
  PacketCoder(const PacketCoder&) = delete;
  PacketCoder& operator=(const PacketCoder&) = delete;

  // The datagram size for a payload of n bytes.
  size_t EncodedSize(size_t n) const;
  // Where the payload starts inside an outgoing datagram (header plus IV). A payload that already
  // sits at this offset of `out` is encrypted in place.
  size_t PayloadOffset() const;

  // Encodes `payload` into `out` (at least EncodedSize bytes) and returns the datagram's length.
  // `payload` must either not overlap `out` or start exactly at out.data() + PayloadOffset().
  // Every call consumes a sequence number, also a failing one.
  rt::Result<size_t> EncodeTo(std::span<const uint8_t> payload, std::span<uint8_t> out);
  rt::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> payload);

  // The numbers of `n` packets in a row: the first packet's sequence number and IV counter.
  struct Reservation {
    uint32_t seq = 0;
    uint64_t iv = 0;
  };
  // Takes the next `n` sequence numbers (and IVs). Not with EncodeTo or Reserve on another thread.
  Reservation Reserve(size_t n);
  // EncodeTo with the `k`-th numbers of `r`, on `lane`.
  rt::Result<size_t> EncodeAt(size_t lane, const Reservation& r, size_t k,
                              std::span<const uint8_t> payload, std::span<uint8_t> out);
  size_t Lanes() const { return encryptors_.size(); }

  // Authenticates and decrypts a received datagram inside its own buffer and returns the part of
  // it that holds the payload with its trailer (the trailer is not removed). On failure the
  // buffer's content is unspecified.
  rt::Result<std::span<uint8_t>> DecodeInPlace(std::span<uint8_t> packet) {
    return DecodeInPlace(0, packet);
  }
  rt::Result<std::span<uint8_t>> DecodeInPlace(size_t lane, std::span<uint8_t> packet);
  rt::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> packet);

  uint32_t EgressSPI() const { return egressSPI_; }
  uint32_t IngressSPI() const { return ingressSPI_; }

 private:
  friend rt::Result<std::unique_ptr<PacketCoder>> NewPacketCoder(const CombinedSAParamsConfig&,
                                                                 size_t);
  PacketCoder();

  uint32_t egressSPI_ = 0;
  uint32_t ingressSPI_ = 0;
  uint32_t egressSeqNum_ = 0;  // received sequence numbers are not checked: no replay window
  // The GCM IV is a counter starting at a random value, so no IV repeats under one key even
  // when the same key comes back in a later coder.
  uint64_t ivCounter_ = 0;
  std::vector<std::unique_ptr<PacketCryptor>> encryptors_;  // one per lane
  std::vector<std::unique_ptr<PacketCryptor>> decryptors_;
};

// Builds the encryptor from the egress parameters, then the decryptor from the ingress ones.
// Errors: "newPacketEncryptor: %w" around "unsupported algo:[%s]", "new cipher: %w" or
// "new gcm cipher block: %w".
// `lanes` (at least 1) sets of cipher contexts for coding on that many threads at once.
rt::Result<std::unique_ptr<PacketCoder>> NewPacketCoder(const CombinedSAParamsConfig& cfg,
                                                        size_t lanes = 1);

}  // namespace tunnel::esp
