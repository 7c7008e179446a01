/*
 * Converts bytes to hexadecimal text and back; decoding takes the input two characters at a time
 * and stops at the first bad digit, so a failed call returns an error and no partial bytes.
 */
#include "tunnel/common/hex.h"

namespace tunnel::common {

namespace text {
constexpr const char* kOddHex = "encoding/hex: odd length hex string";
constexpr const char* kBadHex = "encoding/hex: invalid byte: U+%04X";
constexpr const char* kBadHexChar = "encoding/hex: invalid byte: U+%04X '%c'";
}  // namespace text

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a printable character is quoted: the text ends up in log lines.
rt::Error InvalidByte(char c) {
  // Through unsigned char, so that byte 0xff is printed as U+00FF and not as a sign-extended
  // negative number.
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return rt::Errorf(text::kBadHexChar, b, c);
  return rt::Errorf(text::kBadHex, b);
}

}  // namespace

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0xf];
  }
  return s;
}

rt::Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = Nibble(s[i]), lo = Nibble(s[i + 1]);
    if (hi < 0) return InvalidByte(s[i]);
    if (lo < 0) return InvalidByte(s[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // One character is left over only when the length is odd. Its digit check comes first: "00z"
  // reports the 'z', "abc" the odd length.
  if (i < s.size()) {
    if (Nibble(s[i]) < 0) return InvalidByte(s[i]);
    return rt::NewError(text::kOddHex);
  }
  return out;
}

}  // namespace tunnel::common
