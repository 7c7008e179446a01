// ESP coder throughput per algorithm and payload size, beside raw OpenSSL AES-256-GCM on the
// same buffers, with the heap allocations per packet (C++ and OpenSSL's own allocator) counted.
//
//   build/<dir>/bench/esp_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tunnel/esp/coder.h"

namespace {

// Set-up allocates too, so a single reading means nothing; the benchmarks use the difference
// between two. Relaxed order is enough because the counter guards no other data.
std::atomic<uint64_t> allocations{0};

// The signature is the one CRYPTO_set_mem_functions asks for; the caller's file name and line are
// ignored.
void* CountingMalloc(size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Counts as one allocation even when the block grows in place.
void* CountingRealloc(void* p, size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }

}  // namespace

// Replaces the global operator for the whole program, and the standard array form forwards to it,
// so vectors and library code are counted as well. malloc(0) may return null, which would be
// mistaken for exhaustion, hence the one-byte minimum.
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must use free, because the memory came from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using tunnel::esp::EncryptionAlgorithm;
using tunnel::esp::PacketCoder;

// Must hold the largest payload with its framing: the raw encrypt run at 1400 bytes fills 16 +
// 1400 + 16 = 1432.
constexpr size_t kBufSize = 2048;

// The key bytes count up from the seed, so seed 1 gives 1 to 32 and seed 2 gives 2 to 33. Both
// ends can therefore build equal parameters without sharing any state.
tunnel::esp::SAParamsConfig SA(EncryptionAlgorithm a, uint8_t seed) {
  tunnel::common::SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return {0xfffffff7, a, key, {1, 2, 3, 4}};
}

// The device gets seed 1 first and seed 2 second, the gateway the reverse, so each end decodes
// what the other encodes. A coder that cannot be built ends the program, as there would be nothing
// to measure.
std::unique_ptr<PacketCoder> Coder(EncryptionAlgorithm a, bool gateway) {
  auto in = SA(a, 1), out = SA(a, 2);
  auto c =
      gateway ? tunnel::esp::NewPacketCoder({out, in}) : tunnel::esp::NewPacketCoder({in, out});
  if (!c) std::abort();
  return std::move(*c);
}

// Call it after the loop, with the count read just before the loop: 3000 new allocations over 1000
// iterations give 3 per packet. Bytes are payload only, without framing, which keeps the coder and
// raw EVP figures comparable.
void Report(benchmark::State& state, uint64_t allocsBefore, size_t payload) {
  uint64_t n = allocations.load() - allocsBefore;
  state.counters["allocs/pkt"] = static_cast<double>(n) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Encode(benchmark::State& state) {
  auto algo = static_cast<EncryptionAlgorithm>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  auto coder = Coder(algo, false);
  std::vector<uint8_t> payload(n, 0x45), out(kBufSize);
  state.SetLabel(tunnel::esp::String(algo));
  // Read after the coder, the buffers and the label exist, so that their allocations stay out of
  // the figure.
  uint64_t before = allocations.load();
  for (auto _ : state) {
    auto r = coder->EncodeTo(payload, out);
    benchmark::DoNotOptimize(r);
  }
  Report(state, before, n);
}

void BM_Decode(benchmark::State& state) {
  auto algo = static_cast<EncryptionAlgorithm>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  auto gateway = Coder(algo, true);
  auto device = Coder(algo, false);
  // Sealed once and decoded in every round, so the benchmark depends on the coder accepting the
  // same packet repeatedly.
  auto packet = *gateway->Encode(std::vector<uint8_t>(n, 0x45));
  std::vector<uint8_t> work(kBufSize);
  state.SetLabel(tunnel::esp::String(algo));
  uint64_t before = allocations.load();
  for (auto _ : state) {
    // Decoding works in place, so every round starts from a fresh copy of the datagram.
    std::memcpy(work.data(), packet.data(), packet.size());
    auto r = device->DecodeInPlace({work.data(), packet.size()});
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  Report(state, before, n);
}

// Raw EVP AES-256-GCM: the same work without the ESP framing (12-byte nonce, 8-byte AAD, tag),
// context keyed once as the coder's is.
struct RawGcm {
  // Owned by this struct and freed in its destructor, so an instance must not be copied.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1};
  uint8_t nonce[12] = {9};
  uint8_t aad[8] = {7};
  explicit RawGcm(bool encrypt) {
    // Sets cipher, key and direction but no nonce. The per-packet init calls pass only the nonce,
    // so the key schedule is not computed again inside the timed loop.
    EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), key, nullptr, encrypt ? 1 : 0, nullptr);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
};

// The output leaves 16 bytes in front, then holds n bytes of ciphertext and the 16-byte tag. For n
// = 1400 the ciphertext starts at 16 and the tag at 1416.
void BM_RawEVPGcm256Encrypt(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  RawGcm g(true);
  std::vector<uint8_t> payload(n, 0x45), out(kBufSize);
  uint64_t before = allocations.load();
  for (auto _ : state) {
    int len = 0;
    // Null cipher and key keep those from the constructor; giving the nonce starts a new message
    // on the same context.
    EVP_EncryptInit_ex2(g.ctx, nullptr, nullptr, g.nonce, nullptr);
    // A null output pointer marks the input as additional data, which is authenticated but not
    // encrypted.
    EVP_EncryptUpdate(g.ctx, nullptr, &len, g.aad, sizeof g.aad);
    EVP_EncryptUpdate(g.ctx, out.data() + 16, &len, payload.data(), static_cast<int>(n));
    // Writes no bytes in GCM, but completes the tag, so the tag can be fetched only afterwards.
    EVP_EncryptFinal_ex(g.ctx, out.data() + 16 + n, &len);
    EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 16 + n);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, before, n);
}

// Seals one packet before the count is read, then opens a fresh copy of it in each round.
void BM_RawEVPGcm256Decrypt(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  RawGcm enc(true), dec(false);
  std::vector<uint8_t> sealed(n + 16), work(kBufSize);
  int len = 0;
  std::vector<uint8_t> payload(n, 0x45);
  EVP_EncryptInit_ex2(enc.ctx, nullptr, nullptr, enc.nonce, nullptr);
  EVP_EncryptUpdate(enc.ctx, nullptr, &len, enc.aad, sizeof enc.aad);
  EVP_EncryptUpdate(enc.ctx, sealed.data(), &len, payload.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(enc.ctx, sealed.data() + n, &len);
  EVP_CIPHER_CTX_ctrl(enc.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
  uint64_t before = allocations.load();
  for (auto _ : state) {
    // Decryption overwrites its input, so the ciphertext is restored first; BM_Decode pays for the
    // same kind of copy.
    std::memcpy(work.data(), sealed.data(), sealed.size());
    uint8_t tag[16];
    std::memcpy(tag, work.data() + n, 16);
    EVP_DecryptInit_ex2(dec.ctx, nullptr, nullptr, dec.nonce, nullptr);
    EVP_DecryptUpdate(dec.ctx, nullptr, &len, dec.aad, sizeof dec.aad);
    EVP_DecryptUpdate(dec.ctx, work.data(), &len, work.data(), static_cast<int>(n));
    // The expected tag has to be set before the final call, which compares it and returns 1 only
    // on a match.
    EVP_CIPHER_CTX_ctrl(dec.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec.ctx, work.data() + n, &len) != 1) state.SkipWithError("open");
    benchmark::DoNotOptimize(work.data());
  }
  Report(state, before, n);
}

// Six algorithm numbers, 0 to 5, by three sizes make 18 runs. The order of the pair matters: the
// benchmarks read the algorithm from range(0) and the size from range(1).
void Sizes(benchmark::internal::Benchmark* b) {
  for (int algo = 0; algo < 6; ++algo) {
    for (int n : {64, 512, 1400}) b->Args({algo, n});
  }
}

BENCHMARK(BM_Encode)->Apply(Sizes);
BENCHMARK(BM_Decode)->Apply(Sizes);
BENCHMARK(BM_RawEVPGcm256Encrypt)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_RawEVPGcm256Decrypt)->Arg(64)->Arg(512)->Arg(1400);

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so that its allocations are counted too.
  CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree);
  // Takes the library's own flags out of argv, so whatever is left over is an unknown argument and
  // ends the run with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
