#include "pkg/netaddr/netaddr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace netaddr {
namespace {

// IPv4 addresses live in the low 32 bits behind the ::ffff: marker, so that one 128-bit
// representation serves both families.
constexpr uint64_t kV4Marker = 0x0000ffff00000000ULL;

// A mask laid out like an address: hi pairs with hi_ and lo with lo_, so Addr::Prefix can AND them
// half by half.
struct U128 {
  uint64_t hi;
  uint64_t lo;
};

// The mask of the first n of 128 bits.
U128 Mask6(int n) {
  U128 m{0, 0};
  // For n = 104 the high half is all ones and the low half is shifted left by 24, which keeps its
  // top 40 bits. Zero or a negative n leaves the mask empty.
  if (n >= 64) {
    m.hi = ~uint64_t{0};
    // n == 64 needs its own case because shifting a 64-bit value by 64 is undefined.
    m.lo = n >= 128 ? ~uint64_t{0} : (n == 64 ? 0 : ~uint64_t{0} << (128 - n));
  } else if (n > 0) {
    m.hi = ~uint64_t{0} << (64 - n);
  }
  return m;
}

// strconv.Quote's form for the error texts: printable ASCII and valid UTF-8 as they stand, the
// rest escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length test comes first, so the loop below cannot read past the end when the text stops
    // in the middle of a sequence.
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (valid) {
      out.append(s.substr(i, n));
      // The loop's own ++i steps over the last byte of the sequence.
      i += n - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

// The optional `at` is the rest of the input from the point of failure; when it is empty the "(at
// ...)" part is left out.
rt::Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) {
    return rt::Error::Make(fmt::format("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at)));
  }
  return rt::Error::Make(fmt::format("ParseAddr({}): {}", Quote(in), msg));
}

// Parses the dotted quad in[off:end] into four bytes; errors name the whole input.
rt::Error ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // Works on the slice but keeps `in` for the messages, so an IPv4 tail inside an IPv6 text is
  // reported with the full address. On error, fields may be partly written, and callers must
  // discard them.
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A value of 0 after one digit means the octet began with 0, so any further digit is
      // refused: "0" passes, "04" fails.
      if (digits == 1 && val == 0) {
        return ParseAddrError(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Testing after each digit keeps val at 2559 or less before the error, so long digit runs
      // cannot overflow.
      if (val > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a leading dot, a trailing dot and two dots in a row. The trailing case matters for
      // the last field, which is stored after the loop without a digit check of its own.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return ParseAddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // Also the result for empty text, which never enters the loop.
  if (pos < 3) return ParseAddrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return {};
}

rt::Result<Addr> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  if (auto err = ParseIPv4Fields(s, 0, s.size(), b.data())) return err;
  return AddrFrom4(b);
}

// Returns -1 for a non-hex character, which ends the group in ParseIPv6.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, two bytes per group, noting where "::" stood, and at the end moves the
// bytes after that point to the right edge. s shrinks to the unread text as parsing goes on, while
// `in` stays whole for the errors.
rt::Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The first '%' splits off the zone, so a later '%' belongs to the zone name. As "fe80::1%" is
  // refused here, an empty zone below means that none was given.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return ParseAddrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of the "::" in ip
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    // A bare "::" must return here, since the loop below demands a digit at the start of each
    // group.
    if (s.empty()) return IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      // A fifth digit is refused even when the group's value is small, as in "00001". This also
      // keeps acc far from overflowing its 32 bits.
      if (off > 3) return ParseAddrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xffff) return ParseAddrError(in, "IPv6 field has value >=2^16", s);
    }
    // Refuses a third colon: in "1:::2" the "::" is consumed below, and the next group then starts
    // at ":2" with no digit.
    if (off == 0) {
      return ParseAddrError(in, "each colon-separated field must have at least one digit", s);
    }

    // A dot after the digits: the rest is an embedded IPv4 address.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted part must fill bytes 12 to 15, so exactly six groups have to come
      // before it.
      if (ellipsis < 0 && i != 12) {
        return ParseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return ParseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return err;
      // The quad has consumed the rest, so s is emptied to pass the trailing-text check after the
      // loop.
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return ParseAddrError(in, "unexpected character, want colon", s);
    // Refuses a lone final colon as in "1:", and guarantees that s[0] exists after the colon is
    // dropped.
    if (s.size() == 1) return ParseAddrError(in, "colon must be followed by more characters", s);
    s = s.substr(1);

    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseAddrError(in, "multiple :: in address", s);
      // i already points past the group just stored, so this is the byte where the zeros will be
      // inserted.
      ellipsis = i;
      s = s.substr(1);
      if (s.empty()) break;
    }
  }

  // Text is left over when the 16 bytes fill up early, as with a ninth group.
  if (!s.empty()) return ParseAddrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return ParseAddrError(in, "address string too short");
    int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 move to 15 and 14, then bytes 2 to 13
    // are zeroed. Going from the last byte down keeps overlapping moves from overwriting bytes not
    // yet copied.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return ParseAddrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return AddrFrom16(ip).WithZone(zone);
}

// Being noreturn, it lets the Must functions dereference their result right after the check.
[[noreturn]] void MustFail(const rt::Error& err) {
  std::fprintf(stderr, "netaddr: %s\n", err.text().c_str());
  std::abort();
}

// Callers chain it, passing the previous hash as h, so that each field added affects the whole
// result.
size_t Mix(size_t h, uint64_t v) {
  // splitmix64's finaliser spreads every input bit over the word.
  v += 0x9e3779b97f4a7c15ULL + h;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(v ^ (v >> 31));
}

}  // namespace

// ---- Addr ----

Addr AddrFrom4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Addr::Kind::k4;
  a.hi_ = 0;
  a.lo_ = kV4Marker | (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) |
          uint64_t{b[3]};
  return a;
}

// Shifts the bytes in with the most significant first, so comparing hi_ and then lo_ as integers
// gives address order. The kind is IPv6 even for mapped bytes; Unmap is the way to get IPv4.
Addr AddrFrom16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Addr::Kind::k6;
  for (int i = 0; i < 8; ++i) {
    a.hi_ = (a.hi_ << 8) | b[i];
    a.lo_ = (a.lo_ << 8) | b[i + 8];
  }
  return a;
}

Addr AddrFromInAddr(const in_addr& a) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &a.s_addr, 4);  // s_addr is in network order: bytes as written
  return AddrFrom4(b);
}

Addr AddrFromIn6Addr(const in6_addr& a) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), a.s6_addr, 16);
  return AddrFrom16(b);
}

Addr AddrFromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return AddrFrom4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return AddrFrom16(a);
  }
  return Addr();
}

Addr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
Addr IPv6Unspecified() { return AddrFrom16({}); }
Addr IPv6Loopback() { return AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }
Addr IPv6LinkLocalAllNodes() {
  return AddrFrom16({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    default:
      return 0;
  }
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a;
  a.kind_ = Kind::k4;
  // lo_ already carries the marker that AddrFrom4 would set, so the result equals an address built
  // from the four bytes.
  a.lo_ = lo_;
  return a;
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::string(zone);
  return a;
}

// Unmap comes first here and in the tests below, so a mapped address takes the IPv4 branch. The
// invalid address matches neither branch and gives false.
bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.As4()[0] == 127;
  if (a.Is6()) return a.hi_ == 0 && a.lo_ == 1;
  return false;
}

bool Addr::IsUnspecified() const {
  // Equality includes the zone, so "::%eth0" does not match.
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    // Masking with 0xf0 accepts second octets 16 to 31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (a.Is6()) return (a.hi_ >> 56 & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.As4()[0] & 0xf0) == 0xe0;
  if (a.Is6()) return (a.hi_ >> 56) == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    return b[0] == 169 && b[1] == 254;
  }
  // 0xffc0 keeps the first ten bits, so fe80 through febf match.
  if (a.Is6()) return (a.hi_ >> 48 & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    return b[0] == 224 && b[1] == 0 && b[2] == 0;
  }
  // 0xff0f leaves out the flag nibble, so ff12:: matches just as ff02:: does.
  if (a.Is6()) return (a.hi_ >> 48 & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && (hi_ >> 48 & 0xff0f) == 0xff01;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr a = Unmap();
  if (a.Is4() && (a == IPv4Unspecified() || a == AddrFrom4({255, 255, 255, 255}))) return false;
  return a != IPv6Unspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) return {0, 0, 0, 0};
  return {static_cast<uint8_t>(lo_ >> 24), static_cast<uint8_t>(lo_ >> 16),
          static_cast<uint8_t>(lo_ >> 8), static_cast<uint8_t>(lo_)};
}

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b{};
  if (!IsValid()) return b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi_ >> (56 - 8 * i));
    b[i + 8] = static_cast<uint8_t>(lo_ >> (56 - 8 * i));
  }
  return b;
}

std::vector<uint8_t> Addr::AsSlice() const {
  if (Is4()) {
    auto b = As4();
    return {b.begin(), b.end()};
  }
  if (Is6()) {
    auto b = As16();
    return {b.begin(), b.end()};
  }
  return {};
}

in_addr Addr::ToInAddr() const {
  in_addr a{};
  auto b = As4();
  // The bytes are copied in written order, which is network order, so no byte swap is needed on
  // any host.
  std::memcpy(&a.s_addr, b.data(), 4);
  return a;
}

// The zone has no place in in6_addr and is lost.
in6_addr Addr::ToIn6Addr() const {
  in6_addr a{};
  auto b = As16();
  std::memcpy(a.s6_addr, b.data(), 16);
  return a;
}

Addr Addr::Next() const {
  if (Is4()) {
    // The last IPv4 address must stop here; otherwise the increment would carry into the marker
    // bits above the low 32.
    if ((lo_ & 0xffffffffULL) == 0xffffffffULL) return Addr();
  } else if (Is6()) {
    if (hi_ == ~uint64_t{0} && lo_ == ~uint64_t{0}) return Addr();
  } else {
    return Addr();
  }
  Addr a = *this;
  // The low half wraps to 0 exactly when a carry into the high half is due. IPv4 never carries,
  // because its marker keeps lo_ non-zero.
  if (++a.lo_ == 0) ++a.hi_;
  return a;
}

Addr Addr::Prev() const {
  if (Is4()) {
    if ((lo_ & 0xffffffffULL) == 0) return Addr();
  } else if (Is6()) {
    if (hi_ == 0 && lo_ == 0) return Addr();
  } else {
    return Addr();
  }
  Addr a = *this;
  // The test sees the value before the decrement: a low half of 0 wraps to all ones and borrows
  // from the high half.
  if (a.lo_-- == 0) --a.hi_;
  return a;
}

rt::Result<Prefix> Addr::Prefix(int bits) const {
  if (bits < 0) return rt::Error::Make("negative Prefix bits");
  int effective = bits;
  switch (kind_) {
    case Kind::kInvalid:
      // Qualified because inside Addr the plain name Prefix means this method.
      return netaddr::Prefix();
    case Kind::k4:
      if (bits > 32) {
        return rt::Error::Make(fmt::format("prefix length {} too large for IPv4", bits));
      }
      effective += 96;
      break;
    case Kind::k6:
      if (bits > 128) {
        return rt::Error::Make(fmt::format("prefix length {} too large for IPv6", bits));
      }
      break;
  }
  U128 m = Mask6(effective);
  Addr a = WithZone("");
  a.hi_ &= m.hi;
  a.lo_ &= m.lo;
  // Passes the caller's length, not the shifted one, because PrefixFrom checks it against the
  // family's width.
  return PrefixFrom(std::move(a), bits);
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::k4: {
      auto b = As4();
      return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    case Kind::k6:
      break;
  }
  std::string out;
  if (Is4In6()) {
    // Unmap drops the zone, but the shared tail below appends this address's own zone.
    out = "::ffff:" + Unmap().String();
  } else {
    auto group = [this](int i) -> uint16_t {
      return static_cast<uint16_t>((i < 4 ? hi_ >> (48 - 16 * i) : lo_ >> (48 - 16 * (i - 4))));
    };
    // RFC 5952: the first longest run of two or more zero groups becomes "::".
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1. A single zero group is never shortened.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the first group after the run, which is then printed without a separator since
        // "::" already ends in a colon. If the run reaches the end, there is no group left to
        // print.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      fmt::format_to(std::back_inserter(out), "{:x}", group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::string Addr::StringExpanded() const {
  if (!Is6()) return String();
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) out += ':';
    uint64_t half = i < 4 ? hi_ : lo_;
    fmt::format_to(std::back_inserter(out), "{:04x}",
                   static_cast<uint16_t>(half >> (48 - 16 * (i % 4))));
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

int Addr::Compare(const Addr& o) const {
  if (int a = BitLen(), b = o.BitLen(); a != b) return a < b ? -1 : 1;
  if (hi_ != o.hi_) return hi_ < o.hi_ ? -1 : 1;
  if (lo_ != o.lo_) return lo_ < o.lo_ ? -1 : 1;
  if (int c = zone_.compare(o.zone_); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

// Uses the same parts that Compare does, so equal addresses hash alike. A field added to one must
// be considered for the other.
size_t Addr::Hash() const {
  size_t h = Mix(static_cast<size_t>(kind_), hi_);
  h = Mix(h, lo_);
  if (!zone_.empty()) h = Mix(h, std::hash<std::string>()(zone_));
  return h;
}

rt::Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      case '%':
        // A zone without the IPv6 address it belongs to.
        return ParseAddrError(s, "missing IPv6 address");
      default:
        break;
    }
  }
  return ParseAddrError(s, "unable to parse IP");
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) MustFail(r.error());
  return *r;
}

// ---- AddrPort ----

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  return fmt::format("[{}]:{}", addr_.String(), port_);
}

int AddrPort::Compare(const AddrPort& o) const {
  if (int c = addr_.Compare(o.addr_); c != 0) return c;
  if (port_ != o.port_) return port_ < o.port_ ? -1 : 1;
  return 0;
}

size_t AddrPort::Hash() const { return Mix(addr_.Hash(), port_); }

rt::Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon is taken, as IPv6 text has colons of its own. An unbracketed "1::2:80" thus
  // splits into "1::2" and "80", and is refused further down for lacking brackets.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return rt::Error::Make("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return rt::Error::Make("no IP");
  if (port.empty()) return rt::Error::Make("no port");
  bool bracketed = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return rt::Error::Make("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }

  uint32_t value = 0;
  bool portOk = true;
  for (char c : port) {
    if (c < '0' || c > '9') {
      portOk = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking inside the loop stops long digit strings before value can overflow. Leading zeros
    // are accepted, so "0080" means 80.
    if (value > 0xffff) {
      portOk = false;
      break;
    }
  }
  if (!portOk) {
    return rt::Error::Make(fmt::format("invalid port {} parsing {}", Quote(port), Quote(s)));
  }

  // The port has been checked by now, so a text with both parts bad reports the port.
  auto addr = ParseAddr(ip);
  if (!addr) return addr.error();
  if (bracketed && addr->Is4()) {
    return rt::Error::Make(fmt::format(
        "invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(s)));
  }
  if (!bracketed && addr->Is6()) {
    return rt::Error::Make(fmt::format(
        "invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", Quote(s)));
  }
  return AddrPort(*addr, static_cast<uint16_t>(value));
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r) MustFail(r.error());
  return *r;
}

// ---- Prefix ----

Prefix PrefixFrom(Addr addr, int bits) {
  Prefix p;
  if (!addr.IsValid()) return p;
  // A length out of range leaves bits_ at -1, which makes the prefix invalid while the address is
  // still stored below.
  if (bits >= 0 && bits <= addr.BitLen()) p.bits_ = bits;
  p.addr_ = addr.WithZone("");
  return p;
}

Prefix HostPrefix(const Addr& addr) {
  if (!addr.IsValid()) return Prefix();
  return PrefixFrom(addr, addr.BitLen());
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  return *addr_.Prefix(bits_);  // cannot fail: the length was checked at construction
}

bool Prefix::Contains(const netaddr::Addr& a) const {
  if (!IsValid() || !a.Zone().empty()) return false;
  if (a.BitLen() == 0 || a.BitLen() != addr_.BitLen()) return false;
  // Compare the first Bits() bits of both 128-bit forms; IPv4 sits behind 96 fixed bits.
  auto x = a.As16();
  auto y = addr_.As16();
  // For an IPv4 /12 this gives 108 bits: 13 whole bytes, then 4 bits of byte 13 under mask 0xf0.
  // Host bits in addr_ do not matter, as comparison stops at the length.
  int bits = bits_ + (a.Is4() ? 96 : 0);
  int whole = bits / 8;
  if (!std::equal(x.begin(), x.begin() + whole, y.begin())) return false;
  // At 128 bits whole is 16 and rest is 0, so the byte past the end is not read.
  if (int rest = bits % 8; rest != 0) {
    uint8_t m = static_cast<uint8_t>(0xff << (8 - rest));
    if ((x[whole] & m) != (y[whole] & m)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int minBits = std::min(bits_, o.bits_);
  if (minBits == 0) return true;
  auto p = addr_.Prefix(minBits);
  auto q = o.addr_.Prefix(minBits);
  if (!p || !q) return false;
  return p->Addr() == q->Addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

int Prefix::Compare(const Prefix& o) const {
  if (IsValid() != o.IsValid()) return IsValid() ? 1 : -1;
  if (int a = addr_.BitLen(), b = o.addr_.BitLen(); a != b) return a < b ? -1 : 1;
  if (bits_ != o.bits_) return bits_ < o.bits_ ? -1 : 1;
  return addr_.Compare(o.addr_);
}

size_t Prefix::Hash() const { return Mix(addr_.Hash(), static_cast<uint64_t>(bits_)); }

rt::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view msg) {
    return rt::Error::Make(fmt::format("netip.ParsePrefix({}): {}", Quote(s), msg));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return fail(addr.error().text());
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = s.substr(slash + 1);
  // Decimal without sign or leading zeros: "/08" and "/+8" are refused; a number too large for
  // an int is malformed, one merely too large for the family is out of range.
  bool ok =
      !bitsText.empty() && (bitsText.size() == 1 || (bitsText[0] >= '1' && bitsText[0] <= '9'));
  uint64_t bits = 0;
  for (char c : bitsText) {
    if (!ok) break;
    // The bound is tested before the multiplication, so bits cannot overflow. A single non-digit
    // such as "/x" is also caught here.
    if (c < '0' || c > '9' || bits > (uint64_t{INT64_MAX} - 9) / 10) {
      ok = false;
      break;
    }
    bits = bits * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok) return fail("bad bits after slash: " + Quote(bitsText));
  // Compared while still 64 bits wide; narrowed to int first, 4294967304 could turn into 8.
  if (bits > static_cast<uint64_t>(addr->BitLen())) return fail("prefix length out of range");
  return PrefixFrom(*addr, static_cast<int>(bits));
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r) MustFail(r.error());
  return *r;
}

// ---- Masks ----

Addr MaskFromLength(int bits, int bitLen) {
  if ((bitLen != 32 && bitLen != 128) || bits < 0 || bits > bitLen) return Addr();
  std::array<uint8_t, 16> b{};
  // Sets bits from the top of each byte: 20 bits give ff, ff, f0, which for IPv4 is 255.255.240.0.
  for (int i = 0; i < bits; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  if (bitLen == 32) return AddrFrom4({b[0], b[1], b[2], b[3]});
  return AddrFrom16(b);
}

rt::Result<int> LengthFromMask(std::span<const uint8_t> mask) {
  if (mask.size() != 4 && mask.size() != 16) {
    return rt::Error::Make(fmt::format("mask of {} bytes: want 4 or 16", mask.size()));
  }
  int ones = 0;
  bool seenZero = false;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && seenZero) {
        return rt::Error::Make(fmt::format("mask {} is not a run of ones followed by zeros",
                                           AddrFromSlice(mask).String()));
      }
      if (one) {
        ++ones;
      } else {
        seenZero = true;
      }
    }
  }
  return ones;
}

rt::Result<int> LengthFromMask(const Addr& mask) {
  // The named vector keeps the bytes alive while the span is read. An invalid address yields no
  // bytes and so gets the length error.
  auto b = mask.AsSlice();
  return LengthFromMask(std::span<const uint8_t>(b));
}

std::ostream& operator<<(std::ostream& os, const Addr& a) { return os << a.String(); }
std::ostream& operator<<(std::ostream& os, const AddrPort& a) { return os << a.String(); }
std::ostream& operator<<(std::ostream& os, const Prefix& p) { return os << p.String(); }

}  // namespace netaddr
