/*
 * Checks the network address value types by running tables of inputs through the parsers and
 * predicates and comparing results with values written out by hand. Each case sets a SCOPED_TRACE
 * so that a failure names its input, and fallible results are tested before they are dereferenced.
 * Expected values are mostly built with the MustParse helpers, so a fault in parsing shows up in
 * the later tests too: look at the ParseAddr failures first. The C library's inet_pton and
 * inet_ntop serve as a second opinion on text and byte order. The tests share no state, and the
 * random ones use fixed seeds.
 */
#include "pkg/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace netaddr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Addr parsing and text ----

struct AddrCase {
  const char* in;
  const char* text;  // String() of the parsed value
  // Either 32 or 128 in this table; the Is4() and Is6() expectations are derived from it rather
  // than listed.
  int bitLen;
  bool is4In6;
  // Text after the first '%', so "fe80::1%a%b" has zone "a%b". Empty when there is no zone.
  const char* zone;
};

TEST(ParseAddr, ValidInputsRoundTrip) {
  const AddrCase cases[] = {
      {"0.0.0.0", "0.0.0.0", 32, false, ""},
      {"1.2.3.4", "1.2.3.4", 32, false, ""},
      {"255.255.255.255", "255.255.255.255", 32, false, ""},
      {"::", "::", 128, false, ""},
      {"0:0:0:0:0:0:0:0", "::", 128, false, ""},
      {"::1", "::1", 128, false, ""},
      {"1::", "1::", 128, false, ""},
      {"2001:db8::1", "2001:db8::1", 128, false, ""},
      {"2001:DB8::1", "2001:db8::1", 128, false, ""},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128, false, ""},
      // RFC 5952: a single zero group stays, the first of two equal runs is compressed, the
      // longest run wins over an earlier shorter one.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128, false, ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128, false, ""},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128, false, ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128,
       false, ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128, true, ""},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128, true, ""},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0", 128, true, ""},
      {"::1.2.3.4", "::102:304", 128, false, ""},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128, false, ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128, false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", 128, false, "eth0"},
      {"fe80::1%a%b", "fe80::1%a%b", 128, false, "a%b"},
      {"::%1", "::%1", 128, false, "1"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128, true, "eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    // Stops the test here on a parse failure, because the lines below dereference the result.
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->BitLen(), c.bitLen);
    EXPECT_EQ(a->Is4(), c.bitLen == 32);
    EXPECT_EQ(a->Is6(), c.bitLen == 128);
    EXPECT_EQ(a->Is4In6(), c.is4In6);
    EXPECT_EQ(a->Zone(), c.zone);
    // Equality includes the zone, so a String() that dropped or altered it would fail here even if
    // the address bits survived.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *a);
  }
}

// Every message quotes the whole input first and then gives the reason. Some reasons end with the
// unread rest of the input, which tells where parsing stopped: "1.2.3.-4" stops at "-4", and nine
// groups stop at the ninth, "9".
TEST(ParseAddr, RejectsMalformedInputs) {
  const struct {
    const char* in;
    // Matched as a substring, so a row may leave out the position part of the message.
    const char* msg;
  } cases[] = {
      {"", "unable to parse IP"},
      {"abc", "unable to parse IP"},
      {"%eth0", "missing IPv6 address"},
      {"1.2.3", "IPv4 address too short"},
      {"1.2.3.4.5", "IPv4 address too long"},
      {"1.2.3.04", "IPv4 field has octet with leading zero"},
      {"01.2.3.4", "IPv4 field has octet with leading zero"},
      {"1.2.3.256", "IPv4 field has value >255"},
      {"1.2.3.-4", "unexpected character (at \"-4\")"},
      {"1..2.3", "IPv4 field must have at least one digit (at \".2.3\")"},
      {".1.2.3", "IPv4 field must have at least one digit"},
      {"1.2.3.", "IPv4 field must have at least one digit"},
      {"1.2.3.4%eth0", "unexpected character (at \"%eth0\")"},
      {" 1.2.3.4", "unexpected character"},
      {"fe80::1%", "zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "address string too short"},
      {"1:2:3:4:5:6:7:8:9", "trailing garbage after address (at \"9\")"},
      {"1::2::3", "multiple :: in address"},
      {"12345::", "each group must have 4 or less digits"},
      {"1:2:3:4:5:6:7:8::", "the :: must expand to at least one field of zeros"},
      {"1:2:3:4:5:6:7:8:", "colon must be followed by more characters"},
      {":1", "each colon-separated field must have at least one digit"},
      {"g::1", "each colon-separated field must have at least one digit"},
      {"1:2 ::", "unexpected character, want colon"},
      {"::ffff:1.2.3.04", "IPv4 field has octet with leading zero"},
      {"1:2:3:4:5:6:7:1.2.3.4", "embedded IPv4 address must replace the final 2 fields"},
      {"::1.2.3", "IPv4 address too short"},
      {"1.2.3.4:80", "unexpected character"},
      {"[::1]", "each colon-separated field must have at least one digit (at \"[::1]\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a) << a->String();
    // The expected start is joined from the raw input, which works only while no row holds a
    // character that quoting would escape. Such inputs belong in the separate check after the
    // loop.
    EXPECT_THAT(a.error().text(), StartsWith(std::string("ParseAddr(\"") + c.in + "\"): "));
    EXPECT_THAT(a.error().text(), HasSubstr(c.msg));
  }
  // Compared in full, unlike the rows above, so extra text at the end would be noticed.
  EXPECT_EQ(ParseAddr("1.2.3.04").error().text(),
            "ParseAddr(\"1.2.3.04\"): IPv4 field has octet with leading zero");
  // The quote and the newline must come back escaped, which keeps the message on one line and its
  // quoting unambiguous.
  EXPECT_EQ(ParseAddr("a\"b\n").error().text(), "ParseAddr(\"a\\\"b\\n\"): unable to parse IP");
}

// The C library's converters are an independent reading of the same text forms: every address
// we print must read back through inet_pton, and everything inet_ntop prints must parse to the
// same address. Zero groups are made common so that compression runs of every shape occur.
TEST(ParseAddr, AgreesWithTheCLibrary) {
  // A fixed seed makes a failing address come up again on the next run.
  std::mt19937 rng(42);
  for (int iter = 0; iter < 20000; ++iter) {
    std::array<uint8_t, 16> b{};
    for (int g = 0; g < 8; ++g) {
      uint32_t r = rng();
      // About a third of the groups are skipped here, so runs of two or more zero groups are
      // frequent.
      if (r % 3 == 0) continue;  // leave the group zero
      // Clears the high byte in about a quarter of the remaining groups, to exercise groups
      // printed with fewer than four digits. The choice uses bits 8 and 9, apart from the bits
      // that supply the values: r = 0x12345679 is not a multiple of 3, 0x56 % 4 is 2, so the group
      // becomes 0x3412.
      b[2 * g] = (r >> 8) % 4 == 0 ? 0 : static_cast<uint8_t>(r >> 16);
      b[2 * g + 1] = static_cast<uint8_t>(r >> 24);
    }
    Addr a = AddrFrom16(b);
    // The expanded form shows all the groups without relying on zero compression, which is part of
    // what is being tested.
    SCOPED_TRACE(a.StringExpanded());
    in6_addr parsed{};
    // inet_pton returns 1 only when it converted the text; malformed text gives 0. It takes no
    // zone, and an address built from sixteen bytes has none.
    ASSERT_EQ(inet_pton(AF_INET6, a.String().c_str(), &parsed), 1) << a.String();
    ASSERT_EQ(std::memcmp(parsed.s6_addr, b.data(), 16), 0) << a.String();

    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), text, sizeof(text)), nullptr);
    // Values are compared, not spellings. The two printers may differ: inet_ntop can write an
    // address with 96 leading zero bits in dotted form, where String() gives "::102:304".
    auto back = ParseAddr(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    ASSERT_EQ(*back, a) << text;

    // Reuses the last four random bytes as an IPv4 address. Reading the result back through
    // in_addr also checks that AddrFromInAddr takes network byte order.
    std::array<uint8_t, 4> v4{b[12], b[13], b[14], b[15]};
    Addr four = AddrFrom4(v4);
    in_addr parsed4{};
    ASSERT_EQ(inet_pton(AF_INET, four.String().c_str(), &parsed4), 1) << four.String();
    ASSERT_EQ(AddrFromInAddr(parsed4), four);
  }
}

TEST(Addr, InvalidAndConstants) {
  // A default-constructed Addr is a third state beside IPv4 and IPv6, recognisable by its bit
  // length of 0.
  Addr zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.BitLen(), 0);
  EXPECT_EQ(zero.String(), "invalid IP");
  EXPECT_TRUE(zero.AsSlice().empty());
  EXPECT_EQ(zero, Addr());
  // An unset address must stay distinct from the wildcard, or a field nobody filled in would read
  // as "any address".
  EXPECT_NE(zero, IPv4Unspecified());
  // Both consist of zero bits only, so equality has to take the address family into account as
  // well as the value.
  EXPECT_NE(IPv4Unspecified(), IPv6Unspecified());
  EXPECT_EQ(IPv6Loopback().String(), "::1");
  EXPECT_EQ(IPv6LinkLocalAllNodes().String(), "ff02::1");
}

TEST(Addr, UnmapAndZones) {
  Addr mapped = MustParseAddr("::ffff:10.0.0.1%eth0");
  Addr v4 = mapped.Unmap();
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4, MustParseAddr("10.0.0.1"));
  // Unmapping drops the zone together with the ::ffff: part, so "%eth0" does not survive.
  EXPECT_EQ(v4.Zone(), "");
  EXPECT_NE(mapped.WithZone(""), v4);  // mapped and plain IPv4 are different values

  Addr v6 = MustParseAddr("2001:db8::1");
  // An address that is not IPv4-mapped comes back unchanged, so Unmap() can be applied without
  // testing Is4In6() first.
  EXPECT_EQ(v6.Unmap(), v6);
  EXPECT_EQ(v6.WithZone("eth1").String(), "2001:db8::1%eth1");
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").WithZone("").String(), "fe80::1");
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 has no zones
  // Adding a zone must not turn the invalid address into something that compares as a different
  // value.
  EXPECT_EQ(Addr().WithZone("eth0"), Addr());
  EXPECT_NE(MustParseAddr("fe80::1%eth0"), MustParseAddr("fe80::1"));
}

TEST(Addr, Classification) {
  const struct {
    const char* in;
    // global does not mean publicly routable: private and documentation addresses have it set too.
    // It is false for loopback, unspecified, multicast, link-local unicast and the IPv4 broadcast
    // address.
    bool loopback, unspecified, priv, multicast, linkLocal, linkLocalMulticast, global;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false, false},
      {"::1", true, false, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false, false},
      {"::", false, true, false, false, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, false, false, false, false},
      {"10.1.2.3", false, false, true, false, false, false, true},
      {"172.16.0.1", false, false, true, false, false, false, true},
      {"172.31.255.255", false, false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, false, true},
      {"::ffff:192.168.1.1", false, false, true, false, false, false, true},
      {"fc00::1", false, false, true, false, false, false, true},
      {"fd12::1", false, false, true, false, false, false, true},
      {"fe00::1", false, false, false, false, false, false, true},
      {"169.254.1.1", false, false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, false, true, false, false},
      {"febf::1", false, false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, false, true},
      {"224.0.0.1", false, false, false, true, false, true, false},
      {"239.1.1.1", false, false, false, true, false, false, false},
      {"ff02::1", false, false, false, true, false, true, false},
      {"ff05::1", false, false, false, true, false, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = MustParseAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.linkLocalMulticast);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  // Interface-local scope has no column in the table. The scope is the low four bits of the second
  // byte: 1 in ff01::1, 2 in ff02::1.
  EXPECT_TRUE(MustParseAddr("ff01::1").IsInterfaceLocalMulticast());
  EXPECT_FALSE(MustParseAddr("ff02::1").IsInterfaceLocalMulticast());
  Addr zero;
  // The invalid address belongs to none of these classes, so a true answer from one of them also
  // means the address is set.
  EXPECT_FALSE(zero.IsLoopback() || zero.IsUnspecified() || zero.IsPrivate() ||
               zero.IsMulticast() || zero.IsGlobalUnicast());
}

TEST(Addr, NextAndPrevCarryAndStopAtTheEnds) {
  const struct {
    const char* in;
    const char* next;  // "" for the invalid address
    const char* prev;
  } cases[] = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"1.2.4.0", "1.2.4.1", "1.2.3.255"},
      {"255.255.255.255", "", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"::", "::1", ""},
      {"::ffff:255.255.255.255", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"::ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = MustParseAddr(c.in);
    // Tests the first character: the empty string begins with its terminator, so it selects the
    // invalid address and is never passed to MustParseAddr.
    EXPECT_EQ(a.Next(), *c.next ? MustParseAddr(c.next) : Addr());
    EXPECT_EQ(a.Prev(), *c.prev ? MustParseAddr(c.prev) : Addr());
  }
  // Stepping from the invalid address stays invalid, so a loop that runs past an end cannot wrap
  // round to a real address.
  EXPECT_FALSE(Addr().Next().IsValid());
  EXPECT_FALSE(Addr().Prev().IsValid());
}

TEST(Addr, Bytes) {
  Addr v4 = MustParseAddr("192.168.1.2");
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{192, 168, 1, 2}));
  EXPECT_EQ(v4.AsSlice(), (std::vector<uint8_t>{192, 168, 1, 2}));
  // Sixteen bytes have no room to say "this was IPv4", so As16() uses the mapped form. The way
  // back through AddrFrom16 therefore gives the mapped address, a different value from v4 until
  // Unmap() is called.
  EXPECT_EQ(v4.As16(),
            (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}));
  EXPECT_EQ(AddrFrom16(v4.As16()), MustParseAddr("::ffff:192.168.1.2"));
  EXPECT_EQ(MustParseAddr("::ffff:192.168.1.2").As4(), v4.As4());
  EXPECT_EQ(MustParseAddr("2001:db8::1").As4(), (std::array<uint8_t, 4>{0, 0, 0, 0}));

  Addr v6 = MustParseAddr("2001:db8::102");
  auto b = v6.AsSlice();
  // Asserted rather than expected because the indexing below needs all sixteen bytes.
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b[0], 0x20);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[14], 0x01);
  EXPECT_EQ(b[15], 0x02);
  // The length alone picks the family: 4 bytes give IPv4 and 16 give IPv6. The five-byte and empty
  // inputs below must give the invalid address.
  EXPECT_EQ(AddrFromSlice(b), v6);
  EXPECT_EQ(AddrFromSlice(v4.AsSlice()), v4);
  std::vector<uint8_t> five{1, 2, 3, 4, 5};
  EXPECT_FALSE(AddrFromSlice(five).IsValid());
  EXPECT_FALSE(AddrFromSlice({}).IsValid());

  // The kernel's structures hold network byte order: compare with inet_pton.
  in_addr in4{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.2", &in4), 1);
  EXPECT_EQ(AddrFromInAddr(in4), v4);
  // Both sides are in network order already, so the raw words are compared without ntohl.
  EXPECT_EQ(v4.ToInAddr().s_addr, in4.s_addr);
  in6_addr in6{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::102", &in6), 1);
  EXPECT_EQ(AddrFromIn6Addr(in6), v6);
  EXPECT_EQ(std::memcmp(v6.ToIn6Addr().s6_addr, in6.s6_addr, 16), 0);
}

TEST(Addr, StringExpanded) {
  EXPECT_EQ(MustParseAddr("2001:db8::1").StringExpanded(),
            "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4").StringExpanded(),
            "0000:0000:0000:0000:0000:ffff:0102:0304");
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").StringExpanded(),
            "fe80:0000:0000:0000:0000:0000:0000:0001%eth0");
  EXPECT_EQ(MustParseAddr("1.2.3.4").StringExpanded(), "1.2.3.4");
  EXPECT_EQ(Addr().StringExpanded(), "invalid IP");
}

// ---- Prefix ----

TEST(ParsePrefix, ValidInputsKeepTheAddressUnmasked) {
  const struct {
    const char* in;
    int bits;
    const char* text;
  } cases[] = {
      {"10.0.0.0/8", 8, "10.0.0.0/8"},
      {"10.1.2.3/8", 8, "10.1.2.3/8"},
      {"0.0.0.0/0", 0, "0.0.0.0/0"},
      {"1.2.3.4/32", 32, "1.2.3.4/32"},
      {"::/0", 0, "::/0"},
      {"2001:DB8::/32", 32, "2001:db8::/32"},
      {"2001:db8::1/128", 128, "2001:db8::1/128"},
      {"::ffff:1.2.3.0/120", 120, "::ffff:1.2.3.0/120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->IsValid());
    EXPECT_EQ(p->Bits(), c.bits);
    EXPECT_EQ(p->String(), c.text);
    // Compares address and length together, which means that host bits have to survive the round
    // trip as well.
    EXPECT_EQ(*ParsePrefix(p->String()), *p);
  }
}

TEST(ParsePrefix, RejectsMalformedInputs) {
  const struct {
    const char* in;
    const char* msg;
  } cases[] = {
      {"1.2.3.4", "no '/'"},
      {"1.2.3.4/33", "prefix length out of range"},
      {"::/129", "prefix length out of range"},
      {"1.2.3.4/1000", "prefix length out of range"},
      {"1.2.3.4/99999999999999999999999", "bad bits after slash: \"99999999999999999999999\""},
      {"1.2.3.4/-1", "bad bits after slash: \"-1\""},
      {"1.2.3.4/+8", "bad bits after slash: \"+8\""},
      {"1.2.3.4/08", "bad bits after slash: \"08\""},
      {"1.2.3.4/", "bad bits after slash: \"\""},
      {"1.2.3.4/a", "bad bits after slash: \"a\""},
      {"1.2.3.4/8/8", "ParseAddr(\"1.2.3.4/8\")"},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"1.2.3.04/8", "ParseAddr(\"1.2.3.04\"): IPv4 field has octet with leading zero"},
      {"/8", "ParseAddr(\"\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p) << p->String();
    // Calling rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(p.error().text().rfind(std::string("netip.ParsePrefix(\"") + c.in + "\"): ", 0), 0u)
        << p.error().text();
    EXPECT_THAT(p.error().text(), HasSubstr(c.msg));
  }
  EXPECT_EQ(ParsePrefix("1.2.3.4/33").error().text(),
            "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range");
}

TEST(Prefix, ConstructionAndValidity) {
  Prefix zero;
  EXPECT_FALSE(zero.IsValid());
  // The length of an invalid prefix is -1 and not 0, because /0 is a real prefix.
  EXPECT_EQ(zero.Bits(), -1);
  EXPECT_EQ(zero.String(), "invalid Prefix");

  // A length beyond the address's width gives an invalid prefix that still holds the address.
  Prefix tooLong = PrefixFrom(MustParseAddr("1.2.3.4"), 33);
  EXPECT_FALSE(tooLong.IsValid());
  EXPECT_EQ(tooLong.Bits(), -1);
  EXPECT_EQ(tooLong.Addr(), MustParseAddr("1.2.3.4"));
  EXPECT_EQ(tooLong.String(), "invalid Prefix");
  // Invalid prefixes print alike but are not all equal: the address they hold still counts in the
  // comparison.
  EXPECT_NE(tooLong, zero);
  EXPECT_NE(tooLong, PrefixFrom(MustParseAddr("1.2.3.5"), 33));
  EXPECT_FALSE(PrefixFrom(MustParseAddr("1.2.3.4"), -1).IsValid());
  EXPECT_TRUE(PrefixFrom(MustParseAddr("::1"), 128).IsValid());
  EXPECT_FALSE(PrefixFrom(MustParseAddr("::1"), 129).IsValid());
  // Without a valid address there is nothing to keep, so the result equals the default prefix even
  // though the length given is 0.
  EXPECT_EQ(PrefixFrom(Addr(), 0), zero);

  // PrefixFrom drops a zone silently, whereas ParsePrefix rejects text that has one.
  EXPECT_EQ(PrefixFrom(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");

  const struct {
    const char* in;
    bool single;
  } single[] = {{"1.2.3.4/32", true},      {"1.2.3.4/31", false}, {"0.0.0.0/0", false},
                {"2001:db8::1/128", true}, {"::/0", false},       {"::ffff:1.2.3.4/128", true}};
  // A prefix holds a single address only when its length equals the full width: 32 for IPv4, 128
  // for IPv6 including mapped addresses.
  for (const auto& c : single) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MustParsePrefix(c.in).IsSingleIP(), c.single);
  }
  EXPECT_FALSE(zero.IsSingleIP());
}

// The length follows the family of the address as it stands, so a mapped address gets /128 and not
// /32. The zone is dropped, and the invalid address gives the invalid prefix.
TEST(Prefix, HostPrefix) {
  EXPECT_EQ(HostPrefix(MustParseAddr("10.0.0.1")).String(), "10.0.0.1/32");
  EXPECT_EQ(HostPrefix(MustParseAddr("::ffff:10.0.0.1")).String(), "::ffff:10.0.0.1/128");
  EXPECT_EQ(HostPrefix(MustParseAddr("fe80::1%eth0")).String(), "fe80::1/128");
  EXPECT_EQ(HostPrefix(Addr()), Prefix());
}

TEST(Prefix, Masking) {
  const struct {
    const char* in;
    const char* masked;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.255.4/20", "1.2.240.0/20"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"2001:db8:1:2:ffff:4:5:6/72", "2001:db8:1:2:ff00::/72"},
      {"2001:db8:1:2:ffff:4:5:6/64", "2001:db8:1:2::/64"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"2001:db8::1/0", "::/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MustParsePrefix(c.in).Masked().String(), c.masked);
  }
  EXPECT_EQ(Prefix().Masked(), Prefix());
  // Masking an invalid prefix gives the default one; the address it held is not carried over.
  EXPECT_EQ(PrefixFrom(MustParseAddr("1.2.3.4"), 33).Masked(), Prefix());

  // Addr::Prefix masks as it builds, so the host part 1234 disappears along with the zone.
  auto p = MustParseAddr("fe80::1234%eth0").Prefix(64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "fe80::/64");
  // A bad length is an error here, whereas PrefixFrom answers the same mistake with an invalid
  // prefix.
  EXPECT_EQ(MustParseAddr("1.2.3.4").Prefix(-1).error().text(), "negative Prefix bits");
  EXPECT_EQ(MustParseAddr("1.2.3.4").Prefix(33).error().text(),
            "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").Prefix(129).error().text(),
            "prefix length 129 too large for IPv6");
  // The invalid address is not an error: the call succeeds and yields an invalid prefix. A caller
  // that cares must check IsValid() as well as the result.
  auto none = Addr().Prefix(8);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Prefix());
}

TEST(Prefix, Contains) {
  const struct {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the prefix do not matter
      {"1.2.3.4/31", "1.2.3.5", true},
      {"1.2.3.4/31", "1.2.3.6", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"::/0", "ffff::1", true},
      {"::ffff:1.2.3.0/120", "::ffff:1.2.3.4", true},
      {"::ffff:1.2.3.0/120", "1.2.3.4", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8:1:2:ff00::/72", "2001:db8:1:2:ffab::", true},
      {"2001:db8:1:2:ff00::/72", "2001:db8:1:2:fe00::", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses are never contained
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.addr);
    EXPECT_EQ(MustParsePrefix(c.prefix).Contains(MustParseAddr(c.addr)), c.want);
  }
  // An invalid prefix contains nothing, not even the address it was built from.
  EXPECT_FALSE(PrefixFrom(MustParseAddr("1.2.3.4"), 33).Contains(MustParseAddr("1.2.3.4")));
  EXPECT_FALSE(Prefix().Contains(Addr()));
  // A length of 0 matches each valid address of its family, but the invalid address has no family
  // and stays out.
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Contains(Addr()));
}

TEST(Prefix, Overlaps) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"10.1.2.3/8", "10.200.0.0/16", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"::/0", "::ffff:1.2.3.4/128", true},
      {"1.2.3.0/24", "::ffff:1.2.3.0/120", false},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
      {"1.2.3.4/31", "1.2.3.5/32", true},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
      {"2001:db8::1/128", "2001:db8::/127", true},
      {"2001:db8::2/128", "2001:db8::/127", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    Prefix a = MustParsePrefix(c.a), b = MustParsePrefix(c.b);
    EXPECT_EQ(a.Overlaps(b), c.want);
    // The relation is symmetric, so both orders must agree whichever side has the shorter length.
    EXPECT_EQ(b.Overlaps(a), c.want);
  }
  Prefix bad = PrefixFrom(MustParseAddr("1.2.3.4"), 33);
  // An invalid prefix does not overlap even itself, although it compares equal to itself.
  EXPECT_FALSE(bad.Overlaps(bad));
  EXPECT_FALSE(bad.Overlaps(MustParsePrefix("0.0.0.0/0")));
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Overlaps(Prefix()));
}

// ---- AddrPort ----

TEST(ParseAddrPort, ValidInputs) {
  // Ports, unlike IPv4 octets and prefix lengths, may have leading zeros: "080" is decimal 80 and
  // prints without the zero. IPv6 needs square brackets, with any zone inside them.
  const struct {
    const char* in;
    const char* text;
    uint16_t port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", 80},
      {"1.2.3.4:0", "1.2.3.4:0", 0},
      {"1.2.3.4:65535", "1.2.3.4:65535", 65535},
      {"1.2.3.4:080", "1.2.3.4:80", 80},
      {"[::1]:80", "[::1]:80", 80},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", 443},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443", 443},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    ASSERT_TRUE(ap) << ap.error().text();
    EXPECT_TRUE(ap->IsValid());
    EXPECT_EQ(ap->String(), c.text);
    EXPECT_EQ(ap->Port(), c.port);
    EXPECT_EQ(*ParseAddrPort(ap->String()), *ap);
  }
  // The dotted tail inside the brackets does not make the address IPv4; it stays mapped until a
  // caller unmaps it.
  EXPECT_TRUE(MustParseAddrPort("[::ffff:1.2.3.4]:80").Addr().Is4In6());
}

TEST(ParseAddrPort, RejectsMalformedInputs) {
  const struct {
    const char* in;
    // The complete message, compared for equality. Faults in the address part come through as
    // ParseAddr's own message with nothing put in front, as "[]:80" shows. Port 65536 is the first
    // value too large for 16 bits.
    const char* err;
  } cases[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"::1:80",
       "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"[1.2.3.4]:80",
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:-1", "invalid port \"-1\" parsing \"1.2.3.4:-1\""},
      {"1.2.3.4:+80", "invalid port \"+80\" parsing \"1.2.3.4:+80\""},
      {"1.2.3.4:http", "invalid port \"http\" parsing \"1.2.3.4:http\""},
      {"[]:80", "ParseAddr(\"\"): unable to parse IP"},
      {"1.2.3.04:80", "ParseAddr(\"1.2.3.04\"): IPv4 field has octet with leading zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    ASSERT_FALSE(ap) << ap->String();
    EXPECT_EQ(ap.error().text(), c.err);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
  EXPECT_EQ(AddrPortFrom(MustParseAddr("10.0.0.1"), 4500).String(), "10.0.0.1:4500");
}

// ---- socket addresses ----

TEST(Sockaddr, RoundTrips) {
  // The last entry needs a network interface named lo on the machine, since its zone goes through
  // the numeric scope id and back to a name.
  const char* cases[] = {"1.2.3.4:80",          "0.0.0.0:0",  "[2001:db8::1]:443",
                         "[::ffff:1.2.3.4]:80", "[::]:65535", "[fe80::1%lo]:4500"};
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    AddrPort ap = MustParseAddrPort(in);
    // Deliberately usable without clearing: ToSockaddr has to write each field that the reader
    // below looks at.
    sockaddr_storage ss;
    auto len = ap.ToSockaddr(&ss);
    ASSERT_TRUE(len) << len.error().text();
    // Passes on the length that ToSockaddr returned, so the two functions must agree on the size
    // for each family.
    auto back = AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&ss), *len);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ap);
  }
}

TEST(Sockaddr, LayoutMatchesTheKernel) {
  sockaddr_storage ss;
  auto len = MustParseAddrPort("192.168.1.2:4500").ToSockaddr(&ss);
  ASSERT_TRUE(len);
  ASSERT_EQ(*len, sizeof(sockaddr_in));
  auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(sin->sin_family, AF_INET);
  // Port numbers are stored in network byte order: 4500 is 0x1194, held as bytes 11 94. A port
  // left in host order would fail on a little-endian machine.
  EXPECT_EQ(sin->sin_port, htons(4500));
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)), "192.168.1.2");

  // An IPv4-mapped address stays AF_INET6 (for dual-stack sockets).
  len = MustParseAddrPort("[::ffff:192.168.1.2]:53").ToSockaddr(&ss);
  ASSERT_TRUE(len);
  ASSERT_EQ(*len, sizeof(sockaddr_in6));
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  EXPECT_EQ(sin6->sin6_family, AF_INET6);
  EXPECT_EQ(sin6->sin6_port, htons(53));
  // The storage was never cleared, so an address without a zone still needs an explicit 0 written
  // here.
  EXPECT_EQ(sin6->sin6_scope_id, 0u);
  EXPECT_STREQ(inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)), "::ffff:192.168.1.2");
}

TEST(Sockaddr, ZonesAndScopeIDs) {
  sockaddr_storage ss;
  // A view of ss, so it shows whatever the latest ToSockaddr call wrote.
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  // A zone that names an interface becomes that interface's index.
  ASSERT_TRUE(MustParseAddrPort("[fe80::1%lo]:1").ToSockaddr(&ss));
  EXPECT_EQ(sin6->sin6_scope_id, if_nametoindex("lo"));

  // A number that names no interface is kept as a number both ways.
  ASSERT_TRUE(MustParseAddrPort("[fe80::1%4000000]:1").ToSockaddr(&ss));
  EXPECT_EQ(sin6->sin6_scope_id, 4000000u);
  // This overload takes the whole storage, with no separate length.
  auto back = AddrPortFromSockaddr(ss);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Addr().Zone(), "4000000");

  // A name that is neither an interface nor a number is an error, so the address is not quietly
  // converted with its zone lost.
  auto err = MustParseAddrPort("[fe80::1%nosuchif0]:1").ToSockaddr(&ss);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "unknown IPv6 zone \"nosuchif0\"");
  // Larger than the 32-bit scope id can hold (at most 4294967295), so it must be refused and not
  // cut down to some other interface's number.
  EXPECT_FALSE(MustParseAddrPort("[fe80::1%99999999999]:1").ToSockaddr(&ss));
}

TEST(Sockaddr, RejectsWhatItCannotConvert) {
  sockaddr_storage ss;
  // An invalid AddrPort has no family to write.
  EXPECT_FALSE(AddrPort().ToSockaddr(&ss));

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  auto r = AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof(un));
  ASSERT_FALSE(r);
  // The message gives the family as a number; AF_UNIX is 1.
  EXPECT_EQ(r.error().text(), "unsupported address family 1");

  ASSERT_TRUE(MustParseAddrPort("[::1]:1").ToSockaddr(&ss));
  // The family field says IPv6, but the stated length covers only the smaller IPv4 structure.
  // Converting it would mean reading beyond what the caller declared.
  EXPECT_FALSE(AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof(sockaddr_in)));
  ASSERT_TRUE(MustParseAddrPort("1.2.3.4:1").ToSockaddr(&ss));
  // Four bytes cover the family and the port but not the address.
  EXPECT_FALSE(AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&ss), 4));
  EXPECT_FALSE(AddrPortFromSockaddr(nullptr, 0));
}

// ---- masks ----

TEST(Mask, FromAndToLength) {
  // The arguments are the number of leading ones and the address width. For 9 of 32, the first
  // eight ones give 255 and the ninth is the top bit of the next byte, 128.
  EXPECT_EQ(MaskFromLength(24, 32), MustParseAddr("255.255.255.0"));
  EXPECT_EQ(MaskFromLength(0, 32), MustParseAddr("0.0.0.0"));
  EXPECT_EQ(MaskFromLength(32, 32), MustParseAddr("255.255.255.255"));
  EXPECT_EQ(MaskFromLength(9, 32), MustParseAddr("255.128.0.0"));
  EXPECT_EQ(MaskFromLength(64, 128), MustParseAddr("ffff:ffff:ffff:ffff::"));
  EXPECT_EQ(MaskFromLength(0, 128), MustParseAddr("::"));
  EXPECT_FALSE(MaskFromLength(33, 32).IsValid());
  EXPECT_FALSE(MaskFromLength(-1, 32).IsValid());
  // Only widths 32 and 128 exist, so 64 is refused even though a length of 8 would fit in it.
  EXPECT_FALSE(MaskFromLength(8, 64).IsValid());

  // Tries each length of both widths, including 0 and the full width, where a shift by the whole
  // word size would be an easy mistake.
  for (int bitLen : {32, 128}) {
    for (int n = 0; n <= bitLen; ++n) {
      auto len = LengthFromMask(MaskFromLength(n, bitLen));
      ASSERT_TRUE(len) << n << "/" << bitLen;
      EXPECT_EQ(*len, n);
    }
  }

  const char* notMasks[] = {"255.0.255.0", "255.255.255.1", "0.0.0.1",
                            "127.0.0.0",   "ffff:ffff::1",  "ffff:0:ffff::"};
  for (const char* m : notMasks) {
    SCOPED_TRACE(m);
    auto len = LengthFromMask(MustParseAddr(m));
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error().text(),
              std::string("mask ") + m + " is not a run of ones followed by zeros");
    // A length of 0 is also the right answer for an all-zero mask, so value_or(0) cannot tell a
    // bad mask from /0; callers that need to know must test the result.
    EXPECT_EQ(len.value_or(0), 0);
  }
  std::vector<uint8_t> five{255, 255, 255, 0, 0};
  // Raw bytes are accepted too, but five of them match neither address size.
  EXPECT_FALSE(LengthFromMask(five));
  EXPECT_FALSE(LengthFromMask(Addr()));
}

// ---- ordering, hashing, formatting ----

TEST(Ordering, AddrSortsInvalidThenIPv4ThenIPv6ByValueThenZone) {
  const std::vector<Addr> want = {
      Addr(),
      MustParseAddr("0.0.0.0"),
      MustParseAddr("1.2.3.4"),
      MustParseAddr("1.2.3.5"),
      MustParseAddr("255.255.255.255"),
      MustParseAddr("::"),
      MustParseAddr("::1"),
      MustParseAddr("::ffff:0.0.0.0"),
      MustParseAddr("fe80::1"),
      MustParseAddr("fe80::1%a"),
      MustParseAddr("fe80::1%b"),
      MustParseAddr("fe80::2"),
      MustParseAddr("ff02::1"),
  };
  auto got = want;
  // The order the shuffle produces may vary between standard libraries; the test needs only that
  // sorting restores the list, which has one answer because no two entries are equal.
  std::shuffle(got.begin(), got.end(), std::mt19937(7));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    // Checks neighbours directly, which also shows that they differ strictly, something the sorted
    // result alone would not prove.
    EXPECT_LT(want[i], want[i + 1]) << want[i] << " " << want[i + 1];
    EXPECT_EQ(want[i].Compare(want[i + 1]), -1);
    EXPECT_EQ(want[i + 1].Compare(want[i]), 1);
  }
}

TEST(Ordering, PrefixAndAddrPort) {
  const std::vector<Prefix> prefixes = {
      Prefix(),
      PrefixFrom(MustParseAddr("1.2.3.4"), 33),
      MustParsePrefix("0.0.0.0/0"),
      MustParsePrefix("10.0.0.0/8"),
      MustParsePrefix("9.0.0.0/16"),
      MustParsePrefix("10.0.0.0/16"),
      MustParsePrefix("::/0"),
      MustParsePrefix("2001:db8::/32"),
  };
  auto got = prefixes;
  std::shuffle(got.begin(), got.end(), std::mt19937(7));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, prefixes);

  const std::vector<AddrPort> ports = {
      AddrPort(),
      MustParseAddrPort("1.2.3.4:80"),
      MustParseAddrPort("1.2.3.4:443"),
      MustParseAddrPort("1.2.3.5:1"),
      MustParseAddrPort("[::1]:1"),
  };
  auto gotPorts = ports;
  std::shuffle(gotPorts.begin(), gotPorts.end(), std::mt19937(7));
  std::sort(gotPorts.begin(), gotPorts.end());
  EXPECT_EQ(gotPorts, ports);
}

TEST(Hashing, ValuesWorkAsKeys) {
  std::unordered_set<Addr> addrs = {MustParseAddr("10.0.0.1"),        MustParseAddr("10.0.0.1"),
                                    MustParseAddr("::ffff:10.0.0.1"), MustParseAddr("fe80::1"),
                                    MustParseAddr("fe80::1%eth0"),    Addr()};
  // Six entries, one of them a repeat. The mapped form, the zoned address and the invalid address
  // are each keys of their own.
  EXPECT_EQ(addrs.size(), 5u);
  EXPECT_TRUE(addrs.contains(MustParseAddr("fe80::1%eth0")));
  EXPECT_FALSE(addrs.contains(MustParseAddr("fe80::1%eth1")));

  std::unordered_set<Prefix> prefixes = {
      MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.0.0.0/16"),
      MustParsePrefix("10.1.0.0/8"), Prefix()};
  EXPECT_EQ(prefixes.size(), 4u);
  EXPECT_TRUE(prefixes.contains(MustParsePrefix("10.0.0.0/16")));

  std::unordered_map<AddrPort, int> ports;
  ports[MustParseAddrPort("1.2.3.4:80")] = 1;
  ports[MustParseAddrPort("1.2.3.4:81")] = 2;
  // Parses to port 80 and so overwrites the first entry, leaving two.
  ports[MustParseAddrPort("1.2.3.4:080")] = 3;
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[MustParseAddrPort("1.2.3.4:80")], 3);

  // std::set finds duplicates through operator< alone, so this checks that neither of two equal
  // prefixes is less than the other.
  std::set<Prefix> ordered = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.0.0.0/8")};
  EXPECT_EQ(ordered.size(), 1u);

  // Equal values must hash alike however they were spelled, as the unordered containers require.
  EXPECT_EQ(std::hash<Addr>()(MustParseAddr("2001:db8::1")),
            std::hash<Addr>()(MustParseAddr("2001:DB8:0::1")));
}

TEST(Formatting, FmtAndSprintfPrintTheTextForm) {
  Addr a = MustParseAddr("fe80::1%eth0");
  Prefix p = MustParsePrefix("10.0.0.0/8");
  AddrPort ap = MustParseAddrPort("[::1]:443");
  EXPECT_EQ(fmt::format("{} {} {}", a, p, ap), "fe80::1%eth0 10.0.0.0/8 [::1]:443");
  // Width and alignment apply to the finished text: seven characters in a field of twelve leave
  // five spaces.
  EXPECT_EQ(fmt::format("[{:>12}]", MustParseAddr("1.2.3.4")), "[     1.2.3.4]");
  EXPECT_EQ(fmt::format("{} {} {}", Addr(), Prefix(), AddrPort()),
            "invalid IP invalid Prefix invalid AddrPort");
  // Sprintf gives the same text form for %s and %v, and the types can be mixed with plain
  // integers.
  EXPECT_EQ(rt::Sprintf("addr:[%s] prefix:[%v] ep:[%s] n:[%d]", a, p, ap, 5),
            "addr:[fe80::1%eth0] prefix:[10.0.0.0/8] ep:[[::1]:443] n:[5]");
  // %w puts in the text of the wrapped error, next to an address formatted with %s.
  EXPECT_EQ(rt::Errorf("bind %s: %w", ap, rt::NewError("in use")).text(), "bind [::1]:443: in use");
}

}  // namespace
}  // namespace netaddr
