/*
 * Pins the JSON form of the posture record in both directions: empty members vanish, and decoding
 * the text gives an equal record. Key case and unknown keys do not matter when reading, but a
 * value of the wrong kind fails the whole decode.
 */
#include "pkg/posture/data.h"

#include <gtest/gtest.h>

namespace posture {
namespace {

TEST(PostureRecord, EmptyMembersAreLeftOut) {
  EXPECT_EQ(jsonx::Encode(Data{}), "{}");

  Data d;
  d.NetAccessBlockAt = -1716868083;
  d.BlockedIPs = {"10.0.0.0/8", "192.168.1.7"};
  const std::string text = jsonx::Encode(d);
  EXPECT_EQ(text, R"({"NetAccessBlockAt":-1716868083,"BlockedIPs":["10.0.0.0/8","192.168.1.7"]})");
  auto back = jsonx::Decode<Data>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);

  d.AllowedIPs = {"172.16.0.1"};
  // Members come out in the order of the field table, so AllowedIPs lands before BlockedIPs
  // although it was set last.
  EXPECT_EQ(jsonx::Encode(d), R"({"NetAccessBlockAt":-1716868083,"AllowedIPs":["172.16.0.1"],)"
                              R"("BlockedIPs":["10.0.0.0/8","192.168.1.7"]})");
}

TEST(PostureRecord, ReadingIsStrictOnKinds) {
  auto d = jsonx::Decode<Data>(R"({"netaccessblockat":5,"AllowedIPs":null,"other":true})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->NetAccessBlockAt, 5);
  EXPECT_TRUE(d->AllowedIPs.empty());
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"NetAccessBlockAt":"5"})"));
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"NetAccessBlockAt":1.5})"));
  EXPECT_FALSE(jsonx::Decode<Data>(R"({"BlockedIPs":[1]})"));
}

}  // namespace
}  // namespace posture
