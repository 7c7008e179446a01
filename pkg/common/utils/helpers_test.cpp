#include "pkg/common/utils/helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace utils {
namespace {

TEST(BinaryName, StripsDirectoryAndExactExeEnding) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/VelmoQiro/zeltd.exe", "zeltd"},
      {"zeltd", "zeltd"},
      {"./kalto", "kalto"},
      {"zeltd.EXE", "zeltd.EXE"},
      {"zeltd.exe.exe", "zeltd.exe"},
      {"zeltd.exe-1", "zeltd.exe-1"},
      {"tools.exe/zeltd", "zeltd"},
      {"/usr/bin/zeltd/", "zeltd"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(BinaryNameFromPath(path), want) << path;
  EXPECT_EQ(GetBinaryName(), "common_utils_test");
}

TEST(UnixNano, ZeroTimeIsZero) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(UnixNano(rt::SysTime{}), 0);
  EXPECT_EQ(UnixNano(rt::SysTime(nanoseconds(1'700'000'000'123'456'789))),
            1'700'000'000'123'456'789);
  EXPECT_EQ(UnixNano(rt::SysTime(nanoseconds(-5))), -5);
}

TEST(IPAddrString, Forms) {
  EXPECT_EQ(IPAddrString(netaddr::Addr()), "");
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8::1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::", "::"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(IPAddrString(netaddr::MustParseAddr(in)), want) << in;
  }
}

TEST(ErrorsIsAny, ByIdentityThroughWrapping) {
  const rt::Error a = rt::NewError("a");
  const rt::Error b = rt::NewError("b");
  const rt::Error same_text = rt::NewError("a");
  const rt::Error wrapped = rt::Errorf("outer: %w", rt::Errorf("inner: %w", b));
  std::vector<rt::Error> list = {a, b};

  EXPECT_TRUE(ErrorsIsAny(rt::Error(), {}));
  EXPECT_FALSE(ErrorsIsAny(rt::Error(), {a}));
  EXPECT_FALSE(ErrorsIsAny(a, {}));
  EXPECT_TRUE(ErrorsIsAny(a, {b, a}));
  EXPECT_TRUE(ErrorsIsAny(wrapped, list));
  EXPECT_FALSE(ErrorsIsAny(same_text, list)) << "text alone does not match";
}

}  // namespace
}  // namespace utils
