/*
 * Checks the prefix, list, value, wait and duration helpers through their public functions, mostly
 * by comparing printed text. The wait tests use channels instead of sleeps to fix the order
 * between threads, so their results do not depend on timing. The duration tests form a second
 * block with its own include and namespace.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/rt/context.h"
#include "tunnel/common/set.h"
#include "tunnel/common/utils/prefix.h"
#include "tunnel/common/utils/values.h"
#include "tunnel/common/utils/wait.h"

namespace tunnel::common::utils {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(PrefixTest, NetAddrToPrefix) {
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  struct Case {
    const char* name;
    NetAddr in;
    std::string want;
  } cases[] = {
      {"network keeps address unmasked", IPNet{Bytes({192, 168, 1, 7}), Bytes({255, 255, 255, 0})},
       "192.168.1.7/24"},
      {"non-contiguous mask is length 0", IPNet{Bytes({192, 168, 1, 7}), Bytes({255, 0, 255, 0})},
       "192.168.1.7/0"},
      {"plain IPv4", IPAddr{Bytes({10, 0, 0, 1}), ""}, "10.0.0.1/32"},
      {"plain IPv4-mapped becomes IPv4", IPAddr{mapped, ""}, "10.0.0.1/32"},
      {"mapped network with IPv4 mask", IPNet{mapped, Bytes({255, 255, 0, 0})}, "10.0.0.1/16"},
      {"zone dropped", IPAddr{MustParseAddr("fe80::1").AsSlice(), "eth0"}, "fe80::1/128"},
      {"bad length", IPAddr{Bytes({1, 2, 3}), ""}, "invalid Prefix"},
      {"other kind", std::monostate{}, "invalid Prefix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetAddrtoNetipPrefix(c.in).String(), c.want) << c.name;
  }
  // A 16-byte mask longer than the unmapped IPv4 address is wide: an invalid prefix.
  std::vector<uint8_t> wide(16, 0xff);
  // MaskOnes counts 16 * 8 = 128 ones, but the address has been unmapped to 32 bits.
  EXPECT_FALSE(NetAddrtoNetipPrefix(IPNet{mapped, wide}).IsValid());
}

TEST(PrefixTest, ContainsAndHostPrefix) {
  auto p8 = MustParsePrefix("10.0.0.0/8");
  auto p16 = MustParsePrefix("10.1.0.0/16");
  EXPECT_TRUE(PrefixContainsPrefix(p8, p16));
  // The two overlap, so only the length rule (8 >= 16 is false) rejects this.
  EXPECT_FALSE(PrefixContainsPrefix(p16, p8));
  EXPECT_TRUE(PrefixContainsPrefix(p16, p16));
  // Here the length rule holds (16 >= 8), so only the missing overlap gives false.
  EXPECT_FALSE(PrefixContainsPrefix(p8, MustParsePrefix("11.0.0.0/16")));

  EXPECT_EQ(NetIPAddrToPrefix(MustParseAddr("fe80::1%eth0")).String(), "fe80::1/128");
  // Unlike NetAddrtoNetipPrefix, this conversion does not unmap, so a mapped address keeps its
  // IPv6 form and gets /128.
  EXPECT_EQ(NetIPAddrToPrefix(MustParseAddr("::ffff:10.0.0.1")).String(), "::ffff:10.0.0.1/128");
  EXPECT_EQ(NetIPAddrToPrefix(MustParseAddr("10.0.0.53")).String(), "10.0.0.53/32");
  EXPECT_FALSE(NetIPAddrToPrefix(netaddr::Addr()).IsValid());
}

TEST(PrefixTest, SetOfPrefixesPrints) {
  auto s = common::Set<netaddr::Prefix>::NewSet(MustParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(s.String(), "[10.0.0.0/8]");
  s.Add(MustParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(s.Len(), 1u);
}

TEST(ValuesTest, RemoveOrderedDuplicates) {
  auto a = MustParseAddr("10.0.0.53");
  auto b = MustParseAddr("10.0.0.54");
  EXPECT_EQ(RemoveOrderedDuplicates(std::vector<netaddr::Addr>{a, b, a}),
            (std::vector<netaddr::Addr>{a, b}));
  EXPECT_TRUE(RemoveOrderedDuplicates(std::vector<std::string>{}).empty());
  std::vector<std::string> in = {"b", "a", "b", "c", "a"};
  // The order is that of first appearance, not sorted: b comes before a.
  EXPECT_EQ(RemoveOrderedDuplicates(in), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(in.size(), 5u);  // input untouched
}

TEST(ValuesTest, CoalesceAndMin) {
  EXPECT_EQ(Coalesce<int64_t>(0, 3), 3);
  // Only the type's zero value is passed over, so a negative number counts as set.
  EXPECT_EQ(Coalesce<int64_t>(-1, 3), -1);
  EXPECT_EQ(Coalesce<int64_t>(0, 0), 0);
  EXPECT_EQ(Coalesce(std::string(), std::string("x")), "x");
  EXPECT_EQ(Min<int64_t>(1400, 1280), 1280);
  // With one argument there is nothing to fold over and the first value is returned.
  EXPECT_EQ(Min<int64_t>(5), 5);
  EXPECT_EQ(Min<int64_t>(3, -2, 7), -2);
}

TEST(WaitTest, WaitForFuncClosesAfterReturn) {
  std::atomic<bool> ran{false};
  // Holds the function back until the test closes this channel, so the check that it is still
  // running cannot race with its end.
  rt::Chan<rt::Empty> release(0);
  auto w = WaitForFunc([&] {
    release.Recv();
    ran = true;
  });
  bool closed = false;
  // An open but empty channel and a closed one both give no value; the flag tells them apart.
  EXPECT_FALSE(w.C().TryRecv(&closed).has_value());
  EXPECT_FALSE(closed);  // still running
  release.Close();
  EXPECT_FALSE(w.C().Recv().has_value());  // closed, no value
  // The function sets ran before it returns and the channel is closed only after that, so seeing
  // the close means the write has happened.
  EXPECT_TRUE(ran);
}

TEST(WaitTest, WaitForFuncErrorDeliversEvenEmptyResult) {
  auto ok = WaitForFuncError([] { return rt::Error(); });
  auto got = ok.C().Recv();
  ASSERT_TRUE(got.has_value());
  // Two layers: the optional says that a result arrived, the Error inside it says whether the
  // function failed. Success is a delivered empty error, not a closed channel.
  EXPECT_FALSE(*got);

  auto bad = WaitForFuncError([] { return rt::NewError("boom"); });
  auto err = bad.C().Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "boom");

  // Nobody receives: the thread still ends and the handle joins it.
  {
    // The channel's one free slot lets Send finish without a receiver; with no buffer, the join in
    // the destructor would wait forever.
    auto unread = WaitForFuncError([] { return rt::NewError("unread"); });
  }
}

TEST(WaitTest, IsCtxExpiredLooksWithoutWaiting) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  EXPECT_FALSE(IsCtxExpired(ctx));
  cancel();
  EXPECT_TRUE(IsCtxExpired(ctx));
  // A timeout of zero has already passed, so expiry is tested without a sleep.
  auto [dctx, dcancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(IsCtxExpired(dctx));
  dcancel();
}

}  // namespace
}  // namespace tunnel::common::utils

#include "tunnel/common/utils/duration.h"

namespace tunnel::common::utils {
namespace {

TEST(DurationString, GoForms) {
  using namespace std::chrono;
  // The cases sit around the changes of unit. 1500us is 1500000 ns, below one second, so it prints
  // in ms; 60s leaves no seconds after the minute is taken out, yet "0s" is still printed.
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {hours(1) + 5s + 250ms, "1h0m5.25s"},
      {minutes(4) + 59s + 500ms, "4m59.5s"},
      {60s, "1m0s"},
      {1500us, "1.5ms"},
      {nanoseconds(1), "1ns"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
  };
  for (auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(RFC3339UTC, ToTheSecond) {
  // The extra 900 ms must be cut off; rounding to the nearest second would give :54.
  rt::SysTime t = rt::SysTime(std::chrono::seconds(1741944413)) + std::chrono::milliseconds(900);
  EXPECT_EQ(RFC3339UTC(t), "2025-03-14T09:26:53Z");
}

}  // namespace
}  // namespace tunnel::common::utils
