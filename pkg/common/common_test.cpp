/*
 * Pins down the label and controller error texts and checks that both values survive nesting: a
 * label through a derived context, an error payload through repeated %w wrapping.
 */
#include <gtest/gtest.h>

#include <set>

#include "pkg/common/controller_error.h"
#include "pkg/common/msgctx.h"

namespace common {
namespace {

TEST(MessageCtx, LabelTextCoversTheUnsignedRange) {
  EXPECT_EQ(MsgCtxFromEndID(0)->MsgLabel, "EndID:[0]");
  EXPECT_EQ(MsgCtxFromEndID(42)->MsgLabel, "EndID:[42]");
  // The largest 32-bit value would print as -1 if the number were formatted as signed.
  EXPECT_EQ(MsgCtxFromEndID(4294967295u)->MsgLabel, "EndID:[4294967295]");
}

TEST(MessageCtx, TravelsInTheContextAndIsEmptyWhenMissing) {
  rt::Context bg;
  EXPECT_EQ(GetMsgCtx(bg), nullptr);
  EXPECT_EQ(MsgLabel(bg), "");

  auto label = MsgCtxFromEndID(7);
  // The cancel context is a child of the labelled one, so the lookups below must reach through it
  // to the parent.
  auto [ctx, cancel] = rt::WithCancel(WithMsgCtx(bg, label));
  EXPECT_EQ(GetMsgCtx(ctx), label);  // shared by reference, not copied
  EXPECT_EQ(MsgLabel(ctx), "EndID:[7]");
  cancel();
}

TEST(MessageCtx, NewLabelsDrawIndependentNumbers) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(NewMsgCtx()->EndID);
  // Up to three repeats among the 64 draws are tolerated. With 2^32 possible values even one is
  // unlikely: 2016 pairs, about one chance in two million.
  EXPECT_GT(seen.size(), 60u);
}

TEST(ControllerError, TextWithAndWithoutDescription) {
  struct Case {
    int32_t code;
    std::string desc;
    std::string want;
  } cases[] = {
      {7, "", "Error Code:[7]"},
      {15, "Bad request", "Error Code:[15] Desc:[Bad request]"},
      {-3, "", "Error Code:[-3]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewControllerError(c.code, c.desc).text(), c.want);
    EXPECT_EQ((ControllerError{c.code, c.desc}.Error()), c.want);
  }
}

TEST(ControllerError, FoundThroughTwoLevelsOfWrapping) {
  rt::Error inner = NewControllerError(42, "Restricted tunnel not allowed");
  rt::Error outer = rt::Errorf("get pag info: %w", rt::Errorf("send req: %w", inner));
  EXPECT_EQ(outer.text(),
            "get pag info: send req: Error Code:[42] Desc:[Restricted tunnel not allowed]");
  const ControllerError* ce = AsControllerError(outer);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, 42);
  EXPECT_EQ(ce->Desc, "Restricted tunnel not allowed");

  EXPECT_EQ(AsControllerError(rt::Errorf("plain: %s", "text")), nullptr);
  // Printing with %s instead of %w does not wrap: the payload is not reachable.
  EXPECT_EQ(AsControllerError(rt::Errorf("lost: %s", inner.text())), nullptr);
}

}  // namespace
}  // namespace common
