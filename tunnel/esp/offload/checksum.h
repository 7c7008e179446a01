// The word sums under `Sum` (offload.h), one per instruction set, internal to the offloads; the
// header exists so that the tests can hold every one of them against a reference, not only the
// one this CPU picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tunnel::esp::offload::checksum {

// The sum of the native-order 32-bit words of `n` bytes at `p`, the last one zero-padded, as an
// exact integer. It keeps the ones'-complement sum of the bytes (2^32 = 2^16 = 1 modulo 0xffff)
// and is 0 only for all-zero bytes. `n` must be at most kMaxBytes, which keeps every lane of
// every kernel, and the total, far from overflowing.
using Kernel = uint64_t (*)(const uint8_t* p, size_t n);
inline constexpr uint64_t kMaxBytes = uint64_t{1} << 32;

struct NamedKernel {
  const char* name;
  Kernel fn;
};

// The kernels this CPU can run, the fastest first.
std::span<const NamedKernel> Kernels();

// The kernel for any CPU, inline for the short runs that headers are. 32-bit words added into
// 64-bit accumulators need no carry handling at all, so the additions of the four accumulators are
// independent and run side by side; the explicit carry of a 64-bit ones'-complement add made every
// addition wait for the one before it.
inline uint64_t SumPortable(const uint8_t* p, size_t n) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    a0 += w;
  }
  uint32_t tail = 0;
  // The bytes keep their positions; an odd last one pairs with a zero.
  if (n > 0) std::memcpy(&tail, p, n);
  return a0 + a1 + a2 + a3 + tail;
}

// The word sum by the first of Kernels().
uint64_t SumFastest(const uint8_t* p, size_t n);

// The word sum of `n` bytes (at most kMaxBytes) by the fastest kernel for that length: below
// 128 bytes (headers, pseudo-headers) a vector kernel's setup and reduction cost more than it
// saves (bench/offload_bench).
inline uint64_t Words(const uint8_t* p, size_t n) {
  return n < 128 ? SumPortable(p, n) : SumFastest(p, n);
}

}  // namespace tunnel::esp::offload::checksum
