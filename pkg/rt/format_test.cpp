/*
 * Pins down the exact text that a printf-style formatter with Go-like verbs produces. Each table
 * row formats its string while the array is being built, so every result exists before ExpectAll
 * compares the first one. Formats that fit their arguments are passed as plain literals, while
 * those with a deliberate fault go through RuntimeFormat, because constant formats are checked at
 * compile time. The static_asserts at the end test that compile-time check itself, so a wrong
 * answer there stops the build instead of failing a test.
 */
#include "pkg/rt/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "pkg/rt/error.h"

namespace rt {
namespace {

// Has no fmt formatter, so %v and %d both print the underlying number, 2.
enum class Color { kRed = 2 };
// Has a formatter, so %s prints its text "up" while %x still prints the underlying 1.
enum class Phase : uint8_t { kUp = 1 };
struct Throws {};

}  // namespace
}  // namespace rt

// Specializations of fmt::formatter must stand outside rt and come before the first use that would
// instantiate them, which is why namespace rt is closed and reopened around them.
template <>
struct fmt::formatter<rt::Phase> : fmt::formatter<std::string_view> {
  auto format(rt::Phase, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("up", ctx);
  }
};
template <>
struct fmt::formatter<rt::Throws> : fmt::formatter<std::string_view> {
  // The return type is spelled out because the body only throws, and plain auto would deduce void
  // from it.
  auto format(rt::Throws, format_context&) const -> format_context::iterator {
    throw std::runtime_error("boom");
  }
};

namespace rt {
namespace {

struct Case {
  std::string got, want;
};

// EXPECT_EQ does not stop the loop, so one run shows every row that differs. The printed case
// number is the row's index counted from 0.
void ExpectAll(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(c->got, c->want) << "case " << (c - begin);
}

TEST(Format, Verbs) {
  // Precision and width of strings count characters, not bytes: "%.2s" keeps "hé", which is three
  // bytes. A star takes its number from the arguments before the value, so 4, 7 gives "   7". 2.25
  // is exact in binary, so "%.1f" meets a true tie and rounds to the even digit, 2.2.
  const Case cases[] = {
      {Sprintf("Name:[%s] MTU:[%d]", "tun0", 1400), "Name:[tun0] MTU:[1400]"},
      {Sprintf("%t %t %v", true, false, true), "true false true"},
      {Sprintf("%x %X %o %O %b", 255, 255, 8, 8, 5), "ff FF 10 0o10 101"},
      {Sprintf("%#x %#o %#b %x", 255, 8, 5, -255), "0xff 010 0b101 -ff"},
      {Sprintf("%c %q %U %#U", 0x263A, 'x', 0x263A, 0x263A), "☺ 'x' U+263A U+263A '☺'"},
      {Sprintf("%d %v %x", uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1},
               uint8_t{7}),
       "18446744073709551615 -9223372036854775808 7"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v|%v|%v", 3, std::string("x"), 'c'), "3|x|c"},
      {Sprintf("%-7s|%02d|%5.2f|%+d|% d", "INFO", 7, 1.5, 3, 4), "INFO   |07| 1.50|+3| 4"},
      {Sprintf("%5d|%-5d|%05d|%.3d|%+.3d|%.0d", 42, 42, -42, 7, 7, 0),
       "   42|42   |-0042|007|+007|"},
      {Sprintf("%.2s|%5.1s|%-4s|", "héllo", "xyz", "é"), "hé|    x|é   |"},
      {Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {Sprintf("%q %+q %#q", "a\"b\n\x01", "é", "raw"), "\"a\\\"b\\n\\x01\" \"\\u00e9\" `raw`"},
      {Sprintf("%q", std::string("\xff\xe2\x80\xae")), "\"\\xff\\u202e\""},
      {Sprintf("%e %.1f %g %v", 1234.5678, 2.25, 0.5, 0.1), "1.234568e+03 2.2 0.5 0.1"},
      {Sprintf("%s %v %x", NewError("inner"), NewError("e"), NewError("A")), "inner e 41"},
      {Sprintf("%v %d %s %x", Color::kRed, Color::kRed, Phase::kUp, Phase::kUp), "2 2 up 1"},
      {Sprintf("%+v %#v", 5, "s"), "5 \"s\""},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 8, 1, 2.25), "   7|8  |2.2"},
  };
  ExpectAll(std::begin(cases), std::end(cases));
}

// A format that does not fit its arguments prints the fault where it stands and never throws.
TEST(Format, FaultsPrintInPlace) {
  // A bad star argument is used up and reported, and the value after it still prints, without a
  // width: "w", 1 gives "%!(BADWIDTH)1". An oversized width written in the format ends the verb
  // instead, so its argument is left over and reported as EXTRA.
  const Case cases[] = {
      // The format that threw before: "*" takes 7 as the width and leaves %d without a value.
      {Sprintf(RuntimeFormat("bad verb:[%*d]"), 7), "bad verb:[%!d(MISSING)]"},
      {Errorf(RuntimeFormat("bad verb:[%*d]"), 7).text(), "bad verb:[%!d(MISSING)]"},
      {Sprintf(RuntimeFormat("%d"), "hi"), "%!d(string=hi)"},
      {Sprintf(RuntimeFormat("%s"), 42), "%!s(int=42)"},
      {Sprintf(RuntimeFormat("%t"), 1.5), "%!t(float64=1.5)"},
      {Sprintf(RuntimeFormat("%z %d"), int64_t{1}, uint8_t{2}), "%!z(int64=1) 2"},
      {Sprintf(RuntimeFormat("%d"), NewError("no")), "%!d(rt.Error=no)"},
      {Sprintf(RuntimeFormat("%d"), Error()), "%!d(<nil>)"},
      {Sprintf(RuntimeFormat("%d"), Throws{}), "%!d(PANIC=Format method: boom)"},
      {Sprintf(RuntimeFormat("%ж"), 1), "%!ж(int=1)"},
      {Sprintf(RuntimeFormat("%d %s"), 1), "1 %!s(MISSING)"},
      {Sprintf(RuntimeFormat("hi"), "x", 3), "hi%!(EXTRA string=x, int=3)"},
      {Sprintf(RuntimeFormat("%d"), 1, Error()), "1%!(EXTRA <nil>)"},
      {Sprintf(RuntimeFormat("50%")), "50%!(NOVERB)"},
      {Sprintf(RuntimeFormat("%-")), "%!(NOVERB)"},
      {Sprintf(RuntimeFormat("%[3]d"), 1, 2), "%!d(BADINDEX)"},
      {Sprintf(RuntimeFormat("%[0]d"), 1), "%!d(BADINDEX)"},
      {Sprintf(RuntimeFormat("%[x]d"), 1), "%!d(BADINDEX)"},
      {Sprintf(RuntimeFormat("%*d"), "w", 1), "%!(BADWIDTH)1"},
      {Sprintf(RuntimeFormat("%.*d"), -1, 1), "%!(BADPREC)1"},
      {Sprintf(RuntimeFormat("%*d"), 10'000'000, 1), "%!(BADWIDTH)1"},
      {Sprintf(RuntimeFormat("%99999999d"), 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf(RuntimeFormat("%w"), NewError("x")), "%!w(rt.Error=x)"},
      {Sprintf(RuntimeFormat("%s"), static_cast<const char*>(nullptr)), "%!s(<nil>)"},
      {Sprintf(RuntimeFormat("%v")), "%!v(MISSING)"},
  };
  ExpectAll(std::begin(cases), std::end(cases));
}

// Constant formats are checked when compiled; these hold the check to accepting what is right.
static_assert(detail::VerbFits(detail::KindOf<int>(), 'd', false));
static_assert(!detail::VerbFits(detail::KindOf<std::string>(), 'd', false));
// The last argument allows %w, and even then only an Error fits it.
static_assert(!detail::VerbFits(detail::KindOf<int>(), 'w', true));
static_assert(detail::VerbFits(detail::KindOf<Error>(), 'w', true));
static_assert(!detail::VerbFits(detail::KindOf<Error>(), 'w', false));
static_assert(detail::KindOf<Phase>() == detail::Kind::kEnumText);
static_assert(detail::KindOf<Color>() == detail::Kind::kInt);
static_assert(detail::TypeName<Color>() == "rt::{anonymous}::Color");

}  // namespace
}  // namespace rt
