// Batched datagram I/O on loopback, with and without GSO and GRO: what one side sends in a batch
// arrives whole, in order and with its boundaries, whatever the kernel merged on the way.
#include "tunnel/common/sock/batch.h"

#include <gtest/gtest.h>

#include <thread>

namespace tunnel::common::sock {
namespace {

using namespace std::chrono_literals;
using netaddr::MustParseAddrPort;

std::unique_ptr<UDPConn> MustOpen(const std::string& local, const netaddr::AddrPort& remote) {
  auto c = UDPConn::Open(MustParseAddrPort(local), remote);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

TEST(UDPBatch, DatagramsArriveWholeAndInOrder) {
  for (bool gso : {false, true}) {
    for (bool gro : {false, true}) {
      SCOPED_TRACE(testing::Message() << "gso " << gso << " gro " << gro);
      auto a = MustOpen("127.0.0.1:0", {});
      auto b = MustOpen("127.0.0.1:0", a->LocalAddr());
      UDPBatchWriter w(*b, 256, gso);
      UDPBatchReader r(*a, 8, 65536, gro);
      EXPECT_EQ(w.GSO(), gso);  // every kernel this runs on has both
      EXPECT_EQ(r.GRO(), gro);

      // Runs of equal sizes with a shorter last, sizes that change, single ones, and a run
      // longer than one GSO send may carry.
      std::vector<std::vector<uint8_t>> sent;
      auto add = [&](size_t n, size_t size) {
        for (size_t i = 0; i < n; ++i) {
          std::vector<uint8_t> d(size);
          for (size_t k = 0; k < size; ++k) d[k] = static_cast<uint8_t>(sent.size() * 31 + k);
          sent.push_back(std::move(d));
        }
      };
      add(5, 1400), add(1, 900), add(3, 1200), add(1, 1300), add(1, 7), add(100, 1000);
      std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
      ASSERT_FALSE(w.Send(spans));

      std::vector<std::vector<uint8_t>> got;
      while (got.size() < sent.size()) {
        auto n = r.Recv();
        ASSERT_TRUE(n) << n.error().text();
        for (size_t i = 0; i < *n; ++i) {
          size_t seg = 0;
          auto m = r.Message(i, &seg);
          ASSERT_GT(seg, 0u);
          for (size_t off = 0; off < m.size(); off += seg) {
            auto d = m.subspan(off, std::min(seg, m.size() - off));
            got.emplace_back(d.begin(), d.end());
          }
        }
      }
      EXPECT_EQ(got, sent);
    }
  }
}

TEST(UDPBatch, WakeEndsABlockedReceive) {
  auto a = MustOpen("127.0.0.1:0", {});
  UDPBatchReader r(*a, 4, 2048, true);
  std::thread t([&] {
    auto n = r.Recv();
    ASSERT_FALSE(n);
    EXPECT_TRUE(rt::Is(n.error(), ErrClosed()));
  });
  std::this_thread::sleep_for(20ms);  // let it block; the result is the same if it has not
  a->Wake();
  t.join();
}

// A peer that is gone is reported by the kernel as ECONNREFUSED; neither side ends on it.
TEST(UDPBatch, ARefusedPeerIsNoError) {
  auto gone = MustOpen("127.0.0.1:0", {});
  const auto addr = gone->LocalAddr();
  gone.reset();
  auto b = MustOpen("127.0.0.1:0", addr);
  UDPBatchWriter w(*b, 8, true);
  std::vector<uint8_t> d(100, 1);
  std::vector<std::span<const uint8_t>> spans = {d, d};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.Send(spans));
}

}  // namespace
}  // namespace tunnel::common::sock
