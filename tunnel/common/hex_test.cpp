#include "tunnel/common/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::common {
namespace {

TEST(HexTest, RoundTripAndCase) {
  std::vector<uint8_t> b = {0x00, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(Hex(b), "007fa5ff");
  auto back = DecodeHex("007FA5ff");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  EXPECT_TRUE(DecodeHex("")->empty());
}

TEST(HexTest, Errors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a", "encoding/hex: odd length hex string"},
      {"0g1", "encoding/hex: invalid byte: U+0067 'g'"},  // a bad digit before the odd length
      {"00z", "encoding/hex: invalid byte: U+007A 'z'"},
      // Control and non-ASCII bytes are named by number only, never written raw.
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHex(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tunnel::common
