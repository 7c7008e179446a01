// The checksum and segmentation of the tunnel's send path: `Sum` over the sizes it meets (an IPv4
// header, short runs on either side of where the vector kernels take over, one MTU-sized TCP
// segment, a whole TSO packet) and `Segment` of one 64 KiB TCP packet into MTU-sized segments,
// as the TUN reader does for every packet of a bulk stream.
//
//   build/<dir>/bench/offload_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/esp/offload/offload.h"

namespace {

namespace offload = tunnel::esp::offload;

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 0x9e3779b9;
  for (auto& c : b) {
    x = x * 1664525 + 1013904223;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

void BM_Sum(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // One byte in: the TCP payload of a segment starts wherever the headers end.
  auto buf = Bytes(n + 1);
  std::span<const uint8_t> b(buf.data() + 1, n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(offload::Sum(b));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Sum)->Arg(20)->Arg(64)->Arg(128)->Arg(256)->Arg(1360)->Arg(65536);

// A TSO packet as the kernel hands it over: IPv4 + TCP (with timestamps), checksum partial.
void BM_SegmentTCPv4(benchmark::State& state) {
  constexpr size_t kHdrs = 20 + 32, kMss = 1348, kPayload = 65536 - 1024;
  auto pkt = Bytes(kHdrs + kPayload);
  pkt[0] = 0x45;
  pkt[6] = 0x40;  // DF, no fragment offset
  pkt[9] = 6;
  pkt[20 + 12] = 8 << 4;
  pkt[20 + 13] = 0x18;  // ACK, PSH
  offload::VnetHdr h;
  h.flags = offload::kFlagNeedsCsum;
  h.gsoType = offload::kGsoTCPv4;
  h.hdrLen = kHdrs;
  h.gsoSize = kMss;
  h.csumStart = 20;
  h.csumOffset = 16;
  const size_t n = *offload::SegmentCount(h, pkt);
  std::vector<std::vector<uint8_t>> store(n, std::vector<uint8_t>(1500));
  std::vector<std::span<uint8_t>> slots(store.begin(), store.end());
  std::vector<size_t> lens(n);
  for (auto _ : state) {
    auto r = offload::Segment(h, pkt, slots, lens);
    if (!r) state.SkipWithError("segment failed");
    benchmark::DoNotOptimize(store[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_SegmentTCPv4);

}  // namespace

BENCHMARK_MAIN();
