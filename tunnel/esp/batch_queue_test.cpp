// The queues between a direction's threads: indices come out in the order they were put in,
// a batch is never worked on by two threads at once as batches go round a ring of threads (one
// step fanning out to several workers and back, as the ingress side does), and Close frees
// every blocked taker.
#include "tunnel/esp/batch_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace tunnel::esp {
namespace {

using namespace std::chrono_literals;

// A producer numbers what it puts in each batch and sends it to `workers` queues (all of them:
// each worker checks the numbering it sees and leaves its mark); the last worker done gives the
// batch back. Each worker must see 0, 1, 2, ...; while workers hold a batch, the producer must
// not have refilled it; and a batch comes back only with every worker's mark on it.
TEST(BatchQueue, KeepsOrderAndNeverSharesABatch) {
  struct Case {
    std::chrono::microseconds spin;
    size_t batches, workers;
  };
  for (const Case& c : std::vector<Case>{{0us, 3, 1}, {20us, 3, 1}, {0us, 4, 3}, {5us, 2, 4}}) {
    SCOPED_TRACE(testing::Message()
                 << c.spin.count() << "us " << c.batches << " batches " << c.workers << " workers");
    constexpr uint64_t kCount = 20000;
    struct Batch {
      uint64_t n = 0;
      std::atomic<int> marks{0};
      std::atomic<size_t> pending{0};
    };
    std::vector<Batch> batch(c.batches);
    BatchQueue free(c.batches, c.spin);
    std::vector<std::unique_ptr<BatchQueue>> work;
    for (size_t w = 0; w < c.workers; ++w)
      work.push_back(std::make_unique<BatchQueue>(c.batches, c.spin));
    for (size_t i = 0; i < c.batches; ++i) free.Put(i);
    const int all = (1 << c.workers) - 1;

    std::vector<std::thread> workers;
    for (size_t w = 0; w < c.workers; ++w) {
      workers.emplace_back([&, w] {
        for (uint64_t want = 0; want < kCount; ++want) {
          auto i = work[w]->Take();
          ASSERT_TRUE(i);
          Batch& b = batch[*i];
          ASSERT_EQ(b.n, want);
          if (want % 97 == w) std::this_thread::yield();  // let the others run ahead
          b.marks.fetch_or(1 << w);
          ASSERT_EQ(b.n, want);
          if (b.pending.fetch_sub(1) == 1) free.Put(*i);
        }
      });
    }
    for (uint64_t n = 0; n < kCount; ++n) {
      auto i = free.Take();
      ASSERT_TRUE(i);
      Batch& b = batch[*i];
      if (n >= c.batches) {
        EXPECT_EQ(b.marks.load(), all);
      }
      b.marks = 0;
      b.n = n;
      b.pending = c.workers;
      for (auto& q : work) q->Put(*i);
    }
    for (auto& t : workers) t.join();
  }
}

// Close wakes a taker blocked on an empty queue, later takes return nothing at once, and
// indices still queued are dropped.
TEST(BatchQueue, CloseWakesTheTakerAndDropsWhatIsQueued) {
  BatchQueue empty(2, 10us), loaded(2);
  loaded.Put(1);
  std::thread taker([&] { EXPECT_FALSE(empty.Take()); });
  std::this_thread::sleep_for(10ms);  // let it block (the test holds either way)
  empty.Close();
  taker.join();
  EXPECT_FALSE(empty.Take());
  loaded.Close();
  EXPECT_FALSE(loaded.Take());
}

}  // namespace
}  // namespace tunnel::esp
