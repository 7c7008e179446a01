/*
 * Adds up the 32-bit words of a buffer with vector instructions and picks the kernel at run time.
 * Each vector kernel takes whole blocks, reduces its accumulators to one integer and leaves the
 * remaining bytes to SumPortable, so all kernels return the same exact sum. Supported lists what
 * the CPU can run, and SumFastest keeps the first entry for the life of the process.
 */
#include "tunnel/esp/offload/checksum.h"

#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZELT_CSUM_X86 1
#include <immintrin.h>
#endif

namespace tunnel::esp::offload::checksum {

namespace {

#ifdef ZELT_CSUM_X86

// Each 64-bit lane splits into its two 32-bit words: the low one masked, the high one shifted
// down, each added to its own accumulator. Two vectors a round keep four accumulators busy.
uint64_t SumSse2(const uint8_t* p, size_t n) {
  const __m128i low = _mm_set1_epi64x(0xffffffff);
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (; n >= 32; p += 32, n -= 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    a0 = _mm_add_epi64(a0, _mm_and_si128(v0, low));
    a1 = _mm_add_epi64(a1, _mm_srli_epi64(v0, 32));
    a2 = _mm_add_epi64(a2, _mm_and_si128(v1, low));
    a3 = _mm_add_epi64(a3, _mm_srli_epi64(v1, 32));
  }
  // No lane can wrap: kMaxBytes is 2^30 words, each below 2^32, so even the total stays below
  // 2^62.
  const __m128i a = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
  return lanes[0] + lanes[1] + SumPortable(p, n);
}

// The attribute allows AVX2 in this function alone; calling it on a CPU without AVX2 would fault,
// so it is reached through the check in Supported.
__attribute__((target("avx2"))) uint64_t SumAvx2(const uint8_t* p, size_t n) {
  const __m256i low = _mm256_set1_epi64x(0xffffffff);
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (; n >= 64; p += 64, n -= 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    a0 = _mm256_add_epi64(a0, _mm256_and_si256(v0, low));
    a1 = _mm256_add_epi64(a1, _mm256_srli_epi64(v0, 32));
    a2 = _mm256_add_epi64(a2, _mm256_and_si256(v1, low));
    a3 = _mm256_add_epi64(a3, _mm256_srli_epi64(v1, 32));
  }
  // Fewer than 64 bytes are left, so one more vector at most: for n = 100 the loop takes 64, this
  // step 32 and SumPortable the last 4.
  if (n >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    a0 = _mm256_add_epi64(a0, _mm256_and_si256(v, low));
    a1 = _mm256_add_epi64(a1, _mm256_srli_epi64(v, 32));
    p += 32;
    n -= 32;
  }
  const __m256i a = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), h);
  return lanes[0] + lanes[1] + SumPortable(p, n);
}

#endif

std::vector<NamedKernel> Supported() {
  std::vector<NamedKernel> k;
#ifdef ZELT_CSUM_X86
  // The build targets plain x86-64, so anything past SSE2 is a question for the CPU at run time.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) k.push_back({"avx2", SumAvx2});
  k.push_back({"sse2", SumSse2});
#endif
  // Runs on any CPU, so the list is never empty and front() in SumFastest is valid.
  k.push_back({"portable", SumPortable});
  return k;
}

}  // namespace

std::span<const NamedKernel> Kernels() {
  // Static, so the returned span stays valid after the call.
  static const std::vector<NamedKernel> kernels = Supported();
  return kernels;
}

uint64_t SumFastest(const uint8_t* p, size_t n) {
  static const Kernel kernel = Kernels().front().fn;
  return kernel(p, n);
}

}  // namespace tunnel::esp::offload::checksum
