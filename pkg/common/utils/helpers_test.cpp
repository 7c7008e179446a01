/*
 * Pins down the exact results of the helpers with small tables of input and expected output,
 * chosen around the edges of their rules: repeated endings, the zero time, mapped addresses, bytes
 * outside ASCII and wrapped errors. The tests are independent of each other and need no files.
 */
#include "pkg/common/utils/helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace utils {
namespace {

TEST(BinaryName, StripsDirectoryAndExactExeEnding) {
  // The ending counts in lower case and at the very end of the name, so "zeltd.EXE" and
  // "zeltd.exe-1" stay whole, and ".exe" in a directory name plays no part.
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
  // This is the file name of the test program itself, so renaming the test binary means changing
  // this line.
  EXPECT_EQ(GetBinaryName(), "common_utils_test");
}

TEST(UnixNano, ZeroTimeIsZero) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(UnixNano(rt::SysTime{}), 0);
  // The last digits differ from zero, so a conversion that passed through microseconds or a double
  // would be noticed.
  EXPECT_EQ(UnixNano(rt::SysTime(nanoseconds(1'700'000'000'123'456'789))),
            1'700'000'000'123'456'789);
  EXPECT_EQ(UnixNano(rt::SysTime(nanoseconds(-5))), -5);
}

TEST(IPAddrString, Forms) {
  EXPECT_EQ(IPAddrString(netaddr::Addr()), "");
  // "::" is the all-zero IPv6 address, which is valid and must not be confused with the invalid
  // one above. The zone after "%" has to survive.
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

TEST(TrimSpace, AsciiWhiteSpaceAtBothEnds) {
  // The blank inside "abc d" stays, as trimming stops at the first other character from both
  // sides.
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rabc d\r\n"), "abc d");
  EXPECT_EQ(TrimSpace("abc"), "abc");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Only ASCII white space: a NUL or a no-break space (U+00A0) stays.
  EXPECT_EQ(TrimSpace(std::string("\0x ", 3)), std::string("\0x", 2));
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(QueryEscape("a b/c:d(e)~_-."), "a+b%2Fc%3Ad%28e%29~_-.");
  // Bytes, not characters: UTF-8 is escaped byte by byte, and a letter outside ASCII never stays.
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  // The length is given explicitly, because a plain literal would end at the NUL. The plus and the
  // percent sign are escaped themselves, so they stay distinct from the marks that escaping adds.
  EXPECT_EQ(QueryEscape(std::string("\0+%", 3)), "%00%2B%25");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(ErrorsIsAny, ByIdentityThroughWrapping) {
  const rt::Error a = rt::NewError("a");
  const rt::Error b = rt::NewError("b");
  const rt::Error same_text = rt::NewError("a");
  // `b` lies two levels deep, so a match has to follow the whole chain of wrapped errors.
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
