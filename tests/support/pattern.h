// Payloads whose every byte says where it belongs: byte `pos` of stream `seed` is a fixed function
// of both, and no 8-byte word repeats within a stream (each is a bijective mix of its index), so a
// byte that is lost, doubled, moved or taken from another packet shows wherever it lands. Both
// ends of a transfer compute the same stream; a check needs no copy of what was sent.
// Header-only, so that tests which link nothing else of the support library can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace testsupport {

// SplitMix64's finaliser: a bijection on 64-bit words.
inline uint64_t Mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline uint8_t PatternByte(uint64_t seed, uint64_t pos) {
  return static_cast<uint8_t>(Mix64((pos >> 3) ^ (seed << 40)) >> (8 * (pos & 7)));
}

// Fills `out` with the stream's bytes from position `offset` on.
template <typename Byte>
void FillPattern(uint64_t seed, uint64_t offset, std::span<Byte> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Byte>(PatternByte(seed, offset + i));
}

// The first index of `got` whose byte is not the stream's at `offset` + index, or got.size().
template <typename Byte>
size_t PatternMismatch(uint64_t seed, uint64_t offset, std::span<const Byte> got) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (static_cast<uint8_t>(got[i]) != PatternByte(seed, offset + i)) return i;
  }
  return got.size();
}

// `n` bytes of the stream from its start.
inline std::string PatternString(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  FillPattern(seed, 0, std::span<char>(s));
  return s;
}

}  // namespace testsupport
