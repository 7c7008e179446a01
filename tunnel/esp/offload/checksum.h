// The word sums under `Sum` (offload.h), one per instruction set, internal to the offloads; the
// header exists so that the tests can hold every one of them against a reference, not only the
// one this CPU picks.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The word sum of `n` bytes (at most kMaxBytes) by the fastest kernel for that length.
uint64_t Words(const uint8_t* p, size_t n);

}  // namespace tunnel::esp::offload::checksum
