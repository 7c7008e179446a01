/*
 * Checks the ESP packet coder from the outside: exact datagram bytes and sizes, round trips,
 * counters, lanes and error texts. Most tests build two coders whose ingress and egress parameters
 * are swapped, encode on one and decode on the other, because a coder cannot open its own output
 * when its directions use different keys. Keys and payloads come from small seeds, so a second
 * pair built with the same seeds opens the first pair's packets. GCM and CBC IVs still vary
 * between runs, so tests compare them with each other and not with constants. Coders count their
 * packets, so the order of encode calls within a test decides the sequence numbers it expects.
 */
#include "tunnel/esp/coder.h"

#include <gtest/gtest.h>

#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "tunnel/common/hex.h"

namespace tunnel::esp {
namespace {

using Bytes = std::vector<uint8_t>;
using A = EncryptionAlgorithm;

// The top bit is set, so a signed conversion on the way to the header or to an error text would
// show up in the expected strings.
constexpr uint32_t kSPI = 0xfffffff7;

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on. Two different seeds differ
// in each byte, hence also in the first 16, which are the part the 128-bit ciphers use.
common::SecretBytes Key(uint8_t seed) {
  common::SecretBytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

// The salt's first byte follows the key seed, so one seed stands for one complete association. The
// SPI is the same for different seeds, so a packet under the wrong key gets past the SPI check and
// has to be refused by the crypto.
SAParamsConfig SA(A algo, uint8_t keySeed, uint32_t spi = kSPI) {
  return SAParamsConfig{spi, algo, Key(keySeed), {keySeed, 0xa1, 0xb2, 0xc3}};
}

// A device coder and the gateway coder that mirrors it (its egress is the device's ingress).
struct Pair {
  std::unique_ptr<PacketCoder> device;
  std::unique_ptr<PacketCoder> gateway;
};
// The config lists ingress first: the device receives under seed 1 and sends under seed 2, and the
// gateway gets the same two the other way round.
Pair MakePair(A algo) {
  auto in = SA(algo, 1), out = SA(algo, 2);
  auto d = NewPacketCoder({in, out});
  auto g = NewPacketCoder({out, in});
  EXPECT_TRUE(d && g);
  return {std::move(*d), std::move(*g)};
}

// Byte i is 7 + i modulo 256, apart from byte 0, which holds the IP version nibble (0x45 for IPv4,
// 0x60 for IPv6). With n = 0 there is no byte 0 to set.
Bytes Payload(size_t n, uint8_t first = 0x45) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), uint8_t{7});
  if (n > 0) p[0] = first;
  return p;
}

// The bytes are widened to uint32_t before the shift, since a promoted int would take a top byte
// like 0xff into its sign bit. The caller guarantees that at + 3 is inside b.
uint32_t BE32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

TEST(AlgorithmTest, TextForms) {
  std::vector<std::string> names;
  for (A a : GetSupportedAlgos()) names.push_back(String(a));
  EXPECT_EQ(names,
            (std::vector<std::string>{"AEAD_AES_GCM256", "AEAD_AES_GCM128", "AES_CBC256_SHA256",
                                      "AES_CBC128_SHA256", "NULL_SHA256", "NULL"}));
  // Values outside the enumerators are still valid to hold because the enum has a fixed underlying
  // type. That type is signed, so -1 must print as -1 and not as a large number.
  EXPECT_EQ(String(static_cast<A>(9)), "unknown:[9]");
  EXPECT_EQ(String(static_cast<A>(-1)), "unknown:[-1]");
}

// Payload, pad and two trailer bytes fill whole blocks of 4, or of 16 for CBC. GCM with n = 60: 60
// + 2 + 2 pad = 64, plus header 8, IV 8 and tag 16 gives 96. CBC with n = 15: 15 + 2 + 15 pad =
// 32, plus 8, 16 and 12 gives 68.
TEST(PacketCoderTest, DatagramSizes) {
  struct Case {
    A algo;
    size_t n;
    size_t want;
  } cases[] = {
      {A::AEAD_AES_GCM256, 0, 36},  // header, IV, 01 02 02 04, tag
      {A::AEAD_AES_GCM128, 60, 8 + 8 + 64 + 16},
      {A::AES_CBC256_SHA256, 15, 8 + 16 + 32 + 12},  // 17-byte trailer
      {A::AES_CBC128_SHA256, 16, 8 + 16 + 32 + 12},  // 16-byte trailer
      {A::AES_CBC128_SHA256, 14, 8 + 16 + 16 + 12},
      {A::NULL_SHA256, 1, 8 + 4 + 12},
      {A::NULL_, 3, 8 + 8},
  };
  for (const auto& c : cases) {
    auto p = MakePair(c.algo);
    // Callers size their buffers with EncodedSize, so the predicted size and the size really
    // produced are both held to the same number.
    EXPECT_EQ(p.device->EncodedSize(c.n), c.want) << String(c.algo) << " n=" << c.n;
    auto d = p.device->Encode(Payload(c.n));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->size(), c.want);
  }
}

// Under NULL the trailer travels in clear, so the pad table shows on the wire.
TEST(PacketCoderTest, TrailerForBlockOfFour) {
  // Indexed by payload length modulo 4. For remainder 3 the two fixed bytes do not fit in the
  // block, so 3 pad bytes follow: 3 + 3 + 2 = 8. For remainder 2 they fit exactly and the pad is
  // empty.
  const Bytes want[] = {{1, 2, 2, 4}, {1, 1, 4}, {0, 4}, {1, 2, 3, 3, 4}};
  auto p = MakePair(A::NULL_);
  for (size_t r = 0; r < 4; ++r) {
    // 1400 is a multiple of 4, so the three lengths share a remainder and must end in the same
    // trailer.
    for (size_t n : {r, r + 4, r + 1400}) {
      auto d = p.device->Encode(Payload(n));
      ASSERT_TRUE(d);
      Bytes trailer(d->begin() + 8 + n, d->end());
      EXPECT_EQ(trailer, want[r]) << "n=" << n;
    }
  }
}

// The CBC trailer is encrypted, so it is read from the decoded packet, which still carries it. For
// n = 1400 the remainder modulo 16 is 8, so the pad is 6 bytes and the trailer 8.
TEST(PacketCoderTest, TrailerForCbcBlock) {
  for (A algo : {A::AES_CBC256_SHA256, A::AES_CBC128_SHA256}) {
    auto p = MakePair(algo);
    for (size_t n : {15, 16, 0, 1400}) {
      auto d = p.device->Encode(Payload(n));
      ASSERT_TRUE(d);
      auto plain = p.gateway->Decode(*d);
      ASSERT_TRUE(plain) << plain.error().text();
      ASSERT_EQ(plain->size() % 16, 0u);
      Bytes trailer(plain->begin() + n, plain->end());
      // The two bytes left out of the pad count are the pad length and the next header.
      size_t pad = trailer.size() - 2;
      Bytes want;
      for (size_t i = 1; i <= pad; ++i) want.push_back(static_cast<uint8_t>(i));
      want.push_back(static_cast<uint8_t>(pad));
      want.push_back(4);
      EXPECT_EQ(trailer, want) << "n=" << n;
      // A length of 15 leaves one byte in the block, too few for the two fixed bytes, so the
      // trailer runs through a whole further block: 15 pad bytes + 2 = 17.
      if (n == 15) {
        EXPECT_EQ(trailer.size(), 17u);
      }
      if (n == 16) {
        EXPECT_EQ(pad, 14u);
      }
    }
  }
}

TEST(PacketCoderTest, RoundTripEveryAlgorithm) {
  for (A algo : GetSupportedAlgos()) {
    auto p = MakePair(algo);
    for (size_t n : {0, 1, 2, 3, 15, 16, 17, 60, 1400, 1500}) {
      // An IPv6 packet still carries next header 4.
      Bytes payload = Payload(n, n % 2 ? 0x60 : 0x45);
      auto d = p.device->Encode(payload);
      ASSERT_TRUE(d) << String(algo);
      EXPECT_EQ(BE32(*d, 0), kSPI);
      auto plain = p.gateway->Decode(*d);
      ASSERT_TRUE(plain) << String(algo) << " n=" << n << ": " << plain.error().text();
      // Has to stop the test on failure: the checks below read n payload bytes and the last two
      // trailer bytes without further bounds checks.
      ASSERT_GE(plain->size(), n + 2);
      EXPECT_EQ(Bytes(plain->begin(), plain->begin() + n), payload);
      EXPECT_EQ(plain->back(), 4);
      // The pad length is what lets a receiver find the payload's end. For n = 17 under GCM the
      // decoded size is 20, so the pad length is 20 - 17 - 2 = 1.
      EXPECT_EQ((*plain)[plain->size() - 2], plain->size() - n - 2);
    }
  }
}

TEST(PacketCoderTest, DecodedGcmPacketKeepsTrailer) {
  auto p = MakePair(A::AEAD_AES_GCM256);
  auto d = p.device->Encode(Payload(60));
  ASSERT_TRUE(d);
  auto plain = p.gateway->Decode(*d);
  ASSERT_TRUE(plain);
  // 60 payload bytes, 2 of pad and the 2 fixed bytes remain; header, IV and tag are not part of
  // the result.
  EXPECT_EQ(plain->size(), 64u);
}

TEST(PacketCoderTest, InPlaceBuffers) {
  for (A algo : GetSupportedAlgos()) {
    auto p = MakePair(algo);
    Bytes payload = Payload(333);
    // The payload already sits where the datagram wants it.
    Bytes buf(2048);
    std::copy(payload.begin(), payload.end(), buf.begin() + p.device->PayloadOffset());
    // The payload span starts exactly at the payload offset, the one overlap EncodeTo allows. The
    // output span is the whole 2048-byte buffer, so only the returned length tells where the
    // datagram ends, and decoding must use that length.
    auto n = p.device->EncodeTo({buf.data() + p.device->PayloadOffset(), payload.size()}, buf);
    ASSERT_TRUE(n) << String(algo) << n.error().text();
    EXPECT_EQ(*n, p.device->EncodedSize(payload.size()));
    auto plain = p.gateway->DecodeInPlace({buf.data(), *n});
    ASSERT_TRUE(plain) << String(algo) << ": " << plain.error().text();
    EXPECT_GE(plain->data(), buf.data());
    EXPECT_EQ(Bytes(plain->begin(), plain->begin() + payload.size()), payload);

    // Too small in each suite; even NULL needs 8 + 336 = 344 bytes for this payload. The text is
    // searched for and not compared whole because a prefix with SPI and sequence number comes
    // before it.
    Bytes small(10);
    auto tooSmall = p.device->EncodeTo(payload, small);
    ASSERT_FALSE(tooSmall);
    EXPECT_NE(tooSmall.error().text().find("putEncryptedPacketAndICV: short output buffer"),
              std::string::npos);
  }
}

TEST(PacketCoderTest, SequenceNumbersAndRotation) {
  auto p = MakePair(A::AEAD_AES_GCM128);
  for (uint32_t want : {1u, 2u, 3u}) {
    auto d = p.device->Encode(Payload(20));
    ASSERT_TRUE(d);
    EXPECT_EQ(BE32(*d, 4), want);
  }
  // Received sequence numbers are not checked: a replay decodes again.
  auto d = p.device->Encode(Payload(20));
  ASSERT_TRUE(d);
  // Decode takes a const span and leaves the datagram as it was, so the second call sees the same
  // ciphertext. DecodeInPlace would have overwritten it.
  EXPECT_TRUE(p.gateway->Decode(*d));
  EXPECT_TRUE(p.gateway->Decode(*d));
  // A coder for rotated keys starts at 1 again; the old keys no longer open its packets.
  auto rotated = NewPacketCoder({SA(A::AEAD_AES_GCM128, 3), SA(A::AEAD_AES_GCM128, 4)});
  ASSERT_TRUE(rotated);
  auto r = (*rotated)->Encode(Payload(20));
  ASSERT_TRUE(r);
  EXPECT_EQ(BE32(*r, 4), 1u);
  // Both coders use the same SPI, so this refusal comes from the GCM tag under a different key.
  EXPECT_FALSE(p.gateway->Decode(*r));
}

TEST(PacketCoderTest, GcmIVIsACounterPerCoder) {
  auto read64 = [](const Bytes& d) {
    uint64_t v = 0;
    for (size_t i = 8; i < 16; ++i) v = (v << 8) | d[i];
    return v;
  };
  auto p = MakePair(A::AEAD_AES_GCM256);
  auto a = p.device->Encode(Payload(10));
  auto b = p.device->Encode(Payload(10));
  ASSERT_TRUE(a && b);
  // Both sides are uint64_t, so the comparison also holds if the random start is the largest value
  // and the counter wraps to 0.
  EXPECT_EQ(read64(*b), read64(*a) + 1);
  // The same key in a new coder does not start from the same IV.
  auto again = NewPacketCoder({SA(A::AEAD_AES_GCM256, 1), SA(A::AEAD_AES_GCM256, 2)});
  ASSERT_TRUE(again);
  auto c = (*again)->Encode(Payload(10));
  ASSERT_TRUE(c);
  // Both are the first packets of their coders under identical key and salt, so only the random
  // starting point separates their IVs.
  EXPECT_NE(read64(*c), read64(*a));
}

// Coding on several lanes: numbers taken for a batch go to its packets by position whichever
// lane encodes them, GCM IVs stay one counter across lanes, the next batch and a plain Encode
// carry on after the batch, and every lane decodes what the others encoded.
TEST(PacketCoderTest, LanesShareOneSequenceAndIVCounter) {
  auto read64 = [](const Bytes& d) {
    uint64_t v = 0;
    for (size_t i = 8; i < 16; ++i) v = (v << 8) | d[i];
    return v;
  };
  for (A algo : GetSupportedAlgos()) {
    SCOPED_TRACE(String(algo));
    auto in = SA(algo, 1), out = SA(algo, 2);
    // Lane counts are local to a coder: three on the device work against two on the gateway.
    auto dev = NewPacketCoder({in, out}, 3);
    auto gw = NewPacketCoder({out, in}, 2);
    ASSERT_TRUE(dev && gw);
    EXPECT_EQ((*dev)->Lanes(), 3u);
    auto first = (*dev)->Encode(Payload(30));  // seq 1
    ASSERT_TRUE(first);
    // Takes 2 to 5 in one step, before anything is encoded, so the next plain Encode must get 6.
    const auto r = (*dev)->Reserve(4);
    EXPECT_EQ(r.seq, 2u);
    std::vector<Bytes> batch(4);
    // Lane k % 3 makes lane 0 encode packet 3 before packet 0. A lane that kept its own counter
    // would then write the wrong numbers. The payload lengths differ too, so swapped packets would
    // be noticed.
    for (size_t k : {3u, 0u, 2u, 1u}) {  // out of order, on every lane
      batch[k].resize((*dev)->EncodedSize(40 + k));
      auto n = (*dev)->EncodeAt(k % 3, r, k, Payload(40 + k), batch[k]);
      ASSERT_TRUE(n) << n.error().text();
    }
    auto after = (*dev)->Encode(Payload(30));
    ASSERT_TRUE(after);
    EXPECT_EQ(BE32(*after, 4), 6u);
    for (size_t k = 0; k < batch.size(); ++k) {
      EXPECT_EQ(BE32(batch[k], 4), 2u + k);
      // Only GCM writes the counter at bytes 8 to 15; CBC has a random IV there and the NULL
      // suites have payload.
      if (algo == A::AEAD_AES_GCM128 || algo == A::AEAD_AES_GCM256) {
        EXPECT_EQ(read64(batch[k]), read64(*first) + 1 + k);
      }
      // Decrypts inside batch[k], so the header and IV checks have to come first.
      auto plain = (*gw)->DecodeInPlace(k % 2, batch[k]);
      ASSERT_TRUE(plain) << plain.error().text();
      auto want = Payload(40 + k);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), plain->begin()));
    }
    if (algo == A::AEAD_AES_GCM128 || algo == A::AEAD_AES_GCM256) {
      // The first packet used the base value, the batch base + 1 to base + 4, and this one follows
      // directly.
      EXPECT_EQ(read64(*after), read64(*first) + 5);
    }
  }
}

TEST(PacketCoderTest, CbcIVIsFreshPerPacket) {
  auto p = MakePair(A::AES_CBC256_SHA256);
  auto a = p.device->Encode(Payload(10));
  auto b = p.device->Encode(Payload(10));
  ASSERT_TRUE(a && b);
  // Key and payload are equal, so the 16 IV bytes after the header are compared directly.
  EXPECT_NE(Bytes(a->begin() + 8, a->begin() + 24), Bytes(b->begin() + 8, b->begin() + 24));
}

TEST(PacketCoderTest, ConstructionErrors) {
  auto unknown = NewPacketCoder({SA(A::NULL_, 1), SA(static_cast<A>(9), 1)});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "newPacketEncryptor: unsupported algo:[unknown:[9]]");
  // The decryptor is built from the ingress side.
  auto badIngress = NewPacketCoder({SA(static_cast<A>(6), 1), SA(A::NULL_, 1)});
  ASSERT_FALSE(badIngress);
  // The wording is the same as for a bad egress algorithm, so the text alone does not say which
  // direction failed.
  EXPECT_EQ(badIngress.error().text(), "newPacketEncryptor: unsupported algo:[unknown:[6]]");

  for (A algo : {A::AEAD_AES_GCM256, A::AES_CBC128_SHA256, A::NULL_SHA256}) {
    auto sa = SA(algo, 1);
    // Only the ingress key is shortened and the egress side stays valid, so the error must come
    // from building the decryptor.
    sa.Key.resize(16);
    auto c = NewPacketCoder({sa, SA(algo, 2)});
    if (algo == A::AEAD_AES_GCM256 || algo == A::AES_CBC128_SHA256 || algo == A::NULL_SHA256) {
      ASSERT_FALSE(c) << String(algo);
      EXPECT_EQ(c.error().text(), "newPacketEncryptor: new cipher: invalid key size 16");
    }
  }
  // GCM128 needs only 16 key bytes; NULL none.
  auto gcm128 = SA(A::AEAD_AES_GCM128, 1);
  gcm128.Key.resize(16);
  EXPECT_TRUE(NewPacketCoder({gcm128, gcm128}));
  EXPECT_TRUE(NewPacketCoder({SAParamsConfig{1, A::NULL_, {}, {}}, SA(A::NULL_, 1)}));
}

// Every decode error, as the gateway-facing side words it.
TEST(PacketCoderTest, DecodeErrors) {
  // Writes a chosen SPI and sequence number over a raw buffer, as far as it is long enough. The
  // SPI must match, or decoding stops at the SPI check before reaching the suite's own errors. A
  // 5-byte buffer gets an SPI but no sequence number, and its error reports 0.
  auto withSPI = [](Bytes b, uint32_t spi = kSPI, uint32_t seq = 0x0102) {
    if (b.size() >= 4) {
      b[0] = spi >> 24, b[1] = spi >> 16, b[2] = spi >> 8, b[3] = spi;
    }
    if (b.size() >= 8) b[4] = seq >> 24, b[5] = seq >> 16, b[6] = seq >> 8, b[7] = seq;
    return b;
  };
  // Uses a pair of its own, so the sequence number is 1. The device coder made later in the loop
  // can still open the packet because MakePair derives the same keys again.
  auto encoded = [](A algo, size_t n) {
    auto p = MakePair(algo);
    return *p.gateway->Encode(Payload(n));  // gateway to device, sequence 1
  };
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  // 258 is the default sequence number 0x0102 in decimal. The spelling belongs to the message and
  // has to match it letter for letter.
  const std::string pre = "spi:[fffffff7] seqNum:[258] decrypt and athenticate: ";
  const std::string pre1 = "spi:[fffffff7] seqNum:[1] decrypt and athenticate: ";
  auto gcm = encoded(A::AEAD_AES_GCM256, 40);
  auto cbc = encoded(A::AES_CBC256_SHA256, 40);
  auto ns = encoded(A::NULL_SHA256, 40);

  // The lengths sit at the limits. NULL_SHA256 needs 8 + 12 = 20 bytes, so 19 fails. CBC with 37
  // has 8 + 16 + 12 and one odd byte, not a whole block. GCM with 15 cannot hold its IV, while 16
  // can and fails at the tag instead. Flipping bit 0 of byte 7 turns sequence number 1 into 0,
  // which is why that case reports 0.
  struct Case {
    const char* name;
    A algo;
    Bytes packet;
    std::string want;  // exact text, or a prefix when wantPrefix
    bool wantPrefix = false;
  } cases[] = {
      {"3 bytes", A::AEAD_AES_GCM256, Bytes(3, 0xff), "invalid packet size: 3"},
      {"empty", A::NULL_, Bytes(), "invalid packet size: 0"},
      {"wrong SPI before any crypto", A::AES_CBC256_SHA256, withSPI(Bytes(100), 0x1234),
       "invalid SPI. want:[0xfffffff7] got:[0x1234]"},
      {"short CBC", A::AES_CBC256_SHA256, withSPI(Bytes(10)), pre + "invalid packet size: 10"},
      {"CBC not whole blocks", A::AES_CBC128_SHA256, withSPI(Bytes(37)),
       pre + "invalid packet size: 37"},
      {"short NULL", A::NULL_, withSPI(Bytes(5)),
       "spi:[fffffff7] seqNum:[0] decrypt and athenticate: invalid packet size: 5"},
      {"short NULL_SHA256", A::NULL_SHA256, withSPI(Bytes(19)), pre + "invalid packet size: 19"},
      {"GCM without IV", A::AEAD_AES_GCM128, withSPI(Bytes(15)), pre + "invalid packet size: 15"},
      {"GCM without tag", A::AEAD_AES_GCM256, withSPI(Bytes(16)),
       pre + "decrypt: cipher: message authentication failed"},
      {"GCM tampered", A::AEAD_AES_GCM256, flip(gcm, 20),
       pre1 + "decrypt: cipher: message authentication failed"},
      {"GCM header is authenticated", A::AEAD_AES_GCM256, flip(gcm, 7),
       "spi:[fffffff7] seqNum:[0] decrypt and athenticate: decrypt: cipher: message "
       "authentication failed"},
      {"CBC ICV flipped", A::AES_CBC256_SHA256, flip(cbc, cbc.size() - 1),
       pre1 + "authenticate packet: integerity check failed. want:[0x", true},
      {"NULL_SHA256 payload changed", A::NULL_SHA256, flip(ns, 9),
       pre1 + "authenticate packet: integerity check failed. want:[0x", true},
  };
  for (const auto& c : cases) {
    auto p = MakePair(c.algo);
    Bytes buf = c.packet;
    auto r = p.device->DecodeInPlace(buf);
    ASSERT_FALSE(r) << c.name;
    if (c.wantPrefix) {
      // The message goes on with the ICV bytes in hex, so only the fixed part is compared.
      EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

// One decoder keeps its cipher context from packet to packet: a packet that fails must not
// leave anything behind that lets a later bad one through or stops a later good one.
TEST(PacketCoderTest, GcmDecodeOutcomeDoesNotCarryOver) {
  for (A algo : {A::AEAD_AES_GCM256, A::AEAD_AES_GCM128}) {
    auto p = MakePair(algo);
    std::vector<Bytes> good;
    for (size_t n : {40, 0, 1400, 7, 300, 64}) good.push_back(*p.gateway->Encode(Payload(n)));
    auto flip = [](Bytes b, size_t at) {
      b[at] ^= 0x80;
      return b;
    };
    const Bytes& g = good[0];
    // The offsets pick the region hit: 7 is in the header, 12 in the IV, 30 in the ciphertext,
    // which starts at 16. The 20-byte packet has only 4 bytes after the IV, fewer than a tag. Good
    // packets come between the bad ones so that a leftover state would show in either direction.
    struct Step {
      const char* name;
      Bytes packet;
      size_t payload = 0;  // of a good one
      bool ok = true;
    } steps[] = {
        {"good", good[0], 40},
        {"tag flipped", flip(g, g.size() - 1), 0, false},
        {"good after a bad tag", good[1], 0},
        {"IV flipped", flip(g, 12), 0, false},
        {"body flipped", flip(g, 30), 0, false},
        {"good after a bad body", good[2], 1400},
        {"no tag", Bytes(g.begin(), g.begin() + 20), 0, false},
        {"good after a short one", good[3], 7},
        {"sequence flipped", flip(g, 7), 0, false},
        {"a good packet again", good[0], 40},
        {"good after a replay", good[4], 300},
        {"tag of another packet",
         [&] {
           Bytes b = good[5];
           std::copy(good[4].end() - 16, good[4].end(), b.end() - 16);
           return b;
         }(),
         0, false},
        {"good at the end", good[5], 64},
    };
    for (const auto& s : steps) {
      // The steps share one device coder and run in order; a fresh coder for each would hide the
      // carry-over this test looks for.
      auto r = p.device->Decode(s.packet);
      ASSERT_EQ(bool(r), s.ok) << String(algo) << ": " << s.name;
      if (s.ok) {
        EXPECT_EQ(Bytes(r->begin(), r->begin() + s.payload), Payload(s.payload)) << s.name;
      }
    }
  }
}

TEST(PacketCoderTest, IntegrityTextNamesPacketICVFirst) {
  auto p = MakePair(A::AES_CBC128_SHA256);
  auto enc = p.gateway->Encode(Payload(5));
  ASSERT_TRUE(enc);
  const Bytes d = *enc;
  // 5 payload bytes, 9 of pad and the 2 fixed bytes make one 16-byte block.
  ASSERT_EQ(d.size(), 8u + 16 + 16 + 12);
  Bytes tampered = d;
  tampered[d.size() - 1] ^= 0xff;
  Bytes before = tampered;
  auto r = p.device->DecodeInPlace(tampered);
  ASSERT_FALSE(r);
  auto hex = [](const Bytes& b, size_t from) {
    return common::Hex(std::span<const uint8_t>(b).subspan(from));
  };
  // "want" is the ICV found in the packet and "got" the computed one. Only the ICV was altered, so
  // the computed value equals the last 12 bytes of the untouched datagram.
  std::string want = "authenticate packet: integerity check failed. want:[0x" +
                     hex(tampered, tampered.size() - 12) + "] got:[0x" + hex(d, d.size() - 12) +
                     "]";
  EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
  // Refused before decryption: the buffer is untouched.
  EXPECT_EQ(tampered, before);
}

// NULL has no ICV and decoding does not look at the trailer, so a bare header gives an empty
// result and the bytes 1, 2, 3 come back as they are.
TEST(PacketCoderTest, NullAcceptsAnyPacketWithItsSPI) {
  auto p = MakePair(A::NULL_);
  Bytes eight = {0xff, 0xff, 0xff, 0xf7, 0, 0, 0, 9};
  auto r = p.device->Decode(eight);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  Bytes some = eight;
  some.insert(some.end(), {1, 2, 3});
  r = p.device->Decode(some);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{1, 2, 3}));
}

// A lane the coder does not have is an error, never a context past the end.
TEST(PacketCoderTest, ALaneBeyondTheCodersIsRefused) {
  auto in = SA(A::AEAD_AES_GCM256, 1), out = SA(A::AEAD_AES_GCM256, 2);
  auto dev = NewPacketCoder({in, out}, 1);
  auto gw = NewPacketCoder({out, in}, 2);
  ASSERT_TRUE(dev && gw);
  Bytes d((*dev)->EncodedSize(40));
  // Lane numbers start at 0, so 1 is the first one a single-lane coder lacks. The reservation is
  // made before the refusal, which is why the error can name sequence number 1.
  auto n = (*dev)->EncodeAt(1, (*dev)->Reserve(1), 0, Payload(40), d);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(),
            "spi:[fffffff7] seqNum:[1] putEncryptedPacketAndICV: no coder lane 1: the coder has 1");
  auto good = (*gw)->Encode(Payload(40));
  ASSERT_TRUE(good);
  auto plain = (*dev)->DecodeInPlace(1, *good);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "no coder lane 1: the coder has 1");
  // The same buffer must still open on lane 0, so the refused call above may not have changed it.
  EXPECT_TRUE((*dev)->DecodeInPlace(0, *good));
}

}  // namespace
}  // namespace tunnel::esp
