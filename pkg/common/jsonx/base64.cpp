/*
 * Turns bytes into padded base64 text and back. Encoding takes three bytes at a time and pads a
 * rest of one or two; decoding shifts six-bit values into an accumulator, emits three bytes per
 * four characters and stops at the first bad one with its offset. Both directions share one
 * alphabet, from which the reverse table is built at compile time.
 */
#include "pkg/common/jsonx/base64.h"

#include <array>

namespace jsonx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet. Entries outside it, "=" among them, stay -1, hence the signed element type.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

rt::Error Illegal(std::size_t at) {
  return rt::Errorf("illegal base64 data at input byte %d", static_cast<std::int64_t>(at));
}

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Bytes 4D 61 6E give v = 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

rt::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int n = 0;              // characters of the current group of four
  bool want_pad = false;  // "xx=" seen, the second "=" must follow
  bool done = false;      // padding closed the text
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Line breaks may still follow the padding, but nothing else.
    if (done) return Illegal(i);
    if (want_pad) {
      if (c != '=') return Illegal(i);
      // Two characters hold 12 bits, of which the top 8 are the byte: "TQ==" gives acc = 1232, and
      // 1232 >> 4 = 77.
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
      want_pad = false;
      done = true;
      continue;
    }
    if (c == '=') {
      if (n == 2) {
        want_pad = true;
      } else if (n == 3) {
        // Three characters hold 18 bits: two bytes and two spare low bits.
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
        done = true;
      } else {
        return Illegal(i);
      }
      continue;
    }
    const int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Padding leaves n at 2 or 3, so a leftover count means truncation only when done is unset.
  if (want_pad || (!done && n != 0)) return Illegal(text.size());
  return out;
}

}  // namespace jsonx
