// The hand-off between a direction's two threads: batches arrive in the order passed, none is
// handed to both sides at once, and Close frees both sides with batches in flight.
#include "tunnel/esp/handoff.h"

#include <gtest/gtest.h>

#include <thread>

namespace tunnel::esp {
namespace {

using namespace std::chrono_literals;

// A producer numbers what it puts in each batch; the consumer must see 0, 1, 2, ... whatever
// the interleaving, and a batch's contents must not change while the consumer holds it (the
// producer would be writing into a batch it was not given back).
TEST(Handoff, KeepsOrderAndNeverSharesABatch) {
  for (auto spin : {0us, 20us}) {
    SCOPED_TRACE(spin.count());
    constexpr size_t kBatches = 3;
    constexpr uint64_t kCount = 20000;
    Handoff h(kBatches, spin);
    std::vector<uint64_t> batch(kBatches);
    std::thread producer([&] {
      for (uint64_t n = 0; n < kCount; ++n) {
        auto i = h.TakeFree();
        ASSERT_TRUE(i);
        batch[*i] = n;
        h.Pass(*i);
      }
    });
    uint64_t want = 0;
    while (want < kCount) {
      auto i = h.TakeFull();
      ASSERT_TRUE(i);
      const uint64_t got = batch[*i];
      ASSERT_EQ(got, want);
      if (want % 97 == 0) std::this_thread::yield();  // let the producer run ahead
      ASSERT_EQ(batch[*i], got);
      h.Release(*i);
      ++want;
    }
    producer.join();
  }
}

// Stopping with every batch full (the producer blocked for a free one) or with none (the
// consumer blocked for a full one): Close wakes the blocked side and both can be joined.
TEST(Handoff, CloseWakesBothSidesWithBatchesInFlight) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full);
    Handoff h(2);
    std::optional<size_t> last;
    std::thread producer([&] {
      while (full) {
        last = h.TakeFree();
        if (!last) return;
        h.Pass(*last);
      }
    });
    std::thread consumer([&] {
      if (!full) {
        EXPECT_FALSE(h.TakeFull());
      }
    });
    h.Close();
    producer.join();
    consumer.join();
    EXPECT_FALSE(last);
    EXPECT_FALSE(h.TakeFree());
    EXPECT_FALSE(h.TakeFull());
  }
}

}  // namespace
}  // namespace tunnel::esp
