// The hand-written codec against libprotobuf, byte for byte, on random messages.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "disc_oracle.pb.h"
#include "hb_oracle.pb.h"
#include "tunnel/proto/disc.h"
#include "tunnel/proto/hb.h"

namespace tunnel::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Source of random field values, weighted towards the cases where encodings tend to differ. Each
// test passes a fixed seed, so a failing index can be reproduced with the same standard library;
// the standard does not fix the output of `uniform_int_distribution`, so another library may draw
// other values.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  std::string Str() {
    // Empty strings are made frequent because proto3 leaves them out of the encoding; the lengths
    // below run from 0 to 23.
    if (Pick(3) == 0) return "";
    std::string s(Pick(24), '\0');
    bool printable = Pick(2) == 0;
    // Printable characters span 0x20 to 0x7E (0x20 + 94). The other half of the strings use any
    // byte value, which exercises escaping in the text form.
    for (auto& c : s) c = static_cast<char>(printable ? 0x20 + Pick(95) : Pick(256));
    return s;
  }
  uint64_t U64() {
    // Zero tests the left-out field, values below 200 fall on both sides of the one-byte varint
    // limit of 127, and the random shift spreads the bit lengths so that varints of many sizes
    // occur. Plain 64-bit draws alone would nearly always give the longest ones.
    switch (Pick(4)) {
      case 0:
        return 0;
      case 1:
        return Pick(200);
      case 2:
        return rng_() >> Pick(64);
      default:
        return rng_();
    }
  }
  // Gives -3 to 8, so negative numbers and numbers past the last name of both enumerations are
  // covered.
  int32_t Enum() { return static_cast<int32_t>(Pick(12)) - 3; }
  // `n` must be at least 1: for 0 the upper bound n - 1 wraps round to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Adds zero to three unknown fields numbered from `first` on.
  void AddUnknown(google::protobuf::Message* m, int first) {
    auto* u = m->GetReflection()->MutableUnknownFields(m);
    for (size_t i = Pick(4); i > 0; --i) {
      // Yields `first` to `first` + 5 in random order, with repeats possible, so re-encoding must
      // keep the order of arrival and not sort. `first` has to lie past the message's last known
      // field, or the bytes would be decoded as a known one.
      int num = first + static_cast<int>(Pick(6));
      switch (Pick(4)) {
        case 0:
          u->AddVarint(num, U64());
          break;
        case 1:
          u->AddFixed32(num, static_cast<uint32_t>(rng_()));
          break;
        case 2:
          u->AddFixed64(num, rng_());
          break;
        default:
          u->AddLengthDelimited(num, Str());
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool HasUnknown(const google::protobuf::Message& m) {
  return !m.GetReflection()->GetUnknownFields(m).empty();
}

oracle::Seed RandomSeed(Gen& g, bool unknown) {
  oracle::Seed s;
  s.set_id(g.Str());
  s.set_publicseed(g.Str());
  s.set_creationtime(g.U64());
  s.set_activationtime(g.U64());
  s.set_expirationtime(g.U64());
  s.set_hash(g.Str());
  s.set_status(static_cast<oracle::SeedStatus>(g.Enum()));
  s.set_seedidinep(static_cast<uint32_t>(g.U64()));
  // 9 is the first number after the seed's eight fields.
  if (unknown) g.AddUnknown(&s, 9);
  return s;
}

// Our text form leaves out the seed's hash (key material); libprotobuf's prints it.
oracle::Seed WithoutHash(oracle::Seed s) {
  // The parameter is a copy, so the caller's message keeps its hash for the byte comparisons.
  s.clear_hash();
  return s;
}
oracle::HeartBeatMsg WithoutHash(oracle::HeartBeatMsg m) {
  // The presence test matters: `mutable_newseed` creates the seed when it is absent, and the
  // expected text would then show an empty one.
  if (m.has_newseed()) m.mutable_newseed()->clear_hash();
  return m;
}

// Compares known fields only; unknown ones are covered by the callers that compare the re-encoded
// bytes. The enumerations are distinct types, hence the casts to their number.
void ExpectSeed(const Seed& ours, const oracle::Seed& o) {
  EXPECT_EQ(ours.Id, o.id());
  EXPECT_EQ(ours.PublicSeed, o.publicseed());
  EXPECT_EQ(ours.CreationTime, o.creationtime());
  EXPECT_EQ(ours.ActivationTime, o.activationtime());
  EXPECT_EQ(ours.ExpirationTime, o.expirationtime());
  EXPECT_EQ(ours.Hash, o.hash());
  EXPECT_EQ(static_cast<int32_t>(ours.Status), static_cast<int32_t>(o.status()));
  EXPECT_EQ(ours.SeedIDInEp, o.seedidinep());
}

TEST(ProtoOracleTest, HeartBeatAgreesBothWays) {
  Gen g(1);
  for (int i = 0; i < 3000; ++i) {
    // Odd rounds may carry unknown fields, even rounds never do. Only the even ones compare the
    // text form further down.
    bool unknown = i % 2 == 1;
    oracle::HeartBeatMsg o;
    o.set_epid(g.Str());
    o.set_deviceid(g.Str());
    o.set_seedid(g.Str());
    o.set_peerdeviceid(g.Str());
    o.set_peerseedid(g.Str());
    o.set_transid(static_cast<uint32_t>(g.U64()));
    o.set_txtime(g.U64());
    o.set_rxtime(g.U64());
    o.set_msg(static_cast<oracle::HeartBeatMsgType>(g.Enum()));
    o.set_peerepid(g.Str());
    // About one round in three has no seed, so absence is tested as well as a seed that is
    // present.
    if (g.Pick(3) != 0) *o.mutable_newseed() = RandomSeed(g, unknown);
    if (unknown) g.AddUnknown(&o, 12);
    const std::string wire = o.SerializeAsString();

    HeartBeatMsg ours;
    // An error converts to true, so false means success. The assertion stops the test here, since
    // comparing fields after a failed decode would only bury the cause.
    ASSERT_FALSE(ours.Unmarshal(ToBytes(wire))) << i;
    EXPECT_EQ(ours.EpID, o.epid());
    EXPECT_EQ(ours.DeviceID, o.deviceid());
    EXPECT_EQ(ours.SeedID, o.seedid());
    EXPECT_EQ(ours.PeerDeviceID, o.peerdeviceid());
    EXPECT_EQ(ours.PeerSeedID, o.peerseedid());
    EXPECT_EQ(ours.TransID, o.transid());
    EXPECT_EQ(ours.TxTime, o.txtime());
    EXPECT_EQ(ours.RxTime, o.rxtime());
    EXPECT_EQ(static_cast<int32_t>(ours.Msg), static_cast<int32_t>(o.msg()));
    EXPECT_EQ(ours.PeerEpID, o.peerepid());
    ASSERT_EQ(ours.NewSeed.has_value(), o.has_newseed());
    if (o.has_newseed()) ExpectSeed(*ours.NewSeed, o.newseed());

    // Re-encoding reproduces libprotobuf's bytes exactly, unknown fields included.
    EXPECT_EQ(ToString(ours.Marshal()), wire) << i;
    // `Size` only sets the reserved capacity in `Marshal` for the outer message, so a wrong value
    // would not show in the bytes and needs this check of its own.
    EXPECT_EQ(ours.Size(), wire.size());
    // And libprotobuf reads what we write.
    oracle::HeartBeatMsg back;
    ASSERT_TRUE(back.ParseFromString(ToString(ours.Marshal())));
    EXPECT_EQ(back.SerializeAsString(), wire);
    if (!unknown) {
      EXPECT_EQ(ours.String(), WithoutHash(o).ShortDebugString()) << i;
    }
  }
}

TEST(ProtoOracleTest, SeedAgrees) {
  Gen g(2);
  for (int i = 0; i < 2000; ++i) {
    oracle::Seed o = RandomSeed(g, i % 3 == 0);
    const std::string wire = o.SerializeAsString();
    Seed ours;
    ASSERT_FALSE(ours.Unmarshal(ToBytes(wire)));
    ExpectSeed(ours, o);
    EXPECT_EQ(ToString(ours.Marshal()), wire);
    EXPECT_EQ(ours.Size(), wire.size());
    // Looks at the message itself and not at the round number, because `AddUnknown` may add
    // nothing; such rounds still get their text compared.
    if (!HasUnknown(o)) {
      EXPECT_EQ(ours.String(), WithoutHash(o).ShortDebugString());
    }
  }
}

TEST(ProtoOracleTest, DiscoveryAgrees) {
  Gen g(3);
  for (int i = 0; i < 2000; ++i) {
    oracle::DiscRequest oq;
    oq.set_version(g.Str());
    oq.set_txtime(g.U64());
    // Unknown numbers start at 3 for the request, which has two fields, and at 5 for the response
    // below, which has four.
    if (i % 2) g.AddUnknown(&oq, 3);
    std::string wq = oq.SerializeAsString();
    DiscRequest q;
    ASSERT_FALSE(q.Unmarshal(ToBytes(wq)));
    EXPECT_EQ(q.Version, oq.version());
    EXPECT_EQ(q.TxTime, oq.txtime());
    EXPECT_EQ(ToString(q.Marshal()), wq);
    if (!HasUnknown(oq)) {
      EXPECT_EQ(q.String(), oq.ShortDebugString());
    }

    oracle::DiscResponse orr;
    orr.set_version(g.Str());
    orr.set_txtime(g.U64());
    orr.set_publicip(g.Str());
    orr.set_publicport(static_cast<uint32_t>(g.U64()));
    if (i % 2) g.AddUnknown(&orr, 5);
    std::string wr = orr.SerializeAsString();
    DiscResponse r;
    ASSERT_FALSE(r.Unmarshal(ToBytes(wr)));
    EXPECT_EQ(r.Version, orr.version());
    EXPECT_EQ(r.TxTime, orr.txtime());
    EXPECT_EQ(r.PublicIP, orr.publicip());
    EXPECT_EQ(r.PublicPort, orr.publicport());
    EXPECT_EQ(ToString(r.Marshal()), wr);
    EXPECT_EQ(r.Size(), wr.size());
    if (!HasUnknown(orr)) {
      EXPECT_EQ(r.String(), orr.ShortDebugString());
    }
  }
}

// Damaged datagrams: whenever both decoders accept one, they read the same known fields.
TEST(ProtoOracleTest, DamagedInputAgreesWhenBothAccept) {
  Gen g(4);
  int bothAccepted = 0;
  for (int i = 0; i < 5000; ++i) {
    oracle::HeartBeatMsg o;
    o.set_epid(g.Str());
    o.set_transid(static_cast<uint32_t>(g.U64()));
    o.set_msg(static_cast<oracle::HeartBeatMsgType>(g.Enum()));
    *o.mutable_newseed() = RandomSeed(g, false);
    std::string wire = o.SerializeAsString();
    // `Pick` needs at least one position to choose from.
    if (wire.empty()) continue;
    for (size_t n = g.Pick(3) + 1; n > 0; --n) {
      // One to three bytes are overwritten. Positions may coincide and a new byte may equal the
      // old one, so some messages come through unharmed.
      wire[g.Pick(wire.size())] = static_cast<char>(g.Pick(256));
    }
    // One in four is also cut to a shorter length, possibly to nothing; zero bytes are a valid
    // protobuf message with all fields at their defaults.
    if (g.Pick(4) == 0) wire.resize(g.Pick(wire.size()));
    oracle::HeartBeatMsg theirs;
    HeartBeatMsg ours;
    bool oursOk = !ours.Unmarshal(ToBytes(wire));
    // Rounds where either side refuses the input are skipped: the test makes no claim that both
    // refuse the same messages, only that they read accepted ones alike.
    if (!theirs.ParseFromString(wire) || !oursOk) continue;
    ++bothAccepted;
    EXPECT_EQ(ours.EpID, theirs.epid());
    EXPECT_EQ(ours.TransID, theirs.transid());
    EXPECT_EQ(static_cast<int32_t>(ours.Msg), static_cast<int32_t>(theirs.msg()));
    if (ours.NewSeed && theirs.has_newseed()) ExpectSeed(*ours.NewSeed, theirs.newseed());
  }
  // Keeps the test from passing on nothing: a decoder that refused every input would skip all the
  // comparisons above.
  EXPECT_GT(bothAccepted, 100);
}

}  // namespace
}  // namespace tunnel::proto
