/*
 * Pins down SPI, seed and key derivation with fixed inputs, then drives a rotation from a gateway
 * message through to the session. Fixed readers stand in for randomness, so key pairs repeat from
 * run to run, and two of them are joined into a device and a gateway that hold each other's seed.
 * The key and rotation tests start from those two sides. In the rotation test the steps depend on
 * their order, because each call to the handler rewrites the profile's peer seed and a successful
 * derivation adds to the session's record.
 */
#include "tunnel/keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pkg/rt/fake_clock.h"

namespace tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

// Every Read starts again at i = 0, so two key pairs from one reader are equal, while readers with
// different seeds give different keys. Seed 1 yields 31, 32, 33 and so on; seed 2 starts at 62.
class FixedReader final : public KeyReader {
 public:
  explicit FixedReader(uint8_t seed) : seed_(seed) {}
  rt::Error Read(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed_ * 31 + i);
    return {};
  }

 private:
  uint8_t seed_;
};

class FailingReader final : public KeyReader {
 public:
  rt::Error Read(std::span<uint8_t>) override { return rt::NewError("entropy gone"); }
};

// Copies the characters without the terminating NUL, which would otherwise become part of the HMAC
// key.
common::SecretBytes Text(const char* s) { return common::SecretBytes(s, s + std::strlen(s)); }

// Sets just the four numbers the SPI formula reads; the key pair, public keys and hashes stay at
// their defaults.
SeedInfo Info(uint32_t base, uint32_t size, uint32_t localID, uint32_t peerID) {
  SeedInfo si;
  si.LocalSeed.SPIBase = base;
  si.LocalSeed.SPIBufferSize = size;
  si.LocalSeed.IDInEndpoint = localID;
  si.PeerSeed.IDInEndpoint = peerID;
  return si;
}

TEST(KeysTest, SPIVectors) {
  // The third row, for example, gives (3 - 1) * 256 + (250 + 10) % 256 = 512 + 4 = 516, which is
  // subtracted from 0xFFFFFFFF. In the fifth, 0xFFFFFFFF + 2 wraps to 1, and 1 % 7 = 1; a 64-bit
  // sum would leave 5.
  struct Case {
    uint32_t base, size, local, peer, want;
  } cases[] = {
      {1, 100, 3, 5, 0xFFFFFFFFu - 8},         {2, 100, 3, 5, 0xFFFFFFFFu - 108},
      {3, 256, 250, 10, 0xFFFFFFFFu - 516},    {0, 16, 0, 0, 15},  // base - 1 wraps
      {1, 7, 0xFFFFFFFFu, 2, 0xFFFFFFFFu - 1},  // the sum wraps before the modulo
      {0x10001, 0x10000, 0, 0, 0xFFFFFFFFu},    // the product wraps to 0
  };
  for (const auto& c : cases) {
    auto spi = generateSPI(Info(c.base, c.size, c.local, c.peer));
    ASSERT_TRUE(spi);
    EXPECT_EQ(*spi, c.want) << c.base << " " << c.size << " " << c.local << " " << c.peer;
  }
  auto none = generateSPI(Info(1, 0, 3, 5));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "generate spi: spi buffer size is 0");
}

TEST(KeysTest, KeyPairAndLocalSeed) {
  FixedReader r(1);
  auto kp = newKeyPair(r);
  ASSERT_TRUE(kp);
  auto again = newKeyPair(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(kp->public_, again->public_);  // the public key follows from the private one

  FailingReader bad;
  auto failed = newKeyPair(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "rand read: entropy gone");

  // Seed IDs are Unix seconds and strictly increase, also within one second.
  rt::FakeClock clock(rt::SysTime(std::chrono::seconds(4'000'000'000)));
  // The last ID issued is shared by the whole process, and other tests draw IDs from the system
  // clock. The fake time lies far ahead of it, so their IDs cannot push this one up.
  SeedData s = newLocalSeed(*kp, clock);
  EXPECT_EQ(s.ID, "4000000000");
  EXPECT_EQ(s.Status, proto::SeedStatus::Created);
  EXPECT_EQ(s.CreationTime, clock.Now());
  EXPECT_EQ(s.PublicSeedHex.size(), 64u);
  EXPECT_EQ(s.PublicSeedHex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A fresh seed has no block size or Hash yet. Both must be filled in before use, as generateSPI
  // refuses a size of 0.
  EXPECT_EQ(s.SPIBufferSize, 0u);
  EXPECT_TRUE(s.Hash.empty());
  EXPECT_EQ(newLocalSeed(*kp, clock).ID, "4000000001");
  EXPECT_EQ(newLocalSeed(*kp, clock).ID, "4000000002");
  // Ten seconds on, the clock has passed the last ID, 4000000002, so the ID follows the time again
  // instead of counting up by one.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(newLocalSeed(*kp, clock).ID, "4000000010");
}

// Device and gateway derive mirror images of each other's keys from the same seeds.
struct Sides {
  SeedInfo device, gateway;
};
Sides MakeSides() {
  FixedReader dr(1), gr(2);
  Sides s;
  s.device.keyPair = *newKeyPair(dr);
  s.gateway.keyPair = *newKeyPair(gr);
  s.device.LocalSeed = newLocalSeed(s.device.keyPair);
  s.device.LocalSeed.Hash = Text("device-hash");
  s.gateway.LocalSeed = newLocalSeed(s.gateway.keyPair);
  s.gateway.LocalSeed.Hash = Text("gateway-hash");
  // The peer seeds are copies, so both Hashes must be set first. Copied earlier, a peer seed would
  // lack its Hash and the two sides would derive different keys.
  s.device.PeerSeed = s.gateway.LocalSeed;
  s.gateway.PeerSeed = s.device.LocalSeed;
  return s;
}

TEST(KeysTest, DerivedKeysMirrorTheGateway) {
  Sides s = MakeSides();
  auto d = genTunnelKeys(s.device);
  auto g = genTunnelKeys(s.gateway);
  ASSERT_TRUE(d && g);
  EXPECT_EQ(d->inKey.size(), 32u);
  EXPECT_EQ(d->inSalt.size(), 4u);
  // With D and G as the device's and gateway's Hash, both sides compute H(D, H(G, shared)) here.
  // The opposite direction swaps D and G, which is why inKey and outKey differ.
  EXPECT_EQ(d->inKey, g->outKey);
  EXPECT_EQ(d->outKey, g->inKey);
  EXPECT_EQ(d->inSalt, g->outSalt);
  EXPECT_EQ(d->outSalt, g->inSalt);
  EXPECT_NE(d->inKey, d->outKey);

  // And the coders built from them interoperate.
  auto dc = esp::NewPacketCoder(saParams(*d, 77, esp::EncryptionAlgorithm::AEAD_AES_GCM256));
  // The SPI is given directly as 77 because these seeds still have an SPIBufferSize of 0.
  auto gc = esp::NewPacketCoder(saParams(*g, 77, esp::EncryptionAlgorithm::AEAD_AES_GCM256));
  ASSERT_TRUE(dc && gc);
  auto packet = (*dc)->Encode(Bytes{0x45, 1, 2, 3});
  ASSERT_TRUE(packet);
  // GCM authenticates the packet, so decoding fails unless the gateway's ingress key and salt
  // match the device's egress ones.
  EXPECT_TRUE((*gc)->Decode(*packet));
}

TEST(KeysTest, PeerKeyFaults) {
  Sides s = MakeSides();
  // The first two rows fail while decoding the hex, before any key derivation, so their errors
  // lack the "generate tunnel keys" prefix. The last two decode to 31 and 32 bytes and are refused
  // by X25519.
  struct Case {
    const char* name;
    std::string hex;
    std::string want;
  } cases[] = {
      {"odd length", "abc", "decode peer pub key hex: encoding/hex: odd length hex string"},
      {"not hex", "zz", "decode peer pub key hex: encoding/hex: invalid byte: U+007A 'z'"},
      {"31 bytes", std::string(62, 'a'),
       "generate tunnel keys: get shared secret: curve25519 X25519 key: bad point length: 31, "
       "expected 32"},
      {"low-order point", std::string(64, '0'),
       "generate tunnel keys: get shared secret: curve25519 X25519 key: bad input point: low "
       "order point"},
  };
  for (const auto& c : cases) {
    SeedInfo si = s.device;
    si.PeerSeed.PublicSeedHex = c.hex;
    auto k = genTunnelKeys(si);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().text(), c.want) << c.name;
  }
  // The seed itself is not changed by a decode.
  EXPECT_EQ(s.device.PeerSeed.PublicSeedHex, s.gateway.LocalSeed.PublicSeedHex);
}

// Records the config before returning `fail`, so a refused update is counted too. A default `fail`
// means success.
class RecordingSession final : public SAParamsUpdater {
 public:
  rt::Error UpdateSAParams(const esp::CombinedSAParamsConfig& cfg) override {
    calls.push_back(cfg);
    return fail;
  }
  std::vector<esp::CombinedSAParamsConfig> calls;
  rt::Error fail;
};

TEST(KeysTest, RotationDerivesNewKeysFromNewPeerSeed) {
  Sides s = MakeSides();
  Profile p;
  p.SeedInfo = s.device;
  p.SeedInfo.EncryptionAlgorithm = esp::EncryptionAlgorithm::AES_CBC256_SHA256;
  p.SeedInfo.LocalSeed.SPIBase = 1;
  p.SeedInfo.LocalSeed.SPIBufferSize = 100;
  p.SeedInfo.LocalSeed.IDInEndpoint = 3;
  // The peer's block numbers differ from the local ones on purpose: using them by mistake would
  // give 8 * 50 + 8 = 408 below 0xFFFFFFFF instead of 8.
  p.SeedInfo.PeerSeed.SPIBase = 9;
  p.SeedInfo.PeerSeed.SPIBufferSize = 50;
  p.SeedInfo.PeerSeed.IDInEndpoint = 5;
  // Must run before the first rotation, which overwrites the peer seed these keys come from.
  auto before = genTunnelKeys(p.SeedInfo);
  ASSERT_TRUE(before);

  FixedReader nr(3);
  keyPair next = *newKeyPair(nr);
  SeedData nextSeed = newLocalSeed(next);
  proto::Seed msg;
  msg.Id = "gw-seed-2";
  msg.PublicSeed = nextSeed.PublicSeedHex;
  msg.Hash = "gateway-hash-2";
  msg.SeedIDInEp = 105;  // same sum modulo 100 as before: the SPI stays

  RecordingSession session;
  auto rotate = getKeyRotationHandler(p, session);
  ASSERT_FALSE(rotate(&msg));
  ASSERT_EQ(session.calls.size(), 1u);
  // Both references point into `calls`; the next rotation may reallocate the vector, so they must
  // not be used after it.
  const auto& in = session.calls[0].IngressSAParamsConfig;
  const auto& out = session.calls[0].EgressSAParamsConfig;
  EXPECT_EQ(in.SPI, 0xFFFFFFFFu - 8);
  EXPECT_EQ(out.SPI, in.SPI);
  EXPECT_EQ(in.Algo, esp::EncryptionAlgorithm::AES_CBC256_SHA256);
  EXPECT_NE(in.Key, before->inKey);
  EXPECT_NE(out.Key, before->outKey);
  EXPECT_NE(in.Salt, before->inSalt);
  EXPECT_EQ(out.Salt, before->outSalt);  // depends only on the local seed
  // The new peer seed is in the profile; block numbers come from the previous peer seed.
  EXPECT_EQ(p.SeedInfo.PeerSeed.ID, "gw-seed-2");
  EXPECT_EQ(p.SeedInfo.PeerSeed.IDInEndpoint, 105u);
  EXPECT_EQ(p.SeedInfo.PeerSeed.SPIBase, 9u);
  EXPECT_EQ(p.SeedInfo.PeerSeed.SPIBufferSize, 50u);
  // The old peer seed was Created; the message sets no status, so this shows the field was
  // replaced rather than kept.
  EXPECT_EQ(p.SeedInfo.PeerSeed.Status, proto::SeedStatus::SEEDSTATUS_INVALID);

  // Now (3 + 6) % 100 = 9, so the SPI moves down by one.
  msg.SeedIDInEp = 6;
  ASSERT_FALSE(rotate(&msg));
  EXPECT_EQ(session.calls[1].IngressSAParamsConfig.SPI, 0xFFFFFFFFu - 9);

  // No seed: empty peer key, the derivation fails and nothing reaches the session.
  auto err = rotate(nullptr);
  ASSERT_TRUE(err);
  // The prefix appears twice because the handler wraps an error that genTunnelKeys has already
  // wrapped. rfind at position 0 tests for a leading match and leaves the X25519 detail open.
  EXPECT_EQ(err.text().rfind("generate tunnel keys: generate tunnel keys: get shared secret", 0),
            0u)
      << err.text();
  EXPECT_EQ(session.calls.size(), 2u);
  EXPECT_EQ(p.SeedInfo.PeerSeed.ID, "");

  // The message carries a full seed again, so derivation succeeds after the failed call and the
  // error comes from the session itself.
  session.fail = rt::NewError("coder refused");
  auto refused = rotate(&msg);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "update SA params: coder refused");
}

}  // namespace
}  // namespace tunnel
