// IP address, address-and-port and prefix values.
//
// `Addr`, `AddrPort` and `Prefix` behave as Go's net/netip types of the same names, whose text
// forms and rules the tunnel's peers and logs rely on: parsing is strict (no leading zeros in
// IPv4 octets, no IPv4 zones, no zones in prefixes), IPv6 prints with RFC 5952 compression,
// an IPv4-mapped address stays IPv6 and prints as "::ffff:1.2.3.4" until `Unmap`, and the zero
// value of each type is the invalid (unset) value, which prints as "invalid IP",
// "invalid AddrPort" and "invalid Prefix".
//
// All three are small regular values: totally ordered (operator<=>), hashable (std::hash) and
// printable with fmt ("{}") and rt::Sprintf ("%s", "%v"), so they serve as map and set keys.
//
// Thread-safety: values; a const value may be read from any thread.
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace netaddr {

class Prefix;

// An IPv4 or IPv6 address, IPv6 possibly with a zone ("fe80::1%eth0"), or the invalid
// address (the default).
class Addr {
 public:
  Addr() = default;

  // Invalid, IPv4 or IPv6.
  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  // IPv6, IPv4-mapped ones included.
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // 0 for the invalid address, 32 for IPv4, 128 for IPv6.
  int BitLen() const;

  // The IPv4 address of an IPv4-mapped one (its zone dropped); any other address unchanged.
  Addr Unmap() const;
  // The zone of an IPv6 address, else "".
  const std::string& Zone() const { return zone_; }
  // This address with the zone (IPv6 only; "" removes it). IPv4 and invalid stay unchanged.
  Addr WithZone(std::string_view zone) const;

  // Classification as Go's netip gives it. IPv4-mapped addresses are judged as their IPv4
  // address (except IsUnspecified, which matches only 0.0.0.0 and :: exactly).
  bool IsLoopback() const;                 // 127.0.0.0/8, ::1
  bool IsUnspecified() const;              // 0.0.0.0, ::
  bool IsPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsMulticast() const;                // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;         // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;       // 224.0.0.0/24, ff02::/16
  bool IsInterfaceLocalMulticast() const;  // ff01::/16 (no IPv4 form)
  bool IsGlobalUnicast() const;

  // The 4 bytes of an IPv4 or IPv4-mapped address; 0.0.0.0 for any other.
  std::array<uint8_t, 4> As4() const;
  // The 16 bytes; IPv4 as IPv4-mapped; all zero for the invalid address.
  std::array<uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the invalid address.
  std::vector<uint8_t> AsSlice() const;
  in_addr ToInAddr() const;    // as As4
  in6_addr ToIn6Addr() const;  // as As16

  // The next and previous address (zone kept); invalid past the end of the family's range
  // and for the invalid address.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of `bits` length holding this address, masked, zone dropped. Error when bits is
  // negative or beyond BitLen(); the invalid address gives the zero Prefix.
  rt::Result<netaddr::Prefix> Prefix(int bits) const;

  // "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0"; "invalid IP".
  std::string String() const;
  // IPv6 with every group in four digits ("2001:0db8:0000:...:0001"); others as String().
  std::string StringExpanded() const;

  // Orders the invalid address first, then IPv4, then IPv6; within a family by value, then
  // by zone. Returns -1, 0 or 1.
  int Compare(const Addr& other) const;
  friend bool operator==(const Addr& a, const Addr& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

  size_t Hash() const;

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  friend Addr AddrFrom4(const std::array<uint8_t, 4>&);
  friend Addr AddrFrom16(const std::array<uint8_t, 16>&);

  // The address as 128 bits, IPv4 held as IPv4-mapped (::ffff:a.b.c.d).
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  Kind kind_ = Kind::kInvalid;
  std::string zone_;
};

Addr AddrFrom4(const std::array<uint8_t, 4>& b);
Addr AddrFrom16(const std::array<uint8_t, 16>& b);  // IPv6, also when IPv4-mapped
Addr AddrFromInAddr(const in_addr& a);
Addr AddrFromIn6Addr(const in6_addr& a);
// 4 bytes give IPv4, 16 give IPv6; any other length the invalid address.
Addr AddrFromSlice(std::span<const uint8_t> b);

Addr IPv4Unspecified();        // 0.0.0.0
Addr IPv6Unspecified();        // ::
Addr IPv6Loopback();           // ::1
Addr IPv6LinkLocalAllNodes();  // ff02::1

// Parses "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4" or "fe80::1%eth0". The errors read as
// Go's: ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero.
rt::Result<Addr> ParseAddr(std::string_view s);
// For constant texts in code and tests: aborts on a parse failure.
Addr MustParseAddr(std::string_view s);

// An address and a 16-bit port. Valid when its address is.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(netaddr::Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const netaddr::Addr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80", "[::ffff:1.2.3.4]:80"; "invalid AddrPort".
  std::string String() const;

  // Writes a sockaddr_in (IPv4) or sockaddr_in6 (IPv6, IPv4-mapped included: Unmap first for
  // an AF_INET socket) and returns its length. The zone becomes the scope id: a decimal zone
  // as the number, else the interface of that name. Errors: invalid address, unknown zone.
  rt::Result<socklen_t> ToSockaddr(sockaddr_storage* out) const;

  // Orders by address, then port.
  int Compare(const AddrPort& other) const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.Compare(b) <=> 0;
  }

  size_t Hash() const;

 private:
  netaddr::Addr addr_;
  uint16_t port_ = 0;
};

inline AddrPort AddrPortFrom(Addr addr, uint16_t port) { return AddrPort(std::move(addr), port); }

// Parses "1.2.3.4:80" or "[::1]:80" (IPv6 only in brackets, IPv4 never). The port is decimal,
// 0 to 65535.
rt::Result<AddrPort> ParseAddrPort(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

// Reads an AF_INET or AF_INET6 socket address (an IPv4-mapped one stays IPv6). A non-zero
// scope id becomes the zone: the interface's name, or the number when no interface has it.
// Errors: another family, or `len` too short for the family.
rt::Result<AddrPort> AddrPortFromSockaddr(const sockaddr* sa, socklen_t len);
rt::Result<AddrPort> AddrPortFromSockaddr(const sockaddr_storage& ss);

// An address and a prefix length. The zero value is invalid; a length outside 0..BitLen() of
// the address also gives an invalid prefix (Bits() == -1) that still holds the address.
// The address is not masked unless asked (Masked, Addr::Prefix, ParsePrefix keeps it as is).
class Prefix {
 public:
  Prefix() = default;

  const netaddr::Addr& Addr() const { return addr_; }
  // The length, or -1 when invalid.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  // A valid prefix of full length other than /0: one address.
  bool IsSingleIP() const { return IsValid() && bits_ != 0 && bits_ == addr_.BitLen(); }

  // The prefix with its host bits cleared; the zero Prefix when invalid.
  Prefix Masked() const;
  // Whether the address is inside. Never across families (an IPv4-mapped address is not in an
  // IPv4 prefix), never for a zoned address, never for an invalid prefix.
  bool Contains(const netaddr::Addr& a) const;
  // Whether the two share any address. Never across families or with an invalid prefix.
  bool Overlaps(const Prefix& o) const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix".
  std::string String() const;

  // Orders invalid prefixes first, then by address family, then by length, then by address.
  int Compare(const Prefix& other) const;
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }

  size_t Hash() const;

 private:
  friend Prefix PrefixFrom(netaddr::Addr addr, int bits);
  netaddr::Addr addr_;  // never zoned
  int bits_ = -1;
};

// The prefix of the address (zone dropped) and length, unmasked; invalid (Bits() == -1) when
// the length is outside 0..BitLen(); the zero Prefix for the invalid address.
Prefix PrefixFrom(Addr addr, int bits);
// The single-address prefix of the address (/32 or /128; an IPv4-mapped address stays IPv6,
// /128), zone dropped; the zero Prefix for the invalid address.
Prefix HostPrefix(const Addr& addr);

// Parses "10.0.0.0/8" or "2001:db8::/32"; the address is kept unmasked. The length is decimal
// without sign or leading zeros, at most the address's width; zones are refused.
rt::Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

// The mask of `bits` leading ones in an address of `bitLen` bits (32 or 128): 255.255.255.0
// for (24, 32). The invalid address when bits is outside 0..bitLen or bitLen is neither.
Addr MaskFromLength(int bits, int bitLen);
// The number of leading ones of a 4- or 16-byte mask. A mask that is not a run of ones followed
// only by zeros, or of another length, is an error (callers that want Go's net.IPMask.Size
// behaviour take value_or(0)).
rt::Result<int> LengthFromMask(std::span<const uint8_t> mask);
rt::Result<int> LengthFromMask(const Addr& mask);  // its AsSlice()

// For test failure messages.
std::ostream& operator<<(std::ostream& os, const Addr& a);
std::ostream& operator<<(std::ostream& os, const AddrPort& a);
std::ostream& operator<<(std::ostream& os, const Prefix& p);

}  // namespace netaddr

template <>
struct std::hash<netaddr::Addr> {
  size_t operator()(const netaddr::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<netaddr::AddrPort> {
  size_t operator()(const netaddr::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<netaddr::Prefix> {
  size_t operator()(const netaddr::Prefix& p) const noexcept { return p.Hash(); }
};

namespace netaddr::detail {
// fmt's "{}" (with width and alignment) prints the text form.
template <typename T>
struct TextFormatter : fmt::formatter<fmt::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(v.String(), ctx);
  }
};
}  // namespace netaddr::detail

template <>
struct fmt::formatter<netaddr::Addr> : netaddr::detail::TextFormatter<netaddr::Addr> {};
template <>
struct fmt::formatter<netaddr::AddrPort> : netaddr::detail::TextFormatter<netaddr::AddrPort> {};
template <>
struct fmt::formatter<netaddr::Prefix> : netaddr::detail::TextFormatter<netaddr::Prefix> {};
