/*
 * Pins down the error rules: texts join as errors are wrapped, identity decides Is, and payloads
 * stay reachable through wrapping. The cases build chains with Errorf, NewError, WithPayload and
 * OsError, then query them with Is, As and Errno. The last case checks that a function returning
 * Result can return an Error directly.
 */
#include "pkg/rt/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace rt {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
}

TEST(Error, WrapKeepsTextAndIdentityThroughTheChain) {
  const Error sentinel = NewError("heartbeat timedout");
  const Error same_text = NewError("heartbeat timedout");
  Error wrapped = Errorf("run: %w", Errorf("session: %w", sentinel));

  EXPECT_EQ(wrapped.text(), "run: session: heartbeat timedout");
  EXPECT_TRUE(Is(wrapped, sentinel));
  // Identity, not text: an equal text is another error.
  EXPECT_FALSE(Is(wrapped, same_text));
  EXPECT_TRUE(IsAny(wrapped, {same_text, sentinel}));
  EXPECT_TRUE(Is(wrapped.cause().cause(), sentinel));
}

TEST(Error, PrintingWithoutWrapBreaksTheChain) {
  const Error sentinel = NewError("already in enterprise network");
  // With %v or %s no argument index is recorded as wrapped, so Errorf leaves the cause empty and
  // only the text survives.
  EXPECT_FALSE(Is(Errorf("start: %v", sentinel), sentinel));
  EXPECT_FALSE(Is(Errorf("start: %s", sentinel.text()), sentinel));
  EXPECT_EQ(Errorf("start: %v", sentinel).text(), "start: already in enterprise network");
  EXPECT_EQ(Errorf("plain text").text(), "plain text");
}

TEST(Error, CauseIsTheErrorThatPercentWPrints) {
  const Error first = NewError("first");
  const Error second = NewError("second");
  Error e = Errorf("%v then %w", first, second);
  EXPECT_EQ(e.text(), "first then second");
  // The cause is the argument that %w printed, index 1 here, not the first error in the list.
  EXPECT_TRUE(Is(e, second));
  EXPECT_FALSE(Is(e, first));
  // A bad %w wraps nothing and says so in the text.
  Error bad = Errorf(RuntimeFormat("open: %w"), std::string("not an error"));
  // RuntimeFormat is needed above, since a constant format with this mismatch would not compile.
  EXPECT_EQ(bad.text(), "open: %!w(string=not an error)");
  EXPECT_FALSE(bad.cause());
}

TEST(Error, PayloadFoundThroughWrapping) {
  struct Code {
    int value;
  };
  Error e = Errorf("a: %w", Errorf("b: %w", Error::WithPayload("coded", Code{7})));
  ASSERT_NE(As<Code>(e), nullptr);
  EXPECT_EQ(As<Code>(e)->value, 7);
  // As compares the payload's exact type, so the int inside Code does not count.
  EXPECT_EQ(As<int>(e), nullptr);

  // A payload node can wrap a cause of its own: both stay reachable.
  const Error disk = NewError("disk full");
  // WithPayload does not add the cause's text, so the message spells it out.
  Error marked = Error::WithPayload("write: disk full", Code{3}, disk);
  EXPECT_TRUE(Is(Errorf("store: %w", marked), disk));
  EXPECT_EQ(As<Code>(marked)->value, 3);
}

TEST(Error, OsErrorTextAndErrno) {
  Error e = OsError("open", "/nope", ENOENT);
  EXPECT_EQ(e.text(), "open /nope: no such file or directory");
  EXPECT_EQ(Errno(Errorf("read config: %w", e)), ENOENT);
  EXPECT_EQ(OsError("listen", EADDRINUSE).text(), "listen: address already in use");
  EXPECT_EQ(Errno(NewError("plain")), 0);
}

TEST(Error, ResultCarriesValueOrError) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Errorf("negative: %d", v);
    return v * 2;
  };
  EXPECT_EQ(*parse(2), 4);
  auto bad = parse(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.err().text(), "negative: -1");
  EXPECT_FALSE(parse(1).err());
}

}  // namespace
}  // namespace rt
