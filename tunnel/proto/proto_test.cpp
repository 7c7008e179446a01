/*
 * Pins the wire bytes, decode errors and text output of the heartbeat, discovery and seed
 * messages. Inputs and expected outputs are mostly literal bytes, so a codec change that still
 * round-trips but alters the encoding is caught. A key is the field number times 8 plus the wire
 * type: 0x5a is 11 * 8 + 2, newSeed as length-delimited. Unmarshal's error converts to true on
 * failure, which is why successful decoding is checked with the _FALSE macros.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/proto/disc.h"
#include "tunnel/proto/hb.h"
#include "tunnel/proto/wire.h"

namespace tunnel::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps list order and duplicates, so a test can spell a message field by field, repeated fields
// included.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ProtoTest, EmptyInputDecodesToZeroMessage) {
  HeartBeatMsg hb;
  // No bytes at all is a valid message with every field unset. GetNewSeed must work in that state
  // too and read as an empty seed, although NewSeed holds nothing.
  EXPECT_FALSE(hb.Unmarshal({}));
  EXPECT_EQ(hb.GetMsg(), HeartBeatMsgType::INVALID_MSG);
  EXPECT_FALSE(hb.NewSeed.has_value());
  EXPECT_EQ(hb.GetNewSeed().GetId(), "");
  EXPECT_EQ(hb.Size(), 0u);
  DiscResponse r;
  EXPECT_FALSE(r.Unmarshal({}));
  EXPECT_EQ(r.PublicIP, "");
}

TEST(ProtoTest, PingEncodesToFourBytes) {
  HeartBeatMsg hb;
  hb.Msg = HeartBeatMsgType::PING;
  hb.TransID = 7;
  // 0x30 is 6 * 8 + 0, transID as a varint, and 0x48 is 9 * 8 + 0, msg with the value 5. Msg is
  // assigned first above but written last: the order comes from the field numbers.
  EXPECT_EQ(hb.Marshal(), (Bytes{0x30, 0x07, 0x48, 0x05}));
  EXPECT_EQ(hb.Size(), 4u);
}

TEST(ProtoTest, EncodingRules) {
  // An empty seed is still written; negative enumerations as 10-byte varints.
  HeartBeatMsg hb;
  // Presence alone decides for a nested message, unlike strings and numbers, which are left out
  // when empty or 0. The result is the key and a length of 0.
  hb.NewSeed.emplace();
  EXPECT_EQ(hb.Marshal(), (Bytes{0x5a, 0x00}));
  hb.NewSeed.reset();
  hb.Msg = static_cast<HeartBeatMsgType>(-1);
  // -1 is widened to 64 one-bits: nine bytes carry 63 of them and the tenth carries the last.
  // Widening it as an unsigned 32-bit number would give five bytes and change the wire.
  EXPECT_EQ(hb.Marshal(),
            (Bytes{0x48, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  HeartBeatMsg back;
  ASSERT_FALSE(back.Unmarshal(hb.Marshal()));
  EXPECT_EQ(static_cast<int32_t>(back.Msg), -1);

  DiscRequest req{"1", 300, {}};
  // 300 is 2 * 128 + 44, so the low seven bits 0x2c go out first with the continuation bit set, as
  // 0xac, followed by 0x02.
  EXPECT_EQ(req.Marshal(), (Bytes{0x0a, 0x01, '1', 0x10, 0xac, 0x02}));
  EXPECT_EQ(req.Size(), req.Marshal().size());
}

TEST(ProtoTest, UnknownFieldsKeptAndWrittenAfterKnownOnes) {
  Bytes unknown = {0x62, 0x02, 'h', 'i'};  // field 12, string "hi"
  // The unknown field comes first here, so the check on Marshal below shows that it moves behind
  // the known ones instead of keeping its place.
  Bytes in = Cat({unknown, {0x0a, 0x01, '1'}});
  DiscRequest req;
  ASSERT_FALSE(req.Unmarshal(in));
  EXPECT_EQ(req.Version, "1");
  EXPECT_EQ(req.XXX_unrecognized, unknown);
  EXPECT_EQ(req.Marshal(), Cat({{0x0a, 0x01, '1'}, unknown}));
  EXPECT_EQ(req.Size(), 7u);

  // Every skippable kind, a nested group included, in arrival order.
  Bytes kinds = Cat({{0x60, 0x96, 0x01},                                  // 12 varint
                     {0x69, 1, 2, 3, 4, 5, 6, 7, 8},                      // 13 fixed64
                     {0x75, 1, 2, 3, 4},                                  // 14 fixed32
                     {0x7b, 0x08, 0x01, 0x83, 0x01, 0x84, 0x01, 0x7c}});  // 15 group{1:1 16{}}
  // The inner group has number 16, whose keys take two bytes: 16 * 8 + 3 is 131, written 0x83
  // 0x01. The skip must pass the inner end key and stop only at 0x7c, which closes group 15.
  Seed seed;
  ASSERT_FALSE(seed.Unmarshal(kinds));
  EXPECT_EQ(seed.XXX_unrecognized, kinds);
}

TEST(ProtoTest, LaterOccurrenceWinsAndSeedsMerge) {
  Bytes in = Cat({{0x30, 0x01},
                  {0x30, 0x02},                   // transID 1 then 2
                  {0x5a, 0x03, 0x0a, 0x01, 'a'},  // newSeed{Id:"a"}
                  {0x5a, 0x02, 0x40, 0x09}});     // newSeed{seedIDInEp:9}
  // The second newSeed is decoded into the seed the first one created. Replacing the seed instead
  // would lose Id "a".
  HeartBeatMsg hb;
  ASSERT_FALSE(hb.Unmarshal(in));
  EXPECT_EQ(hb.TransID, 2u);
  ASSERT_TRUE(hb.NewSeed);
  EXPECT_EQ(hb.NewSeed->Id, "a");
  EXPECT_EQ(hb.NewSeed->SeedIDInEp, 9u);

  // The decoder does not clear the record first.
  HeartBeatMsg pre;
  // A caller that reuses a record must reset it first, or fields missing from the new input keep
  // their old values.
  pre.DeviceID = "kept";
  ASSERT_FALSE(pre.Unmarshal(Bytes{0x30, 0x05}));
  EXPECT_EQ(pre.DeviceID, "kept");
}

TEST(ProtoTest, NumbersCutToFieldWidth) {
  // publicPort 2^32 + 5 as a varint: the low 32 bits remain.
  DiscResponse r;
  // The fifth value byte, 0x10, is shifted left by 28 and so sets bit 32, which the cut drops; the
  // 5 comes from the low bits of 0x85.
  ASSERT_FALSE(r.Unmarshal(Bytes{0x20, 0x85, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(r.PublicPort, 5u);
  HeartBeatMsg hb;
  ASSERT_FALSE(hb.Unmarshal(Bytes{0x48, 0x09}));
  EXPECT_EQ(static_cast<int32_t>(hb.Msg), 9);
  // A number without an enumerator is kept by the decoder and printed as digits, both alone and
  // inside the message text.
  EXPECT_EQ(String(hb.Msg), "9");
  EXPECT_EQ(hb.String(), "msg: 9");
}

TEST(ProtoTest, EnumTexts) {
  EXPECT_EQ(String(HeartBeatMsgType::PING_PORTCHAGE), "PING_PORTCHAGE");
  EXPECT_EQ(String(HeartBeatMsgType::PONG_PORTCHANGE), "PONG_PORTCHANGE");
  EXPECT_EQ(String(SeedStatus::Created), "Created");
  EXPECT_EQ(String(static_cast<SeedStatus>(12)), "12");
}

template <typename M>
std::string DecodeError(const Bytes& in) {
  // Each call starts from a fresh record, so no case sees another's fields. Success yields a
  // marker text, so input that decodes by mistake shows up as a mismatch.
  M m;
  rt::Error err = m.Unmarshal(in);
  return err ? err.text() : "<ok>";
}

TEST(ProtoTest, DecodeErrors) {
  // Ten bytes with the continuation bit use up the shifts 0 to 63; the reader refuses to go on to
  // an eleventh. Here the key 0x10 precedes them, while in longKey the key itself is too long.
  Bytes elevenBytes = {0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  Bytes longKey = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // A length of 2^63 (negative as a signed number) and one that overflows the position.
  Bytes negLen = {0x0a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // The length is 2^63 - 2 and the position after reading it is 10, so the sum would pass 2^63 -
  // 1. The length alone would still be valid, unlike negLen.
  Bytes hugeLen = {0x0a, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  // All decoding happens while the array is built. The wanted texts are written out instead of
  // taken from the codec's constants, so a changed constant fails here.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"varint past 64 bits", DecodeError<DiscRequest>(elevenBytes), "proto: integer overflow"},
      {"key past 64 bits", DecodeError<Seed>(longKey), "proto: integer overflow"},
      {"negative length", DecodeError<DiscResponse>(negLen),
       "proto: negative length found during unmarshaling"},
      {"length overflows", DecodeError<DiscResponse>(hugeLen),
       "proto: negative length found during unmarshaling"},
      {"string past end", DecodeError<DiscResponse>({0x1a, 0x05, '1', '.'}), "unexpected EOF"},
      {"input ends in key", DecodeError<DiscRequest>({0x80}), "unexpected EOF"},
      {"input ends in value", DecodeError<DiscRequest>({0x10, 0xff}), "unexpected EOF"},
      {"input ends in length", DecodeError<HeartBeatMsg>({0x0a}), "unexpected EOF"},
      {"end group at top", DecodeError<DiscRequest>({0x0c}),
       "proto: DiscRequest: wiretype end group for non-group"},
      {"end group in seed", DecodeError<HeartBeatMsg>({0x5a, 0x01, 0x0c}),
       "proto: Seed: wiretype end group for non-group"},
      {"field 0", DecodeError<DiscResponse>({0x02, 0x00}),
       "proto: DiscResponse: illegal tag 0 (wire type 2)"},
      {"negative field", DecodeError<HeartBeatMsg>({0xf8, 0xff, 0xff, 0xff, 0x7f, 0x00}),
       "proto: HeartBeatMsg: illegal tag -1 (wire type 0)"},
      {"publicPort as string", DecodeError<DiscResponse>({0x22, 0x00}),
       "proto: wrong wireType = 2 for field PublicPort"},
      {"transID fixed32", DecodeError<HeartBeatMsg>({0x35, 1, 2, 3, 4}),
       "proto: wrong wireType = 5 for field TransID"},
      {"newSeed as varint", DecodeError<HeartBeatMsg>({0x58, 0x01}),
       "proto: wrong wireType = 0 for field NewSeed"},
      {"seed hash as group", DecodeError<Seed>({0x33}), "proto: wrong wireType = 3 for field Hash"},
      {"seed status wire 7", DecodeError<Seed>({0x3f}),
       "proto: wrong wireType = 7 for field Status"},
      {"unknown wire 6", DecodeError<DiscRequest>({0x66}), "proto: illegal wireType 6"},
      {"unknown wire 7 in group", DecodeError<Seed>({0x7b, 0x0f}), "proto: illegal wireType 7"},
      {"unclosed group", DecodeError<Seed>({0x7b, 0x08, 0x01}), "unexpected EOF"},
      {"fixed64 past end", DecodeError<Seed>({0x79, 1, 2}), "unexpected EOF"},
      {"nested error as is", DecodeError<HeartBeatMsg>({0x5a, 0x02, 0x0a, 0x05}), "unexpected EOF"},
  };
  // EXPECT goes on after a mismatch, so one run reports every failing case by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ProtoTest, HostileNestingDoesNotRecurse) {
  // A million nested groups in an unknown field: counted, not recursed into.
  Bytes deep(1'000'000, 0x7b);
  // Each 0x7b opens one more level of group 15 and none is closed, so the input ends at depth
  // 1,000,000.
  EXPECT_EQ(DecodeError<DiscRequest>(deep), "unexpected EOF");
  Bytes closed = deep;
  // The depth returns to 0 only at the very last 0x7c, which makes the two million bytes a single
  // unknown field, kept whole.
  closed.insert(closed.end(), deep.size(), 0x7c);
  DiscRequest r;
  ASSERT_FALSE(r.Unmarshal(closed));
  EXPECT_EQ(r.XXX_unrecognized.size(), closed.size());
  EXPECT_FALSE(r.String().empty());  // the text form walks it without recursion too
}

TEST(ProtoTest, TextForm) {
  HeartBeatMsg hb;
  hb.EpID = "1";
  hb.TransID = 42;
  hb.Msg = HeartBeatMsgType::PONG_INITIAL;
  hb.NewSeed.emplace();
  hb.NewSeed->Id = "s\"1\n";
  hb.NewSeed->Status = SeedStatus::Active;
  // The C++ literal doubles the backslashes; the text itself holds s\"1\n with the quote and the
  // newline escaped. Unset fields, such as the seed's number, do not appear.
  EXPECT_EQ(
      hb.String(),
      "epID: \"1\" transID: 42 msg: PONG_INITIAL newSeed { Id: \"s\\\"1\\n\" status: Active }");
  EXPECT_EQ(DiscRequest().String(), "");
}

// The seed's hash is key material: the text form, which goes to logs, leaves it out.
TEST(ProtoTest, TextFormLeavesOutSeedHash) {
  HeartBeatMsg hb;
  hb.NewSeed.emplace();
  hb.NewSeed->Id = "s1";
  // The hash must be non-empty here: an empty one could be left out just for being empty, and the
  // test would prove nothing.
  hb.NewSeed->Hash = "secret-hash-bytes";
  hb.NewSeed->SeedIDInEp = 3;
  EXPECT_EQ(hb.String(), "newSeed { Id: \"s1\" seedIDInEp: 3 }");
  // The seed is also printed on its own, so leaving out the hash cannot depend on the enclosing
  // message.
  EXPECT_EQ(hb.NewSeed->String(), "Id: \"s1\" seedIDInEp: 3");
}

}  // namespace
}  // namespace tunnel::proto
