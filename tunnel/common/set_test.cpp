/*
 * Checks Set's arithmetic, equality, editing and text form, and that SecretBytes copies and grows
 * like a plain byte vector. Results are compared through IsEqual or after sorting, since a set
 * lists its elements in no fixed order.
 */
#include "tunnel/common/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tunnel/common/secret.h"

namespace tunnel::common {
namespace {

using Texts = Set<std::string>;

TEST(SetTest, ArithmeticLeavesOperandsAlone) {
  auto a = Texts::NewSet("x", "y", "y", "z");
  auto b = Texts::NewSet("y", "w");
  // The repeated "y" collapses, so four arguments give three elements.
  EXPECT_EQ(a.Len(), 3u);

  auto u = a.Union(b);
  EXPECT_TRUE(u.IsEqual(Texts::NewSet("w", "x", "y", "z")));
  auto d = a.Diff(b);
  EXPECT_TRUE(d.IsEqual(Texts::NewSet("x", "z")));
  // Neither operand changed.
  EXPECT_TRUE(a.IsEqual(Texts::NewSet("x", "y", "z")));
  EXPECT_TRUE(b.IsEqual(Texts::NewSet("w", "y")));

  // With no arguments Union is a plain copy.
  EXPECT_TRUE(a.Union().IsEqual(a));
  EXPECT_EQ(a.Diff(a).Len(), 0u);
  EXPECT_TRUE(a.Diff(Texts{}).IsEqual(a));
  EXPECT_TRUE(a.Union(b, Texts::NewSet("q")).Contains("q"));
}

TEST(SetTest, EqualityIgnoresOrderAndCountsSize) {
  EXPECT_TRUE(Texts{}.IsEqual(Texts{}));
  EXPECT_TRUE(Texts::NewSet("a", "b").IsEqual(Texts::NewSet("b", "a")));
  // Sizes are compared first, so a strict subset is unequal from either side.
  EXPECT_FALSE(Texts::NewSet("a").IsEqual(Texts::NewSet("a", "b")));
  EXPECT_FALSE(Texts::NewSet("a", "b").IsEqual(Texts::NewSet("a")));
}

TEST(SetTest, AddDelContains) {
  Texts s;
  s.Add("a");
  s.Add("a");
  EXPECT_EQ(s.Len(), 1u);
  // Removing an absent value is a no-op.
  s.Del("missing");
  EXPECT_TRUE(s.Contains("a"));
  s.Del("a");
  EXPECT_FALSE(s.Contains("a"));
  EXPECT_EQ(s.Len(), 0u);
}

TEST(SetTest, TextForm) {
  EXPECT_EQ(Texts{}.String(), "[]");
  EXPECT_EQ(Texts::NewSet("only").String(), "[only]");
  // int has no String() member, so its text comes from fmt.
  auto two = Set<int>::NewSet(1, 2).String();
  EXPECT_TRUE(two == "[1 2]" || two == "[2 1]") << two;
  auto slice = Set<int>::NewSet(3, 1, 2).ToSlice();
  std::sort(slice.begin(), slice.end());
  EXPECT_EQ(slice, (std::vector<int>{1, 2, 3}));
}

TEST(SecretBytesTest, BehavesAsByteVector) {
  std::vector<uint8_t> raw = {1, 2, 3};
  SecretBytes s = ToSecret(raw);
  s.push_back(4);
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The copy has its own storage, so equality here compares bytes.
  SecretBytes copy = s;
  EXPECT_EQ(copy, s);
}

}  // namespace
}  // namespace tunnel::common
