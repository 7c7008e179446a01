// The fast path's packet offloads on arbitrary input. The input is a virtio header and a packet
// as the TUN device would hand them over (segmented into MTU-sized slots), then the same bytes cut
// into a batch of packets for the coalescer (a length byte before each). Every byte of every output
// is read, so a length or offset that points outside the caller's buffers shows up under ASan.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/esp/offload/offload.h"

namespace {

namespace offload = tunnel::esp::offload;

constexpr size_t kSlots = 64;
constexpr size_t kSlotSize = 1500;

volatile uint8_t sink;

void Touch(std::span<const uint8_t> b) {
  uint8_t x = 0;
  for (uint8_t c : b) x ^= c;
  sink = x;
}

void FuzzSegment(std::span<const uint8_t> in) {
  auto h = offload::VnetHdr::Parse(in);
  if (!h) return;
  std::span<const uint8_t> pkt = in.subspan(offload::kVnetHdrLen);
  if (!offload::SegmentCount(*h, pkt)) return;
  static std::vector<std::vector<uint8_t>> store(kSlots, std::vector<uint8_t>(kSlotSize));
  std::vector<std::span<uint8_t>> slots;
  for (auto& s : store) slots.emplace_back(s);
  size_t lens[kSlots] = {};
  auto n = offload::Segment(*h, pkt, slots, lens);
  if (!n) return;
  for (size_t i = 0; i < *n; ++i) Touch(std::span<const uint8_t>(store[i].data(), lens[i]));
}

void FuzzCoalesce(std::span<const uint8_t> in) {
  // Copies: the coalescer rewrites the headers of the packets it merges.
  std::vector<std::vector<uint8_t>> pkts;
  while (!in.empty() && pkts.size() < kSlots) {
    size_t len = std::min<size_t>(in[0] * 8u, in.size() - 1);
    pkts.emplace_back(in.begin() + 1, in.begin() + 1 + static_cast<ptrdiff_t>(len));
    in = in.subspan(1 + len);
  }
  offload::Coalescer c(kSlots);
  for (auto& p : pkts) c.Add(p);
  c.Flush([](const offload::Coalescer::Output& out) {
    uint8_t hdr[offload::kVnetHdrLen];
    out.hdr.Put(hdr);
    for (const iovec& v : out.iov) {
      Touch(std::span<const uint8_t>(static_cast<const uint8_t*>(v.iov_base), v.iov_len));
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  FuzzSegment(in);
  FuzzCoalesce(in);
  return 0;
}
